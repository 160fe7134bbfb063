# Runs a program that crashes (cmake -DLAUNCHER=<emulator> -DPROGRAM=<exe> -P CrashSeen.cmake)
# and fails unless it ends with the status of an access violation: the check that a test program
# which crashes under the launcher fails its test.
execute_process(COMMAND ${LAUNCHER} ${PROGRAM} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
# 0xC0000005; wine's own exit status keeps its low byte.
if(NOT rc EQUAL 5 AND NOT rc EQUAL 3221225477)
  message(FATAL_ERROR "a crashing program ended with '${rc}' instead of the crash's status")
endif()
