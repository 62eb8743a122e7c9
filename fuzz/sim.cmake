# Random game events fed to a running world.
md_add_fuzz(sim_events SOURCES ${CMAKE_SOURCE_DIR}/fuzz/sim_events_fuzz.cpp LIBS md_sim)
# World snapshots (unpacked) checked, restored and run.
md_add_fuzz(snapshot SOURCES ${CMAKE_SOURCE_DIR}/fuzz/snapshot_fuzz.cpp LIBS md_sim)
# Recorded-game files read, their world images unpacked and checked.
md_add_fuzz(replay SOURCES ${CMAKE_SOURCE_DIR}/fuzz/replay_fuzz.cpp LIBS md_sim)
