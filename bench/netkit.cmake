md_add_bench(netkit SOURCES ${CMAKE_SOURCE_DIR}/bench/netkit_bench.cpp LIBS md_net_kit)
# ENet 1.3 (libenet-dev) as the reliable-UDP reference; the bench runs without it when absent.
pkg_check_modules(ENET QUIET IMPORTED_TARGET libenet)
if(ENET_FOUND)
  target_link_libraries(bench_netkit PRIVATE PkgConfig::ENET)
  target_compile_definitions(bench_netkit PRIVATE MD_HAVE_ENET=1)
else()
  message(STATUS "libenet not found: bench_netkit runs without the ENet reference")
endif()
