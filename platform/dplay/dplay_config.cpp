// Configuration of the DirectPlay-like layer from the environment, and the parser of the fault settings.
#include "platform/dplay/dplay.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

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
    char buf[33];
    memcpy(buf, s, n);
    buf[n] = 0;
    for (size_t i = 0; i < n; ++i)
        if (!((buf[i] >= '0' && buf[i] <= '9') || buf[i] == '.')) return false;
    char* end = nullptr;
    double v = strtod(buf, &end);
    if (end != buf + n || !(v >= 0.0 && v <= 1.0)) return false;
    *out = v;
    return true;
}

bool parse_ip(const char* s, size_t n, uint32_t* out) {
    if (n == 0 || n > 15) return false;
    char buf[16];
    memcpy(buf, s, n);
    buf[n] = 0;
    in_addr a{};
    if (inet_pton(AF_INET, buf, &a) != 1) return false;
    *out = ntohl(a.s_addr);
    return true;
}

}  // namespace

bool dp_parse_faults(const char* text, dp_faults* out) {
    if (!text || !out) return false;
    dp_faults f;
    const char* p = text;
    while (*text) {
        const char* end = strchr(p, ',');
        size_t len = end ? size_t(end - p) : strlen(p);
        const char* eq = static_cast<const char*>(memchr(p, '=', len));
        if (!eq) return false;  // also an empty item ("a=1,,b=2", a trailing comma)
        size_t klen = size_t(eq - p);
        const char* v = eq + 1;
        size_t vlen = len - klen - 1;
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

dp_config dp_config_from_env() {
    dp_config c;
    if (const char* ports = getenv("MURK_DP_PORTS")) {
        const char* dash = strchr(ports, '-');
        uint64_t lo = 0, hi = 0;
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
            uint32_t ip = 0;
            // No broadcast address is ever probed.
            if (parse_ip(p, len, &ip) && ip != 0xffffffffu && ip != 0) {
                bool seen = false;
                for (uint32_t t : c.targets) seen |= t == ip;
                if (!seen && c.targets.size() < 16) c.targets.push_back(ip);
            } else if (len) {
                fprintf(stderr, "dplay: MURK_DP_HOSTS entry \"%.*s\" ignored\n", int(len), p);
            }
            if (!end) break;
            p = end + 1;
        }
    }
    if (const char* bind = getenv("MURK_DP_BIND")) {
        uint32_t ip = 0;
        if (parse_ip(bind, strlen(bind), &ip))
            c.bind_ip = ip;
        else
            fprintf(stderr, "dplay: MURK_DP_BIND \"%s\" ignored\n", bind);
    }
    return c;
}
