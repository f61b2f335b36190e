// The poller thread against the simulated FPGA.
#include <future>

#include "core/reg_sync.h"
#include "core/scheduler.h"

#include "board/cas_activity.h"
#include "board/module.h"
#include "mgmt/standalone.h"
#include "modules/fo01.h"
#include "modules/fs01.h"
#include "tests/mgmt/fpga_sim_fixture.h"

namespace {

// "r 102/514" for a read of the whole transfer length, "w 106 01" for a write.
std::string describe(const FpgaSimAccess& a)
{
    char text[64];
    // A write shows its first data byte as two hex digits, and a write without data shows 00; a
    // read shows the transfer length in decimal after the slash.
    if (a.write)
        snprintf(text, sizeof text, "w %03x %02x", a.reg, a.data.empty() ? 0 : a.data[0]);
    else
        snprintf(text, sizeof text, "r %03x/%d", a.reg, a.length);
    return text;
}

// Runs the real poller thread against the fixture's simulated FPGA, waiting on what the simulator
// records rather than on fixed delays.
class PollerTest : public FpgaSimTest {
protected:
    // Starts the poller and returns only once a bitstream load is recorded and the status register
    // has been read, so the first pass is past loading and start-up.
    void start()
    {
        ASSERT_TRUE(start_poller());
        ASSERT_TRUE(waitFor([&] { return sim->loads().size() >= 1 && sim->reads(FPGA_STATUS) > 0; }));
    }
    size_t loadCount() { return sim->loads().size(); }
    // With PassGate's sleep: lets the poller run until its pass'th sleep.
    bool runTo(int pass);
};

TEST_F(PollerTest, TheFirstPassLoadsTheBitStreamAndWritesTheStartUpRegistersInOrder)
{
    // Distinct values 0x40 to 0x47 make each write of the e1num table to 0x110 to 0x117
    // recognisable in the trace below.
    for (int i = 0; i < 8; i++)
        e1num[i] = 0x40 + i;
    start();
    std::vector<FpgaSimLoad> loads = sim->loads();
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].resets_before, 2);   // the poller's pulse and the loader's own
    // The bitstream reaches the simulator in three transfers of 256, 256 and 88 bytes, 600 in all.
    EXPECT_EQ(loads[0].writes, (std::vector<size_t>{256, 256, 88}));
    EXPECT_TRUE(loads[0].configured);
    EXPECT_TRUE(logs->contains("Configuring FPGA..."));
    EXPECT_TRUE(logs->contains("FPGA configured successfully"));

    // The expected start-up trace: a 514-byte read of 0x102, three single-byte writes, eight
    // writes of 0x1F to 0x118 to 0x11F, the eight e1num values, then the first pass's four reads.
    std::vector<std::string> expected = {"r 102/514", "w 102 7e", "w 106 01", "w 107 00"};
    char w[32];
    for (unsigned r = 0x118; r <= 0x11F; r++) {
        snprintf(w, sizeof w, "w %03x 1f", r);
        expected.push_back(w);
    }
    for (unsigned i = 0; i < 8; i++) {
        snprintf(w, sizeof w, "w %03x %02x", 0x110 + i, 0x40 + i);
        expected.push_back(w);
    }
    expected.insert(expected.end(), {"r 10c/36", "r 400/3", "r 500/3", "r 101/4"});
    std::vector<FpgaSimAccess> trace = sim->trace();
    // The poller keeps running after start(), so only the first expected.size() accesses are
    // compared and the trace may be longer.
    ASSERT_GE(trace.size(), expected.size());
    std::vector<std::string> seen;
    for (size_t i = 0; i < expected.size(); i++)
        seen.push_back(describe(trace[i]));
    EXPECT_EQ(seen, expected);
    // An empty transmit side yields 0, so the check fails instead of calling front() on an empty
    // container.
    EXPECT_EQ(sim->txLevel() > 0 ? sim->takeTx().front() : 0, 0x7E);
}

TEST_F(PollerTest, EachModuleTypeCodeIsReportedAtEveryLoad)
{
    struct Case {
        int slot1, slot2;
        const char* text1;
        const char* text2;
    };
    const Case cases[] = {
        {MODULE_R485, MODULE_FO01, "mofule 1: R485 found", "mofule 2: FO01 found"},
        {MODULE_R232, MODULE_FS01, "mofule 1: R232 found", "mofule 2: FS01 found"},
        {MODULE_EM01, MODULE_R422, "mofule 1: EM01 found", "mofule 2: R422 found"},
        {MODULE_NONE, 5, "no module 1 detected", "mofule 2: unknown module found (type=5)"},
    };
    // The first case starts the poller; each later case forces a reload with ten status errors,
    // which, as the reload test shows, makes the poller load again and report the slots anew.
    bool started = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text1);
        sim->setModuleType(1, c.slot1);
        sim->setModuleType(2, c.slot2);
        // Cleared before each load so the texts checked below come from this load only.
        logs->clear();
        size_t before = loadCount();
        if (!started) {
            start();
            started = true;
        } else {
            sim->setStatusErrors(10);
            ASSERT_TRUE(waitFor([&] { return loadCount() > before; }));
        }
        ASSERT_TRUE(waitFor([&] { return logs->contains(c.text2); }));
        EXPECT_TRUE(logs->contains(c.text1));
        // moduleSlotTypes is indexed from 0, so slot 1 is element 0.
        EXPECT_EQ(moduleSlotTypes[0].load(), c.slot1);
        EXPECT_EQ(moduleSlotTypes[1].load(), c.slot2);
    }
}

int webStarts = 0;   // poller thread writes, the test reads after waiting on the log
void countWebStart() { webStarts++; }

TEST_F(PollerTest, StandaloneModeIsEnteredOnceWhenTheAddressFirstReads31)
{
    webStarts = 0;
    // Registers the counter as the web server's start routine, so the test can see how many times
    // standalone mode starts it.
    poller_set_web_server(countWebStart, nullptr);
    start();
    // The simulator starts at board address 3.
    ASSERT_TRUE(waitFor([&] { return logs->contains("board address is 3"); }));
    EXPECT_FALSE(standaloneMode.load());
    sim->setBoardAddress(31);
    ASSERT_TRUE(waitFor([&] { return standaloneMode.load(); }));
    // Gives the poller passes at address 31, during which a second switch to standalone mode would
    // show in the log.
    ASSERT_TRUE(waitReads(FPGA_STATUS, 50));
    // Leaving 31 and coming back must neither log the switch again nor start the web server a
    // second time.
    sim->setBoardAddress(4);
    ASSERT_TRUE(waitFor([&] { return logs->contains("board address is 4"); }));
    sim->setBoardAddress(31);
    ASSERT_TRUE(waitReads(FPGA_STATUS, 50));
    stop_poller();
    EXPECT_EQ(logs->count("switching to standalone mode"), 1u);
    EXPECT_EQ(webStarts, 1);
    EXPECT_EQ(linesEnding("board address is 31"), 2u);   // logged at each change
    // Counts lines ending in exactly "board address is 3": "is 31" ends in 31, so only the first
    // address matches.
    EXPECT_EQ(linesEnding("board address is 3"), 1u);
    EXPECT_TRUE(standaloneMode.load());   // never left
    std::vector<FpgaSimAccess> w = sim->writes();
    // Standalone mode writes FPGA_MODE exactly once, with 0x10.
    EXPECT_EQ(std::count_if(w.begin(), w.end(), [](auto& a) { return a.reg == FPGA_MODE; }), 1);
    EXPECT_EQ(sim->reg(FPGA_MODE), 0x10);
}

TEST_F(PollerTest, TenErrorReadsReloadWithTheModeRegistersGivenBack)
{
    start();
    ASSERT_TRUE(waitReads(FPGA_STATUS, 5));
    // Set while running; a reloaded FPGA forgets them.
    fpga_write_reg(FPGA_MODE, 1);
    fpga_write_reg(FPGA_MASTER_CLOCK, 2);
    fpga_write_reg(FPGA_MASTER_BIT1, 2);

    // Nine error reads in a row are one too few: the load count stays at 1.
    sim->setStatusErrors(9);
    ASSERT_TRUE(waitReads(FPGA_STATUS, 20));
    EXPECT_EQ(loadCount(), 1u);

    sim->setStatusErrors(10);
    // Each load reads the second module slot once, so two reads mean the reloaded board has been
    // through start-up again.
    ASSERT_TRUE(waitFor([&] { return loadCount() == 2 && sim->reads(FPGA_MODULE_SLOT2) == 2; }));
    ASSERT_TRUE(waitReads(FPGA_STATUS, 2));
    // Two reset pulses per load, as in the first-pass test.
    EXPECT_EQ(sim->resetPulses(), 4);
    // The start-up values are written again after the reload, and the mode registers set while
    // running are restored.
    EXPECT_EQ(sim->reg(FPGA_TDM0_MODE), 1);
    EXPECT_EQ(sim->reg(0x11F), 0x1F);
    EXPECT_EQ(sim->reg(FPGA_MODE), 1);
    EXPECT_EQ(sim->reg(FPGA_MASTER_CLOCK), 2);
    EXPECT_EQ(sim->reg(FPGA_MASTER_BIT1), 2);
}

TEST_F(PollerTest, SpiFaultsAreLoggedAndTheThreadGoesOn)
{
    start();
    // Fails the next six SPI transfers with EIO.
    sim->failTransfers(6, EIO);
    ASSERT_TRUE(waitFor([&] { return sim->failedTransfers() == 6; }));
    ASSERT_TRUE(waitReads(FPGA_RX_LEVEL, 10));
    EXPECT_EQ(logs->count("SPI transfer error: Input/output error"), 6u);
    EXPECT_GE(PollerSleeps::spiErrors.load(), 4);
    // Transfer faults alone never cause a reload.
    EXPECT_EQ(loadCount(), 1u);

    // Loads the FPGA does not take end in more reloads, never in a dead thread.
    sim->failLoads(2);
    // Two failed loads followed by one that takes give three more loads after the first: four in
    // all.
    sim->setStatusErrors(10);
    ASSERT_TRUE(waitFor([&] { return loadCount() == 4 && sim->configured(); }));
    ASSERT_TRUE(waitReads(FPGA_RX_LEVEL, 10));
}

TEST_F(PollerTest, StopEndsAThreadStuckInFailingLoads)
{
    // Without the bitstream file every load fails with ENOENT, and the poller keeps retrying.
    std::filesystem::remove(root + FPGA_BITSTREAM);
    ASSERT_TRUE(start_poller());
    ASSERT_TRUE(waitFor([&] { return PollerSleeps::loadRetries.load() >= 3; }));
    EXPECT_GE(logs->count("FPGA configuration error: No such file or directory"), 3u);
    // Run asynchronously so a poller that never stops shows up as a five-second timeout instead of
    // hanging the test.
    auto stopped = std::async(std::launch::async, stop_poller);
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    stopped.get();

    // The same when the loader cannot open its device.
    writeBitstream(bitstream);
    // Clears the poller's state and sleep counters so the second run starts from nothing.
    poller_reset_state();
    PollerSleeps::reset();
    logs->clear();
    // Opens of the SPI device for writing fail with EBUSY.
    sim->failOpens(FPGA_SPI_DEVICE, -1, EBUSY, O_WRONLY);
    ASSERT_TRUE(start_poller());
    ASSERT_TRUE(waitFor([&] { return PollerSleeps::loadRetries.load() >= 3; }));
    EXPECT_TRUE(logs->contains("FPGA configuration error: error opening /dev/spidev0.2"));
    stopped = std::async(std::launch::async, stop_poller);
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The poller never got past loading, so the status register was never read.
    EXPECT_EQ(sim->reads(FPGA_STATUS), 0);
}

TEST_F(PollerTest, E1AlarmsFollowTheRegisterExceptSilencedStreams)
{
    // Mode 0 is the only TDM0 mode in which E1 alarms are reported.
    tdm0_mode = 0;
    e1num[0] = 4;      // reports
    e1num[1] = 0x24;   // bit 0x20: silenced
    e1num[2] = 3;      // low part below 4: silenced
    e1num[3] = 0x1F;   // reports
    // All four streams are in alarm; streams 2 and 3 are silenced, so the published bits are 0x09,
    // and each stream N has its alarm variable .14.N.2.0.
    sim->setE1Alarms(0x0F);
    start();
    // The bits are published before the alarms are set: wait for the last one.
    ASSERT_TRUE(waitFor([] { return e1AlarmBits.load() == 0x09 && varStore.alarmLevel(".14.4.2.0") == 1; }));
    EXPECT_EQ(varStore.alarmLevel(".14.1.2.0"), 1);
    EXPECT_EQ(varStore.alarmLevel(".14.2.2.0"), 0);
    EXPECT_EQ(varStore.alarmLevel(".14.3.2.0"), 0);
    EXPECT_EQ(varStore.alarmLevel(".14.4.2.0"), 1);

    // Only stream 1 stays in alarm, so stream 4's alarm clears.
    sim->setE1Alarms(0x01);
    ASSERT_TRUE(waitFor([] { return e1AlarmBits.load() == 0x01 && varStore.alarmLevel(".14.4.2.0") == 0; }));
    EXPECT_EQ(varStore.alarmLevel(".14.4.2.0"), 0);

    // A read that fails says nothing about the streams.
    sim->failTransfers(-1, EIO, FPGA_E1_ALARMS);
    ASSERT_TRUE(waitFor([&] { return sim->failedTransfers() >= 3; }));
    EXPECT_EQ(e1AlarmBits.load(), 0x01u);
    EXPECT_EQ(varStore.alarmLevel(".14.1.2.0"), 1);
    sim->failTransfers(0, EIO, FPGA_E1_ALARMS);

    // Outside TDM0 mode 0 the alarms read as clear.
    tdm0_mode = 1;
    ASSERT_TRUE(waitFor([] { return e1AlarmBits.load() == 0 && varStore.alarmLevel(".14.1.2.0") == 0; }));
    EXPECT_EQ(varStore.alarmLevel(".14.1.2.0"), 0);
}

TEST_F(PollerTest, CasChangesOfWatchedTimeslotsBecomeEvents)
{
    poller_set_cas_activity_flag(5);
    // Timeslots run 0 to 255, so 256 is refused and logged.
    poller_set_cas_activity_flag(256);
    EXPECT_TRUE(logs->contains("poller_set_cas_activity_flag(): invalid timeslot 256"));
    // Only the main thread may change the watched set.
    std::thread([] { poller_set_cas_activity_flag(6); }).join();
    EXPECT_TRUE(logs->contains("poller_set_cas_activity_flag() called not from main thread!"));
    // An out-of-range timeslot reads as -1.
    EXPECT_EQ(poller_get_cas_a(-1), -1);

    sim->setCasBit(70, true);   // set before the load: the snapshot starts with it
    start();
    // The result is the timeslot's bit within its 32-bit word: 70 is 64 + 6, so bit 6.
    ASSERT_TRUE(waitFor([] { return poller_get_cas_a(70) == 1 << 6; }));

    sim->setCasBit(5, true);
    sim->setCasBit(6, true);
    ASSERT_TRUE(waitFor([] { return poller_get_cas_a(6) == 1 << 6; }));
    // Only timeslot 5 is watched, so only its change becomes an event.
    std::vector<std::unique_ptr<channel_event_t>> events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->channel, 5);
    EXPECT_EQ(events[0]->code, EV_CAS_A_ACTIVITY);
    EXPECT_EQ(events[0]->data, 1 << 5);

    // Watching 6 now replays nothing; its next change is reported.
    poller_set_cas_activity_flag(6);
    poller_clear_cas_activity_flag(5);
    sim->setCasBit(5, false);
    ASSERT_TRUE(waitFor([] { return poller_get_cas_a(5) == 0; }));
    EXPECT_TRUE(drain().empty());
    sim->setCasBit(6, false);
    ASSERT_TRUE(waitFor([] { return poller_get_cas_a(6) == 0; }));
    events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->channel, 6);
    EXPECT_EQ(events[0]->data, 0);
    poller_clear_cas_activity_flag(6);
}

// The poller's passes one at a time: each pass ends in its 1 ms sleep,
// which waits there until the test lets the next pass run.
struct PassGate {
    static inline std::atomic<int> passes{0};
    static inline std::atomic<int> allowed{0};
    // Only the poller's 1 ms end-of-pass sleep is gated; every other sleep is cut to 100 µs.
    static void sleep(int ms)
    {
        if (ms == 1) {
            passes++;
            // The pollerRunning check lets stop_poller end a thread held at the gate.
            while (passes >= allowed && pollerRunning)
                usleep(100);
        }
        usleep(100);
    }
};

bool PollerTest::runTo(int pass)
{
    // With allowed at 10, the tenth sleep blocks because passes is 10; runTo(11) lets exactly one
    // more pass run, which then blocks at its own sleep.
    PassGate::allowed = pass;
    return waitFor([pass] { return PassGate::passes >= pass; });
}

// A watched bit A is read in every pass, not only in the full scan's every
// 128th: a line signal one pass long is seen, each change stamped with when
// it was read.
TEST_F(PollerTest, WatchedBitsAreReadInEveryPassToTimeALineSignal)
{
    // Counters are static, so they are reset before every use.
    PassGate::passes = 0;
    PassGate::allowed = 10;
    poller_set_sleep(PassGate::sleep);
    poller_set_cas_activity_flag(5);
    start();
    ASSERT_TRUE(runTo(10));
    // Discards events from the passes before the signal.
    drain();
    uint32_t before = sched_get_time_ms();
    sim->setCasBit(5, true);
    // Exactly one pass sees bit 5 set before it is cleared again.
    ASSERT_TRUE(runTo(11));
    sim->setCasBit(5, false);
    ASSERT_TRUE(runTo(12));
    uint32_t after = sched_get_time_ms();
    std::vector<std::unique_ptr<channel_event_t>> events = drain();
    // Opens the gate for good so later passes and teardown run freely.
    PassGate::allowed = 1 << 30;
    poller_clear_cas_activity_flag(5);

    ASSERT_EQ(events.size(), 2u);
    std::vector<int> data;
    for (const auto& e : events) {
        EXPECT_EQ(e->channel, 5);
        EXPECT_EQ(e->code, EV_CAS_A_ACTIVITY);
        data.push_back(e->data);
    }
    EXPECT_EQ(data, (std::vector<int>{1 << 5, 0}));
    auto* first = dynamic_cast<Timestamped_event_t*>(events[0].get());
    auto* second = dynamic_cast<Timestamped_event_t*>(events[1].get());
    ASSERT_TRUE(first && second);
    // Stamped in the main scheduler's milliseconds when read.
    EXPECT_LE(first->timestamp - before, after - before);
    // Unsigned subtraction keeps both bounds correct even if the millisecond counter wraps.
    EXPECT_LE(second->timestamp - first->timestamp, after - first->timestamp);
}

TEST_F(PollerTest, SupervisionPublishesTheLatchesAndFailedReadsAddNothing)
{
    // Stream 2 is silenced, so of the event bits 0x03 only 0x01 is published.
    e1num[1] = 0x20;
    sim->setCasStatus(0x04);
    sim->setE1Events(0x03);
    sim->setDevclk(0x55);
    start();
    ASSERT_TRUE(waitFor([] { return statusByteSnapshot.load() == 0x04 && e1EventSnapshot.load() == 0x01; }));
    EXPECT_EQ(devclk.load(), 0x55);

    // Reads of the events and device-clock registers now fail every time.
    sim->failTransfers(-1, EIO, FPGA_E1_EVENTS);
    sim->failTransfers(-1, EIO, FPGA_DEVCLK);
    sim->setCasStatus(0);
    ASSERT_TRUE(waitFor([] { return e1EventSnapshot.load() == 0 && statusByteSnapshot.load() == 0; }));
    // The event snapshot drops to 0 while the failing reads go on, but the device clock keeps its
    // last good value.
    EXPECT_EQ(devclk.load(), 0x55);
}

TEST_F(PollerTest, TheSameBoardAnswersOverTheSimulatorProgramsSocket)
{
    std::string path = root + "/fpga.sock";
    // The simulator serves a Unix socket under the scratch root as well.
    ASSERT_TRUE(sim->listen(path));
    sim->start();
    // With no opener set and the environment variable naming the socket, the daemon's next open
    // reaches the simulator through that socket.
    spi_set_opener(nullptr);
    setenv(FPGA_SIM_ENV, path.c_str(), 1);
    // Closes the current SPI handle so the poller opens it again, this time through the socket.
    fpgaSpi.close();
    sim->setModuleType(1, MODULE_FS01);
    sim->setCasBit(9, true);
    poller_set_cas_activity_flag(9);
    start();
    // Cleared once start() has returned, because by then the poller has opened its device.
    unsetenv(FPGA_SIM_ENV);
    std::vector<FpgaSimLoad> loads = sim->loads();
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].writes, (std::vector<size_t>{256, 256, 88}));
    EXPECT_EQ(loads[0].resets_before, 2);
    EXPECT_TRUE(loads[0].configured);
    EXPECT_TRUE(logs->contains("mofule 1: FS01 found"));
    EXPECT_EQ(poller_get_cas_a(9), 1 << 9);

    // Through the socket the simulator is told to clear timeslot 9 and set the E1 events to 2.
    sim->control_request({{"cmd", "set"}, {"cas", {9, 0}}, {"e1_events", 2}});
    ASSERT_TRUE(waitFor([] { return poller_get_cas_a(9) == 0; }));
    std::vector<std::unique_ptr<channel_event_t>> events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->channel, 9);
    EXPECT_EQ(events[0]->data, 0);
    ASSERT_TRUE(waitFor([] { return e1EventSnapshot.load() == 2; }));

    // Faults reach the daemon as failed transfers with their errno.
    sim->control_request({{"cmd", "fault"}, {"reg", "0x103"}, {"count", 2}, {"errno", EPIPE}});
    ASSERT_TRUE(waitFor([&] { return logs->count("SPI transfer error: Broken pipe") == 2; }));
    poller_clear_cas_activity_flag(9);
}

struct SaveRecorder : RegSyncTarget {
    // Records how many saves were requested and the sleep counter at the moment of the save.
    std::atomic<int> saves{0};
    std::atomic<int> sleepsBefore{-1};
    void requestSave() override
    {
        saves++;
        sleepsBefore = PollerSleeps::spiErrors.load();
    }
};

TEST_F(PollerTest, RebootSavesTheRegistrationsWaitsASecondAndRunsReboot)
{
    // A fake reboot under the scratch root writes its own path and arguments to argv_file.
    std::filesystem::create_directories(root + "/sbin");
    std::string argv_file = root + "/reboot.argv";
    std::ofstream(root + "/sbin/reboot") << "#!/bin/sh\necho \"$0|$*\" > " << argv_file << "\n";
    std::filesystem::permissions(root + "/sbin/reboot", std::filesystem::perms::owner_all);
    SaveRecorder saver;
    regsync_set_target(&saver);
    poller_reboot();
    regsync_set_target(nullptr);
    EXPECT_EQ(saver.saves.load(), 1);
    EXPECT_EQ(saver.sleepsBefore.load(), 0);             // saved first,
    EXPECT_EQ(PollerSleeps::spiErrors.load(), 1);         // then the one-second pause
    std::string ran;
    std::getline(std::ifstream(argv_file), ran);
    EXPECT_EQ(ran, root + "/sbin/reboot|");   // no arguments after its name

    // The alarm test's end turns the relay off.
    sim->setConfigured(true);
    fpga_write_reg(FPGA_RELAY, 1);
    finish_alarm_test(nullptr);
    EXPECT_EQ(sim->reg(FPGA_RELAY), 0);
}

class FakeWatchdog : public Watchdog {
public:
    // Counts each kick in the test's counter; every other call succeeds without doing anything,
    // and linkStatus always returns -1.
    explicit FakeWatchdog(std::atomic<int>* kicks) : kicks_(kicks) {}
    int open() override { return 0; }
    bool isOpen() const override { return true; }
    int setTimeout(int) override { return 0; }
    int kick() override
    {
        (*kicks_)++;
        return 0;
    }
    int magicClose() override { return 0; }
    int linkStatus(int, int*) override { return -1; }

private:
    std::atomic<int>* kicks_;
};

TEST_F(PollerTest, ConditionalKicksFollowTheReceiveFifoReads)
{
    std::atomic<int> kicks{0};
    watchdog_set_device(std::make_unique<FakeWatchdog>(&kicks));
    EXPECT_FALSE(watchdog_conditional_kick());   // nothing read yet
    start();
    // poller_alive is set by a good read of the receive FIFO level.
    ASSERT_TRUE(waitFor([] { return poller_alive.load(); }));
    EXPECT_TRUE(watchdog_conditional_kick());
    EXPECT_EQ(kicks.load(), 1);

    // A count of -1 fails every read of the receive FIFO level until the count is set back to 0.
    sim->failTransfers(-1, EIO, FPGA_RX_LEVEL);
    ASSERT_TRUE(waitFor([&] { return sim->failedTransfers() >= 1; }));
    watchdog_conditional_kick();   // a good read just before the fault may count once
    int before = kicks.load();
    // Three more failed reads: no good read has come in since the last kick, so the kick is
    // refused.
    ASSERT_TRUE(waitFor([&] { return sim->failedTransfers() >= 4; }));
    EXPECT_FALSE(watchdog_conditional_kick());
    EXPECT_EQ(kicks.load(), before);

    sim->failTransfers(0, EIO, FPGA_RX_LEVEL);
    ASSERT_TRUE(waitFor([] { return poller_alive.load(); }));
    EXPECT_TRUE(watchdog_conditional_kick());
    watchdog_set_device(nullptr);
}

// The drivers made for the slots' modules run on the poller thread while
// the main thread asks them to ring and to take the line off hook.
TEST_F(PollerTest, ThePollerRunsTheSlotsDriversAndTheirRequestsReachTheModules)
{
    sim->setModuleType(1, MODULE_FS01);
    sim->setModuleType(2, MODULE_FO01);
    start();
    ASSERT_TRUE(waitFor([] { return moduleSlotTypes[1].load() == MODULE_FO01; }));
    // Creates the drivers for both detected modules and places them in moduleTable, where the
    // poller thread runs them.
    for (int slot = 0; slot < 2; slot++)
        module_driver_for(slot, moduleSlotTypes[slot].load(), true);
    auto* fs = dynamic_cast<FS01*>(moduleTable[0].load());
    auto* fo = dynamic_cast<FO01*>(moduleTable[1].load());
    ASSERT_TRUE(fs && fo);
    fs->setRing(true, 1000, 4000);   // while it initialises
    fo->setOnHook(false);

    EXPECT_TRUE(waitFor([&] { return sim->moduleState(1)["ringing"] == true; }));
    EXPECT_TRUE(waitFor([&] { return sim->moduleState(2)["hook"] == "off"; }));
    EXPECT_TRUE(logs->contains("module 1 [FS01]: init complete"));
    EXPECT_TRUE(sim->moduleState(1)["calibrated"]);
    EXPECT_TRUE(waitFor([&] { return sim->moduleState(1)["ring_off_ms"] == 4000; }));
    EXPECT_EQ(sim->moduleState(1)["ring_on_ms"], 1000);
    fs->setRing(false, 1000, 4000);
    fo->setOnHook(true);
    EXPECT_TRUE(waitFor([&] { return sim->moduleState(1)["linefeed"] == 1; }));
    EXPECT_TRUE(waitFor([&] { return sim->moduleState(2)["hook"] == "on"; }));
    EXPECT_EQ(sim->moduleState(1)["collisions"], 0);

    // The poller is stopped before the drivers are deleted, so the poller thread no longer runs
    // them when they go.
    stop_poller();
    // Each slot is emptied before its driver is deleted.
    for (auto& slot : moduleTable)
        delete slot.exchange(nullptr);
}

}  // namespace
