#include "platform/dll.h"

#include <cstdio>
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::string dir_override;
bool have_override = false;

// The installed programs' private library folder relative to the program's folder (set by the
// build): Debian's layout keeps them out of /usr/games, where the game had them beside itself. In
// the build tree the libraries sit beside the program.
#ifndef MD_LIBS_FROM_PROGRAM
#define MD_LIBS_FROM_PROGRAM "../lib/games/murkdepth"
#endif
} // namespace

std::string plat_dll_dir()
{
    if (have_override)
        return dir_override;
    const std::string program = plat_program_dir();
    const std::string installed = (program == "/" ? "" : program) + "/" MD_LIBS_FROM_PROGRAM;
    struct stat st{};
    if (::stat(installed.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return installed;
    return program;
}

void plat_dll_set_dir(const char* folder)
{
    have_override = folder != nullptr;
    dir_override = folder ? folder : "";
}

void* plat_dll_open(const char* file_name)
{
    std::string path = plat_dll_dir() + "/" + file_name;
    if (::access(path.c_str(), F_OK) != 0)
        return nullptr;
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        std::fprintf(stderr, "murkdepth: %s\n", ::dlerror());
    return lib;
}

void* plat_dll_symbol(void* library, const char* name)
{
    return library ? ::dlsym(library, name) : nullptr;
}

void plat_dll_close(void* library)
{
    if (library)
        ::dlclose(library);
}
