# Starts the Windows program where no WebView2 runtime is installed (Wine) and checks that it
# ends at once with the start-up failure status 101 and names the missing runtime. QB_NO_DIALOGS
# keeps the message box out of the way: its text goes to the standard error stream only.
set(ENV{QB_NO_DIALOGS} 1)
set(command ${PROGRAM})
if(EMULATOR)
  set(command ${EMULATOR} ${PROGRAM})
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_VARIABLE output
                TIMEOUT 90)
if(NOT status EQUAL 101)
  message(FATAL_ERROR "expected status 101 without a runtime, got '${status}'\nstderr: ${errors}")
endif()
if(NOT errors MATCHES "Microsoft Edge WebView2 Runtime")
  message(FATAL_ERROR "the missing runtime was not named; stderr: ${errors}")
endif()
message(STATUS "status 101: ${errors}")
