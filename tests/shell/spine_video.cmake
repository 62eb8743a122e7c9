md_add_test(test_platform_video
  SOURCES ${CMAKE_SOURCE_DIR}/tests/platform/video_test.cpp
  LIBS md_platform)

md_add_test(test_shell_video
  SOURCES ${CMAKE_SOURCE_DIR}/tests/shell/video_test.cpp ${CMAKE_SOURCE_DIR}/tests/shell/window_test.cpp
  LIBS md_app md_test_support md_test_glide_recorder)
