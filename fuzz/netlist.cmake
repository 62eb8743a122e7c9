md_add_fuzz(netlist SOURCES ${CMAKE_SOURCE_DIR}/fuzz/netlist_fuzz.cpp LIBS md_net_list)
