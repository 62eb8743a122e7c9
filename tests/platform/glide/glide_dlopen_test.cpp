// The built libglide2x.so loaded by path as the shell loads it: every name resolves, it reports
// one board, and a clear reaches the front buffer after a swap.
#include "platform/glide/glide2.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace {

TEST(GlideLibrary, LoadsByPathAndDraws)
{
    const std::string path = std::string(MD_BIN_DIR) + "/libglide2x.so";
    // RTLD_NOW makes an unresolved symbol fail here instead of at the first call. RTLD_LOCAL keeps
    // the library's names out of the global lookup, so the test reaches them through dlsym.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    int missing = 0;
// Applied to each name in the export list; a null result adds 1, so a single check covers the
// list.
#define MD_CHECK_NAME(name) missing += dlsym(lib, #name) == nullptr;
    MD_GLIDE_EXPORTS(MD_CHECK_NAME)
#undef MD_CHECK_NAME
    EXPECT_EQ(missing, 0);

    // decltype takes the function type from the header without using the function, so these lines
    // need no linked symbol.
    auto query = reinterpret_cast<decltype(&grSstQueryBoards)>(dlsym(lib, "grSstQueryBoards"));
    auto init = reinterpret_cast<decltype(&grGlideInit)>(dlsym(lib, "grGlideInit"));
    auto open = reinterpret_cast<decltype(&grSstWinOpen)>(dlsym(lib, "grSstWinOpen"));
    auto clear = reinterpret_cast<decltype(&grBufferClear)>(dlsym(lib, "grBufferClear"));
    auto swap = reinterpret_cast<decltype(&grBufferSwap)>(dlsym(lib, "grBufferSwap"));
    auto read = reinterpret_cast<decltype(&grLfbReadRegion)>(dlsym(lib, "grLfbReadRegion"));
    auto shutdown = reinterpret_cast<decltype(&grGlideShutdown)>(dlsym(lib, "grGlideShutdown"));
    ASSERT_TRUE(query && init && open && clear && swap && read && shutdown);
    GrHwConfiguration hw;
    ASSERT_TRUE(query(&hw));
    EXPECT_EQ(hw.num_sst, 1);
    init();
    ASSERT_TRUE(open(0, GR_RESOLUTION_640x480, GR_REFRESH_60Hz, GR_COLORFORMAT_RGBA, GR_ORIGIN_UPPER_LEFT, 2, 1));
    clear(0x08102000, 0, 0xFFFF);
    swap(1);
    uint16_t p = 0;
    // Reads the last pixel of the 640x480 screen, so the clear and the swap must have covered the
    // full size.
    ASSERT_TRUE(read(GR_BUFFER_FRONTBUFFER, 639, 479, 1, 1, 2, &p));
    // The clear word holds 8, 16, 32 from its top byte down, which packs to 2048 + 128 + 4 =
    // 0x0884.
    EXPECT_EQ(p, (8 >> 3) << 11 | (16 >> 2) << 5 | (32 >> 3));
    shutdown();
    // The pointers from dlsym are dead after this, so shutdown has to come first.
    dlclose(lib);
}

} // namespace
