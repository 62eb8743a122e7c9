#include "net/list/list_http.h"

#include "net/list/list_client.h"
#include "net/list/list_service.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <tuple>

namespace mdlist {

namespace {

// The host part of "HOST:PORT" and of a URL: IPv6 in brackets.
std::string url_host(const ip_address& a) { return a.is_v4() ? ip_text(a) : "[" + ip_text(a) + "]"; }

} // namespace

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

// ---- client ----

std::string list_url(const ip_address& address, uint16_t port)
{
    return "http://" + url_host(address) + ":" + std::to_string(port) + "/games.json";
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
