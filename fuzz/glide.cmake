# The software board behind libglide2x.so: random state calls, textures and vertex lists.
md_add_fuzz(glide SOURCES ${CMAKE_SOURCE_DIR}/fuzz/glide_fuzz.cpp LIBS md_platform_glide)
