// A hostile game server made by a test (a kit listener in the test's process) that places its
// joiner and then sends it a world that is garbage, announces it without sending any world, plays
// on with records that are garbage, or ends the game after a few frames (it drops the player,
// quits, or falls silent). It keeps the reason of the player's goodbye.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/kit/mpioinet.h"
#include "net/kit/mpnetdb.h"
#include "net/kit/mprq.h"
#include "net/transport/wire.h"
#include "tests/support/free_port.h"

namespace hostile {
constexpr uint32_t kEnd = 0xffffffffu;

enum class world_kind {
    garbage,  // snapshot chunks of bytes that are no world image, then the end
    none,     // no snapshot at all: the announcement follows the placement
    // A fresh world (WELCOME, the joiner alone in slot 0), then frames whose records are:
    bad_events,  // game events of every kind with garbage payloads: refused one by one
    bad_record,  // a record of a type nobody sends: the frame is refused, the game is lost
    // ... then after a few frames the host:
    drops_out_of_step,  // drops the player as out of step: SMSG_BYE, then its SMSG_PLAYER_LEFT
    left_before_bye,    // the same in the other order (a host that tells the leave first)
    quits,              // ends the game (SMSG_BYE, the host ended it)
    falls_silent,       // sends nothing more (its kit session stays open)
    // A host of the next protocol version: the JOIN is refused naming it, or accepted naming it.
    refuses_next_version,
    accepts_next_version,
};

// The host's script, one step every 100 ms: a frame to every peer that spoke (its first
// sequenced message), ACCEPT to a JOIN, then after READY the placement (slot 0 asked for the
// world, the mask: slot 0 in the game, the joiner in slot 1), the world's chunks in slot 0's frame entries, the announcement, and
// frames on.
struct hostile_host {
    explicit hostile_host(world_kind w) : world(w) {}
    world_kind world;
    MPSessHndl listener = nullptr;
    std::mutex lock;
    MPSessHndl peer = nullptr;
    bool join_seen = false, ready_seen = false;
    // The reason byte of the player's goodbye (CMSG_LEAVE); -1 none.
    std::atomic<int> goodbye{-1};
    std::atomic<bool> running{true};
    std::thread script;
    uint16_t port = 0;

    static int handler(MPSessHndl s, void* user, unsigned code, const void* data, unsigned length, void* sreq)
    {
        auto* h = static_cast<hostile_host*>(user);
        {
            std::lock_guard<std::mutex> g(h->lock);
            if (code == MP_SREQ_REMOTE_OPEN && h->peer == nullptr)
                h->peer = s;
            else if (code <= 0xffff && s == h->peer && (code >> 8) == CMSG_JOIN)
                h->join_seen = true;
            else if (code <= 0xffff && s == h->peer && (code >> 8) == CMSG_READY)
                h->ready_seen = true;
            else if (code <= 0xffff && s == h->peer && (code >> 8) == CMSG_LEAVE && length == cmsg_leave_msg::bytes && data)
                h->goodbye.store(int(cmsg_leave_msg::reason::get(static_cast<const uint8_t*>(data))));
        }
        MPSReqNosRespComplete(s, sreq);
        return 0;
    }

    // On `at`, or a free port.
    bool start(uint16_t at = 0)
    {
        port = at ? at : free_udp_port();
        TLADDR local{};
        if (MPReqModuleInit() != 0 ||
            MPStrToTlAddr(("udp/127.0.0.1/" + std::to_string(port)).c_str(), &local) != 0)
            return false;
        listener = MPSessOpenEx(1, &local, nullptr, handler, this, kEnd);
        if (!listener)
            return false;
        script = std::thread([this] { run(); });
        return true;
    }
    void run()
    {
        uint32_t full = 0;       // the next sequenced message's full number
        int step = 0;            // of the placement's script
        bool accepted = false;
        // A sequenced message carries its round before the payload.
        auto send = [&](MPSessHndl p, uint8_t kind, bool sequenced, const std::vector<uint8_t>& payload) {
            const uint8_t s = sequenced ? uint8_t(full % SEQ_COUNT) : SEQ_UNSEQUENCED;
            std::vector<uint8_t> wire;
            if (sequenced) {
                wire = {uint8_t(full / SEQ_COUNT), uint8_t(full / SEQ_COUNT >> 8)};
                ++full;
            }
            wire.insert(wire.end(), payload.begin(), payload.end());
            MPCReqNoResp(p, uint32_t(kind) << 8 | s, wire.data(), uint32_t(wire.size()));
        };
        while (running.load()) {
            MPSessHndl p;
            bool join, ready;
            {
                std::lock_guard<std::mutex> g(lock);
                p = peer;
                join = join_seen;
                ready = ready_seen;
            }
            if (p) {
                if (join && !accepted && world == world_kind::refuses_next_version) {
                    // Why (another version) and the host's version.
                    send(p, SMSG_REFUSE, false, {NET_END_VERSION, uint8_t(MD_PROTOCOL_VERSION + 1)});
                    accepted = true;
                } else if (join && !accepted && world == world_kind::accepts_next_version) {
                    send(p, SMSG_ACCEPT, false, {4, uint8_t(MD_PROTOCOL_VERSION + 1), 1});
                    accepted = true;
                }
                // Welcomed alone in slot 0, then frames.
                const bool welcomed = world == world_kind::bad_events || world == world_kind::bad_record ||
                                      world == world_kind::drops_out_of_step || world == world_kind::left_before_bye ||
                                      world == world_kind::quits || world == world_kind::falls_silent;
                if (join && !accepted) {
                    // Level 4, the protocol version, slot 0 (welcomed) or 1 (placed beside slot 0).
                    send(p, SMSG_ACCEPT, false, {4, MD_PROTOCOL_VERSION, uint8_t(welcomed ? 0 : 1), 1, 2, 3, 4, 5, 6, 7, 8});
                    accepted = true;
                }
                if (ready && step == 0 && welcomed) {
                    send(p, SMSG_WELCOME, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // slot 0, no limits
                    send(p, SMSG_PLAYER_JOINED, true, {1, 0, 6, 2, 'B', 'O', 'T'});
                    step = 20;
                } else if (step >= 30 && world == world_kind::falls_silent) {
                    // Nothing more.
                } else if (step == 30 && (world == world_kind::drops_out_of_step || world == world_kind::quits)) {
                    send(p, SMSG_BYE, false, {world == world_kind::quits ? NET_END_HOST_QUIT : NET_END_OUT_OF_STEP});
                    if (world == world_kind::drops_out_of_step)
                        send(p, SMSG_PLAYER_LEFT, true, {uint8_t(step % 128), 0});
                    ++step;
                } else if (step == 30 && world == world_kind::left_before_bye) {
                    send(p, SMSG_PLAYER_LEFT, true, {uint8_t(step % 128), 0});
                    send(p, SMSG_BYE, false, {NET_END_OUT_OF_STEP});
                    ++step;
                } else if (step >= 20) {
                    // Slot 0's entry: unchanged input, then the records.
                    std::vector<uint8_t> f = {0x80};
                    if (world == world_kind::bad_record && step == 30) {
                        f.push_back(0x7e);  // no such record type
                        f.push_back(1);
                    } else if (world == world_kind::bad_events && step < 40) {
                        for (uint8_t type = 16; type <= 24; ++type) {  // 25 (pause) takes any byte
                            f.push_back(type);
                            for (int i = 0; i < REC_EVENT_BYTES[type - 16]; ++i)
                                f.push_back(uint8_t((i * 73 + type * 31 + step * 7) & 0x7f));
                        }
                    }
                    send(p, SMSG_FRAME, true, f);
                    ++step;
                } else if (!ready || step == 0) {
                    if (ready) {
                        send(p, SMSG_SNAPSHOT_REQ, true, {0, 0});             // slot 0 sends the world
                        send(p, SMSG_PLAYER_MASK, true, {0x01, 0x00, 0, 1});  // slot 0 in; joiner slot 1
                        step = 1;
                    } else {
                        send(p, SMSG_FRAME, true, {});  // no slot in the game yet
                    }
                } else if (world == world_kind::garbage && step <= 3) {
                    // Slot 0's entry: unchanged input, then a chunk (two of garbage, then the end).
                    std::vector<uint8_t> f = {0x80, REC_SNAPSHOT_CHUNK};
                    if (step < 3) {
                        f.push_back(200);
                        for (int i = 0; i < 200; ++i)
                            f.push_back(uint8_t(i * 37 + step * 11 + 1));
                    } else {
                        f.push_back(0);
                    }
                    send(p, SMSG_FRAME, true, f);
                    ++step;
                } else if (step < 10) {
                    std::vector<uint8_t> joined = {uint8_t((step + 1) % 128), 1, 6, 2, 'H', 'O', 'S', 'T'};
                    send(p, SMSG_FRAME, true, {0x80});
                    send(p, SMSG_PLAYER_JOINED, true, joined);
                    step = 10;
                } else {
                    send(p, SMSG_FRAME, true, {0x80, 0x80});  // slots 0 and 1
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~hostile_host()
    {
        running.store(false);
        if (script.joinable())
            script.join();
        if (listener)
            MPSessClose(listener);
        MPReqModuleCleanup();
    }
};

} // namespace hostile
