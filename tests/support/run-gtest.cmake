# Runs one test program and fails when it ended before its last test: a program that the code
# under test ends half-way with exit code 0 (as a failed download ends the launcher) would
# otherwise pass. Google Test creates the file named by TEST_PREMATURE_EXIT_FILE when it starts
# and removes it once it has run every test.
#
#   cmake -DPROGRAM=exe -DMARKER=file [-DEMULATOR=runner] [-DARGS=...] -P run-gtest.cmake
if(EMULATOR)
  # A Windows program under Wine sees the Linux file system as drive Z:.
  set(ENV{TEST_PREMATURE_EXIT_FILE} "Z:${MARKER}")
else()
  set(ENV{TEST_PREMATURE_EXIT_FILE} "${MARKER}")
endif()
file(REMOVE "${MARKER}")
execute_process(COMMAND ${EMULATOR} "${PROGRAM}" ${ARGS} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ended with ${result}")
endif()
if(EXISTS "${MARKER}")
  file(REMOVE "${MARKER}")
  message(FATAL_ERROR "${PROGRAM} ended with 0 before its last test: something ended the process")
endif()
