// platform/movie.h in the program: each call goes to the decoder module, bound on first use.
// Without the module a movie or track does not open (the callers skip it) and one line says why.
#include "platform/movie_module.h"

#include "platform/dll.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::atomic<const plat_movie_api*> bound{nullptr};
std::mutex load_lock;
bool told_missing = false;  // under load_lock

const plat_movie_api* bind_module()
{
    void* lib = plat_dll_open(PLAT_MOVIE_MODULE_FILE);
    if (!lib)
        return nullptr;
    auto entry = reinterpret_cast<plat_movie_module_entry>(plat_dll_symbol(lib, PLAT_MOVIE_MODULE_ENTRY));
    const plat_movie_api* api = entry ? entry() : nullptr;
    if (!api || api->version != PLAT_MOVIE_MODULE_VERSION || api->size != sizeof(plat_movie_api)) {
        std::fprintf(stderr, "murkdepth: %s/%s is not this build's movie decoder\n", plat_dll_dir().c_str(),
                     PLAT_MOVIE_MODULE_FILE);
        plat_dll_close(lib);
        return nullptr;
    }
    return api;  // kept loaded: decoders' threads and tables live as long as the process
}

const plat_movie_api* module()
{
    if (const plat_movie_api* api = bound.load(std::memory_order_acquire))
        return api;
    std::lock_guard<std::mutex> hold(load_lock);
    if (const plat_movie_api* api = bound.load(std::memory_order_relaxed))
        return api;
    const plat_movie_api* api = bind_module();
    if (api) {
        bound.store(api, std::memory_order_release);
    } else if (!told_missing) {
        // Looked for again at the next open (a test may point the library folder elsewhere).
        told_missing = true;
        std::fprintf(stderr, "murkdepth: no movie decoder (%s/%s): movies and CD music are skipped\n",
                     plat_dll_dir().c_str(), PLAT_MOVIE_MODULE_FILE);
    }
    return api;
}

} // namespace

bool plat_movie_module_load() { return module() != nullptr; }
bool plat_movie_module_loaded() { return bound.load(std::memory_order_acquire) != nullptr; }

plat_movie* plat_movie_open(const char* path)
{
    const plat_movie_api* api = module();
    return api ? api->open(path) : nullptr;
}

plat_movie* plat_movie_open_sound(const char* path, uint32_t rate)
{
    const plat_movie_api* api = module();
    return api ? api->open_sound(path, rate) : nullptr;
}

// A movie exists only once the module is bound, so the calls below find it bound.
void plat_movie_close(plat_movie* movie)
{
    if (movie)
        bound.load(std::memory_order_acquire)->close(movie);
}

const plat_movie_info* plat_movie_get_info(const plat_movie* movie)
{
    return movie ? bound.load(std::memory_order_acquire)->get_info(movie) : nullptr;
}

int plat_movie_frame(plat_movie* movie, uint32_t n, const uint8_t** pixels, uint32_t* pitch)
{
    return movie ? bound.load(std::memory_order_acquire)->frame(movie, n, pixels, pitch) : PLAT_FRAME_ERROR;
}

uint32_t plat_movie_audio(plat_movie* movie, uint32_t position, uint32_t frames, void* out)
{
    return movie ? bound.load(std::memory_order_acquire)->audio(movie, position, frames, out) : 0;
}

bool plat_movie_write(const char* path, const plat_movie_spec& spec, const char** error)
{
    const plat_movie_api* api = module();
    if (!api) {
        if (error)
            *error = "no movie decoder module (" PLAT_MOVIE_MODULE_FILE ")";
        return false;
    }
    return api->write(path, spec, error);
}
