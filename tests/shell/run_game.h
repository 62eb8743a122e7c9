// Runs the game built beside the test programs as a child process, for tests of how it ends.
#pragma once
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The game with the command-line args and the environment additions (replacing variables of the
// same name); its stderr goes to err_path. The exit code, or -1 when it did not exit normally (it is
// killed after five minutes: a hung run is a failure, not a timing; a run on two loaded cores under
// the sanitizers takes several times an idle machine's).
inline int run_game(const std::vector<std::string>& env_add, const std::string& err_path,
                    const std::vector<std::string>& args = {})
{
    std::vector<std::string> env;
    auto key = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
    for (char** p = environ; *p; ++p) {
        bool replaced = false;
        for (const auto& kv : env_add)
            replaced = replaced || key(kv) == key(*p);
        if (!replaced)
            env.push_back(*p);
    }
    env.insert(env.end(), env_add.begin(), env_add.end());
    std::vector<char*> envp;
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = std::string(MD_BIN_DIR) + "/murkdepth";
    std::vector<std::string> arg_copies(args);
    std::vector<char*> argv{program.data()};
    for (auto& a : arg_copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0)
        return -1;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
