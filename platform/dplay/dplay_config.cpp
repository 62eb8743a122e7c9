// Configuration of the DirectPlay-like layer from the environment, and the parser of the fault settings.
#include "platform/dplay/dplay.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Reads exactly n characters, so the text needs no NUL after the number; an empty field, a sign or
// a space fails. The division refuses a value above max before it can wrap: with max 64, "65"
// reaches v 6 and d 5, and 6 > (64 - 5) / 10 = 5 fails, while "64" compares 6 with 6 and passes.
// max must be at least 9, or max - d could wrap.
bool parse_u64(const char* s, size_t n, uint64_t max, uint64_t* out) {
    if (n == 0 || n > 20) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        uint64_t d = uint64_t(s[i] - '0');
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// A probability: a decimal number in [0, 1] ("0", "1", "0.05", ".5").
bool parse_prob(const char* s, size_t n, double* out) {
    if (n == 0 || n > 32) return false;
    // strtod needs a terminated string, but the value may be followed by a comma and more items,
    // so it is copied: 32 characters and the NUL.
    char buf[33];
    memcpy(buf, s, n);
    buf[n] = 0;
    // Letting only digits and dots through keeps signs, exponents, hexadecimal, "inf" and "nan"
    // from strtod. "1.2.3" passes here but fails below, because strtod stops before the end.
    for (size_t i = 0; i < n; ++i)
        if (!((buf[i] >= '0' && buf[i] <= '9') || buf[i] == '.')) return false;
    char* end = nullptr;
    double v = strtod(buf, &end);
    if (end != buf + n || !(v >= 0.0 && v <= 1.0)) return false;
    *out = v;
    return true;
}

// A host name as DNS writes it: labels of letters, digits and hyphens, dots between. Anything
// else is never handed to the resolver.
bool host_name_ok(const std::string& s) {
    if (s.empty() || s.size() > 253) return false;
    size_t label = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char ch = s[i];
        if (ch == '.') {
            // label counts the characters since the last dot, so 0 means a leading dot or two in a
            // row. It is tested first, which keeps s[i - 1] from being read at i = 0. One trailing
            // dot is accepted.
            if (label == 0 || s[i - 1] == '-') return false;
            label = 0;
            continue;
        }
        bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (!alnum && !(ch == '-' && label > 0)) return false;
        if (++label > 63) return false;
    }
    return s.back() != '-';
}

void add_target(dp_config& c, const dp_ip& ip) {
    for (const dp_ip& t : c.targets)
        if (t == ip) return;
    if (c.targets.size() < 16) c.targets.push_back(ip);
}

}  // namespace

// The scope stays 0 here: a link-local group means nothing without an interface, so the user of
// this constant has to supply one.
const dp_ip DP_LAN_GROUP = [] {
    dp_ip g;
    g.b[0] = 0xff;
    g.b[1] = 0x02;
    g.b[14] = 0x6d;
    g.b[15] = 0x64;
    return g;
}();

dp_ip::dp_ip(uint32_t v4) {
    b[10] = b[11] = 0xff;
    b[12] = uint8_t(v4 >> 24);
    b[13] = uint8_t(v4 >> 16);
    b[14] = uint8_t(v4 >> 8);
    b[15] = uint8_t(v4);
}

bool dp_ip::is_v4() const {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(b, mapped, 12) == 0;
}

uint32_t dp_ip::v4() const {
    return is_v4() ? uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15] : 0;
}

bool dp_ip::is_any() const {
    for (uint8_t x : b)
        if (x) return false;
    return true;
}

// A colon decides the family: without one the text must be a dotted IPv4 address. *out is written
// only on success.
bool dp_parse_ip(const std::string& text, dp_ip* out) {
    std::string t = text;
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
    // An embedded NUL would end the C string early and let trailing garbage through inet_pton, so
    // it is refused.
    if (t.empty() || t.size() > 63 || t.find('\0') != std::string::npos) return false;
    dp_ip ip;
    in_addr a4{};
    if (t.find(':') == std::string::npos) {
        if (inet_pton(AF_INET, t.c_str(), &a4) != 1) return false;
        *out = dp_ip(ntohl(a4.s_addr));
        return true;
    }
    std::string scope;
    size_t pct = t.find('%');
    if (pct != std::string::npos) {
        scope = t.substr(pct + 1);
        t.resize(pct);
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, t.c_str(), &a6) != 1) return false;
    memcpy(ip.b, &a6, 16);
    if (!scope.empty()) {
        // The scope is tried as an interface name first and then as a decimal index, so both
        // "fe80::1%eth0" and "fe80::1%2" parse. inet_pton does not take the "%" part, which is why
        // it was cut off before.
        unsigned idx = if_nametoindex(scope.c_str());
        if (idx == 0) {
            uint64_t n = 0;
            if (!parse_u64(scope.c_str(), scope.size(), UINT32_MAX, &n)) return false;
            idx = unsigned(n);
        }
        ip.scope = idx;
    }
    *out = ip;
    return true;
}

// The scope is written as a number, which dp_parse_ip reads back. Brackets appear only with a
// port, to set its colon apart from those of the address: fe80::1 with scope 2 and port 47700
// gives "[fe80::1%2]:47700".
std::string dp_ip_text(const dp_ip& ip, uint16_t port) {
    char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 16];
    std::string s;
    if (ip.is_v4()) {
        in_addr a{htonl(ip.v4())};
        inet_ntop(AF_INET, &a, buf, sizeof buf);
        s = buf;
    } else {
        in6_addr a{};
        memcpy(&a, ip.b, 16);
        inet_ntop(AF_INET6, &a, buf, sizeof buf);
        s = buf;
        if (ip.scope) s += "%" + std::to_string(ip.scope);
        if (port) s = "[" + s + "]";
    }
    if (port) s += ":" + std::to_string(port);
    return s;
}

// Settings gather in a local copy, so a bad item late in the text leaves *out untouched. An empty
// text succeeds and stores the defaults; a repeated key takes its last value.
bool dp_parse_faults(const char* text, dp_faults* out) {
    if (!text || !out) return false;
    dp_faults f;
    const char* p = text;
    // This tests the start of the text, not p: after a trailing comma the loop must run once more
    // so that the empty item is refused. The normal way out is the break after the last item.
    while (*text) {
        const char* end = strchr(p, ',');
        size_t len = end ? size_t(end - p) : strlen(p);
        const char* eq = static_cast<const char*>(memchr(p, '=', len));
        if (!eq) return false;  // also an empty item ("a=1,,b=2", a trailing comma)
        size_t klen = size_t(eq - p);
        const char* v = eq + 1;
        size_t vlen = len - klen - 1;
        // Comparing lengths first means a prefix such as "los" does not match "loss". In
        // "loss=0.05" len is 9, klen 4 and vlen 4.
        auto key = [&](const char* k) { return strlen(k) == klen && memcmp(p, k, klen) == 0; };
        uint64_t u = 0;
        if (key("loss")) {
            if (!parse_prob(v, vlen, &f.loss)) return false;
        } else if (key("dup")) {
            if (!parse_prob(v, vlen, &f.dup)) return false;
        } else if (key("reorder")) {
            if (!parse_u64(v, vlen, 64, &u)) return false;
            f.reorder = uint32_t(u);
        } else if (key("delay")) {
            if (!parse_u64(v, vlen, 10000, &u)) return false;
            f.delay_ms = uint32_t(u);
        } else if (key("jitter")) {
            if (!parse_u64(v, vlen, 10000, &u)) return false;
            f.jitter_ms = uint32_t(u);
        } else if (key("seed")) {
            if (!parse_u64(v, vlen, UINT64_MAX, &u)) return false;
            f.seed = u;
        } else {
            return false;
        }
        if (!end) break;
        p = end + 1;
    }
    *out = f;
    return true;
}

namespace {
// Atomic, so the setting may change on one thread while another builds a configuration. A
// dp_config built earlier keeps its value.
std::atomic<bool> lan_setting{true};
}

void dp_set_lan_setting(bool on) { lan_setting.store(on); }

dp_config dp_config_from_env() {
    dp_config c;
    c.lan = lan_setting.load();
    if (const char* ports = getenv("MURK_DP_PORTS")) {
        const char* dash = strchr(ports, '-');
        uint64_t lo = 0, hi = 0;
        // The second number runs to the end of the string, so "1-2-3" fails on its dash. The range
        // is inclusive: 47700-47955 has a difference of 255 and is the widest allowed from that
        // start.
        bool ok = dash && parse_u64(ports, size_t(dash - ports), 65535, &lo) &&
                  parse_u64(dash + 1, strlen(dash + 1), 65535, &hi) && lo >= 1 && lo <= hi && hi - lo < 256;
        if (ok) {
            c.port_lo = uint16_t(lo);
            c.port_hi = uint16_t(hi);
        } else {
            fprintf(stderr, "dplay: MURK_DP_PORTS \"%s\" ignored (want lo-hi, at most 256 ports)\n", ports);
        }
    }
    if (const char* hosts = getenv("MURK_DP_HOSTS")) {
        const char* p = hosts;
        while (*p) {
            const char* end = strchr(p, ',');
            size_t len = end ? size_t(end - p) : strlen(p);
            const std::string item(p, len);
            dp_ip ip;
            bool ok = false;
            // A literal that parses but is refused stays refused; it does not go on to the
            // resolver as a name.
            if (dp_parse_ip(item, &ip)) {
                // No broadcast, multicast or "any" address is ever probed from this list.
                ok = !ip.is_any() && !(ip.is_v4() && (ip.v4() == 0xffffffffu || ip.v4() == 0)) && ip.b[0] != 0xff;
                if (ok) add_target(c, ip);
            } else if (host_name_ok(item)) {
                addrinfo hints{};
                hints.ai_family = AF_UNSPEC;
                // One socket type keeps the resolver from listing each address once per type. The
                // lookup blocks the calling thread until it ends.
                hints.ai_socktype = SOCK_DGRAM;
                addrinfo* res = nullptr;
                if (getaddrinfo(item.c_str(), nullptr, &hints, &res) == 0) {
                    for (addrinfo* r = res; r; r = r->ai_next) {
                        if (r->ai_family == AF_INET) {
                            add_target(c, dp_ip(ntohl(reinterpret_cast<sockaddr_in*>(r->ai_addr)->sin_addr.s_addr)));
                            ok = true;
                        } else if (r->ai_family == AF_INET6) {
                            dp_ip v6;
                            memcpy(v6.b, &reinterpret_cast<sockaddr_in6*>(r->ai_addr)->sin6_addr, 16);
                            v6.scope = reinterpret_cast<sockaddr_in6*>(r->ai_addr)->sin6_scope_id;
                            add_target(c, v6);
                            ok = true;
                        }
                    }
                    freeaddrinfo(res);
                }
            }
            // Empty items, as from a doubled comma, are skipped without a message. The precision
            // is needed because p runs on into the following items.
            if (!ok && len) fprintf(stderr, "dplay: MURK_DP_HOSTS entry \"%.*s\" ignored\n", int(len), p);
            if (!end) break;
            p = end + 1;
        }
    }
    if (const char* bind = getenv("MURK_DP_BIND")) {
        dp_ip ip;
        // Unlike the host list, this takes an "any" address, which is valid to bind to though not
        // to probe. Multicast is refused.
        if (dp_parse_ip(bind, &ip) && ip.b[0] != 0xff) {
            c.bind_ip = ip;
            c.bind_set = true;
            // A host bound to one address is found there: that address is probed too.
            if (!ip.is_any() && !(ip.is_v4() && ip.v4() == 0)) add_target(c, ip);
        } else {
            fprintf(stderr, "dplay: MURK_DP_BIND \"%s\" ignored\n", bind);
        }
    }
    // Read last so that it overrides the program's own setting; any value but "0" or "1" leaves
    // that setting in force.
    if (const char* lan = getenv("MURK_DP_LAN")) {
        if (strcmp(lan, "0") == 0)
            c.lan = false;
        else if (strcmp(lan, "1") == 0)
            c.lan = true;
        else
            fprintf(stderr, "dplay: MURK_DP_LAN \"%s\" ignored (0 or 1)\n", lan);
    }
    return c;
}
