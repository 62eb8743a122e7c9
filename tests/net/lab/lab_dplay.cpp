// A computer of the network lab speaking the DirectPlay-like layer, configured by the environment
// as the game is (MURK_DP_*):
//   lab_dplay host NAME SECONDS   hosts session NAME; prints "player ID" for each player that joins
//   lab_dplay find [JOIN]         prints "session NAME" for each session found; with JOIN, joins
//                                 the session of that name, sends a word and prints "joined"
//   lab_dplay play NAME SECONDS   joins session NAME, sends "wordNNNNNN" every 100 ms and prints
//                                 "echo WORD" for each word the host sends back
// The host sends every word back to its player and prints "stats challenged C moved M refused R"
// when it ends.
// Exit status 0 when it did what it was asked.
#include "platform/dplay/dplay.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const dp_guid APP = {{'m', 'u', 'r', 'k', 'l', 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 1}};

bool pick(const dp_guid* provider, const void* conn, uint32_t size, const char*, uint32_t, void* ctx) {
    if (!(*provider == dp_provider_ipx)) return true;
    auto* out = static_cast<std::vector<uint8_t>*>(ctx);
    out->assign(static_cast<const uint8_t*>(conn), static_cast<const uint8_t*>(conn) + size);
    return false;
}

bool collect(const dp_session_desc* d, uint32_t, void* ctx) {
    if (d) static_cast<std::vector<dp_session_desc>*>(ctx)->push_back(*d);
    return true;
}

dp_object* make() {
    dp_object* o = nullptr;
    if (dp_create(&o) != DP_OK) return nullptr;
    std::vector<uint8_t> conn;
    o->EnumConnections(nullptr, pick, &conn, DP_CONNECTION_DIRECTPLAY);
    if (o->InitializeConnection(conn.data(), uint32_t(conn.size()), 0) != DP_OK) return nullptr;
    return o;
}

int host(const char* name, int seconds) {
    dp_object* o = make();
    if (!o) return 2;
    dp_session_desc d;
    d.flags = DP_SESSION_CLIENTSERVER;
    d.application = APP;
    strncpy(d.name, name, sizeof d.name - 1);
    if (o->Open(&d, DP_OPEN_CREATE) != DP_OK) return 3;
    dp_event ev;
    uint32_t id = 0;
    if (o->CreatePlayer(&id, &ev, DP_PLAYER_SERVERPLAYER) != DP_OK) return 4;
    std::printf("hosting %s\n", name);
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        ev.wait(50);
        uint8_t buf[DP_MAX_PAYLOAD];
        for (;;) {
            uint32_t from = 0, to = 0, size = sizeof buf;
            if (o->Receive(&from, &to, DP_RECEIVE_ALL, buf, &size) != DP_OK) break;
            if (from == DP_ID_SYSMSG && size >= DP_SYS_MESSAGE_SIZE) {
                uint32_t w[4];
                memcpy(w, buf, sizeof w);
                if (w[DP_SYS_WORD_TYPE] == DP_SYS_CREATEPLAYER) std::printf("player %u\n", w[DP_SYS_WORD_PLAYER]);
            } else {
                std::printf("word %.*s from %u\n", int(size), reinterpret_cast<char*>(buf), from);
                o->Send(DP_ID_SERVERPLAYER, from, 0, buf, size);
            }
            std::fflush(stdout);
        }
    }
    const dp_stats st = o->stats();
    std::printf("stats challenged %llu moved %llu refused %llu\n", (unsigned long long)st.path_challenged,
                (unsigned long long)st.path_moved, (unsigned long long)st.path_refused);
    o->Release();
    return 0;
}

int play(const char* name, int seconds) {
    dp_object* o = make();
    if (!o) return 2;
    dp_session_desc d;
    d.application = APP;
    std::vector<dp_session_desc> found;
    if (o->EnumSessions(&d, 2000, collect, &found, DP_ENUMSESSIONS_ALL) != DP_OK) return 3;
    const dp_session_desc* s = nullptr;
    for (const auto& f : found)
        if (strcmp(f.name, name) == 0) s = &f;
    if (!s) return 4;
    dp_session_desc j;
    j.instance = s->instance;
    if (o->Open(&j, DP_OPEN_JOIN) != DP_OK) return 5;
    dp_event ev;
    uint32_t id = 0;
    if (o->CreatePlayer(&id, &ev, 0) != DP_OK) return 6;
    std::printf("joined %u\n", id);
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
        char word[16];
        std::snprintf(word, sizeof word, "word%06d", n);
        o->Send(id, DP_ID_SERVERPLAYER, 0, word, uint32_t(strlen(word)));
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (std::chrono::steady_clock::now() < next) {
            ev.wait(20);
            uint8_t buf[DP_MAX_PAYLOAD];
            uint32_t from = 0, to = id, size = sizeof buf;
            while (o->Receive(&from, &to, DP_RECEIVE_TOPLAYER, buf, &size) == DP_OK) {
                std::printf("echo %.*s\n", int(size), reinterpret_cast<char*>(buf));
                size = sizeof buf;
                to = id;
            }
        }
        std::fflush(stdout);
    }
    o->Release();
    return 0;
}

int find(const char* join) {
    dp_event ev;  // the object's thread may set it until Release: it outlives the loop below
    dp_object* o = make();
    if (!o) return 2;
    dp_session_desc d;
    d.application = APP;
    std::vector<dp_session_desc> found;
    if (o->EnumSessions(&d, 2000, collect, &found, DP_ENUMSESSIONS_ALL) != DP_OK) return 3;
    int rc = join ? 1 : 0;
    for (const auto& s : found) std::printf("session %s\n", s.name);
    for (const auto& s : found) {
        if (!join || strcmp(s.name, join) != 0) continue;
        dp_session_desc j;
        j.instance = s.instance;
        if (o->Open(&j, DP_OPEN_JOIN) != DP_OK) break;
        uint32_t id = 0;
        if (o->CreatePlayer(&id, &ev, 0) != DP_OK) break;
        const char word[] = "hello";
        if (o->Send(id, DP_ID_SERVERPLAYER, 0, word, 5) != DP_OK) break;
        std::printf("joined\n");
        rc = 0;
        break;
    }
    std::fflush(stdout);
    o->Release();
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "host") == 0) return host(argv[2], std::atoi(argv[3]));
    if ((argc == 2 || argc == 3) && strcmp(argv[1], "find") == 0) return find(argc == 3 ? argv[2] : nullptr);
    if (argc == 4 && strcmp(argv[1], "play") == 0) return play(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: lab_dplay host NAME SECONDS | find [JOIN] | play NAME SECONDS\n");
    return 2;
}
