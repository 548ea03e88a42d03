# Included by the tools' argument scripts, which set RUN (the tool), WORK (its working folder),
# LIMIT (seconds a run may take) and, where a program runs under emulation, EMULATOR.
# check(STATUS REGEX ARGS...): the tool's status and what it printed (both streams).
function(check status expect)
  execute_process(COMMAND ${EMULATOR} ${RUN} ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err TIMEOUT ${LIMIT})
  if(NOT rc STREQUAL status OR NOT "${out}${err}" MATCHES "${expect}")
    get_filename_component(tool ${RUN} NAME)
    message(SEND_ERROR "${tool} ${ARGN}: status ${rc} (expected ${status}, and \"${expect}\"):\n${out}${err}")
  endif()
endfunction()
