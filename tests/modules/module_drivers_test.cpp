// The FS01, FO01 and EM01 drivers against the module models behind the
// simulated FPGA's slots, one poll at a time.
#include <cmath>
#include <map>

#include "modules/em01.h"
#include "modules/fo01.h"
#include "modules/fs01.h"
#include "tests/modules/module_fixture.h"

namespace {

using json = nlohmann::json;
using Writes = std::vector<std::pair<int, int>>;

class FS01Test : public ModuleFixture {
protected:
    // Polls until the driver logs its init complete; the polls it took.
    int init(FS01& fs, int max = 20000)
    {
        // The line init() waits for, with the one-based slot number taken from fs.number;
        // pollUntil gives back the polls it took, or -1 when the line never came within max polls.
        std::string done = "module " + std::to_string(fs.number) + " [FS01]: init complete";
        return pollUntil(fs, [&] { return logged(done); }, max);
    }
};

// What the chip's indirect registers hold once initialised: the first table,
// the five written at the end, and the zeroed calibration results.
std::map<int, int> initialised_indirect()
{
    // There are 42 values, and entry r goes to register r for r from 0 to 41; register 42 is left
    // out of the map, and register 43 gets its own value below.
    const int first[] = {0x55C2, 0x51E6, 0x4B85, 0x4937, 0x3333, 0x0202, 0x0202, 0x0198, 0x0198, 0x0611, 0x0202,
                         0x00E5, 0x0A1C, 0x7B30, 0x0063, 0x0000, 0x7870, 0x007D, 0x0000, 0x0000, 0x018C, 0x5EAB,
                         0x00C8, 0x2000, 0x2000, 0x0000, 0x2D00, 0x4400, 0x1000, 0x3600, 0x1000, 0x0080, 0x07C0,
                         0x376F, 0x1B80, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x0200, 0x0C00};
    std::map<int, int> t;
    for (int r = 0; r <= 41; r++)
        t[r] = first[r];
    t[43] = 0x0E00;
    const int high[] = {0x00DA, 0x6B60, 0x0074, 0x79C0, 0x1120, 0x3BE0};
    for (int r = 99; r <= 104; r++)
        t[r] = high[r - 99];
    for (int r : {88, 89, 90, 91, 92, 93, 94, 95, 97})
        t[r] = 0;
    for (int r = 193; r <= 211; r++)
        t[r] = 0;
    // These later assignments replace the table's values for 35 to 39, so the map holds what those
    // registers read after the last writes of the initialisation.
    t[35] = 0x8000;
    t[36] = 0x0320;
    t[37] = 0x008C;
    t[38] = 0x008C;
    t[39] = 0x0010;
    return t;
}

TEST_F(FS01Test, InitialisationCalibratesTheChipLoadsItsTablesAndTakesTheSlotsPcmTimeSlot)
{
    struct Case {
        int slot;
        int pcmStart;
    };
    // The driver is built with the zero-based index c.slot - 1, and slot 2 is expected to start
    // its PCM time slot 8 later than slot 1.
    for (Case c : {Case{1, 1}, Case{2, 9}}) {
        SCOPED_TRACE(c.slot);
        fpga->setModuleType(c.slot, MODULE_FS01);
        logs->clear();
        FS01 fs(c.slot - 1);
        // Greater than 0 means the line was not there before the first poll and the wait did not
        // run out, which would give -1.
        ASSERT_GT(init(fs), 0);
        json s = state(c.slot);
        EXPECT_TRUE(s["calibrated"]);
        EXPECT_TRUE(s["ready"]);
        EXPECT_EQ(s["pcm_tx_start"], c.pcmStart);
        EXPECT_EQ(s["pcm_rx_start"], c.pcmStart);
        std::map<int, int> indirect;
        for (auto& [reg, value] : s["indirect"].items())
            indirect[std::stoi(reg)] = value.get<int>();
        // Every register the initialisation leaves, with its value, and no other.
        std::vector<std::string> wrong;
        std::map<int, int> expected = initialised_indirect();
        // This checks both ways: each expected register must be present with its value, and the
        // loop below reports any register the chip holds that was not expected.
        for (auto [reg, value] : expected)
            if (!indirect.count(reg) || indirect[reg] != value)
                wrong.push_back(std::to_string(reg) + (indirect.count(reg) ? "=" + std::to_string(indirect[reg]) : " missing"));
        for (auto [reg, value] : indirect)
            if (!expected.count(reg))
                wrong.push_back(std::to_string(reg) + " written");
        // An empty vector is compared, so a failure prints every wrong register at once.
        EXPECT_EQ(wrong, std::vector<std::string>{});
        // The default ring cadence, 1000 ms on and 4000 off in 1/8 ms.
        EXPECT_EQ(fpga->chipRegister(c.slot, 48), 0x40);
        // Each value is in 1/8 ms, low byte first: 1000 ms gives 8000 = 0x1F40 for registers 48
        // and 49, and 4000 ms gives 32000 = 0x7D00 for registers 50 and 51.
        EXPECT_EQ(fpga->chipRegister(c.slot, 49), 0x1F);
        EXPECT_EQ(fpga->chipRegister(c.slot, 50), 0x00);
        EXPECT_EQ(fpga->chipRegister(c.slot, 51), 0x7D);
        std::string prefix = "module " + std::to_string(c.slot) + " [FS01]: ";
        for (const char* line : {"cofidec Si3210 Revision A detected", "DC-DC ON", "DC-DC calibration started...",
                                 "SLIC calibration started...", "SLIC calibration 2 started..."})
            EXPECT_TRUE(logged(prefix + line)) << line;
        EXPECT_TRUE(logged("module " + std::to_string(c.slot) + ": FS01 created at base address 0x" +
                           (c.slot == 1 ? "0400" : "0500")));
        EXPECT_EQ(led("port" + std::to_string(c.slot)), "1");
        // Window register 11 is written twice during the initialisation, 0 and then 1.
        EXPECT_EQ(windowWrites(c.slot, 11), (std::vector<int>{0, 1}));
    }
    // Slot 1's state is read once, after both slots have run their initialisation.
    EXPECT_EQ(state(1)["collisions"], 0);
}

// Each refusal logs its text and starts again 5000 polls later; a chip put
// right meanwhile is then brought up.
TEST_F(FS01Test, RefusedChipsAreRetriedAfterTheirDelay)
{
    struct Case {
        json bad;
        const char* text;
        json good;
    };
    const Case cases[] = {
        {{{"identity", 0x11}}, "invalid reg 0 value: 0x51 (expected 0x4x)", {{"identity", 0x01}}},
        {{{"vbat", 170}}, "reg 82 is 170", {{"vbat", 171}}},
        {{{"vbat", 220}}, "reg 82 is 220", {{"vbat", 219}}},
        {{{"cal_reads", 6000}}, "DC-DC calibration timeout", {{"cal_reads", 3}}},
        {{{"ring_target", -1}}, "manual calibration error", {{"ring_target", 15}}},
        {{{"off_hook", true}}, "calibration error: loop closed", {{"off_hook", false}}},
    };
    // The same slot is used for every case; each case logs its refusal with the bad values and
    // then recovers with the good ones.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        fpga->setModuleType(1, MODULE_FS01);
        fpga->moduleSet(1, c.bad);
        logs->clear();
        FS01 fs(0);
        std::string text = std::string("module 1 [FS01]: ") + c.text;
        ASSERT_GT(pollUntil(fs, [&] { return logged(text); }), 0);
        EXPECT_FALSE(logged("init complete"));
        fpga->moduleSet(1, c.good);
        fpga->clearLogs();
        // The next start of the initialisation writes B+11 := 1.
        int restart = pollUntil(fs, [&] { return fpga->reg(FPGA_MODULE_SLOT1 + 11) == 1; });
        // The restart comes after the whole ERROR_DELAY plus the one poll that writes B+11, so
        // with a delay of 5000 it takes 5001 polls.
        EXPECT_EQ(restart, FS01::ERROR_DELAY + 1);
        EXPECT_GT(init(fs), 0);
        EXPECT_TRUE(state(1)["ready"]);
    }
}

TEST_F(FS01Test, RingRequestsAreAppliedOnceReadyWithTheirCadence)
{
    fpga->setModuleType(2, MODULE_FS01);
    FS01 fs(1);
    // The request comes before the chip is ready, so the driver must hold it; ringing has to begin
    // within 10 polls of init complete.
    fs.setRing(true, 1000, 4000);   // during the initialisation
    ASSERT_GT(init(fs), 0);
    ASSERT_GE(pollUntil(fs, [&] { return state(2)["ringing"] == true; }, 10), 0);
    polls(fs, 20);
    json s = state(2);
    EXPECT_EQ(s["ring_starts"], 1);
    EXPECT_EQ(s["ring_on_ms"], 1000);
    EXPECT_EQ(s["ring_off_ms"], 4000);

    // A new cadence goes with the next ringing.
    fs.setRing(true, 800, 3200);
    polls(fs, 20);
    EXPECT_EQ(state(2)["ring_on_ms"], 1000);
    fs.setRing(false, 800, 3200);
    // Stopping the ring is seen when linefeed goes back to 1, and only after that does the next
    // ringing take 800/3200.
    ASSERT_GE(pollUntil(fs, [&] { return state(2)["linefeed"] == 1; }, 10), 0);
    fs.setRing(true, 800, 3200);
    polls(fs, 20);
    s = state(2);
    EXPECT_EQ(s["ring_starts"], 2);
    EXPECT_EQ(s["ring_on_ms"], 800);
    EXPECT_EQ(s["ring_off_ms"], 3200);
    // 800 ms in 1/8 ms is 6400 = 0x1900, so register 48 gets 0x00 and register 49 gets 25.
    EXPECT_EQ(fpga->chipRegister(2, 48), 0x00);
    EXPECT_EQ(fpga->chipRegister(2, 49), 25);
}

TEST_F(FS01Test, IndirectRegistersReadBackThroughTheChipsWindow)
{
    fpga->setModuleType(1, MODULE_FS01);
    // With indirect_reads set, the chip stays busy over several reads before the driver can take a
    // result.
    fpga->moduleSet(1, {{"indirect_reads", 3}});   // the chip is busy for a while
    FS01 fs(0);
    ASSERT_GT(init(fs), 0);
    for (auto [reg, value] : {std::pair{1, 0x51E6}, std::pair{104, 0x3BE0}, std::pair{36, 0x0320}}) {
        ASSERT_TRUE(fs.indirectRead(reg));
        // While a read is pending, any other indirect request is refused.
        EXPECT_FALSE(fs.indirectWrite(5, 0));   // one request at a time
        polls(fs, 40);
        EXPECT_EQ(fs.indirectResult(), value) << reg;
    }
}

class FO01Test : public ModuleFixture {};

TEST_F(FO01Test, InitialWritesPerSlotThenHookRequestsReachTheModule)
{
    const Writes slot1 = {{34, 0x01}, {35, 0x00}, {36, 0x01}, {37, 0x00}, {33, 0x20}, {26, 0xC1},
                          {30, 0x00}, {5, 0x08},  {6, 0x00},  {38, 0x01}, {40, 0x05}, {39, 0x10},
                          {41, 0x10}, {23, 0x12}, {22, 0x15}, {24, 0x99}};
    Writes slot2 = slot1;
    // Slot 2 differs from slot 1 only in the first and third writes, to registers 34 and 36, which
    // get 0x09 in place of 0x01.
    slot2[0].second = slot2[2].second = 0x09;
    for (int slot : {1, 2}) {
        SCOPED_TRACE(slot);
        fpga->setModuleType(slot, MODULE_FO01);
        fpga->clearLogs();
        logs->clear();
        FO01 fo(slot - 1);
        std::string done = "module " + std::to_string(slot) + " [FO01]: init complete";
        // 200 polls of reset delay, 5 after enabling, one for each write.
        int n = pollUntil(fo, [&] { return logged(done); });
        // The expected count is 223 polls in all; chipWrites here must match the 16 listed writes.
        EXPECT_EQ(n, 200 + 1 + 5 + 16 + 1);
        EXPECT_EQ(chipWrites(slot), slot == 1 ? slot1 : slot2);
        // Window register 4 gets exactly one write during the bring-up, the value 1.
        EXPECT_EQ(windowWrites(slot, 4), std::vector<int>{1});
        EXPECT_EQ(led("port" + std::to_string(slot)), "1");
        EXPECT_EQ(state(slot)["hook"], "on");

        fo.setOnHook(false);
        // Two polls are enough for a hook request to reach the module model.
        polls(fo, 2);
        EXPECT_EQ(state(slot)["hook"], "off");
        fo.setOnHook(true);
        polls(fo, 2);
        EXPECT_EQ(state(slot)["hook"], "on");
    }
}

TEST_F(FO01Test, FourFailedPcmChecksResetTheModuleAndHangUpItsPort)
{
    fpga->setModuleType(2, MODULE_FO01);
    FO01 fo(1);
    ASSERT_GT(pollUntil(fo, [&] { return logged("module 2 [FO01]: init complete"); }), 0);
    auto checks = [&] {
        int n = 0;
        for (const FpgaSimAccess& a : fpga->writes())
            n += a.reg == FPGA_MODULE_SLOT2 + 1 && !a.data.empty() && a.data[0] == (33 | 0x80);
        return n;
    };
    auto runChecks = [&](int n) {
        int target = checks() + n;
        // Each check is given up to 1100 polls.
        ASSERT_GT(pollUntil(fo, [&] { return checks() >= target; }, 1100 * n), 0);
        polls(fo, 3);   // the read completes and is judged
    };

    // Three failures, then a good check: nothing happens.
    fpga->moduleSet(2, {{"pcm_fail", true}});
    runChecks(3);
    // A good check between the runs of failures resets the count, so 3 + 3 failures never reach 4.
    fpga->moduleSet(2, {{"pcm_fail", false}});
    runChecks(1);
    fpga->moduleSet(2, {{"pcm_fail", true}});
    runChecks(3);
    EXPECT_TRUE(drain().empty());
    EXPECT_FALSE(logged("PCM Enable bit not set"));

    // The fourth in a row.
    fpga->clearLogs();
    // The write log was cleared just before, so the window writes below are the ones the reset
    // itself makes.
    runChecks(1);
    EXPECT_TRUE(logged("module 2 [FO01]: error: PCM Enable bit not set, resetting module"));
    auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    // A single hangup event is queued, with channel 255 and data 0.
    EXPECT_EQ(events[0]->channel, 255);
    EXPECT_EQ(events[0]->code, EV_HANGUP);
    EXPECT_EQ(events[0]->data, 0);
    EXPECT_EQ(windowWrites(2, 4), std::vector<int>{1});
    EXPECT_EQ(windowWrites(2, 11), std::vector<int>{0});
    EXPECT_EQ(led("port2"), "0");
    fpga->moduleSet(2, {{"pcm_fail", false}});
    logs->clear();
    // Bringing the module back up again goes through the reset delay, so it takes more than 200
    // polls.
    EXPECT_GT(pollUntil(fo, [&] { return logged("module 2 [FO01]: init complete"); }), 200);
}

// A line taken off hook before a restart is off hook again once the module
// has been brought up, although its initial writes put it on hook.
TEST_F(FO01Test, ARestartKeepsTheHookTheChannelAskedFor)
{
    fpga->setModuleType(1, MODULE_FO01);
    FO01 fo(0);
    fo.setOnHook(false);
    ASSERT_GT(pollUntil(fo, [&] { return logged("module 1 [FO01]: init complete"); }), 0);
    polls(fo, 2);
    EXPECT_EQ(state(1)["hook"], "off");
    logs->clear();
    fo.restart();
    ASSERT_GT(pollUntil(fo, [&] { return logged("module 1 [FO01]: init complete"); }), 200);
    // Right after init complete the initial writes have put the line on hook; the off-hook request
    // reaches the module in the next two polls.
    EXPECT_EQ(state(1)["hook"], "on");
    polls(fo, 2);
    EXPECT_EQ(state(1)["hook"], "off");
}

class EM01Test : public ModuleFixture {};

TEST_F(EM01Test, GainCodes)
{
    struct Out {
        float dB;
        int code;
    };
    // c = 41 with the product in single precision: (41 - 79) mod 256 + 1.
    for (Out o : {Out{0.0f, 177}, Out{4.1f, 219}, Out{4.5f, 224}, Out{5.5f, 251}, Out{6.0f, 237}, Out{4.0f, 217},
                  Out{-4.9f, 128}, Out{30.0f, 221}, Out{40.0f, 255}, Out{-100.0f, 0x80}, Out{NAN, 0x80}})
        EXPECT_EQ(EM01::outputGainCode(o.dB), o.code) << o.dB;
    struct In {
        float dB;
        bool twoWire;
        int code;
    };
    // The same -13 dB gives 38 on four wires and 0xC2 on two.
    for (In i : {In{-13.0f, false, 38}, In{-13.0f, true, 0xC2}, In{0.0f, true, 68}, In{0.0f, false, 168},
                 In{-3.5f, false, 133}, In{10.0f, false, 255}, In{-30.0f, true, 0x80}})
        EXPECT_EQ(EM01::inputGainCode(i.dB, i.twoWire), i.code) << i.dB << " " << i.twoWire;
}

TEST_F(EM01Test, EveryChangeRewritesAllNineRegisters)
{
    fpga->setModuleType(2, MODULE_EM01);
    EM01 em(1);
    ASSERT_GT(pollUntil(em, [&] { return logged("module 2 [EM01]: init complete"); }), 0);
    // Nine writes make up one rewrite, and register 0 is written first and last.
    const Writes fourWire = {{0, 0x00}, {2, 0xA1}, {10, 0x00}, {18, 0x34}, {74, 0x81},
                             {82, 0x81}, {34, 0xB1}, {42, 0x26}, {0, 0x00}};
    EXPECT_EQ(chipWrites(2), fourWire);
    EXPECT_EQ(state(2)["wires"], 4);

    fpga->clearLogs();
    em.setTwoWire(true);
    ASSERT_GT(pollUntil(em, [&] { return chipWrites(2).size() == 9; }), 0);
    // Compared with the four-wire set, only register 10 (0x00 to 0x04) and register 42 (0x26 to
    // 0xC2 = 194, the new input gain) change.
    EXPECT_EQ(chipWrites(2), (Writes{{0, 0x00}, {2, 0xA1}, {10, 0x04}, {18, 0x34}, {74, 0x81},
                                     {82, 0x81}, {34, 0xB1}, {42, 0xC2}, {0, 0x00}}));
    EXPECT_TRUE(logged("module 2: switching to 2-wire mode"));
    EXPECT_TRUE(logged("module 2: changing input gain 68 --> 194"));
    polls(em, 300);
    // 300 more polls bring no further writes, so a change is applied once.
    EXPECT_EQ(chipWrites(2).size(), 9u);   // once
    EXPECT_EQ(state(2)["wires"], 2);

    fpga->clearLogs();
    // Both setters run before the next poll; the 224 and 68 they are expected to give match the
    // GainCodes cases for 4.5 dB and for 0 dB on two wires.
    em.setOutputGain(4.5f);
    em.setInputGain(0.0f);
    ASSERT_GT(pollUntil(em, [&] { return chipWrites(2).size() == 9; }), 0);
    EXPECT_EQ(state(2)["output_gain"], 224);
    EXPECT_EQ(state(2)["input_gain"], 68);
    EXPECT_TRUE(logged("module 2: changing output gain 177 --> 224"));
}

// Both slots run their initialisation at once on an engine that takes a
// while: no transaction is ever started while the other slot's runs.
TEST_F(FO01Test, OneTransactionAtATimeOnTheBoard)
{
    // The two slots are given different latencies, so that the two slots' transactions overlap in
    // time.
    fpga->setModuleType(1, MODULE_FS01);
    fpga->setModuleType(2, MODULE_FO01);
    fpga->moduleSet(1, {{"latency", 2}});
    fpga->moduleSet(2, {{"latency", 3}});
    FS01 fs(0);
    FO01 fo(1);
    fo.setOnHook(false);
    // The loop ends only on FS01's line, so FO01's completion and its off-hook state are checked
    // after it.
    for (int n = 0; n < 30000 && !logged("module 1 [FS01]: init complete"); n++) {
        fs.poll();
        fo.poll();
    }
    EXPECT_TRUE(logged("module 1 [FS01]: init complete"));
    EXPECT_TRUE(logged("module 2 [FO01]: init complete"));
    EXPECT_TRUE(state(1)["ready"]);
    EXPECT_EQ(state(2)["hook"], "off");
    // collisions is read from slot 1's state and must stay 0 for the whole interleaved run.
    EXPECT_EQ(state(1)["collisions"], 0);
}

}  // namespace
