// Two TAP channels of one daemon wired back to back by the line model, in a
// network namespace of the test's own: what the kernel sends on one
// interface comes out of the other, padded and cut into segments as the
// media processor takes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/netif.h"
#include "msp/wire/function_codes.h"
#include "support/json_text.h"
#include "support/own_net_namespace.h"
#include "tests/trunks/trunk_fixture.h"
#include "trunks/isdn/tuntap_channel.h"

namespace {

constexpr uint16_t TEST_ETHERTYPE = 0x88B5;   // local experimental

// A raw socket on one interface that sends and takes frames of TEST_ETHERTYPE.
class RawPort {
public:
    explicit RawPort(const std::string& name)
    {
        fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(TEST_ETHERTYPE));
        index = static_cast<int>(if_nametoindex(name.c_str()));
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(TEST_ETHERTYPE);
        a.sll_ifindex = index;
        if (fd >= 0)
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~RawPort()
    {
        if (fd >= 0)
            close(fd);
    }
    // A frame of n bytes (n >= 14): broadcast, our type, a counting payload.
    std::vector<uint8_t> send(size_t n, uint8_t seed)
    {
        std::vector<uint8_t> f(n);
        for (size_t i = 0; i < 6; i++)
            f[i] = 0xFF;
        for (size_t i = 6; i < 12; i++)
            f[i] = static_cast<uint8_t>(0x02 + i);
        f[12] = TEST_ETHERTYPE >> 8;
        f[13] = TEST_ETHERTYPE & 0xFF;
        for (size_t i = 14; i < n; i++)
            f[i] = static_cast<uint8_t>(seed + i);
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_ifindex = index;
        a.sll_halen = 6;
        memset(a.sll_addr, 0xFF, 6);
        EXPECT_EQ(sendto(fd, f.data(), n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), static_cast<ssize_t>(n));
        return f;
    }
    bool receive(std::vector<uint8_t>& out)
    {
        uint8_t buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        out.assign(buf, buf + n);
        return true;
    }
    int fd = -1;
    int index = 0;
};

class TapChannels : public testing::Test, public TrunkFixture {
protected:
    static void SetUpTestSuite() { in_namespace = enter_own_net_namespace(); }
    TapChannels() : TrunkFixture("5=6") {}
    void SetUp() override
    {
        if (!in_namespace)
            GTEST_SKIP() << "needs a network namespace of its own (root)";
        a = new TUNTAP(5);
        b = new TUNTAP(6);
        channel_table[5] = a;
        channel_table[6] = b;
        a->setSettings(json_of(R"({"type":"TAP","addr":"10.77.1.1","mask":"255.255.255.0"})"));
        b->setSettings(json_of(R"({"type":"TAP","addr":"10.77.2.1","mask":"255.255.255.0"})"));
    }
    // The next frame of our type that arrives at port.
    bool arrives(RawPort& port, std::vector<uint8_t>& frame, int ms = 3000)
    {
        return serve([&] { return port.receive(frame); }, ms);
    }
    static bool in_namespace;
    TUNTAP* a = nullptr;
    TUNTAP* b = nullptr;
};
bool TapChannels::in_namespace = false;

TEST_F(TapChannels, FramesCrossPaddedAndInSegments)
{
    RawPort from(a->ifName), to(b->ifName);
    ASSERT_GE(from.fd, 0);
    EXPECT_EQ(b->getStateName(), std::string("OK"));

    // A short frame reaches the other interface padded with zeros to 60.
    std::vector<uint8_t> sent = from.send(20, 1), got;
    ASSERT_TRUE(arrives(to, got));
    ASSERT_EQ(got.size(), 60u);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + 20, got.end(), [](uint8_t x) { return x == 0; }));

    // Frames of the segment edges, whole, each in its segments.
    struct {
        size_t size;
        std::vector<int> pieces;
    } cases[] = {{240, {240}}, {241, {240, 1}}, {484, {240, 244}}, {485, {240, 244, 1}},
                 {1020, {240, 244, 244, 244, 48}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        sim->clear_commands();
        sent = from.send(c.size, static_cast<uint8_t>(c.size));
        ASSERT_TRUE(arrives(to, got));
        EXPECT_EQ(got, sent);
        std::vector<int> pieces;
        for (const auto& cmd : sim->commands())
            if (cmd.channelId == a->channelId && (cmd.fc == FC_SYNCDAT || cmd.fc == FC_SYNCEOF))
                pieces.push_back(cmd.bytes[0] - (pieces.empty() ? 12 : 8));
        EXPECT_EQ(pieces, c.pieces);
    }

    // A smaller "min-tx-size", then back to 60 when the key is gone.
    a->setSettings(json_of(R"({"type":"TAP","addr":"10.77.1.1","mask":"255.255.255.0","min-tx-size":16})"));
    from.send(20, 3);
    ASSERT_TRUE(arrives(to, got));
    EXPECT_EQ(got.size(), 20u);
    JsonValue settings;
    a->getSettings(settings);
    EXPECT_EQ(settings.find("min-tx-size")->integer, 16);
    a->setSettings(json_of(R"({"type":"TAP","addr":"10.77.1.1","mask":"255.255.255.0"})"));
    from.send(20, 4);
    ASSERT_TRUE(arrives(to, got));
    EXPECT_EQ(got.size(), 60u);
    JsonValue defaults;
    a->getSettings(defaults);
    EXPECT_EQ(defaults.find("min-tx-size"), nullptr);
    EXPECT_EQ(defaults.find("addr")->text, "10.77.1.1");
}

TEST_F(TapChannels, AnUnansweredSegmentIsGivenUpAndTheInterfaceReadAgain)
{
    RawPort from(a->ifName), to(b->ifName);
    LogCapture logs;
    line({{"cmd", "fault"}, {"timeslot", 5}, {"kind", "no-answer"}, {"count", 1}});
    from.send(100, 7);
    ASSERT_TRUE(serve([&] { return logs.contains("HDLC transaction"); }, 3000));
    std::vector<uint8_t> got;
    std::vector<uint8_t> sent = from.send(100, 8);
    ASSERT_TRUE(arrives(to, got));
    EXPECT_EQ(got, sent);

    // A refused segment abandons its frame; the next one goes.
    line({{"cmd", "fault"}, {"timeslot", 5}, {"kind", "error"}, {"count", 1}, {"status", 0x21}});
    from.send(100, 9);
    ASSERT_TRUE(serve([&] { return logs.contains("tx_callback(): error 0x0021"); }, 3000));
    sent = from.send(100, 10);
    ASSERT_TRUE(arrives(to, got));
    EXPECT_EQ(got, sent);
}

TEST_F(TapChannels, AddressNeedsBothKeysAndTheStatusIsAlwaysOk)
{
    TUNTAP* c = new TUNTAP(9);
    channel_table[9] = c;
    c->setSettings(json_of(R"({"type":"TAP","addr":"10.77.3.1"})"));
    in_addr addr{};
    EXPECT_NE(get_if_addr(c->ifName.c_str(), &addr), 0);   // untouched, still down
    LogCapture logs;
    c->setSettings(json_of(R"({"type":"TAP","addr":"10.77.3.300","mask":"255.255.255.0"})"));
    EXPECT_TRUE(logs.contains("invalid IP address: 10.77.3.300"));
    c->setSettings(json_of(R"({"type":"TAP","addr":"10.77.3.1","mask":"255.255.0.0"})"));
    ASSERT_EQ(get_if_addr(c->ifName.c_str(), &addr), 0);
    EXPECT_EQ(std::string(inet_ntoa(addr)), "10.77.3.1");
    JsonValue status;
    status.kind = JSON_HASH;
    c->getStatus(status);
    EXPECT_EQ(status.find("state")->text, "OK");
}

}  // namespace
