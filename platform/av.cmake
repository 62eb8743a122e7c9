# FFmpeg for the movie and CD music layers.
pkg_check_modules(MD_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libswresample libavutil)
add_library(md_platform_av STATIC ${CMAKE_CURRENT_LIST_DIR}/movie.cpp ${CMAKE_CURRENT_LIST_DIR}/cd.cpp)
target_link_libraries(md_platform_av PUBLIC md_platform PRIVATE PkgConfig::MD_FFMPEG)

# The demo-pack generator writes its movie through the movie layer.
set_property(GLOBAL APPEND PROPERTY MD_FIXTURE_LIBS md_platform_av)
