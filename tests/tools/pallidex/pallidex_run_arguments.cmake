# cmake -DRUN=<pallidex_run> -DPLUGIN=<built plug-in> -DWORK=<scratch folder> -DLIMIT=<seconds> [-DEMULATOR=<qemu>]
#       -P pallidex_run_arguments.cmake
# pallidex_run's command line: help, bad arguments and files that are no whole plug-in.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# A plug-in cut short, as `head -c 100000 libpallidex.so > t.so` makes it.
execute_process(COMMAND head -c 100000 ${PLUGIN} OUTPUT_FILE ${WORK}/t.so)
file(WRITE ${WORK}/notes.txt "not a plug-in\n")
# A plug-in of full length whose dynamic section starts with 256 bytes of 0xff, as
# `printf '\xff%.0s' $(seq 256) | dd of=c.so bs=1 seek=<its offset> conv=notrunc` makes it.
execute_process(COMMAND readelf -lW ${PLUGIN} OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT headers MATCHES "\n +DYNAMIC +0x([0-9a-f]+) ")
  message(FATAL_ERROR "readelf -lW ${PLUGIN} (status ${rc}) names no dynamic section:\n${headers}")
endif()
math(EXPR dynamic "0x${CMAKE_MATCH_1}")
file(COPY_FILE ${PLUGIN} ${WORK}/c.so)
execute_process(COMMAND head -c 256 /dev/zero COMMAND tr "\\000" "\\377" OUTPUT_FILE ${WORK}/ff.bin)
execute_process(COMMAND dd if=${WORK}/ff.bin of=${WORK}/c.so bs=1 seek=${dynamic} conv=notrunc ERROR_QUIET
                RESULT_VARIABLE rc)
file(SIZE ${PLUGIN} whole)
file(SIZE ${WORK}/c.so damaged)
if(NOT rc EQUAL 0 OR NOT damaged EQUAL whole)
  message(FATAL_ERROR "could not damage a copy of the plug-in (dd status ${rc})")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../check_tool.cmake)

check(0 "^usage: pallidex_run PLUGIN" --help)
check(0 "^usage: pallidex_run PLUGIN" -h)
check(0 "^usage: pallidex_run PLUGIN" ${PLUGIN} -h)
check(64 "no plug-in given.*usage:")
check(64 "one plug-in at a time" ${PLUGIN} ${PLUGIN})
check(64 "unknown option \"--version\"" --version)
check(1 "cannot load t.so: cut short: segment [0-9]+ \\(bytes [0-9]+ to [0-9]+\\) runs past the end of the file's 100000 bytes" t.so)
check(1 "cannot load c.so: a damaged dynamic section: entry 0 has the tag -1, outside 0 to 2147483647" c.so)
check(1 "cannot load notes.txt: not an ELF file" notes.txt)
check(1 "cannot load missing.so: No such file or directory" missing.so)
check(1 "cannot load .: not a regular file" .)
check(0 "6 node types registered" ${PLUGIN})
# A bare name is a file in the current folder, not a library on the search path.
get_filename_component(WORK ${PLUGIN} DIRECTORY)
get_filename_component(name ${PLUGIN} NAME)
check(0 "6 node types registered" ${name})
