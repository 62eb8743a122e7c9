# The zero-byte packer's vector kernels against the scalar one.
md_add_test(test_shell_zeropack_kernels SOURCES zeropack_kernels_test.cpp LIBS md_pack)
