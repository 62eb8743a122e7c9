// fake_router: the tests' misbehaving home router as a program, for the lab (inside a namespace,
// answering the SSDP group). Runs until SIGTERM or SIGINT; says "fake router: ready" once listening
// and a line for each request.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/net/portmap/fake_router.h"

// Turns the command line into a config, starts one router with it and then parks the main thread
// in sigwait while the router's own thread does the answering. Bad arguments exit with 2, a failed
// start with 1, and a signalled stop with 0.
int main(int argc, char** argv)
{
    fake_router::config c;
    // Each pass uses up an option and its value: ++i at the end of the body, ++i in the header. A
    // flag without a value does --i first, so with --natpmp at 1 the next pass reads index 2, not
    // 3.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        in_addr ip{};
        bool ok = v != nullptr;
        if (a == "--ip" && ok)
            ok = inet_pton(AF_INET, v, &ip) == 1, c.ip = ntohl(ip.s_addr);
        else if (a == "--http-port" && ok)
            c.http_port = uint16_t(std::strtoul(v, nullptr, 10));
        else if (a == "--description" && ok)
            ok = fake_router::mode_parse(v, &c.description);
        else if (a == "--control" && ok)
            ok = fake_router::mode_parse(v, &c.control);
        else if (a == "--removal" && ok)
            ok = fake_router::mode_parse(v, &c.removal);
        else if (a == "--outside" && ok)
            c.outside = v;
        else if (a == "--ssdp-group")
            c.ssdp_group = true, ok = true, --i;
        else if (a == "--natpmp")
            c.natpmp = true, ok = true, --i;
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr,
                         "usage: fake_router --ip A [--http-port N] [--ssdp-group] [--natpmp] [--description MODE]\n"
                         "       [--control MODE] [--removal MODE] [--outside TEXT]\n"
                         "MODE: answer, drip, endless, silent, malformed, fault\n");
            return 2;
        }
        ++i;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Blocked before start() creates the thread, which inherits the mask; otherwise a signal could
    // kill the process instead of waiting for sigwait.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    fake_router::router r;
    r.print = true;
    std::string why;
    if (!r.start(c, &why)) {
        std::fprintf(stderr, "fake router: %s\n", why.c_str());
        return 1;
    }
    std::printf("fake router: ready (http port %u)\n", unsigned(r.http_port()));
    // Piped stdout is fully buffered, so a script waiting for this line needs the flush.
    std::fflush(stdout);
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    r.stop();
    return 0;
}
