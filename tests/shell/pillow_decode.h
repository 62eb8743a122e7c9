// A picture file as Pillow (the Debian python3-pil package) opens it: its pixels top row first,
// as Pillow turns them upright by the file's own origin. An outside reader, so that a file every
// viewer shows upside down or refuses cannot pass a test of our own decoding.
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

inline pillow_picture pillow_decode(const std::string& path)
{
    pillow_picture out;
    const std::string raw = path + ".pillow", err = path + ".pillow-err";
    const char* script = "import sys\n"
                         "from PIL import Image\n"
                         "im = Image.open(sys.argv[1])\n"
                         "im.load()\n"
                         "im = im.convert('RGB')\n"
                         "with open(sys.argv[2], 'wb') as f:\n"
                         "    f.write(b'%d %d\\n' % im.size + im.tobytes())\n";
    std::vector<std::string> args = {MD_SYSTEM_PYTHON, "-c", script, path, raw};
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
        out.error = std::string("cannot run ") + MD_SYSTEM_PYTHON;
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
            out.error = "Pillow failed";
        return out;
    }
    const size_t nl = bytes.find('\n');
    if (nl == std::string::npos || std::sscanf(bytes.c_str(), "%d %d", &out.width, &out.height) != 2 ||
        bytes.size() - nl - 1 != size_t(out.width) * size_t(out.height) * 3) {
        out.error = "Pillow's output has the wrong size";
        return out;
    }
    out.error.clear();
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + nl + 1);
    out.rgb.resize(size_t(out.width) * size_t(out.height));
    for (size_t i = 0; i < out.rgb.size(); ++i, p += 3)
        out.rgb[i] = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    return out;
}

// The first pixel where a decoded 640x480 picture differs from an RGB565 frame (rows of 640),
// compared on the five top bits of each channel (what a 16-bit file keeps); "" when none does.
inline std::string pillow_differs_from_frame(const pillow_picture& got, const uint16_t* frame)
{
    if (!got.error.empty())
        return "Pillow refused the file: " + got.error;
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
