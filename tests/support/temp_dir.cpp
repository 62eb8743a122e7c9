/*
 * Gives tests a folder of their own on disk, whole-file reads and a way to run a child program
 * with its output captured. The folder's path is fixed by the constructor, used by each write and
 * removed with its contents by the destructor. Running a program goes in a strict order: spawn,
 * drain the pipe, then reap the child.
 */
#include "tests/support/temp_dir.h"

#include "platform/files.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

temp_dir::temp_dir()
{
    std::string base = std::filesystem::temp_directory_path().string() + "/mdtest-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        std::abort();
    path_ = buf.data();
}

temp_dir::~temp_dir()
{
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void temp_dir::write(const std::string& rel, const void* data, size_t size) const
{
    std::string full = path_ + "/" + rel;
    // For rel "a/b.txt" this makes path_/a; for a plain "b.txt" the last slash is the one added
    // above, leaving path_ itself.
    plat_make_dirs(full.substr(0, full.rfind('/')));
    std::ofstream f(full, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), std::streamsize(size));
}

std::string read_file(const std::string& path)
{
    // Sized once and read in place: some callers read the 40 MB demo pack, and a stream copy
    // of that costs seconds under the sanitizers. A file that grows meanwhile is read to its end.
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        out.reserve(size_t(st.st_size));
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        out.append(chunk, size_t(n));
    }
    ::close(fd);
    return out;
}

int run_program(const std::string& program, const std::vector<std::string>& args, std::string* output)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both pipe ends close on exec, but the copies made by dup2 stay open as the child's output
    // and error.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return -1;
    }
    std::string out;
    bool killed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reading comes before waitpid, as a child that fills the pipe would block and not exit. End
    // of file can only come because the parent closed its own write end above.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (output)
        *output = out;
    if (killed)
        return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_program(const std::string& program, const std::initializer_list<std::string>& args, std::string* output)
{
    // The explicit vector selects the other overload; passing args itself would call this one
    // again.
    return run_program(program, std::vector<std::string>(args), output);
}
