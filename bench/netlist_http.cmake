md_add_bench(netlist_http SOURCES ${CMAKE_SOURCE_DIR}/bench/netlist_http_bench.cpp LIBS md_net_list_http)
