# The multiplayer transport: own-input latency on loopback (a hosted game and its own client over
# the DirectPlay-like layer), the host step with 16 players over an in-memory fan-out, and the
# frame builder and decoder for 16 slots.
md_add_bench(transport SOURCES ${CMAKE_SOURCE_DIR}/bench/transport_bench.cpp LIBS md_net_transport)
