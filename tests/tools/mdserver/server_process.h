// Pieces shared by the mdserver tests: a bounded wait, a free loopback UDP port and bin/mdserver
// in a child process.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"
#include "net/transport/client.h"
#include "net/transport/session.h"
#include "net/transport/transport.h"
#include "platform/files.h"
#include "platform/settings.h"
#include "system/cmdline.h"
#include "system/player_settings.h"
#include "tests/support/net_session_setup.h"

namespace {

// Waits on the server's state and output: generous, as a loaded two-core machine under the
// sanitizers runs the server and the test's players many times slower than an idle one.
constexpr int kWaitMs = 60000;

template <class Pred>
bool wait_until(Pred pred, int ms = kWaitMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// bin/mdserver in a child process; its standard output is collected.
struct ServerProcess {
    pid_t pid = -1;
    int out = -1;
    uint16_t port = 0;
    std::string output;

    // Starts it on a free loopback port and waits for its "listening" line.
    bool start(std::vector<std::string> extra)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port = free_udp_port();
            std::vector<std::string> args = {MD_BIN_DIR "/mdserver", "--port", std::to_string(port)};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0)
                return false;
            pid = fork();
            if (pid == 0) {
                dup2(fds[1], 1);
                execv(argv[0], argv.data());
                _exit(127);
            }
            close(fds[1]);
            out = fds[0];
            if (read_until("listening"))
                return true;
            stop();
        }
        return false;
    }
    // Reads output until `text` appears or the pipe ends.
    bool read_until(const std::string& text)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (output.find(text) == std::string::npos) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     until - std::chrono::steady_clock::now()).count());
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
    // SIGTERM, then the rest of the output; the exit status (-1 when it did not exit normally).
    int stop()
    {
        if (pid <= 0)
            return -1;
        kill(pid, SIGTERM);
        read_until("\x01");  // to the end of the output
        int status = 0;
        waitpid(pid, &status, 0);
        close(out);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~ServerProcess()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The game's side of a kit session start: network_mode, a player, a settings folder of its own
// (the start saves the player's settings) and the session layer's installs; all undone at the end.
struct GameClient {
    std::string dir;
    const std::string server_default = DirectUdpServer;

    explicit GameClient(int mode)
    {
        char name[] = "/tmp/md_mdserver_test_XXXXXX";
        dir = mkdtemp(name) ? name : "";
        setenv("MURKDEPTH_CONFIG", dir.c_str(), 1);
        unsetenv("MURK_UDP_SERVER");
        direct_udp_server[0] = 0;
        net_session_setup(mode, 2, 1, "echo");
        net_session_timing.close_wait_ms = 0;
    }
    // The direct-UDP server, as the game's start reads it from its settings (DirectUdpServer).
    bool server(const std::string& address) const
    {
        if (address.size() >= sizeof DirectUdpServer)
            return false;
        std::snprintf(DirectUdpServer, sizeof DirectUdpServer, "%s", address.c_str());
        return true;
    }
    // Sets a text value in a settings file of the folder.
    bool set(const char* file, const char* name, const std::string& value) const
    {
        plat_settings_key key;
        if (dir.empty() || !plat_settings_open(key, dir + "/" + file, true))
            return false;
        plat_settings_set_sz(key, name, value.c_str());
        return plat_settings_close(key);
    }
    ~GameClient()
    {
        net_session(NET_SESSION_STOP);
        net_session_hooks_clear();
        std::snprintf(DirectUdpServer, sizeof DirectUdpServer, "%s", server_default.c_str());
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
};

} // namespace
