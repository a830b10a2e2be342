# The local update server as a ctest fixture: started once before the tests that need it and
# stopped after them. Its web root and URL live in the build folder (update-server/).
#
#   use_update_server(<test>)   the test requires the server and finds it through the
#                               environment (read it with tests/support/UpdateServer.h)
set(UPDATE_SERVER_STATE ${CMAKE_BINARY_DIR}/update-server)
set(UPDATE_SERVER_SCRIPT ${PROJECT_SOURCE_DIR}/scripts/update-server)

add_test(NAME update_server_start
  COMMAND bash ${UPDATE_SERVER_SCRIPT} start --fresh ${UPDATE_SERVER_STATE}/www ${UPDATE_SERVER_STATE})
add_test(NAME update_server_stop COMMAND bash ${UPDATE_SERVER_SCRIPT} stop ${UPDATE_SERVER_STATE})
set_tests_properties(update_server_start PROPERTIES FIXTURES_SETUP update_server TIMEOUT 60)
set_tests_properties(update_server_stop PROPERTIES FIXTURES_CLEANUP update_server TIMEOUT 60)

function(use_update_server test)
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED update_server)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "VELKARION_UPDATE_SERVER=${UPDATE_SERVER_STATE}")
endfunction()
