md_add_fuzz(menu_font SOURCES ${CMAKE_SOURCE_DIR}/fuzz/menu_font_fuzz.cpp LIBS md_frontend)
md_add_fuzz(lcc SOURCES ${CMAKE_SOURCE_DIR}/fuzz/lcc_fuzz.cpp LIBS md_frontend)
md_add_fuzz(save_slot SOURCES ${CMAKE_SOURCE_DIR}/fuzz/save_slot_fuzz.cpp LIBS md_frontend)
