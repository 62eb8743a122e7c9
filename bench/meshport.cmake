md_add_bench(meshport SOURCES ${CMAKE_SOURCE_DIR}/bench/meshport_bench.cpp LIBS md_meshport)
