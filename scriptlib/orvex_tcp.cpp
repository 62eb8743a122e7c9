// TCP for scripts (tcp-connect, tcp-listen, tcp-accept, tcp-close answering an input and an
// output port) over a port type of our own, and the host's raw access to the connection a
// script opened or accepted last. A connection closes its socket once both its ports are
// closed (by the script, or by the collector once it drops them and the connection is no longer
// the current one); the exports then refuse with -1, and they only ever use a duplicate of the socket taken
// while it is known open, so a number the system reuses is never reached.
#include "scriptlib/orvex_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvex {

namespace {

// Shared by a connection's two ports and, while it is the current one, by last_connection(); the
// last holder to let go frees it. closed turns true once, after both directions have closed, and
// fd is -1 from then on.
struct TcpConn {
    std::mutex mu;
    int fd = -1;
    bool in_open = true;
    bool out_open = true;
    bool closed = false;
};

struct TcpPortData {
    std::shared_ptr<TcpConn> conn;
    bool output;
};

std::mutex& last_lock()
{
    static auto* mu = new std::mutex;
    return *mu;
}

// tcp_last_connection
std::shared_ptr<TcpConn>& last_connection()
{
    static auto* last = new std::shared_ptr<TcpConn>;
    return *last;
}

scm_t_port_type* g_in_type = nullptr;
scm_t_port_type* g_out_type = nullptr;

// The ports of the current connection, kept reachable: the collector closes the ports a script
// drops, and the host may still be using the current connection through the exports. A script's
// own close still closes it. Set under last_lock.
SCM g_current_ports = SCM_BOOL_F; // a protected pair whose car holds (input . output)

TcpPortData* port_data(SCM port)
{
    return reinterpret_cast<TcpPortData*>(SCM_STREAM(port));
}

struct IoArgs {
    int fd;
    uint8_t* buf;
    size_t count;
    ssize_t n;
    int err;
};

void* do_recv(void* p)
{
    auto* a = static_cast<IoArgs*>(p);
    do
        a->n = ::recv(a->fd, a->buf, a->count, 0);
    while (a->n < 0 && errno == EINTR);
    a->err = errno;
    return nullptr;
}

void* do_send(void* p)
{
    auto* a = static_cast<IoArgs*>(p);
    size_t done = 0;
    // send may take only part of the data: of 10 bytes it may accept 6, and the next turn sends 4
    // from buf + 6. MSG_NOSIGNAL turns a peer that has gone into an EPIPE error instead of a
    // SIGPIPE, which would end the process.
    while (done < a->count) {
        ssize_t n = ::send(a->fd, a->buf + done, a->count - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            a->n = -1;
            a->err = errno;
            return nullptr;
        }
        done += size_t(n);
    }
    a->n = ssize_t(done);
    return nullptr;
}

size_t tcp_port_read(SCM port, SCM dst, size_t start, size_t count)
{
    IoArgs a{port_data(port)->conn->fd, reinterpret_cast<uint8_t*>(SCM_BYTEVECTOR_CONTENTS(dst)) + start,
             count, 0, 0};
    // The wait happens outside Guile mode, so a collection in another thread need not wait for
    // this one. No Scheme error may be raised in there, so the failure is carried back in a and
    // raised here.
    scm_without_guile(do_recv, &a);
    if (a.n < 0)
        raise_error("system-error", "tcp-read", std::strerror(a.err), a.err);
    return size_t(a.n);
}

size_t tcp_port_write(SCM port, SCM src, size_t start, size_t count)
{
    IoArgs a{port_data(port)->conn->fd,
             reinterpret_cast<uint8_t*>(SCM_BYTEVECTOR_CONTENTS(src)) + start, count, 0, 0};
    scm_without_guile(do_send, &a);
    if (a.n < 0)
        raise_error("system-error", "tcp-write", std::strerror(a.err), a.err);
    return count;
}

// Serves both port types. Closing the output first only ends sending: the peer sees the end of the
// stream while the script can still read. Whichever port closes second closes the socket.
void tcp_port_close(SCM port)
{
    TcpPortData* d = port_data(port);
    if (!d)
        return;
    {
        TcpConn& c = *d->conn;
        std::lock_guard<std::mutex> g(c.mu);
        if (d->output) {
            c.out_open = false;
            if (c.in_open && c.fd >= 0)
                ::shutdown(c.fd, SHUT_WR);
        } else {
            c.in_open = false;
        }
        if (!c.in_open && !c.out_open && !c.closed) {
            // The shutdown before the close matters because an export may hold a duplicate: close
            // alone would leave the connection up, and a recv on that duplicate would go on
            // waiting.
            c.closed = true;
            ::shutdown(c.fd, SHUT_RDWR);
            ::close(c.fd);
            c.fd = -1;
        }
    }
    // Done after the guard has gone: d may hold the last reference to the connection, and its
    // mutex must not be destroyed while locked.
    delete d;
}

// Port data for both directions of a new connection, which becomes the current one.
void new_connection(int fd, TcpPortData** in, TcpPortData** out)
{
    auto c = std::make_shared<TcpConn>();
    c->fd = fd;
    *in = new TcpPortData{c, false};
    *out = new TcpPortData{c, true};
    std::lock_guard<std::mutex> g(last_lock());
    last_connection() = c;
}

SCM make_ports(int fd, const char* name)
{
    TcpPortData* in;
    TcpPortData* out;
    new_connection(fd, &in, &out);
    // ISO-8859-1 maps bytes 0 to 255 one to one onto characters, so binary data passes unchanged.
    // With "error", writing a character above 255 raises an error rather than sending a
    // substitute.
    SCM latin1 = scm_from_latin1_symbol("ISO-8859-1");
    SCM strategy = scm_from_latin1_symbol("error");
    SCM ip = scm_c_make_port_with_encoding(g_in_type, SCM_RDNG, latin1, strategy, scm_t_bits(in));
    SCM op = scm_c_make_port_with_encoding(g_out_type, SCM_WRTNG, latin1, strategy, scm_t_bits(out));
    scm_set_port_filename_x(ip, scm_from_latin1_string(name));
    scm_set_port_filename_x(op, scm_from_latin1_string(name));
    SCM pair = scm_cons(ip, op);
    {
        std::lock_guard<std::mutex> g(last_lock());
        // Another thread may have made a newer connection since new_connection() ran; its ports
        // must then stay in the protected pair. Storing this pair lets go of the previous one,
        // which the collector may then close.
        if (last_connection() == in->conn)
            SCM_SETCAR(g_current_ports, pair);
    }
    return pair;
}

// tcp-listen allows 0, for which the system picks a free port that %tcp-local-port can report;
// connecting needs a real port number.
int port_number(SCM port, const char* who, int pos, bool allow_zero)
{
    if (!scm_is_signed_integer(port, allow_zero ? 0 : 1, 65535))
        scm_wrong_type_arg_msg(who, pos, port, allow_zero ? "exact integer in [0, 65535]" : "exact integer in [1, 65535]");
    return scm_to_int(port);
}

// Callers start with fd at -1; a negative fd after the call means failure, described by text if it
// is set and by err otherwise. do_accept takes the listening socket from port.
struct NetArgs {
    const char* host;
    int port;
    int backlog;
    bool reuse;
    int fd;
    int err;
    const char* text; // a resolver message, when that step failed
};

// On false the reason is in errno. Calling connect again after EINTR would not restart the
// attempt, so writability is awaited instead and SO_ERROR then gives the outcome.
bool connect_fd(int fd, const sockaddr* sa, socklen_t len)
{
    if (::connect(fd, sa, len) == 0)
        return true;
    if (errno != EINTR)
        return false;
    // Interrupted: the connection goes on; wait for its outcome.
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0)
        if (errno != EINTR)
            return false;
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0)
        return false;
    errno = err;
    return err == 0;
}

// The stream addresses of the request's host and port; nullptr with the error set when none.
addrinfo* resolve(NetArgs* a, int family, int flags)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    char service[16];
    std::snprintf(service, sizeof service, "%d", a->port);
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(a->host, service, &hints, &res);
    if (rc != 0) {
        a->text = ::gai_strerror(rc);
        a->err = ENOENT;
        return nullptr;
    }
    return res;
}

// Tries the addresses in the resolver's order and keeps the first that connects, so a host whose
// first address refuses is still reached by its second. If none works, err holds the last failure.
void* do_connect(void* p)
{
    auto* a = static_cast<NetArgs*>(p);
    addrinfo* res = resolve(a, AF_UNSPEC, 0);
    if (!res)
        return nullptr;
    a->err = ECONNREFUSED;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            a->err = errno;
            continue;
        }
        if (connect_fd(fd, ai->ai_addr, ai->ai_addrlen)) {
            a->fd = fd;
            break;
        }
        // Read before the close, which may overwrite errno.
        a->err = errno;
        ::close(fd);
    }
    ::freeaddrinfo(res);
    return nullptr;
}

void* do_listen(void* p)
{
    auto* a = static_cast<NetArgs*>(p);
    // With no host, AI_PASSIVE yields the wildcard address and AF_INET keeps it to IPv4; a given
    // host may be of either family.
    addrinfo* res = resolve(a, a->host ? AF_UNSPEC : AF_INET, AI_PASSIVE);
    if (!res)
        return nullptr;
    a->err = EADDRNOTAVAIL;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            a->err = errno;
            continue;
        }
        int one = 1;
        if (a->reuse)
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, a->backlog) == 0) {
            a->fd = fd;
            break;
        }
        a->err = errno;
        ::close(fd);
    }
    ::freeaddrinfo(res);
    return nullptr;
}

void* do_accept(void* p)
{
    auto* a = static_cast<NetArgs*>(p);
    do
        a->fd = ::accept4(a->port, nullptr, nullptr, SOCK_CLOEXEC);
    while (a->fd < 0 && errno == EINTR);
    a->err = errno;
    return nullptr;
}

[[noreturn]] void raise_net(const char* who, const char* what, const NetArgs& a)
{
    char text[600];
    std::snprintf(text, sizeof text, "%s: %s (%s)", who, what, a.text ? a.text : std::strerror(a.err));
    raise_error("system-error", who, text, a.err);
}

SCM scm_tcp_connect(SCM host, SCM port)
{
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* h = arg_string(host, "tcp-connect", 1);
    NetArgs a{h, port_number(port, "tcp-connect", 2, false), 0, false, -1, 0, nullptr};
    scm_without_guile(do_connect, &a);
    if (a.fd < 0)
        raise_net("tcp-connect", "connection failed", a);
    SCM ports = make_ports(a.fd, h);
    scm_dynwind_end();
    return ports;
}

// Answers the plain socket number. No port owns it, so the collector does not close it; the script
// has to call %tcp-close-fd.
SCM scm_tcp_listen(SCM port, SCM backlog, SCM reuse, SCM host)
{
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    int num = port_number(port, "tcp-listen", 1, true);
    if (!scm_is_signed_integer(backlog, 1, 65535))
        scm_wrong_type_arg_msg("tcp-listen", 2, backlog, "exact integer in [1, 65535]");
    char* h = scm_is_false(host) ? nullptr : arg_string(host, "tcp-listen", 4);
    NetArgs a{h, num, scm_to_int(backlog), scm_is_true(reuse), -1, 0, nullptr};
    scm_without_guile(do_listen, &a);
    if (a.fd < 0)
        raise_net("tcp-listen", "cannot listen", a);
    scm_dynwind_end();
    return scm_from_int(a.fd);
}

SCM scm_tcp_accept(SCM fd)
{
    NetArgs a{nullptr, scm_to_int(fd), 0, false, -1, 0, nullptr};
    scm_without_guile(do_accept, &a);
    if (a.fd < 0)
        raise_net("tcp-accept", "accept failed", a);
    return make_ports(a.fd, "tcp-accept");
}

SCM scm_tcp_close_fd(SCM fd)
{
    ::close(scm_to_int(fd));
    return SCM_UNSPECIFIED;
}

SCM scm_tcp_local_port(SCM fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(scm_to_int(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return SCM_BOOL_F;
    if (ss.ss_family == AF_INET)
        return scm_from_int(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
    if (ss.ss_family == AF_INET6)
        return scm_from_int(ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port));
    return SCM_BOOL_F;
}

// Guile keeps a subr as an untyped pointer and calls it with the argument count given at its
// definition, so the counts in install_tcp must match the functions.
template <typename F>
scm_t_subr subr(F f)
{
    return reinterpret_cast<scm_t_subr>(f);
}

// A duplicate of the current connection's socket: 0 when there is none, -1 when it is closed.
int current_socket(int* fd)
{
    // An own reference lets last_lock go before the connection's mutex is taken, and keeps the
    // connection alive if another becomes current.
    std::shared_ptr<TcpConn> c;
    {
        std::lock_guard<std::mutex> g(last_lock());
        c = last_connection();
    }
    if (!c)
        return 0;
    // Held across the check and the fcntl so that tcp_port_close cannot close the socket in
    // between. On 1 the caller owns the duplicate and must close it.
    std::lock_guard<std::mutex> g(c->mu);
    if (c->closed)
        return -1;
    *fd = ::fcntl(c->fd, F_DUPFD_CLOEXEC, 0);
    return *fd < 0 ? -1 : 1;
}

} // namespace

// Must run before a connection is made, as make_ports uses the port types and the protected pair.
// Protecting the pair once is enough: later connections change only its car.
void install_tcp()
{
    g_current_ports = scm_gc_protect_object(scm_cons(SCM_BOOL_F, SCM_BOOL_F));
    g_in_type = scm_make_port_type(const_cast<char*>("tcp-input"), tcp_port_read, nullptr);
    scm_set_port_close(g_in_type, tcp_port_close);
    // Has the collector run tcp_port_close on a dropped port; without it the port data and the
    // socket would leak.
    scm_set_port_needs_close_on_gc(g_in_type, 1);
    g_out_type = scm_make_port_type(const_cast<char*>("tcp-output"), nullptr, tcp_port_write);
    scm_set_port_close(g_out_type, tcp_port_close);
    scm_set_port_needs_close_on_gc(g_out_type, 1);

    scm_c_define_gsubr("%tcp-connect", 2, 0, 0, subr(scm_tcp_connect));
    scm_c_define_gsubr("%tcp-listen", 4, 0, 0, subr(scm_tcp_listen));
    scm_c_define_gsubr("%tcp-accept", 1, 0, 0, subr(scm_tcp_accept));
    scm_c_define_gsubr("%tcp-close-fd", 1, 0, 0, subr(scm_tcp_close_fd));
    scm_c_define_gsubr("%tcp-local-port", 1, 0, 0, subr(scm_tcp_local_port));
}

} // namespace orvex

using namespace orvex;

// Waits as long as needed for room, then sends once, so the result may be smaller than length and
// the caller has to send the rest. Returns 0 when no connection was ever made, -1 when it is
// closed or the arguments are unusable.
CFS_API int tcp_write_data(const void* data, int length)
{
    int fd = -1;
    int rc = current_socket(&fd);
    if (rc <= 0)
        return rc;
    if (length < 0 || (!data && length > 0)) {
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do
        ready = ::poll(&p, 1, -1);
    while (ready < 0 && errno == EINTR);
    int n = 0;
    if (ready > 0)
        n = int(::send(fd, data, size_t(length), MSG_NOSIGNAL));
    ::close(fd);
    return n;
}

// Blocks until data comes and returns what is there, up to size. 0 means that no connection was
// ever made or that the peer ended its stream.
CFS_API int tcp_read_data(void* buffer, int size)
{
    int fd = -1;
    int rc = current_socket(&fd);
    if (rc <= 0)
        return rc;
    if (size < 0 || (!buffer && size > 0)) {
        ::close(fd);
        return -1;
    }
    ssize_t n;
    do
        n = ::recv(fd, buffer, size_t(size), 0);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    return int(n);
}
