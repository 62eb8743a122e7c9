md_add_fuzz(message_log SOURCES ${CMAKE_SOURCE_DIR}/fuzz/message_log_fuzz.cpp
            ${CMAKE_SOURCE_DIR}/tests/support/fake_clock.cpp LIBS md_cockpit)
md_add_fuzz(panel_sprite SOURCES ${CMAKE_SOURCE_DIR}/fuzz/panel_sprite_fuzz.cpp LIBS md_cockpit)
