// The movie layer binds its decoder module (and with it FFmpeg) on the first movie, and a program
// without the module skips movies.
#include "platform/dll.h"
#include "platform/movie_module.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

bool mapped(const char* name) { return read_file("/proc/self/maps").find(name) != std::string::npos; }

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

void grey_picture(uint32_t i, uint16_t* pixels, void*) { std::fill_n(pixels, 32 * 24, uint16_t(i * 0x0421u)); }

TEST(MovieModule, BoundOnTheFirstMovieOnlyAndSkippedWhereItIsMissing)
{
    ASSERT_FALSE(plat_movie_module_loaded());
    EXPECT_FALSE(mapped("libavcodec")) << "FFmpeg is loaded before any movie";

    // Folders without the module, and with a library of that name that is not it: nothing opens,
    // nothing fails, and one line says the movies are skipped.
    temp_dir empty, wrong;
    ASSERT_EQ(run_program("/bin/cp", {std::string(MD_BIN_DIR) + "/libvxapi.so", wrong.path() + "/libmdav.so"}), 0);
    testing::internal::CaptureStderr();
    for (const std::string& folder : {empty.path(), wrong.path()}) {
        plat_dll_set_dir(folder.c_str());
        EXPECT_EQ(plat_movie_open("/nonexistent/Intro.avi"), nullptr) << folder;
        EXPECT_EQ(plat_movie_open_sound("/nonexistent/track01.ogg", 44100), nullptr) << folder;
        const plat_movie_spec spec{32, 24, 1, 15, 3, PLAT_MOVIE_RAW, false, grey_picture, nullptr, nullptr};
        const char* error = nullptr;
        EXPECT_FALSE(plat_movie_write((empty.path() + "/m.avi").c_str(), spec, &error)) << folder;
        ASSERT_NE(error, nullptr);
        EXPECT_NE(std::strstr(error, "libmdav.so"), nullptr) << error;
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(said, "movies and CD music are skipped"), 1u) << said;
    EXPECT_EQ(count_of(said, wrong.path() + "/libmdav.so is not this build's movie decoder"), 3u) << said;
    EXPECT_FALSE(plat_movie_module_loaded());
    EXPECT_FALSE(mapped("libavcodec"));

    // The program's own folder holds it: the first movie binds it, and its frames decode.
    plat_dll_set_dir(MD_BIN_DIR);
    const std::string path = empty.path() + "/m.avi";
    const plat_movie_spec spec{32, 24, 1, 15, 3, PLAT_MOVIE_RAW, false, grey_picture, nullptr, nullptr};
    const char* error = nullptr;
    ASSERT_TRUE(plat_movie_write(path.c_str(), spec, &error)) << (error ? error : "");
    EXPECT_TRUE(plat_movie_module_loaded());
    EXPECT_TRUE(mapped("libavcodec"));
    plat_movie* m = plat_movie_open(path.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(plat_movie_get_info(m)->width, 32);
    const uint8_t* pixels = nullptr;
    uint32_t pitch = 0;
    ASSERT_EQ(plat_movie_frame(m, 2, &pixels, &pitch), PLAT_FRAME_OK);
    uint16_t first;
    std::memcpy(&first, pixels, 2);
    EXPECT_EQ(first, uint16_t(2 * 0x0421u));
    plat_movie_close(m);
    plat_dll_set_dir(nullptr);
}

} // namespace
