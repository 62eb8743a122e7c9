// Seeds of the fuzz targets of what strangers send or hand over: the list service's datagrams
// (netlist), its address list (list_addresses) and HTTP list of games (games_json), join links and
// typed addresses (join_link), a router's answers (portmap), the lobby's settings file (lobby_ini)
// and the data-folder search (data_dirs).
#include "tools/mkfixture/fixture.h"

#include "net/list/list_http.h"
#include "net/list/list_wire.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = fixture_bytes;

// Copies the characters alone: no terminator is added, and a NUL inside the string is kept.
bytes text_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

void write_text(const std::string& path, const std::string& s) { fixture_write_file(path, text_bytes(s)); }

// netlist: [control][u16 length, big-endian][datagram]; control bit 3 writes the source's token.
void netlist_put(bytes& b, uint8_t ctl, const uint8_t* d, size_t n)
{
    // The length goes high byte first and holds 16 bits, so n must stay below 65536: a datagram of
    // 300 bytes is written as 1, 44.
    b.insert(b.end(), {ctl, uint8_t(n >> 8), uint8_t(n)});
    b.insert(b.end(), d, d + n);
}

mdlist::game_info seed_info(const char* name, uint8_t level, uint8_t players)
{
    mdlist::game_info g;
    g.level = level;
    g.players = players;
    // A name that does not fit is cut to the field's size less one. The last byte is not written
    // here and stays as it was when g was made.
    std::strncpy(g.name, name, sizeof g.name - 1);
    return g;
}

void seeds_netlist(const std::string& dir)
{
    // One buffer serves every record: the encoder fills m while the arguments are evaluated, and
    // netlist_put copies it out before the next call writes over it.
    uint8_t m[mdlist::DATAGRAM_MAX];
    const uint8_t token[mdlist::TOKEN_BYTES] = {};
    // Announces (the first challenged, the next with the source's token), a query of the list, a
    // second host from IPv6, the clock on past the entries' lifetime, a goodbye.
    bytes b;
    netlist_put(b, 0, m, mdlist::announce_encode(m, token, 1, 2000, seed_info("Reef", 2, 1)));
    netlist_put(b, 8, m, mdlist::announce_encode(m, token, 2, 2000, seed_info("Reef", 2, 1)));
    netlist_put(b, 8 | 4, m, mdlist::announce_encode(m, token, 3, 2001, seed_info("Trench", 5, 3)));
    netlist_put(b, 8 | 1, m, mdlist::query_encode(m, token, 4, 0, 0));
    // Port 2000 and the name Reef again, as in the first two records, but with two players instead
    // of one.
    netlist_put(b, 8 | 16, m, mdlist::announce_encode(m, token, 5, 2000, seed_info("Reef", 2, 2)));
    netlist_put(b, 8, m, mdlist::token_message_encode(m, mdlist::MSG_GOODBYE, token));
    fixture_write_file(dir + "/announce_query", b);

    // A host that takes introductions: announced with its flag, checked (the check's probe
    // echoed from the game port), then a player asks to be introduced.
    bytes c;
    // The last argument, 1, is the flag for taking introductions; the announces of the other seed
    // leave it at its default.
    netlist_put(c, 8, m, mdlist::announce_encode(m, token, 1, 2000, seed_info("Kelp", 1, 1), 1));
    // The one record of this seed with control bit 3 clear: probe_encode is given no token.
    netlist_put(c, 32 | 64, m, mdlist::probe_encode(m, mdlist::MSG_ECHO, 0));
    netlist_put(c, 8 | 2, m, mdlist::intro_encode(m, token, 6, mdlist::ip_address(0x08080800u), 2000));
    netlist_put(c, 8 | 1, m, mdlist::query_encode(m, token, 7, 0, 0));
    fixture_write_file(dir + "/introduce", c);
}

void seeds_list_addresses(const std::string& dir)
{
    write_text(dir + "/one", "udp/198.18.0.1/27900");
    // Mixes both separators, a comma with a space and a space alone, and the three kinds of host:
    // IPv4, IPv6 in brackets and a name.
    write_text(dir + "/several", "udp/198.18.0.1/27900, udp/[2001:db8::5]/27900 udp/list.example/1");
    // Port 0, a port above 65535 after an IPv6 address without brackets, and an empty host.
    write_text(dir + "/bad", "udp/198.18.0.1/0,tcp/2001:db8::1/70000 udp//5");
}

void seeds_data_dirs(const std::string& dir)
{
    // --data, $MURKDEPTH_DATA, $XDG_DATA_HOME, $XDG_DATA_DIRS, $HOME, a path to look up.
    const char* const cases[][6] = {
        {"", "", "", "", "", "gamedata\\pack0.dat"},
        {"upper", "", "/nowhere/share", "/usr/local/share:/usr/share", "/home/x", "LEVELS\\level1.lvl"},
        {"", "Mixed", "relative/share", "relative:/abs", "", "gamedata/../gamedata/pack0.dat"},
        {"empty", "lower", "", "", "home", "..\\..\\etc\\passwd"},
    };
    int n = 0;
    for (const auto& c : cases) {
        bytes b;
        // Six fields take five NULs, and the last field runs to the end of the file. An empty
        // field adds only its separator, so the first case is five NULs and the 18 characters of
        // its path, 23 bytes.
        for (int i = 0; i < 6; ++i) {
            const std::string f = c[i];
            b.insert(b.end(), f.begin(), f.end());
            if (i < 5)
                b.push_back(0);
        }
        fixture_write_file(dir + "/fields" + std::to_string(n++), b);
    }
}

void seeds_games_json(const std::string& dir)
{
    std::vector<mdlist::listed_game> games(3);
    games[0].address = mdlist::ip_address(0xC6120001u);  // 198.18.0.1
    games[0].port = 2000;
    games[0].info = seed_info("Reef", 2, 1);
    // The 16 bytes are in network order and spell 2001:db8::5.
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    games[1].address = mdlist::ip_address::from_bytes(v6);
    games[1].port = 2001;
    // The quotes and the backslash are characters that JSON text must escape.
    games[1].info = seed_info("Deep \"Trench\" \\ 7", 5, 3);
    games[1].reach = mdlist::REACH_ANSWERED;
    games[2].address = mdlist::ip_address(0xC6130102u);
    games[2].port = 65535;
    games[2].info = seed_info("Kelp", 0, 0);
    write_text(dir + "/three", mdlist::games_json(games));
    write_text(dir + "/none", mdlist::games_json({}));
    // Written by hand, since games_json takes only typed fields. It is well-formed JSON of an
    // unexpected shape: a port given as a string, a player count of 1e9, an array and a null among
    // the games, and an extra member.
    write_text(dir + "/odd",
               "{\"version\":1,\"games\":[{\"address\":\"198.18.0.1\",\"port\":0,\"name\":\"\\u00e9\"},"
               "{\"address\":\"::ffff:1.2.3.4\",\"port\":\"2000\",\"players\":1e9},[],null],\"extra\":{}}");
}

void seeds_join_link(const std::string& dir)
{
    // First byte: 1 a link, 0 a typed address.
    const std::pair<uint8_t, std::string> cases[] = {
        {1, "murkdepth://join/198.18.0.1:2000?level=3"},
        {1, "MurkDepth://join/[2001:db8::5]:2000"},
        {1, "murkdepth://join/host.example:2000?level=99&x=1"},
        {1, "murkdepth:join/0.0.0.0:0"},
        {0, "198.18.0.1"},
        {0, "[2001:db8::5]:2000"},
        {0, "2001:db8::5"},
        {0, "server.example:65536"},
        {0, std::string("::5\0]x", 6)},  // a NUL inside: the text before it alone is an address
    };
    int n = 0;
    for (const auto& [pick, t] : cases) {
        // The braces make pick the content of the first byte; parentheses would take it as a size.
        bytes b{pick};
        b.insert(b.end(), t.begin(), t.end());
        fixture_write_file(dir + "/case" + std::to_string(n++), b);
    }
}

void seeds_portmap(const std::string& dir)
{
    // The low four bits of pick choose the kind of input and the bits above them a variant: 4 | 1
    // << 4 is 20, kind 4, variant 1.
    auto put = [&](const char* name, uint8_t pick, uint8_t piece, const std::string& body) {
        bytes b{pick, piece};
        b.insert(b.end(), body.begin(), body.end());
        fixture_write_file(dir + "/" + name, b);
    };
    // The service sits three devices deep and its control URL is only a path, to be joined to
    // URLBase. The text is used twice, as an HTTP body and bare.
    const std::string desc =
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><URLBase>http://198.18.0.1:5000/"
        "</URLBase><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList>"
        "<device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device><deviceType>"
        "urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service><serviceType>"
        "urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>/ctl/IPConn</controlURL>"
        "<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device>"
        "</deviceList></device></deviceList></device></root>";
    // Three ways to end an HTTP body: by Content-Length (5, the size of "hello"), by a chunk of
    // size zero, and by the connection's close. The chunked one also carries a chunk extension,
    // ";x".
    put("http_length", 0, 7, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 5\r\n\r\nhello");
    put("http_chunks", 0 | 1 << 4, 3,
        "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n5;x\r\nhello\r\n0\r\n\r\n");
    put("http_close", 0 | 2 << 4, 63, "HTTP/1.0 200 OK\r\n\r\n" + desc);
    put("ssdp", 1, 0,
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
        "LOCATION: http://198.18.0.1:5000/rootDesc.xml\r\nSERVER: router\r\n\r\n");
    put("description", 2, 0, desc);
    put("soap_fault", 3, 0,
        "<?xml version=\"1.0\"?><s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>725</errorCode>"
        "<errorDescription>OnlyPermanentLeasesSupported</errorDescription></UPnPError></detail></s:Fault>"
        "</s:Body></s:Envelope>");
    // The address has a space on both sides, so a reader has to trim it.
    put("soap_address", 3, 0,
        "<s:Envelope><s:Body><u:GetExternalIPAddressResponse><NewExternalIPAddress> 198.51.100.7 "
        "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>");
    // NAT-PMP: version 0, opcode 128 + request, result 0, epoch, then the answer's fields.
    put("natpmp_address", 4, 0, std::string("\x00\x80\x00\x00\x00\x00\x01\x00\xc6\x33\x64\x07", 12));
    // Opcode 0x81 is 128 + 1, the answer to a UDP mapping request. Both ports are 0x07d0, 2000,
    // and the lifetime is 0x0e10, 3600 seconds. The explicit length is needed because the text
    // begins with a NUL, where a plain conversion would stop.
    put("natpmp_mapping", 4 | 1 << 4, 0,
        std::string("\x00\x81\x00\x00\x00\x00\x01\x00\x07\xd0\x07\xd0\x00\x00\x0e\x10", 16));
}

void seeds_lobby_ini(const std::string& dir)
{
    write_text(dir + "/defaults", "");
    write_text(dir + "/all", "ServerAddress=sz:udp/198.18.0.1/2000\nPlayerName=sz:Nemo\n"
                             "ListServices=sz:udp/198.18.0.2/27900, udp/[2001:db8::1]/27900\nGameName=sz:Reef\n");
    // A dword where the seed above has sz, a name of 200 characters, ServerAddress a second time
    // with a port above 65535, and a line without an equals sign.
    write_text(dir + "/bad", "; comment\nServerAddress=dword:12\nPlayerName=sz:" + std::string(200, 'x') +
                                 "\nServerAddress=sz:tcp/localhost/99999\nbroken line\n");
}

} // namespace

// File names recur between sets ("bad" is in both list_addresses and lobby_ini), so each target
// needs a directory of its own.
MKFIXTURE_SEEDS("netlist", seeds_netlist);
MKFIXTURE_SEEDS("list_addresses", seeds_list_addresses);
MKFIXTURE_SEEDS("data_dirs", seeds_data_dirs);
MKFIXTURE_SEEDS("games_json", seeds_games_json);
MKFIXTURE_SEEDS("join_link", seeds_join_link);
MKFIXTURE_SEEDS("portmap", seeds_portmap);
MKFIXTURE_SEEDS("lobby_ini", seeds_lobby_ini);
