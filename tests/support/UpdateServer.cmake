# The local update server as a ctest fixture: started once before the tests that need it and
# stopped after them. Its web root and URL live in the build folder (update-server/).
#
#   use_update_server(<test>)   the test requires the server and finds it through the
#                               environment (read it with tests/support/UpdateServer.h)
#
# The same server the way operators run it, nginx with php-fpm (scripts/update-server --nginx),
# is a second fixture for the native build; its state is in update-server-nginx/:
#
#   use_nginx_update_server(<test>)   as use_update_server, against nginx with php-fpm
#   NGINX_SERVER_TESTS                whether the build registers tests against it
#
# And nginx over HTTPS with a test CA, beside servers of faulty certificates
# (tests/support/https-server), for both builds, since their TLS differs (OpenSSL natively,
# Schannel under Wine); its state is in update-server-https/:
#
#   use_https_update_server(<test>)   as use_update_server, against the HTTPS server
#   HTTPS_SERVER_TESTS                whether the build registers tests against it
set(UPDATE_SERVER_STATE ${CMAKE_BINARY_DIR}/update-server)
set(UPDATE_SERVER_SCRIPT ${PROJECT_SOURCE_DIR}/scripts/update-server)

add_test(NAME update_server_start
  COMMAND bash ${UPDATE_SERVER_SCRIPT} start --fresh ${UPDATE_SERVER_STATE}/www ${UPDATE_SERVER_STATE})
add_test(NAME update_server_stop COMMAND bash ${UPDATE_SERVER_SCRIPT} stop ${UPDATE_SERVER_STATE})
set_tests_properties(update_server_start PROPERTIES FIXTURES_SETUP update_server TIMEOUT 60)
set_tests_properties(update_server_stop PROPERTIES FIXTURES_CLEANUP update_server TIMEOUT 60)

function(use_update_server test)
  area_tests(${test} tests)
  set_property(TEST ${tests} APPEND PROPERTY FIXTURES_REQUIRED update_server)
  set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT "VELKARION_UPDATE_SERVER=${UPDATE_SERVER_STATE}")
endfunction()

# The server side is the same for every build of the client: the sanitizer presets turn it off.
if(CMAKE_CROSSCOMPILING)
  set(NGINX_SERVER_TESTS OFF)
else()
  option(NGINX_SERVER_TESTS "Run the server tests once more against nginx with php-fpm" ON)
endif()

if(NGINX_SERVER_TESTS)
  set(NGINX_UPDATE_SERVER_STATE ${CMAKE_BINARY_DIR}/update-server-nginx)
  add_test(NAME update_server_nginx_start
    COMMAND bash ${UPDATE_SERVER_SCRIPT} start --nginx --fresh ${NGINX_UPDATE_SERVER_STATE}/www ${NGINX_UPDATE_SERVER_STATE})
  add_test(NAME update_server_nginx_stop COMMAND bash ${UPDATE_SERVER_SCRIPT} stop ${NGINX_UPDATE_SERVER_STATE})
  set_tests_properties(update_server_nginx_start PROPERTIES FIXTURES_SETUP update_server_nginx TIMEOUT 60)
  set_tests_properties(update_server_nginx_stop PROPERTIES FIXTURES_CLEANUP update_server_nginx TIMEOUT 60)
endif()

function(use_nginx_update_server test)
  area_tests(${test} tests)
  set_property(TEST ${tests} APPEND PROPERTY FIXTURES_REQUIRED update_server_nginx)
  set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT "VELKARION_UPDATE_SERVER=${NGINX_UPDATE_SERVER_STATE}")
endfunction()

option(HTTPS_SERVER_TESTS "Run the HTTPS tests against nginx over TLS and servers of faulty certificates" ON)
if(HTTPS_SERVER_TESTS)
  set(HTTPS_UPDATE_SERVER_STATE ${CMAKE_BINARY_DIR}/update-server-https)
  set(HTTPS_SERVER_SCRIPT ${PROJECT_SOURCE_DIR}/tests/support/https-server)
  add_test(NAME update_server_https_start
    COMMAND bash ${HTTPS_SERVER_SCRIPT} start ${HTTPS_UPDATE_SERVER_STATE}/www ${HTTPS_UPDATE_SERVER_STATE})
  add_test(NAME update_server_https_stop COMMAND bash ${HTTPS_SERVER_SCRIPT} stop ${HTTPS_UPDATE_SERVER_STATE})
  set_tests_properties(update_server_https_start PROPERTIES FIXTURES_SETUP update_server_https TIMEOUT 60)
  set_tests_properties(update_server_https_stop PROPERTIES FIXTURES_CLEANUP update_server_https TIMEOUT 60)
endif()

function(use_https_update_server test)
  area_tests(${test} tests)
  set_property(TEST ${tests} APPEND PROPERTY FIXTURES_REQUIRED update_server_https)
  set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT "VELKARION_UPDATE_SERVER=${HTTPS_UPDATE_SERVER_STATE}")
endfunction()
