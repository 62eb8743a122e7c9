md_add_fuzz(message_log SOURCES ${CMAKE_SOURCE_DIR}/fuzz/message_log_fuzz.cpp LIBS md_cockpit)
