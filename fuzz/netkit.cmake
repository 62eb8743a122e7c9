md_add_fuzz(tladdr SOURCES ${CMAKE_SOURCE_DIR}/fuzz/netkit_tladdr_fuzz.cpp LIBS md_net_kit)
md_add_fuzz(hdr SOURCES ${CMAKE_SOURCE_DIR}/fuzz/netkit_hdr_fuzz.cpp LIBS md_net_kit)
md_add_fuzz(mux SOURCES ${CMAKE_SOURCE_DIR}/fuzz/netkit_mux_fuzz.cpp LIBS md_net_kit)
