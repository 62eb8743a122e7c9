md_add_test(test_shell_input_timer SOURCES input_timer_test.cpp LIBS md_shell md_test_support LABELS tsan)
