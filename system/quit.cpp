/*
 * Counts each quit request and keeps its code before calling the installed hook, if any.
 */
#include "system/quit.h"

#include <atomic>

namespace {
std::atomic<quit_hook> hook{nullptr};
std::atomic<int> requests{0};
std::atomic<int> last_code{0};
}

void post_quit(int exit_code)
{
    requests.fetch_add(1, std::memory_order_relaxed);
    last_code.store(exit_code, std::memory_order_relaxed);
    // Loaded once, so clearing the hook meanwhile cannot turn this into a call through null.
    if (quit_hook h = hook.load(std::memory_order_acquire))
        h(exit_code);
}

void quit_hook_set(quit_hook h) { hook.store(h, std::memory_order_release); }

int quit_request_count() { return requests.load(std::memory_order_relaxed); }
int quit_request_code() { return last_code.load(std::memory_order_relaxed); }
