md_add_fuzz(meshport SOURCES ${CMAKE_SOURCE_DIR}/fuzz/meshport_fuzz.cpp LIBS md_meshport)
