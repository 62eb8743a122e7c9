# The software frame over outside data: terrain cells, a render mesh that passed its load check,
# a cockpit coverage file, any camera pose, in every pixel mode.
md_add_fuzz(soft_frame SOURCES ${CMAKE_SOURCE_DIR}/fuzz/soft_frame_fuzz.cpp LIBS md_engine_soft)
