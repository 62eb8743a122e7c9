md_add_bench(sim SOURCES ${CMAKE_SOURCE_DIR}/bench/sim_bench.cpp LIBS md_sim md_shell)
