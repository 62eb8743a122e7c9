find_package(X11 REQUIRED)
md_add_bench(startup SOURCES ${CMAKE_SOURCE_DIR}/bench/startup_bench.cpp LIBS X11::X11)
add_dependencies(bench_startup murkdepth demo_pack md_platform_glide)
