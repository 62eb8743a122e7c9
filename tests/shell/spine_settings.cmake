# Settings, command line and outside libraries.
add_library(test_incomplete_vxapi SHARED ${CMAKE_CURRENT_LIST_DIR}/incomplete_vxapi.cpp)
set_target_properties(test_incomplete_vxapi PROPERTIES OUTPUT_NAME incomplete_vxapi CXX_VISIBILITY_PRESET hidden)

md_add_test(test_spine_settings
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp ${CMAKE_CURRENT_LIST_DIR}/cmdline_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/dlls_test.cpp ${CMAKE_SOURCE_DIR}/tests/platform/settings_test.cpp
  LIBS md_app md_test_support)
add_dependencies(test_spine_settings md_platform_glide md_platform_lobby md_platform_score test_incomplete_vxapi)
