md_add_fuzz(pack SOURCES ${CMAKE_SOURCE_DIR}/fuzz/pack_fuzz.cpp LIBS md_pack)
md_add_fuzz(zero_unpack SOURCES ${CMAKE_SOURCE_DIR}/fuzz/zero_unpack_fuzz.cpp LIBS md_pack)
