# Third-party libraries as imported targets with one name on both builds:
# deps::curl, deps::crypto, deps::bz2, deps::pugixml, deps::png, and GTest::gtest/GTest::gmock.
find_package(Threads REQUIRED)

if(WIN32)
  # Cross-built static libraries from scripts/setup (see cmake/mingw-w64.cmake for the prefix).
  if(NOT EXISTS ${WINDEPS_PREFIX}/lib/libcurl.a)
    message(FATAL_ERROR "Windows libraries missing in ${WINDEPS_PREFIX}: run scripts/setup first")
  endif()
  function(windeps_lib name file)
    add_library(deps::${name} STATIC IMPORTED GLOBAL)
    set_target_properties(deps::${name} PROPERTIES
      IMPORTED_LOCATION ${WINDEPS_PREFIX}/lib/${file}
      INTERFACE_INCLUDE_DIRECTORIES ${WINDEPS_PREFIX}/include)
  endfunction()
  windeps_lib(crypto libcrypto.a)
  set_property(TARGET deps::crypto PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt advapi32 user32)
  windeps_lib(curl libcurl.a)
  set_property(TARGET deps::curl PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
  set_property(TARGET deps::curl PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 secur32 bcrypt advapi32 normaliz)
  windeps_lib(bz2 libbz2.a)
  windeps_lib(pugixml libpugixml.a)
  add_library(deps::zlib STATIC IMPORTED GLOBAL)
  set_target_properties(deps::zlib PROPERTIES IMPORTED_LOCATION /usr/${MINGW_TRIPLE}/lib/libz.a)
  windeps_lib(png libpng16.a)
  set_property(TARGET deps::png PROPERTY INTERFACE_LINK_LIBRARIES deps::zlib)

  # GoogleTest from Debian's source package, built with the cross-compiler.
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # It defines the GTest:: names itself.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(BZip2 REQUIRED)
  find_package(pugixml REQUIRED)
  find_package(PNG REQUIRED)
  find_package(GTest REQUIRED)
  add_library(deps::curl ALIAS CURL::libcurl)
  add_library(deps::crypto ALIAS OpenSSL::Crypto)
  add_library(deps::bz2 ALIAS BZip2::BZip2)
  add_library(deps::pugixml ALIAS pugixml::pugixml)
  add_library(deps::png ALIAS PNG::PNG)
endif()
