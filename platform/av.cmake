# FFmpeg for the movie and CD music layers. The decoder is a module of its own (libmdav.so, found
# as the outside libraries are: platform/dll.h), bound on the first movie or CD track: linked into
# the program, FFmpeg's libraries and theirs (about 160) were loaded at every start.
pkg_check_modules(MD_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libswresample libavutil)
add_library(md_platform_av_module MODULE ${CMAKE_CURRENT_LIST_DIR}/movie.cpp ${CMAKE_CURRENT_LIST_DIR}/movie_module.cpp)
set_target_properties(md_platform_av_module PROPERTIES OUTPUT_NAME mdav CXX_VISIBILITY_PRESET hidden)
target_include_directories(md_platform_av_module PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(md_platform_av_module PRIVATE PkgConfig::MD_FFMPEG)

add_library(md_platform_av STATIC ${CMAKE_CURRENT_LIST_DIR}/movie_loader.cpp ${CMAKE_CURRENT_LIST_DIR}/cd.cpp)
target_link_libraries(md_platform_av PUBLIC md_platform)
# The CD drive is an object of its own: a test program that links the fake drive
# (tests/support/fake_cd.cpp) defines every plat_cd_ function, and the library's is not taken.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/cd.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# Whatever links the movie layer finds the module built beside it.
add_dependencies(md_platform_av md_platform_av_module)

# The demo-pack generator writes its movie through the movie layer.
set_property(GLOBAL APPEND PROPERTY MD_FIXTURE_LIBS md_platform_av)
