# Random game events fed to a running world.
md_add_fuzz(sim_events SOURCES ${CMAKE_SOURCE_DIR}/fuzz/sim_events_fuzz.cpp LIBS md_sim)
