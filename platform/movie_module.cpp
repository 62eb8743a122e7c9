// The decoder module's one export: the FFmpeg implementation of platform/movie.h (movie.cpp,
// linked into the module with hidden names).
#include "platform/movie_module.h"

namespace {
constexpr plat_movie_api api = {
    PLAT_MOVIE_MODULE_VERSION, sizeof(plat_movie_api), plat_movie_open, plat_movie_open_sound, plat_movie_close,
    plat_movie_get_info,       plat_movie_frame,       plat_movie_audio, plat_movie_write,
};
} // namespace

extern "C" __attribute__((visibility("default"))) const plat_movie_api* md_movie_module_api() { return &api; }
