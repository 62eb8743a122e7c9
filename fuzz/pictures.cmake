md_add_fuzz(sprite SOURCES ${CMAKE_SOURCE_DIR}/fuzz/sprite_fuzz.cpp LIBS md_shell)
md_add_fuzz(text SOURCES ${CMAKE_SOURCE_DIR}/fuzz/text_fuzz.cpp LIBS md_shell)
