# Helpers shared by every folder's CMakeLists.

set(HVX_FUZZ_SECONDS 10 CACHE STRING "seconds each fuzz target runs in the fuzz variant")

# Hang checks. Every time limit of a test is written for a plain build on a quiet machine and scales by
# how much slower the variant runs (HVX_VARIANT_TIME_SCALE) and by HVX_TEST_TIME_SCALE from the
# environment, read when the build is configured: CTest's limits and the fuzz targets' take it, and
# CTest runs each test with that reading, which the test programs take again as they run.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(HVX_VARIANT_TIME_SCALE 8)
elseif(HVX_SANITIZE STREQUAL "thread")
  set(HVX_VARIANT_TIME_SCALE 5)
elseif(HVX_SANITIZE STREQUAL "none")
  set(HVX_VARIANT_TIME_SCALE 1)
else()
  set(HVX_VARIANT_TIME_SCALE 3)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/TimeScale.cmake)
set(hvx_time_scale_milli 1000)
set(hvx_time_scale_environment HVX_TEST_TIME_SCALE=unset:)
if(DEFINED ENV{HVX_TEST_TIME_SCALE})
  set(env_scale "$ENV{HVX_TEST_TIME_SCALE}")
  hvx_read_time_scale("${env_scale}" hvx_time_scale_milli)
  if(hvx_time_scale_milli STREQUAL "")
    message(FATAL_ERROR "HVX_TEST_TIME_SCALE='${env_scale}' is not a number from 1 to 1000 (at most three decimals)")
  endif()
  set(hvx_time_scale_environment "HVX_TEST_TIME_SCALE=set:${env_scale}")
  set(hvx_time_scale_text "'${env_scale}'")
else()
  set(hvx_time_scale_text unset)
endif()
# A ctest run in another setting says that the tests keep the build's reading.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/time-scale-note.cmake @ONLY CONTENT [=[
set(here unset)
if(DEFINED ENV{HVX_TEST_TIME_SCALE})
  set(here "'$ENV{HVX_TEST_TIME_SCALE}'")
endif()
if(NOT here STREQUAL [[@hvx_time_scale_text@]])
  message(WARNING "HVX_TEST_TIME_SCALE is ${here} here but was @hvx_time_scale_text@ when @CMAKE_BINARY_DIR@ was configured: the tests run with the build's reading (configure again to change it)")
endif()
]=])
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/time-scale-note.cmake)

# hvx_test_time(OUT SECONDS): a limit of SECONDS on a plain build, scaled (whole seconds, rounded up).
function(hvx_test_time out seconds)
  math(EXPR scaled "(${seconds} * ${HVX_VARIANT_TIME_SCALE} * ${hvx_time_scale_milli} + 999) / 1000")
  set(${out} ${scaled} PARENT_SCOPE)
endfunction()

# hvx_test_environment(TEST...): the tests run with the build's reading of HVX_TEST_TIME_SCALE, whatever
# the environment CTest runs in holds.
function(hvx_test_environment)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT_MODIFICATION ${hvx_time_scale_environment})
endfunction()

# hvx_test_program(TARGET): how every test program's own sources are compiled. They are compiled at
# -Og: most of a test's compile time went into optimising GoogleTest's expansions, while the code
# under test keeps its own level. GoogleTest's header is parsed once per variant into a precompiled
# header that every test program reuses (it took a test source about 1.5 s of 5).
function(hvx_test_program target)
  if(NOT TARGET hvx_test_pch)
    # A program of its own, so that the header is compiled as the programs that use it are (-fPIE).
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/hvx_test_pch.cpp CONTENT "int main() { return 0; }\n")
    add_executable(hvx_test_pch EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/hvx_test_pch.cpp)
    target_link_libraries(hvx_test_pch PRIVATE GTest::gtest)
    target_precompile_headers(hvx_test_pch PRIVATE <gtest/gtest.h>)
    hvx_test_flags(hvx_test_pch)
  endif()
  hvx_test_flags(${target})
  target_precompile_headers(${target} REUSE_FROM hvx_test_pch)
  hvx_test_link(${target})
  # The header is C++: C sources go without it, whenever the folder adds them.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL hvx_test_c_sources_without_pch [[${target}]])")
endfunction()

function(hvx_test_c_sources_without_pch target)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.c$")
  if(sources)
    set_source_files_properties(${sources} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# A test program links with gold, in half the time of the default linker; the libraries and programs
# that ship keep the default one.
function(hvx_test_link target)
  target_link_options(${target} PRIVATE -fuse-ld=gold)
endfunction()

# The flags of a test program, which its precompiled header is built with.
function(hvx_test_flags target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  set(emulated 0)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(emulated 1)
  endif()
  target_compile_definitions(${target} PRIVATE HVX_VARIANT_TIME_SCALE=${HVX_VARIANT_TIME_SCALE}
                                               HVX_TEST_EMULATED=${emulated})
  target_compile_options(${target} PRIVATE -Og)
endfunction()

# hvx_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [TIMEOUT s] [LABELS l] [ONE_ENTRY])
# One executable linked with GoogleTest/GoogleMock and their main. Each test case is a CTest entry of
# its own (NAME.Suite.Case, so `ctest -R` picks one); ONE_ENTRY keeps the whole program as the entry
# NAME, for programs whose fixture is costly to set up for each case alone.
function(hvx_add_test name)
  cmake_parse_arguments(T "ONE_ENTRY" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(HVX_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  hvx_test_program(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  hvx_test_time(T_TIMEOUT ${T_TIMEOUT})
  hvx_test_time(discovery 60)
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT_MODIFICATION ${hvx_time_scale_environment})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ONE_ENTRY)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${discovery}
                         PROPERTIES ${props})
  endif()
endfunction()

# hvx_add_fuzzer(NAME SOURCE f.cpp LIBS libs CORPUS dir)
# The source defines LLVMFuzzerTestOneInput. In the fuzz variant it becomes a
# libFuzzer program that replays its seed corpus and then fuzzes for
# HVX_FUZZ_SECONDS; in the normal and -m32 variants a plain program replays the corpus.
function(hvx_add_fuzzer name)
  cmake_parse_arguments(F "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  if(NOT IS_ABSOLUTE ${F_CORPUS})
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS})
  endif()
  if(HVX_FUZZ)
    add_executable(${name} ${F_SOURCE})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(work ${CMAKE_BINARY_DIR}/fuzz-work/${name})
    file(MAKE_DIRECTORY ${work})
    # -timeout: the time one input may take before libFuzzer calls it a hang.
    hvx_test_time(input 10)
    hvx_test_time(limit 300)
    add_test(NAME ${name}
             COMMAND ${name} -max_total_time=${HVX_FUZZ_SECONDS} -timeout=${input}
                     -rss_limit_mb=2048 -print_final_stats=0 ${work} ${F_CORPUS})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${limit}
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  elseif(NOT HVX_SANITIZE STREQUAL "address")
    # Under ASan the fuzz variant replays each corpus (with UBSan) before it fuzzes, so the asan
    # variant does not build the replays again.
    # The replays' own code is compiled as the test programs' is (-Og); the code it feeds keeps its level.
    if(NOT TARGET hvx_fuzz_replay_main)
      add_library(hvx_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
      target_compile_options(hvx_fuzz_replay_main PRIVATE -Og)
    endif()
    add_executable(${name} ${F_SOURCE})
    target_link_libraries(${name} PRIVATE ${F_LIBS} hvx_fuzz_replay_main)
    target_compile_options(${name} PRIVATE -Og)
    hvx_test_link(${name})
    add_test(NAME ${name}_replay COMMAND ${name} ${F_CORPUS})
    hvx_test_time(limit 300)
    set_tests_properties(${name}_replay PROPERTIES TIMEOUT ${limit})
  endif()
endfunction()

# hvx_add_bench(NAME SOURCES ... LIBS ... [NO_SMOKE]): a Google Benchmark program (normal variant only)
# and its smoke run; NO_SMOKE for a program that is built with the benchmarks but is not one.
function(hvx_add_bench name)
  cmake_parse_arguments(B "NO_SMOKE" "" "SOURCES;LIBS" ${ARGN})
  if(NOT HVX_WITH_BENCH)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  if(B_NO_SMOKE)
    return()
  endif()
  # A smoke run keeps every benchmark building and running: each benchmark once or a few times, on
  # its first (smallest) arguments and the small inputs a program chooses when HVX_BENCH_SMOKE is
  # set. It measures nothing.
  add_test(NAME ${name}_smoke
           COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${name}> -P ${PROJECT_SOURCE_DIR}/cmake/bench-smoke.cmake)
  hvx_test_time(limit 600)
  set_tests_properties(${name}_smoke PROPERTIES LABELS bench TIMEOUT ${limit} ENVIRONMENT HVX_BENCH_SMOKE=1)
endfunction()

# hvx_glob_tests(PREFIX p LIBS ... [ONE_ENTRY]): every *_test.cpp in the current folder
# becomes its own test program p_<stem>.
function(hvx_glob_tests)
  cmake_parse_arguments(G "ONE_ENTRY" "PREFIX" "LIBS;DEFINITIONS;DEPENDS" ${ARGN})
  set(one_entry "")
  if(G_ONE_ENTRY)
    set(one_entry ONE_ENTRY)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    set(name ${G_PREFIX}_${stem})
    hvx_add_test(${name} SOURCES ${src} LIBS ${G_LIBS} ${one_entry})
    if(TARGET ${name})
      if(G_DEFINITIONS)
        target_compile_definitions(${name} PRIVATE ${G_DEFINITIONS})
      endif()
      if(G_DEPENDS)
        add_dependencies(${name} ${G_DEPENDS})
      endif()
    endif()
  endforeach()
endfunction()

# hvx_glob_fuzzers(LIBS ...): every fuzz_<name>.cpp in the current folder is a
# fuzz target with its seed corpus in corpus/<name>/.
function(hvx_glob_fuzzers)
  cmake_parse_arguments(G "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_*.cpp)
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "^fuzz_" "" base ${stem})
    hvx_add_fuzzer(${stem} SOURCE ${src} LIBS ${G_LIBS} CORPUS corpus/${base})
  endforeach()
endfunction()

# hvx_glob_benches(PREFIX p LIBS ...): every bench_*.cpp is its own benchmark program.
function(hvx_glob_benches)
  cmake_parse_arguments(G "" "PREFIX" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench_*.cpp)
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    hvx_add_bench(${G_PREFIX}_${stem} SOURCES ${src} LIBS ${G_LIBS})
  endforeach()
endfunction()
