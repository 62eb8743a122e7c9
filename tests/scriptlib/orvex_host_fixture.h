// Runs the test host (orvex_testhost.bin) from a folder of its own: the host and the test modules
// are copied there, so the application's container is made beside the copy.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

class OrvexHostTest : public ::testing::Test {
protected:
    struct Run {
        int status = -1; // exit code, or 128 + signal
        std::vector<std::string> out;
        std::string err;
    };

    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = ::testing::TempDir() + "orvex-" + info->name() + "-" + std::to_string(::getpid());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        namespace fs = std::filesystem;
        fs::copy_file(bin("orvex_testhost.bin"), host(), fs::copy_options::overwrite_existing);
        fs::copy_file(bin("orvexmod_a.so"), dir + "/orvexmod_a.so", fs::copy_options::overwrite_existing);
        fs::copy_file(bin("orvexmod_b.so"), dir + "/orvexmod_b.so", fs::copy_options::overwrite_existing);
    }

    void TearDown() override
    {
        if (!HasFailure())
            std::filesystem::remove_all(dir);
    }

    static std::string bin(const std::string& name) { return std::string(MD_BIN_DIR) + "/" + name; }
    std::string host() const { return dir + "/orvex_testhost.bin"; }
    std::string vfs() const { return dir + "/orvex_testhost_bin.vfs"; }

    // Runs the host on the commands, in `cwd` (the host's folder by default).
    Run run(const std::vector<std::string>& commands, const std::string& cwd = "")
    {
        std::string cmds = dir + "/commands.txt", out = dir + "/out.txt", err = dir + "/err.txt";
        {
            std::ofstream f(cmds);
            for (const auto& c : commands)
                f << c << "\n";
        }
        std::string lib = bin(library);
        std::string where = cwd.empty() ? dir : cwd;
        pid_t pid = ::fork();
        if (pid == 0) {
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(where.c_str()) != 0)
                ::_exit(126);
            ::alarm(240); // a hung host ends instead of the whole test run
            if (file_size_limit > 0) { // writes past it fail (EFBIG), as on a full disk
                ::signal(SIGXFSZ, SIG_IGN);
                rlimit rl{};
                ::getrlimit(RLIMIT_FSIZE, &rl);
                rl.rlim_cur = rlim_t(file_size_limit);
                if (::setrlimit(RLIMIT_FSIZE, &rl) != 0)
                    ::_exit(126);
            }
            for (const auto& [name, value] : env)
                ::setenv(name.c_str(), value.c_str(), 1);
            std::string h = host();
            char* argv[] = {h.data(), lib.data(), cmds.data(), nullptr};
            ::execv(h.c_str(), argv);
            ::_exit(127);
        }
        Run r;
        int st = 0;
        ::waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::ifstream o(out);
        for (std::string line; std::getline(o, line);)
            r.out.push_back(line);
        std::ifstream e(err);
        std::stringstream ss;
        ss << e.rdbuf();
        r.err = ss.str();
        return r;
    }

    // Runs the host and expects every command's line and a clean exit.
    void expect_run(const std::vector<std::pair<std::string, std::string>>& steps, const std::string& cwd = "")
    {
        std::vector<std::string> cmds;
        for (const auto& s : steps)
            cmds.push_back(s.first);
        Run r = run(cmds, cwd);
        EXPECT_EQ(r.status, 0) << r.err;
        for (size_t i = 0; i < steps.size(); ++i) {
            if (steps[i].second == "*")
                continue;
            ASSERT_LT(i, r.out.size()) << "no output for: " << steps[i].first << "\n" << r.err;
            EXPECT_EQ(r.out[i], steps[i].second) << "command: " << steps[i].first;
        }
    }

    // Offset of a module's symbol from the module's base, as "enable-orvexmod" takes it.
    static long offset(const std::string& module, const char* symbol)
    {
        void* h = ::dlopen(bin(module).c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(h, nullptr) << ::dlerror();
        if (!h)
            return 0;
        link_map* lm = nullptr;
        ::dlinfo(h, RTLD_DI_LINKMAP, &lm);
        void* sym = ::dlsym(h, symbol);
        EXPECT_NE(sym, nullptr) << symbol;
        long off = long(reinterpret_cast<uintptr_t>(sym) - lm->l_addr);
        ::dlclose(h);
        return off;
    }

    std::string dir;
    std::string library = "libOrvexlib.so"; // the host loads this build of the library
    long file_size_limit = 0;               // when set, the host cannot write files beyond it
    std::vector<std::pair<std::string, std::string>> env; // set in the host's environment
};
