md_add_fuzz(list_addresses SOURCES ${CMAKE_SOURCE_DIR}/fuzz/list_addresses_fuzz.cpp LIBS md_net_list)
md_add_fuzz(data_dirs SOURCES ${CMAKE_SOURCE_DIR}/fuzz/data_dirs_fuzz.cpp LIBS md_platform_base)
md_add_fuzz(list_peers SOURCES ${CMAKE_SOURCE_DIR}/fuzz/list_peers_fuzz.cpp LIBS md_net_list)
