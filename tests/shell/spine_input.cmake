md_add_test(test_shell_input_timer SOURCES input_timer_test.cpp
            LIBS md_test_fake_timer_device md_shell md_test_support LABELS tsan)
md_add_test(test_shell_input_bindings SOURCES input_bindings_test.cpp LIBS md_shell md_test_support)
md_add_test(test_shell_input_devices SOURCES input_devices_test.cpp LIBS md_shell md_test_support)
md_add_test(test_platform_input SOURCES ${CMAKE_SOURCE_DIR}/tests/platform/input_test.cpp LIBS md_platform)
md_add_test(test_shell_input_loop SOURCES input_loop_test.cpp LIBS md_app md_test_support)
# A pad plugged in after the start, driving the menus and flying the vehicle (SDL's virtual joystick).
md_add_test(test_shell_gamepad SOURCES gamepad_test.cpp LIBS md_app md_test_support LABELS mission)
add_dependencies(test_shell_gamepad demo_pack md_platform_glide md_platform_lobby md_platform_score)
