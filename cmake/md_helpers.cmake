# Test programs are compiled at -O0 with line tables only: the libraries they test keep the
# build's optimisation, and the sanitizers instrument both. One precompiled header of GoogleTest
# serves every test program (same flags everywhere, so the header is built once; target
# md_test_pch in tests/support).
set(MD_TEST_OPTIONS -O0)

# md_test_target(<target> [OPTIMIZE]): the flags every test program and test support library
# shares. OPTIMIZE compiles it as the libraries are (for test code that computes much: reference
# models, checkers), without the shared header.
function(md_test_target target)
  cmake_parse_arguments(O "OPTIMIZE" "" "" ${ARGN})
  # The compiler's default position-independent code for every test object, so that programs and
  # libraries share one precompiled header.
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock)
  if(NOT O_OPTIMIZE)
    target_compile_options(${target} PRIVATE ${MD_TEST_OPTIONS})
    target_precompile_headers(${target} REUSE_FROM md_test_pch)
  endif()
  # _REENTRANT: SDL's flags bring it to some programs; the header must see the same macros.
  target_compile_definitions(${target} PRIVATE
    MD_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    MD_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    _REENTRANT)
  # Test programs start thousands of times: without the relocations of a position-independent
  # program they start several times faster.
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

# md_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [NO_WHOLE_PROGRAM] [OPTIMIZE])
#   A GoogleTest program; every test case runs in its own process under ctest. The whole program
#   also runs once as <name>.WholeProgram, all its cases in one process, so that a case that
#   breaks on what an earlier case left behind shows; that run also checks for leaks, which the
#   per-case runs then leave out (a leak of any case shows at the end of the whole run).
#   NO_WHOLE_PROGRAM leaves the whole run out (the per-case runs check for leaks); the call site
#   says why it would find nothing the per-case runs do not.
function(md_add_test name)
  cmake_parse_arguments(T "NO_WHOLE_PROGRAM;OPTIMIZE" "" "SOURCES;LIBS;LABELS" ${ARGN})
  # Properties of the per-case tests (an empty value would shift the pairs).
  set(case_props "")
  if(T_LABELS)
    list(APPEND case_props LABELS "${T_LABELS}")
  endif()
  if(NOT T_NO_WHOLE_PROGRAM AND MD_SANITIZE STREQUAL "address")
    list(APPEND case_props ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_OPTIMIZE)
    md_test_target(${name} OPTIMIZE)
  else()
    md_test_target(${name})
  endif()
  # Headless SDL for every test, through the test command itself; presents do not wait for the
  # display's refresh (the pacing tests turn the wait on themselves).
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "/usr/bin/env;SDL_VIDEODRIVER=dummy;SDL_AUDIODRIVER=dummy;MURK_PRESENT_WAIT=0")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${case_props})
  if("tsan" IN_LIST T_LABELS)
    add_dependencies(md_tsan_tests ${name})
  endif()
  if(NOT T_NO_WHOLE_PROGRAM)
    # The emulator above runs it headless too.
    add_test(NAME ${name}.WholeProgram COMMAND ${name})
    set_tests_properties(${name}.WholeProgram PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# md_add_test_library(<name> SOURCES ... [LIBS ...] [OPTIMIZE]): code shared by several test
# programs, compiled once.
function(md_add_test_library name)
  cmake_parse_arguments(T "OPTIMIZE" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${T_SOURCES})
  target_link_libraries(${name} PUBLIC ${T_LIBS} GTest::gtest GTest::gmock)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  if(T_OPTIMIZE)
    md_test_target(${name} OPTIMIZE)
  else()
    md_test_target(${name})
  endif()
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
