/*
 * Decodes a container image straight from its bytes, either to check it or to list it. cfsck reads
 * the group headers, follows the block pointers of the cnodes in use, then walks the directories
 * from cnode 2, collecting messages as it goes. That order matters: address checks need the group
 * tables, and the bitmap, directory and link checks need the maps the cnode pass fills. cfs_tree
 * works from the root down instead, turning file positions into blocks through Reader. Both rest
 * on the little-endian readers and cnode_offset.
 */
#include "tests/scriptlib/cfsck.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

std::vector<uint8_t> read_file_bytes(const std::string& path)
{
    // Opening at the end makes tellg give the size. A file that cannot be opened gives the same
    // empty vector as an empty file.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::vector<uint8_t> out(size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
    out.resize(size_t(in.gcount()));
    return out;
}

void write_file_bytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

uint32_t le32(const std::vector<uint8_t>& b, size_t o)
{
    // at() throws std::out_of_range when the image is too short. The casts come before the shifts
    // so that a top byte of 0x80 or more is not shifted in a signed int.
    return uint32_t(b.at(o)) | uint32_t(b.at(o + 1)) << 8 | uint32_t(b.at(o + 2)) << 16 | uint32_t(b.at(o + 3)) << 24;
}
uint16_t le16(const std::vector<uint8_t>& b, size_t o) { return uint16_t(b.at(o) | b.at(o + 1) << 8); }
void set_le32(std::vector<uint8_t>& b, size_t o, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.at(o + size_t(i)) = uint8_t(v >> (8 * i));
}
void set_le16(std::vector<uint8_t>& b, size_t o, uint16_t v)
{
    b.at(o) = uint8_t(v);
    b.at(o + 1) = uint8_t(v >> 8);
}

namespace {

struct Img {
    const std::vector<uint8_t>& b;
    uint32_t B, N, k;
    uint64_t gsize;
    // Filled group by group in cfsck; data_ok indexes both by group number, so it may be called
    // only once every group is in.
    std::vector<uint32_t> gblocks, gtable;
    // An address holds the group in its top 8 bits and the block within it in the low 24. With
    // 1024-byte blocks a group spans 16 MiB, so 0x01000005 lies at 16777216 + 5 * 1024 = 16782336.
    size_t off(uint32_t addr) const { return size_t((addr >> 24) * gsize + uint64_t(addr & 0xFFFFFF) * B); }
    bool data_ok(uint32_t a) const
    {
        uint32_t g = a >> 24, i = a & 0xFFFFFF;
        // Blocks 0 to 3 and the gtable[g] blocks after them are metadata, so data starts behind
        // them. The group test comes first because it guards both lookups.
        return g < N && i >= 4 + gtable[g] && i < gblocks[g];
    }
    bool bit(uint32_t a) const
    {
        uint32_t g = a >> 24, i = a & 0xFFFFFF;
        // The bitmap starts at block 2, lowest bit first: block 13 is bit 5 of byte 1. A group of
        // 16 * B blocks needs 2 * B bytes, so it fills blocks 2 and 3. The read is unchecked, so
        // the address must lie inside the image.
        return b[size_t(g * gsize + 2ull * B) + i / 8] >> (i % 8) & 1;
    }
};

} // namespace

size_t cnode_offset(const std::vector<uint8_t>& img, uint32_t number)
{
    uint32_t B = le32(img, 8);
    uint64_t gsize = 16ull * B * B;
    // Cnodes take 128 bytes each, from block 4 on. With 1024-byte blocks there are 8 to a block,
    // so number 9 is slot 1 of block 5: 5 * 1024 + 128 = 5248.
    uint32_t g = number >> 24, idx = number & 0xFFFFFF, per = B / 128;
    return size_t(g * gsize + uint64_t(4 + idx / per) * B + (idx % per) * 128);
}

uint32_t count_used_blocks(const std::string& path)
{
    auto b = read_file_bytes(path);
    uint32_t B = le32(b, 8), N = le32(b, 24);
    uint64_t gsize = 16ull * B * B;
    uint32_t n = 0;
    for (uint32_t g = 0; g < N; ++g) {
        uint32_t blocks = le32(b, size_t(g * gsize + B));
        for (uint32_t i = 0; i < blocks; ++i)
            n += b[size_t(g * gsize + 2ull * B) + i / 8] >> (i % 8) & 1;
    }
    return n;
}

std::vector<std::string> cfsck(const std::string& path, cfsck_options opt)
{
    std::vector<std::string> errs;
    auto fail = [&](const std::string& s) { errs.push_back(s); };
    std::vector<uint8_t> b = read_file_bytes(path);
    if (b.size() < 512 || std::string(reinterpret_cast<const char*>(b.data()), 3) != "CFS") {
        fail("no superblock");
        return errs;
    }
    Img im{b, le32(b, 8), le32(b, 24), le32(b, 8) / 4, 16ull * le32(b, 8) * le32(b, 8), {}, {}};
    if (b.size() < le32(b, 12)) {
        fail("file shorter than container");
        return errs;
    }
    for (uint32_t g = 0; g < im.N; ++g) {
        size_t go = size_t(g * im.gsize);
        if (!std::equal(b.begin(), b.begin() + 512, b.begin() + long(go)))
            fail("superblock copy differs in group " + std::to_string(g));
        im.gblocks.push_back(le32(b, go + im.B));
        im.gtable.push_back(le32(b, go + im.B + 16));
        for (uint32_t i = 0; i < 4 + im.gtable[g]; ++i)
            if (!im.bit(g << 24 | i))
                fail("metadata bit clear");
    }
    // cnodes in use and their blocks
    std::map<uint32_t, uint32_t> owner; // block -> cnode
    std::map<uint32_t, std::pair<uint16_t, uint16_t>> live; // cnode -> links, mode
    std::map<uint32_t, std::vector<uint32_t>> data_of;       // cnode -> data blocks in order
    const uint32_t per = im.B / 128;
    const uint64_t k = im.k;
    for (uint32_t g = 0; g < im.N; ++g) {
        // Slots 0 and 1 of each group are passed over; slot 2 of group 0 is the root directory,
        // where the walk below starts.
        for (uint32_t idx = 2; idx < im.gtable[g] * per; ++idx) {
            uint32_t num = g << 24 | idx;
            size_t co = cnode_offset(b, num);
            uint16_t links = le16(b, co);
            if (!links)
                continue;
            live[num] = {links, le16(b, co + 2)};
            uint32_t size = le32(b, co + 16), bc = le32(b, co + 20);
            // data blocks d from block_count
            auto need = [&](uint64_t d) {
                // Total blocks, pointer blocks included, for d data blocks: 16 are direct, then
                // come 4 trees of one level, 2 of two levels, and three levels for the rest. Each
                // division rounds up because a partly filled pointer block is still a whole block.
                // With k = 256, d = 17 takes 17 + 1 = 18, and d = 1041 takes 1041 + 4 + 2 = 1047.
                uint64_t t = d, r = d > 16 ? d - 16 : 0;
                uint64_t n1 = std::min(r, 4 * k); t += (n1 + k - 1) / k; r -= n1;
                uint64_t n2 = std::min(r, 2 * k * k); t += (n2 + k * k - 1) / (k * k) + (n2 + k - 1) / k; r -= n2;
                uint64_t n3 = r; t += (n3 + k * k * k - 1) / (k * k * k) + (n3 + k * k - 1) / (k * k) + (n3 + k - 1) / k;
                return t;
            };
            uint64_t d = 0;
            // need grows with d, so the first d that reaches block_count is the only candidate.
            // Some counts are never met: need(16) is 16 and need(17) is 18, so 17 is reported.
            while (need(d) < bc)
                ++d;
            if (need(d) != bc) {
                fail("block_count fits no data count: cnode " + std::to_string(num));
                continue;
            }
            if (size > d * im.B)
                fail("size beyond blocks: cnode " + std::to_string(num));
            std::vector<uint32_t>& data = data_of[num];
            // Records a block as held by this cnode. False means the caller must not follow or
            // list the address, as it is out of range or already held; the second case also ends a
            // pointer loop. A clear bitmap bit is reported, but the block still counts as held.
            auto claim = [&](uint32_t a) {
                if (!im.data_ok(a)) {
                    fail("bad block address in cnode " + std::to_string(num));
                    return false;
                }
                if (owner.count(a)) {
                    fail("block held twice: " + std::to_string(a));
                    return false;
                }
                owner[a] = num;
                if (!im.bit(a))
                    fail("held block not marked: " + std::to_string(a));
                return true;
            };
            std::function<void(uint32_t, int, uint64_t)> tree = [&](uint32_t a, int level, uint64_t count) {
                if (!claim(a))
                    return;
                // sub is how many data blocks one child covers, k to the power level - 1. With k =
                // 256, a two-level tree of 300 blocks has two children, covering 256 and 44.
                uint64_t sub = 1;
                for (int i = 1; i < level; ++i)
                    sub *= k;
                for (uint64_t i = 0; i * sub < count; ++i) {
                    uint32_t child = le32(b, im.off(a) + 4 * i);
                    if (level == 1) {
                        if (claim(child))
                            data.push_back(child);
                    } else {
                        tree(child, level - 1, std::min(sub, count - i * sub));
                    }
                }
            };
            uint64_t r = d;
            for (uint64_t i = 0; i < std::min<uint64_t>(r, 16); ++i)
                if (claim(le32(b, co + 24 + 4 * i)))
                    data.push_back(le32(b, co + 24 + 4 * i));
            r -= std::min<uint64_t>(r, 16);
            // The 16 direct pointers start at byte 24, so the four one-level roots follow at 24 +
            // 64 = 88, the two-level pair at 104 and the three-level pair at 112.
            const size_t ptr_off[4] = {0, 88, 104, 112};
            uint64_t caps[4] = {16, 4 * k, 2 * k * k, 2 * k * k * k};
            for (int l = 1; l <= 3 && r > 0; ++l) {
                uint64_t n = std::min(r, caps[l]), span = 1;
                for (int i = 0; i < l; ++i)
                    span *= k;
                for (uint64_t p = 0; p * span < n; ++p)
                    tree(le32(b, co + ptr_off[l] + 4 * p), l, std::min(span, n - p * span));
                r -= n;
            }
        }
    }
    if (!opt.allow_leaks) {
        for (uint32_t g = 0; g < im.N; ++g)
            for (uint32_t i = 4 + im.gtable[g]; i < im.gblocks[g]; ++i)
                if (im.bit(g << 24 | i) && !owner.count(g << 24 | i))
                    fail("block marked but unused: " + std::to_string(g << 24 | i));
    }
    // directory tree: names per cnode
    std::map<uint32_t, uint32_t> names;
    std::set<uint32_t> seen;
    std::function<void(uint32_t, int)> walk = [&](uint32_t dir, int depth) {
        // A directory is read only once, so a name that leads back to an ancestor cannot make the
        // walk loop. The caller has already counted the name itself.
        if (depth > 64 || !seen.insert(dir).second)
            return;
        size_t co = cnode_offset(b, dir);
        uint32_t size = le32(b, co + 16);
        const auto& blocks = data_of[dir];
        const std::string where = " in directory " + std::to_string(dir);
        // The used part of a directory: whole blocks, one 512-byte first chunk, or, in blocks a
        // 16-bit record length cannot span, a whole number of 512-byte chunks.
        if (size == 0 || size > uint64_t(blocks.size()) * im.B ||
            (size % im.B != 0 && !(size == 512 && blocks.size() >= 1) && !(im.B > 65024 && size % 512 == 0)))
            fail("directory size " + std::to_string(size) + where);
        uint64_t passed = 0;
        bool first = true;
        std::set<std::string> listed;
        for (uint32_t blk : blocks) {
            uint32_t off = 0;
            const uint32_t used = uint32_t(std::min<uint64_t>(im.B, size > passed ? size - passed : 0));
            if (used == 0)
                break;
            while (off < used) {
                size_t ro = im.off(blk) + off;
                uint32_t cn = le32(b, ro);
                uint16_t rl = le16(b, ro + 4);
                uint8_t nl = b[ro + 7];
                // A length of 0 would keep the loop in place for good, and without a usable length
                // the next record cannot be found, so the rest of this directory is given up.
                if (rl < 8 || off + rl > used) {
                    fail("bad rec_len" + where);
                    return;
                }
                std::string name(reinterpret_cast<const char*>(&b[ro + 8]), nl);
                if (first && (name != "." || cn != dir))
                    fail("directory does not start with '.': " + std::to_string(dir));
                first = false;
                // A reader lists every record that holds its name, whatever its cnode; one that
                // cannot hold it ends the listing there.
                if (uint32_t(nl) + 8 >= rl)
                    fail("record cannot hold its name" + where);
                else if (cn == 0)
                    fail("removed name '" + name + "' still listed" + where);
                else if (!listed.insert(name).second)
                    fail("name '" + name + "' twice" + where);
                if (cn != 0 && name != "." && name != "..") {
                    if (!live.count(cn))
                        fail("name '" + name + "' for a free cnode");
                    ++names[cn];
                    if (live.count(cn) && (live[cn].second & 0x8000))
                        walk(cn, depth + 1);
                }
                off += rl;
            }
            passed += used;
        }
    };
    walk(2, 0);
    for (auto& [cn, lm] : live) {
        // One link is due for each name, and one more for a directory: a file with two names has
        // 2, and so has a directory named once. No counted name leads to the root in a sound tree,
        // so its 2 is set directly.
        uint32_t want = names[cn] + ((lm.second & 0x8000) ? 1u : 0u);
        if (cn == 2)
            want = 2;
        // The options excuse only surplus links; too few links are reported whatever the options
        // say.
        if (lm.first != want && !((opt.allow_leaks || opt.allow_unnamed) && lm.first > want))
            fail("links " + std::to_string(lm.first) + " but " + std::to_string(want) + " names: cnode " +
                 std::to_string(cn));
    }
    return errs;
}

namespace {

// One container read as the format describes it, for cfs_tree.
struct Reader {
    std::vector<uint8_t> b;
    uint32_t B = 0, k = 0;
    uint64_t gsize = 0;
    uint32_t N = 0;
    std::vector<uint32_t> gblocks, gtable;

    bool data_ok(uint32_t a) const
    {
        uint32_t g = a >> 24, i = a & 0xFFFFFF;
        return g < N && i >= 4 + gtable[g] && i < gblocks[g];
    }
    size_t off(uint32_t a) const { return size_t((a >> 24) * gsize + uint64_t(a & 0xFFFFFF) * B); }
    uint64_t pw(int e) const
    {
        uint64_t r = 1;
        while (e-- > 0)
            r *= k;
        return r;
    }
    // Address of data block i of cnode at co (levels and digits as the format gives them).
    uint32_t block_of(size_t co, uint64_t i) const
    {
        if (i < 16)
            return le32(b, co + 24 + 4 * i);
        // With k = 256, position 300 becomes 284 here. That is below the 1024 blocks of the
        // one-level trees, so root 284 / 256 = 1 is taken, then entry 284 % 256 = 28 of its block.
        i -= 16;
        const size_t ptrs[4] = {0, 88, 104, 112};
        const uint64_t caps[4] = {16, 4 * pw(1), 2 * pw(2), 2 * pw(3)};
        for (int l = 1; l <= 3; ++l) {
            if (i >= caps[l]) {
                i -= caps[l];
                continue;
            }
            uint32_t a = le32(b, co + ptrs[l] + 4 * (i / pw(l)));
            for (int d = l - 1; d >= 0; --d) {
                // The 0 returned is a metadata address, so data_ok in contents turns it down and
                // the whole read fails.
                if (!data_ok(a))
                    return 0;
                a = le32(b, off(a) + 4 * ((i / pw(d)) % k));
            }
            return a;
        }
        return 0;
    }
    // The file's bytes (its size, from its data blocks); false when a block is out of range.
    bool contents(uint32_t cnode, std::string& out) const
    {
        size_t co = cnode_offset(b, cnode);
        uint32_t size = le32(b, co + 16);
        out.clear();
        for (uint64_t i = 0; uint64_t(out.size()) < size; ++i) {
            uint32_t a = block_of(co, i);
            if (!data_ok(a))
                return false;
            size_t n = std::min<size_t>(B, size - out.size());
            out.append(reinterpret_cast<const char*>(&b[off(a)]), n);
        }
        return true;
    }
};

} // namespace

std::map<std::string, std::string> cfs_tree(const std::string& path)
{
    std::map<std::string, std::string> tree;
    Reader r;
    r.b = read_file_bytes(path);
    if (r.b.size() < 512)
        return tree;
    r.B = le32(r.b, 8);
    r.N = le32(r.b, 24);
    r.k = r.B / 4;
    r.gsize = 16ull * r.B * r.B;
    // The group has 8 bits in a block address, hence at most 256 groups. A block size below 128
    // would make cnode_offset divide by zero.
    if (r.B < 512 || r.N == 0 || r.N > 256)
        return tree;
    for (uint32_t g = 0; g < r.N; ++g) {
        size_t go = size_t(g * r.gsize);
        if (go + r.B + 20 > r.b.size())
            return tree;
        r.gblocks.push_back(le32(r.b, go + r.B));
        r.gtable.push_back(le32(r.b, go + r.B + 16));
    }
    std::set<uint32_t> seen;
    std::function<void(uint32_t, const std::string&, int)> list = [&](uint32_t dir, const std::string& prefix,
                                                                       int depth) {
        std::string bytes;
        // A directory met a second time, nested too deep or with a block out of range gets this
        // marker, which replaces the "<dir>" value its caller stored just before.
        if (depth > 64 || !seen.insert(dir).second || !r.contents(dir, bytes)) {
            tree[prefix] = "<unreadable>";
            return;
        }
        // The listing: from position 0, each record that holds its name counts; one that
        // cannot, or the end of the directory's bytes, ends it.
        for (size_t pos = 0; pos + 8 <= bytes.size();) {
            auto u8 = [&](size_t o) { return uint8_t(bytes[o]); };
            uint32_t cn = uint32_t(u8(pos)) | uint32_t(u8(pos + 1)) << 8 | uint32_t(u8(pos + 2)) << 16 |
                          uint32_t(u8(pos + 3)) << 24;
            uint32_t rl = uint32_t(u8(pos + 4)) | uint32_t(u8(pos + 5)) << 8;
            uint32_t nl = u8(pos + 7);
            // Passing this test means rl is at least 9, so pos moves forward with each record and
            // the loop ends.
            if (!(nl + 8 < rl) || pos + 8 + nl + 1 > bytes.size())
                break;
            std::string name = bytes.substr(pos + 8, nl);
            pos += rl;
            if (name == "." || name == "..")
                continue;
            std::string p = prefix + name;
            uint16_t mode = cn ? le16(r.b, cnode_offset(r.b, cn) + 2) : 0;
            if (cn && (mode & 0x8000)) {
                tree[p + "/"] = "<dir>";
                list(cn, p + "/", depth + 1);
            } else {
                std::string data;
                tree[p] = cn && r.contents(cn, data) ? data : "<unreadable>";
            }
        }
    };
    list(2, "/", 0);
    return tree;
}
