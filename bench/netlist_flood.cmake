md_add_bench(netlist_flood SOURCES ${CMAKE_SOURCE_DIR}/bench/netlist_flood_bench.cpp LIBS md_net_list_http)
