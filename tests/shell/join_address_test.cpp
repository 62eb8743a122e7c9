// Typed join addresses: each accepted form, each refusal's reason, the printed form, the server
// connection's address text, and the recent addresses kept in the settings.
#include "app/join_address.h"
#include "shell/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

// Text with a NUL is no address: the address functions read the host up to the NUL, and the
// rest would ride along in the host (printed, kept among the recent ones).
TEST(JoinAddress, TextWithANulIsRefused)
{
    // The explicit lengths, 6 and 13, keep the NUL and what follows it in the string. Built from
    // the literal alone, each string would end at the NUL, and the first would be plain "::5".
    for (const std::string typed : {std::string("::5\0]x", 6), std::string("198.18.0.5\0:7", 13)}) {
        join_address a;
        std::string why;
        EXPECT_FALSE(join_address_parse(typed, &a, &why)) << join_address_text(a);
        EXPECT_EQ(why, "not an address or a name");
    }
}

TEST(JoinAddress, TypedFormsTable)
{
    struct row {
        const char* typed;
        const char* printed;  // nullptr: refused
        const char* kit;      // the server connection's text; nullptr: refused there (why in `why`)
        const char* why;
    };
    const row rows[] = {
        {"198.18.0.5", "198.18.0.5:2000", "udp/198.18.0.5/2000", ""},
        {" 198.18.0.5:2100 ", "198.18.0.5:2100", "udp/198.18.0.5/2100", ""},
        {"[2001:db8::5]:2100", "[2001:db8::5]:2100", "udp/[2001:db8::5]/2100", ""},
        {"2001:db8::5", "[2001:db8::5]:2000", "udp/[2001:db8::5]/2000", ""},
        {"[2001:db8::5]", "[2001:db8::5]:2000", "udp/[2001:db8::5]/2000", ""},
        {"[::1]:2001", "[::1]:2001", "udp/[::1]/2001", ""},
        {"localhost:2001", "localhost:2001", "udp/127.0.0.1/2001", ""},
        {"", nullptr, nullptr, "no address typed"},
        {"198.18.0.5:0", nullptr, nullptr, "port not 1 to 65535"},
        {"198.18.0.5:65536", nullptr, nullptr, "port not 1 to 65535"},
        {"198.18.0.5:20x0", nullptr, nullptr, "port not 1 to 65535"},
        {"198.18.0.256", nullptr, nullptr, "not an IPv4 address"},
        {"[2001:db8::5", nullptr, nullptr, "a bracket not closed"},
        {"[2001:db8::5]2000", nullptr, nullptr, "text after the bracket"},
        {"[198.18.0.5]:2000", nullptr, nullptr, "not IPv6 in the brackets"},
        {"2001:db8::zz", nullptr, nullptr, "not an IPv6 address"},
        {"bad_name:2000", nullptr, nullptr, "not an address or a name"},
        {"-lead.example", nullptr, nullptr, "not an address or a name"},
        {"udp/198.18.0.5/2000", nullptr, nullptr, "not an address or a name"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.typed);
        join_address a;
        std::string why;
        const bool ok = join_address_parse(r.typed, &a, &why);
        // A row that disagrees ends the whole test here, since `a` and `why` mean nothing for the
        // checks below.
        ASSERT_EQ(ok, r.printed != nullptr) << why;
        if (!ok) {
            EXPECT_EQ(why, r.why);
            continue;
        }
        EXPECT_EQ(join_address_text(a), r.printed);
        std::string kit;
        // Emptied so that a reason seen after the resolve can only come from the resolve.
        why.clear();
        const bool resolved = join_address_resolve(a, &kit, &why);
        ASSERT_EQ(resolved, r.kit != nullptr) << why;
        if (resolved)
            EXPECT_EQ(kit, r.kit);
        else
            EXPECT_EQ(why, r.why);
    }
}

TEST(JoinAddress, RecentAddressesNewestFirstOnceAndBounded)
{
    // An array, not a pointer to a literal, because mkdtemp writes the final name over the X's.
    char dir[] = "/tmp/md_join_address_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const char* was = getenv("MURKDEPTH_CONFIG");
    // Copied before the setenv below, which may invalidate the text getenv returned.
    const std::string saved = was ? was : "";
    struct restore {
        bool had;
        const std::string& value;
        // Runs on an early return from a failed ASSERT too. `had` tells a variable that was unset
        // from one set to empty, and `saved`, declared earlier, outlives this reference to it.
        ~restore() { had ? setenv("MURKDEPTH_CONFIG", value.c_str(), 1) : unsetenv("MURKDEPTH_CONFIG"); }
    } restore_at_end{was != nullptr, saved};
    setenv("MURKDEPTH_CONFIG", dir, 1);
    // A first start.
    join_settings_keep();
    settings_defaults();
    // The directory is new and holds no settings file, yet the load must still report success.
    ASSERT_EQ(settings_load(), 1);
    EXPECT_TRUE(recent_addresses().empty());
    const char* typed[] = {"198.18.0.1", "198.18.0.2:2001", "[2001:db8::3]", "lab-4", "198.18.0.5", "198.18.0.6"};
    for (const char* t : typed) {
        join_address a;
        ASSERT_TRUE(join_address_parse(t, &a, nullptr)) << t;
        recent_address_add(a);
    }
    const std::vector<std::string> want = {"198.18.0.6:2000", "198.18.0.5:2000", "lab-4:2000", "[2001:db8::3]:2000",
                                           "198.18.0.2:2001"};
    EXPECT_EQ(recent_addresses(), want);
    // Joined again: first, and not twice.
    join_address again;
    // Added above as plain "lab-4". With the port filled in both are "lab-4:2000", so the entry
    // moves from third to first and the others keep their order.
    ASSERT_TRUE(join_address_parse("lab-4:2000", &again, nullptr));
    recent_address_add(again);
    const std::vector<std::string> moved = {"lab-4:2000", "198.18.0.6:2000", "198.18.0.5:2000", "[2001:db8::3]:2000",
                                            "198.18.0.2:2001"};
    EXPECT_EQ(recent_addresses(), moved);
    // Kept for the next start.
    settings_defaults();
    // With the list in memory emptied, what the load brings back can only come from the file. The
    // test calls no save itself, so adding an address must already have stored it.
    EXPECT_TRUE(recent_addresses().empty());
    ASSERT_EQ(settings_load(), 1);
    EXPECT_EQ(recent_addresses(), moved);
}


}  // namespace
