# Test programs are compiled at -O0 with line tables only: the libraries they test keep the
# build's optimisation, and the sanitizers instrument both. One precompiled header of GoogleTest
# serves every test program (same flags everywhere, so the header is built once; target
# md_test_pch in tests/support).
set(MD_TEST_OPTIONS -O0)
# Test code keeps AddressSanitizer (its own buffers handed to the code under test need their red
# zones) but not UBSan: the undefined-behaviour checks cover only the code compiled with them, the
# libraries under test keep them, and in test code they cost a third of every compile.
set(MD_TEST_SANITIZE_OPTIONS "")
if(MD_SANITIZE STREQUAL "address")
  set(MD_TEST_SANITIZE_OPTIONS -fno-sanitize=undefined)
endif()
list(APPEND MD_TEST_OPTIONS ${MD_TEST_SANITIZE_OPTIONS})

# Test programs link with gold where the toolchain has it: a sanitizer test program of 50 MB links
# in well under half the CPU time of the default linker, and there are about 150 of them.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=gold MD_HAVE_GOLD)
set(MD_TEST_LINKER "")
if(MD_HAVE_GOLD)
  set(MD_TEST_LINKER -fuse-ld=gold)
endif()

# md_test_target(<target> [OPTIMIZE]): the flags every test program and test support library
# shares. OPTIMIZE compiles it as the libraries are (for test code that computes much: reference
# models, checkers), without the shared header.
function(md_test_target target)
  cmake_parse_arguments(O "OPTIMIZE" "" "" ${ARGN})
  # The compiler's default position-independent code for every test object, so that programs and
  # libraries share one precompiled header.
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_libraries(${target} PRIVATE GTest::gtest)
  if(NOT O_OPTIMIZE)
    target_compile_options(${target} PRIVATE ${MD_TEST_OPTIONS})
    target_precompile_headers(${target} REUSE_FROM md_test_pch)
  else()
    target_compile_options(${target} PRIVATE ${MD_TEST_SANITIZE_OPTIONS})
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
    target_link_options(${target} PRIVATE -no-pie ${MD_TEST_LINKER})
  endif()
endfunction()

# Test lanes. `make test` runs the tests that mostly wait (on peers, timers, a child's time limits)
# beside the ones that compute: every test names its lane as a CTest resource, cpus:1 (one of the
# build's job slots) or waits:1 (one of a few slots more), and the Makefile gives ctest the slots.
# Without a resource file (`make tsan`, a plain ctest) the lanes are ignored. tools/check-test-lanes
# holds the rule that every test names one.
function(md_test_lane lane)
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_GROUPS "${lane}:1")
endfunction()

# md_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [NO_WHOLE_PROGRAM] [OPTIMIZE] [WAITS]
#             [COST seconds])
#   A GoogleTest program. It runs once as <name>.WholeProgram, all its cases in one process, so
#   that a case that breaks on what an earlier case left behind shows; that run also checks for
#   leaks. Every case is also registered to run in its own process (a case that passes only on
#   what an earlier one left behind shows there), labelled per-case: `make cases` runs those,
#   `make test` does not, since the whole run already runs every assertion.
#   NO_WHOLE_PROGRAM leaves the whole run out, and the per-case runs (then with leak checks) are
#   part of `make test`; the call site says why a whole run would not work.
#   WAITS puts its tests in the waits lane (they spend their time waiting, not computing); COST
#   (seconds, about) starts its long tests first on a build that has not run them yet.
function(md_add_test name)
  cmake_parse_arguments(T "NO_WHOLE_PROGRAM;OPTIMIZE;WAITS" "COST" "SOURCES;LIBS;LABELS" ${ARGN})
  set(lane cpus)
  if(T_WAITS)
    set(lane waits)
  endif()
  # Properties of the per-case tests (an empty value would shift the pairs).
  set(case_props RESOURCE_GROUPS "${lane}:1")
  if(T_COST)
    list(APPEND case_props COST ${T_COST})
  endif()
  set(case_labels ${T_LABELS})
  if(NOT T_NO_WHOLE_PROGRAM)
    # The whole run already runs every case: the per-case runs carry the one label per-case (a
    # second label would not survive the discovery's property lists), which `make test` and
    # `make tsan` leave out and `make cases` runs. The program's own labels go on the whole run.
    set(case_labels per-case)
  endif()
  if(case_labels)
    list(APPEND case_props LABELS "${case_labels}")
  endif()
  if(NOT T_NO_WHOLE_PROGRAM AND MD_SANITIZE STREQUAL "address")
    list(APPEND case_props ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  if(T_OPTIMIZE)
    md_test_target(${name} OPTIMIZE)
  else()
    md_test_target(${name})
  endif()
  # Headless SDL for every test, through the test command itself; presents do not wait for the
  # display's refresh (the pacing tests turn the wait on themselves); no LAN search (nothing
  # broadcasts outside the network lab, whose tests turn it on); no port mapping asked of a router.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "/usr/bin/env;SDL_VIDEODRIVER=dummy;SDL_AUDIODRIVER=dummy;MURK_PRESENT_WAIT=0;MURK_DP_LAN=0;MURK_PORT_MAPPING=0")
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
    md_test_lane(${lane} ${name}.WholeProgram)
    if(T_COST)
      set_tests_properties(${name}.WholeProgram PROPERTIES COST ${T_COST})
    endif()
  endif()
endfunction()

# md_add_test_library(<name> SOURCES ... [LIBS ...] [OPTIMIZE]): code shared by several test
# programs, compiled once.
function(md_add_test_library name)
  cmake_parse_arguments(T "OPTIMIZE" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${T_SOURCES})
  target_link_libraries(${name} PUBLIC ${T_LIBS} GTest::gtest)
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
