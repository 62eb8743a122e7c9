find_package(X11 REQUIRED)
md_add_bench(game_cpu SOURCES ${CMAKE_SOURCE_DIR}/bench/game_cpu_bench.cpp ${CMAKE_SOURCE_DIR}/bench/game_cpu_outside.cpp
             LIBS md_app X11::X11 X11::Xtst)
# `outside` runs the program itself.
add_dependencies(bench_game_cpu murkdepth demo_pack md_platform_glide md_platform_lobby md_platform_score)
# The way to the mission runs on the fake clock, linked in place of platform/clock.cpp (the
# library's clock is in an object of its own, so the linker does not take it).
target_sources(bench_game_cpu PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/fake_clock.cpp)
