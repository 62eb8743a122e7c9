/*
 * Runs the built mdlist, mdserver and mdbot programs as child processes and checks how games are
 * listed, found by name, dropped and fetched over UDP, HTTP and HTTPS. Child starts a program with
 * its output on a pipe, and read_until gathers that output and waits for a given line. query runs
 * one mdlist --query to its end, and poll_list repeats it until the list looks as wanted.
 * ListAndServer brings up a list service and then a server that announces to it. A child's pid
 * goes back to -1 once it has been reaped, because the destructor kills and reaps whatever pid is
 * still positive.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kWaitMs = 60000;  // bounds for starting programs on a loaded machine

// A program of bin/ in a child process, its standard output (and error) collected.
struct Child {
    pid_t pid = -1;
    // Read end of the pipe that carries the program's standard output and error.
    int out = -1;
    // Grows for the life of the child and is never trimmed, so read_until finds a text that
    // arrived during an earlier call at once.
    std::string output;

    // Takes args by value because it rewrites args[0] to the path under bin/ and hands execv
    // pointers into these strings.
    bool start(std::vector<std::string> args)
    {
        args[0] = std::string(MD_BIN_DIR "/") + args[0];
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        // With O_CLOEXEC the pipe's own descriptors vanish at exec, and only the copies made by
        // dup2 on 1 and 2 survive, since dup2 clears the flag. Programs started later thus don't
        // inherit this pipe and can't hold it open.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit keeps the forked copy of the test from running
            // the parent's exit handlers or further tests, and 127 then shows up as the exit
            // status.
            _exit(127);
        }
        // The parent must drop its write end, or read would never report the end of the pipe after
        // the program has gone.
        close(fds[1]);
        out = fds[0];
        return pid > 0;
    }
    // Reads output until `text` appears, the pipe ends or ms pass.
    bool read_until(const std::string& text, int ms = kWaitMs)
    {
        // The deadline is fixed once, so a program that keeps printing small pieces can't stretch
        // the wait past ms.
        const auto until = clock_type::now() + std::chrono::milliseconds(ms);
        while (output.find(text) == std::string::npos) {
            const int left =
                int(std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count());
            // A closed pipe also makes poll return 1; the read below then gives 0 and the loop
            // ends with false. Time-out and end of output look the same to the caller.
            pollfd p{out, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) != 1)
                return false;
            char buf[512];
            const ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0)
                return false;
            output.append(buf, size_t(n));
        }
        return true;
    }
    // Sends sig and waits for the end; the exit status (-1 when it did not exit normally).
    int end(int sig = SIGTERM)
    {
        // No running child: it was never started, or it has already been reaped.
        if (pid <= 0)
            return -1;
        kill(pid, sig);
        // "\x01" is a text these programs are not expected to print, so this reads to the end of
        // the pipe or for 10 s. It brings the last lines, such as the stop line, into output, and
        // keeps the program from blocking on a full pipe while it stops.
        read_until("\x01", 10000);
        int status = 0;
        waitpid(pid, &status, 0);
        close(out);
        // The pid is reaped and the system may give it out again, so the destructor must not
        // signal it.
        pid = -1;
        // A program killed by the signal itself, as with SIGKILL, gives -1 here; one that catches
        // the signal and returns gives its own status.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Child()
    {
        // Takes effect when a test leaves early at a failed ASSERT, so that no server outlives it
        // and keeps its port.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// mdlist --query: its exit status and output.
int query(const std::string& address, std::string* out)
{
    Child q;
    if (!q.start({"mdlist", "--query", address}))
        return -1;
    // Reads to the end of the pipe, as mdlist --query finishes by itself; no signal is sent.
    q.read_until("\x01", kWaitMs);
    int status = 0;
    waitpid(q.pid, &status, 0);
    close(q.out);
    q.pid = -1;
    *out = q.output;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls the list until pred(output) holds; the time it took, or -1 at the bound.
template <class Pred>
int64_t poll_list(const std::string& address, Pred pred, int ms, std::string* last)
{
    const auto t0 = clock_type::now();
    while (clock_type::now() - t0 < std::chrono::milliseconds(ms)) {
        // pred sees the output only of a query that exited with 0. Without that, a failed query
        // could pass for a list that has changed, for instance an empty one.
        if (query(address, last) == 0 && pred(*last))
            return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// A list service and one game server announcing to it. Members are destroyed in reverse order, so
// when a test leaves early the server is killed before the list.
struct ListAndServer {
    Child list, server;
    std::string list_address;
    uint16_t game_port = 0;
    bool start(int ttl_s, const char* name, const char* host)
    {
        // The list must be serving before the server is started, and start returns only after the
        // server has said it is announcing. That doesn't prove the entry is in the list yet, so
        // tests go on to poll for it.
        list_address = "udp/127.0.0.1/" + std::to_string(free_udp_port());
        if (!list.start({"mdlist", "--address", list_address, "--ttl", std::to_string(ttl_s)}) ||
            !list.read_until("mdlist: serving on"))
            return false;
        game_port = free_udp_port();
        return server.start({"mdserver", "--address", std::string("udp/") + host + "/" + std::to_string(game_port),
                             "--list", list_address, "--name", name, "--level", "5"}) &&
               server.read_until("announcing");
    }
};

// SIGHUP (a closed terminal, a reload request) stops both as SIGTERM does: the goodbye, the stop line.
TEST(Mdlist, RunningServerIsListedAndLeavesWithItsGoodbye)
{
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        ListAndServer s;
        ASSERT_TRUE(s.start(30, "Trench Run", "127.0.6.1")) << s.list.output << s.server.output;
        // The whole answer must equal this one line, so another entry would fail the test too. The
        // fields are parted by tabs, and the 5 is the --level given in start.
        const std::string line = "udp/127.0.6.1/" + std::to_string(s.game_port) + "\tTrench Run\t5\t0/16\tkit\n";
        std::string out;
        ASSERT_GE(poll_list(s.list_address, [&](const std::string& o) { return o == line; }, kWaitMs, &out), 0)
            << out << s.server.output;
        // The server goes first, while the list still runs and can take the goodbye. end also
        // drains the pipe, which is what lets the next check find the stop line.
        EXPECT_EQ(s.server.end(sig), 0) << s.server.output;
        EXPECT_NE(s.server.output.find("mdserver: stopped on signal " + std::to_string(sig)), std::string::npos)
            << s.server.output;
        // Gone at once, not after the 30 s lifetime.
        EXPECT_GE(poll_list(s.list_address, [](const std::string& o) { return o.empty(); }, 5000, &out), 0) << out;
        // The goodbye count is looked for in output gathered while the list stops, so the list has
        // to be ended before the checks below.
        EXPECT_EQ(s.list.end(sig), 0);
        EXPECT_NE(s.list.output.find("mdlist: stopped"), std::string::npos) << s.list.output;
        EXPECT_NE(s.list.output.find("1 goodbyes"), std::string::npos) << s.list.output;
    }
}

// One player's query is counted in the stop line, whether it was answered over HTTP (the default)
// or over UDP (a service with --http off).
TEST(Mdlist, StopLineCountsTheQueryItAnswered)
{
    // http holds extra options for mdlist, and counted is the piece of the stop line to look for.
    // The space before the 1 in the second case keeps a count such as 11 from matching.
    struct Case {
        std::vector<std::string> http;
        const char* counted;
    };
    // With HTTP on, the query asks over UDP too (answered or not by the time the fetch ends).
    const Case cases[] = {{{}, " queries (1 over HTTP),"}, {{"--http", "off"}, " 1 queries (0 over HTTP),"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counted);
        Child list;
        const std::string address = "udp/127.0.0.1/" + std::to_string(free_udp_port());
        std::vector<std::string> args = {"mdlist", "--address", address};
        args.insert(args.end(), c.http.begin(), c.http.end());
        ASSERT_TRUE(list.start(args));
        ASSERT_TRUE(list.read_until("mdlist: serving on")) << list.output;
        // With HTTP on, the query also fetches over HTTP, so the test waits for the line about
        // that as well as the first one.
        if (c.http.empty())
            ASSERT_TRUE(list.read_until("mdlist: players fetch")) << list.output;
        std::string out;
        ASSERT_EQ(query(address, &out), 0) << out;
        EXPECT_EQ(out, "");  // an empty list
        EXPECT_EQ(list.end(), 0);
        EXPECT_NE(list.output.find(c.counted), std::string::npos) << list.output;
    }
}

// A flood that keeps the socket full does not keep the service from its stop: with datagrams
// queued when SIGTERM comes (the service held still meanwhile), it stops without reading them.
TEST(Mdlist, StopsWhileFlooded)
{
    Child list;
    const std::string address = "udp/127.0.0.1/" + std::to_string(free_udp_port());
    ASSERT_TRUE(list.start({"mdlist", "--address", address, "--ttl", "30"}));
    ASSERT_TRUE(list.read_until("mdlist: serving on")) << list.output;
    const uint16_t port = uint16_t(std::stoi(address.substr(address.rfind('/') + 1)));
    // A stopped process reads nothing, so the datagrams sent below stay queued in its socket.
    ASSERT_EQ(kill(list.pid, SIGSTOP), 0);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(0x7F000001);
    const uint8_t junk[64] = {'j', 'u', 'n', 'k'};
    for (int k = 0; k < 100; ++k)
        ASSERT_GT(sendto(fd, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    close(fd);
    // SIGTERM is sent before SIGCONT, so it is already pending when the process wakes and is there
    // before the service can get to the queue. The other way round, the service could read
    // datagrams first and the count below would not be 0.
    ASSERT_EQ(kill(list.pid, SIGTERM), 0);
    ASSERT_EQ(kill(list.pid, SIGCONT), 0);
    int status = 0;
    // Reaped by hand, since end() would send a second signal. The output is read afterwards from
    // the pipe, which keeps its data after the writer has gone.
    ASSERT_EQ(waitpid(list.pid, &status, 0), list.pid);
    list.pid = -1;
    list.read_until("\x01", 10000);
    close(list.out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(list.output.find("mdlist: stopped"), std::string::npos) << list.output;
    // Junk that was read would be counted as malformed, up to 100 for the datagrams sent above; 0
    // shows that the stop came first.
    EXPECT_NE(list.output.find(" 0 malformed"), std::string::npos) << "the queued datagrams were read: " << list.output;
}

// A killed server sends no goodbye, so only the lifetime given by --ttl can remove its entry.
TEST(Mdlist, ServerThatEndsWithoutAWordLeavesWithinTheLifetime)
{
    constexpr int TTL_S = 3;
    ListAndServer s;
    ASSERT_TRUE(s.start(TTL_S, "Killed", "127.0.6.2")) << s.list.output << s.server.output;
    std::string out;
    ASSERT_GE(poll_list(s.list_address, [](const std::string& o) { return o.find("\tKilled\t") != std::string::npos; },
                        kWaitMs, &out),
              0)
        << out;
    // Past several lifetimes while it runs, it stays (it announces every third of one).
    std::this_thread::sleep_for(std::chrono::seconds(2 * TTL_S));
    // Queried after 2 * 3 = 6 s, twice the lifetime. The entry can still be there only because the
    // server renewed it.
    ASSERT_EQ(query(s.list_address, &out), 0);
    EXPECT_NE(out.find("\tKilled\t"), std::string::npos) << out;
    // SIGKILL can't be caught, so the server has no chance to say goodbye. The -1 that end returns
    // is expected and ignored.
    s.server.end(SIGKILL);
    // Polls for up to (3 + 2) * 1000 = 5000 ms, longer than the 4500 ms allowed below. An entry
    // that leaves a little late is thus reported with its time and not just as -1.
    const int64_t gone = poll_list(s.list_address, [](const std::string& o) { return o.empty(); },
                                   (TTL_S + 2) * 1000, &out);
    EXPECT_GE(gone, 0) << out;
    // The entry lives TTL_S after its last announcement; the service sweeps every quarter second
    // and rebuilds the copy players fetch at most once a second.
    EXPECT_LE(gone, TTL_S * 1000 + 1500) << out;
}

// Exit status of a child run to its end (bounded).
int run_to_end(Child& c, int ms)
{
    const auto until = clock_type::now() + std::chrono::milliseconds(ms);
    int status = 0;
    // Alternates a check for the exit with up to 100 ms of reading. Waiting alone could hang,
    // because a program that fills the pipe blocks until somebody reads it.
    while (waitpid(c.pid, &status, WNOHANG) == 0) {
        if (clock_type::now() > until) {
            // Past the bound the child is killed, its status is then no normal exit, and the
            // caller gets -1.
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &status, 0);
            break;
        }
        c.read_until("\x01", 100);
    }
    // Picks up what was written between the last read and the exit; the pipe must be emptied
    // before it is closed.
    c.read_until("\x01", 1000);
    close(c.out);
    c.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two games are listed under different names, and the bot must end up at the one it asked for. A
// name that isn't listed must end the bot with status 1.
TEST(Mdlist, BotFindsTheListedGameByNameAndJoinsIt)
{
    ListAndServer s;
    ASSERT_TRUE(s.start(30, "Alpha", "127.0.6.3")) << s.list.output << s.server.output;
    Child beta;
    ASSERT_TRUE(beta.start({"mdserver", "--address", "udp/127.0.6.4/" + std::to_string(free_udp_port()), "--list",
                            s.list_address, "--name", "Beta", "--level", "4"}));
    ASSERT_TRUE(beta.read_until("announcing")) << beta.output;
    std::string out;
    ASSERT_GE(poll_list(s.list_address, [](const std::string& o) { return o.find("\tBeta\t") != std::string::npos; },
                        kWaitMs, &out),
              0);
    char dir_template[] = "/tmp/md_mdlist_test_XXXXXX";
    const std::string dir = mkdtemp(dir_template) ? dir_template : "/tmp";
    const std::string bin = MD_BIN_DIR;
    // The bot leaves by itself after 20 frames. Its own limit of 240 s lies below the 300 s that
    // run_to_end allows for a join, so a stuck bot can report its reason before it is killed.
    auto bot = [&](const char* name, Child& c) {
        return c.start({"mdbot", "--list", s.list_address, "--find", name, "--out", dir + "/bot.txt", "--data",
                        bin + "/../data", "--config", dir, "--frames", "20", "--max-seconds", "240"});
    };
    Child found;
    ASSERT_TRUE(bot("Beta", found));
    EXPECT_EQ(run_to_end(found, 300000), 0) << found.output;
    // The join is confirmed from the server's side too. The line may have been written while the
    // bot ran, since it waits in the pipe until it is read here.
    EXPECT_TRUE(beta.read_until("player 1 from udp/127.0.0.1/", 10000)) << beta.output;
    EXPECT_EQ(s.server.output.find("player 1 from"), std::string::npos) << s.server.output;

    Child lost;
    ASSERT_TRUE(bot("Gamma", lost));
    EXPECT_EQ(run_to_end(lost, 60000), 1) << lost.output;
    EXPECT_NE(lost.output.find("no game named \"Gamma\""), std::string::npos) << lost.output;
    std::filesystem::remove_all(dir);
}

// Tells two kinds of failure apart: status 1 for a well-formed query that gets no answer, status 2
// for options that are refused.
TEST(Mdlist, BadOptionsAndAnUnansweredQueryFail)
{
    std::string out;
    EXPECT_EQ(query("udp/127.0.0.1/" + std::to_string(free_udp_port()), &out), 1);
    EXPECT_NE(out.find("no full answer"), std::string::npos) << out;
    // Each row must be refused with 2. A tab in a name would clash with the tabs that part the
    // fields of a list line; the last row tries a name of 32 characters.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"mdlist"}, {"mdlist", "--query", "tcp/127.0.0.1/5"},
          {"mdlist", "--address", "udp/127.0.0.1/1", "--ttl", "1"}, {"mdserver", "--list", "udp/x"},
          {"mdlist", "--address", "udp/127.0.0.1/1", "--http", "udp/127.0.0.1/1"}, {"mdlist", "--query", "ftp://x"},
          {"mdserver", "--name", "bad\tname"}, {"mdserver", "--name", std::string(32, 'n')}}) {
        Child c;
        ASSERT_TRUE(c.start(args));
        c.read_until("\x01", 10000);
        int status = 0;
        waitpid(c.pid, &status, 0);
        close(c.out);
        c.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args[1] << ": " << c.output;
    }
}

// An any-address (*, ::, [::], 0.0.0.0) serves every address of both families: asked over
// 127.0.0.1 and over ::1 (UDP, then HTTP).
TEST(Mdlist, AnyAddressServesBothFamilies)
{
    for (const char* host : {"*", "::", "[::]", "0.0.0.0"}) {
        SCOPED_TRACE(host);
        const std::string port = std::to_string(free_udp_port());
        Child list;
        ASSERT_TRUE(list.start({"mdlist", "--address", std::string("udp/") + host + "/" + port}));
        // Waits for the HTTP line, because half of the queries below go over HTTP. UDP and HTTP
        // use the same port number.
        ASSERT_TRUE(list.read_until("mdlist: players fetch")) << list.output;
        std::string out;
        // The brackets keep the colons of an IPv6 address apart from the port. An empty list still
        // answers with status 0, so no game server is needed here.
        for (const std::string& at : {"udp/127.0.0.1/" + port, "udp/[::1]/" + port, "http://127.0.0.1:" + port + "/games.json",
                                      "http://[::1]:" + port + "/games.json"})
            EXPECT_EQ(query(at, &out), 0) << at << ": " << out;
        EXPECT_EQ(list.end(), 0) << list.output;
    }
}

// --max-games caps the list: with 1, a second server is told the list is full.
TEST(Mdlist, MaxGamesCapsTheList)
{
    const std::string list_address = "udp/127.0.0.1/" + std::to_string(free_udp_port());
    Child list, first, second;
    ASSERT_TRUE(list.start({"mdlist", "--address", list_address, "--max-games", "1"}));
    ASSERT_TRUE(list.read_until("mdlist: serving on")) << list.output;
    ASSERT_TRUE(first.start({"mdserver", "--address", "udp/127.0.0.1/" + std::to_string(free_udp_port()), "--list",
                             list_address, "--name", "first"}));
    std::string out;
    // The first game must be in the list before the second starts, or the second could take the
    // only place.
    ASSERT_GE(poll_list(list_address, [](const std::string& o) { return o.find("first") != std::string::npos; }, kWaitMs,
                        &out),
              0)
        << out;
    ASSERT_TRUE(second.start({"mdserver", "--address", "udp/127.0.0.1/" + std::to_string(free_udp_port()), "--list",
                              list_address, "--name", "second"}));
    EXPECT_TRUE(second.read_until("not listed by")) << second.output;
    EXPECT_EQ(query(list_address, &out), 0);
    EXPECT_EQ(out.find("second"), std::string::npos) << out;
}

} // namespace

namespace {

// Names are not unique: with two games of one name (an impostor beside the real one) the bot
// refuses to guess, names both, and joins the one given by address.
TEST(Mdlist, BotRefusesAnAmbiguousNameAndJoinsTheOneAtTheAddressGiven)
{
    ListAndServer s;
    ASSERT_TRUE(s.start(30, "Twin", "127.0.6.5")) << s.list.output << s.server.output;
    Child impostor;
    const std::string impostor_address = "udp/127.0.6.6/" + std::to_string(free_udp_port());
    ASSERT_TRUE(impostor.start({"mdserver", "--address", impostor_address, "--list", s.list_address, "--name", "Twin",
                                "--level", "4"}));
    ASSERT_TRUE(impostor.read_until("announcing")) << impostor.output;
    std::string out;
    ASSERT_GE(poll_list(s.list_address,
                        [](const std::string& o) {
                            // Searching from the front and from the back gives different positions
                            // only if the name occurs at least twice; a single entry gives the
                            // same position both times.
                            return o.find("\tTwin\t") != std::string::npos &&
                                   o.find("\tTwin\t") != o.rfind("\tTwin\t");
                        },
                        kWaitMs, &out),
              0)
        << out;
    char dir_template[] = "/tmp/md_mdlist_test_XXXXXX";
    const std::string dir = mkdtemp(dir_template) ? dir_template : "/tmp";
    const std::string bin = MD_BIN_DIR;
    // extra is empty for the ambiguous try and carries --at with an address for the second one;
    // the other options stay the same.
    auto bot = [&](std::vector<std::string> extra, Child& c) {
        std::vector<std::string> args = {"mdbot", "--list", s.list_address, "--find", "Twin", "--out", dir + "/bot.txt",
                                         "--data", bin + "/../data", "--config", dir, "--frames", "20",
                                         "--max-seconds", "240"};
        args.insert(args.end(), extra.begin(), extra.end());
        return c.start(args);
    };
    const std::string real_address = "udp/127.0.6.5/" + std::to_string(s.game_port);
    Child ambiguous;
    ASSERT_TRUE(bot({}, ambiguous));
    // Refusing is a failure with status 1, and the message must give both addresses so that the
    // player can choose one for --at.
    EXPECT_EQ(run_to_end(ambiguous, 60000), 1) << ambiguous.output;
    EXPECT_NE(ambiguous.output.find("2 games are named \"Twin\""), std::string::npos) << ambiguous.output;
    EXPECT_NE(ambiguous.output.find(real_address), std::string::npos) << ambiguous.output;
    EXPECT_NE(ambiguous.output.find(impostor_address), std::string::npos) << ambiguous.output;
    EXPECT_EQ(impostor.output.find("player 1 from"), std::string::npos);

    Child chosen;
    ASSERT_TRUE(bot({"--at", real_address}, chosen));
    EXPECT_EQ(run_to_end(chosen, 300000), 0) << chosen.output;
    EXPECT_TRUE(s.server.read_until("player 1 from udp/127.0.0.1/", 10000)) << s.server.output;
    // Gives the impostor half a second and pulls its latest output in. Without this read the next
    // check would only look at text gathered earlier.
    impostor.read_until("\x01", 500);
    EXPECT_EQ(impostor.output.find("player 1 from"), std::string::npos) << impostor.output;
    std::filesystem::remove_all(dir);
}

} // namespace

namespace {

// Gives the proxy's error log for a failure message, or an empty text if the file can't be opened.
std::string read_error_log(const std::string& dir)
{
    std::string text;
    if (FILE* f = std::fopen((dir + "/error.log").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

// Exit status of a program of the system run to its end (its output in *out), or -1.
int run_system(const std::vector<std::string>& args, std::string* out = nullptr)
{
    Child c;
    // (Child runs programs of bin/: the path given is kept whole here.)
    std::vector<char*> argv;
    // execv wants pointers to writable characters, which the const args can't give, so they point
    // into this copy. It must live until the fork.
    std::vector<std::string> a = args;
    for (std::string& s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        // execv doesn't search PATH, so callers have to pass a full path in args[0].
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    c.out = fds[0];
    // Reaps the child, closes the pipe and sets pid to -1, so c has nothing left to clean up. A
    // program still running after 60 s is killed and gives -1.
    const int status = run_to_end(c, 60000);
    if (out)
        *out = c.output;
    return status;
}

// A service behind an ordinary TLS reverse proxy (nginx, a test certificate): players name it by
// its https:// URL; the certificate is checked (without the test's CA the fetch fails).
TEST(Mdlist, QueryOverHttpsThroughATlsReverseProxy)
{
    const char* nginx = "/usr/sbin/nginx";
    const char* openssl = "/usr/bin/openssl";
    // Skipped, not failed, on a machine without these two programs.
    if (access(nginx, X_OK) != 0 || access(openssl, X_OK) != 0)
        GTEST_SKIP() << "nginx or openssl is not installed (tools/install-deps)";
    char dir_template[] = "/tmp/md_mdlist_tls_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    std::string out;
    // The certificate is self-signed, so the same file can serve as the CA that the client is told
    // to trust. Its subjectAltName has to match the host in the URL, which is why the query uses
    // localhost and not 127.0.0.1.
    ASSERT_EQ(run_system({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/key.pem", "-out",
                          dir + "/cert.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
                          "subjectAltName=DNS:localhost"},
                         &out),
              0)
        << out;

    ListAndServer s;
    ASSERT_TRUE(s.start(30, "Behind Proxy", "127.0.6.7")) << s.list.output << s.server.output;
    // The list service answers HTTP on the same port number as UDP, so the proxy passes requests
    // on to that number.
    const std::string web_port = s.list_address.substr(s.list_address.rfind('/') + 1);
    const uint16_t tls_port = free_udp_port();  // (a free number; TCP here)
    {
        FILE* f = std::fopen((dir + "/nginx.conf").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // With daemon and master_process off, nginx stays the one process forked below, so its pid
        // can be signalled and reaped. The pid file, logs and temporary paths all lie in dir,
        // which lets it run without rights to the system's directories.
        std::fprintf(f,
                     "daemon off;\nmaster_process off;\nworker_processes 1;\npid %s/nginx.pid;\n"
                     "error_log %s/error.log;\nevents { worker_connections 64; }\n"
                     "http {\n access_log off;\n client_body_temp_path %s/t1;\n proxy_temp_path %s/t2;\n"
                     " fastcgi_temp_path %s/t3;\n uwsgi_temp_path %s/t4;\n scgi_temp_path %s/t5;\n"
                     " server {\n  listen 127.0.0.1:%u ssl;\n  server_name localhost;\n"
                     "  ssl_certificate %s/cert.pem;\n  ssl_certificate_key %s/key.pem;\n"
                     "  location / { proxy_pass http://127.0.0.1:%s; }\n }\n}\n",
                     dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(),
                     unsigned(tls_port), dir.c_str(), dir.c_str(), web_port.c_str());
        // Closing flushes the text to disk; nginx must not be started before that.
        std::fclose(f);
    }
    Child proxy;
    {
        std::vector<std::string> args = {nginx, "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Forked by hand because start() would put bin/ before the path. No pipe is set up, so
        // proxy.out stays -1, and the Child serves to kill nginx if the test leaves early.
        proxy.pid = fork();
        if (proxy.pid == 0) {
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    const std::string url = "https://localhost:" + std::to_string(tls_port) + "/games.json";
    // Set in the test's own environment, which the mdlist processes started afterwards inherit.
    setenv("SSL_CERT_FILE", (dir + "/cert.pem").c_str(), 1);
    const auto t0 = clock_type::now();
    bool listed = false;
    while (!listed && clock_type::now() - t0 < std::chrono::seconds(60)) {
        // Tried again until it works, as neither is waited for beforehand: nginx may not be
        // listening yet, and the game may not be in the fetched list yet.
        listed = run_system({std::string(MD_BIN_DIR) + "/mdlist", "--query", url}, &out) == 0 &&
                 out.find("udp/127.0.6.7/" + std::to_string(s.game_port) + "\tBehind Proxy\t") != std::string::npos;
        if (!listed)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(listed) << out << read_error_log(dir);
    // The certificate is checked: without the test's CA, nothing.
    unsetenv("SSL_CERT_FILE");
    // The proxy and the list are still running and the URL is unchanged, so the missing CA is the
    // only difference from the query that worked. That is why nginx is stopped only after this.
    EXPECT_EQ(run_system({std::string(MD_BIN_DIR) + "/mdlist", "--query", url}, &out), 1) << out;
    EXPECT_NE(out.find("no full answer from " + url), std::string::npos) << out;
    kill(proxy.pid, SIGTERM);
    waitpid(proxy.pid, nullptr, 0);
    // Already reaped above, so the destructor has to leave this pid alone.
    proxy.pid = -1;
    std::filesystem::remove_all(dir);
}

} // namespace
