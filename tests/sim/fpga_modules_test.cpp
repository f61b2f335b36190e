// The plug-in modules behind the FPGA's slot windows, as their drivers meet
// them over SPI: a scripted FS01 initialisation on the Si3210 model, the
// one-at-a-time indirect engine, the FO01 and EM01 codecs, and the serial
// module's FIFOs.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include "sim/fpga/fpga_simulator.h"

namespace {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

// The driver's side of the FPGA's register device.
class Registers {
public:
    // Opens the register device when constructed, so the simulator must already exist; ModulesTest
    // declares fpga before bus for that reason.
    explicit Registers(FpgaSimulator& fpga) : port_(fpga.open(FpgaSimulator::REGISTER_DEVICE, O_RDWR)) {}
    void write(unsigned reg, uint8_t v) { burstWrite(reg, {v}); }
    // A write is framed as two header bytes followed by the data. The first byte holds 0x80 and
    // bits 8 to 14 of the register, the second its low byte, so register 0x401 goes out as 0x84,
    // 0x01. No receive buffer is passed.
    void burstWrite(unsigned reg, const Bytes& data)
    {
        Bytes tx = {static_cast<uint8_t>(0x80 | (reg >> 8 & 0x7F)), static_cast<uint8_t>(reg)};
        tx.insert(tx.end(), data.begin(), data.end());
        EXPECT_TRUE(port_->transfer(static_cast<int>(tx.size()), tx.data(), nullptr));
    }
    // A read sends the same header without 0x80, then n zero bytes. The first two received bytes
    // line up with the header and are dropped, so a one-byte read of 0x40A sends 04 0A 00 and
    // keeps only the last byte received.
    Bytes burstRead(unsigned reg, size_t n)
    {
        Bytes tx(n + 2, 0), rx(n + 2, 0);
        tx[0] = static_cast<uint8_t>(reg >> 8 & 0x7F);
        tx[1] = static_cast<uint8_t>(reg);
        EXPECT_TRUE(port_->transfer(static_cast<int>(tx.size()), tx.data(), rx.data()));
        return Bytes(rx.begin() + 2, rx.end());
    }
    int read(unsigned reg) { return burstRead(reg, 1)[0]; }
    // Reads two consecutive registers, the first as the high byte, so bytes 0x01 and 0xFF give
    // 511.
    int read16(unsigned reg)
    {
        Bytes b = burstRead(reg, 2);
        return b[0] << 8 | b[1];
    }

private:
    std::unique_ptr<SpiPort> port_;
};

// Builds the script's error texts in printf style; vsnprintf cuts anything beyond 127 characters.
std::string format(const char* f, ...)
{
    char text[128];
    va_list a;
    va_start(a, f);
    vsnprintf(text, sizeof text, f, a);
    va_end(a);
    return text;
}

// The FS01 driver's initialisation, step by step, through the slot's
// indirect window: the empty text when the chip came up, else its error.
class Fs01Script {
public:
    // Module 1's window starts at 0x400 and any other module number gets 0x500, the same addresses
    // the tests below write by hand.
    Fs01Script(Registers& bus, int module) : bus_(bus), module_(module), base_(module == 1 ? 0x400 : 0x500) {}

    std::string run()
    {
        // Writes window offsets 4 and 11, the latter first 0 then 1, before any chip register is
        // touched; the failure test relies on this to bring a chip up again after an earlier
        // failed run.
        bus_.write(base_ + 4, 1);
        bus_.write(base_ + 11, 0);
        bus_.write(base_ + 11, 1);
        w(0, 0x40);
        // Each check returns at the first mismatch, so the text names the first register that read
        // wrong.
        if (int v = r(8); v != 0x02)
            return format("invalid reg 8 value: 0x%02x (expected 0x02)", v);
        if (int v = r(11); v != 0x33)
            return format("invalid reg 11 value: 0x%02x (expected 0x33)", v);
        if (int v = r(64); v != 0x00)
            return format("invalid reg 64 value: 0x%02x (expected 0x00)", v);
        // The high nibble must be 4, and the low nibble becomes a letter counted from '@': 0x41
        // gives 'A', as the first test expects.
        int id = r(0);
        if (id >> 4 != 4)
            return format("invalid reg 0 value: 0x%02x (expected 0x4x)", id);
        revision = static_cast<char>('@' + (id & 0xF));
        // The step visits 0 to 41, then 43, then 99 to 104, exactly the keys of table; any other
        // register would make values.at throw.
        for (int reg = 0; reg <= 104; reg = reg == 41 ? 43 : reg == 43 ? 99 : reg + 1)
            indirect(reg, table(reg));
        w(8, 0x00);
        w(108, 0xCB);
        w(92, 0x7F);
        w(14, 0x00);
        // The reading must lie between 171 and 219 inclusive; a model set to 100 fails here.
        if (int vbat = r(82); vbat < 171 || vbat > 219)
            return format("reg 82 is %d", vbat);
        w(93, 0x94);
        if (!settles(93, 0x80))
            return "DC-DC calibration timeout";
        w(64, 0x00);
        w(97, 0x1E);
        w(96, 0x47);
        if (!settles(96, 0x40))
            return "SLIC calibration timeout";
        // Each trim starts at 31 and drops by one until its result register reads 0. If the result
        // is still nonzero at trim 0 the run fails, so each pair takes at most 32 writes.
        for (auto [result, trim] : {std::pair{88, 98}, std::pair{89, 99}}) {
            int value = 31;
            w(trim, value);
            while (r(result) != 0) {
                if (value < 1)
                    return "manual calibration error";
                w(trim, --value);
            }
        }
        if (r(20) & 0x04)
            return "manual calibration error";
        if (!settles(68, 0x01))
            return "calibration error: loop closed";
        w(97, 0x01);
        w(96, 0x40);
        if (!settles(96, 0x40))
            return "SLIC calibration 2 timeout";
        // Clears 88 to 95, 97 and 193 to 211 inclusive; indirect 211 reading 0 in the first test
        // comes from this loop.
        for (int reg = 88; reg <= 211; reg = reg == 95 ? 97 : reg == 97 ? 193 : reg + 1)
            indirect(reg, 0);
        for (int reg = 19; reg <= 23; ++reg)
            w(reg, 0xFF);
        // Module 1 gets 1 and other modules get 9 in registers 2 and 4, which the tests read back
        // as pcm_tx_start and pcm_rx_start.
        w(2, module_ == 1 ? 1 : 9);
        w(4, module_ == 1 ? 1 : 9);
        for (auto [reg, value] : {std::pair{3, 0x00}, {5, 0x00}, {1, 0x20}, {8, 0x00}, {9, 0x00}, {10, 0x28},
                                  {34, 0x19}, {35, 0x00}, {48, 0x40}, {49, 0x1F}, {50, 0x00}, {51, 0x7D},
                                  {69, 0x0C}, {71, 0x01}})
            w(reg, value);
        // Rewrites 35 to 39 after the table loop, so indirect 36 ends at 0x0320 instead of the
        // table's 0x8000.
        for (auto [reg, value] : {std::pair{35, 0x8000}, {36, 0x0320}, {37, 0x008C}, {38, 0x008C}, {39, 0x0010}})
            indirect(reg, value);
        // This last write leaves linefeed at 1; the first test later writes 4 here to start
        // ringing.
        w(64, 0x01);
        return "";
    }

    // One register through the window: start, wait for done, take the data.
    void w(int reg, int value)
    {
        // The data goes to offset 9 before the register number goes to offset 1, which starts the
        // transaction. The register loses bit 7, since that bit marks a read.
        bus_.write(base_ + 9, static_cast<uint8_t>(value));
        bus_.write(base_ + 1, static_cast<uint8_t>(reg & 0x7F));
        done();
    }
    int r(int reg)
    {
        // A read sets bit 7, so register 8 is started as 0x88, and the result is taken from offset
        // 9 only after the done bit.
        bus_.write(base_ + 1, static_cast<uint8_t>(reg | 0x80));
        done();
        return bus_.read(base_ + 9);
    }
    static int table(int reg)
    {
        static const std::map<int, int> values = {
            {0, 0x55C2},  {1, 0x51E6},  {2, 0x4B85},  {3, 0x4937},  {4, 0x3333},  {5, 0x0202},  {6, 0x0202},
            {7, 0x0198},  {8, 0x0198},  {9, 0x0611},  {10, 0x0202}, {11, 0x00E5}, {12, 0x0A1C}, {13, 0x7B30},
            {14, 0x0063}, {15, 0x0000}, {16, 0x7870}, {17, 0x007D}, {18, 0x0000}, {19, 0x0000}, {20, 0x018C},
            {21, 0x5EAB}, {22, 0x00C8}, {23, 0x2000}, {24, 0x2000}, {25, 0x0000}, {26, 0x2D00}, {27, 0x4400},
            {28, 0x1000}, {29, 0x3600}, {30, 0x1000}, {31, 0x0080}, {32, 0x07C0}, {33, 0x376F}, {34, 0x1B80},
            {35, 0x8000}, {36, 0x8000}, {37, 0x8000}, {38, 0x8000}, {39, 0x8000}, {40, 0x0200}, {41, 0x0C00},
            {43, 0x0E00}, {99, 0x00DA}, {100, 0x6B60}, {101, 0x0074}, {102, 0x79C0}, {103, 0x1120}, {104, 0x3BE0}};
        return values.at(reg);
    }

    char revision = 0;
    // Counts status polls that showed not done, summed over every transaction made through this
    // script.
    int statusReads = 0;

private:
    // Polls bit 0 of offset 10 up to 100 times. The counter rises only on a not-done read, so at
    // latency 2 each transaction adds exactly 2. On a timeout the test fails but the caller goes
    // on.
    void done()
    {
        for (int i = 0; i < 100; ++i, ++statusReads)
            if (bus_.read(base_ + 10) & 1)
                return;
        ADD_FAILURE() << "transaction never done";
    }
    // The low byte goes to 28 and the high byte to 29, then the address written to 30 starts the
    // transfer, and bit 0 of 31 is polled until it clears. ASSERT_LT leaves only this function, so
    // run continues.
    void indirect(int reg, int value)
    {
        w(28, value & 0xFF);
        w(29, value >> 8);
        w(30, reg);
        for (int i = 0; r(31) & 1; ++i)
            ASSERT_LT(i, 100);
    }
    // Allows up to 5000 reads for the bit to clear; a model set to need 6000 reads makes this
    // return false.
    bool settles(int reg, int bit)
    {
        for (int i = 0; i < 5000; ++i)
            if (!(r(reg) & bit))
                return true;
        return false;
    }

    Registers& bus_;
    int module_;
    unsigned base_;
};

class ModulesTest : public testing::Test {
protected:
    ModulesTest() { fpga.setConfigured(true); }
    FpgaSimulator fpga;
    Registers bus{fpga};
};

TEST_F(ModulesTest, ScriptedFs01InitialisationReachesTheCalibratedState)
{
    // Latency 2 makes every transaction read not done twice, which the statusReads check below
    // depends on.
    fpga.setModuleType(2, 9);
    fpga.moduleSet(2, {{"latency", 2}});
    Fs01Script script(bus, 2);
    ASSERT_EQ(script.run(), "");
    EXPECT_EQ(script.revision, 'A');
    json s = fpga.moduleState(2);
    EXPECT_EQ(s["calibrated"], true);
    EXPECT_EQ(s["ready"], true);
    EXPECT_EQ(s["linefeed"], 1);
    EXPECT_EQ(s["pcm_tx_start"], 9);
    EXPECT_EQ(s["pcm_rx_start"], 9);
    EXPECT_EQ(s["indirect"]["0"], 0x55C2);
    EXPECT_EQ(s["indirect"]["104"], 0x3BE0);
    EXPECT_EQ(s["indirect"]["36"], 0x0320);
    EXPECT_EQ(s["indirect"]["211"], 0);
    EXPECT_EQ(s["ring_on_ms"], 1000);
    EXPECT_EQ(s["ring_off_ms"], 4000);
    // Each transaction showed "not done" twice before it was.
    EXPECT_EQ(script.statusReads, 2 * s["transactions"].get<int>());

    // After calibration, writing 4 to register 64 starts one ring with the 1000/4000 ms cadence
    // checked above.
    script.w(64, 4);
    s = fpga.moduleState(2);
    EXPECT_EQ(s["ringing"], true);
    EXPECT_EQ(s["ring_starts"], 1);
}

TEST_F(ModulesTest, Fs01InitialisationFailsWhereTheChipDoesNotAnswer)
{
    struct Case {
        json setting;
        std::string error;
    } cases[] = {
        {{{"identity", 0x11}}, "invalid reg 0 value: 0x51 (expected 0x4x)"},
        {{{"vbat", 100}}, "reg 82 is 100"},
        {{{"cal_reads", 6000}}, "DC-DC calibration timeout"},
        {{{"ring_target", -1}}, "manual calibration error"},
        {{{"reg20", 4}}, "manual calibration error"},
        {{{"off_hook", true}}, "calibration error: loop closed"},
    };
    // Each case stops run at a different step, and none leaves the module calibrated.
    for (const auto& c : cases) {
        fpga.setModuleType(1, 9);
        fpga.moduleSet(1, c.setting);
        Fs01Script script(bus, 1);
        EXPECT_EQ(script.run(), c.error) << c.setting.dump();
        EXPECT_EQ(fpga.moduleState(1)["calibrated"], false) << c.setting.dump();
    }
    // A chip in the right state then comes up after the driver's reset.
    fpga.moduleSet(1, {{"off_hook", false}});
    // With off_hook cleared the same script reaches the end; pcm_tx_start is 1 because module 1
    // writes 1.
    Fs01Script script(bus, 1);
    EXPECT_EQ(script.run(), "");
    EXPECT_EQ(fpga.moduleState(1)["pcm_tx_start"], 1);
}

TEST_F(ModulesTest, OneIndirectTransactionAtATimeAndTheCodecModules)
{
    fpga.setModuleType(1, 9);
    fpga.setModuleType(2, 7);
    // At latency 3 three status reads show not done and the fourth shows done.
    fpga.moduleSet(1, {{"latency", 3}});
    bus.write(0x401, 0x88);                // slot 1 reads register 8
    bus.write(0x509, 0x20);
    // Slot 2 starts while slot 1's transaction is running. The model drops it and counts a
    // collision, so slot 2's done bit never sets.
    bus.write(0x501, 33);                  // slot 2 starts while it runs: lost
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(bus.read(0x40A) & 1, 0);
    EXPECT_EQ(bus.read(0x40A) & 1, 1);
    EXPECT_EQ(bus.read(0x409), 0x02);
    EXPECT_EQ(bus.read(0x50A) & 1, 0);    // never done
    EXPECT_EQ(fpga.moduleState(2)["collisions"], 1);

    // The FO01's PCM Enable bit reads back until the module loses it; its hook.
    Fs01Script fo01(bus, 2);
    // Only the script's w and r are used here, through slot 2's window at 0x500.
    fo01.w(33, 0x20);
    EXPECT_EQ(fo01.r(33), 0x20);
    // With pcm_fail set, bit 0x20 of register 33 no longer reads back.
    fpga.moduleSet(2, {{"pcm_fail", true}});
    EXPECT_EQ(fo01.r(33), 0x00);
    fo01.w(5, 8);
    EXPECT_EQ(fpga.moduleState(2)["hook"], "on");
    fo01.w(5, 1);
    EXPECT_EQ(fpga.moduleState(2)["hook"], "off");

    // The EM01 takes the register's low seven bits: 138 is 10.
    fpga.setModuleType(2, 10);
    Fs01Script em01(bus, 2);
    em01.w(138 & 0x7F, 0x04);
    EXPECT_EQ(fpga.moduleState(2)["wires"], 2);
    // The EM01 model rejects the pcm_fail setting.
    EXPECT_THROW(fpga.moduleSet(2, {{"pcm_fail", true}}), std::invalid_argument);
}

TEST_F(ModulesTest, SerialFifosCarryBytesBothWays)
{
    fpga.setModuleType(1, 8);
    // At rate 0 nothing drains the queues on its own, so the counts below change only through the
    // test.
    fpga.moduleSet(1, {{"rate", 0}});
    Bytes out(600);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(i);
    // 600 bytes go in one burst. The queue keeps the first 511, shown in the low nine bits of
    // 0x406, and the other 89 are counted as overflow.
    bus.burstWrite(0x402, out);
    EXPECT_EQ(bus.read16(0x406) & 0x1FF, 511);
    Bytes sent;
    ASSERT_TRUE(fpga.serialSent(1, true, sent));
    EXPECT_EQ(sent, Bytes(out.begin(), out.begin() + 511));
    EXPECT_EQ(fpga.moduleState(1)["overflow"], 89);
    EXPECT_EQ(bus.read16(0x406), 0);

    Bytes in(700);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<uint8_t>(255 - i);
    // Of the 700 bytes fed in, 511 are readable first. Once those are read the remaining 189 (700
    // − 511) appear, and together all 700 come back in order.
    ASSERT_TRUE(fpga.serialFeed(1, in));
    EXPECT_EQ(bus.read16(0x405) & 0x1FF, 511);
    Bytes got = bus.burstRead(0x402, 511);
    EXPECT_EQ(bus.read16(0x405) & 0x1FF, 189);
    Bytes rest = bus.burstRead(0x402, 189);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, in);

    // At a rate the line drains the queue by itself.
    fpga.moduleSet(1, {{"rate", 100000}});
    // At rate 100000 the queue empties by itself; the loop waits up to about one second in 1 ms
    // steps.
    bus.burstWrite(0x402, Bytes(100, 0x55));
    for (int i = 0; i < 1000 && bus.read16(0x406) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(bus.read16(0x406), 0);
    ASSERT_TRUE(fpga.serialSent(1, false, sent));
    EXPECT_EQ(sent, Bytes(100, 0x55));
    // Module 2 has no serial type in this test, so nothing can be taken from it.
    EXPECT_FALSE(fpga.serialSent(2, false, sent));
}

}  // namespace
