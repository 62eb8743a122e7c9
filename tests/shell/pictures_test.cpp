// Fade tables and blends, the loading and end pictures on the fake clock, the TGA writer and
// screenshots.
#include "app/mainloop.h"
#include "pack/pack.h"
#include "platform/video.h"
#include "shell/overlays.h"
#include "shell/pictures.h"
#include "shell/tga.h"
#include "shell/video.h"
#include "shell/window.h"
#include "system/pixel.h"
#include "tests/shell/pillow_decode.h"
#include "tests/support/fake_clock.h"
#include "tests/support/golden.h"
#include "tests/support/temp_dir.h"
#include "tools/mkpack/packbuild.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t PICTURE_BYTES = 640 * 480 * 2;

std::vector<uint16_t> random_picture(uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint16_t> p(640 * 480);
    for (auto& v : p)
        v = uint16_t(rng());
    return p;
}

// A colour of an RGB565 picture scaled to fade level a, as the tables define it.
uint16_t scaled_565(uint16_t v, uint32_t w)
{
    uint32_t r = v >> 11, g = (v >> 5) & 63, b = v & 31;
    return uint16_t(((r * w) >> 8) << 11 | ((g * w) >> 8) << 5 | ((b * w) >> 8));
}

TEST(Fades, TableValues)
{
    fade_tables_565(128);
    EXPECT_EQ(fade_in_table[0xFFFF], 0x7BEF);
    EXPECT_EQ(fade_out_table[0xFFFF], 0x7BEF);
    fade_tables_565(64);
    EXPECT_EQ(fade_in_table[0xF800], 7 << 11);
    EXPECT_EQ(fade_out_table[0xF800], 23 << 11);
    fade_tables_555(128);
    EXPECT_EQ(fade_in_table[0x7FFF], 0x3DEF);
    fade_tables_555(256);
    EXPECT_EQ(fade_in_table[0x7FFF], 0x7FFF);
    EXPECT_EQ(fade_out_table[0x7FFF], 0);
}

TEST(Fades, LevelZeroIsTheOldPictureAndLevel256TheNew)
{
    for (bool is_565 : {true, false}) {
        SCOPED_TRACE(is_565);
        auto old_pic = random_picture(1), new_pic = random_picture(2);
        if (!is_565) {
            pixels_565_to_555(old_pic.data(), PICTURE_BYTES);
            pixels_565_to_555(new_pic.data(), PICTURE_BYTES);
        }
        const uint32_t pitch = 2048;  // a surface wider than the picture
        std::vector<uint8_t> out(size_t(pitch) * 480, 0xAB);
        for (int level : {0, 256}) {
            is_565 ? fade_tables_565(level) : fade_tables_555(level);
            fade_blend_rows(out.data(), pitch, reinterpret_cast<uint8_t*>(old_pic.data()),
                            reinterpret_cast<uint8_t*>(new_pic.data()));
            const auto& want = level == 0 ? old_pic : new_pic;
            for (int y = 0; y < 480; ++y) {
                ASSERT_EQ(std::memcmp(out.data() + size_t(y) * pitch, want.data() + size_t(y) * 640, 1280), 0)
                    << "level " << level << " row " << y;
                ASSERT_EQ(out[size_t(y) * pitch + 1280], 0xAB) << "past the row";
            }
        }
    }
}

TEST(Fades, LevelsFollowTheClock)
{
    struct {
        uint32_t ms;
        int32_t level;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {250, 128}, {499, 255}, {500, 256}, {100000, 256}};
    for (auto c : cases)
        EXPECT_EQ(fade_level_at(c.ms), c.level) << c.ms;
}

// ---- With the game window, the video output and a pack ----

class Pictures : public ::testing::Test {
protected:
    temp_dir data, config;

    void SetUp() override
    {
        setenv("MURKDEPTH_DATA", data.path().c_str(), 1);
        setenv("MURKDEPTH_CONFIG", config.path().c_str(), 1);
        setenv("XDG_DATA_HOME", config.path().c_str(), 1);
        plat_clock_use_fake(true);
        plat_clock_set(7000000);
        ASSERT_EQ(game_window(1), 1);
        ASSERT_EQ(video_startup_shutdown(1), 1);
        ASSERT_TRUE(display_is_565);
        std::memset(plat_video_frame(), 0, PICTURE_BYTES);
        screen_present();
        plat_video_frame();
        status_text[0] = 0;
    }
    void TearDown() override
    {
        pictures_set_pass_hook(nullptr);
        loading_pictures_on = false;
        pack_open_close(2);
        video_startup_shutdown(2);
        game_window(2);
    }
    void pack(std::vector<pack_input_file> files)
    {
        data.write("GAMEDATA/PACK0.DAT", "");
        std::string err;
        ASSERT_TRUE(pack_build(std::move(files), data.path() + "/GAMEDATA/PACK0.DAT", err)) << err;
        ASSERT_EQ(pack_open_close(1), 1);
    }
    static std::vector<uint8_t> flat(uint16_t colour)
    {
        std::vector<uint8_t> p(PICTURE_BYTES);
        for (size_t i = 0; i < p.size(); i += 2) {
            p[i] = uint8_t(colour);
            p[i + 1] = uint8_t(colour >> 8);
        }
        return p;
    }
    static uint16_t shown(int x, int y)
    {
        uint16_t v;
        std::memcpy(&v, plat_video_shown() + size_t(y) * 1280 + size_t(x) * 2, 2);
        return v;
    }
    std::string shots() const { return config.path() + "/murkdepth"; }
};

// The passes of a blocking picture loop: what the screen showed before each pass, then time on.
std::vector<uint16_t> seen;
uint32_t step_ms = 0;
void record_and_step()
{
    uint16_t v;
    std::memcpy(&v, plat_video_shown() + 240 * 1280 + 320 * 2, 2);
    seen.push_back(v);
    plat_clock_advance(step_ms);
}

TEST_F(Pictures, LoadingPictureFadesInOver500ms)
{
    pack({{"velmoratm.565", flat(0xFFFF)}, {"corvanetm.565", flat(0x001F)}});
    loading_pictures_on = true;
    loading_picture_shown = -1;
    seen.clear();
    step_ms = 125;
    pictures_set_pass_hook(record_and_step);
    EXPECT_EQ(loading_picture(0), 0);
    EXPECT_EQ(loading_picture_shown, 0);
    seen.push_back(shown(320, 240));
    // Before the first pass: black; then levels 64, 128, 192 and the picture itself.
    std::vector<uint16_t> want = {0, scaled_565(0xFFFF, 64), scaled_565(0xFFFF, 128), scaled_565(0xFFFF, 192),
                                  0xFFFF};
    EXPECT_EQ(seen, want);

    // The same index again, or pictures switched off: nothing happens.
    seen.clear();
    loading_picture(0);
    loading_pictures_on = false;
    loading_picture(1);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(loading_picture_shown, 0);
}

TEST_F(Pictures, MissingLoadingPictureShowsWhatTheBufferHeld)
{
    pack({{"game.lev", {1}}});
    std::memset(fade_new_picture, 0x11, FADE_PICTURE_BYTES);
    loading_pictures_on = true;
    loading_picture_shown = -1;
    step_ms = 600;
    pictures_set_pass_hook(record_and_step);
    loading_picture(2);
    EXPECT_EQ(loading_picture_shown, 2);
    EXPECT_EQ(shown(0, 0), 0x1111);
}

TEST_F(Pictures, HeadlessLoadingPictureIsShownAtOnce)
{
    pack({{"murkdepthtm.565", flat(0x07E0)}});
    loading_pictures_on = true;
    loading_picture_shown = -1;
    uint32_t before = plat_ticks_ms();
    loading_picture(2);  // the clock stands still: a fade would never end
    EXPECT_EQ(plat_ticks_ms(), before);
    EXPECT_EQ(shown(100, 100), 0x07E0);
}

TEST_F(Pictures, EndPicturesFadeInThenToBlackAfterAKey)
{
    pack({{"endpict1.565", flat(0xFFFF)}});
    end_pictures_reset();
    any_key_pressed = false;
    const uint32_t t0 = plat_ticks_ms();
    auto pass_at = [&](uint32_t t, bool key) {
        plat_clock_set(t0 + t);
        any_key_pressed = key;
        return end_pictures_pass();
    };
    EXPECT_EQ(pass_at(0, false), 0);
    EXPECT_EQ(end_picture_stage, 2);
    EXPECT_EQ(shown(5, 5), 0x0000);
    EXPECT_EQ(pass_at(250, false), 0);
    EXPECT_EQ(shown(5, 5), scaled_565(0xFFFF, 128));
    EXPECT_EQ(pass_at(600, false), 0);
    EXPECT_EQ(shown(5, 5), 0xFFFF) << "the picture itself once the fade is over";
    EXPECT_EQ(pass_at(60000, false), 0) << "waits for a key";
    EXPECT_EQ(end_picture_stage, 2);

    // A key fades to black; quick further presses do not shorten the fade.
    const uint32_t t1 = 70000;
    EXPECT_EQ(pass_at(t1, true), 0);
    EXPECT_EQ(end_picture_stage, 3);
    EXPECT_EQ(pass_at(t1 + 50, false), 0);
    EXPECT_EQ(pass_at(t1 + 100, true), 0);
    EXPECT_EQ(end_picture_stage, 4);
    EXPECT_EQ(pass_at(t1 + 250, true), 0);
    EXPECT_EQ(shown(5, 5), scaled_565(0xFFFF, 128));
    EXPECT_EQ(pass_at(t1 + 499, false), 0);
    EXPECT_EQ(pass_at(t1 + 500, false), 1);
    EXPECT_FALSE(any_key_pressed);
}

TEST_F(Pictures, EndPicturesDrawEveryBufferOfTheChain)
{
    pack({{"endpict1.565", flat(0x1234)}});
    end_pictures_reset();
    screen_buffer_count = 3;
    const uint32_t t0 = plat_ticks_ms();
    end_pictures_pass();
    plat_clock_set(t0 + 700);
    end_pictures_pass();  // the fade is over: the picture goes to all three buffers
    EXPECT_EQ(end_redraws_left, 2);
    end_pictures_pass();
    end_pictures_pass();
    EXPECT_EQ(end_redraws_left, 0);
    std::memset(plat_video_frame(), 0, PICTURE_BYTES);
    end_pictures_pass();  // nothing more is drawn
    uint16_t v;
    std::memcpy(&v, plat_video_frame(), 2);
    EXPECT_EQ(v, 0);
}

// The end-picture loop driven by the hook: 100 ms per pass and a key once the picture is in.
int loop_passes = 0;
void end_loop_hook()
{
    ++loop_passes;
    plat_clock_advance(100);
    if (end_picture_stage == 2 && end_fade_level == FADE_LEVEL_MAX)
        any_key_pressed = true;
}

TEST_F(Pictures, EndPicturesLoopEnds)
{
    pack({{"endpict1.565", flat(0x4321)}});
    // Without a display and without a hook they are skipped.
    uint32_t before = plat_ticks_ms();
    EXPECT_EQ(end_pictures(), 1);
    EXPECT_EQ(plat_ticks_ms(), before);

    loop_passes = 0;
    pictures_set_pass_hook(end_loop_hook);
    EXPECT_EQ(end_pictures(), 1);
    EXPECT_GE(loop_passes, 11);
    EXPECT_LE(loop_passes, 13);
    EXPECT_EQ(end_picture_stage, 3);
}

// ---- TGA ----

// Decodes the pixels of a run-length TGA with 16-bit pixels; empty when malformed.
std::vector<uint16_t> decode_rle16(const std::vector<uint8_t>& f, size_t count)
{
    std::vector<uint16_t> px;
    size_t p = 18;
    auto get = [&](size_t at) { return uint16_t(f[at] | f[at + 1] << 8); };
    while (px.size() < count) {
        if (p >= f.size())
            return {};
        uint8_t h = f[p++];
        size_t n = (h & 0x7F) + 1u;
        if (h & 0x80) {
            if (p + 2 > f.size())
                return {};
            px.insert(px.end(), n, get(p));
            p += 2;
        } else {
            if (p + 2 * n > f.size())
                return {};
            for (size_t i = 0; i < n; ++i)
                px.push_back(get(p + 2 * i));
            p += 2 * n;
        }
    }
    if (p != f.size() || px.size() != count)
        return {};
    return px;
}

tga_desc screen_desc(const void* src, uint8_t* dst, uint32_t capacity)
{
    tga_desc d{};
    d.source = src;
    d.width = 640;
    d.height = 480;
    d.source_depth = 16;
    d.source_pitch = 640;
    d.compression = 1;
    d.destination_depth = 16;
    d.destination_bottom_up = true;
    d.destination = dst;
    d.destination_capacity = capacity;
    return d;
}

TEST(Tga, PictureWithoutRunsFitsTheBoundExactly)
{
    // Neighbours always differ, across rows too: raw packets only.
    std::vector<uint16_t> src(640 * 480);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = (i & 1) ? 0x001F : 0xF800;
    const uint32_t worst = 18 + 614400 + 2400;
    tga_desc probe = screen_desc(src.data(), nullptr, 0);
    uint32_t bound = tga_write_bound(probe);
    ASSERT_GE(bound, worst);
    std::vector<uint8_t> out(bound);
    // One byte short: refused, nothing written past the room given.
    std::vector<uint8_t> small(worst - 1 + 64, 0xCD);
    EXPECT_EQ(tga_write(screen_desc(src.data(), small.data(), worst - 1)), 0u);
    for (size_t i = worst - 1; i < small.size(); ++i)
        ASSERT_EQ(small[i], 0xCD);
    uint32_t n = tga_write(screen_desc(src.data(), out.data(), bound));
    ASSERT_EQ(n, worst);
    out.resize(n);
    auto px = decode_rle16(out, src.size());
    ASSERT_EQ(px.size(), src.size());
    // Bottom-up file: the first file row is the last picture row.
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            uint16_t s = src[size_t(479 - y) * 640 + size_t(x)];
            ASSERT_EQ(px[size_t(y) * 640 + size_t(x)], pixel_565_to_555(s));
        }
}

TEST(Tga, HeaderAndPixelForms)
{
    const uint8_t pal[] = {10, 20, 30, 40, 50, 60, 70, 80};
    const uint8_t src8[] = {0, 1, 1, 1};  // 2x2, 8-bit
    struct {
        const char* what;
        int32_t src_depth, dst_depth, compression;
        bool dst_bottom_up;
        int32_t pal_size;
        std::vector<uint8_t> want;
    } cases[] = {
        {"8-bit mapped, 32-bit palette", 8, 8, 1, false, 32,
         {0, 1, 9, 5, 0, 2, 0, 32, 0, 0, 0, 0, 2, 0, 2, 0, 8, 0x20,
          30, 20, 10, 40, 70, 60, 50, 80,  // the map: blue, green, red, fourth
          0x01, 0, 1, 0x81, 1}},           // two raw pixels, then a run of two: one row each
        {"8-bit mapped, 24-bit palette, plain", 8, 8, 0, true, 24,
         {0, 1, 1, 5, 0, 2, 0, 24, 0, 0, 0, 0, 2, 0, 2, 0, 8, 0x00, 30, 20, 10, 60, 50, 40,
          1, 1, 0, 1}},  // bottom-up: the second row first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> out(256, 0xEE);
        tga_desc d{};
        d.source = src8;
        d.width = 2;
        d.height = 2;
        d.source_depth = c.src_depth;
        d.source_pitch = 2;
        d.palette = pal;
        d.palette_entry_size = c.pal_size;
        d.palette_first = 5;
        d.palette_length = 2;
        d.destination = out.data();
        d.destination_capacity = uint32_t(out.size());
        d.compression = c.compression;
        d.destination_depth = c.dst_depth;
        d.destination_bottom_up = c.dst_bottom_up;
        uint32_t n = tga_write(d);
        ASSERT_LE(n, tga_write_bound(d));
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), c.want);
    }

    // One 16-bit RGB565 pixel (red 0x1F, green 0x21, blue 0x05) in every destination form.
    const uint8_t px565[2] = {0x25, 0xFC};  // 0xFC25
    uint32_t colour = tga_read_pixel(px565, 16);
    EXPECT_EQ(colour, 0xF8u | 0x84u << 8 | 0x28u << 16);
    const uint8_t px555[2] = {0x05, 0x7C};  // 0x7C05: red 31, blue 5
    EXPECT_EQ(tga_read_pixel(px555, 15), 0xF8u | 0x28u << 16);
    struct {
        int32_t depth;
        uint8_t attr;
        std::vector<uint8_t> bytes;
    } forms[] = {
        {15, 0x21, {0x05, 0x7E}},  // 0x7E05: red 31, green 16, blue 5
        {16, 0x20, {0x05, 0x7E}},
        {24, 0x20, {0x28, 0x84, 0xF8}},
        {32, 0x28, {0x28, 0x84, 0xF8, 0x00}},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.depth);
        std::vector<uint8_t> out(64);
        tga_desc d{};
        d.source = px565;
        d.width = 1;
        d.height = 1;
        d.source_depth = 16;
        d.source_pitch = 1;
        d.destination = out.data();
        d.destination_capacity = 64;
        d.compression = 1;
        d.destination_depth = f.depth;
        uint32_t n = tga_write(d);
        ASSERT_EQ(n, 18 + 1 + f.bytes.size());
        EXPECT_EQ(out[1], 0);
        EXPECT_EQ(out[2], 10);
        EXPECT_EQ(out[16], f.depth);
        EXPECT_EQ(out[17], f.attr);
        EXPECT_EQ(out[18], 0);
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 19, out.begin() + n), f.bytes);
    }
    // A 24-bit source is red, green, blue in memory order.
    const uint8_t rgb[3] = {1, 2, 3};
    EXPECT_EQ(tga_read_pixel(rgb, 24), 0x030201u);
}

TEST(Tga, PacketsEndAtEachRowsEnd)
{
    // 3 rows of 200 equal pixels: a run of 128 and one of 72 in each row, none across a row end.
    std::vector<uint16_t> src(600, 0x1234);
    // A row of raw pixels whose last two equal the next row's first two.
    std::vector<uint16_t> raw(2 * 5);
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = uint16_t(0x100 + i);
    raw[3] = raw[4] = raw[5] = raw[6] = 0x7777;
    struct {
        const char* what;
        const std::vector<uint16_t>* pixels;
        int32_t width, height;
        std::vector<uint8_t> heads;  // the packet bytes, in file order
    } cases[] = {
        {"runs", &src, 200, 3, {0xFF, 0x80 + 71, 0xFF, 0x80 + 71, 0xFF, 0x80 + 71}},
        // Bottom-up, the second row first: a run of 2 (0x7777), 3 raw pixels; then the first row:
        // 3 raw pixels, a run of 2.
        {"raw pixels on both sides of a row end", &raw, 5, 2, {0x80 + 1, 0x02, 0x02, 0x80 + 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> out(4096);
        tga_desc d = screen_desc(c.pixels->data(), out.data(), uint32_t(out.size()));
        d.width = c.width;
        d.height = c.height;
        d.source_pitch = c.width;
        uint32_t n = tga_write(d);
        ASSERT_GT(n, 18u);
        ASSERT_LE(n, tga_write_bound(d));
        std::vector<uint8_t> heads;
        size_t row_left = size_t(c.width);
        for (size_t p = 18; p < n;) {
            const uint8_t h = out[p];
            const size_t count = (h & 0x7F) + 1u;
            heads.push_back(h);
            ASSERT_LE(count, row_left) << "a packet crosses a row end at byte " << p;
            row_left -= count;
            if (row_left == 0)
                row_left = size_t(c.width);
            p += 1 + 2 * ((h & 0x80) ? 1 : count);
        }
        EXPECT_EQ(heads, c.heads);
    }
}

TEST_F(Pictures, FlatScreenshotIs7218Bytes)
{
    screen_fill(nullptr, 0x07E007E0u, SURFACE_DRAW);
    screen_present();
    screenshot_save();
    EXPECT_STREQ(status_text, "Screen shot saved");
    struct stat st {};
    ASSERT_EQ(stat((shots() + "/Shot0000.tga").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 7218);
    std::string f = read_file(shots() + "/Shot0000.tga");
    ASSERT_GE(f.size(), 18u);
    EXPECT_EQ(uint8_t(f[2]), 10);
    EXPECT_EQ(uint8_t(f[16]), 16);
    EXPECT_EQ(uint8_t(f[17]), 0x20);  // top-left origin
    EXPECT_EQ(uint8_t(f[12]) | uint8_t(f[13]) << 8, 640);
    EXPECT_EQ(uint8_t(f[14]) | uint8_t(f[15]) << 8, 480);
}

TEST_F(Pictures, NoiseScreenshotReadsBackEqual)
{
    auto pic = random_picture(7);
    std::memcpy(plat_video_frame(), pic.data(), PICTURE_BYTES);
    screenshot_save();
    screenshot_save();
    EXPECT_STREQ(status_text, "Screen shot saved");
    for (const char* name : {"/Shot0000.tga", "/Shot0001.tga"}) {
        std::string s = read_file(shots() + name);
        std::vector<uint8_t> f(s.begin(), s.end());
        EXPECT_LE(f.size(), 18u + 614400u + 2400u);
        auto px = decode_rle16(f, pic.size());
        ASSERT_EQ(px.size(), pic.size()) << name;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x)
                ASSERT_EQ(px[size_t(y) * 640 + size_t(x)], pixel_565_to_555(pic[size_t(y) * 640 + size_t(x)]));
    }
}

TEST_F(Pictures, ScreenshotOpensUprightInPillowAndImageMagickAsTheScreenShowedIt)
{
    // Noise below a flat band, and a marked top row: a file upside down, or with packets a reader
    // refuses, differs.
    auto pic = random_picture(11);
    for (size_t i = 0; i < 640 * 100; ++i)
        pic[i] = i % 640 == 100 ? 0x001F : 0x07E0;  // the runs after x = 100 reach into the next row
    for (size_t x = 0; x < 640; ++x)
        pic[x] = 0xF800;
    // A pair early in each noise row: the raw packets after it no longer end with the row.
    for (size_t y = 100; y < 480; ++y)
        pic[y * 640 + 11] = pic[y * 640 + 10];
    std::memcpy(plat_video_frame(), pic.data(), PICTURE_BYTES);
    screen_present();
    screenshot_save();
    ASSERT_STREQ(status_text, "Screen shot saved");
    std::vector<uint16_t> shown(640 * 480);
    screen_copy(shown.data(), 0);
    ASSERT_EQ(shown, pic);
    // ImageMagick keeps a bottom-left file's rows as stored (upside down); Pillow turns them.
    for (picture_reader reader : {picture_reader::pillow, picture_reader::imagemagick})
        EXPECT_EQ(pillow_differs_from_frame(outside_decode(reader, shots() + "/Shot0000.tga"), shown.data()), "")
            << reader_name(reader);
}

TEST_F(Pictures, ScreenshotTakesTheNextFreeName)
{
    ASSERT_TRUE(std::system(("mkdir -p '" + shots() + "'").c_str()) == 0);
    for (int n = 0; n < 5; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "/Shot%04d.tga", n);
        config.write(std::string("murkdepth") + name, "x");
    }
    screenshot_save();
    EXPECT_EQ(read_file(shots() + "/Shot0004.tga"), "x");
    EXPECT_GT(read_file(shots() + "/Shot0005.tga").size(), 18u);

    config.write("murkdepth/Shot9998.tga", "x");
    config.write("murkdepth/Shot9999.tga", "x");
    std::string path;
    int fd = screenshot_file_create(shots(), 9998, &path);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(path, shots() + "/Shot10000.tga");
}

TEST_F(Pictures, ScreenshotIntoAnUnusableFolderFailsSayingWhy)
{
    // The data folder lies under a file, or the shots' folder is a file: no name can be created.
    config.write("blocked", "file");
    config.write("home/murkdepth", "file");
    for (const char* home : {"/blocked", "/home"}) {
        SCOPED_TRACE(home);
        setenv("XDG_DATA_HOME", (config.path() + home).c_str(), 1);
        status_message_set("");
        ::testing::internal::CaptureStderr();
        screenshot_save();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::string(status_text), std::string("Screen shot failed: ") + std::strerror(ENOTDIR));
        EXPECT_NE(err.find(config.path() + home + "/murkdepth: " + std::strerror(ENOTDIR)), std::string::npos) << err;
    }
    EXPECT_EQ(screenshot_file_create(config.path() + "/blocked", 0, nullptr), -1);
}

} // namespace

// An update run of the golden pictures rewrites a golden file only when its picture changed: the
// same pixels cut into other packets (here a plain file against a run-length one) stay as stored.
TEST(GoldenUpdate, RewritesOnlyAPictureThatChanged)
{
    temp_dir dir;
    const std::string path = dir.path() + "/scene.tga";
    auto tga = [](const std::vector<uint16_t>& picture, int32_t compression) {
        return golden_tga(picture.data(), 8, 2, 8, 16, compression);
    };
    std::vector<uint16_t> picture(16, 0x07E0);
    const std::vector<uint8_t> plain = tga(picture, 0), runs = tga(picture, 1);
    ASSERT_NE(plain, runs);
    dir.write("scene.tga", plain.data(), plain.size());

    EXPECT_FALSE(golden_store_if_changed(path, runs));
    EXPECT_EQ(read_file(path), std::string(plain.begin(), plain.end()));

    picture[5] = 0xF800;
    const std::vector<uint8_t> changed = tga(picture, 1);
    EXPECT_TRUE(golden_store_if_changed(path, changed));
    EXPECT_EQ(read_file(path), std::string(changed.begin(), changed.end()));

    // A missing golden is written.
    EXPECT_TRUE(golden_store_if_changed(dir.path() + "/new.tga", changed));
    EXPECT_EQ(read_file(dir.path() + "/new.tga"), std::string(changed.begin(), changed.end()));
}
