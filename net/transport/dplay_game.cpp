/*
 * Runs the game's network sessions over DirectPlay objects: a client object lists and joins
 * sessions, a server object hosts one. dplay_startup_shutdown(1) must come first, since listing,
 * hosting and joining refuse to work until dplay_ready is set. Hosting and joining each start a
 * receive thread, which sleeps on an event, drains its object's queue and hands messages to
 * server_receive or client_receive, while the transmit hooks send the other way. list_lock guards
 * the session list and send_lock the sending flags. The stop functions join the threads, so they
 * belong before dplay_startup_shutdown(2) releases the client.
 */
#include "net/transport/dplay_game.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "net/transport/reliable.h"
#include "net/transport/wire.h"
#include "system/cmdline.h"
#include "system/player_settings.h"

const dp_guid dplay_application_guid = {
    {0x6d, 0x75, 0x72, 0x6b, 0x64, 0x65, 0x70, 0x74, 0x68, 0x2d, 0x64, 0x6d, 0x30, 0x30, 0x30, 0x31}};

dp_object* dplay_client = nullptr;
dp_object* dplay_server = nullptr;
std::atomic<bool> dplay_ready{false};
bool dplay_hosting = false;
uint32_t own_session_tag = 0;
uint32_t dplay_client_player = 0;
uint32_t dplay_server_player = 0;
std::atomic<uint32_t> dplay_dropped_messages{0};

namespace {

struct receive_thread {
    std::thread thread;
    dp_event event;
    // A handshake: thread_stop raises it, and the thread lowers it again and stores exit_code just
    // before it returns.
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> exit_code{0};
};
receive_thread server_rx;
receive_thread client_rx;

// Held by the transmit hooks (timer thread) while they send, and by the teardown while it
// closes the objects, so that no send uses an object being closed or released.
std::mutex send_lock;
bool client_send_on = false;  // under send_lock
bool server_send_on = false;  // under send_lock

// The session list is written by the enumeration (main thread) and by the player count update
// (server receive thread).
std::mutex list_lock;
// The version of the host that refused the last join for its version, 0 none (main thread).
uint8_t join_refused_by_version = 0;

// Returning true asks for the next provider, false ends the enumeration. The connection bytes are
// copied into the caller's vector, so they remain usable after the callback; an empty vector tells
// connect_object that no IPX provider was offered.
bool pick_provider(const dp_guid* provider, const void* connection, uint32_t size, const char*, uint32_t,
                   void* context)
{
    if (!(*provider == dp_provider_ipx))
        return true;
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    out->assign(static_cast<const uint8_t*>(connection), static_cast<const uint8_t*>(connection) + size);
    return false;
}

// Finds the provider's connection and initialises the object with it.
bool connect_object(dp_object* o)
{
    std::vector<uint8_t> connection;
    if (o->EnumConnections(nullptr, pick_provider, &connection, DP_CONNECTION_DIRECTPLAY) != DP_OK ||
        connection.empty())
        return false;
    return o->InitializeConnection(connection.data(), uint32_t(connection.size()), 0) == DP_OK;
}

// Fills the list without locking because dplay_enum_sessions already holds list_lock around the
// enumeration. False ends the enumeration, here as soon as the list is full.
bool session_enum_cb(const dp_session_desc* desc, uint32_t, void*)
{
    if (!desc)
        return false;  // the enumeration timed out
    if (session_list.count >= SESSION_LIST_MAX)
        return false;
    session_entry& e = session_list.entries[session_list.count];
    e = {};
    // A session name is four tag characters followed by the server's name: ABCDHALL gives the tag
    // of A, B, C, D and the name HALL. A name shorter than four leaves zeros in the tag and an
    // empty server name.
    const char* name = desc->name;
    const size_t len = strnlen(name, sizeof desc->name);
    uint8_t t[4] = {};
    for (size_t i = 0; i < 4 && i < len; ++i)
        t[i] = uint8_t(name[i]);
    e.kind = 1;
    e.tag = tag_from_chars(t[0], t[1], t[2], t[3]);
    if (len > 4)
        std::strncpy(e.name, name + 4, sizeof e.name - 1);
    // The host's own server player is not counted: 3 players become 2. The test keeps 0 from
    // wrapping around.
    e.players = desc->current_players ? desc->current_players - 1 : 0;
    e.max_players = desc->max_players;
    std::memcpy(e.instance, desc->instance.b, sizeof e.instance);
    ++session_list.count;
    return session_list.count < SESSION_LIST_MAX;
}

void server_thread_body()
{
    uint8_t buf[DPLAY_SERVER_BUFFER];
    for (;;) {
        server_rx.event.wait(DPLAY_SERVER_WAIT_MS);
        if (server_rx.stop.load(std::memory_order_acquire)) {
            server_rx.stop.store(false, std::memory_order_release);
            server_rx.exit_code.store(DPLAY_SERVER_THREAD_EXIT, std::memory_order_release);
            return;
        }
        // Drains the queue: one wake can stand for several messages. The stop flag is looked at
        // again only after this loop.
        for (;;) {
            uint32_t from = 0, to = 0, size = sizeof buf;
            const dp_result r = dplay_server->Receive(&from, &to, DP_RECEIVE_ALL, buf, &size);
            if (r == DP_ERR_BUFFERTOOSMALL) {
                // An oversize message stays for one more Receive, which drops it; go on with the
                // queue instead of stalling on it.
                dplay_dropped_messages.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (r != DP_OK)
                break;
            if (from != DP_ID_SYSMSG) {
                if (size < NET_HEADER_BYTES) {
                    dplay_dropped_messages.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                server_receive(from, net_code(buf[1], buf[0]), buf + NET_HEADER_BYTES, size - NET_HEADER_BYTES);
                continue;
            }
            // The message must reach to the end of the player word before either word is read;
            // memcpy is used because buf has no guaranteed alignment for uint32_t.
            if (size < 4 * (DP_SYS_WORD_PLAYER + 1)) {
                dplay_dropped_messages.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            uint32_t type = 0, player = 0;
            std::memcpy(&type, buf + 4 * DP_SYS_WORD_TYPE, 4);
            std::memcpy(&player, buf + 4 * DP_SYS_WORD_PLAYER, 4);
            // The host's own server player is not a client of the game.
            if (player == DP_ID_SYSMSG || player == dplay_server_player)
                continue;
            if (type == DP_SYS_CREATEPLAYER)
                server_receive(player, NET_EVENT_JOINED, nullptr, 0);
            else if (type == DP_SYS_DESTROYPLAYER)
                server_receive(player, NET_EVENT_LEFT, nullptr, 0);
            else
                continue;
            // Taken only after server_receive has returned, so that the handler does not run under
            // the list's lock.
            std::lock_guard<std::mutex> g(list_lock);
            session_player_count_update();
        }
    }
}

void client_thread_body()
{
    std::vector<uint8_t> buf(DPLAY_CLIENT_BUFFER);
    for (;;) {
        client_rx.event.wait(DPLAY_CLIENT_WAIT_MS);
        if (client_rx.stop.load(std::memory_order_acquire)) {
            client_rx.stop.store(false, std::memory_order_release);
            client_rx.exit_code.store(DPLAY_CLIENT_THREAD_EXIT, std::memory_order_release);
            return;
        }
        // While the loss count is not zero, messages stay in the queue; the next wake looks again.
        if (net_loss_count.load(std::memory_order_acquire) != 0)
            continue;
        for (;;) {
            uint32_t from = 0, to = dplay_client_player, size = uint32_t(buf.size());
            const dp_result r = dplay_client->Receive(&from, &to, DP_RECEIVE_TOPLAYER, buf.data(), &size);
            if (r == DP_ERR_BUFFERTOOSMALL) {
                dplay_dropped_messages.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (r != DP_OK)
                break;
            if (from == DP_ID_SYSMSG)
                continue;
            if (size < NET_HEADER_BYTES) {
                dplay_dropped_messages.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            // No kit request rides with a DirectPlay message: the sender stays null so that
            // nothing is completed.
            client_receive(nullptr, net_code(buf[1], buf[0]), buf.data() + NET_HEADER_BYTES,
                           size - NET_HEADER_BYTES, nullptr);
        }
    }
}

// Raises the thread's stop flag, wakes it and waits for its end. The thread is joined rather
// than given a fixed 200 ms, so that no thread outlives the object it reads.
void thread_stop(receive_thread& t)
{
    // Makes a stop without a start, or a second stop, do nothing.
    if (!t.thread.joinable())
        return;
    t.stop.store(true, std::memory_order_release);
    t.event.set();
    t.thread.join();
    t.stop.store(false, std::memory_order_release);
    t.event.reset();
}

} // namespace

void dplay_client_transmit(const uint8_t* message, uint32_t length)
{
    // The lock is held through Send, so dplay_join_stop, which needs it to clear the flag, waits
    // for a send under way; later messages are dropped silently.
    std::lock_guard<std::mutex> g(send_lock);
    if (client_send_on)
        dplay_client->Send(dplay_client_player, DP_ID_SERVERPLAYER, 0, message, length);
}

void dplay_server_transmit(uint32_t player, const uint8_t* message, uint32_t length)
{
    std::lock_guard<std::mutex> g(send_lock);
    if (server_send_on)
        dplay_server->Send(dplay_server_player, player, 0, message, length);
}

// Command 1 creates and connects the client object, command 2 releases it. The result is 1 in
// every case, so callers learn of success from dplay_ready.
int dplay_startup_shutdown(int command)
{
    if (command == 1) {
        if (network_mode != 0 || dplay_client)
            return 1;
        if (dp_create(&dplay_client) != DP_OK) {
            dplay_client = nullptr;
            return 1;
        }
        if (connect_object(dplay_client))
            dplay_ready.store(true, std::memory_order_release);
        return 1;
    }
    if (command == 2) {
        dplay_ready.store(false, std::memory_order_release);
        if (dplay_client) {
            dplay_client->Release();
            dplay_client = nullptr;
        }
    }
    return 1;
}

int dplay_enum_sessions(bool (*poll)())
{
    // This mutex is not recursive and stays held for the whole enumeration, so poll must not call
    // anything that takes it, such as dplay_own_session.
    std::lock_guard<std::mutex> g(list_lock);
    // Cleared before the checks: a call that cannot enumerate leaves an empty list, not an old
    // one.
    session_list.count = 0;
    if (!dplay_client || !dplay_ready.load(std::memory_order_acquire))
        return DP_ERR_UNINITIALIZED;
    dp_session_desc desc;
    desc.application = dplay_application_guid;
    dplay_client->set_enum_poll(poll);
    const int r = dplay_client->EnumSessions(&desc, 0, session_enum_cb, nullptr, DP_ENUMSESSIONS_ALL);
    dplay_client->set_enum_poll(nullptr);
    return r;
}

int dplay_host_start()
{
    if (!dplay_ready.load(std::memory_order_acquire) || dplay_server)
        return 0;
    if (dp_create(&dplay_server) != DP_OK) {
        dplay_server = nullptr;
        return 0;
    }
    if (!connect_object(dplay_server))
        return 0;

    dp_session_desc desc;
    desc.flags = DP_SESSION_CLIENTSERVER | DP_SESSION_KEEPALIVE;
    desc.application = dplay_application_guid;
    desc.max_players = 16;
    // The tag letters come from a generator of their own: the simulation's random sequence
    // stays untouched.
    static std::mt19937 letters{std::random_device{}()};
    char tag[4];
    // Offsets 0 to 23 give the letters A to X, so there are 24 to the fourth power, 331776,
    // possible tags.
    for (char& c : tag)
        c = char('A' + std::uniform_int_distribution<int>(0, 23)(letters));
    // Changes the setting itself to upper case. The cast is needed because toupper is undefined
    // for negative char values.
    for (char* p = MyServerName; p < MyServerName + sizeof MyServerName && *p; ++p)
        *p = char(std::toupper(static_cast<unsigned char>(*p)));
    std::memcpy(desc.name, tag, 4);
    // Copies at most sizeof desc.name - 5 characters: four bytes are taken by the tag and the last
    // is left for the terminating null.
    std::strncpy(desc.name + 4, MyServerName, std::min(sizeof MyServerName, sizeof desc.name - 5));
    // Built from the same four characters that session_enum_cb reads, so the search below
    // recognises this session.
    own_session_tag = tag_from_chars(uint8_t(tag[0]), uint8_t(tag[1]), uint8_t(tag[2]), uint8_t(tag[3]));
    if (dplay_server->Open(&desc, DP_OPEN_CREATE) != DP_OK)
        return 0;

    server_rx.event.reset();
    server_rx.stop.store(false, std::memory_order_release);
    // The player before the thread: the thread reads its id. Messages wait in the queue meanwhile.
    // Its result is not needed: without a server player nothing arrives and the join fails.
    dplay_server->CreatePlayer(&dplay_server_player, &server_rx.event, DP_PLAYER_SERVERPLAYER);
    server_rx.thread = std::thread(server_thread_body);
    {
        std::lock_guard<std::mutex> g(send_lock);
        server_send_on = true;
    }
    dplay_hosting = true;

    // Called before the lock below is taken, because it takes list_lock itself and would otherwise
    // wait for its own thread.
    dplay_enum_sessions();
    std::lock_guard<std::mutex> g(list_lock);
    for (int32_t i = 0; i < session_list.count; ++i)
        if (session_list.entries[i].tag == own_session_tag) {
            session_list.chosen = i;
            return 1;
        }
    return 0;
}

bool dplay_own_session(session_entry* out)
{
    // The entry is copied under the lock, so a player count update from the receive thread cannot
    // come in halfway.
    std::lock_guard<std::mutex> g(list_lock);
    const int32_t c = session_list.chosen;
    if (!dplay_hosting || !dplay_server || c < 0 || c >= session_list.count || c >= SESSION_LIST_MAX)
        return false;
    *out = session_list.entries[c];
    return true;
}

uint8_t dplay_join_refused_version() { return join_refused_by_version; }

int dplay_join_start()
{
    join_refused_by_version = 0;
    if (!dplay_ready.load(std::memory_order_acquire))
        return 0;
    dp_session_desc desc;
    {
        std::lock_guard<std::mutex> g(list_lock);
        const int32_t c = session_list.chosen;
        if (c < 0 || c >= session_list.count || c >= SESSION_LIST_MAX)
            return 0;
        // Only the instance is taken from the list, and the lock is released before Open, so the
        // list is not blocked while the join runs.
        std::memcpy(desc.instance.b, session_list.entries[c].instance, sizeof desc.instance.b);
    }
    const int opened = dplay_client->Open(&desc, DP_OPEN_JOIN);
    if (opened == DP_ERR_VERSION)
        join_refused_by_version = dplay_client->join_refused_version();
    if (opened != DP_OK)
        return 0;
    client_rx.event.reset();
    client_rx.stop.store(false, std::memory_order_release);
    // The player before the thread, which reads its id.
    if (dplay_client->CreatePlayer(&dplay_client_player, &client_rx.event, 0) != DP_OK)
        return 0;
    client_rx.thread = std::thread(client_thread_body);
    std::lock_guard<std::mutex> g(send_lock);
    client_send_on = true;
    return 1;
}

// The order matters: sending is switched off first, then the player goes, the thread ends, and
// only then is the object the thread reads closed and released. Setting dplay_server to null lets
// dplay_host_start run again, since it refuses while a server object exists.
void dplay_host_stop()
{
    {
        std::lock_guard<std::mutex> g(send_lock);
        server_send_on = false;
    }
    if (dplay_server && dplay_server_player)
        dplay_server->DestroyPlayer(dplay_server_player);
    dplay_server_player = 0;
    thread_stop(server_rx);
    if (dplay_server) {
        dplay_server->Close();
        dplay_server->Release();
        dplay_server = nullptr;
    }
    dplay_hosting = false;
}

void dplay_join_stop()
{
    {
        std::lock_guard<std::mutex> g(send_lock);
        client_send_on = false;
    }
    // The receive thread reads the player id: it ends before the player goes.
    thread_stop(client_rx);
    if (dplay_client && dplay_client_player)
        dplay_client->DestroyPlayer(dplay_client_player);
    dplay_client_player = 0;
    // Ends the session but keeps the object, so the client can list and join again;
    // dplay_startup_shutdown(2) releases it.
    if (dplay_client)
        dplay_client->Close();
}

// True from the end of a successful dplay_join_start until dplay_join_stop clears the flag.
bool dplay_client_can_send()
{
    std::lock_guard<std::mutex> g(send_lock);
    return client_send_on;
}

// joinable stays true until thread_stop has joined the thread, even if its body has already
// returned.
bool dplay_threads_running() { return server_rx.thread.joinable() || client_rx.thread.joinable(); }
