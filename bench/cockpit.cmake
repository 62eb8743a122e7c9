md_add_bench(cockpit SOURCES ${CMAKE_SOURCE_DIR}/bench/cockpit_bench.cpp LIBS md_cockpit)
# The panels and the world are the demo pack's.
add_dependencies(bench_cockpit demo_pack)
