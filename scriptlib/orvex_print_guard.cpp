// Guile's printer recurses on the C stack once per nesting level of the datum and checks no
// limit, so printing a deeply nested list or vector would overflow the thread's stack. libguile
// enters scm_iprin1 through its procedure linkage table for the datum and for every element it
// nests into; this definition comes first in the lookup and raises 'stack-overflow, a Scheme
// error, while too little of the calling thread's stack is left, then hands over to Guile's own.
#include "scriptlib/orvex_internal.h"

#include <cstdint>

#include <dlfcn.h>
#include <pthread.h>

namespace orvex {
namespace {

using PrintFn = void (*)(SCM, SCM, scm_print_state*);

// Stack kept free below a nested print: the raise, the unwinding and the handlers that run on
// top of the deep stack (one of which may try to print the datum again and stop here at once).
// On a stack smaller than 2 MiB, a quarter of it.
constexpr uintptr_t kPrintStackReserve = 512 * 1024;

PrintFn guile_print()
{
    static const PrintFn f = reinterpret_cast<PrintFn>(::dlsym(RTLD_NEXT, "scm_iprin1"));
    return f;
}

// The lowest address a nested print may reach on the calling thread's stack, 0 when unknown.
uintptr_t print_floor()
{
    thread_local uintptr_t floor = [] {
        pthread_attr_t a;
        void* addr = nullptr;
        size_t size = 0;
        if (::pthread_getattr_np(::pthread_self(), &a) != 0)
            return uintptr_t(0);
        int rc = ::pthread_attr_getstack(&a, &addr, &size);
        ::pthread_attr_destroy(&a);
        if (rc != 0)
            return uintptr_t(0);
        const uintptr_t reserve = size / 4 < kPrintStackReserve ? size / 4 : kPrintStackReserve;
        return reinterpret_cast<uintptr_t>(addr) + reserve;
    }();
    return floor;
}

[[noreturn]] void print_overflow()
{
    scm_error(scm_from_latin1_symbol("stack-overflow"), "print", "datum nested too deeply to print",
              SCM_EOL, SCM_BOOL_F);
}

} // namespace
} // namespace orvex

extern "C" __attribute__((visibility("default"))) void scm_iprin1(SCM exp, SCM port, scm_print_state* pstate)
{
    using namespace orvex;
    auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const uintptr_t floor = print_floor();
    PrintFn print = guile_print();
    if (!print || (floor != 0 && sp < floor))
        print_overflow();
    print(exp, port, pstate);
}
