md_add_bench(netlist SOURCES ${CMAKE_SOURCE_DIR}/bench/netlist_bench.cpp LIBS md_net_list)
