/*
 * Keeps the process's time-outs in one global record and ties each settable one to its field
 * through a table of names and ranges. Text from a command-line option or a value from the
 * settings is matched to a row by name and checked against that row's range before the field
 * changes, so a refused value leaves the record as it was. Reading the settings first puts the
 * whole record back to its defaults, so an option has to be applied after that read to survive it.
 * Nothing here takes a lock.
 */
#include "platform/net_timeouts.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "platform/settings.h"

net_timeouts_record net_timeouts;

using R = net_timeouts_record;

// The member pointers let one loop read, set and print every field. The tick flag only adds a note
// to the help text: a set value is stored in milliseconds as given, and rounding happens in
// net_timeout_ticks.
const net_timeout_row net_timeout_rows[] = {
    {"NetJoinSilenceMs", &R::join_silence_ms, 100, 600000, false, "a join's wait for each message of the server"},
    {"NetConnectResendMs", &R::connect_resend_ms, 10, 60000, false, "a kit connect is sent again this often"},
    {"NetClientSilenceMs", &R::client_silence_ms, 1000, 600000, false, "a player gives up a silent server"},
    {"NetServerSilenceMs", &R::server_silence_ms, 1000, 600000, true, "the host drops a silent player"},
    {"NetServerReadyMs", &R::server_ready_ms, 200, 600000, true, "an accepted joiner's READY"},
    {"NetSnapshotGapMs", &R::server_snapshot_gap_ms, 200, 600000, true, "a snapshot donor's next chunk"},
    {"NetMailboxWaitMs", &R::mailbox_wait_ms, 10, 60000, false, "the host's wait for a busy mailbox"},
    {"NetKitSlotlessMs", &R::kit_slotless_ms, 200, 600000, true, "mdserver closes a peer without a player slot"},
    {"NetKitUnprovenMs", &R::kit_unproven_ms, 100, 60000, true, "mdserver closes a peer that never proved its address"},
    {"NetDplayEnumMs", &R::dplay_enum_ms, 10, 60000, false, "a session search (DirectPlay-like layer)"},
    {"NetDplayEnumEmptyMs", &R::dplay_enum_empty_ms, 10, 60000, false, "a session search that found none yet"},
    {"NetDplayKeepaliveMs", &R::dplay_keepalive_ms, 10, 60000, false, "the session layer's keep-alive period"},
    {"NetDplaySilenceMs", &R::dplay_silence_ms, 100, 600000, false, "the session host drops a silent client"},
    {"NetDplayJoinMs", &R::dplay_join_ms, 100, 60000, false, "a session join's wait for the host"},
    {"NetDplayJoinResendMs", &R::dplay_join_resend_ms, 10, 60000, false, "a session join is sent again this often"},
    {"NetDplayUnprovenMs", &R::dplay_unproven_ms, 100, 60000, false, "the session host forgets a client that never spoke"},
    {"NetKitConnectMs", &R::kit_connect_ms, 100, 600000, false, "the kit's TCP connect"},
    {"NetLeaveWaitMs", &R::leave_wait_ms, 100, 60000, false, "a leaving player's goodbye, while the host does not answer"},
    {"NetListQueryMs", &R::list_query_ms, 100, 60000, false, "the list services' whole lists"},
    {"NetListQueryResendMs", &R::list_query_resend_ms, 10, 60000, false, "a list query is sent again this often"},
    {"NetListPingMs", &R::list_ping_ms, 10, 60000, false, "the listed games' answers to a ping"},
};
const int NET_TIMEOUT_ROWS = int(sizeof net_timeout_rows / sizeof net_timeout_rows[0]);

const net_timeout_row* net_timeout_find(const char* name)
{
    for (const net_timeout_row& r : net_timeout_rows)
        if (strcasecmp(r.name, name) == 0)
            return &r;
    return nullptr;
}

bool net_timeout_set(const net_timeout_row& row, uint64_t ms, std::string* why)
{
    // Both ends are allowed. The test runs on the 64-bit value, before it is narrowed: 4294967396
    // would otherwise wrap to 100 and pass.
    if (ms < row.min_ms || ms > row.max_ms) {
        if (why)
            *why = std::string(row.name) + "=" + std::to_string(ms) + " is out of range (" + std::to_string(row.min_ms) +
                   "-" + std::to_string(row.max_ms) + " ms)";
        return false;
    }
    net_timeouts.*row.field = uint32_t(ms);
    return true;
}

bool net_timeout_option(const char* text, std::string* why)
{
    const char* eq = std::strchr(text, '=');
    // Without an equals sign the whole text is the name and the value is empty, which the digit
    // check then refuses.
    const std::string name(text, eq ? size_t(eq - text) : std::strlen(text));
    const net_timeout_row* row = net_timeout_find(name.c_str());
    if (!row) {
        if (why)
            *why = "unknown time-out \"" + name + "\"";
        return false;
    }
    // A whole decimal number; more than ten digits is out of range anyway.
    const char* v = eq ? eq + 1 : "";
    const size_t n = std::strlen(v);
    uint64_t ms = 0;
    // Ten digits cannot overflow 64 bits. Signs, spaces and an empty value fail here, and so does
    // a number padded with zeros to eleven digits.
    bool digits = n > 0 && n <= 10;
    for (size_t i = 0; digits && i < n; ++i) {
        digits = v[i] >= '0' && v[i] <= '9';
        // For a character that is no digit this gives a meaningless sum, but the loop ends and the
        // sum is never used.
        ms = ms * 10 + uint64_t(v[i] - '0');
    }
    if (!digits) {
        if (why)
            *why = name + ": \"" + v + "\" is not a number of milliseconds";
        return false;
    }
    return net_timeout_set(*row, ms, why);
}

std::string net_timeouts_help(const char* indent)
{
    // A fresh record, so the help shows the built-in defaults even after values have been set.
    const net_timeouts_record defaults;
    std::string out;
    char line[200];
    for (const net_timeout_row& r : net_timeout_rows) {
        // A line longer than 199 characters is cut and loses its newline, so indent and
        // descriptions must stay short.
        std::snprintf(line, sizeof line, "%s%-21s %6u (%u-%u%s) %s\n", indent, r.name, unsigned(defaults.*r.field),
                      unsigned(r.min_ms), unsigned(r.max_ms), r.ticks ? ", whole 100 ms ticks" : "", r.what);
        out += line;
    }
    return out;
}

uint32_t net_timeout_ticks(uint32_t ms)
{
    // Widened first so that adding 99 cannot wrap. 250 ms gives 349 / 100 = 3 ticks, 300 ms also
    // gives 3, and 0 stays 0.
    return uint32_t((uint64_t(ms) + NET_TIMEOUT_TICK_MS - 1) / NET_TIMEOUT_TICK_MS);
}

std::vector<std::string> net_timeouts_read(plat_settings_key& key)
{
    net_timeouts = {};
    std::vector<std::string> complaints;
    for (const net_timeout_row& r : net_timeout_rows) {
        // The last value of the name counts, as the file's reader keeps it.
        const plat_setting_value* found = nullptr;
        // Runs on after a match, so a later duplicate replaces an earlier one.
        for (const plat_setting_value& v : key.values)
            if (strcasecmp(v.name.c_str(), r.name) == 0)
                found = &v;
        if (!found)
            continue;
        // Still the default, since the record was reset above and no two rows share a field.
        const uint32_t fallback = net_timeouts.*r.field;
        std::string why;
        if (found->type != PLAT_REG_DWORD || found->data.size() != 4) {
            why = std::string(r.name) + " is not a dword value";
        } else {
            // The lowest byte comes first: E8 03 00 00 is 1000. Read as signed, FF FF FF FF is
            // reported as -1 and not as a huge number.
            const int32_t v = int32_t(uint32_t(found->data[0]) | uint32_t(found->data[1]) << 8 |
                                      uint32_t(found->data[2]) << 16 | uint32_t(found->data[3]) << 24);
            if (v < 0)
                why = std::string(r.name) + "=" + std::to_string(v) + " is out of range (" + std::to_string(r.min_ms) +
                      "-" + std::to_string(r.max_ms) + " ms)";
            else
                net_timeout_set(r, uint64_t(v), &why);
        }
        // An empty text means the value was accepted, because net_timeout_set writes a reason only
        // when it refuses.
        if (!why.empty()) {
            // Changed: a bad value is replaced by the default in the file too (named once, not at
            // every start); a missing one is still not written.
            complaints.push_back(why + "; the default " + std::to_string(fallback) + " is written in its place");
            plat_settings_set_dword(key, r.name, fallback);
        }
    }
    return complaints;
}
