// orvex_testhost.bin: a host application for libOrvexlib.so, loaded the way an outside host
// loads it (dlopen, then the exports). It reads commands, one a line, runs each and prints one
// result line for it:
//   orvex_testhost.bin <libOrvexlib.so> <command file>
// "$PORT" in a command is replaced by the last port set by tcplisten or setport. Text arguments
// take the escapes \n, \r, \\ and \xHH.
#include "scriptlib/orvex.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// Guile and its collector keep some start-up allocations for the life of the process. A port
// that converts its text (the error port in the C locale) holds an iconv handle from an object
// in the collector's heap, which the leak checker does not scan.
extern "C" const char* __lsan_default_suppressions()
{
    // The leak checker calls this hook by name and matches each pattern against the functions and
    // modules on an allocation's stack. It keeps using the text, so a string literal is returned.
    return "leak:libguile-3.0.so\nleak:libgc.so\nleak:iconv_open\nleak:__gconv_lookup_cache\n";
}

// The leak checker's tracking of dynamic TLS (GCC 12 runtime) reads bogus ranges for the
// thread-local blocks of Guile loaded with dlopen and crashes at exit; the static TLS of every
// thread is still scanned without it. The host and each module define their own
// "orvex_resources" by design, which the one-definition check would take for a clash.
extern "C" const char* __asan_default_options()
{
    // The sanitizer runtime calls this very early in start-up, before the host's own set-up has
    // run, so the function must do no more than return a constant. Options are separated by
    // colons.
    return "intercept_tls_get_addr=0:detect_odr_violation=0";
}

// What modules and the library reach in the host.
extern "C" {
__attribute__((visibility("default"))) int testhost_disable_calls = 0;
// The entry with null data ends the table, and "res" stops there. Sizes include the terminating
// zero: "host-icon" has 9 characters and a size of 10. The array is not const because enabling a
// module changes what its entries hold.
__attribute__((visibility("default"))) OrvexResource orvex_resources[] = {
    {3, 101, "host-icon", 10},
    {3, 102, "host-other", 11},
    {6, 101, "host-string", 12},
    {0, 0, nullptr, 0},
};
}

namespace {
// Any thread that runs library code may raise this, hence the atomic. Only the total is of
// interest and no other data depends on it, so relaxed order is enough.
std::atomic<long> g_library_yields{0};
} // namespace

// The process's sched_yield: the host exports it, so the library's calls bind here; those made from
// the library's own code are counted ("yields").
extern "C" __attribute__((visibility("default"))) int sched_yield()
{
    // RTLD_NEXT looks past the host for the next definition, the C library's. A plain call by name
    // would come straight back to this function. The lookup is done once, and the static's
    // initialisation is thread-safe.
    static const auto real = reinterpret_cast<int (*)()>(::dlsym(RTLD_NEXT, "sched_yield"));
    // The return address lies in the calling code, and dladdr names the object that holds it. The
    // match on part of the path also covers libOrvexlib_testhooks.so, while yields made by Guile
    // or its collector are passed on uncounted.
    Dl_info info{};
    if (::dladdr(__builtin_return_address(0), &info) != 0 && info.dli_fname != nullptr &&
        std::strstr(info.dli_fname, "libOrvexlib") != nullptr)
        g_library_yields.fetch_add(1, std::memory_order_relaxed);
    return real ? real() : 0;
}

namespace {

using main_fn = int (*)(const char*, const char*, OrvexJumpTable*);
using void_fn = void (*)();
using path_fn = int (*)(const char*);
using eval_fn = intptr_t (*)(const char*, int*);
using io_fn = int (*)(const void*, int);
using read_fn = int (*)(void*, int);
using open_fn = CfsOpenFile* (*)(const char*, int);
using cfs_io_fn = int (*)(const void*, int, int, CfsOpenFile*);
using cfs_read_fn = int (*)(void*, int, int, CfsOpenFile*);
using close_fn = int (*)(CfsOpenFile*);
using vm_copy_fn = long (*)(int, const struct iovec*, const struct iovec*);
using set_vm_copy_fn = void (*)(vm_copy_fn);

// The library's exports, filled in by main before the first command. main gives up if one of them
// is not found, so run calls them without a check. The exception is set_vm_copy, which stays null
// with a library that has no test hooks and is tested before use.
struct Api {
    main_fn orvex_main;
    void_fn init_scheme;
    path_fn load_new_script;
    eval_fn eval;
    path_fn mount_with_path;
    path_fn create_cfs;
    io_fn tcp_write;
    read_fn tcp_read;
    open_fn cfs_open;
    cfs_io_fn cfs_write;
    cfs_io_fn cfs_encode_write;
    cfs_read_fn cfs_read;
    cfs_read_fn cfs_decode_read;
    close_fn cfs_close;
    path_fn cfs_umount;
    set_vm_copy_fn set_vm_copy; // only in the test build of the library
} api;

// Set by cfshold, used by cfsheldput and cleared by cfsheldclose. It lets other commands run while
// a container file is open, which cfsput cannot do as it opens and closes within one command.
CfsOpenFile* g_held = nullptr; // a container file the host keeps open
int g_refuse_errno = 0;

// Fails the way a system call does, with -1 and the reason in errno. "refusecopy" sets
// g_refuse_errno before it installs this function, so a call finds the chosen value.
long refuse_copy(int, const struct iovec*, const struct iovec*)
{
    errno = g_refuse_errno;
    return -1;
}

// Must agree with the list of host_fn entries in main. A larger value alone would leave null
// entries for "jt" to call. The module tests also count on it: they use slot 7 and expect slot 8
// to be refused.
constexpr int kSlots = 8;
OrvexJumpTable* g_table = nullptr;
// One function for each slot with its own result, so that calling an entry tells who owns it: slot
// 3 gives 103 as long as the host's function is in place.
template <int N>
int host_fn()
{
    return 100 + N;
}

// The memory that "desc" descriptors point to. It is static, so a descriptor defined in the script
// stays valid for the whole run, and "buf" changes the contents without moving it.
unsigned char g_buffer[64];
int g_port = 0;
int g_listener = -1;
int g_peer = -1;

// Handles the escapes from left to right, so an escaped backslash cannot start another escape. \x
// takes exactly two digits: \x41b gives "Ab". An escape it does not know gives the bare character,
// and so does a \x with too few digits left: \x4 at the end becomes "x4". A lone backslash at the
// end is kept.
std::string unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 'x' && i + 2 < s.size()) {
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

// Keeps a result on one line of plain ASCII whatever the bytes are. The length is passed in, so
// zero bytes inside the data are shown as \x00 and do not cut it short.
std::string escape(const char* p, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // A plain char may be signed. Byte 0xe9 would then reach snprintf as a negative int and
        // print as ffffffe9, cut to the size of b.
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 32 || c > 126) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else
            out += char(c);
    }
    return out;
}

std::string eval_text(const std::string& expr)
{
    // The value can be read only together with its kind: a pointer to zero-terminated text for a
    // string, otherwise a number to print. Text "hello" gives "1 hello", true gives "0 1" and the
    // integer 233 gives "2 233". Starting at -1 makes it visible if the library sets no kind.
    int kind = -1;
    intptr_t v = api.eval(expr.c_str(), &kind);
    if (kind == ORVEX_KIND_STRING) {
        const char* s = reinterpret_cast<const char*>(v);
        return "1 " + escape(s, std::strlen(s));
    }
    return std::to_string(kind) + " " + std::to_string(v);
}

// A Scheme string literal holding a descriptor of `addr` and `len`.
std::string descriptor_literal(uint64_t addr, int32_t len)
{
    // Layout: 8 bytes of address, then 4 bytes of length, both with the lowest byte first. The
    // loops fill 12 bytes and the whole array is written out below, so they have to change along
    // with ORVEX_APP_VALUE_BYTES.
    unsigned char b[ORVEX_APP_VALUE_BYTES];
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<unsigned char>(addr >> (8 * i));
    // The length is made unsigned before shifting so that negative values keep their bit pattern:
    // -1 becomes four bytes of ff, which the tests use to provoke the negative length error.
    for (int i = 0; i < 4; ++i)
        b[8 + i] = static_cast<unsigned char>(uint32_t(len) >> (8 * i));
    std::string lit = "\"";
    for (unsigned char c : b) {
        char x[8];
        // Every byte is escaped, printable or not, so a quote, backslash or zero within the
        // address cannot end or alter the literal.
        std::snprintf(x, sizeof x, "\\x%02x", c);
        lit += x;
    }
    return lit + "\"";
}

bool send_all(int fd, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed at the other end into an error return; without it SIGPIPE would end the host.
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Runs one command and returns its single result line. Most results start with the command's name,
// but eval and waitfor return the bare kind and value. Commands with several arguments split at
// spaces, so a path that is followed by another argument cannot contain one.
std::string run(const std::string& cmd, const std::string& arg)
{
    if (cmd == "main")
        return "main " + std::to_string(api.orvex_main(arg.substr(0, arg.find(' ')).c_str(),
                                                       arg.substr(arg.find(' ') + 1).c_str(), g_table));
    if (cmd == "init") {
        api.init_scheme();
        return "init";
    }
    if (cmd == "load")
        return "load " + std::to_string(api.load_new_script(arg.c_str()));
    if (cmd == "eval")
        return eval_text(arg);
    if (cmd == "waitfor") {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string r;
        // Only false ("0 0") is waited on; any other result ends the loop at once. After 30
        // seconds the last "0 0" is returned, so a condition that stays false shows up as a wrong
        // result and not as a hang.
        while ((r = eval_text(arg)) == "0 0" && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return r;
    }
    if (cmd == "mountpath")
        return "mountpath " + std::to_string(api.mount_with_path(arg.c_str()));
    if (cmd == "create")
        return "create " + std::to_string(api.create_cfs(arg.c_str()));
    if (cmd == "cfsput" || cmd == "cfsputenc") {
        std::string path = arg.substr(0, arg.find(' '));
        std::string text = unescape(arg.substr(arg.find(' ') + 1));
        CfsOpenFile* f = api.cfs_open(path.c_str(), CFS_O_WRITE);
        if (!f)
            return cmd + " open-failed";
        // The plain and the encoding export share one signature, so the choice of function is the
        // only difference between the two commands. With an element size of 1 the count is in
        // bytes.
        auto put = cmd == "cfsput" ? api.cfs_write : api.cfs_encode_write;
        int n = put(text.data(), 1, int(text.size()), f);
        api.cfs_close(f);
        return cmd + " " + std::to_string(n);
    }
    if (cmd == "umount")
        return "umount " + std::to_string(api.cfs_umount(arg.c_str()));
    if (cmd == "cfshold") { // cfshold <path>: opens it for writing and keeps the handle
        g_held = api.cfs_open(arg.c_str(), CFS_O_WRITE);
        return g_held ? "cfshold" : "cfshold open-failed";
    }
    if (cmd == "cfsheldput") {
        std::string text = unescape(arg);
        return "cfsheldput " + std::to_string(api.cfs_encode_write(text.data(), 1, int(text.size()), g_held));
    }
    if (cmd == "cfsheldclose") {
        int rc = api.cfs_close(g_held);
        g_held = nullptr;
        return "cfsheldclose " + std::to_string(rc);
    }
    if (cmd == "refusecopy") { // refusecopy EPERM|ENOSYS|off: the library's checked copy fails
        if (!api.set_vm_copy)
            return "refusecopy unavailable";
        // Any other word, such as "off", gives 0, and the null passed below then puts the
        // library's own copy back.
        g_refuse_errno = arg == "EPERM" ? EPERM : arg == "ENOSYS" ? ENOSYS : 0;
        api.set_vm_copy(g_refuse_errno ? refuse_copy : nullptr);
        return "refusecopy " + arg;
    }
    if (cmd == "cfsget" || cmd == "cfsgetdec") {
        CfsOpenFile* f = api.cfs_open(arg.c_str(), CFS_O_READ);
        if (!f)
            return cmd + " open-failed";
        // One read call into 64 KiB, so longer content is shown only up to 65536 bytes. A negative
        // result is printed as "eof", while 0 prints as empty text.
        std::vector<char> buf(1 << 16);
        auto get = cmd == "cfsget" ? api.cfs_read : api.cfs_decode_read;
        int n = get(buf.data(), 1, int(buf.size()), f);
        api.cfs_close(f);
        return cmd + " " + (n < 0 ? std::string("eof") : escape(buf.data(), size_t(n)));
    }
    if (cmd == "jt") {
        int slot = std::stoi(arg);
        // The library swaps entries while the host may be using them, so the pointer is loaded
        // atomically and then called. The slot is not checked here and must be 0 to 7.
        auto fn = reinterpret_cast<int (*)()>(__atomic_load_n(&g_table->entry[slot], __ATOMIC_SEQ_CST));
        return "jt " + arg + " " + std::to_string(fn());
    }
    if (cmd == "disables")
        return "disables " + std::to_string(testhost_disable_calls);
    if (cmd == "res") {
        std::string out = "res";
        for (const OrvexResource* r = orvex_resources; r->data; ++r)
            out += " " + std::to_string(r->type) + "/" + std::to_string(r->id) + "=" +
                   escape(static_cast<const char*>(r->data), r->size ? r->size - 1 : 0);
        return out;
    }
    if (cmd == "buf") {
        // Clearing first removes what an earlier "buf" left and provides the zero that "bufget"
        // searches for. The text therefore has to be shorter than the 64 bytes.
        std::memset(g_buffer, 0, sizeof g_buffer);
        std::string t = unescape(arg);
        std::memcpy(g_buffer, t.data(), t.size() < sizeof g_buffer ? t.size() : sizeof g_buffer);
        return "buf";
    }
    if (cmd == "bufget")
        return "bufget " + escape(reinterpret_cast<char*>(g_buffer), std::strlen(reinterpret_cast<char*>(g_buffer)));
    if (cmd == "desc") { // desc <name> <length>: a descriptor of the host buffer
        std::string name = arg.substr(0, arg.find(' '));
        int32_t len = std::stoi(arg.substr(arg.find(' ') + 1));
        api.eval(("(define " + name + " " + descriptor_literal(uint64_t(uintptr_t(g_buffer)), len) + ")").c_str(), nullptr);
        return "desc";
    }
    if (cmd == "descat") { // descat <name> <hex address> <length>
        // The first and last space enclose the address. In "wrap ffffffffffffff00 512" they are at
        // 4 and 21, which leaves the 16 digits between them. The address needs the unsigned
        // stoull, since this value is beyond the signed range.
        size_t a = arg.find(' '), b = arg.rfind(' ');
        uint64_t addr = std::stoull(arg.substr(a + 1, b - a - 1), nullptr, 16);
        int32_t len = std::stoi(arg.substr(b + 1));
        api.eval(("(define " + arg.substr(0, a) + " " + descriptor_literal(addr, len) + ")").c_str(), nullptr);
        return "descat";
    }
    if (cmd == "yields") // the library's calls of sched_yield so far
        return "yields " + std::to_string(g_library_yields.load());
    if (cmd == "threads") { // threads <count> <expected result> <expression>
        size_t a = arg.find(' ');
        // The expected result is itself two words, so the expression starts after the third space.
        // "40 0 1 (f x)" gives a count of 40, the result "0 1" and the expression "(f x)".
        size_t b = arg.find(' ', arg.find(' ', a + 1) + 1);
        int count = std::stoi(arg.substr(0, a));
        std::string want = arg.substr(a + 1, b - a - 1);
        std::string expr = arg.substr(b + 1);
        std::atomic<int> failures{0};
        constexpr int kBatch = 20;
        // At most 20 threads live at once, and each batch is joined before the next starts: a
        // count of 50 runs as 20, 20 and 10. The joins also keep expr, want and failures alive for
        // the threads, which hold them by reference.
        for (int done = 0; done < count; done += kBatch) {
            std::vector<std::thread> batch;
            for (int i = done; i < count && i < done + kBatch; ++i)
                batch.emplace_back([&] {
                    if (eval_text(expr) != want)
                        ++failures;
                });
            for (auto& t : batch)
                t.join();
        }
        return "threads " + std::to_string(count) + " " + std::to_string(failures.load());
    }
    if (cmd == "tcplisten") {
        g_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        // The port in sa is 0, so the system picks a free one and getsockname reports it for
        // $PORT. The backlog lets a script's connect complete before "peeraccept" is run, which a
        // host that handles one command at a time depends on.
        if (::bind(g_listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(g_listener, 4) != 0 ||
            ::getsockname(g_listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            return "tcplisten failed";
        g_port = ntohs(sa.sin_port);
        return "tcplisten";
    }
    if (cmd == "setport") {
        int kind = 0;
        // The argument is a Scheme expression, for example (tcp-listener-port l), so a port that
        // the script's listener was given can be passed on to "peerconnect".
        g_port = int(api.eval(arg.c_str(), &kind));
        return kind == ORVEX_KIND_FIXNUM ? "setport" : "setport failed";
    }
    if (cmd == "peeraccept") {
        g_peer = ::accept(g_listener, nullptr, nullptr);
        return g_peer >= 0 ? "peeraccept" : "peeraccept failed";
    }
    if (cmd == "peerconnect") {
        g_peer = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(uint16_t(g_port));
        return ::connect(g_peer, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? "peerconnect" : "peerconnect failed";
    }
    if (cmd == "peersend")
        return send_all(g_peer, unescape(arg)) ? "peersend" : "peersend failed";
    if (cmd == "peerrecv") { // peerrecv <n>: n bytes, or up to the end of the stream
        size_t want = size_t(std::stoul(arg));
        std::string got;
        char b[4096];
        while (got.size() < want) {
            // Asks for no more than is still wanted, so later bytes stay in the socket for the
            // next "peerrecv". It blocks until the count is reached, or the stream ends or fails,
            // and then returns what it has: after a close by the script this is an empty text.
            ssize_t n = ::recv(g_peer, b, want - got.size() < sizeof b ? want - got.size() : sizeof b, 0);
            if (n <= 0)
                break;
            got.append(b, size_t(n));
        }
        return "peerrecv " + escape(got.data(), got.size());
    }
    if (cmd == "peerclose") {
        ::close(g_peer);
        // The system may hand the closed number out again, so it must not be kept for later
        // commands.
        g_peer = -1;
        return "peerclose";
    }
    if (cmd == "tcpwrite") {
        std::string t = unescape(arg);
        return "tcpwrite " + std::to_string(api.tcp_write(t.data(), int(t.size())));
    }
    if (cmd == "tcpread") { // tcpread <size>: one call into a buffer of exactly that size
        int size = std::stoi(arg);
        // The block has exactly the size told to the library, so that the address checker can
        // catch a write even one byte past it. Sizes of 0 or less still get one byte, while
        // tcp_read is given the size unchanged.
        char* buf = static_cast<char*>(std::malloc(size_t(size > 0 ? size : 1)));
        int n = api.tcp_read(buf, size);
        std::string out = "tcpread " + std::to_string(n) + (n > 0 ? " " + escape(buf, size_t(n)) : "");
        std::free(buf);
        return out;
    }
    if (cmd == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
        return "sleep";
    }
    if (cmd == "copy") { // copy <from> <to>: a host file
        std::ifstream from(arg.substr(0, arg.find(' ')), std::ios::binary);
        std::ofstream to(arg.substr(arg.find(' ') + 1), std::ios::binary);
        // Inserting a stream buffer that yields no characters sets the fail bit, so an empty
        // source is reported as "copy failed", just like one that cannot be opened.
        to << from.rdbuf();
        return to.good() ? "copy" : "copy failed";
    }
    if (cmd == "write") { // write <path> <text>: a host file
        std::ofstream to(arg.substr(0, arg.find(' ')), std::ios::binary);
        to << unescape(arg.substr(arg.find(' ') + 1));
        return to.good() ? "write" : "write failed";
    }
    if (cmd == "cat") {
        std::ifstream from(arg, std::ios::binary);
        // The iterators read the stream buffer directly and leave the stream's state alone, so the
        // test below is false only if the file could not be opened. An empty file gives "cat "
        // with nothing after it.
        std::string s((std::istreambuf_iterator<char>(from)), std::istreambuf_iterator<char>());
        return from ? "cat " + escape(s.data(), s.size()) : "cat failed";
    }
    if (cmd == "exists")
        return "exists " + std::string(::access(arg.c_str(), F_OK) == 0 ? "1" : "0");
    return "unknown " + cmd;
}

template <typename T>
bool bind(void* lib, T& fn, const char* name)
{
    // The cast takes its type from the field and nothing compares it with the export, so the
    // aliases above must match the library's declarations.
    fn = reinterpret_cast<T>(::dlsym(lib, name));
    if (!fn)
        std::fprintf(stderr, "missing export %s\n", name);
    return fn != nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <libOrvexlib.so> <command file>\n", argv[0]);
        return 2;
    }
    void* lib = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 2;
    }
    // The single & evaluates every bind, so all absent exports are listed in one go; && would stop
    // at the first.
    bool ok = bind(lib, api.orvex_main, "orvex_main") & bind(lib, api.init_scheme, "init_scheme") &
              bind(lib, api.load_new_script, "LoadNewScript") & bind(lib, api.eval, "OrvexEvalString") &
              bind(lib, api.mount_with_path, "CFSMountWithPath") & bind(lib, api.create_cfs, "CreateCFS") &
              bind(lib, api.tcp_write, "tcp_write_data") & bind(lib, api.tcp_read, "tcp_read_data") &
              bind(lib, api.cfs_open, "cfs_open") & bind(lib, api.cfs_write, "cfs_write") &
              bind(lib, api.cfs_encode_write, "cfs_encode_write") & bind(lib, api.cfs_read, "cfs_read") &
              bind(lib, api.cfs_decode_read, "cfs_decode_read") & bind(lib, api.cfs_close, "cfs_close") &
              bind(lib, api.cfs_umount, "cfs_umount");
    if (!ok)
        return 2;
    // Looked up without bind because a library without this hook is a normal case and should print
    // no message.
    api.set_vm_copy = reinterpret_cast<set_vm_copy_fn>(::dlsym(lib, "orvex_testhook_set_vm_copy"));
    // The entries follow the struct in the same block, so their room is added to its size. The
    // table is never freed, as the library may hold on to it until the process ends.
    g_table = static_cast<OrvexJumpTable*>(std::calloc(1, sizeof(OrvexJumpTable) + kSlots * sizeof(void*)));
    g_table->count = kSlots;
    void* fns[kSlots] = {reinterpret_cast<void*>(host_fn<0>), reinterpret_cast<void*>(host_fn<1>),
                         reinterpret_cast<void*>(host_fn<2>), reinterpret_cast<void*>(host_fn<3>),
                         reinterpret_cast<void*>(host_fn<4>), reinterpret_cast<void*>(host_fn<5>),
                         reinterpret_cast<void*>(host_fn<6>), reinterpret_cast<void*>(host_fn<7>)};
    for (int i = 0; i < kSlots; ++i)
        g_table->entry[i] = fns[i];

    std::ifstream in(argv[2]);
    std::string line;
    while (std::getline(in, line)) {
        // Skipped lines print nothing, so the output has one line for each command that was run.
        if (line.empty() || line[0] == '#')
            continue;
        // Replaced just before the command runs, so it sees the port set by the commands before
        // it, or 0 if there were none. The digits put in cannot form a new "$PORT", so the search
        // comes to an end.
        for (size_t at; (at = line.find("$PORT")) != std::string::npos;)
            line.replace(at, 5, std::to_string(g_port));
        size_t sp = line.find(' ');
        std::string cmd = line.substr(0, sp);
        std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
        std::printf("%s\n", run(cmd, arg).c_str());
        // Flushed after each command, so that the results so far are not lost if a later command
        // crashes the host.
        std::fflush(stdout);
    }
    return 0;
}
