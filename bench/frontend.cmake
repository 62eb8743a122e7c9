md_add_bench(frontend SOURCES ${CMAKE_SOURCE_DIR}/bench/frontend_bench.cpp LIBS md_frontend)
# The menus' files are the demo pack's.
add_dependencies(bench_frontend demo_pack)
