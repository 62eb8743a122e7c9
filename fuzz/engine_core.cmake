# The engine core's loaders of pack files: level table, terrain and cell maps, render meshes and
# textures. Each target writes its input into a small pack of its own.
foreach(target engine_level engine_terrain engine_mesh engine_texture)
  md_add_fuzz(${target}
    SOURCES ${CMAKE_SOURCE_DIR}/fuzz/${target}.cpp ${CMAKE_SOURCE_DIR}/fuzz/engine_fuzz_pack.cpp
    LIBS md_engine_core md_mkpack)
endforeach()
