# HVX_TEST_TIME_SCALE, read by one rule: digits, then optionally a point and one to three digits, for
# a value from 1 to 1000. The test programs read it by the same rule (tests/TimeScale.hpp), and CTest
# hands each test the build's reading, so CTest's limits and the tests' own always scale alike.

# hvx_read_time_scale(TEXT OUT): OUT is TEXT's value in thousandths, or empty where the rule refuses it.
function(hvx_read_time_scale text out)
  set(${out} "" PARENT_SCOPE)
  if(NOT text MATCHES "^0*([0-9]+)(\\.([0-9][0-9]?[0-9]?))?$")
    return()
  endif()
  set(whole ${CMAKE_MATCH_1})
  set(decimals "${CMAKE_MATCH_3}000")
  string(SUBSTRING "${decimals}" 0 3 decimals)
  string(LENGTH "${whole}" digits)
  if(digits GREATER 4) # beyond 1000, and kept clear of the arithmetic's range
    return()
  endif()
  string(REGEX REPLACE "^0+(.)" "\\1" decimals "${decimals}")
  math(EXPR milli "${whole} * 1000 + ${decimals}")
  if(milli LESS 1000 OR milli GREATER 1000000)
    return()
  endif()
  set(${out} ${milli} PARENT_SCOPE)
endfunction()
