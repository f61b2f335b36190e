// The line model between two timeslots, as the daemon meets it on each side:
// CAS with the FPGA's pulses over bit A, HDLC frames, tones turned into the
// far connection's detector reports with their latency and the physical
// time stamps, continuity, caller ID, the faults, and a far end a test drives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

#include "support/line_far_end.h"
#include "sim/msp/msp_sim_wire.h"
#include "support/line_sim_fixture.h"

namespace {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr int64_t MS = 1000;

class LineModelTest : public testing::Test, public LineSimFixture {
protected:
    // The media processor's answers get the window a loaded machine needs.
    LineModelTest() : LineSimFixture("1=2,3=4,5=6", ANSWER_WINDOW_MS) {}
    static constexpr int ANSWER_WINDOW_MS = 2000;

    uint32_t ms(int64_t us) { return sim->clock().ms(us); }
    int abcd(const Indication& i) const { return i.w(2) & 0x0F; }
    // The (id, stamp) of each tone report a channel got.
    std::vector<std::pair<int, uint32_t>> reports(uint16_t fc, int channelId)
    {
        std::vector<std::pair<int, uint32_t>> out;
        for (const auto& i : of(fc, channelId))
            out.emplace_back(i.w(0), i.d(2));
        return out;
    }
    // Voice connections on timeslots, once each has had the line's value a
    // new one hears; what came before is forgotten.
    template <class... Ts>
    void settled(Ts... channels)
    {
        for (int c : {channels...})
            EXPECT_TRUE(waitFor(FC_SET_ATM_SIGNALING, c, 1)) << c;
        received.clear();
    }
    // A fresh voice connection on each side of 5=6.
    std::pair<int, int> voicePair()
    {
        for (int ts : {5, 6})
            if (int old = sim->timeslot_view(ts).channelId; old >= 0)
                disconnect(old);
        int a = connect(5), b = connect(6);
        settled(a, b);
        return {a, b};
    }
};

TEST_F(LineModelTest, CasCrossesWithThePulseOverlayOnBitA)
{
    int a = connect(1), b = connect(2);
    // A new voice connection hears the idle line at once.
    ASSERT_TRUE(waitFor(FC_SET_ATM_SIGNALING, b, 1));
    EXPECT_EQ(abcd(of(FC_SET_ATM_SIGNALING, b)[0]), 0xD);
    received.clear();

    int64_t before = now();
    ASSERT_EQ(setCas(a, 9), 0);
    int64_t after = now();
    ASSERT_TRUE(waitFor(FC_SET_ATM_SIGNALING, b, 1));
    auto got = of(FC_SET_ATM_SIGNALING, b);
    EXPECT_EQ(abcd(got[0]), 9);
    EXPECT_GE(got[0].d(4), ms(before));
    EXPECT_LE(got[0].d(4), ms(after));
    EXPECT_TRUE(fpga->casBit(2));   // bit A of 9
    received.clear();

    // Value 2, 48 ms: three pulses inverting bit A, one every 100 ms.
    before = now();
    ASSERT_TRUE(lineSignal(1, 48, 2));
    after = now();
    ASSERT_TRUE(waitFor(FC_SET_ATM_SIGNALING, b, 6));
    got = of(FC_SET_ATM_SIGNALING, b);
    ASSERT_EQ(got.size(), 6u);
    uint32_t first = got[0].d(4);
    EXPECT_GE(first, ms(before));
    EXPECT_LE(first, ms(after));
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(abcd(got[2 * k]), 1) << k;
        EXPECT_EQ(abcd(got[2 * k + 1]), 9) << k;
        EXPECT_EQ(got[2 * k].d(4), first + 100 * k) << k;
        EXPECT_EQ(got[2 * k + 1].d(4), first + 100 * k + 48) << k;
        // Reported when it happened, never before.
        EXPECT_GE(got[2 * k + 1].arrivedUs, before + (100 * k + 48) * MS) << k;
    }
    EXPECT_TRUE(fpga->casBit(2));
}

TEST_F(LineModelTest, CasReachesOnlyAPeerThatListens)
{
    int a = connect(1);
    settled(a);
    ASSERT_EQ(setCas(a, 9), 0);
    // No connection and no monitoring: only the FPGA's CAS-A bit shows it
    // (the line model's thread may be late on a loaded machine).
    EXPECT_TRUE(pump([&] { return fpga->casBit(2); }, 3000));
    pump_for(30);
    EXPECT_TRUE(received.empty());

    // Monitoring reports a line that is not at its idle value at once, then each change.
    ASSERT_EQ(monitor(2, true, 13), 0);
    ASSERT_TRUE(waitFor(FC_MONITOR_TDM_SIG_CHANGE_IND, MSP_DEVICE_CHANNEL_ID, 1));
    ASSERT_EQ(setCas(a, 1), 0);
    ASSERT_TRUE(waitFor(FC_MONITOR_TDM_SIG_CHANGE_IND, MSP_DEVICE_CHANNEL_ID, 2));
    auto mon = of(FC_MONITOR_TDM_SIG_CHANGE_IND);
    EXPECT_EQ(mon[0].w(0), 2);
    EXPECT_EQ(mon[0].w(2), 9);
    EXPECT_EQ(mon[1].w(2), 1);
    EXPECT_FALSE(fpga->casBit(2));

    // A connection that cannot report CAS (T.38): the FPGA bit alone flips.
    int fax = connect(2, 7);
    received.clear();
    ASSERT_EQ(setCas(a, 9), 0);
    EXPECT_TRUE(pump([&] { return fpga->casBit(2); }, 3000));
    pump_for(30);
    EXPECT_TRUE(received.empty());

    // Back to voice: nothing until its signalling is on, then the line's value.
    disconnect(fax);
    int b = connect(2, 2, 0);
    ASSERT_EQ(setCas(a, 1), 0);
    ASSERT_EQ(setCas(a, 9), 0);
    pump_for(30);
    EXPECT_TRUE(received.empty());
    ASSERT_EQ(word(b, FC_SIGNALING_ENABLE, 1), 0);
    ASSERT_TRUE(waitFor(FC_SET_ATM_SIGNALING, b, 1));
    EXPECT_EQ(abcd(of(FC_SET_ATM_SIGNALING, b)[0]), 9);
}

TEST_F(LineModelTest, HoldKeepsBitAAcrossAConnectionChange)
{
    int a = connect(1), b = connect(2);
    settled(a, b);
    ASSERT_EQ(setCas(a, 9), 0);
    ASSERT_TRUE(waitFor(FC_SET_ATM_SIGNALING, b, 1));
    received.clear();

    // Value 15 for 0 ms holds bit A; B, C and D still pass.
    ASSERT_TRUE(lineSignal(1, 0, 15));
    disconnect(a);
    a = connect(1);
    ASSERT_EQ(setCas(a, 1), 0);
    ASSERT_EQ(setCas(a, 3), 0);
    ASSERT_TRUE(waitFor(FC_SET_ATM_SIGNALING, b, 1));
    pump_for(20);
    auto got = of(FC_SET_ATM_SIGNALING, b);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(abcd(got[0]), 0xB);
    // Value 0 for 0 ms lets the ABCD have bit A again.
    ASSERT_TRUE(lineSignal(1, 0, 0));
    ASSERT_TRUE(waitFor(FC_SET_ATM_SIGNALING, b, 2));
    EXPECT_EQ(abcd(of(FC_SET_ATM_SIGNALING, b)[1]), 3);
}

TEST_F(LineModelTest, DelayGlitchAndTheClockWrap)
{
    int a = connect(1), b = connect(2);
    settled(a, b);
    line({{"cmd", "set"}, {"timeslot", 2}, {"cas_delay_ms", 30}});
    int64_t before = now();
    ASSERT_EQ(setCas(a, 1), 0);
    ASSERT_TRUE(waitFor(FC_SET_ATM_SIGNALING, b, 1));
    auto got = of(FC_SET_ATM_SIGNALING, b)[0];
    EXPECT_GE(got.arrivedUs - before, 30 * MS);
    EXPECT_GE(got.d(4), ms(before + 30 * MS));
    received.clear();

    // A 5 ms glitch shows as two changes 5 ms apart.
    line({{"cmd", "glitch"}, {"timeslot", 2}, {"abcd", 0xF}, {"duration_ms", 5}});
    ASSERT_TRUE(waitFor(FC_SET_ATM_SIGNALING, b, 2));
    auto glitch = of(FC_SET_ATM_SIGNALING, b);
    EXPECT_EQ(abcd(glitch[0]), 0xF);
    EXPECT_EQ(abcd(glitch[1]), 1);
    EXPECT_EQ(glitch[1].d(4) - glitch[0].d(4), 5u);
    received.clear();

    // Stamps across the wrap of the millisecond counter.
    line({{"cmd", "set"}, {"timeslot", 2}, {"cas_delay_ms", 0}});
    sim->control(R"({"cmd":"set","ms_clock":4294967256})");
    ASSERT_TRUE(lineSignal(1, 48, 0));
    ASSERT_TRUE(waitFor(FC_SET_ATM_SIGNALING, b, 2));
    got = of(FC_SET_ATM_SIGNALING, b)[0];
    auto back = of(FC_SET_ATM_SIGNALING, b)[1];
    EXPECT_GT(got.d(4), 4294967000u);
    EXPECT_LT(back.d(4), 100u);
    EXPECT_EQ(back.d(4) - got.d(4), 48u);
}

TEST_F(LineModelTest, FramesCrossWholeInVariedPieces)
{
    int a = connect(3, 23), b = connect(4, 23);
    ASSERT_EQ(word(a, FC_HTDMSTAT, 1), 0);
    ASSERT_EQ(word(b, FC_HTDMSTAT, 1), 0);
    size_t smallest = 247, total = 0;
    for (size_t length : {1, 240, 241, 485, 4096}) {
        Bytes frame(length);
        for (size_t i = 0; i < length; ++i)
            frame[i] = static_cast<uint8_t>(i * 7 + length);
        received.clear();
        ASSERT_EQ(sendFrame(a, frame), 0) << length;
        ASSERT_TRUE(waitFor(FC_SYNCEOF, b, 1)) << length;
        Bytes joined;
        for (const auto& i : received) {
            ASSERT_TRUE(i.fc == FC_SYNCDAT || i.fc == FC_SYNCEOF);
            ASSERT_LE(i.params.size(), 247u);
            smallest = std::min(smallest, i.params.size());
            joined.insert(joined.end(), i.params.begin(), i.params.end());
        }
        EXPECT_EQ(received.back().fc, FC_SYNCEOF);
        Bytes expected = {5, 0, 0, 0};
        expected.insert(expected.end(), frame.begin(), frame.end());
        EXPECT_EQ(joined, expected) << length;
        total += length;
    }
    EXPECT_EQ(smallest, 1u);   // the header itself is split

    // And the other way.
    received.clear();
    ASSERT_EQ(sendFrame(b, {0xAA, 0xBB}), 0);
    ASSERT_TRUE(waitFor(FC_SYNCEOF, a, 1));

    // The statistics answer: 1 at offset 8, then the eight counters.
    auto stats = [&](int channel) {
        MspMessage q(MSP_CLASS_MANAGEMENT, MSP_TYPE_MANAGEMENT, 0, 0);
        uint8_t r[256];
        int length = sizeof r;
        EXPECT_EQ(DEV_PassThru(static_cast<uint16_t>(channel), q.data(), q.size(), r, &length), 0);
        EXPECT_GE(length, 44);
        std::vector<uint32_t> c;
        for (int o = 8; o + 4 <= 44; o += 4)
            c.push_back(msp_get_u32(r, o));
        return c;
    };
    EXPECT_EQ(stats(a), (std::vector<uint32_t>{1, 5, static_cast<uint32_t>(total), 0, 1, 2, 0, 0, 0}));
    EXPECT_EQ(stats(b), (std::vector<uint32_t>{1, 1, 2, 0, 5, static_cast<uint32_t>(total), 0, 0, 0}));
}

TEST_F(LineModelTest, HdlcFaultsShow)
{
    int a = connect(3, 23), b = connect(4, 23);
    ASSERT_EQ(word(a, FC_HTDMSTAT, 1), 0);
    ASSERT_EQ(word(b, FC_HTDMSTAT, 1), 0);
    const Bytes frame = {1, 2, 3, 4, 5, 6};
    struct Case {
        const char* kind;
        int ts;
        json extra;
        int sent;          // sendFrame's result
        size_t gathered;   // bytes the daemon gathers at ts 4, 0 nothing
        uint8_t firstByte;
    } cases[] = {
        {"no-answer", 3, {{"count", -1}}, -1, 0, 0},
        {"error", 3, {{"status", 0x50}}, -0x50, 0, 0},
        {"cut", 3, json::object(), 0, 0, 0},
        {"drop", 4, json::object(), 0, 0, 0},
        {"bad-header", 4, json::object(), 0, 10, 0x0F},
        {"oversize", 4, {{"length", 4097}}, 0, 4097, 5},
    };
    for (const auto& c : cases) {
        line({{"cmd", "clear-faults"}});
        json f = {{"cmd", "fault"}, {"timeslot", c.ts}, {"kind", c.kind}};
        f.update(c.extra);
        line(f);
        msp_set_answer_window(c.sent == -1 ? 40 : ANSWER_WINDOW_MS);
        received.clear();
        EXPECT_EQ(sendFrame(a, frame), c.sent) << c.kind;
        pump_for(60);
        size_t gathered = 0;
        for (const auto& i : of(FC_SYNCDAT, b))
            gathered += i.params.size();
        for (const auto& i : of(FC_SYNCEOF, b))
            gathered += i.params.size();
        EXPECT_EQ(gathered, c.gathered) << c.kind;
        if (c.gathered) {
            const auto& firstPiece = received.front();
            EXPECT_EQ(firstPiece.params[0], c.firstByte) << c.kind;
        }
    }
    msp_set_answer_window(ANSWER_WINDOW_MS);
    line({{"cmd", "clear-faults"}});
    // A frame nobody takes: the receiving connection has HDLC off.
    ASSERT_EQ(word(b, FC_HTDMSTAT, 0), 0);
    received.clear();
    ASSERT_EQ(sendFrame(a, frame), 0);
    json state;
    EXPECT_TRUE(pump([&] {
        state = line({{"cmd", "state"}})["timeslots"]["4"]["hdlc"];
        return state["dropped"] == 1;
    }));
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(state["crcErr"], 1);
    EXPECT_EQ(line({{"cmd", "state"}})["timeslots"]["3"]["hdlc"]["cut"], false);
}

TEST_F(LineModelTest, DtmfAndMfR2ArriveAfterTheirLatencyWithExactStamps)
{
    auto [a, b] = voicePair();
    // DTMF 7: 852 + 1209 Hz, 80 ms on, 80 off.
    int64_t before = now();
    ASSERT_EQ(tone(a, 0, 80, 80, 852, 1209), 0);
    int64_t after = now();
    ASSERT_TRUE(waitFor(FC_TONEDET, b, 2));
    auto got = of(FC_TONEDET, b);
    EXPECT_EQ(got[0].w(0), 7);
    EXPECT_EQ(got[1].w(0), 255);
    uint32_t onset = got[0].d(2);
    EXPECT_GE(onset, ticks(before));
    EXPECT_LE(onset, ticks(after));
    EXPECT_EQ(got[1].d(2), onset + 80 * 8);
    EXPECT_GE(got[0].arrivedUs - before, 40 * MS);
    EXPECT_GE(got[1].arrivedUs - before, 120 * MS);
    ASSERT_TRUE(waitFor(FC_TCMPLT, a, 1));
    EXPECT_GE(of(FC_TCMPLT, a)[0].arrivedUs - before, 160 * MS);

    // MF-R2 both ways, compelled: forward I-3 (1500 + 1620 Hz) until the
    // backward A-1 (1140 + 1020 Hz) comes, which lasts until the forward ends.
    received.clear();
    ASSERT_EQ(signalDetection(b, 2), 0);
    ASSERT_EQ(signalDetection(a, 1), 0);
    before = now();
    ASSERT_EQ(tone(a, 0, 0, 0, 1500, 1620), 0);
    ASSERT_TRUE(waitFor(FC_TONEDET, b, 1));
    EXPECT_EQ(of(FC_TONEDET, b)[0].w(0), 3);
    EXPECT_GE(of(FC_TONEDET, b)[0].arrivedUs - before, 30 * MS);
    ASSERT_EQ(tone(b, 0, 0, 0, 1140, 1020), 0);
    ASSERT_TRUE(waitFor(FC_TONEDET, a, 1));
    EXPECT_EQ(of(FC_TONEDET, a)[0].w(0), 1);
    int64_t stop = now();
    ASSERT_EQ(toneOff(a), 0);
    int64_t stopped = now();
    ASSERT_TRUE(waitFor(FC_TONEDET, b, 2));
    auto end = of(FC_TONEDET, b)[1];
    EXPECT_EQ(end.w(0), 255);
    EXPECT_GE(end.d(2), ticks(stop));
    EXPECT_LE(end.d(2), ticks(stopped));
    ASSERT_EQ(toneOff(b), 0);
    ASSERT_TRUE(waitFor(FC_TONEDET, a, 2));
    EXPECT_EQ(of(FC_TONEDET, a)[1].w(0), 255);
    pump_for(20);
    EXPECT_TRUE(of(FC_TCMPLT).empty());   // continuous tones never complete
}

TEST_F(LineModelTest, DetectorsFollowTheConnectionsSetUp)
{
    struct Case {
        const char* name;
        int toneControl, country, ptd, mask;
        int freq1, freq2, onMs;
        std::vector<std::pair<uint16_t, int>> reports;   // fc, id in order
    } cases[] = {
        {"AON request", 0x800, 0, 0, 0, 500, 0, 100, {{FC_TONEDET, 47}}},
        {"2100 Hz", 4, -1, 0, 0, 2100, 0, 100, {{FC_TONEDET, 16}}},
        {"2600 Hz", 0x800, 2, 0, 0, 2600, 0, 100, {{FC_TONEDET, 48}, {FC_TONEDET, 254}}},
        {"600 + 750 Hz", 0x4800, 3, 750, 0, 600, 750, 100,
         {{FC_TONEDET, 48}, {FC_TONEDET, 28}, {FC_TONEDET, 254}, {FC_TONEDET, 255}}},
        {"1200 + 1600 Hz", 0x800, 1, 0, 0, 1200, 1600, 100,
         {{FC_TONEDET, 255}, {FC_TONEDET, 48}, {FC_TONEDET, 47}, {FC_TONEDET, 254}}},
        {"DTMF under the tone detector", 0x800, 1, 0, 0, 941, 1477, 100,
         {{FC_TONEDET, 255}, {FC_TONEDET, 11}, {FC_TONEDET, 254}, {FC_TONEDET, 255}}},
        {"2-of-6 signal 0", 0, -1, 0, 4, 1300, 1500, 45, {{FC_TONEDET, 0}, {FC_TONEDET, 255}}},
        // 1500 Hz lies 1.6 % from DTMF's 1477 Hz: no DTMF "3" beside the signal.
        {"2-of-6 signal 7", 0, -1, 0, 4, 700, 1500, 45, {{FC_TONEDET, 7}, {FC_TONEDET, 255}}},
        {"nothing set up", 0, -1, 0, 0, 500, 0, 100, {}},
        {"dial tone", 0x41, 9, 0, 0, 425, 0, 1600, {{FC_EVENTDET, 50}}},
    };
    for (const auto& c : cases) {
        auto [a, b] = voicePair();
        if (c.toneControl)
            word(b, FC_TONECTRL, c.toneControl);
        if (c.country >= 0)
            word(b, FC_CNRTYCODE, c.country);
        if (c.ptd) {
            MspMessage ptd(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, FC_PTDOPT, 8);
            ptd.u16(8, static_cast<uint16_t>(c.ptd)).u16(12, static_cast<uint16_t>(c.ptd));
            send(static_cast<uint16_t>(b), ptd);
        }
        if (c.mask)
            signalDetection(b, c.mask);
        int64_t before = now();
        ASSERT_EQ(tone(a, 0, c.onMs, 0, c.freq1, c.freq2), 0) << c.name;
        int64_t after = now();
        pump_for(c.onMs + 150);
        std::vector<std::pair<uint16_t, int>> got;
        uint32_t tonesStart = 0;
        for (const auto& i : received)
            if (i.channelId == b && (i.fc == FC_TONEDET || i.fc == FC_EVENTDET)) {
                got.emplace_back(i.fc, i.w(0));
                if (got.size() == 1)
                    tonesStart = i.d(2);
            }
        EXPECT_EQ(got, c.reports) << c.name;
        // The tone detector's start comes 45 ms early; everything else at the onset.
        if (!got.empty() && c.country == 1) {
            EXPECT_GE(tonesStart, ticks(before) - 360) << c.name;
            EXPECT_LE(tonesStart, ticks(after) - 360) << c.name;
        }
    }

    // Busy: a report at the end of each burst, stamped with its onset.
    auto [a, b] = voicePair();
    word(b, FC_TONECTRL, 0x41);
    ASSERT_EQ(tone(a, 0x0200, 350, 350, 425), 0);   // three bursts
    ASSERT_TRUE(waitFor(FC_EVENTDET, b, 3, 4000));
    auto busy = of(FC_EVENTDET, b);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(busy[k].w(0), 52);
        EXPECT_EQ(busy[k].d(2) - busy[0].d(2), 700u * 8 * k);
    }
}

TEST_F(LineModelTest, AonTrainOnThe2of6Detector)
{
    // The tone engine's tones for codes 1 to 12, and a train of nine codes
    // played three times, 40 ms each.
    const int engine[12][2] = {{700, 900},   {700, 1100},  {900, 1100},  {700, 1300},
                               {900, 1300},  {1100, 1300}, {700, 1500},  {900, 1500},
                               {1100, 1500}, {1300, 1500}, {1100, 1700}, {1300, 1700}};
    const int codes[9] = {11, 1, 12, 1, 10, 2, 3, 4, 5};
    const int signals[9] = {13, 1, 14, 1, 0, 2, 3, 4, 5};
    int a = connect(5, 17), b = connect(6);
    ASSERT_EQ(signalDetection(b, 4), 0);
    settled(b);
    MspMessage cadence(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, FC_PROGRAM_CADENCE_ENGINE, 58);
    cadence.u16(8, 0x1003);
    for (int i = 0; i < 9; ++i)
        cadence.u16(10 + 6 * i, static_cast<uint16_t>(codes[i])).u16(12 + 6 * i, 40);
    cadence.u16(64, 0x2000);
    ASSERT_EQ(send(static_cast<uint16_t>(a), cadence), 0);
    MspMessage tones(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, FC_PROGRAM_TONE_ENGINE, 218);
    tones.u16(8, 12);
    for (int i = 0; i < 12; ++i)
        tones.u16(10 + 18 * i, static_cast<uint16_t>(engine[i][0])).u16(12 + 18 * i, 135)
            .u16(14 + 18 * i, static_cast<uint16_t>(engine[i][1])).u16(16 + 18 * i, 135);
    int64_t before = now();
    ASSERT_EQ(send(static_cast<uint16_t>(a), tones), 0);
    ASSERT_TRUE(waitFor(FC_TCMPLT, a, 1, 3000));
    EXPECT_GE(of(FC_TCMPLT, a)[0].arrivedUs - before, 1080 * MS);
    pump_for(60);
    std::vector<std::pair<int, uint32_t>> starts;
    for (auto [id, stamp] : reports(FC_TONEDET, b))
        if (id != 255)
            starts.emplace_back(id, stamp);
    ASSERT_EQ(starts.size(), 27u);
    for (size_t k = 0; k < 27; ++k) {
        EXPECT_EQ(starts[k].first, signals[k % 9]) << k;
        EXPECT_EQ(starts[k].second - starts[0].second, 320u * k) << k;
    }
}

TEST_F(LineModelTest, ContinuityLoopAndCallerId)
{
    auto [a, b] = voicePair();
    // A test tone sent through a far connection that loops it back.
    ASSERT_EQ(word(b, FC_SS7COT, 101), 0);
    ASSERT_EQ(word(a, FC_SS7COT, 113), 0);
    ASSERT_TRUE(waitFor(FC_TONEDET, a, 1));
    EXPECT_EQ(of(FC_TONEDET, a)[0].w(0), 80);
    ASSERT_EQ(word(a, FC_SS7COT, 112), 0);
    // Through a timeslot wired to loop, with the other test mode.
    wire("5=loop");
    received.clear();
    ASSERT_EQ(word(a, FC_SS7COT, 97), 0);
    ASSERT_TRUE(waitFor(FC_TONEDET, a, 1));
    EXPECT_EQ(of(FC_TONEDET, a)[0].w(0), 81);
    ASSERT_EQ(word(a, FC_SS7COT, 112), 0);

    // A generated caller ID reaches a far connection whose detector is on.
    wire("5=6");
    std::tie(a, b) = voicePair();
    auto callerId = [&](int channel) {
        MspMessage m(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, FC_CNDONGEN, 2 + 2 + 3 + 2 + 5);
        m.u16(8, 0x8000).bytes(10, "\x02\x03" "101" "\x07\x05" "Alice", 12);
        return send(static_cast<uint16_t>(channel), m);
    };
    ASSERT_EQ(callerId(a), 0);
    pump_for(400);
    EXPECT_TRUE(of(FC_CNDRXMSG, b).empty());
    ASSERT_EQ(word(b, FC_CNDDETCTL, 1), 0);
    int64_t before = now();
    ASSERT_EQ(callerId(a), 0);
    ASSERT_TRUE(waitFor(FC_CNDRXMSG, b, 1));
    auto m = of(FC_CNDRXMSG, b)[0];
    EXPECT_GE(m.arrivedUs - before, LineModel::CALLER_ID_MS * MS);
    std::string body(m.params.begin() + 4, m.params.end());
    EXPECT_EQ(m.params[2], 0x80);
    EXPECT_NE(body.find("\x02\x03" "101"), std::string::npos);
    EXPECT_NE(body.find("\x07\x05" "Alice"), std::string::npos);
}

TEST_F(LineModelTest, AFarEndSeesItsTimeslotAndSpeaksForTheLine)
{
    char dir[] = "/tmp/line-far-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/far.sock";
    wire("7=ext:" + path);
    LineFarEnd far(path);
    int a = connect(7);
    auto event = far.waitEvent("connection");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["type"], 2);

    // The daemon's CAS and line signals, as the far end sees them.
    ASSERT_EQ(setCas(a, 9), 0);
    event = far.waitEvent("cas");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["abcd"], 9);
    ASSERT_TRUE(lineSignal(7, 88, 0));
    event = far.waitEvent("line-signal");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["length_ms"], 88);
    auto down = far.waitEvent("cas"), up = far.waitEvent("cas");
    ASSERT_TRUE(down && up);
    EXPECT_EQ((*down)["abcd"], 1);
    EXPECT_EQ((*up)["ms"].get<uint32_t>() - (*down)["ms"].get<uint32_t>(), 88u);
    ASSERT_EQ(tone(a, 0, 80, 80, 697, 1209), 0);
    event = far.waitEvent("tone");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["steps"][0]["freq2"], 1209);

    // What the far end sends.
    received.clear();
    ASSERT_TRUE(far.cas(5));
    ASSERT_TRUE(waitFor(FC_SET_ATM_SIGNALING, a, 1));
    EXPECT_EQ(abcd(of(FC_SET_ATM_SIGNALING, a)[0]), 5);
    ASSERT_TRUE(far.signal("dtmf", 3, 80));
    ASSERT_TRUE(waitFor(FC_TONEDET, a, 2));
    EXPECT_EQ(of(FC_TONEDET, a)[0].w(0), 3);
    ASSERT_TRUE(far.callProgress(52));
    ASSERT_TRUE(waitFor(FC_EVENTDET, a, 1));
    EXPECT_EQ(of(FC_EVENTDET, a)[0].w(0), 52);
    EXPECT_FALSE(far.ok({{"cmd", "tone"}, {"signal", "mf"}, {"code", 10}}));
    EXPECT_FALSE(far.ok({{"cmd", "warble"}}));

    // Its own line signal: bit A of what the timeslot receives, inverted once for 48 ms.
    received.clear();
    ASSERT_TRUE(far.pulse(0, 48));
    ASSERT_TRUE(waitFor(FC_SET_ATM_SIGNALING, a, 2));
    auto edges = of(FC_SET_ATM_SIGNALING, a);
    EXPECT_EQ(abcd(edges[0]), 0xD);
    EXPECT_EQ(abcd(edges[1]), 5);
    EXPECT_EQ(edges[1].d(4) - edges[0].d(4), 48u);

    // Caller ID both ways: the exchange's message reaches a detector that is on,
    // and the far end hears the one the daemon generates.
    ASSERT_EQ(word(a, FC_CNDDETCTL, 1), 0);
    received.clear();
    ASSERT_TRUE(far.callerId("5551234", "Ann"));
    ASSERT_TRUE(waitFor(FC_CNDRXMSG, a, 1));
    auto cid = of(FC_CNDRXMSG, a)[0];
    std::string body(cid.params.begin() + 4, cid.params.end());
    EXPECT_NE(body.find("\x02\x07" "5551234"), std::string::npos);
    EXPECT_NE(body.find("\x07\x03" "Ann"), std::string::npos);
    MspMessage generate(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, FC_CNDONGEN, 2 + 2 + 3 + 2 + 5);
    generate.u16(8, 0x8000).bytes(10, "\x02\x03" "101" "\x07\x05" "Alice", 12);
    ASSERT_EQ(send(static_cast<uint16_t>(a), generate), 0);
    event = far.waitEvent("cid");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["number"], "101");
    EXPECT_EQ((*event)["name"], "Alice");

    // Wired again at the same path: a new socket, the old one's going leaves it.
    wire("7=ext:" + path);
    LineFarEnd again(path);
    EXPECT_TRUE(again.ok({{"cmd", "ping"}}));
    wire("7=none");
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    rmdir(dir);
}

}  // namespace

// A phone the model plays: rung with caller ID, taken off hook, dialled and
// hung up through control requests, as the daemon's line meets it.
TEST_F(LineModelTest, APhoneRingsAnswersDialsAndHangsUp)
{
    wire("7=phone");
    int a = connect(7);
    ASSERT_TRUE(waitFor(FC_SET_ATM_SIGNALING, a, 1));
    EXPECT_EQ(abcd(of(FC_SET_ATM_SIGNALING, a)[0]), 0xD);   // on hook
    received.clear();
    auto phone = [&] { return line({{"cmd", "phones"}})["phones"]["7"]; };

    ASSERT_EQ(setCas(a, 5), 0);   // ringing
    MspMessage m(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, FC_CNDONGEN, 2 + 2 + 3 + 2 + 5);
    m.u16(8, 0x8000).bytes(10, "\x02\x03" "101" "\x07\x05" "Alice", 12);
    ASSERT_EQ(send(static_cast<uint16_t>(a), m), 0);
    pump_for(100);
    json p = phone();
    EXPECT_EQ(p["hook"], "on");
    EXPECT_EQ(p["ringing"], true);
    EXPECT_EQ(p["rings"], 1);
    EXPECT_EQ(p["voice"], true);
    EXPECT_EQ(p["caller_id"], json({{"number", "101"}, {"name", "Alice"}}));
    EXPECT_THROW(line({{"cmd", "dial"}, {"timeslot", 7}, {"digits", "1"}}), std::invalid_argument);   // on hook

    p = line({{"cmd", "off-hook"}, {"timeslot", 7}})["phone"];
    EXPECT_EQ(p["hook"], "off");
    EXPECT_EQ(p["ringing"], false);
    ASSERT_TRUE(waitFor(FC_SET_ATM_SIGNALING, a, 1));
    EXPECT_EQ(abcd(of(FC_SET_ATM_SIGNALING, a)[0]), 0x5);

    // Keys as DTMF, one after the other; a key there is none of refused.
    EXPECT_THROW(line({{"cmd", "dial"}, {"timeslot", 7}, {"digits", "1x"}}), std::invalid_argument);
    ASSERT_EQ(line({{"cmd", "dial"}, {"timeslot", 7}, {"digits", "7#"}})["ok"], true);
    ASSERT_TRUE(waitFor(FC_TONEDET, a, 4));
    auto got = reports(FC_TONEDET, a);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].first, 7);
    EXPECT_EQ(got[2].first, 11);
    EXPECT_EQ(got[2].second - got[0].second, (80 + 120) * 8u);   // ticks of 125 us

    received.clear();
    p = line({{"cmd", "on-hook"}, {"timeslot", 7}})["phone"];
    EXPECT_EQ(p["hook"], "on");
    EXPECT_EQ(p["caller_id"], json::object());
    ASSERT_TRUE(waitFor(FC_SET_ATM_SIGNALING, a, 1));
    EXPECT_EQ(abcd(of(FC_SET_ATM_SIGNALING, a)[0]), 0xD);
    EXPECT_EQ(line({{"cmd", "flash"}, {"timeslot", 8}})["ok"], false);   // no phone there
}
