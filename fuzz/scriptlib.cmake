md_add_fuzz(cfs_mount SOURCES ${CMAKE_SOURCE_DIR}/fuzz/cfs_mount_fuzz.cpp LIBS md_scriptlib)
