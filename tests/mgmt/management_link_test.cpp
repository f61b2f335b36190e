// The management link's framing, checks and check modes, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crc.h"
#include "mgmt/management_link.h"
#include "support/log_capture.h"
#include "tests/board/hex.h"

namespace {

// record is a plain function with no user data, so the packets it sees are kept in this shared
// vector.
std::vector<std::string> received;   // hex of every packet handed to the requests

// Each packet that passed the link's checks arrives here with the check bytes and the flag already
// removed.
void record(ManagementLink&, const uint8_t* packet, int length)
{
    received.push_back(to_hex(packet, size_t(length)));
}

struct LinkTest : ::testing::Test {
    // The vector is shared by every test, so each fixture starts it empty.
    LinkTest() { received.clear(); }

    // The controller opens with one flag, then sends frames.
    void feed(const std::string& wire)
    {
        // The link ignores everything before the first flag, as a test below shows, so one opening
        // flag is sent before the first frame.
        if (!opened) {
            uint8_t flag = 0x7E;
            link.receive(&flag, 1);
            opened = true;
        }
        Bytes b = hex(wire);
        link.receive(b.data(), int(b.size()));
    }
    // Everything queued, as it leaves through the transmit FIFO.
    std::string drain()
    {
        std::string wire;
        // popTx starts the next queued answer, and framePending covers a frame that fillTx has not
        // finished; each fill's bytes are joined with a space.
        while (link.popTx() || link.framePending()) {
            uint8_t out[4096];
            int n = link.fillTx(out, sizeof out);
            wire += (wire.empty() ? "" : " ") + to_hex(out, size_t(n));
        }
        return wire;
    }
    std::string send(const std::string& packet)
    {
        Bytes b = hex(packet);
        // Answers are queued as raw bytes in a std::string.
        link.queueAnswer(std::string(b.begin(), b.end()));
        return drain();
    }
    // Puts the link into CRC-16 or CRC-32 mode with a good request.
    void enterMode(int mode)
    {
        // Each string is a good request: packet 00 06 03 00 with a CRC-16 of 63 33, or packet 00
        // 05 03 00 with a CRC-32 of B3 55 9C 33.
        feed(mode == ManagementLink::CRC16 ? "00 06 03 00 63 33 7E" : "00 05 03 00 B3 55 9C 33 7E");
        ASSERT_EQ(link.checkMode(), mode);
        // The mode-switching request itself is not counted as one of the test's packets.
        received.clear();
    }

    // The capture is declared before the link, so it is built first and already catches the link's
    // messages.
    LogCapture log;
    ManagementLink link{record};
    bool opened = false;
};

Bytes with_crc32(Bytes b)
{
    // The CRC starts at 0xFFFFFFFF, each byte goes through crc32_update, and the result is
    // appended high byte first, with no final inversion in this function.
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t x : b)
        crc = crc32_update(crc, x);
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(crc >> s));
    return b;
}

// A frame ending in its XOR8 check XORs to 0 as a whole: for 00 01 01 00 02 00 the XOR is 01 ^ 01
// ^ 02 = 02, which is the check that follows.
uint8_t xor_of(const Bytes& b)
{
    uint8_t x = 0;
    for (uint8_t v : b)
        x ^= v;
    return x;
}

TEST_F(LinkTest, ReceivedFramesInXor8Mode)
{
    struct Case {
        const char* what;
        const char* wire;
        std::vector<std::string> packets;
        const char* logged;   // substring, or null for no warning at all
        int mode;
    } cases[] = {
        {"three empty frames", "7E 7E 7E", {}, nullptr, ManagementLink::XOR8},
        {"short frame", "00 01 01 7E", {}, "SHORT packet received: 00 01 01", ManagementLink::XOR8},
        {"4 bytes, good XOR: 3-byte packet", "00 01 01 00 7E", {"00 01 01"}, nullptr, ManagementLink::XOR8},
        {"Get .1.0 .2.0", "00 01 01 00 02 00 02 7E", {"00 01 01 00 02 00"}, nullptr, ManagementLink::XOR8},
        {"wrong XOR", "00 01 01 00 02 00 03 7E", {}, nullptr, ManagementLink::XOR8},
        {"escaped id 7D", "03 7D 5D 01 7F 7E", {"03 7D 01"}, nullptr, ManagementLink::XOR8},
        {"escaped id 7E", "00 7D 5E 01 00 7F 7E", {"00 7E 01 00"}, nullptr, ManagementLink::XOR8},
        {"an answer is ignored", "81 02 0D 00 00 8E 7E", {}, nullptr, ManagementLink::XOR8},
        {"flag after escape abandons, the next frame counts", "00 01 7D 7E 00 01 01 00 02 00 02 7E",
         {"00 01 01 00 02 00"}, "Unexpected flag byte received", ManagementLink::XOR8},
        {"double escape hunts for the next flag", "00 7D 7D 00 01 01 00 02 00 02 7E 00 01 01 00 02 00 02 7E",
         {"00 01 01 00 02 00"}, "Error: double ESC received", ManagementLink::XOR8},
        {"CRC-32 with a wrong XOR switches", "00 01 01 00 02 00 0F E8 DF 47 7E", {"00 01 01 00 02 00"},
         "switching to CRC32 mode", ManagementLink::CRC32},
        {"CRC-16 with a wrong XOR switches", "00 06 03 00 63 33 7E", {"00 06 03 00"}, "switching to CRC16 mode",
         ManagementLink::CRC16},
        {"Set .6.0", "01 10 06 00 04 0A 00 31 30 2E 39 2E 30 2E 31 0E 7E",
         {"01 10 06 00 04 0A 00 31 30 2E 39 2E 30 2E 31"}, nullptr, ManagementLink::XOR8},
    };
    // Each case runs on a new link, so neither the mode nor a half-received frame carries over to
    // the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ManagementLink fresh{record};
        received.clear();
        log.clear();
        uint8_t flag = 0x7E;
        fresh.receive(&flag, 1);
        Bytes b = hex(c.wire);
        fresh.receive(b.data(), int(b.size()));
        EXPECT_EQ(received, c.packets);
        EXPECT_EQ(fresh.checkMode(), c.mode);
        // The else branch checks that no log line mentions "received" at all, which rules out the
        // short-packet and unexpected-flag warnings.
        if (c.logged)
            EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        else
            EXPECT_EQ(log.count("received"), 0u);
    }
}

TEST_F(LinkTest, BytesBeforeTheFirstFlagAreIgnored)
{
    // The first frame has no flag before it and is dropped; its closing flag opens the second
    // frame, which is the one delivered.
    Bytes b = hex("00 01 01 00 02 00 02 7E 00 01 01 00 02 00 02 7E");
    link.receive(b.data(), int(b.size()));
    EXPECT_EQ(received, std::vector<std::string>{"00 01 01 00 02 00"});
}

TEST_F(LinkTest, AFrameMayArriveOneByteAtATime)
{
    // The link keeps its frame state between receive calls, so one byte at a time gives the same
    // packet.
    Bytes b = hex("7E 01 10 06 00 04 0A 00 31 30 2E 39 2E 30 2E 31 0E 7E");
    for (uint8_t x : b)
        link.receive(&x, 1);
    EXPECT_EQ(received, std::vector<std::string>{"01 10 06 00 04 0A 00 31 30 2E 39 2E 30 2E 31"});
}

// The CRC-32 is good, but the body ends in the middle of an ID, so the link neither switches mode
// nor delivers the packet.
TEST_F(LinkTest, ACrcBodyThatIsNoIdListDoesNotSwitch)
{
    // an ID without its terminating 0
    Bytes frame = with_crc32(hex("00 01 01 00 02"));
    // The frame fails XOR8, so only the CRC-32 path could have accepted it.
    ASSERT_NE(xor_of(frame), 0);
    frame.push_back(0x7E);
    feed(to_hex(frame));
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(link.checkMode(), ManagementLink::XOR8);
}

TEST_F(LinkTest, FramesTooShortForTypeAndIdAreRefused)
{
    // XOR8 mode: a 4- or 5-byte frame with a good CRC-32 leaves fewer bytes
    // than the check itself; no list is read before the frame (and "" gives
    // FF FF FF FF, good by XOR: an answer, ignored)
    for (const char* packet : {"", "01"}) {
        SCOPED_TRACE(packet);
        Bytes frame = with_crc32(hex(packet));
        frame.push_back(0x7E);
        feed(to_hex(frame));
        EXPECT_TRUE(received.empty());
    }
    // CRC-32 mode: good frames of 0 and 1 packet bytes
    enterMode(ManagementLink::CRC32);
    log.clear();
    for (const char* packet : {"", "03"}) {
        SCOPED_TRACE(packet);
        Bytes frame = with_crc32(hex(packet));
        frame.push_back(0x7E);
        feed(to_hex(frame));
        EXPECT_TRUE(received.empty());
    }
    // Each of the two frames is counted as short.
    EXPECT_EQ(log.count("SHORT packet received"), 2u);
    // type and id alone make a packet
    Bytes frame = with_crc32(hex("03 01"));
    // A type byte and an ID byte alone are long enough to be a packet.
    frame.push_back(0x7E);
    feed(to_hex(frame));
    EXPECT_EQ(received, std::vector<std::string>{"03 01"});
}

TEST_F(LinkTest, FramesAbove1027BytesAreDropped)
{
    // 1026 packet bytes and the XOR: the longest frame
    Bytes longest = {0x03, 0x01};
    // The 1024 fill bytes of 0x11 are an even count and cancel out, so the check is 03 ^ 01 = 02,
    // and no byte needs escaping.
    longest.resize(1026, 0x11);
    longest.push_back(xor_of(longest));
    Bytes tooLong = longest;
    tooLong.insert(tooLong.begin() + 2, 0x00);   // XOR unchanged
    for (const Bytes* f : {&tooLong, &longest}) {
        Bytes frame = *f;
        frame.push_back(0x7E);
        feed(to_hex(frame));
    }
    ASSERT_EQ(received.size(), 1u);
    // Each byte is two hex digits, with a space between bytes: 1026 * 3 - 1 characters.
    EXPECT_EQ(received[0].size(), 1026 * 3 - 1);
}

TEST_F(LinkTest, FramesFailingTheCrcModeAreDroppedWithoutChangingIt)
{
    // Mode is now CRC-16; the XOR8 and CRC-32 frames that follow are both dropped.
    enterMode(ManagementLink::CRC16);
    feed("00 01 01 00 02 00 02 7E");                 // XOR8
    feed("00 01 01 00 02 00 0F E8 DF 47 7E");        // CRC-32
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(link.checkMode(), ManagementLink::CRC16);
    // The same packet is delivered once it carries its CRC-16, B4 97.
    feed("00 01 01 00 02 00 B4 97 7E");
    EXPECT_EQ(received, std::vector<std::string>{"00 01 01 00 02 00"});
}

TEST_F(LinkTest, SentPacketsByteForByte)
{
    const std::string answer = "80 01 01 00 00 01 25 01 02 00 00 04 07 00 5A 52 2D 34 30";
    // the first Get answer probes with a CRC-32; the mode stays XOR8
    EXPECT_EQ(send(answer), answer + " C0 3B F5 71 7E");
    EXPECT_EQ(link.checkMode(), ManagementLink::XOR8);
    EXPECT_EQ(link.probeCountdown(), ManagementLink::probe_period);
    EXPECT_EQ(send(answer), answer + " 85 7E");
    // 81 ^ 02 ^ 0D = 8E; the zero bytes do not change the XOR.
    EXPECT_EQ(send("81 02 0D 00 00"), "81 02 0D 00 00 8E 7E");
    EXPECT_EQ(send("81 03 0D 00 03"), "81 03 0D 00 03 8C 7E");
    EXPECT_EQ(send("80 04 0A 00 01 0C 00 02 63 00 01"), "80 04 0A 00 01 0C 00 02 63 00 01 E3 7E");
    // 7D goes out escaped as 7D 5D, while the check is taken over the unescaped bytes: 83 ^ 7D ^
    // 01 ^ 02 ^ 03 ^ 04 = FA.
    EXPECT_EQ(send("83 7D 01 02 03 04"), "83 7D 5D 01 02 03 04 FA 7E");
    EXPECT_EQ(send("83 09 00"), "83 09 00 8A 7E");

    enterMode(ManagementLink::CRC16);
    // In CRC-16 mode the answer ends in two check bytes.
    EXPECT_EQ(send(answer), answer + " 92 09 7E");
    // A CRC-32 frame is dropped in CRC-16 mode, as shown above, so CRC-32 mode needs a new link
    // that is still in XOR8.
    ManagementLink crc32{record};
    uint8_t flag = 0x7E;
    crc32.receive(&flag, 1);
    Bytes get = hex("00 05 03 00 B3 55 9C 33 7E");
    crc32.receive(get.data(), int(get.size()));
    Bytes a = hex("80 05 03 00 00 00 FF");
    crc32.queueAnswer(std::string(a.begin(), a.end()));
    ASSERT_TRUE(crc32.popTx());
    uint8_t out[64];
    int n = crc32.fillTx(out, sizeof out);
    EXPECT_EQ(to_hex(out, size_t(n)), "80 05 03 00 00 00 FF B1 BC F7 98 7E");
}

TEST_F(LinkTest, AnEscapeMaySplitAcrossTwoFills)
{
    Bytes p = hex("04 0A 01 03 00 04 04 00 7E 7D");
    // Writes straight into the transmit frame buffer; appendCheck then adds the check for the
    // current mode after the given length.
    memcpy(link.txFrame(), p.data(), p.size());
    link.appendCheck(int(p.size()));
    // 8 plain bytes, then only the escape byte fits
    uint8_t out[16];
    // The 7E in the ninth position needs two bytes, and only the 7D fits in this nine-byte fill.
    ASSERT_EQ(link.fillTx(out, 9), 9);
    EXPECT_EQ(out[8], 0x7D);
    // The second half of the split escape goes first in the next fill.
    ASSERT_EQ(link.fillTx(out, 1), 1);
    EXPECT_EQ(out[0], 0x5E);
    int n = link.fillTx(out, sizeof out);
    // The remaining 7D goes out as 7D 5D, then the XOR of the unescaped packet and the closing
    // flag.
    EXPECT_EQ(to_hex(out, size_t(n)), "7D 5D " + to_hex(Bytes{xor_of(p)}) + " 7E");
    EXPECT_FALSE(link.framePending());
}

TEST_F(LinkTest, ACrcLinkFallsBackToXor8AndProbesLater)
{
    const std::string answer = "80 01 01 00 00 01 25 01 02 00 00 04 07 00 5A 52 2D 34 30";
    // The first Get answer carries the start-up probe; spending it here keeps it out of the counts
    // that follow.
    send(answer);   // spends the probe of the start
    enterMode(ManagementLink::CRC32);
    for (int i = 0; i < 29999; i++)
        link.tick();
    // A good frame before the 30,000th tick sets the countdown back, so the fallback comes 30,000
    // ticks after this frame.
    feed("00 05 03 00 B3 55 9C 33 7E");   // a good frame: the countdown starts again
    for (int i = 0; i < 29999; i++)
        link.tick();
    EXPECT_EQ(link.checkMode(), ManagementLink::CRC32);
    EXPECT_FALSE(log.contains("switching to XOR8 mode"));
    // The 30,000th tick without a good frame drops back to XOR8 and logs it.
    link.tick();
    EXPECT_EQ(link.checkMode(), ManagementLink::XOR8);
    EXPECT_TRUE(log.contains("switching to XOR8 mode"));

    for (int i = 0; i < 59998; i++)
        link.tick();
    // 59,998 ticks after the fallback, an answer is still sent with XOR8.
    EXPECT_EQ(send(answer), answer + " 85 7E");
    link.tick();
    // One tick more, and the next answer carries the CRC-32 probe.
    EXPECT_EQ(send(answer), answer + " C0 3B F5 71 7E");
    // the controller answers the probe in CRC-32: the gateway switches
    feed("00 01 01 00 02 00 0F E8 DF 47 7E");
    EXPECT_EQ(link.checkMode(), ManagementLink::CRC32);
}

TEST_F(LinkTest, TheAnswerCacheKeepsTheLastAnswerPerIdWithItsAge)
{
    // The clock is static so that a lambda with no captures can read it.
    static uint32_t clock = 5000;
    link.setClock([] { return clock; });
    uint32_t age = 0;
    EXPECT_EQ(link.recentAnswer(7, 2500, &age), nullptr);
    // The answer is cached under the ID byte that follows its type, 7 here, together with the
    // clock at queueing.
    link.queueAnswer(std::string("\x81\x07\x0D\x00\x00", 5));
    clock += 1000;
    const std::string* cached = link.recentAnswer(7, 2500, &age);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(age, 1000u);
    EXPECT_EQ(uint8_t((*cached)[0]), 0x81);
    // requeue queues the cached bytes again but keeps their old time.
    link.requeue(*cached);   // again, without a new time
    EXPECT_EQ(link.queueLength(), 2u);
    clock += 1500;
    // At 5000 + 2500 the age is 2500, which is no longer below the limit, so there is no cached
    // answer.
    EXPECT_EQ(link.recentAnswer(7, 2500, &age), nullptr);
    // the clock wraps: differences stay unsigned
    clock = 0xFFFFFF00u;
    // Stored at 0xFFFFFF00 and read at 0x100, the unsigned difference is 0x100 - 0xFFFFFF00 =
    // 0x200 modulo 2^32.
    link.queueAnswer(std::string("\x81\x08\x00", 3));
    clock = 0x100;
    ASSERT_NE(link.recentAnswer(8, 2500, &age), nullptr);
    EXPECT_EQ(age, 0x200u);
}

}  // namespace

#include "board/var_store.h"
#include "mgmt/device_settings.h"

namespace {

// The notification step as the poller runs it, pass after pass.
struct Notifications : ::testing::Test {
    Notifications()
    {
        // Every setting starts from reset, and the controller address is set, since without it
        // nothing is sent (see the test below).
        standaloneMode = false;
        varStore.reset();
        device_settings_reset();
        set_device_setting(&DeviceSettings::SWAddress, "10.9.0.1");
    }
    ~Notifications() override
    {
        // varStore and the device settings are global, so they are reset again for the tests that
        // follow.
        varStore.reset();
        device_settings_reset();
    }

    // One pass; the wire bytes of the frame it finished, or "".
    std::string pass()
    {
        link.tick();
        // A queued answer or an unfinished frame goes first; only when both are absent does the
        // pass build a notification.
        if (!link.popTx() && !link.framePending())
            link.buildNotification();
        std::string wire;
        // The whole frame is sent within this pass, so the pass that built it is the pass it left
        // in.
        while (link.framePending()) {
            uint8_t out[4096];
            int n = link.fillTx(out, sizeof out);
            wire += (wire.empty() ? "" : " ") + to_hex(out, size_t(n));
        }
        return wire;
    }
    // Runs passes; every frame sent with the pass number it left in.
    std::vector<std::pair<int, std::string>> run(int passes)
    {
        std::vector<std::pair<int, std::string>> sent;
        for (int i = 1; i <= passes; i++)
            if (std::string w = pass(); !w.empty())
                sent.emplace_back(i, w);
        return sent;
    }
    // The packet inside a frame: unescaped, without the XOR and the flag.
    static Bytes packet(const std::string& wire)
    {
        Bytes b = hex(wire), out;
        // 7D escapes the next byte, which is XORed with 0x20; the final byte, the flag, is left
        // out.
        for (size_t i = 0; i + 1 < b.size(); i++)
            out.push_back(b[i] == 0x7D ? uint8_t(b[++i] ^ 0x20) : b[i]);
        // The last unescaped byte is the XOR check.
        out.pop_back();
        return out;
    }
    static MyVarValueList list(const std::string& wire)
    {
        Bytes p = packet(wire);
        MyVarValueList l;
        // The first byte is the packet type; the list starts after it.
        EXPECT_EQ(l.parse(p.data() + 1, int(p.size()) - 1), 0);
        return l;
    }

    LogCapture log;
    // This link is made without a packet callback; these tests only look at what it sends.
    ManagementLink link;
};

TEST_F(Notifications, AnAlarmChangeGoesOutFourTimes500PassesApart)
{
    poller_set_alarm(".14.3.2.0", 1);
    poller_publish_var(".10.1.3.0", MyVarValue(std::string("x")));
    auto sent = run(2600);
    ASSERT_GE(sent.size(), 4u);
    for (int i = 0; i < 4; i++) {
        // The alarm goes out on passes 1, 501, 1001 and 1501.
        EXPECT_EQ(sent[size_t(i)].first, 1 + 500 * i);
        EXPECT_EQ(sent[size_t(i)].second, "02 0E 03 02 00 00 01 0C 7E");
    }
    // the value waited for the alarm repetitions, then its own 250 passes
    ASSERT_EQ(sent.size(), 6u);
    // The value waits until the alarm series ends at 1501, then goes out 251 and 502 passes later.
    EXPECT_EQ(sent[4].first, 1501 + 251);
    EXPECT_EQ(sent[5].first, 1501 + 502);
    // Value notifications have type 4, alarm notifications type 2.
    EXPECT_EQ(packet(sent[4].second)[0], 4);
}

TEST_F(Notifications, AChangedValueGoesOutInTwoCopies250PassesApart)
{
    poller_publish_var(".10.1.3.0", MyVarValue(std::string("{\"state\":\"idle\"}")));
    auto sent = run(1500);
    ASSERT_EQ(sent.size(), 2u);
    // The first copy leaves on pass 251 and the second 251 passes later, on pass 502.
    EXPECT_EQ(sent[0].first, 251);
    EXPECT_EQ(sent[1].first, 502);
    // The JSON ends in 0x7D ('}'), so it goes out escaped as 7D 5D, followed by the check 55 and
    // the flag.
    const std::string wire = "04 0A 01 03 00 04 12 00 7B 22 73 74 61 74 65 22 3A 22 69 64 6C 65 22 7D 5D 55 7E";
    EXPECT_EQ(sent[0].second, wire);
    EXPECT_EQ(sent[1].second, wire);

    // a value changed after the series waits the full period; only it is sent
    poller_publish_var(".10.2.3.0", MyVarValue(std::string("b")));
    // Only the new value goes out, 251 passes into this run; the earlier value is not sent again.
    sent = run(1000);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, 251);
    EXPECT_EQ(list(sent[0].second).count(".10.1.3.0"), 0u);
    EXPECT_EQ(list(sent[0].second).count(".10.2.3.0"), 1u);
}

TEST_F(Notifications, NothingIsSentBeforeTheControllerIsKnown)
{
    set_device_setting(&DeviceSettings::SWAddress, "");
    poller_set_alarm(".14.3.2.0", 1);
    poller_publish_var(".10.1.3.0", MyVarValue(std::string("x")));
    EXPECT_TRUE(run(2000).empty());
    // The alarm change and the value stay queued while nothing can be sent.
    EXPECT_EQ(varStore.alarmChanges.size(), 1u);
    EXPECT_EQ(varStore.values.size(), 1u);
    // an alarm map already cut into chunks still leaves
    varStore.alarmChunks[".14.1.2.0"] = MyVarValue(MyVarValue::INT8, 1);
    // Alarm chunks already cut go out on the first pass even without the controller address.
    auto sent = run(10);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 1);
    EXPECT_EQ(list(sent[0].second).size(), 1u);
}

TEST_F(Notifications, ManyAlarmChangesLeaveIn160EntryPackets)
{
    for (int k = 1; k <= 170; k++)
        poller_set_alarm(".10." + std::to_string(k) + ".11.0", 2);
    poller_publish_var(".2.0", MyVarValue(MyVarValue::INT32, 29));
    // Pass 1 cuts the map into chunks, and passes 2 and 3 send them; the value .2.0 is not among
    // these three frames.
    auto sent = run(3);
    // pass 1 cuts the map, passes 2 and 3 send it
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, 2);
    EXPECT_EQ(sent[1].first, 3);
    MyVarValueList first = list(sent[0].second), second = list(sent[1].second);
    // 170 changes split into 160 and 10.
    EXPECT_EQ(first.size(), 160u);
    EXPECT_EQ(second.size(), 10u);
    // byte-wise order: the second packet holds the last IDs of that order
    EXPECT_LT(first.rbegin()->first, second.begin()->first);
    // IDs are ordered byte by byte: '.' is 0x2E and '0' is 0x30, so .10.1.11.0 sorts ahead of
    // .10.10.11.0.
    EXPECT_EQ(first.begin()->first, ".10.1.11.0");
}

TEST_F(Notifications, AValueTooLargeForAPacketIsDroppedAndTheOthersStillGo)
{
    // At 1100 bytes, this value fits into no packet.
    poller_publish_var(".10.1.3.0", MyVarValue(std::string(1100, 'a')));
    poller_publish_var(".10.2.3.0", MyVarValue(std::string("small")));
    auto sent = run(600);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& s : sent) {
        MyVarValueList l = list(s.second);
        EXPECT_EQ(l.size(), 1u);
        EXPECT_EQ(l.count(".10.2.3.0"), 1u);
    }
    // The oversized value is dropped again for each of the two copies, so the warning appears
    // twice.
    EXPECT_EQ(log.count("value of .10.1.3.0 does not fit into a notification, dropped"), 2u);
    // later changes are still notified
    poller_publish_var(".10.3.3.0", MyVarValue(std::string("later")));
    sent = run(600);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(list(sent[0].second).count(".10.3.3.0"), 1u);
}

TEST_F(Notifications, ValuesFillPacketsInOrderAndTheRestFollows)
{
    // three 400-byte values: two fit into one packet, the third into the next
    for (int k = 1; k <= 3; k++)
        poller_publish_var(".10." + std::to_string(k) + ".3.0", MyVarValue(std::string(400, char('a' + k))));
    // Two values, 800 bytes, fit into one packet with their headers; a third 400 bytes do not.
    auto sent = run(260);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, 251);
    // The rest goes out on the very next pass, not after another period.
    EXPECT_EQ(sent[1].first, 252);
    EXPECT_EQ(list(sent[0].second).size(), 2u);
    EXPECT_EQ(list(sent[1].second).count(".10.3.3.0"), 1u);
}

}  // namespace
