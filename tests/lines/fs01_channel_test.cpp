// The FXS line on the FS01 module's second port (channel 255) against the
// simulated media processor and the module's chip behind the simulated
// FPGA, whose driver the test polls as the poller would: the chip rings with
// the line's cadence, the bell relay follows "gb", the LEDs show the line,
// and a port deleted while it rings leaves nothing ringing or closed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "board/module.h"
#include "fxs_fixture.h"
#include "lines/fs01_channel.h"
#include "modules/fs01.h"

namespace {

using Lines = std::vector<std::string>;

constexpr int PORT = 255;   // slot 2
constexpr int ON_HOOK = 0xD, OFF_HOOK = 0x5;

class Fs01Port : public testing::Test, public FxsFixture {
protected:
    Fs01Port()
    {
        char dir[] = "/tmp/fs01-port-XXXXXX";
        if (mkdtemp(dir))
            root = dir;
        platform_set_root(root);
        for (const char* name : {"port2", "port2g", "port2y"}) {
            std::filesystem::create_directories(root + "/sys/class/leds/" + name);
            std::ofstream(root + "/sys/class/leds/" + name + "/brightness") << "-";
        }
        module_slots_reset();
        fpga.setModuleType(2, MODULE_FS01);
        driver = std::make_unique<FS01>(1);
        moduleTable[1] = driver.get();
        for (int n = 0; n < 30000 && !logs.contains("module 2 [FS01]: init complete"); n++)
            driver->poll();
    }
    ~Fs01Port() override
    {
        for (int ts : {5, 254, PORT})
            remove(ts);
        module_slots_reset();
        driver.reset();
        std::filesystem::remove_all(root);
    }
    void SetUp() override { ASSERT_TRUE(logs.contains("module 2 [FS01]: init complete")); }

    FS01Channel* port(const std::string& settings, int ts = PORT)
    {
        {
            MutexLock lock(channel_table_mutex);
            if (!channel_table[ts])
                channel_table[ts] = new FS01Channel(ts);
        }
        line(settings, ts);
        journal();
        ua.take();
        finished().clear();
        return dynamic_cast<FS01Channel*>(channel_table[ts]);
    }
    void remove(int ts)
    {
        MutexLock lock(channel_table_mutex);
        delete channel_table[ts];
        channel_table[ts] = nullptr;
    }
    void hook(int abcd, int settle = 10)
    {
        dispatch(new CAS_event_t(PORT, abcd, stamp + STAMP_BASE));
        until(stamp + settle);
    }
    // The chip as the driver leaves it after a few passes.
    nlohmann::json chip()
    {
        for (int i = 0; i < 40; i++)
            driver->poll();
        return fpga.moduleState(2);
    }
    std::string led(const std::string& name)
    {
        std::ifstream f(root + "/sys/class/leds/" + name + "/brightness");
        std::string text;
        f >> text;
        return text;
    }
    // What the bell relay register was set to, in order.
    std::vector<int> relay()
    {
        std::vector<int> out;
        for (const FpgaSimAccess& a : fpga.writes())
            if (a.reg == FPGA_RELAY && !a.data.empty())
                out.push_back(a.data[0]);
        return out;
    }
    // The line's CAS and caller-ID commands since the last look.
    Lines casAndCallerId()
    {
        Lines out;
        for (const std::string& j : journal())
            if (j.rfind("cas", 0) == 0 || j == "CNDONGEN")
                out.push_back(j);
        return out;
    }

    std::string root;
    std::unique_ptr<FS01> driver;
};

TEST_F(Fs01Port, TheChipRingsWithTheLinesCadenceAndTheLedsShowTheLine)
{
    FS01Channel* p = port(R"({"type":"FS01","uri":"12@gw","ring-on":2000,"ring-off":3000})");
    EXPECT_STREQ(p->getTypeName(), "FS01");
    EXPECT_EQ(led("port2g"), "0");
    EXPECT_EQ(led("port2y"), "0");
    dispatch(new channel_event_t(PORT, EV_ENDPOINT_REGISTERED, 0));
    EXPECT_EQ(led("port2g"), "1");

    // The chip rings through the line's ring pauses with the line's cadence;
    // the line sends no CAS, caller ID goes on the timeslot.
    dispatch(call(40, "12"));
    EXPECT_EQ(finished(), Lines{"bound 40 255"});
    ua.take();
    uint32_t t0 = stamp;
    EXPECT_STREQ(p->getStateName(), "Ringing");
    EXPECT_EQ(led("port2y"), "1");
    nlohmann::json s = chip();
    EXPECT_EQ(s["ringing"], true);
    EXPECT_EQ(s["ring_on_ms"], 2000);
    EXPECT_EQ(s["ring_off_ms"], 3000);
    EXPECT_EQ(casAndCallerId(), Lines{});
    until(t0 + 3000);
    EXPECT_EQ(casAndCallerId(), Lines{"CNDONGEN"});
    EXPECT_EQ(chip()["ringing"], true);
    until(t0 + 5000);
    EXPECT_EQ(casAndCallerId(), Lines{});
    EXPECT_EQ(chip()["ring_starts"], 1);

    // Off-hook answers and stops the chip; on-hook leaves the line idle.
    hook(OFF_HOOK);
    EXPECT_STREQ(p->getStateName(), "Connected");
    EXPECT_EQ(ua.take(), (Lines{"answer 40"}));
    s = chip();
    EXPECT_EQ(s["ringing"], false);
    EXPECT_EQ(s["linefeed"], 1);
    EXPECT_EQ(led("port2y"), "1");
    hook(ON_HOOK, 1000);
    EXPECT_STREQ(p->getStateName(), "Idle");
    EXPECT_EQ(led("port2y"), "0");
    EXPECT_EQ(relay(), std::vector<int>{});

    // A status read (the web's or the poller's thread) changes nothing on
    // the board: the LEDs follow the line on the main thread only.
    p->state = FXSChannel::DIALTONE;
    std::string status;
    std::thread([&] {
        JsonValue out;
        out.kind = JSON_HASH;
        p->getStatus(out);
        status = out.toString(0, 0);
    }).join();
    EXPECT_EQ(status, R"({"callee":"","caller":"","codec":"","reged":true,"secure":false,"state":"Dialtone"})");
    EXPECT_EQ(led("port2y"), "0");
    p->state = FXSChannel::IDLE;
}

TEST_F(Fs01Port, TheBellRelayClosesAfterGbSecondsOfRingingAndOpensWhenTheRingingEnds)
{
    enum End { ANSWER, CALLER_GIVES_UP };
    struct Row {
        const char* settings;
        const char* written;   // "gb" as the settings read back, "" absent
        uint32_t ringMs;
        End end;
        std::vector<int> whileRinging, after;
    } rows[] = {
        {R"("gb":5)", "5", 5000, ANSWER, {1}, {1, 0}},
        {R"("gb":5)", "5", 4980, ANSWER, {}, {}},   // answered (10 ms debounce) before 5 s
        {R"("gb":2)", "2", 9000, CALLER_GIVES_UP, {1}, {1, 0}},
        {R"("gb":0)", "", 30000, ANSWER, {}, {}},
        {R"("gb":-3)", "", 30000, CALLER_GIVES_UP, {}, {}},
        {R"("gb":"5")", "", 30000, ANSWER, {}, {}},   // not a number: off
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.settings);
        FS01Channel* p = port(std::string(R"({"type":"FS01","uri":"12@gw",)") + r.settings + "}");
        JsonValue settings;
        settings.kind = JSON_HASH;
        p->getSettings(settings);
        const JsonValue* gb = settings.find("gb");
        EXPECT_EQ(gb ? gb->toString(0, 0) : "", r.written);
        fpga.clearLogs();
        dispatch(call(40, "12"));
        until(stamp + r.ringMs);
        EXPECT_EQ(relay(), r.whileRinging);
        if (r.end == ANSWER) {
            hook(OFF_HOOK);
            EXPECT_STREQ(p->getStateName(), "Connected");
            hook(ON_HOOK, 1000);
        } else {
            dispatch(new disconnect_event_t(PORT, 40));
        }
        EXPECT_STREQ(p->getStateName(), "Idle");
        until(stamp + 30000);
        EXPECT_EQ(relay(), r.after);
        EXPECT_EQ(chip()["ringing"], false);
        ua.take();
    }
}

TEST_F(Fs01Port, APortDeletedWhileItRingsStopsTheChipAndOpensTheRelayItClosed)
{
    port(R"({"type":"FS01","uri":"12@gw","gb":1})");
    dispatch(new channel_event_t(PORT, EV_ENDPOINT_REGISTERED, 0));
    dispatch(call(40, "12"));
    until(stamp + 1500);
    ASSERT_EQ(relay(), std::vector<int>{1});
    ASSERT_EQ(chip()["ringing"], true);

    remove(PORT);
    EXPECT_EQ(relay(), (std::vector<int>{1, 0}));
    EXPECT_EQ(chip()["ringing"], false);
    for (const char* name : {"port2", "port2g", "port2y"})
        EXPECT_EQ(led(name), "0") << name;
    until(stamp + 10000);   // no timer of the port runs any more
    EXPECT_EQ(relay(), (std::vector<int>{1, 0}));

    // A port that never closed the relay leaves it to whoever did.
    port(R"({"type":"FS01","uri":"12@gw","gb":5})");
    dispatch(call(41, "12"));
    until(stamp + 1000);
    fpga_write_reg(FPGA_RELAY, 1);   // the board's relay test, say
    remove(PORT);
    EXPECT_EQ(relay(), (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(chip()["ringing"], false);
}

TEST_F(Fs01Port, OffTheModulePortsTheLineCannotRingAndWithoutTheModuleItRingsNothing)
{
    // Channel 5 is no module port: a call cannot ring it.
    FS01Channel* off = port(R"({"type":"FS01","uri":"15@gw"})", 5);
    EXPECT_EQ(off->setRinging(true), -1);
    dispatch(call(40, "15"));
    Lines calls = ua.take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "response 40 503");
    EXPECT_STREQ(off->getStateName(), "Idle");

    // Slot 1 has no module: the line rings nothing but takes the call.
    FS01Channel* empty = port(R"({"type":"FS01","uri":"11@gw"})", 254);
    EXPECT_EQ(empty->setRinging(true), 0);
    dispatch(call(41, "11"));
    EXPECT_EQ(finished(), Lines{"bound 41 254"});
    EXPECT_STREQ(empty->getStateName(), "Ringing");
    EXPECT_EQ(chip()["ringing"], false);   // the other slot's chip
}

}  // namespace
