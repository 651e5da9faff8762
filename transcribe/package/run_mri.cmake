# Runs the archiver's MRI script SCRIPT with AR (the script comes on standard input).
execute_process(COMMAND ${AR} -M INPUT_FILE ${SCRIPT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${AR} -M failed on ${SCRIPT}")
endif()
