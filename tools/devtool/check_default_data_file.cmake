# Runs the devtool's default-data-file for the golden's day and compares the
# output with the golden byte for byte.
execute_process(COMMAND ${TOOL} records default-data-file 20240131
  OUTPUT_FILE ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "voxmerin-devtool exited with ${status}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${GOLDEN} RESULT_VARIABLE diff)
if(NOT diff EQUAL 0)
  message(FATAL_ERROR "default data file differs from ${GOLDEN}")
endif()
