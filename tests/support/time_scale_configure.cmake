# cmake -DSRC=<source tree> -DCASES=<table> -DWORK=<scratch folder> -P time_scale_configure.cmake
# Configures a project of the build's time limits once for each case of the table: a refused setting
# stops the configuration naming it, an accepted one scales every limit as the test programs do. Then
# CTest, run in another setting, hands the tests the configured reading and says so.
file(STRINGS ${CASES} lines REGEX "^'")
list(LENGTH lines count)
if(count LESS 20)
  message(FATAL_ERROR "cannot read ${CASES}")
endif()
set(failures 0)
function(configure_with text out_status out_output)
  file(REMOVE_RECURSE ${WORK})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "HVX_TEST_TIME_SCALE=${text}"
                          ${CMAKE_COMMAND} -S ${SRC}/tests/support/time_scale_project -B ${WORK} -DHVX_SOURCE=${SRC}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_status} ${status} PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

foreach(line IN LISTS lines)
  string(REGEX MATCH "^'(.*)' ([0-9]+|refused)$" ok "${line}")
  set(text "${CMAKE_MATCH_1}")
  set(milli "${CMAKE_MATCH_2}")
  configure_with("${text}" status output)
  if(milli STREQUAL "refused")
    string(FIND "${output}" "HVX_TEST_TIME_SCALE='${text}' is not a number from 1 to 1000" named)
    if(status EQUAL 0 OR named EQUAL -1)
      message(SEND_ERROR "'${text}' should be refused at configure time:\n${output}")
    endif()
    continue()
  endif()
  if(NOT status EQUAL 0)
    message(SEND_ERROR "'${text}' should be taken:\n${output}")
    continue()
  endif()
  foreach(seconds 1 7 600 5000)
    math(EXPR want "(${seconds} * ${milli} + 999) / 1000")
    if(NOT output MATCHES "limit ${seconds}: ${want}\n")
      message(SEND_ERROR "'${text}': the limit of ${seconds} s should be ${want}:\n${output}")
    endif()
  endforeach()
endforeach()

# The tests get the configured reading, and a run in another setting says so.
configure_with(1.5 status output)
execute_process(COMMAND ${CMAKE_COMMAND} -E env HVX_TEST_TIME_SCALE=7 ${CMAKE_CTEST_COMMAND} -V
                WORKING_DIRECTORY ${WORK} OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT output MATCHES "\n1: HVX_TEST_TIME_SCALE=1\\.5\n" OR NOT output MATCHES "HVX_TEST_TIME_SCALE is '7' here but was '1\\.5'")
  message(SEND_ERROR "a ctest run should hand the tests the configured 1.5 and say so:\n${output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=HVX_TEST_TIME_SCALE
                        ${CMAKE_COMMAND} -S ${SRC}/tests/support/time_scale_project -B ${WORK} -DHVX_SOURCE=${SRC}
                OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND ${CMAKE_COMMAND} -E env HVX_TEST_TIME_SCALE=7 ${CMAKE_CTEST_COMMAND} -V
                WORKING_DIRECTORY ${WORK} OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(output MATCHES "\n1: HVX_TEST_TIME_SCALE=[^u]" OR NOT output MATCHES "HVX_TEST_TIME_SCALE is '7' here but was unset")
  message(SEND_ERROR "a build configured without a scale should run its tests without one:\n${output}")
endif()
message(STATUS "${count} settings read as the table says")
