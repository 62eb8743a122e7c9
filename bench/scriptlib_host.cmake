md_add_bench(scriptlib_host SOURCES ${CMAKE_SOURCE_DIR}/bench/scriptlib_host_bench.cpp LIBS md_scriptlib)
