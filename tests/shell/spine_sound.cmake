# Sound, streamed sound, movies and CD music, and the mixer below them.
md_add_test(test_platform_audio SOURCES ${CMAKE_SOURCE_DIR}/tests/platform/audio_test.cpp LIBS md_platform)
md_add_test(test_shell_sound SOURCES sound_test.cpp stream_test.cpp LIBS md_shell md_mkpack md_test_support
  LABELS tsan)
md_add_test(test_shell_movie SOURCES movie_test.cpp LIBS md_shell md_mkpack md_test_support)
md_add_test(test_shell_cd SOURCES cd_test.cpp LIBS md_test_fake_cd md_shell md_test_support LABELS tsan)
md_add_test(test_shell_cd_folder SOURCES cd_folder_test.cpp LIBS md_shell md_test_support)
