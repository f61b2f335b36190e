// The RTP stream channel against the simulated media processor on a real
// kernel network (support/net_namespace.h: eth0 10.1.1.1, its peer 10.1.1.2
// a permanent neighbour) with a virtual clock: the codec table, the
// parameters it builds for each form of "dest" and "mk", what makes it
// rebuild, and the supervision with its timings and alarm variables.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "board/module.h"
#include "board/var_store.h"
#include "core/channel_table.h"
#include "core/dispatch.h"
#include "core/event_queue.h"
#include "core/scheduler.h"
#include "lines/rtp_stream.h"
#include "modules/em01.h"
#include "msp/comcerto_device.h"
#include "msp/msp_indications.h"
#include "msp/wire/function_codes.h"
#include "platform/paths.h"
#include "support/file_text.h"
#include "support/log_capture.h"
#include "support/msp_sim_fixture.h"
#include "support/net_namespace.h"

namespace {

// The timeslot every test in this file uses unless it passes another; the alarm variable names are
// built from it as well.
constexpr int TS = 3;
// The SRTP master key the tests splice in wherever a case says KEY. It is 60 characters long,
// which is why "KEY0" produces the log text for 61 characters.
const char* const KEY = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDD";

// The virtual time in milliseconds, read by the scheduler through rtp_virtual_clock. SetUp starts
// it at 1000000, and only advance moves it.
int64_t rtpClockMs = 0;
// The clock hook passed to sched_set_clock. It splits the millisecond count into seconds and
// nanoseconds. For example, 1000001 ms gives tv_sec 1000 and tv_nsec 1000000.
int rtp_virtual_clock(timespec* ts)
{
    ts->tv_sec = rtpClockMs / 1000;
    ts->tv_nsec = (rtpClockMs % 1000) * 1000000;
    return 0;
}

std::string address_text(const sockaddr_storage& a)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
    else if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    // The port is read from the family's own structure and converted from network byte order.
    int port = a.ss_family == AF_INET    ? ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port)
               : a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port)
                                         : 0;
    return std::string(text) + "/" + std::to_string(port);
}

// Each test drives one RTPStream through the real dispatch path and the shared event queue, with
// the simulated media processor from MspSimFixture answering its commands.
class RtpStreamTest : public testing::Test, public MspSimFixture {
protected:
    void SetUp() override
    {
        // Building the namespaces needs root, so without it every test is skipped. TearDown then
        // finds built false and undoes nothing.
        if (!NetNamespaces::usable())
            GTEST_SKIP() << "network namespaces need root";
        net.build();
        if (HasFatalFailure())
            return;
        built = true;
        net.sh(net.here, "ip neigh replace 10.1.1.2 lladdr 02:00:00:00:00:02 dev eth0 nud permanent && "
                         "ip -6 neigh replace 2001:db8:1::2 lladdr 02:00:00:00:00:02 dev eth0 nud permanent");
        // The clock is set before the scheduler is created, so every timer is measured from the
        // virtual start.
        rtpClockMs = 1000000;
        sched_set_clock(&rtp_virtual_clock);
        sched_create(&main_scheduler, "main scheduler");
        std_queue_create(&event_queue, 256);
        msp_indications_reset();
        msp_set_indication_handler(msp_process_indication);
        standaloneMode = false;
        varStore.reset();
        char dir[] = "/tmp/linegw-rtp-XXXXXX";
        // mkdtemp fills in the XXXXXX in place. Copying the result into root keeps the name after
        // the local array goes out of scope.
        root = mkdtemp(dir);
        platform_set_root(root);
    }
    void TearDown() override
    {
        if (!built)
            return;
        // Channels are deleted first, then drain() runs before the queue is destroyed, so whatever
        // the deletions left queued is not left in a queue that no longer exists.
        for (auto& c : channel_table) {
            delete c;
            c = nullptr;
        }
        drain();
        // Only ModulePortLevelsAndLed puts a module in slot 0. The atomic exchange leaves the slot
        // empty for the next test either way.
        delete moduleTable[0].exchange(nullptr);
        msp_indications_reset();
        std_queue_destroy(&event_queue);
        sched_destroy(&main_scheduler);
        sched_set_clock(nullptr);
        comcerto_device_reset();
        varStore.reset();
        platform_set_root("");
        (void)!system(("rm -rf " + root).c_str());
    }

    // The channel of ts (made as channel creation makes it) given the
    // settings; true when they made it build its parameters anew.
    bool settings(const std::string& text, int ts = TS)
    {
        // A channel is made only when the timeslot has none. Later calls reuse it, which is how a
        // second set of settings is applied to a running stream.
        if (!channel_table[ts]) {
            MutexLock lock(channel_table_mutex);
            channel_table[ts] = new RTPStream(ts);
        }
        JsonValue v;
        MemDataSource source(text.c_str());
        EXPECT_TRUE(v.parse(source)) << text;
        // The settings go through dispatchEvent as if they came from management. Whatever the
        // channel posts in reply is handled by run_queue.
        dispatch(new JsonEvent_t(ts, EV_CHANNEL_SETTINGS, v));
        // A parameters event in the queue means the channel rebuilt its stream. Settings that only
        // resend options return false.
        return run_queue() > 0;
    }
    RTPStream* stream(int ts = TS) { return dynamic_cast<RTPStream*>(channel_table[ts]); }
    void dispatch(channel_event_t* e)
    {
        MutexLock lock(channel_table_mutex);
        dispatchEvent(e);
    }
    // Dispatches what the channel posted; the number of RTP parameter events.
    int run_queue()
    {
        int params = 0;
        // Events the dispatched events post are taken from the same queue, so the loop runs until
        // nothing more is posted.
        while (channel_event_t* e = std_queue_dequeue(event_queue)) {
            params += e->code == EV_RTP_PARAMETERS;
            dispatch(e);
        }
        return params;
    }
    void advance(int ms)
    {
        // Each pass is one virtual millisecond. advance(800) therefore runs the scheduler 800
        // times, and a timer due at 800 ms fires on the last pass.
        for (int i = 0; i < ms; i++) {
            msp_sim_settle();   // the main loop reads the answers between timers
            rtpClockMs++;
            sched_run(main_scheduler);
            run_queue();
        }
    }
    // Simulates the media processor's monitor report: 1 means RTP is arriving, 0 means it is not.
    void monitor(int rtp) { dispatch(new channel_event_t(TS, EV_RTP_MONITOR, rtp)); }
    std::string status(int ts = TS)
    {
        JsonValue out;
        stream(ts)->getStatus(out);
        return out.toString(0);
    }
    // With TS 3 and column 10, this reads the variable ".10.4.10.0"; the timeslot is shifted by
    // one in the name.
    int alarm(int column) { return varStore.alarmLevel(".10." + std::to_string(TS + 1) + "." + std::to_string(column) + ".0"); }
    // The RTP monitor's last switch: "on/interval".
    std::string lastMonitor()
    {
        std::string out = "none";
        // Only the last RTP monitor command counts, and one shorter than 12 bytes is ignored. The
        // two 16-bit fields at offsets 8 and 10 give "on/interval".
        for (const auto& c : sim->commands())
            if (c.fc == FC_RTP_MONITOR_ENA && c.bytes.size() >= 12)
                out = std::to_string(msp_get_u16(c.bytes.data(), 8)) + "/" +
                      std::to_string(msp_get_u16(c.bytes.data(), 10));
        return out;
    }

    NetNamespaces net;
    bool built = false;
    std::string root;
    LogCapture logs;
};

}  // namespace

TEST_F(RtpStreamTest, CodecsAndTheParametersTheyBuild)
{
    const struct {
        const char* codec;
        // A codec with a negative pt must be refused. The refused cases include "pcmu", so codec
        // names are matched with their case.
        int pt;               // -1: refused
        const char* flags;
        int ptime;            // -1: not set by the stream
        int interleave;
    } cases[] = {
        {"PCMU", 0, "0", -1, 5},         {"GSM", 3, "0", -1, 5},      {"PCMA", 8, "0", -1, 5},
        {"G729", 18, "0", -1, 5},        {"G726-24", 99, "0", -1, 5}, {"iLBC", 102, "0", -1, 5},
        {"AMR", 104, "0", -1, 5},        {"EVRC", 107, "0", 20, 0},   {"EVRCB", 109, "2293760", 80, 1},
        {"EVRC0", 108, "2293760", -1, 5}, {"OPUS", -1, "0", -1, 5},    {"pcmu", -1, "0", -1, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        std::string text = std::string("{\"dest\":\"10.1.1.2:4000\",\"codec\":\"") + c.codec + "\",\"flags\":" +
                           c.flags + ",\"noVAD\":true}";
        bool built = settings(text);
        RTPStream* s = stream();
        // A refused codec posts no parameters event, reports Error with the alarm raised, and
        // leaves no media processor channel, shown by a negative channelId.
        if (c.pt < 0) {
            EXPECT_FALSE(built);
            EXPECT_TRUE(logs.contains(std::string("'") + c.codec + "': unsupported codec"));
            EXPECT_EQ(status(), "{\"alarm\":true,\"codec\":\"\",\"secure\":false,\"state\":\"Error\"}");
            EXPECT_LT(s->channelId, 0);
        } else {
            EXPECT_TRUE(built);
            // Packing both payload types into one integer checks send and receive in a single
            // comparison. For PCMA, 8 on both sides gives 0x0808.
            EXPECT_EQ((s->rtp.tx_pt << 8) | s->rtp.rx_pt, (c.pt << 8) | c.pt);
            EXPECT_EQ(s->rtp.tx_event_pt, -1);
            EXPECT_EQ(address_text(s->rtp.local_addr), "10.1.1.1/10006");
            EXPECT_EQ(address_text(s->rtp.remote_addr), "10.1.1.2/4000");
            // Cases marked -1 leave remote_maxptime to whatever the stream does not set, so it is
            // not checked.
            if (c.ptime > 0) {
                EXPECT_EQ(s->rtp.remote_maxptime, c.ptime);
            }
            EXPECT_EQ(s->rtp.maxinterleave, c.interleave);
            EXPECT_TRUE(s->streamRunning);
            EXPECT_EQ(s->state.get(), "OK");
        }
        // Each case starts from a new channel, so a rebuild in one case cannot hide a refusal in
        // the next.
        MutexLock lock(channel_table_mutex);
        delete channel_table[TS];
        channel_table[TS] = nullptr;
    }
    // No codec at all
    settings("{\"dest\":\"10.1.1.2:4000\"}");
    EXPECT_TRUE(logs.contains("'': unsupported codec"));
}

TEST_F(RtpStreamTest, DestinationsAndKeys)
{
    const struct {
        const char* settings;
        // A null remote means the destination or key must be refused with that log text.
        const char* remote;   // null: refused with the log text
        const char* log;
        bool srtp;
    } cases[] = {
        {"\"dest\":\"10.1.1.2:4000\"", "10.1.1.2/4000", nullptr, false},
        {"\"dest\":\"2001:db8:1::2:4002\"", "2001:db8:1::2/4002", nullptr, false},
        {"\"dest\":\"gateway.example:4000\"", nullptr, "ts 3: cannot resolve 'gateway.example': ", false},
        {"\"dest\":\"10.1.1.2\"", nullptr, "ts 3: '10.1.1.2': no port", false},
        {"\"dest\":\"10.1.1.2:\"", nullptr, "ts 3: '10.1.1.2:': no port", false},
        {"\"dest\":\"10.1.1.2:4x\"", nullptr, "ts 3: '10.1.1.2:4x': no port", false},
        {"\"dest\":\"10.1.1.2:4000\",\"mk\":\"KEY\"", "10.1.1.2/4000", nullptr, true},
        {"\"dest\":\"10.1.1.2:4000\",\"mk\":\"0011\"", nullptr, "ts 3: SRTP master key of 4 characters", false},
        {"\"dest\":\"10.1.1.2:4000\",\"mk\":\"KEY0\"", nullptr, "ts 3: SRTP master key of 61 characters", false},
        {"\"dest\":\"10.1.1.2:4000\",\"mk\":\"0g112233445566778899aabbccddeeff00112233445566778899aabbccdd\"", nullptr,
         "ts 3: SRTP master key of 60 characters", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        std::string text = c.settings;
        // KEY stands in the case text for the real key and is replaced with it before the settings
        // are sent.
        if (size_t k = text.find("KEY"); k != std::string::npos)
            text.replace(k, 3, KEY);
        // A capture local to the case holds only this case's log lines, so an earlier message
        // cannot satisfy the check.
        LogCapture log;
        settings("{\"codec\":\"PCMA\"," + text + "}");
        RTPStream* s = stream();
        if (!c.remote) {
            EXPECT_TRUE(log.contains(c.log));
            EXPECT_EQ(s->state.get(), "Error");
            EXPECT_TRUE(s->alarm.get());
            EXPECT_LT(s->channelId, 0) << "no stream";
        } else {
            EXPECT_EQ(address_text(s->rtp.remote_addr), c.remote);
            EXPECT_EQ(s->rtp.srtp_on, c.srtp ? 1 : 0);
            EXPECT_EQ(s->secure.get(), c.srtp);
            if (c.srtp) {
                EXPECT_EQ(s->rtp.srtp_tag_length, 10);
                // The same master key is used for both directions, and the 60 characters become 30
                // bytes.
                EXPECT_EQ(s->rtp.srtp_local_key, s->rtp.srtp_remote_key);
                EXPECT_EQ(s->rtp.srtp_local_key.size(), 30u);
                EXPECT_EQ(static_cast<uint8_t>(s->rtp.srtp_local_key[29]), 0xDD);
            }
        }
        MutexLock lock(channel_table_mutex);
        delete channel_table[TS];
        channel_table[TS] = nullptr;
    }
    // A key gone bad on a running SRTP stream ends the stream
    settings(std::string("{\"codec\":\"PCMA\",\"dest\":\"10.1.1.2:4000\",\"mk\":\"") + KEY + "\"}");
    ASSERT_TRUE(stream()->secure.get());
    // Replacing a good key with a bad one on a running SRTP stream stops the stream, not just the
    // encryption.
    settings("{\"codec\":\"PCMA\",\"dest\":\"10.1.1.2:4000\",\"mk\":\"abc\"}");
    EXPECT_EQ(stream()->state.get(), "Error");
    EXPECT_LT(stream()->channelId, 0);
    // The same destination without "mk" builds again, so leaving the Error state takes a rebuild
    // and reports a plain stream.
    EXPECT_TRUE(settings("{\"codec\":\"PCMA\",\"dest\":\"10.1.1.2:4000\"}"));
    EXPECT_EQ(stream()->state.get(), "OK");
    EXPECT_FALSE(stream()->secure.get());
}

TEST_F(RtpStreamTest, OnlyStreamKeysRebuildOtherChangesResendTheVoiceOptions)
{
    // The base stream against which each extra key is tested. It is built once before the cases
    // run.
    const std::string base = "\"dest\":\"10.1.1.2:4000\",\"codec\":\"PCMA\",\"noVAD\":true";
    ASSERT_TRUE(settings("{" + base + "}"));
    const struct {
        const char* extra;
        bool rebuild;
    } cases[] = {
        {",\"comment\":\"to the tower\"", false}, {",\"masked\":true", false}, {",\"casPT\":102", false},
        {",\"enCAS\":false", false},              {",\"flags\":1", false},    {",\"flags\":16", false},
        {",\"flags\":32", true},                  {",\"flags\":65536", true}, {",\"flags\":16777216", false},
        {",\"red\":1", true},                     {",\"noVBD\":false", true}, {",\"noVAD\":false", true},
        {",\"codec\":\"PCMU\"", true},            {",\"dest\":\"10.1.1.2:4002\"", true},
        {",\"mk\":\"KEY\"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        std::string extra = c.extra;
        if (size_t k = extra.find("KEY"); k != std::string::npos)
            extra.replace(k, 3, KEY);
        // Only commands sent after this point belong to the case.
        size_t from = sim->commands().size();
        // the key after the base: "codec", "dest" and "noVAD" given twice take the last
        EXPECT_EQ(settings("{" + base + extra + "}"), c.rebuild);
        auto log = sim->commands();
        bool options = false, created = false;
        for (size_t i = from; i < log.size(); i++) {
            options |= log[i].fc == FC_VCEOPT;
            created |= log[i].fc == FC_SUPVSR_CREATE_CHANNEL;
        }
        // Options are sent on every settings change, including one that rebuilds. A change that
        // does not rebuild must also create no channel.
        EXPECT_TRUE(options);
        if (!c.rebuild) {
            EXPECT_FALSE(created);
        }
        // back to the base, which rebuilds when the case did
        EXPECT_EQ(settings("{" + base + "}"), c.rebuild);
        EXPECT_EQ(stream()->state.get(), "OK");
    }
    JsonValue out;
    // The read-back check uses keys the cases left at their base values, plus "lvlIn", which a
    // plain stream on TS 3 does not keep.
    settings("{" + base + ",\"comment\":\"c\",\"red\":2,\"casPT\":96,\"lvlIn\":\"-3\"}");
    stream()->getSettings(out);
    EXPECT_EQ(out["comment"].text, "c");
    EXPECT_EQ(out["red"].integer, 2);
    EXPECT_EQ(out["casPT"].integer, 96);
    // "enCAS" reads back true although this call does not give it.
    EXPECT_EQ(out["enCAS"].boolean, true);
    EXPECT_EQ(out.find("mk"), nullptr);
    EXPECT_EQ(out.find("noVAD"), nullptr);
    EXPECT_EQ(out.find("lvlIn"), nullptr) << "levels belong to E&M module ports";
}

TEST_F(RtpStreamTest, SupervisionTimingsAndAlarms)
{
    const struct {
        const char* codec;
        bool vad;
        // Zero marks codec and VAD combinations whose supervision never checks, so the stream
        // stays OK however long it runs.
        int firstCheckMs;          // 0: no supervision
        const char* monitor;
    } cases[] = {
        {"PCMA", false, 800, "1/500"}, {"PCMU", true, 0, "0/2000"}, {"G729", true, 0, "0/2000"},
        {"AMR", true, 3000, "1/2000"}, {"GSM", true, 3000, "1/2000"}, {"EVRC", false, 800, "1/500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + (c.vad ? " VAD" : ""));
        settings(std::string("{\"dest\":\"10.1.1.2:4000\",\"codec\":\"") + c.codec + "\",\"noVAD\":" +
                 (c.vad ? "false" : "true") + "}");
        EXPECT_EQ(lastMonitor(), c.monitor);
        if (c.firstCheckMs == 0) {
            advance(5000);
            EXPECT_EQ(status(), std::string("{\"alarm\":false,\"codec\":\"") + c.codec +
                                    "\",\"secure\":false,\"state\":\"OK\"}");
        } else {
            // Stopping 1 ms short and then advancing by 1 pins the first check to exactly
            // firstCheckMs.
            advance(c.firstCheckMs - 1);
            EXPECT_EQ(stream()->state.get(), "OK");
            EXPECT_EQ(alarm(10), 0);
            advance(1);
            EXPECT_EQ(status(), std::string("{\"alarm\":true,\"codec\":\"") + c.codec +
                                    "\",\"secure\":false,\"state\":\"LOS\"}");
            EXPECT_EQ(alarm(10), 1);
            // Reports alone move the state both ways: 1 clears LOS and its variable, 0 brings LOS
            // back.
            monitor(1);
            EXPECT_EQ(stream()->state.get(), "OK");
            EXPECT_EQ(alarm(10), 0);
            monitor(0);
            EXPECT_EQ(stream()->state.get(), "LOS");
        }
        MutexLock lock(channel_table_mutex);
        delete channel_table[TS];
        channel_table[TS] = nullptr;
        // The alarm variable must drop with the channel, or the next case would start with it
        // raised.
        EXPECT_EQ(alarm(10), 0) << "a deleted stream clears its alarm";
    }

    // an early report decides: no first check after it
    settings("{\"dest\":\"10.1.1.2:4000\",\"codec\":\"PCMA\",\"noVAD\":true}");
    advance(100);
    // A report 100 ms in decides the state, so the first check at 800 ms raises nothing.
    monitor(1);
    advance(2000);
    EXPECT_EQ(stream()->state.get(), "OK");

    // masked: the variable goes, the state stays
    monitor(0);
    // After the 0 report the variable is raised. Masking then lowers it without changing the
    // state.
    EXPECT_EQ(alarm(10), 1);
    settings("{\"dest\":\"10.1.1.2:4000\",\"codec\":\"PCMA\",\"noVAD\":true,\"masked\":true}");
    EXPECT_EQ(alarm(10), 0);
    EXPECT_EQ(stream()->state.get(), "LOS");
    monitor(1);
    monitor(0);
    // While masked, further reports change nothing in the variable.
    EXPECT_EQ(alarm(10), 0);
    settings("{\"dest\":\"10.1.1.2:4000\",\"codec\":\"PCMA\",\"noVAD\":true}");
    // Unmasking raises the variable again from the state the stream kept.
    EXPECT_EQ(alarm(10), 1);
}

TEST_F(RtpStreamTest, AnUnreachableFarEndIsRemoteHostDown)
{
    settings("{\"dest\":\"10.1.1.77:4000\",\"codec\":\"PCMA\",\"noVAD\":true}");
    // The far end has no neighbour entry, so the stream waits for its next hop instead of running.
    EXPECT_FALSE(stream()->streamRunning) << "the next hop is not known yet";
    advance(2999);
    EXPECT_EQ(stream()->state.get(), "OK");
    // The alarm must have been raised between 3000 and 3399 ms, reported as "Rem. host down" in
    // column 17.
    advance(400);
    EXPECT_EQ(status(), "{\"alarm\":true,\"codec\":\"PCMA\",\"secure\":false,\"state\":\"Rem. host down\"}");
    EXPECT_EQ(alarm(17), 1);
    // the far end answers at last
    net.sh(net.here, "ip neigh replace 10.1.1.77 lladdr 02:00:00:00:00:77 dev eth0 nud permanent");
    // Once the neighbour entry exists, the stream starts and the variable clears within 10 s.
    advance(10000);
    EXPECT_EQ(alarm(17), 0);
    EXPECT_TRUE(stream()->streamRunning);
}

TEST_F(RtpStreamTest, ModulePortLevelsAndLed)
{
    // An E&M module in slot 0 gives timeslot 254 a module port, and only such a port keeps levels.
    moduleTable[0] = new EM01(0);
    mkdir((root + "/sys").c_str(), 0755);
    (void)!system(("mkdir -p " + root + "/sys/class/leds/port1g").c_str());
    // Writing "x" first shows that the channel itself wrote the brightness.
    spill(root + "/sys/class/leds/port1g/brightness", "x");
    settings("{\"dest\":\"10.1.1.2:4000\",\"codec\":\"PCMU\",\"noVAD\":false,\"lvlIn\":\"-3.5\",\"lvlOut\":\"2\","
             "\"flags\":16777216}",
             254);
    JsonValue out;
    stream(254)->getSettings(out);
    EXPECT_EQ(out["lvlIn"].text, "-3.5");
    // Output levels read back with one decimal, so "2" becomes "2.0".
    EXPECT_EQ(out["lvlOut"].text, "2.0");
    EXPECT_EQ(out["noVAD"].boolean, false);
    // without supervision the LED goes on with the stream
    EXPECT_EQ(slurp(root + "/sys/class/leds/port1g/brightness"), "1\n");
    // Settings without levels drop the earlier ones instead of keeping them.
    settings("{\"dest\":\"10.1.1.2:4000\",\"codec\":\"PCMU\"}", 254);
    out = JsonValue();
    stream(254)->getSettings(out);
    EXPECT_EQ(out.find("lvlIn"), nullptr);
}
