md_add_bench(zeropack SOURCES ${CMAKE_SOURCE_DIR}/bench/zeropack_bench.cpp LIBS md_pack)
