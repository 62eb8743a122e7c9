md_add_bench(pictures SOURCES ${CMAKE_SOURCE_DIR}/bench/pictures_bench.cpp LIBS md_shell)
