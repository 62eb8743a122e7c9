#include "net/list/list_http.h"

#include "net/list/list_client.h"
#include "net/list/list_service.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>

namespace mdlist {

namespace {

// The host part of "HOST:PORT" and of a URL: IPv6 in brackets.
std::string dotted(const ip_address& a) { return a.is_v4() ? ip_text(a) : "[" + ip_text(a) + "]"; }

// Names are printable ASCII (the list takes nothing else); these are the characters each format
// gives a meaning to.
std::string json_text(const char* s)
{
    std::string o;
    for (; *s; ++s) {
        if (*s == '"' || *s == '\\')
            o += '\\';
        o += *s;
    }
    return o;
}

std::string html_text(const char* s)
{
    std::string o;
    for (; *s; ++s)
        switch (*s) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        case '\'': o += "&#39;"; break;
        default: o += *s;
        }
    return o;
}

std::string gzip(const std::string& in)
{
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    std::string out(deflateBound(&z, uLong(in.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int r = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return r == Z_STREAM_END ? out : std::string();
}

} // namespace

std::string games_json(const std::vector<listed_game>& games)
{
    std::string o = "{\"version\":" + std::to_string(VERSION) + ",\"games\":[";
    o.reserve(games.size() * 140 + 64);
    bool first = true;
    char b[256];
    for (const listed_game& g : games) {
        std::snprintf(b, sizeof b,
                      "%s{\"address\":\"%s\",\"port\":%u,\"ping_port\":%u,\"transport\":\"%s\",\"level\":%u,"
                      "\"players\":%u,\"max_players\":%u,\"version\":%u,\"name\":\"",
                      first ? "" : ",", ip_text(g.address).c_str(), g.port, g.ping_port,
                      g.info.transport == TRANSPORT_KIT ? "kit" : "dplay", g.info.level, g.info.players,
                      g.info.max_players, g.info.version);
        o += b;
        o += json_text(g.info.name);
        o += "\"";
        // Only once the service checked the game port (older readers skip the field).
        if (g.reach != REACH_UNKNOWN)
            o += g.reach == REACH_ANSWERED     ? ",\"reachable\":true"
                 : g.reach == REACH_INTRODUCED ? ",\"reachable\":false,\"through_introduction\":true"
                                               : ",\"reachable\":false";
        o += "}";
        first = false;
    }
    o += "]}\n";
    return o;
}

std::string games_page(const std::vector<listed_game>& games)
{
    std::string o =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Public games</title>"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
        "</head><body>\n<h1>Public games</h1>\n<table id=\"games\">\n"
        "<tr><th>Name</th><th>Level</th><th>Players</th><th>Address</th></tr>\n";
    for (const listed_game& g : games) {
        const std::string at = dotted(g.address) + ":" + std::to_string(g.port);
        o += "<tr><td class=\"name\">";
        if (g.info.transport == TRANSPORT_KIT)
            o += "<a href=\"" + join_link(g.address, g.port, g.info.level) + "\">" + html_text(g.info.name) + "</a>";
        else
            o += html_text(g.info.name);
        o += "</td><td>" + std::to_string(g.info.level) + "</td><td>" + std::to_string(g.info.players) + "/" +
             std::to_string(g.info.max_players) + "</td><td>" + at + "</td></tr>\n";
    }
    o += "</table>\n<p>" + std::to_string(games.size()) + " games</p>\n</body></html>\n";
    return o;
}

// ---- server ----

struct list_http_server::snapshot {
    std::string json, json_gz, page, page_gz;
    // json, json gzip, page, page gzip: each form with its own ETag (a cache that stored one
    // encoding never gets a 304 for the other). Each response holds the snapshot (its bytes) until
    // MHD releases it; the server's own reference to them is dropped when the snapshot is replaced.
    std::string etags[4];
    MHD_Response* responses[4] = {};
    void drop()
    {
        for (MHD_Response*& r : responses)
            if (r) {
                MHD_destroy_response(r);
                r = nullptr;
            }
    }
};

// An open connection: its socket, whom it counts against, and when its request must have arrived.
struct list_http_server::connection {
    int fd = -1;
    ip_address address, network;
    std::chrono::steady_clock::time_point deadline;
    bool busy = false;  // a request arrived and is being answered
    bool shut = false;  // shut by the deadline (MHD closes it)
};

namespace {

void release(void* cls) { delete static_cast<std::shared_ptr<list_http_server::snapshot>*>(cls); }

bool accepts_gzip(MHD_Connection* c)
{
    const char* a = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    if (!a)
        return false;
    // "gzip" as a token (a q=0 refusal is not looked for: no client sends one for gzip).
    for (const char* p = a; (p = strcasestr(p, "gzip")) != nullptr; p += 4) {
        const bool start = p == a || p[-1] == ' ' || p[-1] == ',';
        const char end = p[4];
        if (start && (end == 0 || end == ',' || end == ';' || end == ' '))
            return true;
    }
    return false;
}

// If-None-Match: "*" or a list of entity tags, weak ones compared as strong (a 304 is safe for
// either).
bool tag_matches(const char* header, const std::string& tag)
{
    std::string_view h(header);
    while (!h.empty()) {
        const size_t comma = h.find(',');
        std::string_view t = h.substr(0, comma);
        h = comma == std::string_view::npos ? std::string_view() : h.substr(comma + 1);
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t'))
            t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t'))
            t.remove_suffix(1);
        if (t.size() > 2 && (t[0] == 'W' || t[0] == 'w') && t[1] == '/')
            t.remove_prefix(2);
        if (t == "*" || t == tag)
            return true;
    }
    return false;
}

// The address of a peer and its network (IPv4 /24, IPv6 /64; IPv4-mapped counts as IPv4).
bool peer_keys(const sockaddr* sa, socklen_t length, ip_address* address, ip_address* network)
{
    if (sa == nullptr)
        return false;
    sockaddr_in6 copy{};
    std::memcpy(&copy, sa, std::min<size_t>(length, sizeof copy));
    uint16_t port = 0;
    if (!socket_address_read(&copy, length, address, &port))
        return false;
    address->scope = 0;
    *network = *address;
    if (address->is_v4())
        network->b[15] = 0;
    else
        std::memset(network->b + 8, 0, 8);
    return true;
}

socklen_t peer_length(const sockaddr* sa)
{
    return sa == nullptr ? 0 : sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

void count_down(std::map<ip_address, uint32_t>& m, const ip_address& k)
{
    const auto it = m.find(k);
    if (it != m.end() && --it->second == 0)
        m.erase(it);
}

uint32_t count_of(const std::map<ip_address, uint32_t>& m, const ip_address& k)
{
    const auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
}

// Headers every answer carries: nothing of it is to be sniffed as another type or framed.
void guard_headers(MHD_Response* r, bool page)
{
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "X-Frame-Options", "DENY");
    MHD_add_response_header(r, "Content-Security-Policy",
                            page ? "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'"
                                 : "default-src 'none'; frame-ancestors 'none'");
}

MHD_Result answer_empty(MHD_Connection* c, unsigned status, const char* allow = nullptr)
{
    static char none[] = "";
    MHD_Response* r = MHD_create_response_from_buffer(0, none, MHD_RESPMEM_PERSISTENT);
    if (allow)
        MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, allow);
    guard_headers(r, false);
    const MHD_Result q = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return q;
}

} // namespace

struct list_http_access {
    // A request's first call comes once its headers are whole: the connection is busy (the
    // deadline no longer applies) until MHD reports the request completed. Answering in that
    // first call would make MHD close the connection (it cannot know the request has no body),
    // so the answer is queued in the second.
    static MHD_Result answer(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                             const char*, size_t* upload_size, void** req)
    {
        auto* self = static_cast<list_http_server*>(cls);
        const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
        if (*req == nullptr) {
            static int arrived;
            *req = &arrived;
            if (const MHD_ConnectionInfo* i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
                i && i->socket_context) {
                std::lock_guard<std::mutex> lock(self->conns_mutex_);
                static_cast<list_http_server::connection*>(i->socket_context)->busy = true;
            }
            if (!get)  // (answered at once: its body is not read, the connection closes)
                return answer_empty(c, MHD_HTTP_METHOD_NOT_ALLOWED, "GET, HEAD");
            return MHD_YES;
        }
        if (*upload_size != 0)  // a GET with a body: refused, the connection closes
            return answer_empty(c, MHD_HTTP_CONTENT_TOO_LARGE);
        int which = -1;
        if (std::strcmp(url, "/games.json") == 0)
            which = 0;
        else if (std::strcmp(url, "/") == 0 || std::strcmp(url, "/index.html") == 0)
            which = 2;
        if (which < 0) {
            static char missing[] = "not found\n";
            MHD_Response* r = MHD_create_response_from_buffer(sizeof missing - 1, missing, MHD_RESPMEM_PERSISTENT);
            guard_headers(r, false);
            const MHD_Result q = MHD_queue_response(c, MHD_HTTP_NOT_FOUND, r);
            MHD_destroy_response(r);
            return q;
        }
        std::lock_guard<std::mutex> lock(self->mutex_);
        const auto& s = self->current_;
        if (!s)
            return MHD_NO;
        self->served_.fetch_add(1, std::memory_order_relaxed);
        if (accepts_gzip(c) && s->responses[which + 1])
            ++which;
        const char* tag = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
        if (tag && tag_matches(tag, s->etags[which])) {
            static char none[] = "";
            MHD_Response* r = MHD_create_response_from_buffer(0, none, MHD_RESPMEM_PERSISTENT);
            MHD_add_response_header(r, MHD_HTTP_HEADER_ETAG, s->etags[which].c_str());
            MHD_add_response_header(r, MHD_HTTP_HEADER_VARY, "Accept-Encoding");
            MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "max-age=1");
            guard_headers(r, which >= 2);
            const MHD_Result q = MHD_queue_response(c, MHD_HTTP_NOT_MODIFIED, r);
            MHD_destroy_response(r);
            return q;
        }
        return MHD_queue_response(c, MHD_HTTP_OK, s->responses[which]);
    }

    // Refuses a connection whose address or network holds its limit already (MHD's thread: the
    // count goes up in opened, on the same thread before the next accept).
    static MHD_Result admit(void* cls, const sockaddr* sa, socklen_t length)
    {
        auto* self = static_cast<list_http_server*>(cls);
        ip_address address, network;
        if (!peer_keys(sa, length, &address, &network))
            return MHD_NO;
        std::lock_guard<std::mutex> lock(self->conns_mutex_);
        if (count_of(self->by_address_, address) >= self->limits_.per_address ||
            count_of(self->by_network_, network) >= self->limits_.per_network) {
            self->refused_.fetch_add(1, std::memory_order_relaxed);
            return MHD_NO;
        }
        return MHD_YES;
    }

    static void notify(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code)
    {
        auto* self = static_cast<list_http_server*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* peer = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            const MHD_ConnectionInfo* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            auto* k = new list_http_server::connection;
            if (!peer || !fd || !peer_keys(peer->client_addr, peer_length(peer->client_addr), &k->address, &k->network)) {
                delete k;
                return;
            }
            k->fd = fd->connect_fd;
            k->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(self->limits_.request_ms);
            std::lock_guard<std::mutex> lock(self->conns_mutex_);
            self->conns_.insert(k);
            ++self->by_address_[k->address];
            ++self->by_network_[k->network];
            *socket_context = k;
            return;
        }
        auto* k = static_cast<list_http_server::connection*>(*socket_context);
        if (!k)
            return;
        {
            // Before MHD closes the descriptor: the watch thread shuts none it does not own.
            std::lock_guard<std::mutex> lock(self->conns_mutex_);
            self->conns_.erase(k);
            count_down(self->by_address_, k->address);
            count_down(self->by_network_, k->network);
        }
        delete k;
        *socket_context = nullptr;
    }

    // A request answered (or given up): a kept-alive connection has idle_ms for its next one.
    static void completed(void* cls, MHD_Connection* c, void** req, MHD_RequestTerminationCode)
    {
        auto* self = static_cast<list_http_server*>(cls);
        *req = nullptr;
        const MHD_ConnectionInfo* i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (!i || !i->socket_context)
            return;
        auto* k = static_cast<list_http_server::connection*>(i->socket_context);
        std::lock_guard<std::mutex> lock(self->conns_mutex_);
        k->busy = false;
        k->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(self->limits_.idle_ms);
    }
};

// Shuts each connection past its deadline that is not being answered; MHD then sees it end and
// closes it. Sleeps until the earliest deadline: one made after a pass is at least the shorter of
// the two bounds away, so it wakes no later than that.
void list_http_server::watch()
{
    using clock = std::chrono::steady_clock;
    const auto bound = std::chrono::milliseconds(std::min(limits_.request_ms, limits_.idle_ms));
    std::unique_lock<std::mutex> lock(conns_mutex_);
    while (!stopping_) {
        const clock::time_point now = clock::now();
        clock::time_point next = now + bound;
        for (connection* k : conns_) {
            if (k->busy || k->shut)
                continue;
            if (k->deadline <= now) {
                ::shutdown(k->fd, SHUT_RDWR);
                k->shut = true;
                timed_out_.fetch_add(1, std::memory_order_relaxed);
            } else {
                next = std::min(next, k->deadline);
            }
        }
        conns_wake_.wait_until(lock, next);
    }
}

bool list_http_server::start(const ip_address& address, uint16_t port, std::string* why)
{
    return start(address, port, http_limits{}, why);
}

bool list_http_server::start(const ip_address& address, uint16_t port, const http_limits& limits, std::string* why)
{
    stop();
    publish({});
    limits_ = limits;
    // An IPv6 address listens on IPv6, an IPv4 one on IPv4; an any-address (0.0.0.0 or ::) on
    // every address of both families (one IPv6 socket with IPV6_V6ONLY off, as the UDP side),
    // or on IPv4 alone where the machine has no IPv6.
    const auto listen = [&](int family, unsigned flags) {
        sockaddr_in6 a{};
        socket_address(address, port, family, &a);
        return MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_TURBO | flags, port,
                                &list_http_access::admit, this, &list_http_access::answer, this,
                                MHD_OPTION_SOCK_ADDR, &a, MHD_OPTION_CONNECTION_TIMEOUT, unsigned(limits_.stall_s),
                                MHD_OPTION_CONNECTION_LIMIT, unsigned(limits_.connections),
                                MHD_OPTION_NOTIFY_CONNECTION, &list_http_access::notify, this,
                                MHD_OPTION_NOTIFY_COMPLETED, &list_http_access::completed, this,
                                MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u, MHD_OPTION_END);
    };
    if (address.any()) {
        daemon_ = listen(AF_INET6, MHD_USE_DUAL_STACK);
        if (!daemon_ && address.is_v4())
            daemon_ = listen(AF_INET, 0);
    } else {
        daemon_ = address.is_v4() ? listen(AF_INET, 0) : listen(AF_INET6, MHD_USE_IPv6);
    }
    if (!daemon_) {
        if (why)
            *why = "cannot listen on " + dotted(address) + ":" + std::to_string(port);
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : port;
    stopping_ = false;
    watcher_ = std::thread([this] { watch(); });
    return true;
}

void list_http_server::stop()
{
    if (watcher_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(conns_mutex_);
            stopping_ = true;
        }
        conns_wake_.notify_all();
        watcher_.join();
    }
    if (daemon_)
        MHD_stop_daemon(daemon_);  // (each connection's close is told: conns_ ends empty)
    daemon_ = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_)
        current_->drop();
    current_.reset();
}

void list_http_server::publish(const std::vector<listed_game>& games)
{
    auto s = std::make_shared<snapshot>();
    s->json = games_json(games);
    s->json_gz = gzip(s->json);
    s->page = games_page(games);
    s->page_gz = gzip(s->page);
    const uint8_t key[16] = {'e', 't', 'a', 'g'};
    const std::string* bodies[4] = {&s->json, &s->json_gz, &s->page, &s->page_gz};
    for (int i = 0; i < 4; i += 2) {
        // A document's tag is its plain bytes' hash; its gzip form's adds "-gzip".
        char tag[32];
        const uint64_t h = siphash24(key, reinterpret_cast<const uint8_t*>(bodies[i]->data()), bodies[i]->size());
        std::snprintf(tag, sizeof tag, "\"%016llx\"", (unsigned long long)h);
        s->etags[i] = tag;
        std::snprintf(tag, sizeof tag, "\"%016llx-gzip\"", (unsigned long long)h);
        s->etags[i + 1] = tag;
    }
    for (int i = 0; i < 4; ++i) {
        if (bodies[i]->empty())
            continue;  // (a failed compression: served plain)
        // The response keeps the snapshot (and so its bytes) until its last send ends.
        auto* keep = new std::shared_ptr<snapshot>(s);
        MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
            bodies[i]->size(), const_cast<char*>(bodies[i]->data()), &release, keep);
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE,
                                i < 2 ? "application/json" : "text/html; charset=utf-8");
        MHD_add_response_header(r, MHD_HTTP_HEADER_ETAG, s->etags[i].c_str());
        MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "max-age=1");
        MHD_add_response_header(r, MHD_HTTP_HEADER_VARY, "Accept-Encoding");
        guard_headers(r, i >= 2);
        if (i % 2 == 1)
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
        s->responses[i] = r;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_)
        current_->drop();  // sends under way keep it until they end
    current_ = s;
}

} // namespace mdlist

namespace mdlist {

void list_http_follower::tick(const list_service& service, uint64_t now_ms)
{
    if (!server || service.changes() == changes || (published_ms != 0 && now_ms < published_ms + min_ms))
        return;
    changes = service.changes();
    published_ms = now_ms;
    server->publish(service.games());
}

} // namespace mdlist
