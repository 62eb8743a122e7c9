#include "tests/support/demo_pack_variant.h"

#include "pack/pack.h"
#include "pack/pack_format.h"
#include "system/bytes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The demo pack's bytes, read once.
const std::vector<uint8_t>& demo_pack_bytes()
{
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b;
        if (FILE* f = std::fopen(MD_BIN_DIR "/../data/GAMEDATA/PACK0.DAT", "rb")) {
            uint8_t chunk[65536];
            for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
                b.insert(b.end(), chunk, chunk + n);
            std::fclose(f);
        }
        return b;
    }();
    return bytes;
}

} // namespace

bool demo_pack_write_variant(const std::string& path, const std::string& name, const std::vector<uint8_t>* data)
{
    const std::vector<uint8_t>& pack = demo_pack_bytes();
    EXPECT_GE(pack.size(), 4u) << "the demo pack is missing";
    if (pack.size() < 4)
        return false;
    const uint32_t dir_bytes = get_le32(pack.data() + pack.size() - 4);
    EXPECT_LE(size_t(dir_bytes) + 4, pack.size());
    if (size_t(dir_bytes) + 4 > pack.size())
        return false;
    const size_t data_end = pack.size() - 4 - dir_bytes;
    std::vector<uint8_t> dir;
    bool found = false;
    for (size_t at = data_end; at < pack.size() - 4; at += PACK_ENTRY_BYTES) {
        pack_dir_entry e;
        pack_entry_decode(pack.data() + at, e);
        uint8_t bytes[PACK_ENTRY_BYTES];
        if (name == e.name) {
            found = true;
            if (!data)
                continue;
            e.offset = uint32_t(data_end);
            e.size = uint32_t(data->size());
        }
        pack_entry_encode(e, bytes);
        dir.insert(dir.end(), bytes, bytes + PACK_ENTRY_BYTES);
    }
    EXPECT_TRUE(found) << name << " is not in the demo pack";
    if (!found)
        return false;
    uint8_t tail[4];
    put_le32(tail, uint32_t(dir.size()));

    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (!f)
        return false;
    bool ok = std::fwrite(pack.data(), 1, data_end, f) == data_end;
    if (data && !data->empty())
        ok = ok && std::fwrite(data->data(), 1, data->size(), f) == data->size();
    ok = ok && std::fwrite(dir.data(), 1, dir.size(), f) == dir.size() && std::fwrite(tail, 1, 4, f) == 4;
    ok = (std::fclose(f) == 0) && ok;
    EXPECT_TRUE(ok) << path;
    return ok;
}

demo_pack_variant::demo_pack_variant(const std::string& name, const std::vector<uint8_t>* data)
{
    setenv("MURKDEPTH_DATA", dir.path().c_str(), 1);
    dir.write("GAMEDATA/PACK0.DAT", "");
    demo_pack_write_variant(dir.path() + "/GAMEDATA/PACK0.DAT", name, data);
    EXPECT_EQ(pack_open_close(1), 1);
}

demo_pack_variant::~demo_pack_variant() { pack_open_close(2); }
