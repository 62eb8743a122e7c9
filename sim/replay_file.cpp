// The recorded-game file. Layout (little-endian):
//   magic[8], u16 version, u16 0, the start (fixed fields with the world's tick count, then u32 unpacked and u32 packed
//   length and the packed world image), then records, each a kind byte:
//     1 frame: u16 mask of the records that differ from the previous frame's, those records
//       (8 bytes each), u16 event count, each event: code, arg, length (<= the largest event record of
//       system/event_records.h, 100), payload bytes;
//     2 hash:  u32 tick, u64 hash (ticks strictly rising, none past the frames read);
//     3 view:  u8 camera mode of the frames that follow;
//     5 request: u32 tick, u8 value: the mission's end request set between ticks (ticks strictly
//       rising, none past the tick after the frames read);
//     4 end:   u32 ticks (the last frame's ticks may end part way), i32 score, i32 time, u8 outcome, u64 hash; the last record;
//   u32 check word: FNV-1a over every byte before it.
#include "sim/replay_file.h"

#include "core/core.h"
#include "pack/zeropack.h"
#include "sim/sim_step.h"
#include "system/bytes.h"
#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint8_t REC_FRAME = 1, REC_HASH = 2, REC_VIEW = 3, REC_END = 4, REC_REQUEST = 5;
constexpr size_t START_FIXED = 4 * 8 + 2 + 4 + 8; // flags .. time limit, team, camera, interval, hash

uint32_t check_word(const uint8_t* p, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

struct out_bytes {
    std::vector<uint8_t>& b;
    void u8(uint8_t v) { b.push_back(v); }
    void u16(uint16_t v)
    {
        uint8_t t[2];
        put_le16(t, v);
        b.insert(b.end(), t, t + 2);
    }
    void u32(uint32_t v)
    {
        uint8_t t[4];
        put_le32(t, v);
        b.insert(b.end(), t, t + 4);
    }
    void u64(uint64_t v)
    {
        u32(uint32_t(v));
        u32(uint32_t(v >> 32));
    }
    void raw(const void* p, size_t n)
    {
        const uint8_t* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
    }
};

// Bounded reads: every get first checks the bytes left; a short read sets `fault` and returns 0.
struct in_bytes {
    const uint8_t* p;
    size_t left;
    bool fault = false;
    bool take(size_t n)
    {
        if (fault || n > left) {
            fault = true;
            return false;
        }
        return true;
    }
    uint8_t u8()
    {
        if (!take(1))
            return 0;
        --left;
        return *p++;
    }
    uint16_t u16()
    {
        if (!take(2))
            return 0;
        const uint16_t v = get_le16(p);
        p += 2, left -= 2;
        return v;
    }
    uint32_t u32()
    {
        if (!take(4))
            return 0;
        const uint32_t v = get_le32(p);
        p += 4, left -= 4;
        return v;
    }
    uint64_t u64()
    {
        const uint64_t lo = u32();
        return lo | uint64_t(u32()) << 32;
    }
    bool raw(void* to, size_t n)
    {
        if (!take(n))
            return false;
        std::memcpy(to, p, n);
        p += n, left -= n;
        return true;
    }
};

void put_record(out_bytes& o, const input_record& r)
{
    o.raw(r.axis, 6);
    o.u8(r.buttons);
    o.u8(r.misc);
}

void get_record(in_bytes& in, input_record& r)
{
    in.raw(r.axis, 6);
    r.buttons = in.u8();
    r.misc = in.u8();
}

bool same(const input_record& a, const input_record& b)
{
    return std::memcmp(a.axis, b.axis, 6) == 0 && a.buttons == b.buttons && a.misc == b.misc;
}

bool fail(std::string* why, const char* text)
{
    if (why)
        *why = text;
    return false;
}

} // namespace

static_assert(REPLAY_FRAME_EVENTS_MAX == uint32_t(EVENT_QUEUE_SIZE));
static_assert(uint64_t(REPLAY_FRAMES_MAX) * INPUT_TICKS_PER_FRAME < UINT32_MAX);

void replay_event_add(replay_file& r, const replay_event& e)
{
    const uint8_t length = e.length < REPLAY_EVENT_PAYLOAD_MAX ? e.length : uint8_t(REPLAY_EVENT_PAYLOAD_MAX);
    r.event_bytes.push_back(e.code);
    r.event_bytes.push_back(e.arg);
    r.event_bytes.push_back(length);
    r.event_bytes.insert(r.event_bytes.end(), e.payload, e.payload + length);
}

bool replay_event_next(const replay_file& r, size_t& at, replay_event& e)
{
    const std::vector<uint8_t>& b = r.event_bytes;
    if (at > b.size() || b.size() - at < 3)
        return false;
    const uint8_t length = b[at + 2];
    if (length > REPLAY_EVENT_PAYLOAD_MAX || b.size() - at - 3 < length)
        return false;
    e = replay_event{};
    e.code = b[at];
    e.arg = b[at + 1];
    e.length = length;
    std::memcpy(e.payload, b.data() + at + 3, length);
    at += 3 + size_t(length);
    return true;
}

std::vector<replay_event> replay_events(const replay_file& r)
{
    std::vector<replay_event> all;
    size_t at = 0;
    replay_event e;
    while (replay_event_next(r, at, e))
        all.push_back(e);
    return all;
}

std::vector<uint8_t> replay_encode(const replay_file& r)
{
    std::vector<uint8_t> bytes;
    out_bytes o{bytes};
    o.raw(REPLAY_MAGIC, sizeof REPLAY_MAGIC);
    o.u16(REPLAY_VERSION);
    o.u16(0);
    const replay_start& s = r.start;
    o.u32(s.game_flags);
    o.u32(uint32_t(s.mission));
    o.u32(uint32_t(s.side));
    o.u32(uint32_t(s.level));
    o.u32(uint32_t(s.own_slot));
    o.u32(uint32_t(s.kill_limit));
    o.u32(s.time_limit_ticks);
    o.u32(s.hash_interval);
    o.u8(s.team_play);
    o.u8(s.camera_mode);
    o.u32(s.start_tick);
    o.u64(s.start_hash);
    o.u32(s.image_length);
    o.u32(uint32_t(s.packed_image.size()));
    o.raw(s.packed_image.data(), s.packed_image.size());

    input_record previous[16] = {};
    uint8_t camera = s.camera_mode;
    size_t h = 0, q = 0;
    auto requests_to = [&](uint64_t tick) {
        for (; q < r.requests.size() && r.requests[q].tick <= tick; ++q) {
            o.u8(REC_REQUEST);
            o.u32(r.requests[q].tick);
            o.u8(r.requests[q].value);
        }
    };
    for (size_t k = 0; k < r.frames.size(); ++k) {
        const replay_frame& f = r.frames[k];
        requests_to(uint64_t(k) * INPUT_TICKS_PER_FRAME + 1);
        if (f.camera_mode != camera) {
            o.u8(REC_VIEW);
            o.u8(f.camera_mode);
            camera = f.camera_mode;
        }
        o.u8(REC_FRAME);
        uint16_t mask = 0;
        for (int p = 0; p < 16; ++p)
            if (!same(f.records[p], previous[p]))
                mask = uint16_t(mask | 1u << p);
        o.u16(mask);
        for (int p = 0; p < 16; ++p)
            if (mask & (1u << p))
                put_record(o, f.records[p]);
        std::memcpy(previous, f.records, sizeof previous);
        // Only whole events are written, and the count says how many.
        const size_t count_at = bytes.size();
        o.u16(0);
        uint16_t written = 0;
        size_t at = f.first_event;
        replay_event ev;
        for (uint32_t e = 0; e < f.event_count && replay_event_next(r, at, ev); ++e, ++written) {
            o.u8(ev.code);
            o.u8(ev.arg);
            o.u8(ev.length);
            o.raw(ev.payload, ev.length);
        }
        put_le16(bytes.data() + count_at, written);
        const uint64_t ticks = uint64_t(k + 1) * INPUT_TICKS_PER_FRAME;
        for (; h < r.hashes.size() && r.hashes[h].tick <= ticks; ++h) {
            o.u8(REC_HASH);
            o.u32(r.hashes[h].tick);
            o.u64(r.hashes[h].hash);
        }
    }
    requests_to(UINT64_MAX);
    o.u8(REC_END);
    o.u32(r.end.ticks);
    o.u32(uint32_t(r.end.score));
    o.u32(uint32_t(r.end.time));
    o.u8(r.end.outcome);
    o.u64(r.end.hash);
    o.u32(check_word(bytes.data(), bytes.size()));
    return bytes;
}

bool replay_decode(const uint8_t* data, size_t size, replay_file& out, std::string* why)
{
    out = replay_file{};
    if (!data || size < sizeof REPLAY_MAGIC || std::memcmp(data, REPLAY_MAGIC, sizeof REPLAY_MAGIC) != 0)
        return fail(why, "not a recorded game");
    if (size > REPLAY_FILE_MAX)
        return fail(why, "too large for a recorded game");
    in_bytes in{data + sizeof REPLAY_MAGIC, size - sizeof REPLAY_MAGIC};
    const uint16_t version = in.u16();
    in.u16();
    if (in.fault)
        return fail(why, "cut short");
    if (version != REPLAY_VERSION) {
        // Named with the version this game reads: a file of another build's format says which.
        const std::string text = "recording format " + std::to_string(version) + " (this game reads " +
                                 std::to_string(REPLAY_VERSION) + ")";
        return fail(why, text.c_str());
    }
    // The check word covers everything before it: a damaged byte anywhere is found before any
    // record is believed.
    if (size < sizeof REPLAY_MAGIC + 4 + START_FIXED + 8 + 4)
        return fail(why, "cut short");
    if (get_le32(data + size - 4) != check_word(data, size - 4))
        return fail(why, "damaged or cut short (check word differs)");
    in.left -= 4; // the check word is not a record

    replay_start& s = out.start;
    s.game_flags = in.u32();
    s.mission = int32_t(in.u32());
    s.side = int32_t(in.u32());
    s.level = int32_t(in.u32());
    s.own_slot = int32_t(in.u32());
    s.kill_limit = int32_t(in.u32());
    s.time_limit_ticks = in.u32();
    s.hash_interval = in.u32();
    s.team_play = in.u8();
    s.camera_mode = in.u8();
    s.start_tick = in.u32();
    s.start_hash = in.u64();
    s.image_length = in.u32();
    const uint32_t packed = in.u32();
    if (in.fault)
        return fail(why, "cut short");
    // The camera indexes the world's camera table; the mission the campaign's tables (0: none).
    if (s.hash_interval == 0 || s.own_slot < -1 || s.own_slot >= 16 || s.team_play > 1 ||
        s.level < 0 || s.level >= LEVEL_COUNT || s.kill_limit < 0 ||
        s.camera_mode >= CAMERA_COUNT || (s.game_flags & ~0x1Fu) != 0 || s.mission < 0 || s.mission > 24 ||
        (s.side != 0 && s.side != 1))
        return fail(why, "damaged start record");
    if (s.image_length == 0 || s.image_length > REPLAY_IMAGE_MAX || packed == 0 || packed > in.left ||
        packed > zero_pack_bound(s.image_length))
        return fail(why, "damaged world image");
    s.packed_image.assign(in.p, in.p + packed);
    in.p += packed, in.left -= packed;

    input_record previous[16] = {};
    uint8_t camera = s.camera_mode;
    uint32_t last_hash_tick = 0;
    bool ended = false;
    while (in.left > 0 && !ended) {
        const uint8_t kind = in.u8();
        switch (kind) {
        case REC_FRAME: {
            if (out.frames.size() >= REPLAY_FRAMES_MAX)
                return fail(why, "too many frames");
            replay_frame f;
            const uint16_t mask = in.u16();
            std::memcpy(f.records, previous, sizeof previous);
            for (int p = 0; p < 16; ++p)
                if (mask & (1u << p))
                    get_record(in, f.records[p]);
            std::memcpy(previous, f.records, sizeof previous);
            f.camera_mode = camera;
            f.first_event = uint32_t(out.event_bytes.size());
            f.event_count = in.u16();
            // Each event takes at least 3 bytes: a count beyond what is left is damage; a frame's
            // events were all in the live queue at once.
            if (in.fault || f.event_count > in.left / 3)
                return fail(why, "damaged frame record");
            if (f.event_count > REPLAY_FRAME_EVENTS_MAX)
                return fail(why, "more events in a frame than the game holds");
            const uint8_t* first = in.p;
            for (uint32_t e = 0; e < f.event_count; ++e) {
                in.u8();
                in.u8();
                const uint8_t length = in.u8();
                if (length > REPLAY_EVENT_PAYLOAD_MAX)
                    return fail(why, "damaged event record");
                if (!in.take(length))
                    return fail(why, "damaged frame record");
                in.p += length, in.left -= length;
                if (in.fault)
                    return fail(why, "damaged frame record");
            }
            out.event_bytes.insert(out.event_bytes.end(), first, in.p);
            out.frames.push_back(f);
            break;
        }
        case REC_HASH: {
            replay_hash h;
            h.tick = in.u32();
            h.hash = in.u64();
            if (in.fault || h.tick <= last_hash_tick || uint64_t(h.tick) > uint64_t(out.frames.size()) * INPUT_TICKS_PER_FRAME)
                return fail(why, "damaged hash record");
            last_hash_tick = h.tick;
            out.hashes.push_back(h);
            break;
        }
        case REC_REQUEST: {
            replay_request q;
            q.tick = in.u32();
            q.value = in.u8();
            const uint32_t last = out.requests.empty() ? 0 : out.requests.back().tick;
            if (in.fault || q.tick <= last || uint64_t(q.tick) > uint64_t(out.frames.size()) * INPUT_TICKS_PER_FRAME + 1)
                return fail(why, "damaged request record");
            out.requests.push_back(q);
            break;
        }
        case REC_VIEW:
            camera = in.u8();
            if (camera >= CAMERA_COUNT)
                return fail(why, "damaged view record");
            break;
        case REC_END:
            out.end.ticks = in.u32();
            out.end.score = int32_t(in.u32());
            out.end.time = int32_t(in.u32());
            out.end.outcome = in.u8();
            out.end.hash = in.u64();
            // The last frame may have ended part way: its first tick at least ran.
            if (in.fault || uint64_t(out.end.ticks) > uint64_t(out.frames.size()) * INPUT_TICKS_PER_FRAME ||
                uint64_t(out.end.ticks) + INPUT_TICKS_PER_FRAME <= uint64_t(out.frames.size()) * INPUT_TICKS_PER_FRAME ||
                out.end.outcome > 3)
                return fail(why, "damaged end record");
            ended = true;
            break;
        default: return fail(why, "damaged: unknown record");
        }
        if (in.fault)
            return fail(why, "cut short");
    }
    if (!ended)
        return fail(why, "cut short (no end record)");
    if (in.left != 0)
        return fail(why, "damaged: bytes after the end record");
    return true;
}

namespace {

bool fail_errno(std::string* why, const char* text, int err)
{
    if (why)
        *why = std::string(text) + " (" + std::strerror(err) + ")";
    return false;
}

std::string part_path(const char* path) { return std::string(path) + ".part"; }

} // namespace

bool replay_load(const char* path, replay_file& out, std::string* why)
{
    // Not blocking: a FIFO or a device would wait in open() for a writer (refused below).
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fail_errno(why, "cannot be opened", errno);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(why, "is not a file");
    }
    if (uint64_t(st.st_size) > REPLAY_FILE_MAX) {
        ::close(fd);
        return fail(why, "too large for a recorded game");
    }
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(size_t(st.st_size));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return fail(why, "too large for the memory left");
    }
    size_t got = 0;
    int err = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    ::close(fd);
    if (got != bytes.size())
        return err ? fail_errno(why, "cannot be read", err) : fail(why, "cannot be read (it changed while read)");
    try {
        return replay_decode(bytes.data(), bytes.size(), out, why);
    } catch (const std::bad_alloc&) {
        out = replay_file{};
        return fail(why, "too large for the memory left");
    }
}

void replay_part_remove(const char* path)
{
    struct stat st{};
    const std::string temp = part_path(path);
    // Only a file: whatever else has that name is not ours.
    if (::lstat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        ::unlink(temp.c_str());
}

bool replay_save(const char* path, const replay_file& r, std::string* why)
{
    std::vector<uint8_t> bytes;
    try {
        bytes = replay_encode(r);
    } catch (const std::bad_alloc&) {
        return fail(why, "cannot be written (out of memory)");
    }
    const std::string temp = part_path(path);
    struct stat st{};
    if (::lstat(path, &st) == 0 && S_ISDIR(st.st_mode))
        return fail(why, "cannot be written (it is a folder)");
    // What is in the temporary file's place (a stale file, a FIFO that would block the open, a
    // link) is replaced; a folder there is not ours to remove.
    const int fd = plat_create_fresh(temp);
    if (fd < 0 && errno == EISDIR)
        return fail(why, ("cannot be written (" + temp + " is a folder)").c_str());
    if (fd < 0)
        return fail_errno(why, "cannot be written", errno);
    size_t put = 0;
    int err = 0;
    while (put < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        put += size_t(n);
    }
    // On disk before the name points at it: a crash leaves the old file or the whole new one.
    if (!err && ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && !err)
        err = errno;
    if (!err && std::rename(temp.c_str(), path) != 0)
        err = errno;
    if (err) {
        ::unlink(temp.c_str());
        return fail_errno(why, "cannot be written", err);
    }
    // The rename itself on disk.
    std::string dir = path;
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool replay_image(const replay_start& s, std::vector<uint8_t>& image, std::string* why)
{
    if (s.image_length == 0 || s.image_length > REPLAY_IMAGE_MAX || s.packed_image.empty())
        return fail(why, "damaged world image");
    // Unpacked in place: the buffer holds the packed bytes first and has room for the image.
    const size_t room = s.image_length > s.packed_image.size() ? s.image_length : s.packed_image.size();
    image.assign(room, 0);
    std::memcpy(image.data(), s.packed_image.data(), s.packed_image.size());
    const int64_t n = zero_unpack(image.data(), s.packed_image.size(), image.size());
    // Padding bits of the last packed byte may add up to 7 zero bytes past the image.
    if (n < int64_t(s.image_length) || n > int64_t(s.image_length) + 7)
        return fail(why, "damaged world image");
    for (int64_t k = s.image_length; k < n; ++k)
        if (image[size_t(k)] != 0)
            return fail(why, "damaged world image");
    image.resize(s.image_length);
    return true;
}
