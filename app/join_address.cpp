// Typed join addresses: parsing, the name look-up, and the recent addresses in settings.ini.
#include "app/join_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "net/transport/session.h"
#include "shell/settings.h"
#include "system/player_settings.h"

// Turns typed text into a join: join_address_parse splits it into host and port,
// join_address_resolve makes the kit's "udp/IP/PORT" text from that, looking a name up if need be,
// and join_address_menu_join puts the text in direct_udp_server around one net_session call. A
// join that returns 1 goes to the front of the recent list, a space-separated text in
// RecentServers that is read back through the same parser. Failures leave a short reason in *why,
// which may be null.
std::string join_typed_address;

namespace {

bool host_name_ok(const std::string& s)
{
    if (s.empty() || s.size() > 253)
        return false;
    size_t label = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '.') {
            // A dot needs a finished label before it: "a..b" and "a-.b" fail, while one trailing
            // dot ("host.") passes. label == 0 is tested first, so s[i - 1] is not reached at i =
            // 0.
            if (label == 0 || s[i - 1] == '-')
                return false;
            label = 0;
            continue;
        }
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && !(c == '-' && label > 0))
            return false;
        if (++label > 63)
            return false;
    }
    return s.back() != '-';
}

bool port_parse(const std::string& s, unsigned* out)
{
    // Digits only, since strtoul would also take a sign or leading spaces. Five digits keep the
    // value at 99999 or less, so it cannot overflow before the range check; "00080" is read as 80.
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
    if (v == 0 || v > 65535)
        return false;
    *out = unsigned(v);
    return true;
}

}  // namespace

bool join_address_parse(const std::string& typed, join_address* out, std::string* why)
{
    std::string t = typed;
    while (!t.empty() && t.front() == ' ')
        t.erase(t.begin());
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    auto no = [&](const char* reason) {
        if (why)
            *why = reason;
        return false;
    };
    if (t.empty())
        return no("no address typed");
    if (t.size() > 260)
        return no("address too long");
    // inet_pton reads up to a NUL: a host with one would be taken by what comes before it.
    if (t.find('\0') != std::string::npos)
        return no("not an address or a name");
    // Filled locally and copied out at the end, so a refused text leaves *out as it was.
    join_address a;
    std::string port;
    bool has_port = false;
    // Brackets are tested before colons are counted, because "[2001:db8::5]:2000" has several of
    // both uses. Here close is 12, the host is the 11 characters between, and rest is ":2000".
    if (t.front() == '[') {
        const size_t close = t.find(']');
        if (close == std::string::npos)
            return no("a bracket not closed");
        a.host = t.substr(1, close - 1);
        const std::string rest = t.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return no("text after the bracket");
            port = rest.substr(1);
            // Kept apart from the port text: a colon with nothing after it ("[::1]:") must reach
            // port_parse and fail there, not fall back to the default port.
            has_port = true;
        }
        in6_addr v6{};
        if (inet_pton(AF_INET6, a.host.c_str(), &v6) != 1)
            return no("not IPv6 in the brackets");
        a.ipv6 = a.literal = true;
    } else if (std::count(t.begin(), t.end(), ':') >= 2) {
        // Without brackets the whole text is the host, so no port can be given: "2001:db8::5:2000"
        // is an address ending in the group 2000, joined on the default port.
        a.host = t;
        in6_addr v6{};
        if (inet_pton(AF_INET6, a.host.c_str(), &v6) != 1)
            return no("not an IPv6 address");
        a.ipv6 = a.literal = true;
    } else {
        const size_t colon = t.find(':');
        a.host = t.substr(0, colon);
        if (colon != std::string::npos) {
            port = t.substr(colon + 1);
            has_port = true;
        }
        in_addr v4{};
        if (inet_pton(AF_INET, a.host.c_str(), &v4) == 1)
            a.literal = true;
        else if (a.host.find_first_not_of("0123456789.") == std::string::npos)
            return no("not an IPv4 address");
        else if (!host_name_ok(a.host))
            return no("not an address or a name");
    }
    if (has_port && !port_parse(port, &a.port))
        return no("port not 1 to 65535");
    *out = a;
    return true;
}

// The result parses back to the same address; without the brackets an IPv6 port would be read as a
// last group. recent_address_add also compares these texts to find duplicates.
std::string join_address_text(const join_address& a)
{
    const std::string host = a.ipv6 ? "[" + a.host + "]" : a.host;
    return host + ":" + std::to_string(a.port);
}

// Blocks for as long as getaddrinfo takes when the host is a name; literals go straight to the kit
// text.
bool join_address_resolve(const join_address& a, std::string* kit_address, std::string* why)
{
    auto no = [&](const char* reason) {
        if (why)
            *why = reason;
        return false;
    };
    // The kit's text form; an IPv6 address in brackets ("udp/[2001:db8::5]/2000").
    std::string ip = a.ipv6 ? "[" + a.host + "]" : a.host;
    if (!a.literal) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // One socket type, or getaddrinfo may list the same address once for each type.
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(a.host.c_str(), nullptr, &hints, &res) != 0 || !res)
            return no("no computer of that name");
        char text[INET6_ADDRSTRLEN] = {};
        // IPv4 first when the name has both (as the kit resolves names).
        const addrinfo* r = res;
        // Stops at the first IPv4 entry or at the last entry; if that one is not IPv4, the next
        // step returns to the resolver's first choice.
        while (r->ai_family != AF_INET && r->ai_next != nullptr)
            r = r->ai_next;
        if (r->ai_family != AF_INET)
            r = res;
        if (r->ai_family == AF_INET6) {
            const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(r->ai_addr)->sin6_addr;
            if (IN6_IS_ADDR_V4MAPPED(&v6))
                inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
            else {
                inet_ntop(AF_INET6, &v6, text, sizeof text);
                ip = std::string("[") + text + "]";
            }
        } else
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr, text, sizeof text);
        freeaddrinfo(res);
        // Only the true IPv6 branch has put a bracket in ip; otherwise ip still holds the name and
        // is replaced by the IPv4 text.
        if (ip.empty() || ip[0] != '[')
            ip = text;
    }
    const std::string kit = "udp/" + ip + "/" + std::to_string(a.port);
    if (kit.size() >= sizeof direct_udp_server)
        return no("address too long");
    *kit_address = kit;
    return true;
}

bool join_address_resolve_waiting(const join_address& a, std::string* kit_address, std::string* why,
                                  bool (*wait_step)())
{
    if (a.literal || !wait_step)
        return join_address_resolve(a, kit_address, why);
    // The look-up cannot be interrupted: one given up finishes on its own thread, into a state
    // that outlives the caller.
    struct lookup {
        std::mutex lock;
        bool done = false, ok = false;
        std::string kit, why;
    };
    auto state = std::make_shared<lookup>();
    // The thread holds its own copies of the shared state and the address and writes nothing
    // through the caller's pointers, which may be gone by the time it ends.
    std::thread([state, a] {
        std::string kit, reason;
        // Looked up before the lock is taken; holding it meanwhile would stall the caller's poll
        // and with it wait_step.
        const bool ok = join_address_resolve(a, &kit, &reason);
        std::lock_guard<std::mutex> g(state->lock);
        state->ok = ok, state->kit = kit, state->why = reason, state->done = true;
    }).detach();
    for (;;) {
        {
            std::lock_guard<std::mutex> g(state->lock);
            if (state->done) {
                if (state->ok)
                    *kit_address = state->kit;
                else if (why)
                    *why = state->why;
                return state->ok;
            }
        }
        // Called with the lock released. A false return wins even if the look-up finished during
        // the call.
        if (!wait_step()) {
            if (why)
                *why = "cancelled";  // as a start given up says
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int join_address_menu_join(const char* typed, std::string* why, bool (*wait_step)())
{
    join_address where;
    std::string kit;
    if (!join_address_parse(typed ? typed : "", &where, why) ||
        !join_address_resolve_waiting(where, &kit, why, wait_step))
        return 0;
    // A server joined through the kit, as a listed one is.
    std::snprintf(direct_udp_server, sizeof direct_udp_server, "%s", kit.c_str());
    // The flag and the address hold for this one call; both are reset whatever it returns, so a
    // later net_session does not inherit them.
    net_session_kit_join = true;
    const int r = net_session(NET_SESSION_JOIN);
    net_session_kit_join = false;
    direct_udp_server[0] = 0;
    // Records the address as parsed, not the resolved IP, so a name is looked up afresh next time.
    if (r == 1)
        recent_address_add(where);
    else if (why)
        *why = net_session_status();
    return r;
}

namespace {
char RecentServers[RECENT_ADDRESSES_BYTES] = "";
}

void join_settings_keep()
{
    // Each row points at the live buffer with its full size. RecentServers alone carries
    // SETTINGS_GROUP_JOINED, the group recent_address_add saves.
    static const settings_value rows[] = {
        {DIRECT_UDP_SERVER_SETTING, settings_kind::text, sizeof DirectUdpServer, DirectUdpServer, -1, true},
        {RECENT_ADDRESSES_SETTING, settings_kind::text, sizeof RecentServers, RecentServers, SETTINGS_GROUP_JOINED,
         true},
    };
    settings_add(rows, sizeof rows / sizeof rows[0]);
}

std::vector<std::string> recent_addresses()
{
    std::vector<std::string> out;
    const std::string text(RecentServers, strnlen(RecentServers, sizeof RecentServers));
    size_t at = 0;
    while (at < text.size() && out.size() < RECENT_ADDRESSES_MAX) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos)
            end = text.size();
        join_address a;
        // Doubled spaces give empty pieces, skipped here. Entries are printed anew, so a
        // hand-written "host.example" comes back as "host.example:2000"; bad ones do not count
        // towards the maximum.
        if (end > at && join_address_parse(text.substr(at, end - at), &a, nullptr))
            out.push_back(join_address_text(a));
        at = end + 1;
    }
    return out;
}

void recent_address_add(const join_address& a)
{
    const std::string typed = join_address_text(a);
    std::vector<std::string> list = recent_addresses();
    // Removed before the insert, so joining a known address again moves it to the front, and a new
    // sixth one pushes out the oldest. The match is exact: names differing in case stay separate
    // entries.
    list.erase(std::remove(list.begin(), list.end(), typed), list.end());
    list.insert(list.begin(), typed);
    if (list.size() > RECENT_ADDRESSES_MAX)
        list.resize(RECENT_ADDRESSES_MAX);
    std::string text;
    for (const std::string& s : list)
        text += (text.empty() ? "" : " ") + s;
    // An address prints in at most 261 characters (a host name of 253, brackets, a port): five
    // and their spaces always fit.
    static_assert(RECENT_ADDRESSES_MAX * 262 < RECENT_ADDRESSES_BYTES);
    if (text.size() >= sizeof RecentServers)
        return;
    std::memcpy(RecentServers, text.c_str(), text.size() + 1);
    settings_save(SETTINGS_GROUP_JOINED);
}
