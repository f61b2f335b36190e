// Board link housekeeping against the simulated I2C devices (PoE controller,
// SFP EEPROM and PHY), the simulated media processor (board PHY over MDIO,
// GEMAC modes) and a watchdog whose link reports the test sets.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/board_link.h"
#include "core/watchdog.h"
#include "msp/comcerto_device.h"
#include "msp/wire/msp_protocol.h"
#include "sim/i2c/i2c_simulator.h"
#include "support/log_capture.h"
#include "support/msp_sim_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Keys for the three simulated I2C devices, passed to the simulator to fail, count or list one
// device's transfers.
constexpr int POE = I2cSimulator::POE;
constexpr int EEPROM = I2cSimulator::SFP_EEPROM;
constexpr int PHY = I2cSimulator::SFP_PHY;
// Function code of the media-processor command that carries a GEMAC mode; gemacCommands filters
// the simulator's command log on it.
constexpr uint16_t SELECT_MAX_TX_PARAMETERS = 0x0123;

// Watchdog whose open, timeout and kick calls succeed without effect; only linkStatus matters
// here, and each test drives it through report and fail.
class LinkWatchdog : public Watchdog {
public:
    int open() override { return 0; }
    bool isOpen() const override { return true; }
    int setTimeout(int) override { return 0; }
    int kick() override { return 0; }
    int magicClose() override { return 0; }
    // For port 0 or 1, fails with -1 and errno ENOTTY when fail is set, otherwise hands back
    // report as it stands, so each housekeeping round sees whatever the test stored last.
    int linkStatus(int port, int* status) override
    {
        if (fail[port]) {
            errno = ENOTTY;
            return -1;
        }
        *status = report[port];
        return 0;
    }
    int report[2] = {0, 0};
    bool fail[2] = {false, false};
};

// A link report as the Ethernet driver gives it: valid bit, speed index, duplex.
int link(int speed_index, int duplex) { return 0x8000 | duplex << 12 | speed_index << 10; }

// Each test starts with the simulated bus installed, the link watchdog in place and the board link
// state reset; TearDown removes the watchdog before resetting again.
class BoardLinkTest : public testing::Test {
protected:
    void SetUp() override
    {
        i2c.install();
        // Ownership of the watchdog passes to watchdog_set_device; wd keeps a raw pointer so tests
        // can set reports, and it stays valid until TearDown replaces the device with nullptr.
        auto w = std::make_unique<LinkWatchdog>();
        wd = w.get();
        watchdog_set_device(std::move(w));
        fresh();
    }
    void TearDown() override
    {
        watchdog_set_device(nullptr);
        board_link_reset();
    }

    // Back to the daemon's state before start-up, with empty logs.
    void fresh()
    {
        board_link_reset();
        // Hooks the simulated media processor in after every reset: board PHY reads go through
        // MDOI_read and GEMAC mode changes through set_gemac_mode.
        board_link_set_media({MDOI_read, set_gemac_mode});
        // Logs and command lists are cleared last, so expectations count only what happens after
        // fresh.
        i2c.clearLog();
        logs.clear();
        msp.sim->clear_commands();
    }
    // Makes a module appear: EEPROM bytes at the start, PHY identifier registers 2 and 3,
    // advertisement register 4 and control register 0; presence is switched on last.
    void plug(uint16_t id1, uint16_t id2, uint16_t advertised = 0x01E1, uint16_t control = 0x1100)
    {
        i2c.setEeprom(0, 0, {0x03, 0x04, 0x07, 0x00});
        i2c.setPhyRegister(2, id1);
        i2c.setPhyRegister(3, id2);
        i2c.setPhyRegister(4, advertised);
        i2c.setPhyRegister(0, control);
        i2c.setModulePresent(true);
    }
    // The PHY's register writes as {register, value}.
    std::vector<std::pair<int, int>> phyWrites() const
    {
        std::vector<std::pair<int, int>> out;
        // Each PHY write is three bytes, register then value high byte first: {4, 0x00, 0x61}
        // becomes {4, 0x0061}.
        for (const auto& w : i2c.writes(PHY))
            out.emplace_back(w.at(0), w.at(1) << 8 | w.at(2));
        return out;
    }
    // Returns each captured line containing text, cut after its first ': ', so the expected
    // strings hold only the message text.
    std::vector<std::string> linesWith(const std::string& text) const
    {
        std::vector<std::string> out;
        for (const auto& l : logs.all())
            if (l.find(text) != std::string::npos)
                out.push_back(l.substr(l.find(": ") + 2));
        return out;
    }
    // Parameter word of every SELECT_MAX_TX_PARAMETERS the media processor received.
    std::vector<int> gemacCommands() const
    {
        std::vector<int> out;
        // The parameter word sits at byte offset 8 of each matching command.
        for (const auto& c : msp.sim->commands())
            if (c.fc == SELECT_MAX_TX_PARAMETERS)
                out.push_back(msp_get_u16(c.bytes.data(), 8));
        return out;
    }

    LogCapture logs;
    MspSimFixture msp;
    I2cSimulator i2c;
    LinkWatchdog* wd = nullptr;
};

TEST_F(BoardLinkTest, StartUpSetsUpPoeControllerThenReadsBoardPhy)
{
    // The third value, 321, is the board PHY identifier 0x0141 in decimal; the simulator answers
    // it to board PHY reads.
    ASSERT_EQ(msp.sim->control(R"({"cmd":"set","phy":[13,2,321]})"), R"({"ok":true})");   // 0x0141
    // Start-up programs the PoE controller with three {register, value} writes and reads the board
    // PHY identifier.
    board_link_init();
    EXPECT_EQ(i2c.writes(POE), (std::vector<Bytes>{{0x13, 0xF0}, {0x12, 0xFF}, {0x14, 0xFF}}));
    EXPECT_EQ(i2c.poeRegister(0x13), 0xF0);
    EXPECT_EQ(board_phy_id, 0x0141);

    // The board's second port is copper: a module's EEPROM and PHY are never looked at.
    plug(0x0141, 0x0CC2);
    // With board PHY 0x0141 both housekeeping rounds leave the EEPROM and module PHY untouched,
    // even with a module plugged in.
    board_link_housekeeping();
    board_link_housekeeping();
    EXPECT_EQ(i2c.transferCount(EEPROM), 0u);
    EXPECT_EQ(i2c.transferCount(PHY), 0u);
    EXPECT_TRUE(linesWith("SFP").empty());

    // Any other board PHY, or none answering, leaves the SFP cage watched.
    for (const char* phy : {R"([13,2,34])", R"([13,2,65535])"}) {
        // fresh does not unplug the module, so with identifier 34 or 65535 the first round logs
        // exactly one detection.
        fresh();
        ASSERT_EQ(msp.sim->control(std::string(R"({"cmd":"set","phy":)") + phy + "}"), R"({"ok":true})");
        board_link_init();
        board_link_housekeeping();
        EXPECT_EQ(linesWith("SFP module detected").size(), 1u) << phy;
    }
}

TEST_F(BoardLinkTest, ModuleIsHandledAtFirstKickAndOnEveryInsertion)
{
    // The Marvell 88E1111 sequence as {register, value}: five writes per insertion.
    const std::vector<std::pair<int, int>> marvell = {
        {27, 0x9084}, {0, 0x9140}, {22, 0x0000}, {4, 0x0C61}, {0, 0x9140}};
    plug(0x0141, 0x0CC2);   // present at start-up: sfp_last_read starts negative
    // The first round already counts as an insertion because sfp_last_read starts negative.
    board_link_housekeeping();
    EXPECT_EQ(linesWith("SFP"), (std::vector<std::string>{"SFP module detected",
                                                          "SFP: Marvell Alaska 88E1111 rev 2 detected"}));
    EXPECT_EQ(phyWrites(), marvell);
    EXPECT_GE(sfp_last_read, 0);

    // Still plugged in: nothing more.
    board_link_housekeeping();
    board_link_housekeeping();
    EXPECT_EQ(linesWith("SFP").size(), 2u);
    EXPECT_EQ(phyWrites().size(), 5u);

    // Pulled out, then plugged in again: configured anew.
    i2c.setModulePresent(false);
    // A failed presence read makes sfp_last_read negative again, which arms detection for the next
    // round; removal itself logs nothing.
    board_link_housekeeping();
    EXPECT_LT(sfp_last_read, 0);
    EXPECT_EQ(linesWith("SFP").size(), 2u);
    i2c.setModulePresent(true);
    board_link_housekeeping();
    EXPECT_EQ(linesWith("SFP module detected").size(), 2u);
    // Reinsertion repeats the five writes, ten in all.
    EXPECT_EQ(phyWrites().size(), 10u);

    // A module whose EEPROM fails only now and then still counts as present
    // when one of its eleven attempts gets through.
    i2c.failNext(EEPROM, 10);
    board_link_housekeeping();
    EXPECT_EQ(linesWith("SFP module detected").size(), 2u);
}

TEST_F(BoardLinkTest, PhyOfTheModuleIsClassifiedAndConfigured)
{
    // The expected writes show the rule: register 4 is written back with 0x0180 cleared (0x01E1 to
    // 0x0061, 0x0101 to 0x0001) and then register 0 with 0x0200 added (0x1100 to 0x1300, 0x0140 to
    // 0x0340); 0x0061 has neither bit, so nothing is written. An unreadable advertisement also
    // means no writes, while an unreadable control register still leads to both writes. Identifier
    // 0xFFFF or an unreadable identifier stops right after detection.
    struct Case {
        const char* name;
        uint16_t id1, id2, advertised, control;
        int failing_reg;   // PHY register whose reads all fail, -1 none
        std::vector<std::string> logged;
        std::vector<std::pair<int, int>> written;
    } cases[] = {
        {"Marvell 88E1111 rev 5", 0x0141, 0x0CC5, 0x01E1, 0x1100, -1,
         {"SFP module detected", "SFP: Marvell Alaska 88E1111 rev 5 detected"},
         {{27, 0x9084}, {0, 0x9140}, {22, 0x0000}, {4, 0x0C61}, {0, 0x9140}}},
        {"another Marvell model", 0x0141, 0x0CD2, 0x01E1, 0x1100, -1,
         {"SFP module detected", "SFP: phy detected", "SFP: 100Base-TX modes disabled"},
         {{4, 0x0061}, {0, 0x1300}}},
        {"other PHY advertising 100BASE-TX full duplex only", 0x0022, 0x1612, 0x0101, 0x0140, -1,
         {"SFP module detected", "SFP: phy detected", "SFP: 100Base-TX modes disabled"},
         {{4, 0x0001}, {0, 0x0340}}},
        {"other PHY without 100BASE-TX", 0x0022, 0x1612, 0x0061, 0x1100, -1,
         {"SFP module detected", "SFP: phy detected"}, {}},
        {"other PHY whose control register cannot be read", 0x0022, 0x1612, 0x0181, 0x1100, 0,
         {"SFP module detected", "SFP: phy detected", "SFP: 100Base-TX modes disabled"},
         {{4, 0x0001}, {0, 0x1340}}},
        {"other PHY whose advertisement cannot be read", 0x0022, 0x1612, 0x01E1, 0x1100, 4,
         {"SFP module detected", "SFP: phy detected"}, {}},
        {"PHY answering 0xFFFF for identifier 1", 0xFFFF, 0x0CC2, 0x01E1, 0x1100, -1,
         {"SFP module detected"}, {}},
        {"PHY answering 0xFFFF for identifier 2", 0x0141, 0xFFFF, 0x01E1, 0x1100, -1,
         {"SFP module detected"}, {}},
        {"identifier 2 cannot be read", 0x0141, 0x0CC2, 0x01E1, 0x1100, 3, {"SFP module detected"}, {}},
    };
    // Each case starts from a reset state and a newly plugged module, so sfp_last_read is negative
    // and the first round detects.
    for (const auto& c : cases) {
        fresh();
        plug(c.id1, c.id2, c.advertised, c.control);
        if (c.failing_reg >= 0)
            i2c.failNext(PHY, 11, c.failing_reg);   // every attempt of one read
        board_link_housekeeping();
        EXPECT_EQ(linesWith("SFP"), c.logged) << c.name;
        EXPECT_EQ(phyWrites(), c.written) << c.name;
        // Failed reads inside the retries are silent, so no i2c error lines appear.
        EXPECT_TRUE(linesWith("i2c").empty()) << c.name;
        // A second round with the module still present must not write again.
        board_link_housekeeping();
        EXPECT_EQ(phyWrites(), c.written) << c.name << ": configured once";
    }
}

TEST_F(BoardLinkTest, WordReadsAreBigEndianWithElevenSilentAttempts)
{
    // Register 2 holds 0x12 then 0x34, read back as 0x1234: high byte first.
    i2c.setEeprom(0, 2, {0x12, 0x34});
    i2c.setModulePresent(true);
    EXPECT_EQ(i2c_read16(EEPROM, 2), 0x1234);
    auto t = i2c.transfers();
    ASSERT_EQ(t.size(), 1u);
    ASSERT_EQ(t[0].messages.size(), 2u);
    // One combined transfer: a write message carrying the register number, then a two-byte read
    // message, with the flags shown.
    EXPECT_EQ(t[0].messages[0].flags, 0x8000);
    EXPECT_EQ(t[0].messages[0].written, Bytes{2});
    EXPECT_EQ(t[0].messages[1].flags, 0x4001);
    EXPECT_EQ(t[0].messages[1].length, 2);

    struct Case {
        int failures;
        int result;
        size_t attempts;
    } cases[] = {{10, 0x1234, 11}, {11, -1, 11}, {12, -1, 11}};
    for (const auto& c : cases) {
        i2c.clearLog();
        i2c.failNext(EEPROM, c.failures);
        EXPECT_EQ(i2c_read16(EEPROM, 2), c.result) << c.failures;
        EXPECT_EQ(i2c.transferCount(EEPROM), c.attempts) << c.failures;
        // Resets the failure count so a case's leftovers, such as the twelfth failure, cannot
        // reach the next case.
        i2c.failNext(EEPROM, 0);
    }
    i2c.clearLog();
    // Without a bus the read gives -1 before any transfer and logs nothing.
    i2c.setBusPresent(false);
    EXPECT_EQ(i2c_read16(EEPROM, 2), -1);
    EXPECT_TRUE(i2c.transfers().empty());
    EXPECT_TRUE(logs.all().empty());
}

TEST_F(BoardLinkTest, MissingDeviceIsLoggedOncePerCall)
{
    // No bus at all: one line per call, not one per attempt.
    i2c.setBusPresent(false);
    // Four lines: one for each of start-up's three PoE writes and one for the PHY write.
    board_link_init();
    sfp_phy_write(0, 0x9140);
    EXPECT_EQ(linesWith("error opening /dev/i2c-0: No such file or directory").size(), 4u);
    EXPECT_EQ(logs.all().size(), 4u);

    // A device that never acknowledges: 101 attempts, then one line.
    logs.clear();
    i2c.setBusPresent(true);
    i2c.setModulePresent(false);
    // Writes are tried up to 101 times, against eleven for word reads, and only the final failure
    // is logged.
    sfp_phy_write(0, 0x9140);
    EXPECT_EQ(i2c.transferCount(PHY), 101u);
    EXPECT_EQ(linesWith("error writing to i2c register: No such device or address").size(), 1u);
    EXPECT_EQ(logs.all().size(), 1u);

    // A hundred failures are still within the attempts.
    logs.clear();
    i2c.clearLog();
    // With 100 failures the 101st attempt stores the value and nothing is logged.
    i2c.failNext(POE, 100);
    poe_reg_write(0x12, 0xFF);
    EXPECT_EQ(i2c.transferCount(POE), 101u);
    EXPECT_EQ(i2c.poeRegister(0x12), 0xFF);
    EXPECT_TRUE(logs.all().empty());
}

TEST_F(BoardLinkTest, GemacModeChangesReachTheMediaProcessor)
{
    // Each step sets both ports' reports and runs one round; a port gets a log line and a command
    // only when its mode differs from the last one sent. The expected words follow port << 8 | (2
    // × speed index + duplex): link(2, 1) on port 1 gives 0x0105. Reports without 0x8000 change
    // nothing.
    struct Step {
        const char* name;
        int report0, report1;
        std::vector<std::string> logged;
        std::vector<int> commands;   // SELECT_MAX_TX_PARAMETERS parameter words
    } steps[] = {
        {"first reports", link(1, 1), link(1, 1), {"GEMAC0: 100/FD", "GEMAC1: 100/FD"}, {0x0003, 0x0103}},
        {"GEMAC1 to 1000 FD", link(1, 1), link(2, 1), {"GEMAC1: 1000/FD"}, {0x0105}},
        {"the same again", link(1, 1), link(2, 1), {}, {}},
        {"no valid report", 0x1800, 0x0400, {}, {}},
        {"10 HD", link(0, 0), link(2, 1), {"GEMAC0: 10/HD"}, {0x0000}},
        {"speed index 3", link(3, 0), link(2, 0), {"GEMAC0: 0/HD", "GEMAC1: 1000/HD"}, {0x0006, 0x0104}},
    };
    for (const auto& s : steps) {
        logs.clear();
        msp.sim->clear_commands();
        wd->report[0] = s.report0;
        wd->report[1] = s.report1;
        board_link_housekeeping();
        EXPECT_EQ(linesWith("GEMAC"), s.logged) << s.name;
        EXPECT_EQ(gemacCommands(), s.commands) << s.name;
    }
    // The last modes sent: speed index 3 with half duplex is 6, and 1000 with half duplex is 4.
    EXPECT_EQ(gemac_last_mode[0], 6);
    EXPECT_EQ(gemac_last_mode[1], 4);

    // A port whose report fails is logged; the other goes on.
    logs.clear();
    msp.sim->clear_commands();
    // Port 0's report fails with ENOTTY and its error is logged under the text shown, while port
    // 1's change from mode 4 to 5 is still sent.
    wd->fail[0] = true;
    wd->report[1] = link(2, 1);
    board_link_housekeeping();
    EXPECT_EQ(linesWith("WDIOC"), (std::vector<std::string>{"ioctl(WDIOC_GETTEMP): Inappropriate ioctl for device"}));
    EXPECT_EQ(linesWith("GEMAC1"), (std::vector<std::string>{"GEMAC1: 1000/FD"}));
    EXPECT_EQ(gemacCommands(), std::vector<int>{0x0105});
}

}  // namespace
