// The movie decoder module: the FFmpeg side of platform/movie.h built as a shared module of its
// own (PLAT_MOVIE_MODULE_FILE), loaded from the program's library folder the first time a movie
// or a CD track is opened, so that a start that shows no movie loads none of FFmpeg's libraries.
#pragma once
#include <cstdint>

#include "platform/movie.h"

#define PLAT_MOVIE_MODULE_FILE "libmdav.so"
#define PLAT_MOVIE_MODULE_ENTRY "md_movie_module_api"

// A module built from another tree refuses to bind unless both agree on this.
constexpr uint32_t PLAT_MOVIE_MODULE_VERSION = 1;

struct plat_movie_api {
    uint32_t version;  // PLAT_MOVIE_MODULE_VERSION
    uint32_t size;     // sizeof(plat_movie_api)
    plat_movie* (*open)(const char* path);
    plat_movie* (*open_sound)(const char* path, uint32_t rate);
    void (*close)(plat_movie* movie);
    const plat_movie_info* (*get_info)(const plat_movie* movie);
    int (*frame)(plat_movie* movie, uint32_t n, const uint8_t** pixels, uint32_t* pitch);
    uint32_t (*audio)(plat_movie* movie, uint32_t position, uint32_t frames, void* out);
    bool (*write)(const char* path, const plat_movie_spec& spec, const char** error);
};

// The module's only export.
extern "C" const plat_movie_api* md_movie_module_api();
using plat_movie_module_entry = const plat_movie_api* (*)();

// ---- In the program (platform/movie_loader.cpp) ----
// The module is bound (true once it is; it is never unloaded). Loads it when it is not yet.
bool plat_movie_module_load();
// The module has been bound in this process.
bool plat_movie_module_loaded();
