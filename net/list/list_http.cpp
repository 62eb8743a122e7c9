#include "net/list/list_http.h"

#include "net/list/list_client.h"
#include "net/list/list_service.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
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
    std::string json, json_gz, page, page_gz, etag;
    // json, json gzip, page, page gzip. Each response holds the snapshot (its bytes) until MHD
    // releases it; the server's own reference to them is dropped when the snapshot is replaced.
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

} // namespace

struct list_http_access {
    static MHD_Result answer(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                             const char*, size_t* upload_size, void** req)
    {
        auto* self = static_cast<list_http_server*>(cls);
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
            static char none[] = "";
            MHD_Response* r = MHD_create_response_from_buffer(0, none, MHD_RESPMEM_PERSISTENT);
            MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
            const MHD_Result q = MHD_queue_response(c, MHD_HTTP_METHOD_NOT_ALLOWED, r);
            MHD_destroy_response(r);
            return q;
        }
        if (*upload_size != 0)
            return MHD_NO;
        (void)req;
        int which = -1;
        if (std::strcmp(url, "/games.json") == 0)
            which = 0;
        else if (std::strcmp(url, "/") == 0 || std::strcmp(url, "/index.html") == 0)
            which = 2;
        if (which < 0) {
            static char missing[] = "not found\n";
            MHD_Response* r = MHD_create_response_from_buffer(sizeof missing - 1, missing, MHD_RESPMEM_PERSISTENT);
            const MHD_Result q = MHD_queue_response(c, MHD_HTTP_NOT_FOUND, r);
            MHD_destroy_response(r);
            return q;
        }
        std::lock_guard<std::mutex> lock(self->mutex_);
        const auto& s = self->current_;
        if (!s)
            return MHD_NO;
        self->served_.fetch_add(1, std::memory_order_relaxed);
        const char* tag = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
        if (tag && s->etag == tag) {
            static char none[] = "";
            MHD_Response* r = MHD_create_response_from_buffer(0, none, MHD_RESPMEM_PERSISTENT);
            MHD_add_response_header(r, MHD_HTTP_HEADER_ETAG, s->etag.c_str());
            const MHD_Result q = MHD_queue_response(c, MHD_HTTP_NOT_MODIFIED, r);
            MHD_destroy_response(r);
            return q;
        }
        if (accepts_gzip(c) && s->responses[which + 1])
            ++which;
        return MHD_queue_response(c, MHD_HTTP_OK, s->responses[which]);
    }
};

bool list_http_server::start(const ip_address& address, uint16_t port, std::string* why)
{
    stop();
    publish({});
    // An IPv6 address listens on IPv6, an IPv4 one on IPv4; an any-address (0.0.0.0 or ::) on
    // every address of both families (one IPv6 socket with IPV6_V6ONLY off, as the UDP side),
    // or on IPv4 alone where the machine has no IPv6.
    const auto listen = [&](int family, unsigned flags) {
        sockaddr_in6 a{};
        socket_address(address, port, family, &a);
        return MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_TURBO | flags, port,
                                nullptr, nullptr, &list_http_access::answer, this, MHD_OPTION_SOCK_ADDR, &a,
                                MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_CONNECTION_LIMIT, 4096u,
                                MHD_OPTION_PER_IP_CONNECTION_LIMIT, 64u, MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u,
                                MHD_OPTION_END);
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
    return true;
}

void list_http_server::stop()
{
    if (daemon_)
        MHD_stop_daemon(daemon_);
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
    char tag[24];
    std::snprintf(tag, sizeof tag, "\"%016llx\"",
                  (unsigned long long)siphash24(key, reinterpret_cast<const uint8_t*>(s->json.data()), s->json.size()));
    s->etag = tag;
    const std::string* bodies[4] = {&s->json, &s->json_gz, &s->page, &s->page_gz};
    for (int i = 0; i < 4; ++i) {
        if (bodies[i]->empty())
            continue;  // (a failed compression: served plain)
        // The response keeps the snapshot (and so its bytes) until its last send ends.
        auto* keep = new std::shared_ptr<snapshot>(s);
        MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
            bodies[i]->size(), const_cast<char*>(bodies[i]->data()), &release, keep);
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE,
                                i < 2 ? "application/json" : "text/html; charset=utf-8");
        MHD_add_response_header(r, MHD_HTTP_HEADER_ETAG, s->etag.c_str());
        MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "max-age=1");
        MHD_add_response_header(r, MHD_HTTP_HEADER_VARY, "Accept-Encoding");
        MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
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
