# The zero-byte packer's vector kernels against the scalar one.
# The kernels are functions of their buffers alone; the only shared state, the default kernel, is
# chosen once and never changed: running the cases in one process finds nothing more.
md_add_test(test_shell_zeropack_kernels SOURCES zeropack_kernels_test.cpp LIBS md_pack NO_WHOLE_PROGRAM)
