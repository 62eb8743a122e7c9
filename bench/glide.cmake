# The software board: pixels per second of a full-screen textured polygon and of small triangles.
md_add_bench(glide SOURCES ${CMAKE_SOURCE_DIR}/bench/glide_bench.cpp LIBS md_platform_glide)
