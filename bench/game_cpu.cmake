find_package(X11 REQUIRED)
md_add_bench(game_cpu SOURCES ${CMAKE_SOURCE_DIR}/bench/game_cpu_bench.cpp ${CMAKE_SOURCE_DIR}/bench/game_cpu_outside.cpp
             LIBS md_app X11::X11 X11::Xtst)
# `outside` runs the program itself.
add_dependencies(bench_game_cpu murkdepth demo_pack md_platform_glide md_platform_lobby md_platform_score)
# The way to the mission runs on the fake clock. The release build leaves the fakes out of the
# libraries: this program has its own copy of the clock with the fake, which the linker takes
# instead of the library's (the release build compiles file by file, and nothing else is in
# that file).
if(NOT MD_FAULTS)
  target_sources(bench_game_cpu PRIVATE ${CMAKE_SOURCE_DIR}/platform/clock.cpp)
  target_compile_definitions(bench_game_cpu PRIVATE MD_FAULTS=1)
endif()
