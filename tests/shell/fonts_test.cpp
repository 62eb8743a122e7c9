// The fonts and HUD symbols drawn pixel by pixel against their bitmap rows in both pixel formats,
// and the text blitter's control codes, limits and clipping.
#include "shell/fonts.h"
#include "system/pixel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One expected HUD symbol. Its index within the set is not stored but follows from its place in
// the table. The advance is in bytes, two for each pixel; top and left place the bitmap inside the
// cell, and the other sizes are in pixels.
struct symbol_def {
    int set;
    uint32_t advance;
    int top, left, width, height;
    const char* rows;
};

// The bitmaps: rows of hexadecimal digits from the top, the first digit's top bit leftmost.
const char* const rows_a[94] = {
    "000 800 800 800 800 800 000 800 000 000",
    "000 A00 A00 000 000 000 000 000 000 000",
    "000 240 240 FC0 480 FC0 900 900 000 000",
    "200 700 A80 A00 700 280 A80 700 200 000",
    "000 000 640 A80 D00 160 2A0 4C0 000 000",
    "000 300 500 500 600 980 900 680 000 000",
    "000 400 400 800 000 000 000 000 000 000",
    "000 400 800 800 800 800 800 400 000 000",
    "000 800 400 400 400 400 400 800 000 000",
    "000 000 000 A80 700 F80 700 A80 000 000",
    "000 000 200 200 F80 200 200 000 000 000",
    "000 000 000 000 000 000 400 400 800 000",
    "000 000 000 000 F00 000 000 000 000 000",
    "000 000 000 000 000 000 000 800 000 000",
    "000 200 200 400 400 400 800 800 000 000",
    "000 700 880 880 880 880 880 700 000 000",
    "000 200 600 A00 200 200 200 200 000 000",
    "000 700 880 080 100 200 400 F80 000 000",
    "000 700 880 080 300 080 880 700 000 000",
    "000 100 300 500 500 900 F80 100 000 000",
    "000 780 400 F00 880 080 880 700 000 000",
    "000 700 880 800 F00 880 880 700 000 000",
    "000 F80 080 100 100 200 200 200 000 000",
    "000 700 880 880 700 880 880 700 000 000",
    "000 700 880 880 780 080 880 700 000 000",
    "000 000 000 800 000 000 800 000 000 000",
    "000 000 000 000 800 000 800 800 800 000",
    "000 000 200 400 800 400 200 000 000 000",
    "000 000 000 000 E00 000 E00 000 000 000",
    "000 000 800 400 200 400 800 000 000 000",
    "000 700 880 080 100 200 000 200 000 000",
    "000 000 000 780 840 B40 BC0 800 600 000",
    "000 200 500 880 880 F80 880 880 000 000",
    "000 F00 880 880 F00 880 880 F00 000 000",
    "000 700 880 800 800 800 880 700 000 000",
    "000 F00 880 880 880 880 880 F00 000 000",
    "000 F80 800 800 F80 800 800 F80 000 000",
    "000 F00 800 800 F00 800 800 800 000 000",
    "000 780 840 800 9C0 840 840 780 000 000",
    "000 880 880 880 F80 880 880 880 000 000",
    "000 800 800 800 800 800 800 800 000 000",
    "000 100 100 100 100 100 900 600 000 000",
    "000 880 900 A00 D00 900 880 880 000 000",
    "000 800 800 800 800 800 800 F00 000 000",
    "000 820 C60 C60 AA0 AA0 920 920 000 000",
    "000 880 C80 C80 A80 980 980 880 000 000",
    "000 780 840 840 840 840 840 780 000 000",
    "000 F00 880 880 F00 800 800 800 000 000",
    "000 780 840 840 840 940 8C0 780 040 000",
    "000 F00 880 880 F00 900 900 880 000 000",
    "000 700 880 800 700 080 880 700 000 000",
    "000 F80 200 200 200 200 200 200 000 000",
    "000 880 880 880 880 880 880 700 000 000",
    "000 820 440 440 280 280 100 100 000 000",
    "000 88C 888 550 550 550 220 220 000 000",
    "000 880 500 500 200 500 500 880 000 000",
    "000 880 880 500 200 200 200 200 000 000",
    "000 F00 100 200 400 400 800 F00 000 000",
    "000 C00 800 800 800 800 800 C00 000 000",
    "000 800 800 400 400 400 200 200 000 000",
    "000 C00 400 400 400 400 400 C00 000 000",
    "000 200 500 880 000 000 000 000 000 000",
    "000 000 000 000 000 000 000 F80 000 000",
    "000 800 800 400 000 000 000 000 000 000",
    "000 000 000 F00 080 780 880 780 000 000",
    "000 800 800 F00 880 880 880 F00 000 000",
    "000 000 000 700 880 800 880 700 000 000",
    "000 080 080 780 880 880 880 780 000 000",
    "000 000 000 700 880 F80 800 780 000 000",
    "000 400 800 800 C00 800 800 800 000 000",
    "000 000 000 780 880 880 880 780 880 700",
    "000 800 800 F00 880 880 880 880 000 000",
    "000 800 000 800 800 800 800 800 000 000",
    "000 400 000 400 400 400 400 400 400 800",
    "000 800 800 900 A00 C00 A00 900 000 000",
    "000 800 800 800 800 800 800 800 000 000",
    "000 000 000 EC0 920 920 920 920 000 000",
    "000 000 000 F00 880 880 880 880 000 000",
    "000 000 000 700 880 880 880 700 000 000",
    "000 000 000 F00 880 880 880 F00 800 800",
    "000 000 000 780 880 880 880 780 080 080",
    "000 000 000 E00 800 800 800 800 000 000",
    "000 000 000 780 800 700 080 F00 000 000",
    "000 800 800 C00 800 800 800 400 000 000",
    "000 000 000 880 880 880 880 780 000 000",
    "000 000 000 840 480 480 300 300 000 000",
    "000 000 000 820 440 540 280 280 000 000",
    "000 000 000 880 500 200 500 880 000 000",
    "000 000 000 880 500 500 500 200 200 C00",
    "000 000 000 F00 200 400 800 F00 000 000",
    "000 200 400 400 800 400 400 200 000 000",
    "000 800 800 800 000 800 800 800 000 000",
    "000 800 400 400 200 400 400 800 000 000",
    "000 E00 000 000 000 000 000 000 000 000",
};
// Pen movement for each glyph in bytes, in the order of the rows above. "W" has 22, which is 11
// pixels: its bitmap uses 10 columns and one stays blank before the next glyph.
const uint32_t rows_a_advance[94] = {
    4, 8, 14, 12, 16, 12, 6, 6, 6, 12, 12, 6, 10, 4, 8, 12,
    8, 12, 12, 12, 12, 12, 12, 12, 12, 4, 4, 8, 8, 8, 12, 14,
    12, 12, 12, 12, 12, 10, 14, 12, 4, 10, 12, 10, 16, 12, 14, 12,
    14, 12, 12, 12, 12, 16, 22, 12, 12, 10, 6, 8, 6, 12, 12, 6,
    12, 12, 12, 12, 12, 6, 12, 12, 4, 6, 10, 4, 16, 12, 12, 12,
    12, 8, 12, 6, 12, 14, 16, 12, 12, 10, 8, 4, 8, 8,
};

// Two digits a row make cells 8 pixels wide, and there are twelve rows, against three digits and
// ten rows in the first font. The test passes these sizes to decode, so a row of another length
// would not fit its grid.
const char* const rows_b[94] = {
    "80 80 80 80 80 80 80 80 00 80 00 00",
    "50 50 A0 00 00 00 00 00 00 00 00 00",
    "24 24 24 FC 48 48 FC 90 90 90 00 00",
    "20 70 A8 A0 60 30 28 A8 70 20 00 00",
    "44 A4 A8 A8 50 14 2A 2A 4A 44 00 00",
    "1C 24 24 18 30 48 8A 84 C4 7A 00 00",
    "40 40 80 80 00 00 00 00 00 00 00 00",
    "40 80 80 80 80 80 80 80 80 40 00 00",
    "80 40 40 40 40 40 40 40 40 80 00 00",
    "00 00 90 60 60 F0 60 60 90 00 00 00",
    "00 00 40 40 E0 40 40 00 00 00 00 00",
    "00 00 00 00 00 00 00 40 40 80 00 00",
    "00 00 00 00 E0 00 00 00 00 00 00 00",
    "00 00 00 00 00 00 00 00 00 80 00 00",
    "10 10 10 20 20 40 40 80 80 80 00 00",
    "70 88 88 88 88 88 88 88 88 70 00 00",
    "40 C0 40 40 40 40 40 40 40 E0 00 00",
    "70 88 08 08 10 20 40 80 80 F8 00 00",
    "70 88 08 08 30 08 08 08 88 70 00 00",
    "30 10 50 90 90 90 F8 10 10 10 00 00",
    "F8 80 80 B0 88 08 08 08 88 70 00 00",
    "70 88 80 80 B0 88 88 88 88 70 00 00",
    "F8 88 08 08 10 10 20 20 40 40 00 00",
    "70 88 88 88 70 88 88 88 88 70 00 00",
    "70 88 88 88 88 68 08 08 88 70 00 00",
    "00 00 00 80 00 00 00 00 00 80 00 00",
    "00 00 00 80 00 00 00 00 00 C0 40 80",
    "00 00 10 20 40 80 40 20 10 00 00 00",
    "00 00 00 00 F8 00 F8 00 00 00 00 00",
    "00 00 80 40 20 10 20 40 80 00 00 00",
    "70 88 88 08 10 20 20 20 00 20 00 00",
    "3C 42 99 A5 A5 A5 A3 9E 41 3E 00 00",
    "20 50 88 88 88 88 F8 88 88 88 00 00",
    "E0 90 88 88 F0 88 88 88 88 F0 00 00",
    "70 88 80 80 80 80 80 80 88 70 00 00",
    "F0 88 88 88 88 88 88 88 88 F0 00 00",
    "F8 80 80 80 E0 80 80 80 80 F8 00 00",
    "F8 80 80 80 E0 80 80 80 80 80 00 00",
    "70 88 80 80 98 88 88 88 88 78 00 00",
    "88 88 88 88 F8 88 88 88 88 88 00 00",
    "80 80 80 80 80 80 80 80 80 80 00 00",
    "60 20 20 20 20 20 20 20 20 C0 00 00",
    "84 84 88 90 E0 A0 90 88 84 84 00 00",
    "80 80 80 80 80 80 80 80 80 F8 00 00",
    "82 C6 AA 92 82 82 82 82 82 82 00 00",
    "84 C4 A4 A4 94 94 8C 8C 84 84 00 00",
    "70 88 88 88 88 88 88 88 88 70 00 00",
    "F0 88 88 88 F0 80 80 80 80 80 00 00",
    "70 88 88 88 88 88 88 98 88 74 00 00",
    "F0 88 88 88 F0 A0 90 88 88 88 00 00",
    "70 88 80 80 70 08 08 08 88 70 00 00",
    "F8 20 20 20 20 20 20 20 20 20 00 00",
    "88 88 88 88 88 88 88 88 88 70 00 00",
    "88 88 88 88 50 50 50 50 50 20 00 00",
    "82 82 82 92 54 54 54 54 54 28 00 00",
    "88 88 50 20 20 50 50 50 88 88 00 00",
    "88 88 50 20 20 20 20 20 20 20 00 00",
    "F8 08 10 10 20 40 40 80 80 F8 00 00",
    "C0 80 80 80 80 80 80 80 80 C0 00 00",
    "80 80 80 40 40 20 20 10 10 10 00 00",
    "C0 40 40 40 40 40 40 40 40 C0 00 00",
    "40 A0 00 00 00 00 00 00 00 00 00 00",
    "00 00 00 00 00 00 00 00 00 00 F8 00",
    "C0 60 00 00 00 00 00 00 00 00 00 00",
    "00 00 00 70 88 08 78 88 88 78 00 00",
    "80 80 80 F0 88 88 88 88 88 F0 00 00",
    "00 00 00 70 88 80 80 80 88 70 00 00",
    "08 08 08 78 88 88 88 88 88 78 00 00",
    "00 00 00 70 88 F8 80 80 88 70 00 00",
    "60 80 80 E0 80 80 80 80 80 80 00 00",
    "00 00 00 78 88 88 88 88 78 08 88 70",
    "80 80 80 F0 88 88 88 88 88 88 00 00",
    "00 00 00 80 00 80 80 80 80 80 00 00",
    "00 00 00 40 00 40 40 40 40 40 40 80",
    "80 80 80 88 90 A0 E0 90 88 88 00 00",
    "80 80 80 80 80 80 80 80 80 80 00 00",
    "00 00 00 EC 92 92 92 92 92 92 00 00",
    "00 00 00 F0 88 88 88 88 88 88 00 00",
    "00 00 00 70 88 88 88 88 88 70 00 00",
    "00 00 00 F0 88 88 88 88 88 F0 80 80",
    "00 00 00 78 88 88 88 88 88 78 08 08",
    "00 00 00 B8 C0 80 80 80 80 80 00 00",
    "00 00 00 70 88 80 70 08 88 70 00 00",
    "80 80 80 C0 80 80 80 80 80 40 00 00",
    "00 00 00 88 88 88 88 88 88 78 00 00",
    "00 00 00 88 88 88 88 50 70 20 00 00",
    "00 00 00 88 88 A8 A8 70 50 50 00 00",
    "00 00 00 88 88 50 20 50 88 88 00 00",
    "00 00 00 88 88 88 88 88 78 08 10 E0",
    "00 00 00 F8 08 10 20 40 80 F8 00 00",
    "20 40 40 40 80 40 40 40 40 20 00 00",
    "80 80 80 80 00 00 80 80 80 80 00 00",
    "80 40 40 40 20 40 40 40 40 80 00 00",
    "50 A0 00 00 00 00 00 00 00 00 00 00",
};
// The advance may exceed the cell: "@" fills all 8 columns and moves 18 bytes, or 9 pixels.
const uint32_t rows_b_advance[94] = {
    4, 10, 14, 12, 16, 16, 6, 6, 6, 10, 8, 6, 8, 4, 10, 12,
    8, 12, 12, 12, 12, 12, 12, 12, 12, 4, 6, 10, 12, 10, 12, 18,
    12, 12, 12, 12, 12, 12, 12, 12, 4, 8, 14, 12, 16, 14, 12, 12,
    14, 12, 12, 12, 12, 12, 16, 12, 12, 12, 6, 10, 6, 8, 12, 8,
    12, 12, 12, 12, 12, 8, 12, 12, 4, 6, 12, 4, 16, 12, 12, 12,
    12, 12, 12, 6, 12, 12, 12, 12, 12, 12, 8, 4, 8, 10,
};

// Within a set the order is the order of the character codes, so inserting or moving an entry
// shifts all those after it. Rows are padded to whole digits: a width of 54 takes 14 digits, or 56
// bits, and the two spare low bits must be 0, because decode would otherwise write past the row.
const symbol_def symbols[] = {
    {1, 110, 0, 0, 54, 25,
     "00001000200000 00004000080000 00010000020000 00000000000000 00040000008000 "
     "00000000000000 00080000004000 00000000000000 00100000002000 00000000000000 "
     "00100048002000 00000030000000 00100084002000 00000201000000 00080800404000 "
     "00002000100000 00048000048000 00020000010000 00090000024000 00204000081000 "
     "00801000200400 02000000000100 08000000000040 20000000000010 80000000000004"},
    {1, 104, 0, 0, 51, 12,
     "808E3E41504F2 809121615850A 80A0A1615850A 80A0A15154502 80A0A15154502 80A0A14952502 "
     "80BFBF495253A 88A0A2455150A 88A0A2455150A 88A0A24350D0A 5520A14350D08 2220A141504FA"},
    {1, 92, 0, 0, 45, 11,
     "FFFFFFFFFFF8 800000000008 8FA2F3E23E88 82228A050888 82228A088888 823EF3C88888 "
     "8222920F8888 822292088808 82228BE88888 800000000008 FFFFFFFFFFF8"},
    {1, 34, 0, 0, 16, 5,
     "0002 0001 0002 8004 FFF8"},
    {1, 42, 0, 0, 20, 4,
     "FE07F 01080 00900 00600"},
    {1, 24, 0, 0, 11, 6,
     "040 0A0 150 2E8 5F4 BFA"},
    {1, 8, 0, 0, 3, 5,
     "2 6 E 6 2"},
    {1, 80, 0, 0, 39, 11,
     "07FFFFFFFE 0800000002 1000000002 2000000002 4000000002 8000000002 4000000002 "
     "2000000002 1000000002 0800000002 07FFFFFFFE"},
    {1, 80, 0, 0, 39, 11,
     "FFFFFFFFC0 8000000020 8000000010 8000000008 8000000004 8000000002 8000000004 "
     "8000000008 8000000010 8000000020 FFFFFFFFC0"},
    {1, 10, 0, 0, 4, 7,
     "1 2 4 8 4 2 1"},
    {1, 20, 0, 0, 9, 10,
     "FF8 808 888 888 888 888 808 888 808 FF8"},
    {2, 62, 2, 2, 28, 28,
     "0010800 0029400 0040200 0080100 0100080 0200040 0600060 0800010 1000008 2000004 "
     "4000002 8000001 4000002 0000000 0000000 4000002 8000001 4000002 2000004 1000008 "
     "0800010 0600060 0200040 0100080 0080100 0040200 0029400 0010800"},
    {2, 46, 12, 9, 13, 7,
     "0200 0700 0F80 18C0 3260 6730 CF98"},
    {2, 46, 13, 9, 13, 7,
     "CF98 6730 3260 18C0 0F80 0700 0200"},
    {2, 40, 9, 12, 7, 13,
     "02 06 0C 18 32 66 EE 66 32 18 0C 06 02"},
    {2, 40, 10, 12, 7, 13,
     "80 C0 60 30 98 CC EE CC 98 30 60 C0 80"},
    {2, 66, 0, 0, 32, 32,
     "00042000 000A5000 00100800 00200400 00400200 00800100 01000080 02400240 04400220 "
     "09C00390 10000008 20000004 40000002 80000001 40000002 00000000 00000000 40000002 "
     "80000001 40000002 20000004 10000008 09C00390 04400220 02400240 01000080 30800100 "
     "40400200 60200400 10100800 600A5000 00042000"},
    {2, 66, 0, 0, 32, 32,
     "00042000 000A5000 00142800 002A5400 00500A00 00A00500 01400280 02C00340 05C003A0 "
     "0BC00390 14000028 28000014 5000000A A08EEA05 508AAA0A 008A8C00 008AAA00 50EEEA0A "
     "A0000005 5000000A 28000014 14000028 0BC003D0 05C003A0 02C00340 01400280 00A00500 "
     "00500A00 002A5400 00142800 000A5000 00042000"},
    {3, 140, 0, 0, 69, 22,
     "1FFF80000000000000 000080000000000000 000080000000000000 000080000000000000 "
     "000080000000000000 000080000000000000 000080000000000000 000080000000000000 "
     "000080000000000000 000080000000000000 FFF880000000000000 000880000000000000 "
     "000880000000000000 000880000000000000 000880100001000010 0008FFF00001000010 "
     "000800000001000010 000800000001000010 000FFFFFFFFF000010 000000000000000010 "
     "000000000000000010 007FFFFFFFFFFFFFF8"},
    {3, 32, 0, 0, 15, 3,
     "FFFE 8002 FFFE"},
    {3, 28, 0, 0, 13, 7,
     "FFF8 8008 8008 8008 8008 8008 FFF8"},
    {3, 20, 0, 0, 9, 3,
     "FF8 FF8 FF8"},
};

// Has to differ from the colours drawn in both pixel formats, or a set pixel could not be told
// from an untouched one.
constexpr uint16_t BACKGROUND = 0x5A5A;

// A canvas of 16-bit pixels filled with the background colour.
struct canvas {
    // The pitch is in bytes and the width in pixels, so a row of 96 pixels has a pitch of 192.
    // Neither at() nor get() checks its coordinates.
    int width, height;
    uint32_t pitch;
    std::vector<uint16_t> px;
    canvas(int w, int h) : width(w), height(h), pitch(uint32_t(w) * 2), px(size_t(w) * size_t(h), BACKGROUND) {}
    uint8_t* at(int x, int y) { return reinterpret_cast<uint8_t*>(&px[size_t(y) * size_t(width) + size_t(x)]); }
    uint16_t get(int x, int y) const { return px[size_t(y) * size_t(width) + size_t(x)]; }
    // Points into px without owning it, so it is valid only while the canvas lives and keeps its
    // pixels where they are.
    text_surface surface() { return {reinterpret_cast<uint8_t*>(px.data()), pitch, width, height}; }
};

// Decodes bitmap rows into a set of (x, y) pixels, placed at (left, top).
std::vector<std::vector<bool>> decode(const char* rows, int top, int left, int w, int h)
{
    // Indexed by row first, then column. The grid must include the top and left offsets, which is
    // why symbols pass left + width and top + height as its size.
    std::vector<std::vector<bool>> bits(size_t(h), std::vector<bool>(size_t(w), false));
    int y = top;
    std::string s = rows;
    size_t i = 0;
    while (i < s.size()) {
        // A space only separates rows. An empty row is therefore written as zeros, which still
        // move y down by one.
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        int x = left;
        for (; i < s.size() && s[i] != ' '; ++i) {
            // Each digit covers four columns, highest bit first: "A" is 1010 and sets the first
            // and third of them. Only set bits are stored, so zero padding beyond the width is
            // never written.
            int v = std::stoi(std::string(1, s[i]), nullptr, 16);
            for (int b = 3; b >= 0; --b, ++x)
                if ((v >> b) & 1)
                    bits[size_t(y)][size_t(x)] = true;
        }
        ++y;
    }
    return bits;
}

// Draws one glyph through text_blit on a canvas at (4, 4) and compares every pixel of the
// canvas with the bitmap; returns the number of differing pixels.
int compare_glyph(const font_tables& font, int index, const std::vector<std::vector<bool>>& bits, uint32_t pair565,
                  uint32_t want_advance)
{
    // Large enough for the biggest symbols from (4, 4): 69 columns end at 73 of 96, and 32 rows
    // end at 36 of 48. The margin on each side shows pixels drawn outside the cell.
    canvas c(96, 48);
    char text[2] = {char(GLYPH_FIRST + index), 0};
    auto* end = static_cast<uint8_t*>(
        text_blit(c.at(4, 4), text, font.routines, font.advances, 20, pair565, 8, c.pitch, TEXT_NO_LIMIT));
    // Both addresses are byte pointers, so the difference is in bytes like the advance tables. A
    // wrong advance is reported here and is not part of the returned count.
    EXPECT_EQ(end - c.at(4, 4), ptrdiff_t(want_advance)) << "advance of code " << index + GLYPH_FIRST;
    // The caller passes a 565 colour twice in one 32-bit value; on a 555 display the blitter is
    // expected to store the converted form, so the comparison converts it as well.
    uint16_t colour = display_is_565 ? uint16_t(pair565) : pixel_565_to_555(uint16_t(pair565));
    int wrong = 0;
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
            int gx = x - 4, gy = y - 4;
            // Outside the bitmap the expected pixel is the background, so a stray pixel anywhere
            // on the canvas counts as wrong, just like one missing from the glyph.
            bool set = gy >= 0 && gy < int(bits.size()) && gx >= 0 && gx < int(bits[0].size()) &&
                       bits[size_t(gy)][size_t(gx)];
            wrong += c.get(x, y) != (set ? colour : BACKGROUND);
        }
    return wrong;
}

// Runs each test once for each pixel format. The format is a global that the drawing reads, so it
// is put back to 565 for the tests that follow.
class Fonts : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { display_is_565 = GetParam(); }
    void TearDown() override { display_is_565 = true; }
};

// Orange-ish: its lowest green bit is set, so the 555 form differs.
constexpr uint32_t PAIR = 0xFC60FC60u;

TEST_P(Fonts, EveryGlyphOfBothFontsMatchesItsBitmap)
{
    // The two numbers are the cell size in pixels. The font is held by reference, so its address
    // can be compared below to name the font in a failure.
    struct {
        const font_tables& font;
        const char* const* rows;
        const uint32_t* advances;
        int w, h;
    } fonts[] = {{font_a, rows_a, rows_a_advance, 12, 10}, {font_b, rows_b, rows_b_advance, 8, 12}};
    for (const auto& f : fonts)
        for (int i = 0; i < GLYPHS_PER_FONT; ++i) {
            auto bits = decode(f.rows[i], 0, 0, f.w, f.h);
            EXPECT_EQ(compare_glyph(f.font, i, bits, PAIR, f.advances[i]), 0)
                << "font " << (&f.font == &font_a ? "a" : "b") << " code " << char(GLYPH_FIRST + i);
        }
}

TEST_P(Fonts, EverySymbolMatchesItsBitmap)
{
    // The empty first entry lets the set numbers 1 to 3 index the array directly.
    const font_tables* sets[] = {nullptr, &hud_symbol_set1, &hud_symbol_set2, &hud_symbol_set3};
    // The next index for each set, counted up as the table is walked; it gives each entry its
    // character code without storing one.
    int index[4] = {};
    int counts[4] = {};
    for (const auto& s : symbols) {
        SCOPED_TRACE(testing::Message() << "set " << s.set << " symbol " << index[s.set]);
        auto bits = decode(s.rows, s.top, s.left, s.left + s.width, s.top + s.height);
        EXPECT_EQ(compare_glyph(*sets[s.set], index[s.set], bits, PAIR, s.advance), 0);
        ++index[s.set];
        ++counts[s.set];
    }
    // Fixed totals, so an entry lost from the table is noticed and not just left undrawn.
    EXPECT_EQ(counts[1], 11);
    EXPECT_EQ(counts[2], 7);
    EXPECT_EQ(counts[3], 4);
    for (int set = 1; set <= 3; ++set) {
        EXPECT_EQ(sets[set]->symbols, counts[set]);
        // Codes past a set's symbols draw nothing and do not move the pen.
        std::vector<std::vector<bool>> none(1, std::vector<bool>(1, false));
        // Tries the first code after the set and the last code of the range. The all-background
        // bitmap and the advance of 0 require that neither pixels nor pen change.
        EXPECT_EQ(compare_glyph(*sets[set], counts[set], none, PAIR, 0), 0);
        EXPECT_EQ(compare_glyph(*sets[set], GLYPHS_PER_FONT - 1, none, PAIR, 0), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(PixelFormats, Fonts, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "RGB565" : "RGB555"; });

TEST(FontTables, LookAlikeGlyphsShareOneRoutine)
{
    // Looks a routine up by its character, with GLYPH_FIRST as the code of entry 0.
    auto r = [](const font_tables& f, char c) { return f.routines[c - GLYPH_FIRST]; };
    EXPECT_EQ(r(font_a, 'I'), r(font_a, 'l'));
    EXPECT_EQ(r(font_b, '0'), r(font_b, 'O'));
    EXPECT_EQ(r(font_b, 'I'), r(font_b, 'l'));
    // In this font the zero is 5 columns wide and the letter 6, so they need routines of their
    // own. It also shows that the equalities above do not come from one routine serving all
    // glyphs.
    EXPECT_NE(r(font_a, '0'), r(font_a, 'O'));
}

// Where text_blit put the glyph of a single character: the offset of its first set pixel from
// the canvas origin, or -1.
ptrdiff_t first_pixel(canvas& c)
{
    // Scans row by row, so the result is the leftmost pixel of the topmost drawn row. Doubling the
    // index gives bytes; the canvas has no gap between rows, so the offset can be compared with
    // multiples of the pitch.
    for (size_t i = 0; i < c.px.size(); ++i)
        if (c.px[i] != BACKGROUND)
            return ptrdiff_t(i) * 2;
    return -1;
}

TEST(TextBlit, ControlCodesAndLimits)
{
    display_is_565 = true;
    // Matches the canvases of 200 pixels used below, at two bytes each.
    const uint32_t pitch = 400;
    // The first pixel of font_a "X" is at row 1, column 0 of its cell.
    const ptrdiff_t x_top = pitch;
    // A space, "\r" and the codes from 0x7F up each move 8 bytes and draw nothing. A tab goes to
    // byte 96 both from 0 and from 24, after "ab". A newline returns to the line's start ten rows
    // down, at 10 * 400 = 4000 bytes. The limit counts blanks too: two spaces use up a limit of 2,
    // and the "X" is not drawn.
    struct {
        const char* text;
        uint32_t max_chars;
        ptrdiff_t end;          // returned address - dst
        ptrdiff_t x_at;         // where the "X" cell starts, or -1 when nothing is drawn
    } cases[] = {
        {"", TEXT_NO_LIMIT, 0, -1},
        {"\tX", TEXT_NO_LIMIT, 96 + 12, 96},
        {"ab\tX", TEXT_NO_LIMIT, 96 + 12, 96},
        {" X", TEXT_NO_LIMIT, 8 + 12, 8},
        {"\rX", TEXT_NO_LIMIT, 8 + 12, 8},
        {"\x7f\x80\xff" "X", TEXT_NO_LIMIT, 24 + 12, 24},
        {"\nX", TEXT_NO_LIMIT, 10 * pitch + 12, 10 * pitch},
        {"ab\nX", TEXT_NO_LIMIT, 10 * pitch + 12, 10 * pitch},
        {"X", 0, 0, -1},
        {"  X", 2, 16, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        canvas cv(200, 40);
        auto* end = static_cast<uint8_t*>(
            text_blit(cv.at(0, 0), c.text, font_a.routines, font_a.advances, 10, PAIR, 8, pitch, c.max_chars));
        EXPECT_EQ(end - cv.at(0, 0), c.end);
        if (c.x_at < 0) {
            EXPECT_EQ(first_pixel(cv), -1);
        } else if (std::string(c.text).find('a') == std::string::npos) {
            // Skipped for texts with "ab", where the first pixel found belongs to those letters
            // and not to the "X"; there the returned address alone shows where the pen went.
            EXPECT_EQ(first_pixel(cv), c.x_at + x_top);
        }
    }
    // A null text counts as an empty one: the start address comes back unchanged.
    canvas cv(200, 40);
    EXPECT_EQ(text_blit(cv.at(0, 0), nullptr, font_a.routines, font_a.advances, 10, PAIR, 8, pitch, TEXT_NO_LIMIT),
              cv.at(0, 0));
    // "Hi" ends 12 + 4 bytes on.
    EXPECT_EQ(static_cast<uint8_t*>(text_blit(cv.at(0, 0), "Hi", font_a.routines, font_a.advances, 10, PAIR, 8,
                                              pitch, TEXT_NO_LIMIT)) -
                  cv.at(0, 0),
              16);
}

TEST(TextBlit, MaxCharsTwoDrawsTheFirstTwo)
{
    display_is_565 = true;
    // Equal sizes are needed, because the two pixel arrays are compared as a whole.
    canvas two(100, 20), ab(100, 20);
    text_blit(two.at(0, 0), "ABC", font_b.routines, font_b.advances, 14, PAIR, 8, two.pitch, 2);
    text_blit(ab.at(0, 0), "AB", font_b.routines, font_b.advances, 14, PAIR, 8, ab.pitch, TEXT_NO_LIMIT);
    EXPECT_EQ(two.px, ab.px);
    // Two blank canvases would be equal as well, so this makes sure that something was drawn.
    EXPECT_NE(first_pixel(two), -1);
}

TEST(TextBlit, PureRedOnAnRgb555Display)
{
    display_is_565 = false;
    // Both halves are converted: full red, 0xF800 with its five bits at the top, becomes 0x7C00,
    // one bit lower.
    EXPECT_EQ(text_colour_pair(0xF800F800u), 0x7C007C00u);
    canvas c(20, 14);
    text_blit(c.at(0, 0), "|", font_b.routines, font_b.advances, 14, 0xF800F800u, 8, c.pitch, TEXT_NO_LIMIT);
    // The bar's bitmap starts with its leftmost bit in row 0, so the corner pixel itself must be
    // set.
    EXPECT_EQ(c.get(0, 0), 0x7C00);
    display_is_565 = true;
}

// Draws through text_blit_clip onto a small surface and compares with text_blit on a large
// canvas that holds the whole text, cropped to the small surface.
void expect_clipped_like_cropped(const font_tables& font, int x, int y, const char* text)
{
    // M is the margin around the small surface on the large canvas. It has to exceed the farthest
    // start and the longest run of text, because text_blit does not clip: a start at -300 still
    // lands at 100.
    const int W = 64, H = 24, M = 400;
    canvas small(W, H), big(W + 2 * M, H + 2 * M);
    int64_t end_y = 0;
    // Returns the column of the pen and writes its row to end_y, both relative to the surface, so
    // they may be negative or lie beyond its size.
    int64_t end_x = text_blit_clip(small.surface(), x, y, text, font, 14, PAIR, 8, TEXT_NO_LIMIT, &end_y);
    auto* end = static_cast<uint8_t*>(
        text_blit(big.at(M + x, M + y), text, font.routines, font.advances, 14, PAIR, 8, big.pitch, TEXT_NO_LIMIT));
    // Turns the byte offset back into row and column. "MWMW" in the first font from (50, 3) moves
    // 76 bytes, or 38 pixels: the offset is 403 * 1728 + 976, so the row is 403 - 400 = 3 and the
    // column 488 - 400 = 88. That lies past the width of 64, so the pen must keep moving over
    // clipped glyphs.
    ptrdiff_t off = end - big.at(0, 0);
    EXPECT_EQ(end_y, off / ptrdiff_t(big.pitch) - M);
    EXPECT_EQ(end_x, (off % ptrdiff_t(big.pitch)) / 2 - M);
    int drawn = 0;
    for (int yy = 0; yy < H; ++yy)
        for (int xx = 0; xx < W; ++xx) {
            // Stops at the first difference, which leaves this helper only; the caller goes on
            // with its next font.
            ASSERT_EQ(small.get(xx, yy), big.get(M + xx, M + yy)) << "pixel " << xx << "," << yy;
            drawn += small.get(xx, yy) != BACKGROUND;
        }
    (void)drawn;
}

TEST(TextBlitClip, TextAcrossEveryEdgeIsCutAtTheEdge)
{
    display_is_565 = true;
    struct {
        int x, y;
        const char* text;
    } cases[] = {
        {-5, -6, "Wg@"},            // top-left corner
        {50, 3, "MWMW"},            // right edge
        {3, 17, "gjpqy"},           // bottom edge, descenders
        {-300, -300, "far\nout"},   // wholly outside
        {10, 2, "a\n\n\nbcd\tXY"},  // lines running off the bottom
        {0, 0, "\xff\x80~!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.text);
        expect_clipped_like_cropped(font_a, c.x, c.y, c.text);
        expect_clipped_like_cropped(font_b, c.x, c.y, c.text);
        // The codes "!" and the quote pick the first two symbols. The first is 25 rows high on a
        // surface of 24, so it is cut vertically wherever it starts.
        expect_clipped_like_cropped(hud_symbol_set1, c.x, c.y, "!\"");
    }
}

TEST(TextBlitClip, NothingOutsideTheSurfaceIsTouched)
{
    display_is_565 = true;
    // A surface inside a larger canvas: the pixels around it stay the background.
    canvas c(100, 60);
    // Shares the pitch of the canvas, so a write past the surface's edge by a few pixels lands in
    // the canvas and is seen below.
    text_surface s{c.at(20, 20), c.pitch, 40, 16};
    // Ten "W" of 8 pixels from -3 run past both sides of the 40 columns. The lines start at rows
    // -4, 8 and 20 of 16: the first is cut at the top, the second at the bottom, and the third
    // lies wholly below.
    text_blit_clip(s, -3, -4, "WWWWWWWWWW\nWWWWWWWW\nWWWWWWW", font_b, 12, PAIR, 8, TEXT_NO_LIMIT);
    int inside = 0;
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
            // The surface in canvas coordinates: 20 + 40 = 60 columns and 20 + 16 = 36 rows, both
            // ends excluded.
            bool in = x >= 20 && x < 60 && y >= 20 && y < 36;
            if (!in)
                ASSERT_EQ(c.get(x, y), BACKGROUND) << x << "," << y;
            else
                inside += c.get(x, y) != BACKGROUND;
        }
    // A blitter that drew nothing would also leave the surroundings untouched, so a fair amount of
    // text has to show inside.
    EXPECT_GT(inside, 100);
}

} // namespace
