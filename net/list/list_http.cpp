#include "net/list/list_http.h"

#include "net/list/list_client.h"
#include "net/list/list_service.h"

#include <arpa/inet.h>
#include <curl/curl.h>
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
#include <nlohmann/json.hpp>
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

bool games_json_parse(const std::string& text, std::vector<listed_game>* out)
{
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("games") || !doc["games"].is_array())
        return false;
    out->clear();
    for (const auto& e : doc["games"]) {
        if (!e.is_object())
            continue;
        auto number = [&](const char* k, uint32_t hi, uint32_t* v) {
            const auto it = e.find(k);
            if (it == e.end() || !it->is_number_unsigned() || it->get<uint64_t>() > hi)
                return false;
            *v = uint32_t(it->get<uint64_t>());
            return true;
        };
        auto text_of = [&](const char* k, std::string* v) {
            const auto it = e.find(k);
            if (it == e.end() || !it->is_string())
                return false;
            *v = it->get<std::string>();
            return true;
        };
        uint32_t port = 0, ping = 0, level = 0, players = 0, max_players = 0, version = 0;
        std::string address, transport, name;
        ip_address ip;
        if (!number("port", 65535, &port) || !number("ping_port", 65535, &ping) || !number("level", 255, &level) ||
            !number("players", 255, &players) || !number("max_players", 255, &max_players) ||
            !number("version", 255, &version) ||
            !text_of("address", &address) || !text_of("transport", &transport) || !text_of("name", &name) ||
            address.find_first_of("[]") != std::string::npos || !ip_parse(address, &ip) || port == 0 || ping == 0 ||
            !name_valid(name.c_str(), name.size()))
            continue;
        listed_game g;
        g.address = ip;
        g.port = uint16_t(port);
        g.ping_port = uint16_t(ping);
        g.info.transport = transport == "kit" ? TRANSPORT_KIT : transport == "dplay" ? TRANSPORT_DPLAY : 0;
        g.info.level = uint8_t(level);
        g.info.players = uint8_t(players);
        g.info.max_players = uint8_t(max_players);
        g.info.version = uint8_t(version);
        std::memcpy(g.info.name, name.data(), name.size());
        if (const auto r = e.find("reachable"); r != e.end() && r->is_boolean())
            g.reach = r->get<bool>() ? REACH_ANSWERED : REACH_SILENT;
        if (const auto t = e.find("through_introduction"); g.reach == REACH_SILENT && t != e.end() && t->is_boolean() &&
                                                             t->get<bool>())
            g.reach = REACH_INTRODUCED;
        if (!info_valid(g.info) || address_impossible(g.address))
            continue;
        out->push_back(g);
    }
    return true;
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

// ---- client ----

std::string list_url(const ip_address& address, uint16_t port)
{
    return "http://" + dotted(address) + ":" + std::to_string(port) + "/games.json";
}

namespace {

constexpr size_t BODY_MAX = 64u << 20;  // far above 20,000 games; a bigger answer is not a list

struct transfer {
    std::string url, body;
    bool too_big = false;
};

size_t collect(char* data, size_t size, size_t count, void* cls)
{
    auto* t = static_cast<transfer*>(cls);
    const size_t n = size * count;
    if (t->body.size() + n > BODY_MAX) {
        t->too_big = true;
        return 0;  // ends the transfer with an error
    }
    t->body.append(data, n);
    return n;
}

std::once_flag curl_once;

} // namespace

std::vector<listed_game> list_fetch(const std::vector<std::string>& urls, uint32_t timeout_ms,
                                    std::vector<std::string>* missing, const ip_address& bind_address,
                                    const std::atomic<bool>* cancel)
{
    const std::string interface = !bind_address.any() ? "host!" + ip_text(bind_address) : std::string();
    const char* ca_file = std::getenv("SSL_CERT_FILE");
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::vector<transfer> ts(urls.size());
    CURLM* multi = curl_multi_init();
    std::vector<CURL*> easies;
    for (size_t i = 0; i < urls.size(); ++i) {
        ts[i].url = urls[i];
        CURL* e = curl_easy_init();
        if (!e)
            continue;
        curl_easy_setopt(e, CURLOPT_URL, urls[i].c_str());
        // Only the web's two schemes, no redirects (a list names no other place to go).
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(timeout_ms));
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(BODY_MAX));
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &ts[i]);
        curl_easy_setopt(e, CURLOPT_PRIVATE, &ts[i]);
        curl_easy_setopt(e, CURLOPT_USERAGENT, "murkdepth-list");
        if (!interface.empty())
            curl_easy_setopt(e, CURLOPT_INTERFACE, interface.c_str());
        // The certificates an https:// service is checked against: the system's, or the file
        // SSL_CERT_FILE names (as OpenSSL's own programs take it: a service with a private CA).
        if (ca_file && *ca_file)
            curl_easy_setopt(e, CURLOPT_CAINFO, ca_file);
        curl_multi_add_handle(multi, e);
        easies.push_back(e);
    }
    int running = 0;
    do {
        curl_multi_perform(multi, &running);
        if (running)
            curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    } while (running && !(cancel && cancel->load(std::memory_order_acquire)));
    std::map<std::tuple<ip_address, uint16_t, uint8_t>, listed_game> merged;
    std::vector<bool> whole(urls.size(), false);
    CURLMsg* m;
    int left = 0;
    while ((m = curl_multi_info_read(multi, &left)) != nullptr) {
        if (m->msg != CURLMSG_DONE)
            continue;
        transfer* t = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        long code = 0;
        curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &code);
        std::vector<listed_game> games;
        if (!t || m->data.result != CURLE_OK || code != 200 || t->too_big || !games_json_parse(t->body, &games))
            continue;
        whole[size_t(t - ts.data())] = true;
        for (const listed_game& g : games)
            merged[{g.address, g.port, g.info.transport}] = g;
    }
    for (CURL* e : easies) {
        curl_multi_remove_handle(multi, e);
        curl_easy_cleanup(e);
    }
    curl_multi_cleanup(multi);
    for (size_t i = 0; i < urls.size(); ++i)
        if (!whole[i] && missing)
            missing->push_back(urls[i]);
    std::vector<listed_game> out;
    out.reserve(merged.size());
    for (auto& [k, g] : merged)
        out.push_back(g);
    return out;
}

bool service_is_url(const std::string& text)
{
    return strncasecmp(text.c_str(), "http://", 7) == 0 || strncasecmp(text.c_str(), "https://", 8) == 0;
}

bool service_text_valid(const std::string& text)
{
    if (service_is_url(text)) {
        // One word of printable characters (the lists are separated by spaces and commas).
        for (const char c : text)
            if (uint8_t(c) <= 0x20 || uint8_t(c) >= 0x7f || c == ',')
                return false;
        return text.size() > 8;
    }
    ip_address a;
    uint16_t p = 0;
    return address_parse(text, &a, &p);
}

std::vector<listed_game> list_gather(const std::vector<std::string>& services, uint32_t timeout_ms,
                                     std::vector<std::string>* missing, const ip_address& bind_address,
                                     const std::atomic<bool>* cancel)
{
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> urls;
    std::vector<size_t> of;  // the service of each URL
    for (size_t i = 0; i < services.size(); ++i) {
        ip_address a;
        uint16_t p = 0;
        if (service_is_url(services[i])) {
            urls.push_back(services[i]);
        } else if (address_parse(services[i], &a, &p)) {
            urls.push_back(list_url(a, p));
        } else {
            if (missing)
                missing->push_back(services[i]);
            continue;
        }
        of.push_back(i);
    }
    std::vector<std::string> failed;
    std::vector<listed_game> games = list_fetch(urls, timeout_ms, &failed, bind_address, cancel);
    const bool cancelled = cancel && cancel->load(std::memory_order_acquire);
    std::vector<service_address> udp;
    std::vector<std::string> udp_text;
    for (size_t u = 0; u < urls.size(); ++u) {
        if (std::find(failed.begin(), failed.end(), urls[u]) == failed.end())
            continue;
        const std::string& text = services[of[u]];
        service_address s;
        if (!service_is_url(text) && address_parse(text, &s.address, &s.port)) {
            udp.push_back(s);
            udp_text.push_back(text);
        } else if (missing) {
            missing->push_back(text);
        }
    }
    const auto spent = uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    if (!udp.empty()) {
        std::vector<service_address> lost;
        std::vector<listed_game> more;
        if (!cancelled && spent + 100 < timeout_ms)
            more = list_query(udp, uint32_t(timeout_ms - spent), &lost, bind_address);
        else
            lost = udp;
        for (size_t i = 0; i < udp.size(); ++i)
            for (const service_address& l : lost)
                if (l.address == udp[i].address && l.port == udp[i].port && missing)
                    missing->push_back(udp_text[i]);
        // Merged as list_fetch merges: one entry per game, the later answer winning.
        std::map<std::tuple<ip_address, uint16_t, uint8_t>, listed_game> merged;
        for (const listed_game& g : games)
            merged[{g.address, g.port, g.info.transport}] = g;
        for (const listed_game& g : more)
            merged[{g.address, g.port, g.info.transport}] = g;
        games.clear();
        for (auto& [k, g] : merged)
            games.push_back(g);
    }
    return games;
}

} // namespace mdlist
