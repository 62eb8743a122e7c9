// Fuzz target: the list service's HTTP list of games (mdlist::games_json_parse) on any text.
// Checks: every game it takes passes the list's own checks (a port, fields and name valid); what it
// takes prints back (games_json) into a document that parses to the same games, in order.
#include "net/list/list_http.h"
#include "net/list/list_wire.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void games_json_fail(const char* what)
{
    std::fprintf(stderr, "games_json_fuzz: %s\n", what);
    std::abort();
}

bool same_game(const mdlist::listed_game& a, const mdlist::listed_game& b)
{
    return a.address == b.address && a.port == b.port && a.info.transport == b.info.transport &&
           a.info.level == b.info.level && a.info.players == b.info.players && a.info.max_players == b.info.max_players &&
           std::string(a.info.name) == std::string(b.info.name) && a.reach == b.reach;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<mdlist::listed_game> games;
    if (!mdlist::games_json_parse(text, &games))
        return 0;
    for (const auto& g : games) {
        if (g.port == 0)
            games_json_fail("a game without a port was taken");
        if (!mdlist::info_valid(g.info))
            games_json_fail("a game with fields out of bounds was taken");
        if (!mdlist::name_valid(g.info.name, std::string(g.info.name).size()))
            games_json_fail("a game with a name the list refuses was taken");
    }
    std::vector<mdlist::listed_game> again;
    if (!mdlist::games_json_parse(mdlist::games_json(games), &again))
        games_json_fail("the printed list does not parse");
    if (again.size() != games.size())
        games_json_fail("the printed list holds another number of games");
    for (size_t i = 0; i < games.size(); ++i)
        if (!same_game(games[i], again[i]))
            games_json_fail("a game changed through printing and parsing");
    return 0;
}
