// A direct-UDP game server made by a test (a kit listener in the test's process) that speaks a
// join up to one phase and then says nothing more, as a fake session or a host whose messages are
// lost does. It answers the client's first messages with sequenced empty frames, a JOIN with an
// accept, a READY with a placement (a WELCOME, or a player mask that promises a world snapshot),
// each only while the phase it stops at is not reached.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/kit/mpioinet.h"
#include "net/kit/mpnetdb.h"
#include "net/kit/mprq.h"
#include "net/transport/wire.h"

struct quiet_kit_host {
    // The last thing the host sends before it falls silent.
    enum stop_t {
        NOTHING,      // no game message at all
        FIRST_FRAME,  // one sequenced frame
        ACCEPT,       // frames until the JOIN, then the accept
        MASK,         // ... then at READY a player mask: placed, the world snapshot due
        WELCOME,      // ... then at READY a welcome: placed, the announcement due
    };
    stop_t stop;
    MPSessHndl listener = nullptr;
    std::string address;
    std::atomic<uint32_t> next{0};
    std::atomic<bool> joined{false}, placed{false};
    // The first peer session that connected, and the requests its peers sent.
    std::atomic<MPSessHndl> peer{nullptr};
    std::atomic<uint32_t> requests{0};

    // Listens on `listen` (a kit address; port * for a free one).
    explicit quiet_kit_host(stop_t s, const char* listen = "udp/127.0.0.1/*") : stop(s)
    {
        MPPortRange any{0, 0};
        MPReqModuleInit();
        MPIOOptionSet(0, MP_IO_DGRAM, MP_UDP_OPT_PORT_RANGE, reinterpret_cast<intptr_t>(&any));
        TLADDR local{}, bound{};
        MPStrToTlAddr(listen, &local);
        listener = MPSessOpenEx(1, &local, nullptr, handler, this, -1);
        char text[MP_TLADDR_STR] = {};
        if (listener && MPSessGetTlAddr(listener, &bound, 1) == 0 && MPTlAddrToStr(&bound, text))
            address = text;
    }
    ~quiet_kit_host()
    {
        if (listener)
            MPSessClose(listener);
        MPReqModuleCleanup();
    }
    // Ready for the next join, as a fresh host.
    void reset()
    {
        next.store(0);
        joined.store(false);
        placed.store(false);
        peer.store(nullptr);
        requests.store(0);
    }
    quiet_kit_host(const quiet_kit_host&) = delete;
    quiet_kit_host& operator=(const quiet_kit_host&) = delete;

    // A sequenced message (the next number, its round before the payload) or an unsequenced one.
    void send(MPSessHndl s, uint8_t kind, const uint8_t* payload, uint32_t n, bool sequenced)
    {
        const uint32_t full = sequenced ? next.fetch_add(1) : 0;
        const uint32_t seq = sequenced ? full % SEQ_COUNT : SEQ_UNSEQUENCED;
        uint8_t wire[64] = {uint8_t(full / SEQ_COUNT), uint8_t(full / SEQ_COUNT >> 8)};
        const uint32_t at = sequenced ? 2 : 0;
        if (n)
            std::memcpy(wire + at, payload, n);
        MPCReqNoResp(s, uint32_t(kind) << 8 | seq, wire, at + n);
    }

    static int handler(MPSessHndl s, void* user, unsigned code, const void* data, unsigned length, void* sreq)
    {
        auto* self = static_cast<quiet_kit_host*>(user);
        MPSessHndl none = nullptr;
        if (code == MP_SREQ_REMOTE_OPEN)
            self->peer.compare_exchange_strong(none, s);
        if (code <= 0xffff) {
            self->requests.fetch_add(1);
            self->take(s, code >> 8 & 0xff, static_cast<const uint8_t*>(data), length);
        }
        MPSReqNosRespComplete(s, sreq);
        return 0;
    }

    void take(MPSessHndl s, uint32_t kind, const uint8_t* data, uint32_t length)
    {
        if (stop == NOTHING)
            return;
        if (kind == CMSG_JOIN && stop >= ACCEPT && !placed.load()) {
            joined.store(true);
            // The level, the protocol version, the slot (1 beside another player in slot 0), the
            // session's proof.
            const uint8_t accept[smsg_accept_msg::bytes] = {uint8_t(length >= 3 ? data[2] : 0), MD_PROTOCOL_VERSION,
                                                            uint8_t(stop == MASK ? 1 : 0), 1, 2, 3, 4, 5, 6, 7, 8};
            send(s, SMSG_ACCEPT, accept, sizeof accept, false);
            return;
        }
        if (kind == CMSG_READY && stop >= MASK && joined.load() && !placed.exchange(true)) {
            if (stop == MASK) {
                // In-game slot 0 (another player), the joiner in slot 1.
                const uint8_t mask[4] = {0x01, 0x00, 0, 1};
                send(s, SMSG_PLAYER_MASK, mask, sizeof mask, true);
            } else {
                const uint8_t welcome[10] = {0, 0};  // frame 0, slot 0, no time or kill limit
                send(s, SMSG_WELCOME, welcome, sizeof welcome, true);
            }
            return;
        }
        // Before the JOIN: an empty frame for each message of the client (one only when the
        // host stops at its first frame).
        if (!joined.load() && (stop != FIRST_FRAME || next.load() == 0))
            send(s, SMSG_FRAME, nullptr, 0, true);
    }
};
