// Seeds of the transport-address fuzz target: valid address texts, damaged ones and packed
// MP addresses.
#include "tools/mkfixture/fixture.h"

#include "net/kit/mphdr.h"

#include <string>

namespace {

void put_text(const std::string& dir, const std::string& name, const std::string& text)
{
    fixture_write_file(dir + "/" + name, fixture_bytes(text.begin(), text.end()));
}

void seeds_tladdr(const std::string& dir)
{
    const char* texts[] = {
        "udp/192.0.2.1/2000", "TCP/*/*",          "*/./9000",          "udp/localhost/game",
        "udp/192.0.2.1/0x10", "tcp/10.0.0.1/010", "udp/192.0.2.1/0",   "udp/192.0.2.1",
        "udp",                "ip/192.0.2.1/5",   "udp/nosuchhost/1",  "udp/255.255.255.255/1",
        "udp//2000",          "/",                "udp/1.2.3/4/5/6",   "udp/0x7f000001/-1",
        "tcp/./.",            "udp/192.0.2.1/99999999999999999999",
        "udp/[2001:db8::5]/2000", "udp/2001:db8::5/2000", "tcp/[fe80::1%1]/80", "udp/[::ffff:192.0.2.1]/1",
        "udp/[2001:db8::5/1", "udp/[fe80::1%]/1", "udp/[]/1", "*/[::1]/.",
    };
    int i = 0;
    for (const char* t : texts)
        put_text(dir, "text" + std::to_string(i++), t);
    fixture_write_file(dir + "/packed1", {0x85});
    fixture_write_file(dir + "/packed2", {0xD1, 0x00});
    fixture_write_file(dir + "/packed4", {0x00, 0x01, 0x11, 0x70});
    fixture_write_file(dir + "/packed_bad", {0xE0, 0x00});
    fixture_write_file(dir + "/packed_short", {0xC1});
}

// One whole message as the kit writes it: the packed header, len data bytes, the pad and the
// two-byte trailer.
fixture_bytes message(uint32_t type, uint32_t sid, uint32_t len, uint32_t seq, uint32_t resp, uint32_t code,
                      int block)
{
    MPHdr h{};
    h.type = type;
    h.sid = sid;
    h.len = len;
    h.seq = seq;
    h.resp = resp;
    h.code = code;
    uint8_t out[MPHDR_MAX_LEN];
    uint32_t pad = 0;
    const int n = MPHdrPack(&h, out, block, &pad);
    if (n <= 0)
        return {};
    fixture_bytes m(out, out + n);
    for (uint32_t i = 0; i < len; ++i)
        m.push_back(uint8_t(i * 7 + 1));
    m.insert(m.end(), pad + MPHDR_TRAILER_LEN, 0);
    return m;
}

// Seeds of the wire-header target: messages of every header kind the packer picks (small and
// large session ids, lengths and codes; data and control; both block factors), and a stream of
// several messages back to back.
void seeds_hdr(const std::string& dir)
{
    struct values {
        uint32_t type, sid, len, seq, resp, code;
    };
    const values list[] = {
        {MPHDR_DATA, 1, 0, 1, 0, 1},           {MPHDR_DATA, 3, 12, 2, 1, 0},
        {MPHDR_DATA, 200, 40, 300, 0, 17},     {MPHDR_DATA, 2000, 300, 65535, 1, 65535},
        {MPHDR_DATA, 7, 5000, 40000, 0, 999},  {MPHDR_CONTROL, 1, 0, MPCTL_HEARTBEAT, 0, 0},
        {MPHDR_CONTROL, 5, 24, MPCTL_CONNECT, 0, 0}, {MPHDR_CONTROL, 900, 8, MPCTL_OPTION_SET, 0, 0},
        {MPHDR_CONTROL, 2047, 600, MPCTL_KEY_SET, 0, 0},
    };
    fixture_bytes stream;
    int i = 0;
    for (const values& v : list)
        for (int block : {1, 8}) {
            const fixture_bytes m = message(v.type, v.sid, v.len, v.seq, v.resp, v.code, block);
            if (m.empty())
                continue;
            fixture_write_file(dir + "/msg" + std::to_string(i++), m);
            if (m.size() < 200)
                stream.insert(stream.end(), m.begin(), m.end());
        }
    fixture_write_file(dir + "/stream", stream);
}

// Seeds of the mux receive machine: byte 0 the form (even a stream, odd datagrams), bytes 1-2 the
// split seed, then the kit's messages back to back, or each as [2-byte big-endian length][bytes].
void seeds_mux(const std::string& dir)
{
    const fixture_bytes msgs[] = {
        message(MPHDR_CONTROL, 5, 24, MPCTL_CONNECT, 0, 0, 1), message(MPHDR_CONTROL, 5, 0, MPCTL_HEARTBEAT, 0, 0, 1),
        message(MPHDR_DATA, 5, 12, 1, 0, 3, 1),               message(MPHDR_DATA, 5, 40, 2, 1, 0, 8),
        message(MPHDR_DATA, 300, 300, 70, 0, 9, 1),          message(MPHDR_CONTROL, 5, 0, MPCTL_DISCONNECT, 0, 0, 8),
    };
    fixture_bytes stream{0, 0x12, 0x34}, dgrams{1, 0x56, 0x78};
    for (const fixture_bytes& m : msgs) {
        stream.insert(stream.end(), m.begin(), m.end());
        dgrams.push_back(uint8_t(m.size() >> 8));
        dgrams.push_back(uint8_t(m.size()));
        dgrams.insert(dgrams.end(), m.begin(), m.end());
    }
    fixture_write_file(dir + "/stream", stream);
    fixture_write_file(dir + "/datagrams", dgrams);
    fixture_bytes cut(stream.begin(), stream.begin() + long(stream.size() - 5));
    fixture_write_file(dir + "/stream_cut", cut);
    // Framed pieces (byte 0: 3), a message of 0x0bb8 % 8000 + 16 bytes (7 pieces): sent out of
    // order, one again, one damaged, one under another id, one of another message.
    fixture_write_file(dir + "/pieces", fixture_bytes{3, 0x0b, 0xb8, 2, 0, 0, 0, 0, 0, 6, 0, 0, 1, 0, 0, 3, 1, 9,
                                                      4, 2, 0, 5, 3, 0, 5, 0, 0, 2, 0, 0, 1, 0, 0, 4, 0, 0});
}

} // namespace

MKFIXTURE_SEEDS("tladdr", seeds_tladdr);
MKFIXTURE_SEEDS("mux", seeds_mux);
MKFIXTURE_SEEDS("hdr", seeds_hdr);
