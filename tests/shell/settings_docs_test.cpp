// The README, the man page and --help against the settings table as the program builds it (its own rows
// and those the program's owners add): every kept value is documented, every documented value is
// kept, and a default the README gives is the one the program writes.
#include "app/app.h"
#include "platform/net_timeouts.h"
#include "platform/settings.h"
#include "shell/settings.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace {

struct SettingsDocs : ::testing::Test {
    temp_dir config;
    std::set<std::string> rows;  // the table's names

    void SetUp() override
    {
        setenv("MURKDEPTH_CONFIG", config.path().c_str(), 1);
        app_hooks_install();
        settings_defaults();
        for (const settings_value& v : settings_rows())
            rows.insert(v.name);
    }
    void TearDown() override { settings_defaults(); }

    static bool timeout_row(const std::string& name) { return net_timeout_find(name.c_str()) != nullptr; }
};

// The text of a README table that starts at `header`, up to the blank line after it.
std::string readme_table(const std::string& header)
{
    const std::string text = read_file(MD_SOURCE_DIR "/README.md");
    const size_t at = text.find(header);
    if (at == std::string::npos)
        return "";
    return text.substr(at, text.find("\n\n", at) - at);
}

TEST_F(SettingsDocs, ReadmeNamesEveryKeptValueAndGivesItsDefault)
{
    // Every value as a clean start and a save of every group write it: "type:text" by name.
    ASSERT_EQ(settings_load(), 1);
    for (int group = 0; group <= SETTINGS_GROUP_JOINED; ++group)
        settings_save(group);
    std::map<std::string, std::string> written;
    {
        const std::string file = read_file(config.path() + "/settings.ini");
        for (const plat_setting_value& v : plat_settings_parse(file.data(), file.size())) {
            const std::string line = plat_settings_format({v});
            const size_t eq = line.find('=', line.find('\n'));
            written[v.name] = line.substr(eq + 1, line.find('\n', eq) - eq - 1);
        }
    }

    // The options' list names the values in its second column, the values' table in its first.
    std::set<std::string> documented;
    const std::string options = readme_table("| option | kept in `settings.ini` |");
    ASSERT_FALSE(options.empty());
    const std::regex option_row(R"(\n  \| `[^`]*` \| `(\w+)`)");
    for (std::sregex_iterator m(options.begin(), options.end(), option_row), end; m != end; ++m)
        documented.insert((*m)[1]);
    const std::string values = readme_table("| value | default | what |");
    ASSERT_FALSE(values.empty());
    const std::regex value_row(R"(\n  \| `(\w+)` \| ([^|]*) \|)");
    int defaults_compared = 0;
    for (std::sregex_iterator m(values.begin(), values.end(), value_row), end; m != end; ++m) {
        const std::string name = (*m)[1];
        SCOPED_TRACE(name);
        EXPECT_TRUE(rows.count(name)) << "README names a value the program does not keep";
        EXPECT_TRUE(documented.insert(name).second) << "named twice";
        // A default given as one text in backquotes is the text the file holds after the type.
        std::smatch one;
        const std::string given = (*m)[2];
        if (std::regex_match(given, one, std::regex(R"(`([^`]*)` *)"))) {
            ASSERT_TRUE(written.count(name)) << "not written by a start and the saves";
            const std::string& w = written[name];
            EXPECT_EQ(w.substr(w.find(':') + 1), one[1].str());
            ++defaults_compared;
        }
    }
    EXPECT_GT(defaults_compared, 0);
    for (const std::string& name : rows)
        EXPECT_TRUE(documented.count(name)) << name << " is kept but README does not name it";
    for (const std::string& name : documented)
        EXPECT_TRUE(rows.count(name) || timeout_row(name)) << name;
}

// The man page's paragraph on settings.ini names only values the program keeps.
TEST_F(SettingsDocs, ManPageNamesOnlyKeptValues)
{
    const std::string page = read_file(MD_SOURCE_DIR "/dist/man/murkdepth.6");
    const size_t from = page.find(".B ~/.config/murkdepth/settings.ini");
    ASSERT_NE(from, std::string::npos);
    const std::string part = page.substr(from, page.find(".TP", from) - from);
    // Bold names of values: a capital, small letters, then letters (the options' values and
    // time-outs, not paths, variables or programs).
    const std::regex bold(R"(\\fB([A-Z][a-z][A-Za-z]*)(=[^\\]*)?\\fR)");
    int named = 0;
    for (std::sregex_iterator m(part.begin(), part.end(), bold), end; m != end; ++m) {
        const std::string name = (*m)[1];
        EXPECT_TRUE(rows.count(name) || timeout_row(name)) << name;
        ++named;
    }
    EXPECT_GT(named, 0);
}

// The game's --help names only values the program keeps (the time-outs' lines come from their
// table).
TEST_F(SettingsDocs, HelpNamesOnlyKeptValues)
{
    std::string help;
    ASSERT_EQ(run_program(MD_BIN_DIR "/murkdepth", {"--help"}, &help), 0) << help;
    // Names of values: words of two or more capitalised parts (DirectUdpServer, NetJoinSilenceMs),
    // not the first part of a compound ("DirectPlay-like").
    const std::regex camel(R"(\b[A-Z][a-z]+[A-Z][A-Za-z]*\b(?!-))");
    int named = 0;
    for (std::sregex_iterator m(help.begin(), help.end(), camel), end; m != end; ++m) {
        const std::string name = m->str();
        EXPECT_TRUE(rows.count(name) || timeout_row(name)) << name;
        ++named;
    }
    EXPECT_GT(named, NET_TIMEOUT_ROWS);
}

} // namespace
