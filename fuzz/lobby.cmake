# The lobby library's settings file (lobby.ini), read as the library reads it (its source built in).
md_add_fuzz(lobby_ini SOURCES ${CMAKE_SOURCE_DIR}/fuzz/lobby_ini_fuzz.cpp
            LIBS md_platform_base md_net_list md_net_list_http Threads::Threads)
