// Golden pictures: a 16-bit picture (pixel format of the display; 640x480 unless sized) compared exactly with a
// 24-bit run-length TGA file, pixel by pixel (how the file's packets are cut does not count);
// MD_GOLDEN_UPDATE=1 rewrites a file whose picture changed, and a differing picture is written
// beside the test binary as <name>.got.tga. Header-only: the test links the shell.
#pragma once
#include "shell/tga.h"
#include "system/pixel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The size and the pixels (bytes of 24-bit pixels, in file order) of a 24-bit TGA, plain or
// run-length, its packets read as one stream (also across rows); empty when it is not one.
inline std::vector<uint8_t> golden_tga_pixels(const std::vector<uint8_t>& f, uint32_t* width, uint32_t* height)
{
    std::vector<uint8_t> px;
    if (f.size() < 18 || (f[2] != 2 && f[2] != 10) || f[16] != 24 || f[1] != 0)
        return px;
    *width = uint32_t(f[12] | f[13] << 8);
    *height = uint32_t(f[14] | f[15] << 8);
    const size_t want = size_t(*width) * *height * 3;
    size_t at = 18 + f[0];
    if (f[2] == 2)
        return at + want <= f.size() ? std::vector<uint8_t>(f.begin() + ptrdiff_t(at), f.begin() + ptrdiff_t(at + want))
                                     : px;
    while (px.size() < want && at < f.size()) {
        const size_t n = (f[at] & 0x7F) + 1u;
        const bool run = f[at++] & 0x80;
        const size_t bytes = run ? 3 : 3 * n;
        if (at + bytes > f.size())
            return {};
        for (size_t i = 0; i < n; ++i)
            px.insert(px.end(), f.begin() + ptrdiff_t(at + (run ? 0 : 3 * i)), f.begin() + ptrdiff_t(at + (run ? 3 : 3 * i + 3)));
        at += bytes;
    }
    if (px.size() != want)
        return {};
    return px;
}

// A 16-bit picture (`depth` 16: 565, 15: 555; `pitch` pixels a row) as a 24-bit TGA, run-length
// (compression 1) or plain (0).
inline std::vector<uint8_t> golden_tga(const uint16_t* pixels, uint32_t width, uint32_t height, uint32_t pitch,
                                       int32_t depth, int32_t compression = 1)
{
    tga_desc d{};
    d.source = pixels;
    d.width = width;
    d.height = height;
    d.source_depth = depth;
    d.source_pitch = pitch;
    d.destination_depth = 24;
    d.compression = compression;
    std::vector<uint8_t> out(tga_write_bound(d));
    d.destination = out.data();
    d.destination_capacity = uint32_t(out.size());
    out.resize(tga_write(d));
    return out;
}

// Under MD_GOLDEN_UPDATE: stores a drawn TGA as the golden file only when its size or pixels
// differ from the file's (a file that is missing or not a 24-bit TGA counts as differing), so an
// update run leaves a golden whose picture did not change as it is. True when it wrote the file.
inline bool golden_store_if_changed(const std::string& path, const std::vector<uint8_t>& got)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> want{std::istreambuf_iterator<char>(in), {}};
    uint32_t got_w = 0, got_h = 0, want_w = 0, want_h = 0;
    const std::vector<uint8_t> want_px = golden_tga_pixels(want, &want_w, &want_h);
    if (!want_px.empty() && golden_tga_pixels(got, &got_w, &got_h) == want_px && got_w == want_w && got_h == want_h)
        return false;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(got.data()), std::streamsize(got.size()));
    return true;
}

// A drawn 24-bit TGA compared with the golden file <folder>/<name>.tga, pixel by pixel; a differing
// picture is written beside the test binary as <name>.got.tga.
inline void expect_golden_tga(const std::vector<uint8_t>& got, const std::string& folder, const std::string& name)
{
    ASSERT_FALSE(got.empty());
    const std::string path = folder + "/" + name + ".tga";
    if (std::getenv("MD_GOLDEN_UPDATE")) {
        golden_store_if_changed(path, got);
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden frame " << path;
    const std::vector<uint8_t> want{std::istreambuf_iterator<char>(in), {}};
    uint32_t got_w = 0, got_h = 0, want_w = 0, want_h = 0;
    const std::vector<uint8_t> got_px = golden_tga_pixels(got, &got_w, &got_h);
    const std::vector<uint8_t> want_px = golden_tga_pixels(want, &want_w, &want_h);
    ASSERT_FALSE(want_px.empty()) << "the golden frame " << path << " is not a 24-bit TGA";
    if (got_px != want_px || got_w != want_w || got_h != want_h) {
        const std::string out = std::string(MD_BIN_DIR "/") + name + ".got.tga";
        std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(got.data()), std::streamsize(got.size()));
        ADD_FAILURE() << "frame differs from " << path << " (drawn: " << out << ")";
    }
}

inline void expect_golden_picture(const std::vector<uint16_t>& picture, const std::string& folder,
                                  const std::string& name, uint32_t width = 640, uint32_t height = 480)
{
    ASSERT_EQ(picture.size(), size_t(width) * height);
    expect_golden_tga(golden_tga(picture.data(), width, height, width, display_is_565 ? 16 : 15), folder, name);
}
