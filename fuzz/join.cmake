# What a player pastes or types to join: web join links and typed server addresses.
md_add_fuzz(join_link SOURCES ${CMAKE_SOURCE_DIR}/fuzz/join_link_fuzz.cpp LIBS md_app)
