# What the port mapper takes from a home router: HTTP, SSDP, description, SOAP and NAT-PMP answers.
md_add_fuzz(portmap SOURCES ${CMAKE_SOURCE_DIR}/fuzz/portmap_fuzz.cpp LIBS md_net_portmap ${NATPMP_LIBRARY})
