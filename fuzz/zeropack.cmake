# The zero-byte packer's vector kernels against the scalar one.
md_add_fuzz(zeropack_diff SOURCES ${CMAKE_SOURCE_DIR}/fuzz/zeropack_diff_fuzz.cpp LIBS md_pack)
