md_add_fuzz(tladdr SOURCES ${CMAKE_SOURCE_DIR}/fuzz/netkit_tladdr_fuzz.cpp LIBS md_net_kit)
