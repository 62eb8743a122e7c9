# The multiplayer transport's receive paths: the client's (receive window, message handling by
# join state, frame decoding, snapshot assembly, chat) and the host's (per-player windows, message
# checks, the join state machine and frame building, interleaved with server ticks).
md_add_fuzz(transport_client SOURCES ${CMAKE_SOURCE_DIR}/fuzz/transport_client_fuzz.cpp
            ${CMAKE_SOURCE_DIR}/tests/support/fake_clock.cpp LIBS md_net_transport)
md_add_fuzz(transport_host SOURCES ${CMAKE_SOURCE_DIR}/fuzz/transport_host_fuzz.cpp LIBS md_net_transport)
