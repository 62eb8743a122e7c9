#include "net/portmap/portmap.h"

#include <arpa/inet.h>
#include <sys/select.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>

namespace portmap {

namespace {

using clock = std::chrono::steady_clock;

// A try that failed is made again after this long (a router that comes up later still maps).
constexpr uint32_t RETRY_S = 60;

std::string ip_text(uint32_t ip)
{
    char t[INET_ADDRSTRLEN] = {};
    const in_addr a{htonl(ip)};
    inet_ntop(AF_INET, &a, t, sizeof t);
    return t;
}

uint32_t ip_parse(const char* text)
{
    in_addr a{};
    return text != nullptr && inet_pton(AF_INET, text, &a) == 1 ? ntohl(a.s_addr) : 0;
}

// Waits for the NAT-PMP answer to the request sent last, at most `ms`; 0 and the answer, or the
// library's error.
int natpmp_wait(natpmp_t* p, natpmpresp_t* resp, uint32_t ms)
{
    const clock::time_point end = clock::now() + std::chrono::milliseconds(ms);
    int r = NATPMP_TRYAGAIN;
    while (r == NATPMP_TRYAGAIN) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - clock::now()).count();
        if (left <= 0)
            break;
        timeval tv{};
        if (getnatpmprequesttimeout(p, &tv) < 0)
            tv = {0, 100000};
        const long long want = (long long)tv.tv_sec * 1000000 + tv.tv_usec;
        const long long wait = want < left ? want : left;
        tv.tv_sec = time_t(wait / 1000000);
        tv.tv_usec = suseconds_t(wait % 1000000);
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(p->s, &fds);
        select(p->s + 1, &fds, nullptr, nullptr, &tv);
        r = readnatpmpresponseorretry(p, resp);
    }
    return r;
}

const char* natpmp_error(int r)
{
    switch (r) {
    case NATPMP_TRYAGAIN: return "no answer";
    case NATPMP_ERR_CANNOTGETGATEWAY: return "no default gateway";
    case NATPMP_ERR_NOGATEWAYSUPPORT: return "the gateway does not speak NAT-PMP";
    case NATPMP_ERR_NOTAUTHORIZED: return "not authorized";
    case NATPMP_ERR_NETWORKFAILURE: return "network failure";
    case NATPMP_ERR_OUTOFRESOURCES: return "out of resources";
    case NATPMP_ERR_UNSUPPORTEDOPCODE: return "unsupported opcode";
    case NATPMP_ERR_UNSUPPORTEDVERSION: return "unsupported version";
    case NATPMP_ERR_RECVFROM: return "no answer (port unreachable)";
    default: return "error";
    }
}

} // namespace

bool address_mappable(uint32_t bound_ip)
{
    return (bound_ip >> 24) != 127;
}

void port_mapper::start(const config& c)
{
    stop();
    config_ = c;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
        answered_ = false;
        status_ = {};
    }
    worker_ = std::thread([this] { run(); });
}

void port_mapper::stop()
{
    if (!worker_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

bool port_mapper::wait_first(uint32_t ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return answered_ || stopping_; }) && answered_;
}

status port_mapper::current() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void port_mapper::report(const status& st)
{
    bool same = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        same = status_.logged == st.logged && status_.shown == st.shown;
        status_ = st;
        answered_ = true;
    }
    wake_.notify_all();
    // A renewal that changes nothing is not told again.
    if (config_.on_status && !same)
        config_.on_status(st);
}

bool port_mapper::map_once(status* st)
{
    const std::string port = std::to_string(config_.port);
    std::string why;
    if (config_.upnp) {
        // A renewal goes to the device that granted the mapping; a first try searches.
        if (control_url_.empty()) {
            int err = 0;
            const std::string multicast_if = config_.local_ip ? ip_text(config_.local_ip) : std::string();
            UPNPDev* devices = upnpDiscover(int(config_.discover_ms), multicast_if.empty() ? nullptr : multicast_if.c_str(),
                                            nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &err);
            UPNPUrls urls{};
            IGDdatas data{};
            char lan[64] = {};
            const int found = devices ? UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan) : 0;
            freeUPNPDevlist(devices);
            // 2: an IGD that says it is not connected; routers whose outside address is not a
            // public one say so, and still map.
            if (found == 1 || found == 2) {
                control_url_ = urls.controlURL ? urls.controlURL : "";
                service_type_ = data.first.servicetype;
                lan_address_ = lan;
            }
            if (found != 0)
                FreeUPNPUrls(&urls);
            if (control_url_.empty())
                why = "UPnP: no internet gateway device answered";
        }
        if (!control_url_.empty()) {
            const std::string client = config_.local_ip ? ip_text(config_.local_ip) : lan_address_;
            std::string lease = std::to_string(config_.lease_s);
            int r = UPNP_AddPortMapping(control_url_.c_str(), service_type_.c_str(), port.c_str(), port.c_str(),
                                        client.c_str(), config_.description.c_str(), "UDP", nullptr, lease.c_str());
            if (r == 725) {  // OnlyPermanentLeasesSupported: removed at the stop all the same
                lease = "0";
                r = UPNP_AddPortMapping(control_url_.c_str(), service_type_.c_str(), port.c_str(), port.c_str(),
                                        client.c_str(), config_.description.c_str(), "UDP", nullptr, lease.c_str());
            }
            if (r == UPNPCOMMAND_SUCCESS) {
                char outside[40] = {};
                UPNP_GetExternalIPAddress(control_url_.c_str(), service_type_.c_str(), outside);
                st->mapped = true;
                st->via = METHOD_UPNP;
                st->external_ip = ip_parse(outside);
                st->external_port = config_.port;
                st->lease_s = uint32_t(std::strtoul(lease.c_str(), nullptr, 10));
                st->logged = "UDP port " + port + " mapped by UPnP (" + control_url_ + " for " + client +
                             "): outside " + (outside[0] ? outside : "address not told") + ":" + port + ", lease " +
                             (st->lease_s ? std::to_string(st->lease_s) + " s" : std::string("permanent"));
                return true;
            }
            why = "UPnP: " + client + " refused: " + std::to_string(r) + " " + strupnperror(r);
            control_url_.clear();  // searched again next time
        }
    }
    if (config_.natpmp) {
        natpmp_t p{};
        natpmpresp_t resp{};
        int r = initnatpmp(&p, 0, 0);
        if (r >= 0) {
            r = sendnewportmappingrequest(&p, NATPMP_PROTOCOL_UDP, config_.port, config_.port, config_.lease_s);
            r = r < 0 ? r : natpmp_wait(&p, &resp, config_.discover_ms);
            if (r == 0 && resp.type == NATPMP_RESPTYPE_UDPPORTMAPPING) {
                st->mapped = true;
                st->via = METHOD_NATPMP;
                st->external_port = resp.pnu.newportmapping.mappedpublicport;
                st->lease_s = resp.pnu.newportmapping.lifetime;
                natpmpresp_t addr{};
                if (sendpublicaddressrequest(&p) >= 0 && natpmp_wait(&p, &addr, config_.discover_ms) == 0 &&
                    addr.type == NATPMP_RESPTYPE_PUBLICADDRESS)
                    st->external_ip = ntohl(addr.pnu.publicaddress.addr.s_addr);
                const in_addr gw{p.gateway};
                char gateway[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &gw, gateway, sizeof gateway);
                st->logged = "UDP port " + port + " mapped by NAT-PMP (gateway " + gateway + "): outside " +
                             (st->external_ip ? ip_text(st->external_ip) : std::string("address not told")) + ":" +
                             std::to_string(st->external_port) + ", lease " + std::to_string(st->lease_s) + " s";
                closenatpmp(&p);
                return true;
            }
            closenatpmp(&p);
        }
        why += std::string(why.empty() ? "" : "; ") + "NAT-PMP: " + natpmp_error(r);
    }
    st->logged = "UDP port " + port + " not mapped: " + why;
    return false;
}

void port_mapper::unmap(const status& st)
{
    const std::string port = std::to_string(config_.port);
    status out;
    if (st.via == METHOD_UPNP && !control_url_.empty()) {
        const int r = UPNP_DeletePortMapping(control_url_.c_str(), service_type_.c_str(), port.c_str(), "UDP", nullptr);
        out.logged = r == UPNPCOMMAND_SUCCESS ? "UDP port " + port + " mapping removed (UPnP)"
                                              : "UDP port " + port + " mapping not removed: UPnP " + std::to_string(r) +
                                                    " " + strupnperror(r);
    } else if (st.via == METHOD_NATPMP) {
        natpmp_t p{};
        natpmpresp_t resp{};
        int r = initnatpmp(&p, 0, 0);
        if (r >= 0) {
            r = sendnewportmappingrequest(&p, NATPMP_PROTOCOL_UDP, config_.port, st.external_port, 0);
            r = r < 0 ? r : natpmp_wait(&p, &resp, config_.discover_ms);
            closenatpmp(&p);
        }
        out.logged = r == 0 ? "UDP port " + port + " mapping removed (NAT-PMP)"
                            : "UDP port " + port + " mapping not removed: NAT-PMP " + natpmp_error(r);
    } else {
        return;
    }
    out.shown = "port mapping removed";
    report(out);
}

void port_mapper::run()
{
    status held;
    for (;;) {
        status st;
        const bool ok = map_once(&st);
        if (ok) {
            char line[64];
            const char* by = st.via == METHOD_UPNP ? "upnp" : "nat-pmp";
            if (st.external_ip)
                std::snprintf(line, sizeof line, "%s mapped %s:%u", by, ip_text(st.external_ip).c_str(),
                              unsigned(st.external_port));
            else
                std::snprintf(line, sizeof line, "%s mapped port %u", by, unsigned(st.external_port));
            st.shown = line;
            held = st;
        } else {
            st.shown = st.logged.find("refused") != std::string::npos ? "no port mapping: router refused"
                                                                       : "no port mapping: no router answered";
            // A mapping held before and not renewed: the router may still keep it until its lease
            // ends; removing it at the stop is still tried.
        }
        report(st);
        // Renewed at half the lease granted; a permanent one is left until the stop.
        uint32_t wait_s = ok ? (st.lease_s ? std::max<uint32_t>(st.lease_s / 2, 1) : 0) : RETRY_S;
        std::unique_lock<std::mutex> lock(mutex_);
        if (wait_s == 0)
            wake_.wait(lock, [this] { return stopping_; });
        else
            wake_.wait_for(lock, std::chrono::seconds(wait_s), [this] { return stopping_; });
        if (stopping_)
            break;
    }
    if (held.mapped)
        unmap(held);
}

} // namespace portmap
