# cmake -DBUILD=<build tree> -DSRC=<consumer sources> -DWORK=<scratch folder> -DCC=<C compiler> -P run_consumer.cmake
# Installs the build into a fresh prefix, then builds the consumer against it twice (CMake package
# files, pkg-config files) and runs it, with nothing of the source or build tree on its paths.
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
set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)

run(${CMAKE_COMMAND} -S ${SRC} -B ${WORK}/cmake-build -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC})
run(${CMAKE_COMMAND} --build ${WORK}/cmake-build)
run(${WORK}/cmake-build/consumer ${prefix}/lib/pallidex/libpallidex.so.1)
message(STATUS "${run_out}")

set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run(pkg-config --cflags --libs framewell chromisk)
string(STRIP "${run_out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CC} ${SRC}/consumer.c -o ${WORK}/consumer-pc -I${prefix}/include ${flags} -ldl)
run(${WORK}/consumer-pc)
message(STATUS "pkg-config: ${run_out}")
