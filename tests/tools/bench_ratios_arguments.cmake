# cmake -DRUN=<scripts/bench-ratios.py> -DEMULATOR=<python3> -DWORK=<scratch folder> -DLIMIT=<seconds>
#       -P bench_ratios_arguments.cmake
# The ratio script's refusals, each with status 2 before any benchmark runs. The interpreter stands
# where an emulator would.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/empty ${WORK}/tree/scripts)
file(COPY ${RUN} DESTINATION ${WORK}/tree/scripts)

include(${CMAKE_CURRENT_LIST_DIR}/check_tool.cmake)

check(2 "--only \"nosuchrow\" matches no pair; the pairs are:.*\n  MemParser vs from_chars\n" --only nosuchrow)
check(2 "--core 100000 is not one of the cores this script may run on" --core 100000)
# A relative folder is the caller's.
check(2 "${WORK}/empty does not hold the benchmark programs \\(missing bench/common/common_bench_memparser\\)"
      --build empty --only MemParser)
check(2 "${WORK}/missing does not hold the benchmark programs" --build missing)

# Started from another folder, the default build is the one beside the script.
set(script ${RUN})
set(RUN ${WORK}/tree/scripts/bench-ratios.py)
check(2 "${WORK}/tree/build/normal does not hold the benchmark programs" --only MemParser)
set(RUN ${script})

# The default core is the last of those the script was started on, not the machine's last.
execute_process(COMMAND ${EMULATOR} -c "import os; print(min(os.sched_getaffinity(0)))" OUTPUT_VARIABLE first
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(EMULATOR taskset -c ${first} ${EMULATOR})
# argparse wraps the help to the terminal's width.
string(REPLACE " " "[ \n]+" expect
       "the core both sides run on (default: ${first}, the last of the cores this script was started on, ${first})")
string(REPLACE "(" "\\(" expect "${expect}")
string(REPLACE ")" "\\)" expect "${expect}")
check(0 "--core N[ \n]+${expect}" --help)
