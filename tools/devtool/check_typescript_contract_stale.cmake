# The contract check run over a stale copy of the committed contract (one
# command name changed, as when the table changed and the copy was not
# rewritten): passes when that check fails and says how to rewrite the copy.
file(READ ${COMMITTED} text)
string(REPLACE "'desktop_get_home'" "'desktop_get_home_stale'" stale "${text}")
if(stale STREQUAL text)
  message(FATAL_ERROR "${COMMITTED} names no command desktop_get_home to change")
endif()
file(WRITE ${STALE} "${stale}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -DTOOL=${TOOL} -DCOMMITTED=${STALE} -DOUT=${OUT}
          -P ${CMAKE_CURRENT_LIST_DIR}/check_typescript_contract.cmake
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(status EQUAL 0)
  message(FATAL_ERROR "the contract check passed over the stale copy ${STALE}")
endif()
# (CMake wraps the message's lines.)
string(REGEX REPLACE "[ \n]+" " " output "${output}")
if(NOT output MATCHES "stale-contract.generated.ts differs from what the native command table writes.*--target update_frontend_contract")
  message(FATAL_ERROR "the contract check failed otherwise than on the difference:\n${output}")
endif()
