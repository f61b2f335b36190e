#include "core/ip_check.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/channel_event.h"
#include "core/if_inet6.h"
#include "core/log.h"
#include "core/netif.h"
#include "core/thread_socket.h"
#include "core/watchdog.h"
#include "platform/command.h"

in_addr last_ipv4_address = {htonl(INADDR_LOOPBACK)};
in6_addr last_ipv6_address = {};
int last_ipv6_prefix = 0;

namespace {

ipv4_source_t ipv4_source = get_if_addr;   // main thread only
ipv6_source_t ipv6_source = get_ipv6_addr;
ip_change_steps_t steps{};                 // main thread only
bool unread = true;                        // main thread only: the last check missed an address

// The kernel announces every address and link change on these groups:
// between announcements the addresses are what the last check read, and
// reading them again (a netlink dump, /proc/net/if_inet6 twice) every
// second would only take the core from the calls.
int open_watch()
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the addresses may differ from the last read: an announcement
// came, some were lost (ENOBUFS), or the watch is new or cannot be had.
bool announced_changes()
{
    static ThreadSocket watch;   // main thread only
    bool had = watch.fd >= 0;
    unsigned generation = watch.generation;
    int fd = watch.get(open_watch);
    if (fd < 0 || !had || watch.generation != generation)
        return true;
    bool any = false;
    char scrap[8192];
    for (;;) {
        ssize_t n = recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == ENOBUFS))
            any = true;
        else if (!(n < 0 && errno == EINTR))
            return any;
    }
}

void remove_domain(const std::string& address)
{
    if (steps.proxy_remove_domain)
        steps.proxy_remove_domain(address);
}

void add_domain(const std::string& address)
{
    if (steps.proxy_add_domain)
        steps.proxy_add_domain(address);
}

void proxy_ip_changed(const std::string& old_address, const std::string& new_address)
{
    if (steps.proxy_ip_changed)
        steps.proxy_ip_changed(old_address, new_address);
}

void msp_set_ip6(const in6_addr& address, int prefix)
{
    if (msp_ready && steps.msp_set_ip6)
        steps.msp_set_ip6(address, prefix);
}

bool current_ipv4(in_addr* addr)
{
    return ipv4_source("eth0", addr) == 0 || ipv4_source("ppp0", addr) == 0;
}

bool current_ipv6(in6_addr* addr, int* prefix)
{
    return ipv6_source(addr, "ppp0", prefix) || ipv6_source(addr, "eth0", prefix);
}

std::string text4(in_addr a)
{
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

std::string text6(const in6_addr& a)
{
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &a, buf, sizeof buf);
}

}  // namespace

void ip_check_set_steps(const ip_change_steps_t& s) { steps = s; }

void ip_check_set_sources(ipv4_source_t v4, ipv6_source_t v6)
{
    ipv4_source = v4 ? v4 : get_if_addr;
    ipv6_source = v6 ? v6 : get_ipv6_addr;
}

void ip_check_baseline()
{
    announced_changes();   // watching from before the read
    in_addr a4;
    bool has4 = current_ipv4(&a4);
    if (has4)
        last_ipv4_address = a4;
    in6_addr a6 = {};
    int prefix = -1;
    bool has6 = current_ipv6(&a6, &prefix);
    if (has6) {
        last_ipv6_address = a6;
        last_ipv6_prefix = prefix;
    }
    unread = !has4 || !has6;
    msp_set_ip6(last_ipv6_address, last_ipv6_prefix);
}

void ip_check()
{
    // Sources that tests install announce nothing: those are read every time.
    bool own_sources = ipv4_source == get_if_addr && ipv6_source == get_ipv6_addr;
    // Drained whatever comes next: an announcement must not wait for a later check.
    bool announced = own_sources ? announced_changes() : true;
    // Without an address (none yet, or a read that failed) every check reads
    // again, as one that has nothing to compare with must.
    if (!announced && !unread)
        return;
    int changed = 0;

    in_addr a4;
    bool has4 = current_ipv4(&a4);
    if (has4 && a4.s_addr != last_ipv4_address.s_addr) {
        std::string old_text = text4(last_ipv4_address), new_text = text4(a4);
        LOG(LOGF_GENERAL, 5, "IP change %s --> %s detected", old_text.c_str(), new_text.c_str());
        if (last_ipv4_address.s_addr != htonl(INADDR_LOOPBACK))
            remove_domain(old_text);
        add_domain(new_text);
        watchdog_kick();
        proxy_ip_changed(old_text, new_text);
        watchdog_kick();
        last_ipv4_address = a4;
        run_command("iptables -t filter -F OUTPUT");
        run_command("iptables -t filter -A OUTPUT -o eth2 -p icmp --icmp-type 3 -j DROP");
        changed = 1;
    }

    in6_addr a6 = {};
    int prefix = -1;
    bool has6 = current_ipv6(&a6, &prefix);
    unread = !has4 || !has6;
    if (has6) {
        if (memcmp(&a6, &last_ipv6_address, sizeof a6) == 0) {
            if (prefix != last_ipv6_prefix) {
                last_ipv6_prefix = prefix;
                msp_set_ip6(a6, prefix);
            }
        } else {
            std::string old_text = text6(last_ipv6_address), new_text = text6(a6);
            LOG(LOGF_GENERAL, 5, "IP change %s --> %s detected", old_text.c_str(), new_text.c_str());
            changed |= 2;
            last_ipv6_prefix = prefix;
            msp_set_ip6(a6, prefix);
            remove_domain(old_text);
            add_domain(new_text);
            watchdog_kick();
            proxy_ip_changed(old_text, new_text);
            watchdog_kick();
            last_ipv6_address = a6;
        }
    }

    if (changed)
        postChannelEvent(new channel_event_t(-1, EV_IP_ADDRESS_CHANGED, changed));
}
