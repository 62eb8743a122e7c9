md_add_test(test_shell_fonts SOURCES fonts_test.cpp LIBS md_shell)
