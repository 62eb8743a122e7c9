// Internal interface of the script host: application records and container routing, the
// interpreter's environment, the file bridge, the library primitives and TCP. Nothing here is
// exported from the shared library.
//
// Guile raises errors with a non-local jump that skips C++ destructors. Functions called from
// Scheme therefore gather their arguments into plain data, run the work with their locks held
// in a separate scope, and raise only after that scope has ended.
#pragma once
#include "scriptlib/orvex.h"

#include <libguile.h>

// Guile's checked SCM_UNPACK assigns through a volatile pointer, which clang flags in every macro
// expansion in our code (GCC keeps quiet since the macros come from a system header).
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wdeprecated-volatile"
#endif

#include <atomic>
#include <cstddef>
#include <mutex>

namespace orvex {

constexpr size_t kMaxScriptPath = 1023; // request paths of 1024 characters or more are refused
constexpr size_t kMaxAppName = 255;
constexpr size_t kMaxFoundPath = 1023;

// ---- debug hooks (discard their input unless ORVEX_DEBUG is set in the environment) ----
void debug_text(const char* text);
void debug_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool debug_enabled();

// ---- application records (orvex_apps.cpp) ----
struct Application {
    OrvexJumpTable* jump_table; // none for records made by CFSMountWithPath and CreateCFS
    char* name;
    Application* next;
    int mounted;
    char* container_path; // none until a container is mounted for it
};

// Guards the application list, the current application, orvex_mounted and the routing. Taken
// before the container's own lock, never while waiting for "Lock".
std::recursive_mutex& app_lock();
Application* find_app(const char* name);
extern std::atomic<int> orvex_mounted;
// Directory of the application found at start-up (ends with '/'), or "" when none was found.
const char* app_directory();
// Start-up registration for a request; 0, or -1 when no record can be made. Ends the process
// with 3 when the application cannot be found and with 1 when its container can be neither
// mounted nor created.
int register_application(const char* name, OrvexJumpTable* jump_table);
// "mount-cfs": 1 mounted, 0 failed, -1 unknown application.
int mount_app(const char* name);
// "umount-cfs": 1 unmounted, 0 failed, -1 no current application record.
int umount_current();
// Unmounts a container path, first detaching the Scheme ports open on it.
int host_umount(const char* container_path);

// ---- the interpreter (orvex_host.cpp, orvex_env.cpp) ----
// Starts Guile and the library worker thread once; returns when the environment is built.
void ensure_interpreter();
SCM env_module();
void env_build();                 // on the worker thread, once
void startup_wait();              // the start-up waiter of interpreter threads
SCM stdout_port();                // standard output going to the plain debug hook
// Guile's stack grows on demand until memory runs out; every evaluation of script code (loads,
// evaluations, script threads) runs under this limit instead, so that runaway recursion ends as
// a 'stack-overflow error. 4 Mi words (32 MiB) allow a recursion about a million calls deep.
constexpr size_t kStackLimitWords = size_t(4) << 20;
// The load handler and eval in the scripts' module, under the stack limit.
SCM load_limited(SCM path);
SCM eval_limited(SCM form);
// Text of a caught error (for the debug hooks).
void describe_error(SCM key, SCM args, char* out, size_t cap);

// ---- the file bridge (orvex_ports.cpp) ----
void route_container();
void route_native();
void install_bridge();
void eval_files_prelude(); // Guile's path-taking procedures, in the module (orvex files)
void detach_ports(int mount_slot); // with the container lock held
// A port over a container file handle (closing the port closes the handle); kind 0 reads, 1
// writes, 2 both.
SCM make_cfs_port(CfsOpenFile* f, int kind, const char* name);
// Plain-data copy of a string argument (Latin-1), freed when the current dynwind ends. Raises
// the wrong-type error (who, pos, "string") for a non-string and an error for a NUL inside.
char* arg_string(SCM s, const char* who, int pos, size_t* len_out = nullptr);
[[noreturn]] void raise_error(const char* key, const char* who, const char* text, int err = 0);

// ---- library primitives (orvex_prims.cpp) ----
std::recursive_mutex& orvex_lock(); // the mutex "Lock"
void install_primitives();

// ---- TCP (orvex_tcp.cpp) ----
void install_tcp();

} // namespace orvex

// The checked copy between a buffer and host memory behind app values: bytes copied, or -1 with
// errno. Replaceable for tests (to refuse it as a seccomp filter would); null restores the
// system call. Visible to the linker but not exported by libOrvexlib.so's version script; the
// test build of the library exports it.
struct iovec;
typedef long (*OrvexVmCopyFn)(int to_host, const struct iovec* local, const struct iovec* remote);
#if MD_FAULTS
extern "C" __attribute__((visibility("default"))) void orvex_testhook_set_vm_copy(OrvexVmCopyFn fn);
#endif
