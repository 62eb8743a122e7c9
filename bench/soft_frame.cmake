md_add_bench(soft_frame SOURCES ${CMAKE_SOURCE_DIR}/bench/soft_frame_bench.cpp LIBS md_engine_soft md_engine_glide
             md_platform_glide)
# The scenes are the demo pack's world.
add_dependencies(bench_soft_frame demo_pack)
