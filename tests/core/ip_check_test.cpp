/*
 * Drives ip_check and ip_check_baseline, which compare the addresses found for eth0 and ppp0 with
 * last_ipv4_address, last_ipv6_address and last_ipv6_prefix. On a change they log it, run iptables
 * and post an EV_IP_ADDRESS_CHANGED event on event_queue, whose data is 1 for IPv4, 2 for IPv6 and
 * 3 for both. The fixture replaces the address lookups with two map-backed functions through
 * ip_check_set_sources. It also points PATH at a script that only records its arguments. calls()
 * and events() read and then clear what one check produced, so each step starts empty. The
 * namespace test instead puts back the real lookups against interfaces built by the kernel.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/event_queue.h"
#include "core/ip_check.h"
#include "support/log_capture.h"
#include "support/net_namespace.h"

namespace {

// Interface name to address text; the tests fill these maps before each check, and fake_v4 and
// fake_v6 read them.
std::map<std::string, std::string> v4_addresses;                  // interface -> address
std::map<std::string, std::pair<std::string, int>> v6_addresses;  // interface -> address, prefix

// Returns -1 when the interface has no entry; otherwise it parses the stored text into a and
// returns 0. The result of inet_pton is not checked, so entries must hold valid IPv4 text.
int fake_v4(const char* ifname, in_addr* a)
{
    auto it = v4_addresses.find(ifname);
    if (it == v4_addresses.end())
        return -1;
    inet_pton(AF_INET, it->second.c_str(), a);
    return 0;
}

// The IPv6 counterpart: false when the interface is absent, otherwise it fills the address and the
// prefix length and returns true.
bool fake_v6(in6_addr* a, const char* ifname, int* prefix)
{
    auto it = v6_addresses.find(ifname);
    if (it == v6_addresses.end())
        return false;
    inet_pton(AF_INET6, it->second.first.c_str(), a);
    *prefix = it->second.second;
    return true;
}

// The commands run: a recording iptables is the only program on PATH, so
// the host's firewall is never touched.
class IpCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/lgipXXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream s(dir + "/iptables");
        s << "#!/bin/sh\necho \"iptables $*\" >> " << dir << "/calls\n";
        s.close();
        chmod((dir + "/iptables").c_str(), 0755);
        saved_path = getenv("PATH");
        setenv("PATH", dir.c_str(), 1);
        v4_addresses.clear();
        v6_addresses.clear();
        ip_check_set_sources(fake_v4, fake_v6);
        inet_pton(AF_INET, "127.0.0.1", &last_ipv4_address);
        last_ipv6_address = {};
        last_ipv6_prefix = -1;
        ASSERT_EQ(std_queue_create(&event_queue, 16), 0);
    }
    // PATH must be restored before system runs rm, because with PATH holding only dir, rm would
    // not be found. Queued events are deleted here, since destroy leaves them alone.
    void TearDown() override
    {
        setenv("PATH", saved_path.c_str(), 1);
        ip_check_set_sources(nullptr, nullptr);
        while (channel_event_t* e = std_queue_dequeue(event_queue))
            delete e;
        std_queue_destroy(&event_queue);
        std::string cmd = "rm -rf " + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Returns every command recorded since the last call, then unlinks the file so the next step
    // starts empty. With no file, it returns an empty string.
    std::string calls()
    {
        std::ifstream f(dir + "/calls");
        std::stringstream s;
        s << f.rdbuf();
        unlink((dir + "/calls").c_str());
        return s.str();
    }
    // Data of the posted EV_IP_ADDRESS_CHANGED events.
    std::vector<int> events()
    {
        std::vector<int> out;
        while (channel_event_t* e = std_queue_dequeue(event_queue)) {
            EXPECT_EQ(e->code, EV_IP_ADDRESS_CHANGED);
            EXPECT_EQ(e->channel, -1);
            out.push_back(e->data);
            delete e;
        }
        return out;
    }
    std::string dir, saved_path;
};

// The commands expected whenever the chosen IPv4 address changes: flush the OUTPUT chain, then
// drop outgoing ICMP type 3 on eth2. An IPv6-only change runs none of them.
const char* rules = "iptables -t filter -F OUTPUT\n"
                    "iptables -t filter -A OUTPUT -o eth2 -p icmp --icmp-type 3 -j DROP\n";

}  // namespace

// The steps run in order and share the last-address state, so each expects changes relative to the
// step before. The table shows the rules: for IPv4, eth0 is taken before ppp0, and for IPv6, ppp0
// before eth0. An interface losing its address changes nothing that is kept or reported. A new
// prefix with the same address logs and posts nothing.
TEST_F(IpCheck, Changes)
{
    struct Step {
        const char* name;
        std::map<std::string, std::string> v4;
        std::map<std::string, std::pair<std::string, int>> v6;
        std::vector<std::string> logs;
        std::string commands;
        std::vector<int> events;
    } steps[] = {
        {"no addresses", {}, {}, {}, "", {}},
        {"eth0 gets one", {{"eth0", "10.0.0.2"}}, {}, {"IP change 127.0.0.1 --> 10.0.0.2 detected"}, rules, {1}},
        {"unchanged", {{"eth0", "10.0.0.2"}}, {}, {}, "", {}},
        {"ppp0 when eth0 has none", {{"ppp0", "10.9.0.1"}}, {}, {"IP change 10.0.0.2 --> 10.9.0.1 detected"}, rules, {1}},
        {"both lose theirs", {}, {}, {}, "", {}},
        {"eth0 before ppp0", {{"eth0", "10.0.0.3"}, {"ppp0", "10.9.0.1"}}, {},
         {"IP change 10.9.0.1 --> 10.0.0.3 detected"}, rules, {1}},
        {"IPv6 from eth0", {{"eth0", "10.0.0.3"}}, {{"eth0", {"2001:db8::1", 64}}},
         {"IP change :: --> 2001:db8::1 detected"}, "", {2}},
        {"only the prefix", {{"eth0", "10.0.0.3"}}, {{"eth0", {"2001:db8::1", 48}}}, {}, "", {}},
        {"ppp0 before eth0, and IPv4", {{"eth0", "10.0.0.4"}},
         {{"eth0", {"2001:db8::1", 48}}, {"ppp0", {"2001:db8:1::7", 64}}},
         {"IP change 10.0.0.3 --> 10.0.0.4 detected", "IP change 2001:db8::1 --> 2001:db8:1::7 detected"}, rules, {3}},
    };
    for (const auto& s : steps) {
        v4_addresses = s.v4;
        v6_addresses = s.v6;
        LogCapture cap;
        ip_check();
        std::vector<std::string> logs;
        for (const auto& l : cap.all())
            logs.push_back(l.substr(l.find(": ") + 2));
        EXPECT_EQ(logs, s.logs) << s.name;
        EXPECT_EQ(calls(), s.commands) << s.name;
        EXPECT_EQ(events(), s.events) << s.name;
    }
    // 64 is the prefix of ppp0's IPv6 address in the last step.
    EXPECT_EQ(last_ipv6_prefix, 64);
}

TEST_F(IpCheck, Baseline)
{
    // Neither baseline call's events are drained before events() runs, so the empty result also
    // shows that baseline logs a starting point without posting.
    ip_check_baseline();  // nothing found: the initial values stay
    char buf[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &last_ipv4_address, buf, sizeof buf), "127.0.0.1");
    v4_addresses = {{"ppp0", "10.1.1.1"}};
    v6_addresses = {{"eth0", {"fe80::1", 64}}};
    ip_check_baseline();
    EXPECT_STREQ(inet_ntop(AF_INET, &last_ipv4_address, buf, sizeof buf), "10.1.1.1");
    EXPECT_EQ(last_ipv6_prefix, 64);
    ip_check();
    EXPECT_EQ(events(), std::vector<int>{});
}

// The interfaces of a private namespace as the kernel has them: a check after
// each change, announced or not among others, finds it.
TEST_F(IpCheck, FindsEveryChangeOfTheRealInterfaces)
{
    if (!NetNamespaces::usable())
        GTEST_SKIP() << "network namespaces need root";
    // dir comes first so iptables still reaches the recording script, while ip and sh are found
    // further along the saved PATH.
    setenv("PATH", (dir + ":" + saved_path).c_str(), 1);   // ip, behind the recording iptables
    NetNamespaces net;
    net.build();
    // A fatal failure inside build ends only that helper, so the test has to check for it and stop
    // here.
    ASSERT_FALSE(HasFatalFailure());
    // Back to the real lookups, so the check reads the namespace's interfaces as the kernel
    // reports them.
    ip_check_set_sources(nullptr, nullptr);
    ip_check_baseline();
    char buf[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &last_ipv4_address, buf, sizeof buf), "10.1.1.1");

    struct Step {
        const char* name;
        std::string command;
        std::vector<int> events;
    } steps[] = {
        {"nothing changed", "true", {}},
        {"an address of another interface", "ip addr add 192.168.7.1/24 dev eth1", {}},
        {"eth0's IPv4 replaced", "ip addr del 10.1.1.1/24 dev eth0 && ip addr add 10.1.1.5/24 dev eth0", {1}},
        {"ppp0 gone: eth0's IPv6", "ip link del ppp0", {2}},
        {"eth0's global IPv6 deprecated: its link-local", "ip -6 addr change 2001:db8:1::1/64 dev eth0 preferred_lft 0", {2}},
        {"many changes, then eth0's IPv4 back",
         "for i in $(seq 1 20); do ip addr add 10.2.0.$i/32 dev eth1; done && "
         "ip addr del 10.1.1.5/24 dev eth0 && ip addr add 10.1.1.1/24 dev eth0",
         {1}},
        {"nothing changed again", "true", {}},
    };
    // Each command runs inside the namespace, and one check must catch its whole effect. Recorded
    // iptables calls are read and discarded without being compared, so they do not pile up across
    // steps. The steps show fallbacks: with ppp0 gone IPv6 comes from eth0, and a deprecated
    // global address gives way to the link-local one.
    for (const auto& step : steps) {
        NetNamespaces::sh(net.here, step.command);
        ip_check();
        EXPECT_EQ(events(), step.events) << step.name;
        calls();
    }
    // After the last step restores eth0's original address, the kept IPv4 value is back where the
    // baseline set it.
    EXPECT_STREQ(inet_ntop(AF_INET, &last_ipv4_address, buf, sizeof buf), "10.1.1.1");
}
