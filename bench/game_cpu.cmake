md_add_bench(game_cpu SOURCES ${CMAKE_SOURCE_DIR}/bench/game_cpu_bench.cpp LIBS md_app)
add_dependencies(bench_game_cpu demo_pack md_platform_glide md_platform_lobby md_platform_score)
