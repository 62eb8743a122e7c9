md_add_bench(sound SOURCES ${CMAKE_SOURCE_DIR}/bench/sound_bench.cpp LIBS md_platform)
