# Writes the pages' command contract from the native table and compares it
# with the committed copy byte for byte.
execute_process(COMMAND ${TOOL} contract typescript ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "voxmerin-devtool exited with ${status}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${COMMITTED} RESULT_VARIABLE diff)
if(NOT diff EQUAL 0)
  message(FATAL_ERROR "${COMMITTED} differs from what the native command table writes (${OUT}): "
    "rewrite it with `cmake --build <build folder> --target update_frontend_contract` and commit it; "
    "never edit it by hand")
endif()
