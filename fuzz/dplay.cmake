md_add_fuzz(dplay SOURCES ${CMAKE_SOURCE_DIR}/fuzz/dplay_fuzz.cpp LIBS md_platform_dplay)
