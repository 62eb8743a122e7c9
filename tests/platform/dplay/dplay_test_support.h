// Shared helpers of the DirectPlay-like layer's tests: a port range and application id of this
// process, object set-up, waiting and receiving.
#pragma once
#include "platform/dplay/dplay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace dpt {

// A 16-port range of this process, away from the default one, so that parallel test processes
// seldom meet; sessions of other processes are told apart by the application id anyway. The
// ranges stay below the ephemeral ports (32768 and up) that clients bind: another process's
// enumeration probes never reach a client of this one.
inline dp_config config() {
    dp_config c;  // no LAN search: nothing broadcasts outside the network lab
    c.port_lo = uint16_t(20000 + (getpid() % 750) * 16);
    c.port_hi = uint16_t(c.port_lo + 15);
    return c;
}

inline const dp_guid& app_id() {
    static dp_guid g = [] {
        dp_guid r{};
        std::random_device rd;
        for (uint8_t& x : r.b) x = uint8_t(rd());
        return r;
    }();
    return g;
}

inline bool pick_provider(const dp_guid* provider, const void* conn, uint32_t size, const char*, uint32_t,
                          void* ctx) {
    if (!(*provider == dp_provider_ipx)) return true;
    auto* out = static_cast<std::vector<uint8_t>*>(ctx);
    out->assign(static_cast<const uint8_t*>(conn), static_cast<const uint8_t*>(conn) + size);
    return false;
}

// A created, initialised object on this process's ports.
inline dp_object* make_object(bool detached = false) {
    dp_object* o = nullptr;
    EXPECT_EQ(detached ? dp_create_detached(&o) : dp_create(&o), DP_OK);
    std::vector<uint8_t> conn;
    EXPECT_EQ(o->EnumConnections(nullptr, pick_provider, &conn, DP_CONNECTION_DIRECTPLAY), DP_OK);
    EXPECT_EQ(o->InitializeConnection(conn.data(), uint32_t(conn.size()), 0), DP_OK);
    o->set_config(config());
    o->set_faults(dp_faults{});
    return o;
}

template <class F>
bool eventually(F f, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return f();
}

struct msg {
    uint32_t from = 0, to = 0;
    std::vector<uint8_t> data;
    uint32_t word(int i) const {
        uint32_t w = 0;
        memcpy(&w, data.data() + 4 * i, 4);
        return w;
    }
};

// Waits on the event (30 ms at a time, as the game does) until a message arrives.
inline bool receive(dp_object* o, dp_event& ev, msg* out, uint32_t flags = DP_RECEIVE_ALL, uint32_t to = 0,
                    int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::vector<uint8_t> buf(4112);
    do {
        uint32_t from = 0, dst = to, size = uint32_t(buf.size());
        if (o->Receive(&from, &dst, flags, buf.data(), &size) == DP_OK) {
            out->from = from;
            out->to = dst;
            out->data.assign(buf.begin(), buf.begin() + size);
            return true;
        }
        ev.wait(30);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// A hosted session with its server player.
struct host {
    dp_object* o = nullptr;
    dp_event ev;
    dp_session_desc desc;
    explicit host(const char* name, uint32_t max_players = 16, bool detached = false) {
        o = make_object(detached);
        desc.flags = DP_SESSION_CLIENTSERVER | DP_SESSION_KEEPALIVE;
        desc.application = app_id();
        desc.max_players = max_players;
        strncpy(desc.name, name, sizeof desc.name - 1);
        EXPECT_EQ(o->Open(&desc, DP_OPEN_CREATE), DP_OK);
        uint32_t id = 0;
        EXPECT_EQ(o->CreatePlayer(&id, &ev, DP_PLAYER_SERVERPLAYER), DP_OK);
        EXPECT_EQ(id, DP_ID_SERVERPLAYER);
        EXPECT_EQ(o->GetSessionDesc(&desc), DP_OK);
    }
    ~host() { o->Release(); }
};

inline bool collect(const dp_session_desc* d, uint32_t, void* ctx) {
    if (d) static_cast<std::vector<dp_session_desc>*>(ctx)->push_back(*d);
    return true;
}

// timeout_ms 0 is the layer's default wait; tests that assert on the list wait longer.
inline std::vector<dp_session_desc> enumerate(dp_object* o, uint32_t flags = DP_ENUMSESSIONS_ALL,
                                              const dp_guid& app = app_id(), uint32_t timeout_ms = 2000) {
    dp_session_desc d;
    d.application = app;
    std::vector<dp_session_desc> out;
    EXPECT_EQ(o->EnumSessions(&d, timeout_ms, collect, &out, flags), DP_OK);
    return out;
}

// A client joined to `instance` (found by enumeration first) with its player.
struct client {
    dp_object* o = nullptr;
    dp_event ev;
    uint32_t id = 0;
    dp_result joined = DP_ERR_GENERIC;
    // `cfg`: the ports and addresses it probes (the process's range by default).
    explicit client(const dp_guid& instance, bool create_player = true, const dp_config* cfg = nullptr) {
        o = make_object();
        if (cfg) o->set_config(*cfg);
        for (int attempt = 0; attempt < 5 && joined != DP_OK && joined != DP_ERR_SESSIONFULL; ++attempt) {
            enumerate(o, DP_ENUMSESSIONS_ALL, app_id(), 0);
            dp_session_desc d;
            d.instance = instance;
            joined = o->Open(&d, DP_OPEN_JOIN);
        }
        if (joined == DP_OK && create_player) {
            EXPECT_EQ(o->CreatePlayer(&id, &ev, 0), DP_OK);
        }
    }
    ~client() { o->Release(); }
};

}  // namespace dpt
