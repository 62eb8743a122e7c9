# md_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...])
#   A GoogleTest program; every test case runs in its own process under ctest, and the whole
#   program runs once more as <name>.WholeProgram, all its cases in one process, so that cases
#   that rely on a fresh process show.
function(md_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    MD_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    MD_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # Headless SDL for every test, through the test command itself.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "/usr/bin/env;SDL_VIDEODRIVER=dummy;SDL_AUDIODRIVER=dummy")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}")
  # The emulator above runs it headless too.
  add_test(NAME ${name}.WholeProgram COMMAND ${name})
  set_tests_properties(${name}.WholeProgram PROPERTIES LABELS "${T_LABELS}")
endfunction()

# md_add_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program, bin/bench_<name>.
function(md_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${B_SOURCES})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(bench_${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# md_add_fuzz(<name> SOURCES ... [LIBS ...]): a libFuzzer target, bin/fuzz_<name>.
function(md_add_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()
