md_add_fuzz(settings SOURCES ${CMAKE_SOURCE_DIR}/fuzz/settings_fuzz.cpp LIBS md_platform_base)
