md_add_bench(mission SOURCES ${CMAKE_SOURCE_DIR}/bench/mission_bench.cpp LIBS md_sim md_shell)
target_compile_definitions(bench_mission PRIVATE MD_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
add_dependencies(bench_mission demo_pack)
