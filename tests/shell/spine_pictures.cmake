md_add_test(test_shell_fonts SOURCES fonts_test.cpp LIBS md_shell)
md_add_test(test_shell_images SOURCES images_test.cpp LIBS md_shell md_mkpack md_test_support)
md_add_test(test_shell_pictures SOURCES pictures_test.cpp LIBS md_shell md_mkpack md_test_support)
md_add_test(test_shell_overlays SOURCES overlays_test.cpp LIBS md_shell md_test_support)
