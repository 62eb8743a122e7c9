#include "net/list/list_http.h"

#include "net/list/list_client.h"
#include "net/list/list_service.h"

#include <curl/curl.h>
#include <malloc.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <tuple>

namespace mdlist {

namespace {

// The host part of "HOST:PORT" and of a URL: IPv6 in brackets.
std::string url_host(const ip_address& a) { return a.is_v4() ? ip_text(a) : "[" + ip_text(a) + "]"; }

} // namespace

namespace {

// The document is {"games":[{...}]}: three levels. Deeper is no list.
constexpr size_t JSON_DEPTH_MAX = 8;
// A string as written (quotes and escapes included) and a number longer than these is no list's:
// the longest field, a scoped IPv6 address or a name of 31 characters each written \uXXXX, fits.
constexpr size_t JSON_STRING_MAX = 1024;
constexpr size_t JSON_NUMBER_MAX = 64;
// Nor is a stretch this long with neither (white space, brackets, literals): the parser keeps
// the text since the last string or number for its error message, which would hold it all.
constexpr size_t JSON_GAP_MAX = 64u << 10;
// The deadline and cancel are looked at once every this many bytes read.
constexpr size_t JSON_CHECK_BYTES = 4096;

// What the reader stops for, shared by the copies of its iterator.
struct json_guard {
    const char* end = nullptr;
    std::chrono::steady_clock::time_point deadline;
    const std::atomic<bool>* cancel = nullptr;
    size_t read = 0, string_run = 0, number_run = 0, gap = 0;
    bool in_string = false, escape = false;
    bool too_long = false, stopped = false;  // a string or number over its bound; deadline or cancel
    // Looks at the byte read; false to end the input there (the parse then fails).
    bool take(char c)
    {
        if (in_string) {
            if (escape)
                escape = false;
            else if (c == '\\')
                escape = true;
            else if (c == '"')
                in_string = false;
            if (++string_run > JSON_STRING_MAX)
                return !(too_long = true);
        } else if (c == '"') {
            in_string = true;
            string_run = 1;
            number_run = 0;
            gap = 0;
        } else if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
            if (++number_run > JSON_NUMBER_MAX)
                return !(too_long = true);
            gap = 0;
        } else if (number_run = 0; ++gap > JSON_GAP_MAX) {
            return !(too_long = true);
        }
        if (++read % JSON_CHECK_BYTES == 0 &&
            ((cancel && cancel->load(std::memory_order_acquire)) || std::chrono::steady_clock::now() >= deadline))
            return !(stopped = true);
        return true;
    }
};

// The body as the parser reads it: each byte through the guard, which ends the input early (its
// lexer buffers a whole token, so a long string or number is cut before it is read whole).
class guarded_input {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;
    guarded_input() = default;
    guarded_input(const char* at, json_guard* guard) : at_(at), guard_(guard) {}
    reference operator*() const { return *at_; }
    guarded_input& operator++()
    {
        at_ = guard_->take(*at_) ? at_ + 1 : guard_->end;
        return *this;
    }
    guarded_input operator++(int)
    {
        guarded_input was = *this;
        ++*this;
        return was;
    }
    bool operator==(const guarded_input& o) const { return at_ == o.at_; }
    bool operator!=(const guarded_input& o) const { return at_ != o.at_; }

private:
    const char* at_ = nullptr;
    json_guard* guard_ = nullptr;
};

// Builds the entries as the parser reads them, without a tree of the document: the same checks
// a tree's reading made (the last of a repeated key counts, as in a tree).
class games_reader final : public nlohmann::json_sax<nlohmann::json> {
public:
    enum field : uint8_t {
        F_PORT, F_PING_PORT, F_LEVEL, F_PLAYERS, F_MAX_PLAYERS, F_VERSION, F_ADDRESS, F_TRANSPORT, F_NAME,
        F_REACHABLE, F_THROUGH_INTRODUCTION, F_GAMES, F_COUNT, F_OTHER = F_COUNT,
    };
    struct value {
        enum : uint8_t { NONE, UNSIGNED, TEXT, BOOLEAN, ANY } type = NONE;
        uint64_t number = 0;
        bool flag = false;
        std::string text;
    };
    static field field_of(const std::string& k)
    {
        static const char* const names[F_COUNT] = {"port", "ping_port", "level", "players", "max_players",
                                                   "version", "address", "transport", "name", "reachable",
                                                   "through_introduction", "games"};
        for (size_t i = 0; i < F_COUNT; ++i)
            if (k == names[i])
                return field(i);
        return F_OTHER;
    }

    enum kind : uint8_t { TOP, GAMES, ENTRY, OTHER };
    std::vector<listed_game> games;
    bool top_object = false, games_array = false;  // what the document's (last) "games" was

    static value any()
    {
        value x;
        x.type = value::ANY;
        return x;
    }
    bool null() override { return scalar(any()); }
    bool boolean(bool v) override
    {
        value x;
        x.type = value::BOOLEAN;
        x.flag = v;
        return scalar(std::move(x));
    }
    bool number_integer(number_integer_t) override { return scalar(any()); }
    bool number_unsigned(number_unsigned_t v) override
    {
        value x;
        x.type = value::UNSIGNED;
        x.number = v;
        return scalar(std::move(x));
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(any()); }
    bool string(string_t& v) override
    {
        value x;
        x.type = value::TEXT;
        x.text = std::move(v);
        return scalar(std::move(x));
    }
    bool binary(binary_t&) override { return scalar(any()); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override
    {
        key_ = field_of(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // A value other than a container, in the container open now.
    bool scalar(value&& x)
    {
        if (depth_ == 0)
            return false;  // the document is not an object
        if (stack_[depth_ - 1] == TOP && key_ == F_GAMES)
            games_array = false;
        else if (stack_[depth_ - 1] == ENTRY && key_ < F_GAMES)
            fields_[key_] = std::move(x);
        return true;
    }
    bool open(bool object)
    {
        if (depth_ >= JSON_DEPTH_MAX)
            return false;
        kind k = OTHER;
        if (depth_ == 0) {
            if (!object)
                return false;
            top_object = true;
            k = TOP;
        } else if (stack_[depth_ - 1] == TOP && key_ == F_GAMES) {
            games_array = !object;
            if (!object) {
                games.clear();  // a later "games" replaces an earlier one
                k = GAMES;
            }
        } else if (stack_[depth_ - 1] == GAMES && object) {
            for (value& f : fields_)
                f = value{};
            k = ENTRY;
        } else if (stack_[depth_ - 1] == ENTRY && key_ < F_GAMES) {
            fields_[key_] = any();
        }
        stack_[depth_++] = k;
        key_ = F_OTHER;
        return true;
    }
    bool close()
    {
        if (depth_ == 0)
            return false;
        if (stack_[--depth_] == ENTRY)
            entry_end();
        key_ = F_OTHER;
        return true;
    }
    void entry_end()
    {
        auto number = [&](field k, uint32_t hi, uint32_t* v) {
            if (fields_[k].type != value::UNSIGNED || fields_[k].number > hi)
                return false;
            *v = uint32_t(fields_[k].number);
            return true;
        };
        auto text_of = [&](field k, const std::string** v) {
            if (fields_[k].type != value::TEXT)
                return false;
            *v = &fields_[k].text;
            return true;
        };
        uint32_t port = 0, ping = 0, level = 0, players = 0, max_players = 0, version = 0;
        const std::string *address = nullptr, *transport = nullptr, *name = nullptr;
        ip_address ip;
        if (!number(F_PORT, 65535, &port) || !number(F_PING_PORT, 65535, &ping) || !number(F_LEVEL, 255, &level) ||
            !number(F_PLAYERS, 255, &players) || !number(F_MAX_PLAYERS, 255, &max_players) ||
            !number(F_VERSION, 255, &version) || !text_of(F_ADDRESS, &address) ||
            !text_of(F_TRANSPORT, &transport) || !text_of(F_NAME, &name) ||
            address->find_first_of("[]") != std::string::npos || !ip_parse(*address, &ip) || port == 0 ||
            ping == 0 || !name_valid(name->c_str(), name->size()))
            return;
        listed_game g;
        g.address = ip;
        g.port = uint16_t(port);
        g.ping_port = uint16_t(ping);
        g.info.transport = *transport == "kit" ? TRANSPORT_KIT : *transport == "dplay" ? TRANSPORT_DPLAY : 0;
        g.info.level = uint8_t(level);
        g.info.players = uint8_t(players);
        g.info.max_players = uint8_t(max_players);
        g.info.version = uint8_t(version);
        std::memcpy(g.info.name, name->data(), name->size());
        if (fields_[F_REACHABLE].type == value::BOOLEAN)
            g.reach = fields_[F_REACHABLE].flag ? REACH_ANSWERED : REACH_SILENT;
        if (g.reach == REACH_SILENT && fields_[F_THROUGH_INTRODUCTION].type == value::BOOLEAN &&
            fields_[F_THROUGH_INTRODUCTION].flag)
            g.reach = REACH_INTRODUCED;
        if (!info_valid(g.info) || address_impossible(g.address) || games.size() >= FETCH_GAMES_MAX)
            return;
        games.push_back(g);
    }

    kind stack_[JSON_DEPTH_MAX] = {};
    size_t depth_ = 0;
    field key_ = F_OTHER;
    value fields_[F_GAMES];
};

} // namespace

json_read games_json_read(const std::string& text, std::vector<listed_game>* out,
                          std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel)
{
    json_guard guard;
    guard.end = text.data() + text.size();
    guard.deadline = deadline;
    guard.cancel = cancel;
    games_reader reader;
    const bool parsed = nlohmann::json::sax_parse(guarded_input(text.data(), &guard),
                                                  guarded_input(guard.end, &guard), &reader);
    if (guard.stopped)
        return JSON_STOPPED;
    if (!parsed || !reader.top_object || !reader.games_array)
        return JSON_MALFORMED;
    out->swap(reader.games);
    return JSON_LIST;
}

bool games_json_parse(const std::string& text, std::vector<listed_game>* out)
{
    return games_json_read(text, out, std::chrono::steady_clock::time_point::max(), nullptr) == JSON_LIST;
}

// ---- client ----

std::string list_url(const ip_address& address, uint16_t port)
{
    return "http://" + url_host(address) + ":" + std::to_string(port) + "/games.json";
}

namespace {

using steady = std::chrono::steady_clock;

constexpr size_t BODY_MAX = 64u << 20;  // far above 20,000 games; a bigger answer is not a list
// After a fetch whose body was bigger than this, the heap's free pages go back to the system.
constexpr size_t BODY_TRIM = 1u << 20;
constexpr uint32_t FETCH_STEP_MS = 50;  // the wait for sockets between looks at the cancel
constexpr uint32_t UDP_GRACE_MS = 500;

struct transfer {
    std::string url, body;
    steady::time_point deadline;
    const std::atomic<bool>* cancel = nullptr;
    bool too_big = false;
    CURL* easy = nullptr;
};

bool past(steady::time_point deadline, const std::atomic<bool>* cancel)
{
    return (cancel && cancel->load(std::memory_order_acquire)) || steady::now() >= deadline;
}

// The body as it comes (decompressed: a small gzip answer may stand for far more), within
// BODY_MAX; the deadline and cancel end it between two pieces, not only at the next poll.
size_t collect(char* data, size_t size, size_t count, void* cls)
{
    auto* t = static_cast<transfer*>(cls);
    const size_t n = size * count;
    if (t->body.size() + n > BODY_MAX) {
        t->too_big = true;
        return 0;  // ends the transfer with an error
    }
    if (past(t->deadline, t->cancel))
        return 0;
    t->body.append(data, n);
    return n;
}

std::once_flag curl_once;

// Each URL's list (nullopt: no whole list) by the deadline, its entries those its list's address
// (the address the connection went to) may name. skip(i, answering), asked at each step (answering:
// the status line of URL i came), true: URL i is no longer wanted (its transfer ends, its list is
// nullopt).
std::vector<std::optional<std::vector<listed_game>>> fetch_until(const std::vector<std::string>& urls,
                                                                 steady::time_point deadline,
                                                                 const ip_address& bind_address,
                                                                 const std::atomic<bool>* cancel,
                                                                 const std::function<bool(size_t, bool)>& skip)
{
    std::vector<std::optional<std::vector<listed_game>>> lists(urls.size());
    const std::string interface = !bind_address.any() ? "host!" + ip_text(bind_address) : std::string();
    const char* ca_file = std::getenv("SSL_CERT_FILE");
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const auto left_ms = [&] {
        return std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count());
    };
    std::vector<transfer> ts(urls.size());
    CURLM* multi = curl_multi_init();
    size_t active = 0, body_peak = 0;
    for (size_t i = 0; i < urls.size() && multi; ++i) {
        transfer& t = ts[i];
        t.url = urls[i];
        t.deadline = deadline;
        t.cancel = cancel;
        CURL* e = curl_easy_init();
        if (!e)
            continue;
        curl_easy_setopt(e, CURLOPT_URL, urls[i].c_str());
        // Only the web's two schemes, no redirects (a list names no other place to go).
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(1, left_ms())));
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(BODY_MAX));
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(e, CURLOPT_USERAGENT, "murkdepth-list");
        if (!interface.empty())
            curl_easy_setopt(e, CURLOPT_INTERFACE, interface.c_str());
        // The certificates an https:// service is checked against: the system's, or the file
        // SSL_CERT_FILE names (as OpenSSL's own programs take it: a service with a private CA).
        if (ca_file && *ca_file)
            curl_easy_setopt(e, CURLOPT_CAINFO, ca_file);
        if (curl_multi_add_handle(multi, e) != CURLM_OK) {
            curl_easy_cleanup(e);
            continue;
        }
        t.easy = e;
        ++active;
    }
    auto end_transfer = [&](transfer& t) {
        curl_multi_remove_handle(multi, t.easy);
        curl_easy_cleanup(t.easy);
        t.easy = nullptr;
        body_peak = std::max(body_peak, t.body.capacity());
        std::string().swap(t.body);
        --active;
    };
    while (active > 0 && !past(deadline, cancel)) {
        int running = 0;
        curl_multi_perform(multi, &running);
        CURLMsg* m;
        int queued = 0;
        while ((m = curl_multi_info_read(multi, &queued)) != nullptr) {
            if (m->msg != CURLMSG_DONE)
                continue;
            transfer* t = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
            if (!t || !t->easy)
                continue;
            long code = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
            const char* primary = nullptr;
            ip_address from;
            // Unknown, the list is taken as one far away: nothing local from it.
            if (curl_easy_getinfo(t->easy, CURLINFO_PRIMARY_IP, &primary) != CURLE_OK || !primary ||
                !ip_parse(primary, &from))
                from = ip_address(0x08080808u);
            std::vector<listed_game> games;
            // The parse gets what is left of the deadline: a list not read by then is missing.
            if (m->data.result == CURLE_OK && code == 200 && !t->too_big &&
                games_json_read(t->body, &games, deadline, cancel) == JSON_LIST) {
                games.erase(std::remove_if(games.begin(), games.end(),
                                           [&](const listed_game& g) { return !listed_address_allowed(from, g.address); }),
                            games.end());
                lists[size_t(t - ts.data())] = std::move(games);
            }
            end_transfer(*t);
        }
        for (size_t i = 0; i < ts.size() && skip; ++i) {
            long code = 0;
            if (ts[i].easy && (curl_easy_getinfo(ts[i].easy, CURLINFO_RESPONSE_CODE, &code), skip(i, code != 0)))
                end_transfer(ts[i]);
        }
        if (active > 0 && !past(deadline, cancel))
            curl_multi_poll(multi, nullptr, 0, int(std::min<int64_t>(FETCH_STEP_MS, std::max<int64_t>(1, left_ms()))),
                            nullptr);
    }
    for (transfer& t : ts)
        if (t.easy)
            end_transfer(t);
    curl_multi_cleanup(multi);
    ts.clear();
    if (body_peak > BODY_TRIM)
        malloc_trim(0);
    return lists;
}

// One entry per game (address, port and transport), in the order given, a later one winning;
// at most FETCH_GAMES_MAX games.
struct game_merge {
    std::map<std::tuple<ip_address, uint16_t, uint8_t>, listed_game> games;
    void add(const std::vector<listed_game>& more)
    {
        for (const listed_game& g : more) {
            const auto k = std::make_tuple(g.address, g.port, g.info.transport);
            if (auto it = games.find(k); it != games.end())
                it->second = g;
            else if (games.size() < FETCH_GAMES_MAX)
                games.emplace(k, g);
        }
    }
    std::vector<listed_game> take()
    {
        std::vector<listed_game> out;
        out.reserve(games.size());
        for (auto& [k, g] : games)
            out.push_back(g);
        return out;
    }
};

} // namespace

std::vector<listed_game> list_fetch(const std::vector<std::string>& urls, uint32_t timeout_ms,
                                    std::vector<std::string>* missing, const ip_address& bind_address,
                                    const std::atomic<bool>* cancel)
{
    const auto lists =
        fetch_until(urls, steady::now() + std::chrono::milliseconds(timeout_ms), bind_address, cancel, nullptr);
    game_merge merged;
    for (size_t i = 0; i < urls.size(); ++i) {
        if (lists[i])
            merged.add(*lists[i]);
        else if (missing)
            missing->push_back(urls[i]);
    }
    return merged.take();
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
    const steady::time_point start = steady::now(), deadline = start + std::chrono::milliseconds(timeout_ms);
    std::vector<std::string> urls;
    std::vector<size_t> of;          // the service of each URL
    std::vector<service_address> udp;  // the udp/ services, asked over UDP meanwhile
    std::vector<size_t> udp_of;      // the URL of each
    for (size_t i = 0; i < services.size(); ++i) {
        service_address s;
        if (service_is_url(services[i])) {
            urls.push_back(services[i]);
        } else if (address_parse(services[i], &s.address, &s.port)) {
            udp.push_back(s);
            udp_of.push_back(urls.size());
            urls.push_back(list_url(s.address, s.port));
        } else {
            if (missing)
                missing->push_back(services[i]);
            continue;
        }
        of.push_back(i);
    }
    // The UDP query on a thread of its own, in the same bound: it ends at the cancel, or once
    // every udp/ service gave its whole list over HTTP (enough).
    std::atomic<bool> enough{false}, udp_done{false};
    steady::time_point udp_end;  // when the query ended (read after udp_done)
    std::vector<listed_game> udp_games;
    std::vector<bool> udp_whole(udp.size(), false);
    std::thread asking;
    if (!udp.empty())
        asking = std::thread([&] {
            std::vector<service_address> lost;
            const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
            if (ms > 0)
                udp_games = list_query(udp, uint32_t(ms), &lost, bind_address, cancel, &enough);
            else
                lost = udp;
            for (size_t i = 0; i < udp.size(); ++i)
                udp_whole[i] = std::none_of(lost.begin(), lost.end(), [&](const service_address& l) {
                    return l.address == udp[i].address && l.port == udp[i].port;
                });
            udp_end = steady::now();
            udp_done.store(true, std::memory_order_release);
        });
    // A udp/ service's HTTP fetch is given up once its UDP query gave the whole list and the web
    // server has not begun to answer within a grace after it (as long as the query took, at
    // least UDP_GRACE_MS): a healthy web server answers by then, and its list also says what the
    // service's check found; one held by slow clients does not keep the player waiting.
    std::vector<bool> by_udp(urls.size(), false);
    bool udp_seen = false;
    steady::time_point give_up;
    const auto skip = [&](size_t u, bool answering) {
        if (!udp_seen && udp_done.load(std::memory_order_acquire)) {
            udp_seen = true;
            for (size_t i = 0; i < udp.size(); ++i)
                by_udp[udp_of[i]] = udp_whole[i];
            give_up = udp_end + std::max<steady::duration>(udp_end - start, std::chrono::milliseconds(UDP_GRACE_MS));
        }
        return by_udp[u] && !answering && steady::now() >= give_up;
    };
    auto lists = fetch_until(urls, deadline, bind_address, cancel, skip);
    bool http_all = true;
    for (size_t i = 0; i < udp.size(); ++i)
        http_all = http_all && lists[udp_of[i]].has_value();
    if (http_all)
        enough.store(true, std::memory_order_release);
    if (asking.joinable())
        asking.join();
    for (size_t i = 0; i < udp.size(); ++i)
        by_udp[udp_of[i]] = udp_whole[i];
    // Merged as list_fetch merges; a service's HTTP answer after its UDP one (it carries what the
    // service's check of each game found, the UDP pages do not).
    game_merge merged;
    merged.add(udp_games);
    for (size_t u = 0; u < urls.size(); ++u) {
        if (lists[u])
            merged.add(*lists[u]);
        else if (!by_udp[u] && missing)
            missing->push_back(services[of[u]]);
    }
    return merged.take();
}

} // namespace mdlist
