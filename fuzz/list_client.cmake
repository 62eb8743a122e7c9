md_add_fuzz(list_addresses SOURCES ${CMAKE_SOURCE_DIR}/fuzz/list_addresses_fuzz.cpp LIBS md_net_list)
md_add_fuzz(data_dirs SOURCES ${CMAKE_SOURCE_DIR}/fuzz/data_dirs_fuzz.cpp LIBS md_platform_base)
md_add_fuzz(list_peers SOURCES ${CMAKE_SOURCE_DIR}/fuzz/list_peers_fuzz.cpp LIBS md_net_list)
# The list service's HTTP list of games as a player's list page fetches it.
md_add_fuzz(games_json SOURCES ${CMAKE_SOURCE_DIR}/fuzz/games_json_fuzz.cpp LIBS md_net_list_http md_net_list)
