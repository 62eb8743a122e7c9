#include "platform/dll.h"

#include <cstdio>
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace {
std::string dir_override;
bool have_override = false;
} // namespace

std::string plat_program_dir()
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string path(buf, size_t(n));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string plat_dll_dir()
{
    return have_override ? dir_override : plat_program_dir();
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
