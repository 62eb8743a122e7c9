md_add_test(test_shell_input_timer SOURCES input_timer_test.cpp LIBS md_shell md_test_support LABELS tsan)
md_add_test(test_shell_input_bindings SOURCES input_bindings_test.cpp LIBS md_shell md_test_support)
md_add_test(test_shell_input_devices SOURCES input_devices_test.cpp LIBS md_shell md_test_support)
md_add_test(test_platform_input SOURCES ${CMAKE_SOURCE_DIR}/tests/platform/input_test.cpp LIBS md_platform)
