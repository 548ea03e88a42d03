# cmake -DBUILD=<build tree> -DSRC=<consumer sources> -DWORK=<scratch folder> -DCC=<C compiler>
#       -DUPDATER=<ON|OFF> -P run_consumer.cmake
# Installs the build into a fresh prefix, then builds the consumer against it twice (CMake package
# files, pkg-config files) and runs it, with nothing of the source or build tree on its paths and
# no library path: the installed libraries find what they link in their own prefix.
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
foreach(f lib/libframewell.so.1 lib/libchromisk.so.1 lib/pallidex/libpallidex.so.1 include/framewell/framewell.h
          include/chromisk/chromisk.h include/pallidex/RuntimeRecords.h lib/cmake/framewell/framewellConfig.cmake
          lib/cmake/chromisk/chromiskConfigVersion.cmake lib/pkgconfig/framewell.pc lib/pkgconfig/chromisk.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
unset(ENV{LD_LIBRARY_PATH})
set(plugin ${prefix}/lib/pallidex/libpallidex.so.1)

if(UPDATER)
  foreach(f libexec/halvex/updater libexec/halvex/MainMenu.ui)
    if(NOT EXISTS ${prefix}/${f})
      message(FATAL_ERROR "not installed: ${f}")
    endif()
  endforeach()
  # Started from where it is installed, without a display: a wrong command line ends with 2.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
                          ${prefix}/libexec/halvex/updater
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err TIMEOUT 60)
  if(NOT rc EQUAL 2)
    message(FATAL_ERROR "the installed updater without arguments gave ${rc}, not 2:\n${err}")
  endif()
endif()

run(${CMAKE_COMMAND} -S ${SRC} -B ${WORK}/cmake-build -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC})
run(${CMAKE_COMMAND} --build ${WORK}/cmake-build)
run(${WORK}/cmake-build/consumer ${plugin})
message(STATUS "${run_out}")

set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run(pkg-config --cflags --libs framewell chromisk)
string(STRIP "${run_out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
# As a user links against a prefix off the system's paths: the flags and a run path to the prefix.
run(${CC} ${SRC}/consumer.c -o ${WORK}/consumer-pc -I${prefix}/include ${flags} -Wl,-rpath,${prefix}/lib -ldl)
run(${WORK}/consumer-pc ${plugin})
message(STATUS "pkg-config: ${run_out}")
