// A picture file as an outside reader opens it: Pillow (the Debian python3-pil package), which
// turns the rows upright by the file's own origin, or ImageMagick's convert (imagemagick), which
// shows them as stored. Outside readers, so that a file a viewer shows upside down or refuses
// cannot pass a test of our own decoding.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

#ifndef MD_SYSTEM_PYTHON
#define MD_SYSTEM_PYTHON "/usr/bin/python3"
#endif

struct pillow_picture {
    int width = 0, height = 0;
    std::vector<uint32_t> rgb;  // 0x00RRGGBB, rows top first
    std::string error;          // Pillow's complaint when it refused the file
};

// The outside readers a picture file is opened with.
enum class picture_reader { pillow, imagemagick };

#ifndef MD_IMAGEMAGICK_CONVERT
#define MD_IMAGEMAGICK_CONVERT "/usr/bin/convert"
#endif

inline const char* reader_name(picture_reader r) { return r == picture_reader::pillow ? "Pillow" : "ImageMagick"; }

// The file as `reader` opens it: Pillow writes "W H\n" and the RGB bytes; ImageMagick's convert
// writes a binary PPM ("P6\nW H\n255\n" and the RGB bytes), its pixels as the tool shows them.
inline pillow_picture outside_decode(picture_reader reader, const std::string& path)
{
    pillow_picture out;
    const std::string raw = path + ".decoded", err = path + ".decoded-err";
    const char* script = "import sys\n"
                         "from PIL import Image\n"
                         "im = Image.open(sys.argv[1])\n"
                         "im.load()\n"
                         "im = im.convert('RGB')\n"
                         "with open(sys.argv[2], 'wb') as f:\n"
                         "    f.write(b'%d %d\\n' % im.size + im.tobytes())\n";
    std::vector<std::string> args =
        reader == picture_reader::pillow ? std::vector<std::string>{MD_SYSTEM_PYTHON, "-c", script, path, raw}
                                         : std::vector<std::string>{MD_IMAGEMAGICK_CONVERT, path, "-depth", "8", "ppm:" + raw};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int r = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    auto slurp = [](const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    if (r != 0) {
        out.error = std::string("cannot run ") + argv[0];
        return out;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string bytes = slurp(raw);
    out.error = slurp(err);
    ::unlink(raw.c_str());
    ::unlink(err.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (out.error.empty())
            out.error = std::string(reader_name(reader)) + " failed";
        return out;
    }
    size_t start = 0;
    int depth = 255, used = 0;
    if (reader == picture_reader::pillow) {
        const size_t nl = bytes.find('\n');
        if (nl != std::string::npos && std::sscanf(bytes.c_str(), "%d %d", &out.width, &out.height) == 2)
            start = nl + 1;
    } else if (std::sscanf(bytes.c_str(), "P6 %d %d %d%n", &out.width, &out.height, &depth, &used) == 3 && depth == 255) {
        start = size_t(used) + 1;  // one white-space byte ends the header
    }
    if (start == 0 || out.width <= 0 || out.height <= 0 ||
        bytes.size() - start != size_t(out.width) * size_t(out.height) * 3) {
        out.error = std::string(reader_name(reader)) + "'s output has the wrong size";
        return out;
    }
    out.error.clear();
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + start);
    out.rgb.resize(size_t(out.width) * size_t(out.height));
    for (size_t i = 0; i < out.rgb.size(); ++i, p += 3)
        out.rgb[i] = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    return out;
}

inline pillow_picture pillow_decode(const std::string& path) { return outside_decode(picture_reader::pillow, path); }

// The first pixel where a decoded 640x480 picture differs from an RGB565 frame (rows of 640),
// compared on the five top bits of each channel (what a 16-bit file keeps); "" when none does.
inline std::string pillow_differs_from_frame(const pillow_picture& got, const uint16_t* frame)
{
    if (!got.error.empty())
        return "the reader refused the file: " + got.error;
    if (got.width != 640 || got.height != 480)
        return "the picture is " + std::to_string(got.width) + "x" + std::to_string(got.height);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            const uint16_t v = frame[size_t(y) * 640 + size_t(x)];
            const uint32_t want = uint32_t(v >> 11) << 16 | uint32_t((v >> 6) & 31) << 8 | (v & 31);
            const uint32_t c = got.rgb[size_t(y) * 640 + size_t(x)];
            const uint32_t have = (c >> 19 & 31) << 16 | (c >> 11 & 31) << 8 | (c >> 3 & 31);
            if (have != want) {
                char m[128];
                std::snprintf(m, sizeof m, "pixel (%d, %d): file %06x, frame %04x", x, y, c, v);
                return m;
            }
        }
    return "";
}
