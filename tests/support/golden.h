// Golden pictures: a 16-bit picture (pixel format of the display; 640x480 unless sized) compared exactly with a
// 24-bit run-length TGA file; MD_GOLDEN_UPDATE=1 rewrites the file, and a differing picture is
// written beside the test binary as <name>.got.tga. Header-only: the test links the shell.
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

inline void expect_golden_picture(const std::vector<uint16_t>& picture, const std::string& folder,
                                  const std::string& name, uint32_t width = 640, uint32_t height = 480)
{
    ASSERT_EQ(picture.size(), size_t(width) * height);
    tga_desc d{};
    d.source = picture.data();
    d.width = width;
    d.height = height;
    d.source_depth = display_is_565 ? 16 : 15;
    d.source_pitch = width;
    d.destination_depth = 24;
    d.compression = 1;
    const uint32_t bound = tga_write_bound(d);
    std::vector<uint8_t> got(bound);
    d.destination = got.data();
    d.destination_capacity = bound;
    got.resize(tga_write(d));
    ASSERT_FALSE(got.empty());
    const std::string path = folder + "/" + name + ".tga";
    if (std::getenv("MD_GOLDEN_UPDATE")) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(got.data()), std::streamsize(got.size()));
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden frame " << path;
    const std::vector<uint8_t> want{std::istreambuf_iterator<char>(in), {}};
    if (got != want) {
        const std::string out = std::string(MD_BIN_DIR "/") + name + ".got.tga";
        std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(got.data()), std::streamsize(got.size()));
        ADD_FAILURE() << "frame differs from " << path << " (drawn: " << out << ")";
    }
}
