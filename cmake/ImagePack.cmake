# velkarion_add_pack(<output> IMAGES <id> <png> [<id> <png>]...)
# Builds the image pack <output> with pack-builder (tools/pack-builder) whenever one of the PNG files
# changes; add <output> to a target's sources (or an .rc file's dependencies) to have it built. In
# the Windows build the Windows pack-builder runs under the cross-compiling emulator (Wine).
function(velkarion_add_pack output)
  cmake_parse_arguments(ARG "" "" "IMAGES" ${ARGN})
  list(LENGTH ARG_IMAGES count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "velkarion_add_pack(${output}): IMAGES takes pairs of an id and a PNG file")
  endif()
  cmake_path(ABSOLUTE_PATH output BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} NORMALIZE)
  set(arguments)
  set(files)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ARG_IMAGES ${i} id)
    list(GET ARG_IMAGES ${j} file)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    list(APPEND arguments --image ${id} ${file})
    list(APPEND files ${file})
  endforeach()
  add_custom_command(OUTPUT ${output}
    COMMAND pack-builder --output ${output} ${arguments}
    DEPENDS pack-builder ${files}
    COMMENT "Building image pack ${output}"
    VERBATIM)
endfunction()
