// What an mdbot player wrote in its record file (the lines tools/mdbot/bot.h lists), and the
// comparison of several players' worlds frame by frame.
#pragma once
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

struct bot_lines {
    int slot = -1;
    long joined_ms = -1;                // -1: never in the game
    std::map<uint32_t, uint64_t> hash;  // frame -> state hash (the latest line of a frame)
    std::vector<uint32_t> resyncs;      // frames its world was given again at
    int code = -1;                      // exit code from its end line; -1: no end line
    uint32_t last = 0;                  // the last frame, from its end line
    std::string why;                    // lost / failed / refused / bad_world lines, joined
};

inline bot_lines bot_lines_read(const std::string& path)
{
    bot_lines r;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string tag;
        s >> tag;
        if (tag == "F") {
            uint32_t f = 0;
            std::string h;
            if (s >> f >> h)
                r.hash[f] = std::stoull(h, nullptr, 16);
        } else if (tag == "slot") {
            s >> r.slot;
        } else if (tag == "joined_ms") {
            s >> r.joined_ms;
        } else if (tag == "resync") {
            uint32_t f = 0;
            if (s >> f)
                r.resyncs.push_back(f);
        } else if (tag == "end") {
            s >> r.last >> r.code;
        } else if (tag == "failed" || tag == "lost" || tag == "refused" || tag == "bad_world") {
            r.why += line + "; ";
        }
    }
    return r;
}

// The frames on which players' worlds differ from what most players that reached that frame
// hold: for each player, the first such frame that no later fresh world of its own mended (0:
// none). A player whose world was given again after a difference was healed, not silent.
inline std::vector<uint32_t> bot_silent_differences(const std::vector<bot_lines>& players)
{
    std::map<uint32_t, std::map<uint64_t, int>> votes;
    for (const bot_lines& p : players)
        for (const auto& [f, h] : p.hash)
            votes[f][h]++;
    std::vector<uint32_t> out(players.size(), 0);
    for (size_t i = 0; i < players.size(); ++i) {
        const bot_lines& p = players[i];
        const uint32_t mended = p.resyncs.empty() ? 0 : p.resyncs.back();
        for (const auto& [f, h] : p.hash) {
            if (f < mended)
                continue;
            const auto& v = votes[f];
            int best = 0;
            uint64_t best_hash = 0;
            for (const auto& [hh, n] : v)
                if (n > best) {
                    best = n;
                    best_hash = hh;
                }
            // A tie (two players alone, each its own world) counts against both.
            int tied = 0;
            for (const auto& [hh, n] : v)
                tied += n == best;
            if (h != best_hash || tied > 1) {
                out[i] = f;
                break;
            }
        }
    }
    return out;
}
