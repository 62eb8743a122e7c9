md_add_bench(netkit SOURCES ${CMAKE_SOURCE_DIR}/bench/netkit_bench.cpp LIBS md_net_kit)
