// A program run as a child of a test, its stdout and stderr in a file, on SDL's dummy drivers;
// killed at the end if still running.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

struct child {
    pid_t pid = -1;
    int status = -1;

    bool spawn(const std::vector<std::string>& args, const std::string& log)
    {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> env_strings = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "SDL_", 4) != 0)
                env_strings.emplace_back(*e);
        // Desync reports (mdserver, mdbot) go beside the child's log, in the test's own folder,
        // unless the test names a folder: never into the home of whoever runs the tests.
        const char* reports = std::getenv("MURKDEPTH_DESYNC_DIR");
        if ((reports == nullptr || *reports == 0) && log.find('/') != std::string::npos) {
            std::string folder = log.substr(0, log.rfind('/'));
            if (!folder.empty() && folder[0] != '/') {
                char here[4096];
                if (getcwd(here, sizeof here))
                    folder = std::string(here) + "/" + folder;
            }
            env_strings.push_back("MURKDEPTH_DESYNC_DIR=" + folder + "/desync");
        }
        std::vector<char*> envp;
        for (std::string& e : env_strings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const int r = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (r != 0)
            pid = -1;
        return r == 0;
    }
    // True when it has exited (status set).
    bool exited()
    {
        if (pid <= 0)
            return true;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) != pid)
            return false;
        status = st;
        pid = -1;
        return true;
    }
    bool wait_exit(int seconds)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!exited()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    void signal(int sig)
    {
        if (pid > 0)
            kill(pid, sig);
    }
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    child() = default;
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    ~child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};
