// The server's systemd unit: its offline exposure score, and mdserver run under the unit's own
// restrictions. Where a system manager runs and the test is root, systemd-run starts it with the
// unit's [Service] settings; elsewhere a child emulates them: no new privileges, every mount
// read-only but its state folder, and only the system calls and socket families the unit's filter
// allows (the groups expanded by systemd-analyze). Either way the server must listen, announce
// itself to a list service, say goodbye and stop cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/free_port.h"

namespace {

// One row of the table that turns the names in the unit's filter into the numbers a seccomp
// program compares.
struct syscall_name {
    const char* name;
    int number;
};
// Every system call of this machine's headers (written at configure time).
const syscall_name SYSCALLS[] = {
#include "syscall_table.inc"
};

constexpr int kWaitMs = 60000;

// A command's standard output; *status its exit status (-1 when it did not run).
std::string output_of(const std::string& command, int* status)
{
    // popen hands the command to a shell, which is why callers can write redirections such as 2>&1
    // into it.
    std::string out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        // status may be null: the test that stops the systemd unit passes nullptr because it has
        // no use for the result.
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // pclose gives a wait status, not an exit code. A command ended by a signal also becomes -1
    // here, and a program the shell cannot find becomes 127.
    const int st = ::pclose(p);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Asks the shell whether it can resolve the name. The name goes into the command unquoted, so pass
// a plain program name.
bool have(const char* program)
{
    int status = 0;
    output_of(std::string("command -v ") + program + " >/dev/null 2>&1", &status);
    return status == 0;
}

// The [Service] settings of the unit, in order (a key set twice keeps both).
std::vector<std::pair<std::string, std::string>> service_settings()
{
    std::ifstream in(MD_SOURCE_DIR "/dist/mdserver.service.in");
    std::vector<std::pair<std::string, std::string>> out;
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            section = line;
            continue;
        }
        // Splits at the first '=', so a value may hold more of them: "Environment=A=b" gives the
        // key "Environment" and the value "A=b". Lines are not joined, so a setting has to stand
        // on one line.
        const size_t eq = line.find('=');
        if (section == "[Service]" && eq != std::string::npos)
            out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

// Splits on runs of white space and never yields an empty word, which lets callers look at a
// word's first character unchecked.
std::vector<std::string> words(const std::string& s)
{
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string x; in >> x;)
        w.push_back(x);
    return w;
}

// The system call groups as systemd-analyze lists them: group -> names and groups.
std::map<std::string, std::vector<std::string>> syscall_groups()
{
    int status = 0;
    // When the command fails the map stays empty and every group expands to nothing; the test's
    // check on the number of allowed calls catches that.
    std::istringstream in(output_of("systemd-analyze syscall-filter 2>/dev/null", &status));
    std::map<std::string, std::vector<std::string>> groups;
    std::string line, group;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '@') {
            group = line;
            continue;
        }
        const std::vector<std::string> w = words(line);
        // A member line is a single word. Descriptions of several words, '#' notes and anything
        // before the first group header are dropped. A member may itself be a group.
        if (!group.empty() && w.size() == 1 && w[0][0] != '#')
            groups[group].push_back(w[0]);
    }
    return groups;
}

// Adds a plain name as it is and follows a "@group" through its members, groups within groups
// included. An unknown group adds nothing, and the depth limit ends the recursion if groups name
// each other in a circle.
void expand(const std::map<std::string, std::vector<std::string>>& groups, const std::string& item,
            std::set<std::string>& out, int depth = 0)
{
    if (item.empty() || item[0] != '@') {
        out.insert(item);
        return;
    }
    const auto g = groups.find(item);
    if (g == groups.end() || depth > 16)
        return;
    for (const std::string& x : g->second)
        expand(groups, x, out, depth + 1);
}

// The system call numbers the unit's SystemCallFilter lines allow (an allow list, then lines of
// "~" taking names away).
std::vector<int> allowed_syscalls()
{
    const auto groups = syscall_groups();
    std::set<std::string> allowed;
    // The lines are applied in file order, and a "~" line removes just what earlier lines added:
    // "read write" followed by "~write" leaves "read", while the reverse order would leave both.
    for (const auto& [key, value] : service_settings()) {
        if (key != "SystemCallFilter")
            continue;
        // One leading '~' turns the whole line into a deny list; it is cut off so that the first
        // word expands like the others.
        const bool deny = !value.empty() && value[0] == '~';
        std::set<std::string> names;
        for (const std::string& w : words(deny ? value.substr(1) : value))
            expand(groups, w, names);
        // The casts to void give both branches one type, since erase returns a count and insert a
        // pair.
        for (const std::string& n : names)
            deny ? (void)allowed.erase(n) : (void)allowed.insert(n);
    }
    std::vector<int> numbers;
    // Goes through the table and not the names, so a name these headers do not know is dropped
    // without an error.
    for (const syscall_name& s : SYSCALLS)
        if (allowed.count(s.name))
            numbers.push_back(s.number);
    return numbers;
}

bool write_file(const char* path, const std::string& text)
{
    // No O_CREAT, as the targets are existing /proc files. The text goes out in one write because
    // the kernel takes an id map in a single write; a short write counts as failure.
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
}

// The per-mount flags a remount inside a user namespace must keep.
unsigned long kept_flags(const std::string& options)
{
    // Clearing one of these flags on a mount inherited from a more privileged namespace is
    // refused, so the remount has to repeat them. "rw,nosuid,relatime" gives MS_NOSUID |
    // MS_RELATIME; "rw" adds nothing.
    unsigned long f = 0;
    std::istringstream in(options);
    for (std::string o; std::getline(in, o, ',');) {
        if (o == "nosuid") f |= MS_NOSUID;
        else if (o == "nodev") f |= MS_NODEV;
        else if (o == "noexec") f |= MS_NOEXEC;
        else if (o == "noatime") f |= MS_NOATIME;
        else if (o == "nodiratime") f |= MS_NODIRATIME;
        else if (o == "relatime") f |= MS_RELATIME;
    }
    return f;
}

std::string unescaped(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\\' && i + 3 < s.size()) {
            // mountinfo writes a space in a path as \040: the three digits are read as octal, 32,
            // and become one character. Skipping 3 here plus the loop's own step passes the whole
            // escape.
            out += char(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    return out;
}

// In the forked child: the restrictions, then mdserver. Returns only on a failure (its code).
int restrict_and_run(const std::string& state, const std::vector<int>& allowed, std::vector<char*>& argv)
{
    // Both ids are read before unshare: in the new user namespace they show as the overflow id
    // until the maps are written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    // Creating the user namespace together with the mount namespace gives the child the capability
    // to mount there without being root.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return 101;
    // The order matters: an unprivileged process may write gid_map only after setgroups is denied.
    // A map such as "1000 1000 1" maps that single id to itself.
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        return 102;
    // Private propagation keeps the remounts below away from the host. Binding the state folder
    // onto itself makes it a mount of its own, which can stay writable when the one around it
    // turns read-only.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(state.c_str(), state.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return 103;
    // ProtectSystem=strict: everything read-only but the kernel's own file systems and the state.
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        const std::vector<std::string> f = words(line);
        if (f.size() < 6)
            continue;
        // In mountinfo, field 4 is the mount point and field 5 its per-mount options.
        const std::string at = unescaped(f[4]);
        if (at == state || at.rfind("/proc", 0) == 0 || at.rfind("/sys", 0) == 0 || at.rfind("/dev", 0) == 0)
            continue;
        // MS_REMOUNT with MS_BIND changes this mount's flags and not the file system beneath it. A
        // refusal is fatal just for "/"; other mounts may refuse, and the probe below checks the
        // folder that matters.
        if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kept_flags(f[5]), nullptr) != 0 &&
            at == "/")
            return 104;
    }
    // The emulation holds: the programs' folder refuses a new file, the state folder takes one.
    const std::string probe = std::string(MD_BIN_DIR) + "/.unit_probe";
    const int ro = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Only EROFS proves the read-only mount; EACCES would merely mean that the folder's
    // permissions refused the file.
    if (ro >= 0 || errno != EROFS)
        return 105;
    const int rw = ::open((state + "/probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (rw < 0)
        return 106;
    ::close(rw);
    ::unlink((state + "/probe").c_str());
    if (::chdir(state.c_str()) != 0)
        return 106;
    ::umask(077);
    // Without CAP_SYS_ADMIN the kernel accepts a seccomp filter only after this flag is set. The
    // filter itself comes last, as the mounts and files above need calls it may refuse.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return 107;
    // SystemCallArchitectures=native, RestrictAddressFamilies=AF_INET AF_INET6, then the allow list;
    // the rest fails with EPERM (SystemCallErrorNumber=EPERM).
    std::vector<sock_filter> prog;
    auto stmt = [&](uint16_t code, uint32_t k) { prog.push_back(sock_filter{code, 0, 0, k}); };
    // t and f are the numbers of instructions to skip when the comparison holds or fails; 0 goes
    // on to the next one. Adding an instruction inside a skipped stretch means recounting them.
    auto jump = [&](uint16_t code, uint32_t k, uint8_t t, uint8_t f) { prog.push_back(sock_filter{code, t, f, k}); };
    // The architecture is tested first because call numbers mean something only within one
    // architecture. A match skips the kill.
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1); // the x32 numbers
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
    // Any call but socket skips the five instructions of the family check and lands on the allow
    // list with its number still loaded.
    jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 5);
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]));
    // AF_INET skips two instructions, the AF_INET6 test and the error, to reach the allow;
    // AF_INET6 skips one. This part ends in a return on each path, so replacing the loaded call
    // number with the family does no harm. It also lets socket through whether or not the list
    // names it.
    jump(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 2, 0);
    jump(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 1, 0);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    for (int nr : allowed) {
        // Each number takes a pair: equal falls into the allow, unequal skips it to the next pair.
        // With 300 numbers the program has 12 + 600 + 1 = 613 instructions, below the kernel's
        // limit of 4096.
        jump(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(nr), 0, 1);
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    }
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
    sock_fprog fprog{uint16_t(prog.size()), prog.data()};
    // From here on the child is filtered too, and the filter survives execv, so the list must
    // allow execve itself or the result is 109.
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) != 0)
        return 108;
    ::execv(argv[0], argv.data());
    return 109;
}

// A child process and the read end of its output pipe. A pid above 0 means it has not been reaped
// yet, and the destructor then kills and reaps it.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string output;

    // Searches everything collected so far, so text cut in two by reads is still found and text
    // that came earlier succeeds at once. False means the time ran out, the pipe ended or a call
    // failed.
    bool read_until(const std::string& text, int ms = kWaitMs)
    {
        // One deadline covers all reads together; a child that keeps printing other text cannot
        // extend it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (output.find(text) == std::string::npos) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     until - std::chrono::steady_clock::now()).count());
            pollfd p{out, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) != 1)
                return false;
            char buf[512];
            const ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0)
                return false;
            output.append(buf, size_t(n));
        }
        return true;
    }
    int wait()
    {
        // The byte is not expected in the output, so this collects the rest until the pipe closes,
        // for 20 seconds at most. The waitpid after it has no time limit.
        read_until("\x01", 20000);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(out);
        // Keeps the destructor from signalling a process id that the system may have given to
        // another process.
        pid = -1;
        // A death by signal is reported as 200 plus its number, SIGKILL as 209, which stays apart
        // from the codes 101 to 109 of restrict_and_run.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    ~Child()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// A program of bin/ in a child process, unrestricted (the list service the server announces to).
bool spawn(Child& c, std::vector<std::string> args)
{
    // The pointers refer to the strings in args, which must stay alive and unchanged until the
    // exec.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec leaves the program just the copies dup2 makes on 1 and 2, so the reader sees
    // the end of the pipe once those are closed.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::execv(argv[0], argv.data());
        // _exit skips the exit handlers and buffered output the child copied from the test
        // process.
        _exit(127);
    }
    ::close(fds[1]);
    c.out = fds[0];
    return c.pid > 0;
}

} // namespace

// Fills the unit template in a temporary folder, lets systemd-analyze rate it and takes the score
// from the printed text. The file's name matters, since the searched line repeats it.
TEST(MdserverUnit, OfflineExposureIsAtMostTwo)
{
    if (!have("systemd-analyze"))
        GTEST_SKIP() << "no systemd-analyze";
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("md_unit_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The streams live in their own block so that the copy is flushed and closed before
        // systemd-analyze reads it.
        std::ifstream in(MD_SOURCE_DIR "/dist/mdserver.service.in");
        std::ofstream out(dir / "mdserver.service");
        for (std::string line; std::getline(in, line);) {
            // The placeholder is 18 characters long, the count replace removes below.
            const size_t at = line.find("@MD_UNIT_MDSERVER@");
            if (at != std::string::npos)
                line.replace(at, 18, "/usr/games/mdserver");
            out << line << "\n";
        }
    }
    int status = 0;
    const std::string out = output_of("systemd-analyze security --offline=true --no-pager '" +
                                      (dir / "mdserver.service").string() + "' 2>&1", &status);
    // Removed before the checks, so a failed assertion leaves no folder behind.
    std::filesystem::remove_all(dir);
    const size_t at = out.find("Overall exposure level for mdserver.service: ");
    ASSERT_NE(at, std::string::npos) << out;
    // 45 is the length of the text searched for above, so parsing starts at the number; strtod
    // stops at the first character after it.
    const double score = std::strtod(out.c_str() + at + 45, nullptr);
    EXPECT_LE(score, 2.0) << out;
}

// The unit bounds what a faulty server can take and how often it is started again, and systemd
// takes every key it names.
TEST(MdserverUnit, BoundsItsMemoryTasksFilesAndRestarts)
{
    // Unlike service_settings, these maps keep just the last value of a repeated key.
    std::map<std::string, std::string> unit, service;
    {
        std::ifstream in(MD_SOURCE_DIR "/dist/mdserver.service.in");
        std::string line, section;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            if (line[0] == '[') {
                section = line;
                continue;
            }
            const size_t eq = line.find('=');
            // Keys outside [Unit] all land in service, whatever their section.
            if (eq != std::string::npos)
                (section == "[Unit]" ? unit : service)[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    for (const char* key : {"MemoryMax", "TasksMax", "LimitNOFILE", "RestartSec"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(service.count(key));
        EXPECT_NE(service[key], "infinity");
        // Reads the leading digits and ignores the suffix: "512M" gives 512. An empty or
        // non-numeric value gives 0 and fails.
        EXPECT_GT(std::strtoull(service[key].c_str(), nullptr, 10), 0u);
    }
    ASSERT_TRUE(unit.count("StartLimitIntervalSec") && unit.count("StartLimitBurst"));
    EXPECT_GT(std::strtoul(unit["StartLimitBurst"].c_str(), nullptr, 10), 0u);
    // The checks above need no tool, so they run even where the rest is skipped.
    if (!have("systemd-analyze"))
        GTEST_SKIP() << "no systemd-analyze to read the unit";
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("md_unit_keys_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ifstream in(MD_SOURCE_DIR "/dist/mdserver.service.in");
        std::ofstream out(dir / "mdserver.service");
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find("@MD_UNIT_MDSERVER@");
            if (at != std::string::npos)
                line.replace(at, 18, "/usr/games/mdserver");
            out << line << "\n";
        }
    }
    int status = 0;
    const std::string out = output_of("systemd-analyze verify --man=no '" + (dir / "mdserver.service").string() +
                                      "' 2>&1", &status);
    std::filesystem::remove_all(dir);
    // Judged by these messages and not by the exit status, because verify can also complain about
    // matters of the machine, such as the program not being installed at that path.
    EXPECT_EQ(out.find("Unknown key"), std::string::npos) << out;
    EXPECT_EQ(out.find("Failed to parse"), std::string::npos) << out;
}

// Starts a list service, then the server under the restrictions, waits until a query shows the
// server listed, and stops the server before the list service so that its goodbye can be counted.
TEST(MdserverUnit, ServesAnnouncesAndStopsUnderTheUnitsRestrictions)
{
    if (!have("systemd-analyze"))
        GTEST_SKIP() << "no systemd-analyze to expand the unit's system call filter";
    Child list;
    const std::string list_address = "udp/127.0.0.1/" + std::to_string(free_udp_port());
    ASSERT_TRUE(spawn(list, {MD_BIN_DIR "/mdlist", "--address", list_address}));
    ASSERT_TRUE(list.read_until("mdlist: serving on")) << list.output;
    const uint16_t port = free_udp_port();
    std::vector<std::string> args = {MD_BIN_DIR "/mdserver", "--address", "udp/127.0.0.1/" + std::to_string(port),
                                     "--list", list_address, "--name", "Unit"};
    // The folder /run/systemd/system exists when systemd is the running system manager; having its
    // tools installed is not enough.
    const bool systemd = ::geteuid() == 0 && ::access("/run/systemd/system", F_OK) == 0 && have("systemd-run");
    if (systemd) {
        // The unit's own settings but where it starts, how and with what.
        std::vector<std::string> run = {"/usr/bin/systemd-run", "--quiet", "--pipe", "--wait", "--collect",
                                        "--unit=md-unit-test-" + std::to_string(::getpid()),
                                        "--setenv=ASAN_OPTIONS=disable_coredump=0:detect_leaks=0"};
        // A repeated key becomes repeated properties in the same order, so an allow line and the
        // "~" line after it still combine.
        for (const auto& [key, value] : service_settings())
            // Not the resource bounds: a sanitizer build takes far more memory than the release.
            if (key != "ExecStart" && key != "Restart" && key != "Type" && key != "WorkingDirectory" &&
                key != "MemoryMax" && key != "TasksMax" && key != "LimitNOFILE" && key != "RestartSec")
                run.push_back("--property=" + key + "=" + value);
        // Ends systemd-run's own options; otherwise it could take the server's, such as --address,
        // as its own.
        run.push_back("--");
        args.insert(args.begin(), run.begin(), run.end());
    }
    const std::vector<int> allowed = allowed_syscalls();
    // A filter that did not expand would refuse nearly everything, and the server's failure would
    // then say nothing about the unit.
    ASSERT_GT(allowed.size(), 100u) << "the filter's groups did not expand";
    const std::filesystem::path state = std::filesystem::temp_directory_path() /
                                        ("md_unit_state_" + std::to_string(::getpid()));
    std::filesystem::create_directories(state);
    // Built once args is complete, as inserting the systemd-run part moves the strings and would
    // leave these pointers dangling.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The sanitizers' own calls outside the filter, which a release build does not make: core dumps
    // turned off with setrlimit at the start, the leak check's ptrace at the end.
    ::setenv("ASAN_OPTIONS", "disable_coredump=0:detect_leaks=0", 1);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        // Under systemd the child is systemd-run, which passes on the server's output (--pipe) and
        // exit status (--wait), so the checks below are the same for both ways.
        if (systemd)
            ::execv(argv[0], argv.data());
        else
            _exit(restrict_and_run(state.string(), allowed, argv));
        _exit(127);
    }
    ::unsetenv("ASAN_OPTIONS");
    ::close(fds[1]);
    c.out = fds[0];
    const bool listening = c.read_until("mdserver: announcing");
    if (!listening && !systemd) {
        const int code = c.wait();
        // These codes mean the machine refused the namespaces, id maps or first mounts, so the
        // test is skipped. Codes from 104 on count as failures.
        if (code == 101 || code == 102 || code == 103) {
            std::filesystem::remove_all(state);
            GTEST_SKIP() << "no user and mount namespaces here (" << code << ")";
        }
        ADD_FAILURE() << "exit " << code << ": " << c.output;
    }
    ASSERT_TRUE(listening) << c.output;
    // Listed: its announcement, the service's token and the announcement with it went through.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    bool listed = false;
    // Each round runs a new query process, with a pause of 100 ms between rounds, because the
    // listing follows the "announcing" line only after an exchange with the service.
    while (!listed && std::chrono::steady_clock::now() < until) {
        int status = 0;
        listed = output_of(std::string(MD_BIN_DIR "/mdlist --query ") + list_address + " 2>/dev/null", &status)
                     .find("\tUnit\t") != std::string::npos;
        if (!listed)
            ::usleep(100000);
    }
    EXPECT_TRUE(listed) << c.output;
    // The signal goes to the unit by the name given to --unit above, since c.pid is systemd-run
    // and not the server.
    if (systemd)
        output_of("systemctl kill --signal=SIGTERM md-unit-test-" + std::to_string(::getpid()), nullptr);
    else
        ::kill(c.pid, SIGTERM);
    EXPECT_EQ(c.wait(), 0) << c.output;
    EXPECT_NE(c.output.find("mdserver: stopped on signal 15"), std::string::npos) << c.output;
    ::kill(list.pid, SIGTERM);
    EXPECT_EQ(list.wait(), 0) << list.output;
    // The leading space keeps counts such as "11 goodbyes" from matching.
    EXPECT_NE(list.output.find(" 1 goodbyes"), std::string::npos) << "the goodbye: " << list.output;
    std::filesystem::remove_all(state);
}
