// The recorded-game file: what is written reads back the same, and damaged, cut short or foreign
// files are refused with a reason (every prefix and every flipped byte of a file among them).
#include "pack/zeropack.h"
#include "sim/replay_file.h"
#include "tests/support/in_the_way.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// The image: 300 bytes, mostly zero, packed as the snapshot code packs it.
replay_start small_start()
{
    replay_start s;
    s.game_flags = 0x08;
    s.mission = 3;
    s.side = 1;
    s.level = 7;
    s.own_slot = 2;
    s.kill_limit = 10;
    s.time_limit_ticks = 6000;
    s.team_play = 1;
    s.camera_mode = 2;
    s.hash_interval = 4;
    s.start_hash = 0x1122334455667788ull;
    s.start_tick = 123456;
    std::vector<uint8_t> image(zero_pack_bound(300), 0);
    for (int k = 0; k < 300; k += 37)
        image[size_t(k)] = uint8_t(k + 1);
    const int64_t packed = zero_pack(image.data(), 300, image.size());
    EXPECT_GT(packed, 0);
    s.image_length = 300;
    s.packed_image.assign(image.begin(), image.begin() + packed);
    return s;
}

replay_file sample()
{
    replay_file r;
    r.start = small_start();
    for (int k = 0; k < 6; ++k) {
        replay_frame f;
        f.records[0].axis[5] = int8_t(k < 3 ? 100 : -20);
        f.records[3].buttons = uint8_t(k & 1);
        f.records[15].misc = uint8_t(k == 4 ? 0x80 : 0);
        f.camera_mode = uint8_t(k < 2 ? 2 : 5);
        f.first_event = uint32_t(r.event_bytes.size());
        if (k == 1 || k == 4) {
            replay_event e;
            e.code = uint8_t(k == 1 ? 17 : 1);
            e.arg = uint8_t(k);
            e.length = uint8_t(k == 1 ? 72 : 0);
            for (int b = 0; b < e.length; ++b)
                e.payload[b] = uint8_t(b * 3 + 1);
            replay_event_add(r, e);
            f.event_count = 1;
        }
        r.frames.push_back(f);
    }
    for (uint32_t t = 4; t <= 24; t += 4)
        r.hashes.push_back({t, 0xABCD0000ull + t});
    r.requests = {{9, 2}, {25, 0}};
    r.end = {24, 2000, 4321, 2, 0xFEEDull};
    return r;
}

uint32_t fnv32(const uint8_t* p, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

// A byte string with its check word made right again, so only the content fault is left.
std::vector<uint8_t> resealed(std::vector<uint8_t> b)
{
    const uint32_t c = fnv32(b.data(), b.size() - 4);
    for (int k = 0; k < 4; ++k)
        b[b.size() - 4 + size_t(k)] = uint8_t(c >> (8 * k));
    return b;
}

bool refused(const std::vector<uint8_t>& b, std::string* why = nullptr)
{
    replay_file out;
    std::string w;
    const bool ok = replay_decode(b.data(), b.size(), out, &w);
    if (why)
        *why = w;
    return !ok && !w.empty();
}

// Offsets of the layout: magic 8, version 2, 2, start fixed fields 46, lengths 8, image.
constexpr size_t IMAGE_AT = 8 + 4 + 46 + 8;

TEST(ReplayFile, WhatIsWrittenReadsBackTheSame)
{
    const replay_file r = sample();
    const std::vector<uint8_t> bytes = replay_encode(r);
    ASSERT_EQ(0, std::memcmp(bytes.data(), REPLAY_MAGIC, 8));
    replay_file back;
    std::string why;
    ASSERT_TRUE(replay_decode(bytes.data(), bytes.size(), back, &why)) << why;
    EXPECT_EQ(back.start.game_flags, r.start.game_flags);
    EXPECT_EQ(back.start.mission, 3);
    EXPECT_EQ(back.start.side, 1);
    EXPECT_EQ(back.start.level, 7);
    EXPECT_EQ(back.start.own_slot, 2);
    EXPECT_EQ(back.start.kill_limit, 10);
    EXPECT_EQ(back.start.time_limit_ticks, 6000u);
    EXPECT_EQ(back.start.team_play, 1);
    EXPECT_EQ(back.start.start_hash, r.start.start_hash);
    EXPECT_EQ(back.start.start_tick, 123456u);
    EXPECT_EQ(back.start.packed_image, r.start.packed_image);
    ASSERT_EQ(back.frames.size(), r.frames.size());
    for (size_t k = 0; k < r.frames.size(); ++k) {
        EXPECT_EQ(0, std::memcmp(back.frames[k].records, r.frames[k].records, sizeof r.frames[k].records)) << k;
        EXPECT_EQ(back.frames[k].camera_mode, r.frames[k].camera_mode) << k;
        EXPECT_EQ(back.frames[k].event_count, r.frames[k].event_count) << k;
        size_t at_a = back.frames[k].first_event, at_b = r.frames[k].first_event;
        for (uint32_t e = 0; e < r.frames[k].event_count; ++e) {
            replay_event a, b;
            ASSERT_TRUE(replay_event_next(back, at_a, a));
            ASSERT_TRUE(replay_event_next(r, at_b, b));
            EXPECT_EQ(a.code, b.code);
            EXPECT_EQ(a.arg, b.arg);
            EXPECT_EQ(0, std::memcmp(a.payload, b.payload, sizeof a.payload));
        }
    }
    ASSERT_EQ(back.hashes.size(), r.hashes.size());
    for (size_t k = 0; k < r.hashes.size(); ++k)
        EXPECT_EQ(back.hashes[k].hash, r.hashes[k].hash);
    ASSERT_EQ(back.requests.size(), 2u);
    EXPECT_EQ(back.requests[0].tick, 9u);
    EXPECT_EQ(back.requests[0].value, 2);
    EXPECT_EQ(back.requests[1].tick, 25u);
    EXPECT_EQ(back.end.ticks, 24u);
    EXPECT_EQ(back.end.score, 2000);
    EXPECT_EQ(back.end.time, 4321);
    EXPECT_EQ(back.end.outcome, 2);
    EXPECT_EQ(back.end.hash, 0xFEEDull);

    // The world image unpacks to what was packed.
    std::vector<uint8_t> image;
    ASSERT_TRUE(replay_image(back.start, image, &why)) << why;
    ASSERT_EQ(image.size(), 300u);
    for (size_t k = 0; k < 300; ++k)
        EXPECT_EQ(image[k], k % 37 == 0 ? uint8_t(k + 1) : 0) << k;
}

TEST(ReplayFile, AFrameLikeThePreviousCostsFiveBytes)
{
    // Kind byte, an empty mask and no events: a game where nothing changes stays small.
    replay_file r = sample();
    const size_t before = replay_encode(r).size();
    replay_frame same = r.frames.back();
    same.event_count = 0;
    same.first_event = uint32_t(r.event_bytes.size());
    r.frames.push_back(same);
    r.end.ticks += 4;
    EXPECT_EQ(replay_encode(r).size(), before + 5);
}

TEST(ReplayFile, EveryPrefixAndEveryFlippedByteIsRefused)
{
    const std::vector<uint8_t> bytes = replay_encode(sample());
    for (size_t n = 0; n < bytes.size(); ++n) {
        const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + ptrdiff_t(n));
        EXPECT_TRUE(refused(cut)) << "prefix of " << n;
    }
    for (size_t k = 0; k < bytes.size(); ++k) {
        std::vector<uint8_t> b = bytes;
        b[k] ^= 0x10;
        EXPECT_TRUE(refused(b)) << "byte " << k;
    }
}

TEST(ReplayFile, DamagedContentIsRefusedWithItsReason)
{
    const std::vector<uint8_t> good = replay_encode(sample());
    const size_t records = IMAGE_AT + sample().start.packed_image.size();
    const size_t end_record = good.size() - 4 - 22;
    struct damage {
        const char* name;
        std::vector<uint8_t> (*make)(std::vector<uint8_t>, size_t records, size_t end_record);
        std::string reason; // what the reason holds
    };
    // A file of the next format is refused, naming its version and the one this game reads.
    const std::string next_format = "recording format " + std::to_string(REPLAY_VERSION + 1) + " (this game reads " +
                                    std::to_string(REPLAY_VERSION) + ")";
    const damage cases[] = {
        {"foreign file", [](std::vector<uint8_t> b, size_t, size_t) { b[0] = 'X'; return b; }, "not a recorded game"},
        {"next version", [](std::vector<uint8_t> b, size_t, size_t) { b[8] = REPLAY_VERSION + 1; return resealed(b); }, next_format},
        {"hash interval 0", [](std::vector<uint8_t> b, size_t, size_t) { std::memset(&b[12 + 28], 0, 4); return resealed(b); }, "start"},
        {"own slot 16", [](std::vector<uint8_t> b, size_t, size_t) { b[12 + 16] = 16; return resealed(b); }, "start"},
        {"mission 25", [](std::vector<uint8_t> b, size_t, size_t) { b[12 + 4] = 25; return resealed(b); }, "start"},
        {"side 2", [](std::vector<uint8_t> b, size_t, size_t) { b[12 + 8] = 2; return resealed(b); }, "start"},
        {"an unknown mode flag", [](std::vector<uint8_t> b, size_t, size_t) { b[12] |= 0x20; return resealed(b); }, "start"},
        {"level past the table", [](std::vector<uint8_t> b, size_t, size_t) { b[12 + 12] = 0xFF, b[12 + 15] = 0x7F; return resealed(b); }, "start"},
        {"kill limit below 0", [](std::vector<uint8_t> b, size_t, size_t) { b[12 + 23] = 0x80; return resealed(b); }, "start"},
        {"start camera past the table", [](std::vector<uint8_t> b, size_t, size_t) { b[12 + 33] = 11; return resealed(b); }, "start"},
        {"view camera past the table", [](std::vector<uint8_t> b, size_t r, size_t) {
             // The third frame is the first watched from camera 5: its view record comes first.
             for (size_t k = r; k + 1 < b.size(); ++k)
                 if (b[k] == 3 && b[k + 1] == 5) {
                     b[k + 1] = 200;
                     break;
                 }
             return resealed(b);
         }, "view"},
        {"image length 0", [](std::vector<uint8_t> b, size_t, size_t) { std::memset(&b[IMAGE_AT - 8], 0, 4); return resealed(b); }, "image"},
        {"image larger than a world", [](std::vector<uint8_t> b, size_t, size_t) { b[IMAGE_AT - 6] = 0x10; return resealed(b); }, "image"},
        {"packed length past the file", [](std::vector<uint8_t> b, size_t, size_t) { b[IMAGE_AT - 2] = 0x7F; return resealed(b); }, "image"},
        {"unknown record", [](std::vector<uint8_t> b, size_t r, size_t) { b[r] = 9; return resealed(b); }, "unknown record"},
        {"event count past the file", [](std::vector<uint8_t> b, size_t r, size_t) {
             // The first frame changes record 0 only: kind, mask, 8 bytes, then the count.
             b[r + 11] = 0xFF, b[r + 12] = 0xFF;
             return resealed(b);
         }, "frame"},
        {"end ticks not the frames'", [](std::vector<uint8_t> b, size_t, size_t e) { b[e + 1] = 28; return resealed(b); }, "end"},
        {"outcome 4", [](std::vector<uint8_t> b, size_t, size_t e) { b[e + 13] = 4; return resealed(b); }, "end"},
        {"no end record", [](std::vector<uint8_t> b, size_t, size_t e) {
             b.erase(b.begin() + ptrdiff_t(e), b.end() - 4);
             return resealed(b);
         }, "no end record"},
        {"bytes after the end", [](std::vector<uint8_t> b, size_t, size_t) {
             b.insert(b.end() - 4, uint8_t(3));
             return resealed(b);
         }, "after the end"},
    };
    ASSERT_FALSE(refused(good));
    ASSERT_EQ(good[end_record], 4) << "the end record's place";
    ASSERT_EQ(good[records], 1) << "the first frame's place";
    for (const damage& d : cases) {
        std::string why;
        EXPECT_TRUE(refused(d.make(good, records, end_record), &why)) << d.name;
        EXPECT_NE(why.find(d.reason), std::string::npos) << d.name << ": " << why;
    }
}

// The peak resident memory since the last reset, in bytes (0 when the kernel cannot reset it).
size_t peak_reset()
{
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const bool ok = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return ok ? 1 : 0;
}

size_t status_kb(const char* field)
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    size_t kb = 0;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':')
            kb = size_t(std::strtoull(line + n + 1, nullptr, 10));
    std::fclose(f);
    return kb;
}

// The sample's bytes up to its first frame, `body` after them, then the sample's end record and a
// right check word.
std::vector<uint8_t> with_records(const std::vector<uint8_t>& body)
{
    replay_file r = sample();
    r.frames.clear();
    r.event_bytes.clear();
    r.hashes.clear();
    r.requests.clear();
    r.end.ticks = 0;
    const std::vector<uint8_t> empty = replay_encode(r);
    const size_t records = IMAGE_AT + r.start.packed_image.size();
    std::vector<uint8_t> b(empty.begin(), empty.begin() + ptrdiff_t(records));
    b.insert(b.end(), body.begin(), body.end());
    b.insert(b.end(), empty.begin() + ptrdiff_t(records), empty.end());
    return resealed(b);
}

// A frame record of no changed records and `events` empty events.
void add_frame(std::vector<uint8_t>& b, uint32_t events)
{
    const uint8_t head[] = {1, 0, 0, uint8_t(events), uint8_t(events >> 8)};
    b.insert(b.end(), head, head + sizeof head);
    for (uint32_t e = 0; e < events; ++e) {
        const uint8_t ev[] = {25, 0, 0};
        b.insert(b.end(), ev, ev + sizeof ev);
    }
}

// `count` copies of one such frame.
void repeat_frame(std::vector<uint8_t>& b, uint32_t events, size_t count)
{
    std::vector<uint8_t> one;
    add_frame(one, events);
    b.resize(one.size() * count);
    for (size_t k = 0; k < count; ++k)
        std::memcpy(b.data() + k * one.size(), one.data(), one.size());
}

TEST(ReplayFile, AFrameHoldsAtMostTheLiveQueuesEvents)
{
    for (uint32_t events : {REPLAY_FRAME_EVENTS_MAX, REPLAY_FRAME_EVENTS_MAX + 1}) {
        std::vector<uint8_t> body;
        add_frame(body, events);
        std::vector<uint8_t> b = with_records(body);
        // The end record's ticks: the one frame's four.
        b[b.size() - 4 - 22 + 1] = 4;
        std::string why;
        replay_file out;
        const bool ok = replay_decode(resealed(b).data(), b.size(), out, &why);
        EXPECT_EQ(ok, events <= REPLAY_FRAME_EVENTS_MAX) << events << ": " << why;
        if (ok)
            EXPECT_EQ(replay_events(out).size(), events);
        else
            EXPECT_NE(why.find("events"), std::string::npos) << why;
    }
}

// Files near the size limit made of what costs the reader most: 12 million empty frames, and
// frames each holding the most events. Refused, and the memory the reading took stays within the
// file's size plus the frames, hashes and requests a recording holds at most (about 70 MB), with
// room for the sanitizer's own.
TEST(ReplayFile, HostileFilesAreReadWithinAMemoryBound)
{
    if (!peak_reset() || status_kb("VmHWM") == 0)
        GTEST_SKIP() << "no peak memory to reset here";
    struct hostile {
        const char* name;
        void (*fill)(std::vector<uint8_t>& body);
    };
    const hostile cases[] = {
        {"12 million empty frames", [](std::vector<uint8_t>& body) { repeat_frame(body, 0, 12000000); }},
        {"frames of 256 events up to the size limit", [](std::vector<uint8_t>& body) {
             repeat_frame(body, REPLAY_FRAME_EVENTS_MAX, (REPLAY_FILE_MAX - 4096) / (5 + 3 * REPLAY_FRAME_EVENTS_MAX));
         }},
    };
    for (const hostile& h : cases) {
        std::vector<uint8_t> b;
        {
            std::vector<uint8_t> body;
            h.fill(body);
            b = with_records(body);
        }
        ASSERT_LE(b.size(), REPLAY_FILE_MAX) << h.name;
        ASSERT_TRUE(peak_reset());
        const size_t before_kb = status_kb("VmRSS");
        std::string why;
        {
            replay_file out;
            EXPECT_FALSE(replay_decode(b.data(), b.size(), out, &why)) << h.name;
        }
        const size_t grew = (status_kb("VmHWM") - before_kb) * 1024;
        EXPECT_LT(grew, b.size() + (256u << 20)) << h.name << ": " << why;
        std::printf("%s: %zu bytes, refused (%s), memory grew by %zu MB\n", h.name, b.size(), why.c_str(), grew >> 20);
    }
}

TEST(ReplayFile, HashAndRequestRecordsMustRiseAndFollowTheirFrames)
{
    replay_file r = sample();
    r.hashes = {{8, 1}, {8, 2}};
    std::string why;
    EXPECT_TRUE(refused(replay_encode(r), &why));
    EXPECT_NE(why.find("hash"), std::string::npos) << why;
    r.hashes.clear();
    r.requests = {{9, 2}, {9, 0}};
    EXPECT_TRUE(refused(replay_encode(r), &why));
    EXPECT_NE(why.find("request"), std::string::npos) << why;
    r.requests.clear();
    // A hash of a tick no frame has reached yet (written after the first frame).
    r.hashes = {{4, 1}};
    std::vector<uint8_t> b = replay_encode(r);
    replay_file back;
    ASSERT_TRUE(replay_decode(b.data(), b.size(), back, &why)) << why;
    r.hashes = {{9, 1}};
    r.end.ticks = 24;
    // The writer places a hash after the frame that reaches it: tick 9 after the third frame. Move
    // the tick to 13 in place: it is then ahead of the frames read.
    b = replay_encode(r);
    size_t at = 0;
    for (size_t k = IMAGE_AT; k + 5 < b.size(); ++k)
        if (b[k] == 2 && b[k + 1] == 9 && b[k + 2] == 0 && b[k + 3] == 0 && b[k + 4] == 0)
            at = k;
    ASSERT_NE(at, 0u);
    b[at + 1] = 13;
    EXPECT_TRUE(refused(resealed(b), &why));
    EXPECT_NE(why.find("hash"), std::string::npos) << why;
}

} // namespace

// Only a regular file is played: a folder or a FIFO without a writer is refused at once (the FIFO
// must not wait in open() for a writer that never comes).
TEST(ReplayFile, AnythingButARegularFileIsRefusedWithoutWaiting)
{
    temp_dir dir;
    const std::string fifo = dir.path() + "/game.mdr";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {dir.path(), fifo}) {
        auto loaded = std::async(std::launch::async, [path] {
            replay_file r;
            std::string why;
            return replay_load(path.c_str(), r, &why) ? std::string("loaded") : why;
        });
        if (loaded.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Let the waiting open() go before failing.
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            loaded.wait();
            if (w >= 0)
                ::close(w);
            ADD_FAILURE() << path << ": the load waited";
            continue;
        }
        EXPECT_EQ(loaded.get(), "is not a file") << path;
    }
}

// A write goes through PATH.part, left behind only by a write cut short, which the next recording
// removes; a file that cannot be opened says why.
TEST(ReplayFile, WrittenThroughATemporaryAStaleOneRemovedAndReasonsGiven)
{
    temp_dir dir;
    const std::string path = dir.path() + "/game.mdr";
    const std::string part = path + ".part";
    std::string why;
    ASSERT_TRUE(replay_save(path.c_str(), sample(), &why)) << why;
    struct stat st{};
    EXPECT_NE(::lstat(part.c_str(), &st), 0) << "no temporary left after a write";
    replay_file back;
    EXPECT_TRUE(replay_load(path.c_str(), back, &why)) << why;

    // A write killed before its rename.
    std::FILE* f = std::fopen(part.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("half a game", f);
    std::fclose(f);
    replay_part_remove(path.c_str());
    EXPECT_NE(::lstat(part.c_str(), &st), 0) << "the stale temporary is gone";
    EXPECT_TRUE(replay_load(path.c_str(), back, &why)) << "the finished file stays: " << why;

    // Whatever else bears the name is left alone.
    ASSERT_EQ(::mkdir(part.c_str(), 0700), 0);
    replay_part_remove(path.c_str());
    EXPECT_EQ(::lstat(part.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    EXPECT_FALSE(replay_load((dir.path() + "/missing.mdr").c_str(), back, &why));
    EXPECT_NE(why.find(std::strerror(ENOENT)), std::string::npos) << why;
    const std::string loop = dir.path() + "/loop.mdr";
    ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
    EXPECT_FALSE(replay_load(loop.c_str(), back, &why));
    EXPECT_NE(why.find(std::strerror(ELOOP)), std::string::npos) << why;
    // Written into a folder that cannot take it: the reason, and nothing left behind.
    EXPECT_FALSE(replay_save((dir.path() + "/none/game.mdr").c_str(), sample(), &why));
    EXPECT_NE(why.find(std::strerror(ENOENT)), std::string::npos) << why;
}

// A FIFO or a link at PATH.part is replaced (the write neither waits on the FIFO nor writes
// through the link); a folder there, or at PATH, is refused in words. The recording is whole or
// the earlier file is kept.
TEST(ReplayFile, WhatIsInTheWayOfTheTemporaryIsReplacedOrRefused)
{
    for (const in_the_way k : {in_the_way::fifo, in_the_way::link, in_the_way::folder}) {
        SCOPED_TRACE(in_the_way_name(k));
        temp_dir dir;
        const std::string path = dir.path() + "/game.mdr";
        const std::string part = path + ".part";
        const std::string victim = dir.path() + "/other";
        dir.write("other", "not a recording");
        ASSERT_TRUE(put_in_the_way(k, part, victim));
        std::string why;
        bool saved = false;
        ASSERT_TRUE(returns_without_waiting([&] { return replay_save(path.c_str(), sample(), &why); }, part, &saved))
            << "the write waited";
        EXPECT_EQ(read_file(victim), "not a recording");
        replay_file back;
        if (k == in_the_way::folder) {
            EXPECT_FALSE(saved);
            EXPECT_NE(why.find("game.mdr.part is a folder"), std::string::npos) << why;
            struct stat st{};
            EXPECT_TRUE(::lstat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << "a folder is not removed";
        } else {
            EXPECT_TRUE(saved) << why;
            EXPECT_TRUE(replay_load(path.c_str(), back, &why)) << why;
        }
    }
    temp_dir dir;
    ASSERT_EQ(::mkdir((dir.path() + "/game.mdr").c_str(), 0700), 0);
    std::string why;
    EXPECT_FALSE(replay_save((dir.path() + "/game.mdr").c_str(), sample(), &why));
    EXPECT_NE(why.find("is a folder"), std::string::npos) << why;
}
