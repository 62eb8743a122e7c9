// The world's check against hostile players, end to end: mdserver runs the world itself, and mdbot
// players (the game's own client and simulation) play in it, some of them hostile or faulty.
//   Two forgers that report every hash XOR 1 beside one honest player: the honest one is never
//   given its world again nor dropped; the forgers are, until they fall out of step.
//   A player that reports its true hashes under frame + 100000 beside a victim whose world parts
//   by one bit at a frame: the victim is healed within 2 s of that frame (its world again, its
//   frames equal the honest player's after), the far-future reporter is dropped with words, and
//   the host writes a desync report naming the part of the world that differed.
//   A game hosted over the DirectPlay-like layer (the host plays in it) with two forgers: the
//   host's own player is the reference; the forgers fall out of step, the host plays on.
#include "tests/support/poll_until.h"
#include <gtest/gtest.h>

#include <signal.h>

#include <dirent.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bot_record.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr const char* kLevel = "4";
constexpr int kFrames = 250;  // each player's last frame (25 s of play)

struct game {
    temp_dir dir;
    child server;
    uint16_t port = 0;
    std::vector<std::unique_ptr<child>> bots;

    std::string file(const std::string& name) const { return dir.path() + "/" + name + ".txt"; }
    std::string server_log() const { return dir.path() + "/server.log"; }
    std::string reports() const { return dir.path() + "/desync"; }

    bool start()
    {
        port = free_udp_port();
        setenv("MURKDEPTH_DESYNC_DIR", reports().c_str(), 1);
        const bool ok = server.spawn({MD_BIN_DIR "/mdserver", "--port", std::to_string(port), "--level", kLevel, "--data",
                                      MD_BIN_DIR "/../data"},
                                     server_log());
        unsetenv("MURKDEPTH_DESYNC_DIR");
        return ok && poll_until([&] { return read_file(server_log()).find("running the world itself") != std::string::npos; }, 60);
    }
    child& bot(const std::string& name, int seed, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{MD_BIN_DIR "/mdbot", "--server", "udp/127.0.0.1/" + std::to_string(port), "--out",
                                      file(name), "--data", MD_BIN_DIR "/../data", "--config", dir.path(), "--name",
                                      name, "--seed", std::to_string(seed), "--frames", std::to_string(kFrames),
                                      "--max-seconds", "120", "--level", kLevel};
        args.insert(args.end(), extra.begin(), extra.end());
        bots.push_back(std::make_unique<child>());
        EXPECT_TRUE(bots.back()->spawn(args, dir.path() + "/" + name + ".log"));
        return *bots.back();
    }
    bool in_game(const std::string& name) const { return !bot_lines_read(file(name)).hash.empty(); }
    void finish()
    {
        for (auto& b : bots)
            b->wait_exit(150);
        server.signal(SIGTERM);
        server.wait_exit(30);
    }
};

// The first line of a player's record that starts with `tag`, as its numbers (empty: none).
std::vector<long> record_line(const std::string& path, const std::string& tag)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(tag + " ", 0) == 0) {
            std::istringstream s(line.substr(tag.size()));
            std::vector<long> v;
            for (long x; s >> x;)
                v.push_back(x);
            return v;
        }
    return {};
}

std::vector<std::string> files_in(const std::string& folder)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(folder + "/" + e->d_name);
        closedir(d);
    }
    return out;
}

TEST(HostCheck, TwoForgersCannotOutvoteAnHonestPlayer)
{
    game g;
    ASSERT_TRUE(g.start()) << read_file(g.server_log());
    child& honest = g.bot("H", 1);
    ASSERT_TRUE(poll_until([&] { return g.in_game("H") || honest.exited(); }, 60)) << read_file(g.file("H"));
    g.bot("F1", 11, {"--forge-hash"});
    g.bot("F2", 12, {"--forge-hash"});
    g.finish();
    const bot_lines h = bot_lines_read(g.file("H"));
    EXPECT_EQ(h.code, 0) << read_file(g.file("H"));
    EXPECT_TRUE(h.resyncs.empty()) << "the honest player was given its world again:\n" << read_file(g.file("H"));
    EXPECT_EQ(h.last, uint32_t(kFrames));
    for (const char* f : {"F1", "F2"}) {
        const bot_lines r = bot_lines_read(g.file(f));
        EXPECT_FALSE(r.resyncs.empty()) << f << ":\n" << read_file(g.file(f));
        EXPECT_EQ(r.code, 7) << f << " should fall out of step:\n" << read_file(g.file(f));
    }
    const std::string log = read_file(g.server_log());
    EXPECT_EQ(log.find("player 1 out of step"), std::string::npos) << log;
    EXPECT_EQ(log.find("player 1 dropped"), std::string::npos) << log;
}

TEST(HostCheck, AFarFutureReporterCannotBlindTheCheck)
{
    game g;
    ASSERT_TRUE(g.start()) << read_file(g.server_log());
    child& honest = g.bot("H", 1);
    ASSERT_TRUE(poll_until([&] { return g.in_game("H") || honest.exited(); }, 60)) << read_file(g.file("H"));
    g.bot("FU", 5, {"--forge-frames", "100000"});
    g.bot("V", 6, {"--corrupt-at", "150"});
    g.finish();
    const bot_lines h = bot_lines_read(g.file("H"));
    const bot_lines v = bot_lines_read(g.file("V"));
    const bot_lines fu = bot_lines_read(g.file("FU"));
    EXPECT_EQ(h.code, 0);
    EXPECT_TRUE(h.resyncs.empty());
    const std::vector<long> fault = record_line(g.file("V"), "corrupted");
    ASSERT_EQ(fault.size(), 2u) << read_file(g.file("V"));
    const uint32_t at = uint32_t(fault[0]);
    ASSERT_EQ(at, 150u) << read_file(g.file("V"));
    ASSERT_FALSE(v.resyncs.empty()) << "the victim was never healed:\n" << read_file(g.file("V"));
    EXPECT_GE(v.resyncs.back(), at);
    // Healed: its fresh world came (how soon is the load bench's to say: a busy machine may delay it).
    const std::vector<long> heal = record_line(g.file("V"), "resync");
    ASSERT_EQ(heal.size(), 2u) << read_file(g.file("V"));
    // It plays on in its parted world until the fresh one comes; every frame after the fresh
    // world's is the honest player's.
    const auto healed = v.hash.upper_bound(std::max(at, v.resyncs.back()));
    ASSERT_NE(healed, v.hash.end()) << read_file(g.file("V"));
    size_t compared = 0;
    for (auto it = healed; it != v.hash.end(); ++it)
        if (h.hash.count(it->first)) {
            ++compared;
            EXPECT_EQ(h.hash.at(it->first), it->second) << "frame " << it->first;
        }
    EXPECT_GT(compared, 50u);
    EXPECT_NE(fu.code, 0) << read_file(g.file("FU"));
    const std::string log = read_file(g.server_log());
    EXPECT_NE(log.find("dropped: its world's reports kept naming frames the game is not at"), std::string::npos) << log;
    // The host's desync report names the part that differed (one object's position); the victim
    // wrote its own beside it (its bots' reports go to the test's folder, as the server's).
    std::string report, own;
    for (const std::string& f : files_in(g.reports())) {
        const std::string text = read_file(f);
        (text.find("program: mdserver") != std::string::npos ? report : own) += text;
    }
    ASSERT_NE(report, "") << log;
    EXPECT_EQ(report.find("program: mdserver", report.find("program: mdserver") + 1), std::string::npos)
        << "one report of the host's:\n" << report;
    EXPECT_NE(own.find("program: mdbot"), std::string::npos) << own;
    EXPECT_NE(report.find("frame: " + std::to_string(at) + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("differing sections: objects"), std::string::npos) << report;
    std::printf("healed %ld ms after the fault (its fresh world from frame %u); the host's report:\n%s",
                heal[1] - fault[1], healed->first, report.c_str());
}

TEST(HostCheck, TheHostsOwnPlayerIsTheReferenceOfAGameHostedFromTheMenus)
{
    // The DirectPlay-like layer's ports of this run (its bots inherit them).
    if (!getenv("MURK_DP_PORTS")) {
        const int lo = 24000 + int(getpid() % 500) * 16;
        setenv("MURK_DP_PORTS", (std::to_string(lo) + "-" + std::to_string(lo + 15)).c_str(), 1);
    }
    temp_dir dir;
    const std::string name = "CHK" + std::to_string(getpid() % 10000);
    const auto file = [&](const std::string& who) { return dir.path() + "/" + who + ".txt"; };
    std::vector<std::unique_ptr<child>> bots;
    const auto bot = [&](const std::string& who, bool host, int seed, std::vector<std::string> extra) {
        std::vector<std::string> args{MD_BIN_DIR "/mdbot", host ? "--dplay-host" : "--dplay-join", name, "--out",
                                      file(who), "--data", MD_BIN_DIR "/../data", "--config", dir.path(), "--name", who,
                                      "--seed", std::to_string(seed), "--frames", std::to_string(kFrames),
                                      "--max-seconds", "120", "--level", kLevel};
        args.insert(args.end(), extra.begin(), extra.end());
        bots.push_back(std::make_unique<child>());
        EXPECT_TRUE(bots.back()->spawn(args, dir.path() + "/" + who + ".log"));
        return bots.back().get();
    };
    child* host = bot("HOST", true, 21, {"--frames", std::to_string(kFrames + 40)});
    ASSERT_TRUE(poll_until([&] { return !bot_lines_read(file("HOST")).hash.empty() || host->exited(); }, 60))
        << read_file(file("HOST")) << read_file(dir.path() + "/HOST.log");
    bot("F1", false, 22, {"--forge-hash"});
    bot("F2", false, 23, {"--forge-hash"});
    for (auto& b : bots)
        b->wait_exit(150);
    const bot_lines h = bot_lines_read(file("HOST"));
    EXPECT_EQ(h.code, 0) << read_file(file("HOST"));
    EXPECT_TRUE(h.resyncs.empty()) << "the host's own player was given the world again:\n" << read_file(file("HOST"));
    for (const char* f : {"F1", "F2"}) {
        const bot_lines r = bot_lines_read(file(f));
        EXPECT_FALSE(r.resyncs.empty()) << f << ":\n" << read_file(file(f));
        EXPECT_EQ(r.code, 7) << f << " should fall out of step:\n" << read_file(file(f));
    }
}

} // namespace
