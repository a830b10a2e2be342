# velkarion_add_pack(<output> [IMAGES <id> <png> [<id> <png>]...] [LIST <file>] [DEPENDS <file>...])
# Builds the image pack <output> with pack-builder (tools/pack-builder): from id and PNG pairs,
# and/or from a list file of "id file" lines (files relative to the list's folder). It is remade
# when a PNG of IMAGES, the list or one of DEPENDS (the list's images) changes; add <output> to a
# target's sources or dependencies to have it built. In the Windows build the Windows pack-builder
# runs under the cross-compiling emulator (Wine).
function(velkarion_add_pack output)
  cmake_parse_arguments(ARG "" "LIST" "IMAGES;DEPENDS" ${ARGN})
  list(LENGTH ARG_IMAGES count)
  math(EXPR odd "${count} % 2")
  if((count EQUAL 0 AND NOT ARG_LIST) OR odd)
    message(FATAL_ERROR "velkarion_add_pack(${output}): give IMAGES as pairs of an id and a PNG file, or a LIST")
  endif()
  cmake_path(ABSOLUTE_PATH output BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} NORMALIZE)
  set(arguments)
  set(files ${ARG_DEPENDS})
  if(ARG_LIST)
    cmake_path(ABSOLUTE_PATH ARG_LIST BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} NORMALIZE)
    list(APPEND arguments --list ${ARG_LIST})
    list(APPEND files ${ARG_LIST})
  endif()
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR j "${i} + 1")
      list(GET ARG_IMAGES ${i} id)
      list(GET ARG_IMAGES ${j} file)
      cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
      list(APPEND arguments --image ${id} ${file})
      list(APPEND files ${file})
    endforeach()
  endif()
  add_custom_command(OUTPUT ${output}
    COMMAND pack-builder --output ${output} ${arguments}
    DEPENDS pack-builder ${files}
    COMMENT "Building image pack ${output}"
    VERBATIM)
endfunction()
