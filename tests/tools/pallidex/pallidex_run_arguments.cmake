# cmake -DRUN=<pallidex_run> -DPLUGIN=<built plug-in> -DWORK=<scratch folder> -DLIMIT=<seconds> [-DEMULATOR=<qemu>]
#       -P pallidex_run_arguments.cmake
# pallidex_run's command line: help, bad arguments and files that are no whole plug-in.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# A plug-in cut short, as `head -c 100000 libpallidex.so > t.so` makes it.
execute_process(COMMAND head -c 100000 ${PLUGIN} OUTPUT_FILE ${WORK}/t.so)
file(WRITE ${WORK}/notes.txt "not a plug-in\n")

include(${CMAKE_CURRENT_LIST_DIR}/../check_tool.cmake)

check(0 "^usage: pallidex_run PLUGIN" --help)
check(0 "^usage: pallidex_run PLUGIN" -h)
check(0 "^usage: pallidex_run PLUGIN" ${PLUGIN} -h)
check(64 "no plug-in given.*usage:")
check(64 "one plug-in at a time" ${PLUGIN} ${PLUGIN})
check(64 "unknown option \"--version\"" --version)
check(1 "cannot load t.so: cut short: segment [0-9]+ \\(bytes [0-9]+ to [0-9]+\\) runs past the end of the file's 100000 bytes" t.so)
check(1 "cannot load notes.txt: not an ELF file" notes.txt)
check(1 "cannot load missing.so: No such file or directory" missing.so)
check(1 "cannot load .: not a regular file" .)
check(0 "6 node types registered" ${PLUGIN})
