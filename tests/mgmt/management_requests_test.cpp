// Get, Set and control requests as the link hands them over, and what the
// answers carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "board/var_store.h"
#include "channel/comcerto_channel.h"
#include "core/abstract_channel.h"
#include "core/channel_table.h"
#include "core/watchdog.h"
#include "mgmt/device_settings.h"
#include "mgmt/management_link.h"
#include "mgmt/management_requests.h"
#include "mgmt/poller.h"
#include "mgmt/var_table.h"
#include "mgmt/var_write.h"
#include "msp/comcerto_device.h"
#include "support/log_capture.h"
#include "support/msp_sim_fixture.h"
#include "tests/board/hex.h"
#include "tests/mgmt/front_end_effects.h"

namespace {

// Read by the link through the clock set in the fixture. It is never reset, so tests only move it
// forward, for example by 1000 and then 1500 ms to get past the 2500 ms repeat window.
uint32_t clock_ms = 10000;

struct Requests : ::testing::Test {
    // Each test gets fresh variable tables, poller state, store and settings before the link sees
    // its first byte, because the link may answer from them at once.
    Requests()
    {
        var_table_init();
        poller_reset_state();
        varStore.reset();
        device_settings_reset();
        // The lambda reads clock_ms on every call, so a test that advances the global changes what
        // the link sees without setting a new clock.
        link.setClock([] { return clock_ms; });
        // A lone flag byte is fed before any request; ask() ends every frame with this same byte.
        uint8_t flag = 0x7E;
        link.receive(&flag, 1);
        // the probe of the start is spent here, so answers carry XOR8
        link.queueAnswer(std::string("\x80\x00", 2));
        // Draining here empties the transmit queue, so the first ask() of a test returns only that
        // test's answers.
        answers();
    }
    // Channel table entries are not cleared here; a test that installs channels removes them
    // itself.
    ~Requests() override
    {
        varStore.reset();
        device_settings_reset();
        poller_reset_state();
    }

    // A request packet in XOR8; the packets answered, without their checks.
    std::vector<std::string> ask(const std::string& packet)
    {
        // The check is the XOR of all packet bytes: for the first Get below, 00^01^01^00^02^00
        // gives 0x02.
        Bytes b = hex(packet);
        uint8_t x = 0;
        for (uint8_t v : b)
            x ^= v;
        b.push_back(x);
        // Stuffing runs after the check is appended, so a check of 0x7E or 0x7D is escaped too:
        // 0x7E goes out as 7D 5E and 0x7D as 7D 5D.
        Bytes frame;
        for (uint8_t v : b) {
            if (v == 0x7E || v == 0x7D) {
                frame.push_back(0x7D);
                v ^= 0x20;
            }
            frame.push_back(v);
        }
        frame.push_back(0x7E);
        // The answers are read right after receive returns, so the test relies on the request
        // being handled and its answer queued within this call.
        link.receive(frame.data(), int(frame.size()));
        return answers();
    }
    std::vector<std::string> answers()
    {
        std::vector<std::string> out;
        // Each popTx readies one queued packet, so a single request can yield several entries or
        // none.
        while (link.popTx()) {
            uint8_t wire[4096];
            int n = link.fillTx(wire, sizeof wire);
            Bytes p;
            // The loop stops one byte short, leaving out the last wire byte. An escape byte
            // consumes the byte after it, undoing the XOR with 0x20 from ask().
            for (int i = 0; i + 1 < n; i++)
                p.push_back(wire[i] == 0x7D ? uint8_t(wire[++i] ^ 0x20) : wire[i]);
            p.pop_back();   // the XOR
            out.push_back(to_hex(p));
        }
        return out;
    }
    using Answers = std::vector<std::string>;

    LogCapture log;
    // Every complete frame the link receives is passed to handle_request.
    ManagementLink link{handle_request};
};

TEST_F(Requests, GetAnswersEveryIdWithItsStatus)
{
    EXPECT_EQ(ask("00 01 01 00 02 00"), Answers{"80 01 01 00 00 01 25 01 02 00 00 04 07 00 5A 52 2D 34 30"});
    // not implemented, write-only, absent: only the first is logged
    EXPECT_EQ(ask("00 04 0A 00 0C 00 63 00"), Answers{"80 04 0A 00 01 0C 00 02 63 00 01"});
    // Three ids fail in three different ways, but only one log line mentions "not implemented",
    // and that line names .10.0.
    EXPECT_EQ(log.count("Reading variable .10.0 not implemented"), 1u);
    EXPECT_EQ(log.count("not implemented"), 1u);
    // the alarm summary stays unknown until the controller introduces itself
    EXPECT_EQ(ask("00 05 03 00"), Answers{"80 05 03 00 00 00 FF"});
}

TEST_F(Requests, ReadValues)
{
    // Slot 0 gets a channel that is no ComcertoChannel, so its ids read as an empty object.
    struct Plain : AbstractChannel {
        void processEvent(channel_event_t*) override {}
    } a;
    // a media-processor channel whose columns name themselves
    struct Columns : ComcertoChannel {
        using ComcertoChannel::ComcertoChannel;
        const char* getTypeName() const override { return "cols"; }
        void getSettings(JsonValue& out) const override { out["column"] = json_int(1); }
        void getStatus(JsonValue& out) const override { out["column"] = json_int(3); }
        void getStatistics(JsonValue& out) const override { out["column"] = json_int(5); }
    } b(254);
    {
        MutexLock lock(channel_table_mutex);
        channel_table[0] = &a;
        channel_table[254] = &b;
    }
    // These globals feed the cases below. The expected .15.0 value 0x021205 has e1AlarmBits 0x05
    // in its low byte and statusByteSnapshot 0x12 above it, .14.3.1.0 reads e1num[2] 0x24, and
    // .22.0 reads devclk 9.
    e1AlarmBits = 0x05;
    statusByteSnapshot = 0x12;
    e1EventSnapshot = 0x07;
    e1num[2] = 0x24;
    devclk = 9;
    varStore.setAlarm(".10.3.12.0", 2);

    // The mask is 33 bytes with two set bits: 0x02 in byte 0 is bit 1 and 0x80 in byte 31 is bit
    // 255. These are slots 0 and 254 plus one, matching the two installed channels; the other 31
    // bytes are zero.
    MyVarValue mask = poller_read_var(".9.0");
    EXPECT_EQ(mask.status, VAR_OK);
    ASSERT_EQ(mask.text.size(), 33u);
    EXPECT_EQ(uint8_t(mask.text[0]), 0x02);
    EXPECT_EQ(uint8_t(mask.text[31]), 0x80);
    EXPECT_EQ(std::count(mask.text.begin(), mask.text.end(), '\0'), 31);

    struct Case {
        const char* id;
        int type;
        int64_t value;
    } cases[] = {
        {".15.0", MyVarValue::INT32, 0x021205}, {".14.3.1.0", MyVarValue::INT8, 0x24},
        {".14.1.2.0", MyVarValue::INT8, 1},     {".14.2.2.0", MyVarValue::INT8, 0},
        {".10.3.12.0", MyVarValue::INT8, 2},    {".10.3.13.0", MyVarValue::INT8, 0},
        {".13.0", MyVarValue::INT8, 1},         {".22.0", MyVarValue::INT8, 9},
        {".17.0", MyVarValue::INT8, -1},        {".1.0", MyVarValue::INT16, 293},
    };
    // The id is streamed into each failure so that a mismatch names its case.
    for (const Case& c : cases) {
        MyVarValue v = poller_read_var(c.id);
        EXPECT_EQ(v.status, VAR_OK) << c.id;
        EXPECT_EQ(v.type, c.type) << c.id;
        EXPECT_EQ(v.value, c.value) << c.id;
    }
    // an empty timeslot and a channel that is no media-processor channel read "{}"
    EXPECT_EQ(poller_read_var(".10.2.3.0").text, "{}");
    EXPECT_EQ(poller_read_var(".10.1.3.0").text, "{}");
    // settings, short configuration, status and statistics of a channel
    EXPECT_EQ(poller_read_var(".10.255.1.0").text, "{\"column\":1}");
    // The short form carries pcmCode and the name from getTypeName, not the getSettings override.
    EXPECT_EQ(poller_read_var(".10.255.2.0").text, "{\"pcmCode\":0,\"type\":\"cols\"}");
    EXPECT_EQ(poller_read_var(".10.255.3.0").text, "{\"column\":3}");
    EXPECT_EQ(poller_read_var(".10.255.5.0").text, "{\"column\":5}");
    EXPECT_EQ(poller_read_var(".11.1.2.0").text, "{}");   // channel 256, timeslot 255: none

    MyVarValue mib = poller_read_var(".4.0");
    // Only the length is checked here; the next test compares the Get answer for .4.0 against it.
    EXPECT_EQ(mib.text.size(), 997u);
    {
        MutexLock lock(channel_table_mutex);
        // The channels live on this test's stack, so their slots are emptied before the objects go
        // out of scope.
        channel_table[0] = channel_table[254] = nullptr;
    }
}

TEST_F(Requests, AGetAnswersWhatFitsInByteWiseOrder)
{
    // 250 IDs of 7 answer bytes each: 145 fit into 1020 bytes
    MyVarIdList ids;
    // 206 ids under .11 and 44 under .12 make 250 distinct ids; the size check catches any that
    // collapse into one.
    for (int k = 1; k <= 206; k++)
        ids.insert(".10." + std::to_string(k) + ".11.0");
    for (int k = 1; k <= 44; k++)
        ids.insert(".10." + std::to_string(k) + ".12.0");
    ASSERT_EQ(ids.size(), 250u);
    uint8_t body[2048];
    // serialize writes the ids in the list's own iteration order, which the answer must follow.
    int n = ids.serialize(body, sizeof body);
    ASSERT_GT(n, 0);
    Answers a = ask("00 09 " + to_hex(body, size_t(n)));
    ASSERT_EQ(a.size(), 1u);
    Bytes p = hex(a[0]);
    MyVarStatusValueList got;
    // The first two answer bytes are skipped before the status-value list is parsed.
    ASSERT_EQ(got.parse(p.data() + 2, int(p.size()) - 2), 0);
    // 145 entries of 7 bytes take 1015 bytes; a 146th entry would need 1022, which is over 1020.
    EXPECT_EQ(got.size(), 145u);
    // The answer keeps the first 145 ids in the list's iteration order, not in insertion order.
    auto expected = ids.begin();
    for (const auto& entry : got)
        EXPECT_EQ(entry.first, *expected++);
    // the mib alone fits
    a = ask("00 0A 04 00");
    ASSERT_EQ(a.size(), 1u);
    // The two-byte header plus 1003 bytes, which is six more than the 997 bytes of the .4.0 text.
    EXPECT_EQ(hex(a[0]).size(), 2u + 1003u);
}

TEST_F(Requests, SetWritesAndAnswersStatuses)
{
    EXPECT_EQ(ask("01 02 0D 00 00 00"), Answers{"81 02 0D 00 00"});
    // The Set of .13.0 writes tdm0_mode.
    EXPECT_EQ(tdm0_mode.load(), 0);
    EXPECT_EQ(ask("01 03 0D 00 02 00 00 00 00"), Answers{"81 03 0D 00 03"});
    // .6.0 introduces the controller: the summary leaves 255, the NTP server follows
    EXPECT_EQ(ask("01 10 06 00 04 0A 00 31 30 2E 39 2E 30 2E 31"), Answers{"81 10 06 00 00"});
    EXPECT_EQ(device_setting(&DeviceSettings::SWAddress), "10.9.0.1");
    EXPECT_EQ(device_setting(&DeviceSettings::ntpServer), "10.9.0.1");
    EXPECT_EQ(varStore.summary(), 0);
    // several entries, answered in byte-wise ID order: .14.2.1.0 before .9.0 (read-only)
    EXPECT_EQ(ask("01 11 09 00 04 02 00 0E 02 01 00 00 05"), Answers{"81 11 0E 02 01 00 00 09 00 02"});
    // The .14.2.1.0 entry is written even though .9.0 in the same request is refused.
    EXPECT_EQ(e1num[1].load(), 5);
}

TEST_F(Requests, ARepeatedSetWithin2500MsIsAnsweredFromTheCache)
{
    const std::string set0 = "01 07 0D 00 00 00", set1 = "01 07 0D 00 00 01";
    EXPECT_EQ(ask(set0), Answers{"81 07 0D 00 00"});
    // Marks tdm0_mode so that a second execution of the Set would show.
    tdm0_mode = 5;
    clock_ms += 1000;
    // Same sequence byte, a new value, 1000 ms later: the earlier answer comes back and nothing
    // runs.
    EXPECT_EQ(ask(set1), Answers{"81 07 0D 00 00"});
    EXPECT_EQ(tdm0_mode.load(), 5) << "executed twice";
    EXPECT_TRUE(log.contains("duplicate request 7 (1000 ms)"));
    clock_ms += 1500;   // 2500 ms after the answer
    // At 2500 ms the cache no longer applies, and the Set writes 1.
    EXPECT_EQ(ask(set1), Answers{"81 07 0D 00 00"});
    EXPECT_EQ(tdm0_mode.load(), 1);
    // one cache entry per id, whatever answered it
    EXPECT_EQ(ask("00 08 01 00"), Answers{"80 08 01 00 00 01 25 01"});
    clock_ms += 1000;
    // A Set that reuses the Get's sequence byte within the window gets the Get's answer. tdm0_mode
    // stays 1 even though this Set asked for 0.
    EXPECT_EQ(ask("01 08 0D 00 00 00"), Answers{"80 08 01 00 00 01 25 01"});
    EXPECT_EQ(tdm0_mode.load(), 1);
}

TEST_F(Requests, ControlRequests)
{
    const uint8_t revision[4] = {1, 2, 3, 4};
    // These bytes appear in the answer to the 7D sub-command.
    memcpy(firmwareRevision, revision, 4);
    EXPECT_EQ(ask("03 7D 01"), Answers{"83 7D 01 02 03 04"});
    // other sub-commands, a reboot with another code or none: no answer
    EXPECT_EQ(ask("03 09 05 DE AD BE EE"), Answers{});
    EXPECT_EQ(ask("03 09 05 DE AD BE"), Answers{});
    EXPECT_EQ(ask("03 09 02"), Answers{});
    EXPECT_EQ(ask("03 09"), Answers{});
    // Zeroed again because the global outlives the test.
    memset(firmwareRevision, 0, 4);
}

TEST_F(Requests, MalformedAndUnknownRequestsAreLoggedAndNotAnswered)
{
    struct Case {
        const char* packet;
        const char* logged;
    } cases[] = {
        {"00 01 01", "Invalid variable list in Get request"},
        {"01 01 0D 00 07 00", "Invalid variable list in Set request"},
        {"01 01 0D 00 04 01 00", "Invalid variable list in Set request"},   // length word 1
        {"05 01 00", "Unknown request received: 5"},
    };
    for (const Case& c : cases) {
        // Cleared so that each case's check sees only its own log lines.
        log.clear();
        EXPECT_EQ(ask(c.packet), Answers{}) << c.packet;
        EXPECT_TRUE(log.contains(c.logged)) << c.packet;
    }
    // None of the rejected Set requests changed tdm0_mode.
    EXPECT_EQ(tdm0_mode.load(), 1);
}

TEST_F(Requests, ABusyQueueDropsRequestsUnexecuted)
{
    // Ten queued answers fill the transmit queue.
    for (int i = 0; i < 10; i++)
        link.queueAnswer(std::string("\x80") + char(0x40 + i));
    // Written raw because no byte needs escaping; the check 0x0E is 01^02^0D.
    uint8_t frame[] = {0x01, 0x02, 0x0D, 0x00, 0x00, 0x00, 0x0E, 0x7E};
    link.receive(frame, sizeof frame);
    EXPECT_TRUE(log.contains("--> tx queue busy"));
    EXPECT_EQ(tdm0_mode.load(), 1);
    // The dropped Set added no answer, so the queue still holds exactly the ten.
    EXPECT_EQ(link.queueLength(), 10u);
    // Once the queue is drained, the same Set is executed and answered.
    answers();
    EXPECT_EQ(ask("01 02 0D 00 00 00"), Answers{"81 02 0D 00 00"});
}

TEST_F(Requests, WriteChecks)
{
    struct Case {
        const char* id;
        MyVarValue value;
        // strict refuses a value whose type differs from the variable's, such as INT32 for the
        // INT8 .13.0. Non-strict accepts that INT32 but still refuses a string.
        bool strict;
        int status;
    } cases[] = {
        {".99.0", MyVarValue(MyVarValue::INT8, 0), true, VAR_NOT_FOUND},
        {".1.0", MyVarValue(MyVarValue::INT16, 0), true, VAR_ACCESS_DENIED},
        {".13.0", MyVarValue(MyVarValue::INT32, 0), true, VAR_WRONG_TYPE},
        {".13.0", MyVarValue(MyVarValue::INT32, 0), false, VAR_OK},
        {".13.0", MyVarValue(std::string("0")), false, VAR_WRONG_TYPE},
        {".6.0", MyVarValue(MyVarValue::INT8, 0), false, VAR_WRONG_TYPE},
        {".10.0", MyVarValue(MyVarValue::INT8, 0), false, VAR_WRONG_TYPE},   // a TABLE row
        {".30.3.1.0", MyVarValue(std::string("1")), true, VAR_OK},           // no effect
        {".11.0", MyVarValue(std::string("10.0.0.1\noption x")), true, VAR_ERROR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(poller_write_var(c.id, c.value, c.strict), c.status) << c.id << " strict " << c.strict;
    // The refused .11.0 value, which has an embedded line, left dns empty.
    EXPECT_EQ(device_setting(&DeviceSettings::dns), "");
}

TEST_F(Requests, MasterAndSyncChannelReachTheMediaProcessorOnlyWhenItIsReady)
{
    MspSimFixture msp;
    // While the processor is not ready, writes are accepted and read back but send no clock
    // command.
    msp_ready = false;
    EXPECT_EQ(poller_write_var(".16.0", MyVarValue(MyVarValue::INT8, 3), true), VAR_OK);
    EXPECT_EQ(poller_write_var(".17.0", MyVarValue(MyVarValue::INT8, 7), true), VAR_OK);
    EXPECT_TRUE(front_end::clock_commands(*msp.sim).empty());
    EXPECT_EQ(poller_read_var(".16.0").value, 3);
    EXPECT_EQ(poller_read_var(".17.0").value, 7);
    // While ready, each of the three writes sends one command; the commands are checked in order
    // below.
    msp_ready = true;
    poller_write_var(".16.0", MyVarValue(MyVarValue::INT8, 2), true);
    poller_write_var(".16.0", MyVarValue(MyVarValue::INT8, 0), true);
    poller_write_var(".17.0", MyVarValue(MyVarValue::INT8, 9), true);
    msp_ready = false;
    EXPECT_EQ(front_end::clock_commands(*msp.sim), (std::vector<std::string>{"ntg 1 2", "ntg 0 0", "nt recovery 255"}));
    EXPECT_EQ(msp_sync_channel.load(), 9);
    // Resets the device state that the writes left behind.
    comcerto_device_reset();
}

}  // namespace
