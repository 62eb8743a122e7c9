md_add_bench(cfs SOURCES ${CMAKE_SOURCE_DIR}/bench/cfs_bench.cpp LIBS md_scriptlib)
