// Media settings, status, statistics, QoS alarms and destruction of the
// media-processor channel base.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

#include "board/var_store.h"
#include "core/event_queue.h"
#include "core/scheduler.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "support/msp_sim_fixture.h"
#include "support/test_channel.h"

namespace {

// Fills a fresh hash with the channel's settings and returns its JSON text, so rows can be
// compared with an expected string.
std::string settings_of(const ComcertoChannel& c)
{
    JsonValue out;
    out.kind = JSON_HASH;
    c.getSettings(out);
    return out.toString();
}

// Counts the voice-options calls the settings trigger.
class CountingChannel : public TestChannel {
public:
    using TestChannel::TestChannel;
    // Counts instead of sending, so a test sees how many times a settings change asks for voice
    // options without any traffic for them.
    int setVoiceOptions() override
    {
        voiceOptions++;
        return 0;
    }
    int voiceOptions = 0;
};

// Clears the shared variable store and leaves standalone mode, so alarms and status published by
// one test are not seen by the next.
void reset_store()
{
    standaloneMode = false;
    varStore.reset();
}

// Reads one alarm level's set of raised keys under the store's mutex; any n other than 1 gives
// level 2.
std::set<std::string> level(int n)
{
    MutexLock lock(varStore.mutex);
    return n == 1 ? varStore.level1 : varStore.level2;
}

// Each row is applied to the same channel in turn, so a row also shows that
// what the one before it set is gone when its key is absent.
TEST(ChannelSettingsTest, EveryKeyReadAndWrittenBack)
{
    // Each row pairs the settings applied with the keys getSettings is expected to write back
    // beyond the base ones and "type".
    struct Row {
        const char* settings;
        const char* written;   // getSettings without "type"
    };
    // Keys written back on every row whatever the settings were, placed first in the expected
    // text.
    const std::string base = R"("RTCPen":true,"pcmCode":0,"rx-agc":false,"tx-agc":false)";
    const Row rows[] = {
        {"{}", R"({"rx-gain":"0.0","tx-gain":"0.0"})"},
        {R"({"pcmCode":5,"rx-gain":"2.5","tx-gain":"-3.14"})", R"({"pcmCode":1,"rx-gain":"2.5","tx-gain":"-3.1"})"},
        // absent keys take their defaults, not the last value
        {R"({"tx-agc":true})", R"({"tx-agc":true,"rx-gain":"0.0","tx-gain":"0.0"})"},
        {R"({"pcmCode":"1","rx-gain":"9","tx-gain":"-20"})", R"({"rx-gain":"6.0","tx-gain":"-14.0"})"},
        {R"({"rx-gain":3,"tx-gain":"abc","rx-agc":1,"RTCPen":false})",
         R"({"rx-gain":"0.0","tx-gain":"0.0","RTCPen":false})"},
        {R"({"QoSmonitor":[1,2,3,4,5,6,7,8]})", R"({"QoSmonitor":[1,2,3,4,5,6,7],"rx-gain":"0.0","tx-gain":"0.0"})"},
        {R"({"QoSmonitor":[1,2,3,4,5,6]})", R"({"rx-gain":"0.0","tx-gain":"0.0"})"},
        {R"({"QoSmonitor":[9,8,"x",4,5,6,7]})", R"({"rx-gain":"0.0","tx-gain":"0.0"})"},
        {R"({"rtp-ttl":64,"rtcp-ttl":128,"rtp-dscp":46,"rtcp-dscp":26})",
         R"({"rtp-ttl":64,"rtp-dscp":46,"rtcp-dscp":26,"rx-gain":"0.0","tx-gain":"0.0"})"},
        {R"({"jbmin":40,"jbmax":300,"jbinit":60,"jbap":5000})",
         R"({"jbmin":40,"jbmax":300,"jbinit":60,"jbap":5000,"rx-gain":"0.0","tx-gain":"0.0"})"},
        // a preset leaves the four values alone, whatever the keys say
        {R"({"flags":2,"jbmin":10,"jbmax":20})",
         R"({"flags":2,"jbmin":40,"jbmax":300,"jbinit":60,"jbap":5000,"rx-gain":"0.0","tx-gain":"0.0"})"},
        {R"({"flags":0})", R"({"rx-gain":"0.0","tx-gain":"0.0"})"},
        // "t38" is written back only for a channel that may switch to T.38
        {R"({"t38":4660})", R"({"rx-gain":"0.0","tx-gain":"0.0"})"},
    };
    TestChannel c(4);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.settings);
        c.setSettings(json_of(row.settings));
        // Skipping the first character of row.written drops its opening brace, so base is spliced
        // in front: "{}" row becomes {base,"rx-gain":"0.0","tx-gain":"0.0"}.
        JsonValue expected = json_of(("{" + base + "," + std::string(row.written + 1)).c_str());
        expected["type"].setString("test");
        EXPECT_EQ(settings_of(c), expected.toString());
    }
    // The last row's t38 value was stored even though it was not written back.
    EXPECT_EQ(c.t38Options, 4660u);
    // With T.38 allowed the stored value now appears; an empty settings object then restores the
    // constructor's value and hides the key again.
    c.t38Allowed = true;
    EXPECT_NE(settings_of(c).find(R"("t38":4660)"), std::string::npos);
    c.setSettings(json_of("{}"));
    EXPECT_EQ(c.t38Options, 0xA0300u);
    EXPECT_EQ(settings_of(c).find("t38"), std::string::npos);
}

TEST(ChannelSettingsTest, MembersBehindTheSettings)
{
    // One bad QoS entry turns monitoring off but keeps the thresholds parsed before it; the third
    // slot was "x" and reads 0.
    TestChannel c(4);
    c.setSettings(json_of(R"({"QoSmonitor":[9,8,"x",4,5,6,7],"rx-gain":"-2.25"})"));
    EXPECT_FALSE(c.qosMonitor);
    EXPECT_EQ(c.qosThresholds[0], 9);   // values before the bad one stay
    EXPECT_EQ(c.qosThresholds[1], 8);
    EXPECT_EQ(c.qosThresholds[2], 0);
    EXPECT_FLOAT_EQ(c.rxGain, -2.25f);

    // Setting a preset first and then flags 0 with only jbmin shows the others falling back: jbMax
    // reads 200, not a preset value.
    c.setSettings(json_of(R"({"flags":7})"));
    c.setSettings(json_of(R"({"flags":0,"jbmin":5})"));
    EXPECT_EQ(c.jbMin, 5);
    EXPECT_EQ(c.jbMax, 200);
}

TEST(ChannelSettingsTest, ConstructorDefaults)
{
    TestChannel c(9);
    EXPECT_EQ(c.timeslot, 9);
    EXPECT_EQ(c.channelId, -1);
    EXPECT_EQ(c.connectionType, MSP_CONN_VOICE);
    EXPECT_EQ(c.t38Options, 0xA0300u);
    EXPECT_EQ(c.amrMode, 7);
    EXPECT_EQ(c.toneControl, 1);
    EXPECT_EQ(c.countryCode, 12);
    EXPECT_EQ(c.rtpTtl, 128);
    EXPECT_EQ(c.playFd, -1);
    EXPECT_EQ(c.statistics.kind, JSON_HASH);
    EXPECT_EQ(c.rtp.channel, -1);
    EXPECT_EQ(c.rtp.code, EV_RTP_PARAMETERS);
    EXPECT_EQ(c.rtp.tx_event_pt, 101);
    EXPECT_EQ(c.rtp.amr_flags, 0xFFu);
    // Pairs of payload-map index and expected entry; these nine are the only entries not 0xFF.
    const int tx[][2] = {{0, 13}, {1, 127}, {4, 0}, {5, 8}, {6, 4}, {7, 15}, {8, 18}, {9, 2}, {11, 3}};
    int set = 0;
    for (int i = 0; i < MSP_PAYLOAD_MAP_SIZE; i++) {
        EXPECT_EQ(c.rxPayloadMap[i], 0xFF);
        if (c.payloadMap[i] != 0xFF)
            set++;
    }
    EXPECT_EQ(set, 9);
    for (const auto& p : tx)
        EXPECT_EQ(c.payloadMap[p[0]], p[1]);
}

class ChannelSettingsSimTest : public ::testing::Test, public MspSimFixture {
protected:
    // The connection counter is shared across tests, so each test starts it at zero before opening
    // connections.
    void SetUp() override { msp_open_connections = 0; }

    // Returns the commands the simulator saw and clears its log, so each call shows only what was
    // sent since the previous call.
    std::vector<MspSimCommand> sent()
    {
        auto log = sim->commands();
        sim->clear_commands();
        return log;
    }
    static std::vector<uint16_t> fcs(const std::vector<MspSimCommand>& log)
    {
        std::vector<uint16_t> out;
        for (const auto& c : log)
            out.push_back(c.fc);
        return out;
    }
    LogCapture logs;
};

void set_addresses(ComcertoChannel& c)
{
    // The channel's address fields are reinterpreted as IPv4; the local port 10008 later shows up
    // as RTCP source port 10009.
    auto& l = reinterpret_cast<sockaddr_in&>(c.rtp.local_addr);
    auto& r = reinterpret_cast<sockaddr_in&>(c.rtp.remote_addr);
    l.sin_family = r.sin_family = AF_INET;
    inet_pton(AF_INET, "10.0.0.2", &l.sin_addr);
    inet_pton(AF_INET, "10.0.0.9", &r.sin_addr);
    l.sin_port = htons(10008);
    r.sin_port = htons(4000);
}

// What a settings change sends depends on the connection and the stream.
TEST_F(ChannelSettingsSimTest, ChangesReachTheMediaProcessorOnlyWhenConnected)
{
    CountingChannel c(4);
    // Before a connection exists, settings only change members: no command is sent and voice
    // options are never asked for.
    c.setSettings(json_of(R"({"rx-gain":"2.5","rx-agc":true,"rtp-ttl":5,"flags":3,"pcmCode":1})"));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(c.voiceOptions, 0);

    ASSERT_GE(test_open_connection(c), 0);
    set_addresses(c);
    c.streamRunning = true;
    // Discards the commands sent while opening the connection so the first row sees only its own.
    sent();

    struct Row {
        const char* settings;
        std::vector<uint16_t> fcs;
        int voiceOptions;
    };
    const Row rows[] = {
        // the same settings again: nothing changes, nothing is sent
        {R"({"rx-gain":"2.5","rx-agc":true,"rtp-ttl":5,"flags":3,"pcmCode":1})", {0x80D3}, 0},
        // every absent key falls back: agc, gain, ttl, jitter buffer, pcm law
        {"{}", {0x80D1, 0x8005, 0x80D3, 0x9000, 0x8090}, 1},
        // bit 8 alone waits for the next stream start
        {R"({"flags":256})", {0x80D3}, 0},
        {R"({"flags":16})", {0x80D3}, 1},
        {R"({"flags":16,"jbmax":250})", {0x80D3, 0x8090}, 0},
        {R"({"RTCPen":false,"rtcp-dscp":10})", {0x80A0, 0x80D3, 0x9000, 0x8090}, 1},
    };
    // Rows run in order on one channel, so each row's commands come from the difference against
    // the previous row's settings.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.settings);
        c.voiceOptions = 0;
        c.setSettings(json_of(row.settings));
        EXPECT_EQ(fcs(sent()), row.fcs);
        EXPECT_EQ(c.voiceOptions, row.voiceOptions);
    }

    MspSimChannel state;
    // After the last row the simulator's copy reflects defaults restored by "{}" and the RTCP
    // entry uses local port + 1.
    ASSERT_TRUE(sim->channel(static_cast<uint16_t>(c.channelId), state));
    EXPECT_EQ(state.rx_gain, 0);
    EXPECT_EQ(state.jb_max, 200);
    ASSERT_EQ(state.ip.count(1), 1u);
    EXPECT_EQ(state.ip[1].dscp, 10);
    EXPECT_EQ(state.ip[1].src_port, 10009);
}

TEST_F(ChannelSettingsSimTest, NoJitterBufferOrVoiceOptionsWithoutAConnection)
{
    CountingChannel c(4);
    // Even a flags value with bits that trigger voice options and jitter buffer updates sends
    // nothing without a connection.
    c.setSettings(json_of(R"({"flags":17})"));
    EXPECT_EQ(c.voiceOptions, 0);
    EXPECT_TRUE(sent().empty());
}

TEST(ChannelStatusTest, QosAlarmsFollowMonitoringStreamAndRtcp)
{
    reset_store();
    TestChannel c(5);
    // Builds an alarm key; the rows below show bit k of the alarm word mapping to key 11 + k, e.g.
    // 0x09 sets bits 0 and 3, giving keys 11 and 14.
    auto a = [](int n) { return ".10.6." + std::to_string(n) + ".0"; };

    c.setQosAlarms(0x09);   // monitoring off: stored, nothing published
    EXPECT_EQ(c.qosAlarmRequest, 0x09u);
    EXPECT_TRUE(varStore.alarmChanges.empty());

    c.streamRunning = true;
    c.setSettings(json_of(R"({"QoSmonitor":[1,2,3,4,5,6,7]})"));   // republishes the stored bits
    EXPECT_EQ(level(2), (std::set<std::string>{a(11), a(14)}));
    // 0x22 sets bits 1 and 5: bit 1 is raised at level 1 and bit 5 at level 2, while the previous
    // bits 0 and 3 are cleared.
    c.setQosAlarms(0x22);
    EXPECT_EQ(level(1), (std::set<std::string>{a(12)}));
    EXPECT_EQ(level(2), (std::set<std::string>{a(16)}));
    c.setQosAlarms(0x40);   // above bit 5: kept, never published
    EXPECT_TRUE(level(1).empty());
    EXPECT_TRUE(level(2).empty());
    // The change map is keyed, so keys 11, 12, 14 and 16 give four entries; key 14's last change
    // was its clearing.
    EXPECT_EQ(varStore.alarmChanges.size(), 4u);
    EXPECT_EQ(varStore.alarmChanges[a(14)].value, 0);

    varStore.reset();
    // With RTCP off, bit 0 alone publishes nothing, but bit 5 in 0x21 still does.
    c.setSettings(json_of(R"({"QoSmonitor":[1,2,3,4,5,6,7],"RTCPen":false})"));
    c.setQosAlarms(0x01);
    EXPECT_TRUE(varStore.alarmChanges.empty());
    c.setQosAlarms(0x21);
    EXPECT_EQ(level(2), (std::set<std::string>{a(16)}));
    c.setSettings(json_of(R"({"QoSmonitor":[1,2,3,4,5,6]})"));   // monitoring off clears
    EXPECT_TRUE(level(2).empty());
    varStore.reset();
}

TEST(ChannelStatusTest, StatusIsPublishedOnChangeOnlyAndNotForVirtualChannels)
{
    reset_store();
    TestChannel c(7);
    // Setting a status member publishes the whole status as one JSON string under the channel's
    // key.
    c.secure.set(true);
    {
        MutexLock lock(varStore.mutex);
        ASSERT_EQ(varStore.values.count(".10.8.3.0"), 1u);
        EXPECT_EQ(varStore.values[".10.8.3.0"].type, MyVarValue::STRING);
        EXPECT_EQ(varStore.values[".10.8.3.0"].text, R"({"secure":true})");
    }
    varStore.reset();
    // Setting the same value again, and setting the empty codec status, publish nothing; only a
    // real change does.
    c.secure.set(true);
    c.codecStatus.set("");
    EXPECT_TRUE(varStore.values.empty());
    c.codecStatus.set("PCMA");
    EXPECT_EQ(varStore.values.count(".10.8.3.0"), 1u);

    varStore.reset();
    // A channel built with timeslot 1005 publishes nothing, even when asked directly.
    TestChannel v(1005);
    v.secure.set(true);
    v.publishStatus();
    EXPECT_TRUE(varStore.values.empty());
    varStore.reset();
}

TEST(ChannelStatusTest, StatisticsMergeIntoAHashOnly)
{
    TestChannel c(1);
    c.statistics["RTPinfo"] = json_of("[1,2]");
    c.statistics["RTCPstat"] = json_of("[3]");
    JsonValue out = json_of(R"({"RTPinfo":"mine"})");
    // Keys already in the target keep their value and only missing ones are added; a non-hash
    // target is left untouched.
    c.getStatistics(out);
    EXPECT_EQ(out.toString(), json_of(R"({"RTPinfo":"mine","RTCPstat":[3]})").toString());
    JsonValue array = json_of("[]");
    c.getStatistics(array);
    EXPECT_TRUE(array.items.empty());
    EXPECT_TRUE(array.members.empty());
}

TEST(ChannelStatusTest, RaisedEventsComeFromTheChannel)
{
    // The global queue is swapped for a private one and restored afterwards so other tests keep
    // theirs.
    std_queue_t* saved = event_queue;
    ASSERT_EQ(std_queue_create(&event_queue, 8), 0);
    TestChannel c(12);
    // The event is created with channel -1; raiseEvent stamps the channel's timeslot, 12 here,
    // before queueing it.
    c.raiseEvent(new channel_event_t(-1, EV_HANGUP));
    std::unique_ptr<channel_event_t> e(std_queue_dequeue(event_queue));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->channel, 12);
    EXPECT_EQ(e->code, EV_HANGUP);
    std_queue_destroy(&event_queue);
    event_queue = saved;
}

// An injectable clock for the "arp" timer.
timespec arp_now{1000, 0};
// Clock hook for the scheduler; always reports arp_now so the test decides when timers are due.
int arp_clock(timespec* ts)
{
    *ts = arp_now;
    return 0;
}

int fired = 0;
void count_fire(void*) { fired++; }
void count_answer(const uint8_t*, int, void*) { fired++; }

// Deleting a channel leaves nothing that could call back into it.
TEST_F(ChannelSettingsSimTest, DeletionCancelsTimerCommandsAndPlayback)
{
    // The scheduler and its clock are replaced for this test and restored at the end.
    sched_set_clock(arp_clock);
    sched_t* saved = main_scheduler;
    ASSERT_EQ(sched_create(&main_scheduler, "test"), 0);

    auto c = std::make_unique<TestChannel>(3);
    int id = test_open_connection(*c);
    ASSERT_GE(id, 0);
    c->secure.set(true);
    // The timer is stored in the channel's own timer id, so deleting the channel can cancel it.
    ASSERT_EQ(sched_add_timer(main_scheduler, "arp", 300, count_fire, nullptr, &c->arpTimer.id), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    c->playFd = fds[0];
    c->playing = true;
    // Delays the simulator's answer to the play command so the transaction is still pending when
    // the channel is deleted.
    sim->add_fault({MspSimFault::Delay, 0x9403, -1, 0, 50});
    MspMessage block(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, 0x9403, 12 + 16);
    // Offset 16 carries 1 and offset 18 the data length 16, matching the play block layout tested
    // in the tones file.
    block.u16(16, 1).u16(18, 16);
    c->playTransaction = c->PassThruAsync(block.data(), block.size(), count_answer, nullptr);
    ASSERT_GE(c->playTransaction, 0);

    // Destroying the channel must send the destroy command, release the connection and its
    // timeslot mapping, drop pending transactions and close the play descriptor.
    c.reset();
    EXPECT_EQ(sim->count(0x0011), 1u);   // SUPVSR_DESTROY_CHANNEL
    EXPECT_EQ(msp_open_connections, 0);
    EXPECT_EQ(msp_channel_timeslot[id], MSP_CHANNEL_UNMAPPED);
    EXPECT_EQ(msp_pending_transactions(), 0u);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);   // the sound file is closed
    // Moving the clock well past the timer's interval and pumping past the delayed answer shows
    // neither callback runs.
    arp_now.tv_sec += 10;
    sched_run(main_scheduler);
    EXPECT_EQ(fired, 0);
    pump_for(100);
    EXPECT_EQ(fired, 0);
    close(fds[1]);

    sched_destroy(&main_scheduler);
    main_scheduler = saved;
    sched_set_clock(nullptr);
}

TEST_F(ChannelSettingsSimTest, FailedTeardownIsLoggedAndTheChannelStillGoes)
{
    auto c = std::make_unique<TestChannel>(3);
    ASSERT_GE(test_open_connection(*c), 0);
    // Makes the simulator answer the destroy command with status 5, which the channel logs as
    // result -5 and still finishes deleting.
    sim->add_fault({MspSimFault::Status, 0x0011, -1, 0x0005});
    c.reset();
    EXPECT_TRUE(logs.contains("ts 3: FC_SUPVSR_DESTROY_CHANNEL failed (result=-5)"));
    EXPECT_TRUE(logs.contains("ts 3: destroyConnection() failed (result=-5)"));
}

}  // namespace
