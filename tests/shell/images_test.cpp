// The image registry, the 565/555 conversions and span-coded sprites: checking, converting,
// encoding and clipped drawing.
#include "shell/images.h"
#include "pack/pack.h"
#include "pack/zeropack.h"
#include "system/pixel.h"
#include "tests/support/temp_dir.h"
#include "tools/mkpack/packbuild.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Appends v lowest byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
// Sprite words are read from the bytes in this order, so the low half of a word comes before its
// high half.
void put_u32(bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// Lets a test spell a sprite or picture as 32-bit words; the result is four bytes for each word,
// with no padding or length in front.
bytes words(std::initializer_list<uint32_t> ws)
{
    bytes b;
    for (uint32_t w : ws)
        put_u32(b, w);
    return b;
}

// Copies through memcpy because the offset may fall anywhere in a byte buffer, where reading
// through a cast uint16_t pointer could be misaligned.
uint16_t u16_at(const void* p, size_t offset)
{
    uint16_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, 2);
    return v;
}

// The size argument counts bytes, so 4 covers both pixels. RGB565 has six green bits and RGB555
// five: 0xFFFF packs to 0x7FFF, and on the way back the sixth green bit returns as 0, which gives
// 0xFFDF.
TEST(PixelConversion, WhiteRoundTripLosesTheLowestGreenBit)
{
    uint16_t px[2] = {0xFFFF, 0xFFFF};
    pixels_565_to_555(px, 4);
    EXPECT_EQ(px[0], 0x7FFF);
    EXPECT_EQ(px[1], 0x7FFF);
    pixels_555_to_565(px, 4);
    EXPECT_EQ(px[0], 0xFFDF);
    EXPECT_EQ(px[1], 0xFFDF);
}

// Six bytes are three pixels, an odd count, so code that works on two pixels at a time has one
// left over. The fourth pixel must keep 0xF800 through both calls, or the conversion has run past
// its size. Green goes 0x07E0, 0x03E0, 0x07C0; red and blue come back whole.
TEST(PixelConversion, SixBytesConvertOnePairAndTheTrailingPixel)
{
    // Pure red, green and blue in 565, and a guard pixel past the size.
    uint16_t px[4] = {0xF800, 0x07E0, 0x001F, 0xF800};
    pixels_565_to_555(px, 6);
    EXPECT_EQ(px[0], 0x7C00);
    EXPECT_EQ(px[1], 0x03E0);
    EXPECT_EQ(px[2], 0x001F);
    EXPECT_EQ(px[3], 0xF800);
    pixels_555_to_565(px, 6);
    EXPECT_EQ(px[0], 0xF800);
    EXPECT_EQ(px[1], 0x07C0);
    EXPECT_EQ(px[2], 0x001F);
    EXPECT_EQ(px[3], 0xF800);
}

// Runs all 65536 values one pixel at a time. The first trip clears bit 5 (0x0020) and nothing
// else, and converting the result once more gives the same 555 value, so switching formats
// repeatedly loses no more than the first switch did.
TEST(PixelConversion, EveryColourRoundTripsThroughRgb555)
{
    for (uint32_t c = 0; c < 0x10000; ++c) {
        uint16_t p = uint16_t(c);
        pixels_565_to_555(&p, 2);
        ASSERT_EQ(p & 0x8000, 0);
        uint16_t q = p;
        pixels_555_to_565(&q, 2);
        ASSERT_EQ(q, c & 0xFFDF) << c;
        pixels_565_to_555(&q, 2);
        ASSERT_EQ(q, p);
    }
}

// ---- Sprites ----

constexpr uint16_t KEY = 0x0000;

// A picture with transparent gaps, odd runs and an empty row.
std::vector<uint16_t> sample_picture(int w, int h)
{
    // Every pixel starts as KEY, so whatever the loop skips is transparent: all of row 2, and in
    // row 0 the columns 0, 5, 10 and so on. Painted pixels start at 0x8021, so for the sizes used
    // here none can equal KEY and vanish from the encoded sprite. Row 1 begins with a run of a
    // single pixel, since its first gap is at column 1.
    std::vector<uint16_t> px(size_t(w) * size_t(h), KEY);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (y != 2 && ((x * 7 + y * 3) % 5 != 0))
                px[size_t(y) * size_t(w) + size_t(x)] = uint16_t(0x8000 + y * 64 + x * 3 + 0x21);
    return px;
}

// Encodes into a generous scratch buffer and cuts it to the length returned. The encoder reports
// failure as 0, so a failed encoding comes back as an empty vector rather than as an error.
// header0 is the first header word, which also carries the row offset.
bytes encode(const std::vector<uint16_t>& px, int w, int h, uint32_t header0)
{
    bytes out(64 * 1024);
    uint32_t n = sprite_encode(px.data(), w, h, w, KEY, header0, out.data(), uint32_t(out.size()));
    out.resize(n);
    return out;
}

// Differs from KEY and from the colours the test pictures use, so both a transparent pixel drawn
// by mistake and a picture pixel left out show up in a comparison.
constexpr uint16_t BACK = 0x1234;

// A drawing target filled with BACK, its rows packed without padding. That is why draw passes w *
// 2 as the pitch in bytes; at() does no range check, so callers stay within w and h.
struct surface {
    int w, h;
    std::vector<uint16_t> px;
    surface(int w_, int h_) : w(w_), h(h_), px(size_t(w_) * size_t(h_), BACK) {}
    uint8_t* data() { return reinterpret_cast<uint8_t*>(px.data()); }
    uint16_t at(int x, int y) const { return px[size_t(y) * size_t(w) + size_t(x)]; }
    bool draw(int x, int y, const bytes& s) { return sprite_draw(data(), uint32_t(w) * 2, w, h, x, y, s.data(), uint32_t(s.size())); }
};

// Encodes, checks and draws a picture, then compares the whole surface and not just the sprite's
// rectangle, so a stray write anywhere fails the test.
TEST(Sprites, EncodedPictureDrawsBackExactly)
{
    const int W = 23, H = 7;
    auto pic = sample_picture(W, H);
    bytes s = encode(pic, W, H, SPRITE_LCC + 3);
    sprite_info info;
    ASSERT_TRUE(sprite_check(s.data(), uint32_t(s.size()), &info));
    EXPECT_FALSE(info.absolute);
    // The form with SPRITE_LCC has two header words, so its runs start at byte 8. The 3 added to
    // the header comes back as the row offset.
    EXPECT_EQ(info.body, 8u);
    EXPECT_EQ(info.row, 3);
    EXPECT_EQ(info.rows, H);
    EXPECT_LE(info.width, W);
    surface out(40, 20);
    ASSERT_TRUE(out.draw(5, 2, s));
    for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x) {
            // Undoes the drawing position and the header's row offset: drawn at (5, 2) with offset
            // 3, the picture's top left pixel lands on surface pixel (5, 5).
            int sx = x - 5, sy = y - 2 - 3;
            uint16_t want = BACK;
            if (sx >= 0 && sx < W && sy >= 0 && sy < H && pic[size_t(sy) * W + size_t(sx)] != KEY)
                want = pic[size_t(sy) * W + size_t(sx)];
            ASSERT_EQ(out.at(x, y), want) << x << "," << y;
        }
}

TEST(Sprites, LcbHeaderPlacesTheSpriteOnTheScreen)
{
    // 0x00100020: row 32, column 16; one single-pixel run.
    bytes s = words({0x00100020, 0xABCDE000 | SPRITE_END_ROW | SPRITE_END_IMAGE});
    sprite_info info;
    ASSERT_TRUE(sprite_check(s.data(), uint32_t(s.size()), &info));
    EXPECT_TRUE(info.absolute);
    // This form has one header word, against two with SPRITE_LCC, so the runs begin four bytes in.
    EXPECT_EQ(info.body, 4u);
    EXPECT_EQ(info.row, 32);
    EXPECT_EQ(info.column, 16);
    surface out(64, 40);
    ASSERT_TRUE(out.draw(100, 100, s));  // the drawing position does not move an ".lcb" sprite
    EXPECT_EQ(out.at(16, 32), 0xABCD);
    int drawn = 0;
    // Counting the changed pixels proves that the run was drawn once, at its own place, and that
    // nothing was written elsewhere.
    for (uint16_t p : out.px)
        drawn += p != BACK;
    EXPECT_EQ(drawn, 1);
}

// The one control word ends the row and the image and carries no pixels. Conversion must report
// success, because the sprite is well formed, and still leave the header and control words as they
// were.
TEST(Sprites, EndOnlySpriteConvertsNothing)
{
    bytes s = words({SPRITE_LCC, 0, 0x0000C000});
    bytes before = s;
    EXPECT_TRUE(sprite_565_to_555(s.data(), uint32_t(s.size())));
    EXPECT_EQ(s, before);
}

TEST(Sprites, ConversionTouchesPixelsOnly)
{
    // A run of two data words (pixels 0xFFFF x 3, 0xF800), then a single pixel 0x07E0.
    bytes s = words({SPRITE_LCC, 0, 0x00020004, 0xFFFFFFFF, 0xF800FFFF, 0x07E02000 | 0xC000});
    ASSERT_TRUE(sprite_565_to_555(s.data(), uint32_t(s.size())));
    // Each half of a data word is converted by itself, so 0xF800FFFF becomes 0x7C007FFF. The
    // control word 0x00020004 stays, and in the last word only the high half is a pixel: 0x07E0
    // becomes 0x03E0 while the flags below it are kept.
    EXPECT_EQ(s, words({SPRITE_LCC, 0, 0x00020004, 0x7FFF7FFF, 0x7C007FFF, 0x03E02000 | 0xC000}));
    ASSERT_TRUE(sprite_555_to_565(s.data(), uint32_t(s.size())));
    // The way back restores red fully, but white returns as 0xFFDF and green as 0x07C0, the same
    // loss as for plain pixels.
    EXPECT_EQ(s, words({SPRITE_LCC, 0, 0x00020004, 0xFFDFFFDF, 0xF800FFDF, 0x07C02000 | 0xC000}));
}

// Each entry breaks one rule of the format, and checking, converting and drawing must all refuse
// it. For example, "data words past the end" announces three data words and supplies two, and "cut
// control word" stops after ten bytes, two bytes into a word.
TEST(Sprites, MalformedSpritesAreRefused)
{
    struct {
        const char* what;
        bytes sprite;
    } cases[] = {
        {"empty", {}},
        {"header only", words({SPRITE_LCC, 0})},
        {"short lcc header", words({SPRITE_LCC})},
        {"no end of image", words({SPRITE_LCC, 0, 0x00008000, 0x00008000})},
        {"end of image without end of row", words({SPRITE_LCC, 0, 0x00004000})},
        {"data words past the end", words({SPRITE_LCC, 0, 0x0003C000, 1, 2})},
        {"huge data count", words({0, 0xFFFFC000})},
        {"odd skip", words({SPRITE_LCC, 0, 0x0000E001 | 0x12340000})},
        {"row offset too large", words({SPRITE_LCC + (1u << 29), 0, 0xC000})},
        {"column too large", words({0x20000000, 0xC000})},
        {"cut control word", bytes{0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0xC0}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(sprite_check(c.sprite.data(), uint32_t(c.sprite.size())));
        // Conversion works in place, so a refusal must come before the first pixel is changed.
        // Otherwise a damaged sprite would be left half in one format and half in the other.
        bytes before = c.sprite;
        EXPECT_FALSE(sprite_565_to_555(c.sprite.data(), uint32_t(c.sprite.size())));
        EXPECT_EQ(c.sprite, before);
        surface out(16, 16);
        EXPECT_FALSE(out.draw(0, 0, c.sprite));
        for (uint16_t p : out.px)
            ASSERT_EQ(p, BACK);
    }
}

// Checks clipping against a drawing that needs none: the sprite goes onto a small surface and onto
// one with a margin of M pixels on every side, shifted by M. The small surface must equal the
// matching window of the large one.
TEST(Sprites, DrawingIsClippedAtEverySurfaceEdge)
{
    const int W = 23, H = 7, M = 64;
    auto pic = sample_picture(W, H);
    // A screen door: every other pixel transparent, so every run is a single pixel.
    std::vector<uint16_t> door(size_t(W) * H, KEY);
    // Odd rows start one column later, so the gaps of neighbouring rows interlock and clipping
    // meets both a pixel and a gap at the edge.
    for (int y = 0; y < H; ++y)
        for (int x = (y & 1); x < W; x += 2)
            door[size_t(y) * W + size_t(x)] = uint16_t(0x8000 + y * 64 + x * 3 + 0x21);
    // The places cut the sprite at each edge and corner, and some miss the surface. At x = -22
    // only the last column, 22, shows, at surface column 0; at x = 15 only the first column does;
    // at (-23, -8) nothing is left. Offsets such as -1 and -2 make the edge fall inside a run.
    struct {
        int x, y;
    } places[] = {{-4, -3}, {10, -2}, {-22, 4}, {8, 5}, {15, 6}, {-100, 0}, {0, 100}, {-23, -8}, {-1, 0}, {-2, 1}};
    for (const auto* picture : {&pic, &door}) {
        bytes s = encode(*picture, W, H, SPRITE_LCC + 1);
        for (auto p : places) {
            SCOPED_TRACE(testing::Message() << (picture == &door ? "screen door " : "") << p.x << "," << p.y);
            surface small(16, 10), big(16 + 2 * M, 10 + 2 * M);
            ASSERT_TRUE(small.draw(p.x, p.y, s));
            ASSERT_TRUE(big.draw(M + p.x, M + p.y, s));
            for (int y = 0; y < small.h; ++y)
                for (int x = 0; x < small.w; ++x)
                    ASSERT_EQ(small.at(x, y), big.at(M + x, M + y)) << x << "," << y;
        }
    }
    // An ".lcb" sprite placed partly beyond the right and bottom edges.
    bytes lcb = encode(pic, W, H, uint32_t(12) << 16 | 8);
    // The header puts this sprite at column 12, row 8, so four columns and two rows fit on the 16
    // by 10 surface. The drawing position is ignored, so the large surface is compared from its
    // own origin, without the shift by M.
    surface small(16, 10), big(16 + 2 * M, 10 + 2 * M);
    ASSERT_TRUE(small.draw(0, 0, lcb));
    ASSERT_TRUE(big.draw(0, 0, lcb));
    for (int y = 0; y < small.h; ++y)
        for (int x = 0; x < small.w; ++x)
            ASSERT_EQ(small.at(x, y), big.at(x, y)) << x << "," << y;
}

// A sprite large enough to be kept in its masked form: drawn again and again at any place, after
// its pixels were converted in place, and after it was damaged in place, it shows what its bytes
// say at that moment.
TEST(Sprites, LargeSpriteDrawnAgainShowsItsCurrentBytes)
{
    const int W = 130, H = 72;
    std::vector<uint16_t> door(size_t(W) * H, KEY);
    for (int y = 0; y < H; ++y)
        for (int x = (y & 1); x < W; x += 2)
            door[size_t(y) * W + size_t(x)] = uint16_t(0x8000 + y * 64 + x * 3 + 0x21);
    for (int x = 20; x < 60; ++x)
        door[size_t(5) * W + size_t(x)] = uint16_t(0x0421 + x);  // a long run too
    // Every isolated pixel takes a word of its own: 65 in each of 72 rows is 4680 words, about 18
    // KB.
    bytes s(256 * 1024);
    s.resize(sprite_encode(door.data(), W, H, W, KEY, SPRITE_LCC + 1, s.data(), uint32_t(s.size())));
    // Keeps the test honest: if the picture shrank or the encoding became denser, the draws below
    // might no longer exercise a large sprite.
    ASSERT_GT(s.size(), 16u * 1024);
    // Draws s as it is at the time of the call and compares it with the picture given. A failed
    // ASSERT inside the lambda leaves only the lambda, so the later draws still run.
    auto expect_drawn = [&](const std::vector<uint16_t>& pic, int px, int py) {
        surface out(100, 60);
        ASSERT_TRUE(out.draw(px, py, s));
        for (int y = 0; y < out.h; ++y)
            for (int x = 0; x < out.w; ++x) {
                // The extra 1 is the row offset from the sprite's header.
                const int sx = x - px, sy = y - py - 1;
                uint16_t want = BACK;
                if (sx >= 0 && sx < W && sy >= 0 && sy < H && pic[size_t(sy) * W + size_t(sx)] != KEY)
                    want = pic[size_t(sy) * W + size_t(sx)];
                ASSERT_EQ(out.at(x, y), want) << "drawn at " << px << "," << py << ": " << x << "," << y;
            }
    };
    // The same place twice in a row checks a repeated draw. At (-129, -71) a single pixel is left:
    // column 129 of picture row 71, seen at surface pixel (0, 1).
    for (auto [px, py] : std::vector<std::pair<int, int>>{{0, 0}, {0, 0}, {-7, -3}, {-40, 10}, {50, 30}, {-129, -71}})
        expect_drawn(door, px, py);
    ASSERT_TRUE(sprite_565_to_555(s.data(), uint32_t(s.size())));
    std::vector<uint16_t> converted = door;
    // The picture is converted pixel by pixel, apart from the sprite code, to give an independent
    // expectation. Gaps are stored as skips and not as pixels, so they keep KEY.
    for (uint16_t& p : converted)
        if (p != KEY)
            p = pixel_565_to_555(p);
    expect_drawn(converted, 3, 2);
    // The end-of-image word lost: the sprite is refused and nothing is drawn.
    s[s.size() - 3] = 0;
    // Together these two bytes are the low half of the last word, where the end flags are; the
    // pixel in its high half stays.
    s[s.size() - 4] = 0;
    // The buffer keeps its address and size from the successful draws, so only its contents can
    // tell that it is now bad.
    surface out(100, 60);
    EXPECT_FALSE(out.draw(0, 0, s));
    for (uint16_t p : out.px)
        ASSERT_EQ(p, BACK);
}

TEST(Sprites, EncoderSplitsLongGapsAndReportsTooSmallBuffers)
{
    const int W = 3000;
    std::vector<uint16_t> row(W, KEY);
    // The single pixel lies behind a gap of 2990 transparent ones, so it lands on column 2990 only
    // if the pieces of the split gap add up exactly.
    row[2990] = 0x4321;
    bytes s = encode(row, W, 1, SPRITE_LCC);
    ASSERT_FALSE(s.empty());
    surface out(W, 1);
    ASSERT_TRUE(out.draw(0, 0, s));
    EXPECT_EQ(out.at(2990, 0), 0x4321);
    EXPECT_EQ(out.at(2989, 0), BACK);
    // Eight bytes hold the two header words and leave no room for a run. The encoder must answer
    // 0.
    uint8_t tiny[8];
    EXPECT_EQ(sprite_encode(row.data(), W, 1, W, KEY, SPRITE_LCC, tiny, sizeof tiny), 0u);
}

// ---- The registry ----

class Registry : public ::testing::Test {
protected:
    temp_dir dir;

    // The registry and the display format are globals shared by all tests, so each test starts
    // from an empty registry and an RGB565 display.
    void SetUp() override
    {
        setenv("MURKDEPTH_DATA", dir.path().c_str(), 1);
        display_is_565 = true;
        image_count = 0;
    }
    void TearDown() override
    {
        // Removes entries from the end, where unregistering only lowers the count. The buffers are
        // freed by this too, so a test must not free one that is still registered. The pointer is
        // copied first because the call clears the holder it is given.
        while (image_count > 0) {
            void* b = image_registry[image_count - 1].buffer;
            image_unregister(&b);
        }
        pack_open_close(2);
        display_is_565 = true;
    }
    // Builds the pack in the test's own directory and opens it. A failed assertion ends this
    // helper only; the calling test goes on.
    void pack(std::vector<pack_input_file> files)
    {
        dir.write("GAMEDATA/PACK0.DAT", "");
        std::string err;
        ASSERT_TRUE(pack_build(std::move(files), dir.path() + "/GAMEDATA/PACK0.DAT", err)) << err;
        ASSERT_EQ(pack_open_close(1), 1);
    }
    // Buffers handed to the registry are freed by it, so they must come from mem_alloc. The 0xEE
    // fill shows whether a refused read wrote anything.
    static uint8_t* alloc(size_t n)
    {
        auto* p = static_cast<uint8_t*>(mem_alloc(n));
        std::memset(p, 0xEE, n);
        return p;
    }
};

TEST_F(Registry, ThousandthRegistrationSucceedsAndTheNextReadsNothing)
{
    pack({{"pic.565", words({0xFFFFFFFF, 0x12345678})}});
    for (int i = 0; i < IMAGE_REGISTRY_MAX; ++i) {
        uint8_t* b = alloc(8);
        ASSERT_EQ(image_register_565("pic.565", b, 8), 8u) << i;
    }
    EXPECT_EQ(image_count, 1000);
    // With the registry full, both kinds of registration return 0 and leave the buffer unread. It
    // was never taken over, so the test frees it itself.
    uint8_t* extra = alloc(8);
    EXPECT_EQ(image_register_565("pic.565", extra, 8), 0u);
    EXPECT_EQ(image_register_lcc("pic.565", extra, 8), 0u);
    EXPECT_EQ(extra[0], 0xEE);
    EXPECT_EQ(image_count, 1000);
    mem_free(&extra);
}

TEST_F(Registry, UnregisterMovesTheLastEntryIntoTheGap)
{
    pack({{"pic.565", words({1, 2})}});
    uint8_t* a = alloc(8);
    uint8_t* b = alloc(8);
    uint8_t* c = alloc(8);
    for (uint8_t* p : {a, b, c})
        image_register_565("pic.565", p, 8);
    ASSERT_EQ(image_count, 3);
    // The last entry: only the count drops.
    EXPECT_EQ(image_unregister(&c), 1);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(image_count, 2);
    EXPECT_EQ(image_registry[0].buffer, a);
    EXPECT_EQ(image_registry[1].buffer, b);
    // The first of three: the third takes its place.
    c = alloc(8);
    image_register_565("pic.565", c, 8);
    EXPECT_EQ(image_unregister(&a), 1);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(image_count, 2);
    // Order is not kept on removal: from a, b, c, taking out a leaves c, b. Code must not hold on
    // to an index across an unregister call.
    EXPECT_EQ(image_registry[0].buffer, c);
    EXPECT_EQ(image_registry[1].buffer, b);
    // An unknown buffer is neither freed nor touched; a NULL holder does nothing.
    uint8_t* stranger = alloc(8);
    // The call returns 1 even for a buffer it does not know; the holder staying non-null is the
    // sign that the caller still owns it.
    EXPECT_EQ(image_unregister(&stranger), 1);
    EXPECT_NE(stranger, nullptr);
    EXPECT_EQ(image_count, 2);
    EXPECT_EQ(image_unregister(static_cast<void**>(nullptr)), 1);
    mem_free(&stranger);
}

TEST_F(Registry, PictureLargerThanItsBufferIsNotRead)
{
    pack({{"big.565", bytes(16, 0x11)}});
    uint8_t* b = alloc(8);
    // The picture has 16 bytes and the buffer 8. The read must be refused whole, not cut short, so
    // the first byte is still 0xEE.
    EXPECT_EQ(image_register_565("big.565", b, 8), 0u);
    EXPECT_EQ(b[0], 0xEE);
    EXPECT_EQ(image_register_565("big.565", b, IMAGE_SPRITE), 0u);
    EXPECT_EQ(image_count, 1);  // the failed read stays registered
}

TEST_F(Registry, EveryImageIsConvertedWhenTheFormatChanges)
{
    const int W = 23, H = 7;
    auto pic = sample_picture(W, H);
    bytes sprite = encode(pic, W, H, SPRITE_LCC);
    bytes picture(pic.size() * 2);
    std::memcpy(picture.data(), pic.data(), picture.size());
    // The control word announces five data words and none follow, so this sprite reads as
    // malformed.
    bytes broken = words({SPRITE_LCC, 0, 0x00058000});
    pack({{"a.565", picture}, {"b.lcc", sprite}, {"c.lcc", broken}});

    uint8_t* p = alloc(picture.size());
    uint8_t* s = alloc(sprite.size());
    uint8_t* x = alloc(64);
    ASSERT_EQ(image_register_565("a.565", p, uint32_t(picture.size())), picture.size());
    ASSERT_EQ(image_register_lcc("b.lcc", s, uint32_t(sprite.size())), sprite.size());
    // The read fails, yet the entry counts among the three. The conversion below therefore meets a
    // buffer without a valid sprite and must leave it alone.
    EXPECT_EQ(image_register_lcc("c.lcc", x, 64), 0u);
    EXPECT_EQ(image_count, 3);

    // What each looks like on an RGB555 display.
    bytes picture555 = picture;
    // The expected bytes are made from copies with the conversion functions tested above, so this
    // test is about which images get converted and how.
    pixels_565_to_555(picture555.data(), picture555.size());
    bytes sprite555 = sprite;
    ASSERT_TRUE(sprite_565_to_555(sprite555.data(), uint32_t(sprite555.size())));
    bytes x_before(x, x + 64);

    // The flag is set before the call because images_convert_all takes no argument: the new format
    // is known to it only through this global.
    display_is_565 = false;
    images_convert_all();
    EXPECT_EQ(bytes(p, p + picture.size()), picture555);
    EXPECT_EQ(bytes(s, s + sprite.size()), sprite555);
    EXPECT_EQ(bytes(x, x + 64), x_before);

    // And back: the lowest green bit is gone.
    display_is_565 = true;
    images_convert_all();
    for (size_t i = 0; i < pic.size(); ++i)
        ASSERT_EQ(u16_at(p, 2 * i), pic[i] & 0xFFDF) << i;
    surface out(W, H);
    ASSERT_TRUE(out.draw(0, 0, bytes(s, s + sprite.size())));
    for (int y = 0; y < H; ++y)
        for (int i = 0; i < W; ++i) {
            // Gaps show the surface's background, so only painted pixels are compared, each
            // without its lowest green bit.
            if (pic[size_t(y) * W + size_t(i)] != KEY) {
                ASSERT_EQ(out.at(i, y), pic[size_t(y) * W + size_t(i)] & 0xFFDF);
            }
        }
}

TEST_F(Registry, SpritesAreReadInTheDisplaysFormat)
{
    // One white pixel in the high half of the third word, so it sits at bytes 10 and 11 of the
    // twelve.
    bytes sprite = words({SPRITE_LCC, 0, 0xFFFF2000 | 0xC000});
    pack({{"w.lcc", sprite}});
    display_is_565 = false;
    uint8_t* s = alloc(16);
    ASSERT_EQ(image_register_lcc("w.lcc", s, 16), 12u);
    // No images_convert_all was called: the pixel is already 0x7FFF because registering converts a
    // sprite to the display's current format.
    EXPECT_EQ(u16_at(s, 10), 0x7FFF);
}

} // namespace
