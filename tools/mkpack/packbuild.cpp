/*
 * Lays out a pack in memory as file contents back to back, then the directory, then the
 * directory's byte length in four little-endian bytes, and writes it in one go. Names are
 * lower-cased before sorting, and the duplicate check compares neighbours only, so it relies on
 * both steps: "A.ter" and "a.ter" collide.
 */
#include "tools/mkpack/packbuild.h"

#include "pack/pack_format.h"
#include "system/bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

bool pack_build(std::vector<pack_input_file> files, const std::string& path, std::string& err)
{
    for (auto& f : files) {
        if (f.name.empty() || f.name.size() >= PACK_NAME_BYTES ||
            f.name.find_first_of("/\\") != std::string::npos || f.name.find('\0') != std::string::npos) {
            err = "bad file name for a pack: \"" + f.name + "\"";
            return false;
        }
        std::transform(f.name.begin(), f.name.end(), f.name.begin(),
                       [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    }
    std::sort(files.begin(), files.end(), [](const pack_input_file& a, const pack_input_file& b) {
        return pack_name_cmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    for (size_t i = 1; i < files.size(); ++i) {
        if (files[i].name == files[i - 1].name) {
            err = "duplicate file name in a pack: \"" + files[i].name + "\"";
            return false;
        }
    }

    std::vector<uint8_t> out;
    std::vector<pack_dir_entry> dir;
    for (const auto& f : files) {
        uint64_t end = uint64_t(out.size()) + f.data.size();
        // Summed in 64 bits before the casts below; the one extra entry leaves room for the length
        // at the end.
        if (end + (files.size() + 1) * PACK_ENTRY_BYTES > UINT32_MAX) {
            err = "pack larger than 4 GB";
            return false;
        }
        // Zeroed first, so the shorter name keeps its terminator.
        pack_dir_entry e{};
        std::memcpy(e.name, f.name.c_str(), f.name.size());
        // Files of 10 and 5 bytes get offsets 0 and 10, and the directory starts at 15.
        e.offset = uint32_t(out.size());
        e.size = uint32_t(f.data.size());
        dir.push_back(e);
        out.insert(out.end(), f.data.begin(), f.data.end());
    }
    for (const auto& e : dir) {
        uint8_t bytes[PACK_ENTRY_BYTES];
        pack_entry_encode(e, bytes);
        out.insert(out.end(), bytes, bytes + PACK_ENTRY_BYTES);
    }
    uint8_t tail[4];
    put_le32(tail, uint32_t(dir.size() * PACK_ENTRY_BYTES));
    out.insert(out.end(), tail, tail + 4);

    // Written beside the target and renamed only after a full write and a good close, so a failed
    // write leaves an earlier pack in place.
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    bool ok = f && std::fwrite(out.data(), 1, out.size(), f) == out.size();
    if (f)
        ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        err = "cannot write " + path;
        return false;
    }
    return true;
}
