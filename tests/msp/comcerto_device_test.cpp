// Device start-up, shutdown and device commands against the simulated media
// processor: the order and bytes of the start-up commands, the refusals that
// are tolerated and the ones that are fatal, identity, load and MDIO.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "core/main_loop.h"
#include "core/main_thread.h"
#include "msp/comcerto_device.h"
#include "msp/msp_transaction.h"
#include "msp/wire/msp_protocol.h"
#include "platform/msp_socket.h"
#include "sim/msp/msp_simulator.h"
#include "support/log_capture.h"

namespace {

// Function codes as the simulator records them in each command's fc. The tests compare recorded
// commands against these values, so a code the driver sends under another value shows up as a
// wrong order or a missing entry.
enum : uint16_t {
    SPU_FEATURES = 0x0013,
    SFKEYS = 0x0460,
    CREATE_CHANNEL = 0x0010,
    DESTROY_CHANNEL = 0x0011,
    DEVICE_TYPE = 0x0031,
    DEVICE_VERSION = 0x0410,
    ARM_VERSION = 0x0021,
    SPU_VERSION = 0x0022,
    PCM_LAW = 0x0425,
    TDM_BUS_MODE = 0x0417,
    TDMPARAMS = 0x0407,
    SIGNALING_CFG = 0x040A,
    ETH_HEADER = 0x0100,
    MAC_HAIRPIN = 0x9700,
    PPPOE = 0x0502,
    IP_SERVICE = 0x0302,
    IP_OPTIONS = 0x0306,
    COUNTRY = 0x041C,
    MDIO_WRITE = 0x9330,
    MDIO_READ = 0x9331,
    DEVICE_STATUS = 0x040F,
    IRM_AVAILABLE = 0x0001,
    NT_RECOVERY = 0x043D,
    NTG_CONFIG = 0x043F,
    IP_V6 = 0x0310,
};

// Each test starts with a fresh simulator whose socket end becomes the driver's MSP socket, and
// with the transaction table, device state and poll slots cleared. Tests that loop over cases call
// TearDown and SetUp themselves, so that each case gets the same clean start.
class ComcertoDeviceTest : public testing::Test {
protected:
    // The order matters. The shared driver state is reset before the simulator exists, and the
    // simulator's end is handed over before it starts, so comcerto_init finds both a cleared
    // driver and a connected peer. msp_ready is cleared here because an earlier test may have left
    // it true.
    void SetUp() override
    {
        main_thread_set();
        main_pollfds_init();
        msp_transactions_reset();
        msp_set_answer_window(1000);   // no test here waits for a time-out
        comcerto_device_reset();
        msp_ready = false;
        sim = std::make_unique<MspSimulator>();
        // This hands the descriptor to the socket layer, where the driver's later socket creation
        // picks it up. When creation fails before taking it,
        // ControlSocketFailuresKeepTheirOwnTexts takes and closes it itself.
        msp_socket_adopt(sim->take_daemon_fd());
        sim->start();
    }
    // Must also work after a failed start-up, where the socket is already -1 and the device is not
    // ready. The answer window and the indication handler are process-wide settings, so they are
    // put back or else the next test would inherit them.
    void TearDown() override
    {
        comcerto_destroy();
        msp_socket_adopt(-1);
        // exchange(-1) takes whatever socket is still open and leaves the global at -1 in one
        // step, so the descriptor is closed once and the next SetUp starts without one.
        msp_socket_close(msp_socket.exchange(-1));
        sim->stop();
        msp_transactions_reset();
        msp_set_answer_window(750);
        msp_set_indication_handler(nullptr);
        main_pollfds_init();
        comcerto_device_reset();
    }

    // Merges fields into the simulator's state through its control channel. For example,
    // set(R"("available":16)") sends {"cmd":"set","available":16}. A failing ASSERT here ends only
    // this helper, and the calling test goes on.
    void set(const std::string& json) { ASSERT_EQ(sim->control(R"({"cmd":"set",)" + json + "}"), R"({"ok":true})"); }

    // Returns the function codes of all commands the simulator has received so far, in arrival
    // order. clear_commands empties the list this reads.
    std::vector<uint16_t> fcs() const
    {
        std::vector<uint16_t> out;
        for (const auto& c : sim->commands())
            out.push_back(c.fc);
        return out;
    }
    // Returns only the commands with one function code, still in arrival order, so [0] is the
    // first such command sent.
    std::vector<MspSimCommand> of(uint16_t fc) const
    {
        std::vector<MspSimCommand> out;
        for (const auto& c : sim->commands())
            if (c.fc == fc)
                out.push_back(c);
        return out;
    }

    LogCapture logs;
    std::unique_ptr<MspSimulator> sim;
};

// Reads a 16-bit word of a recorded command at a byte offset. Parameters start at byte 8, so
// parameter word N sits at 8 + 2*N.
uint16_t w(const MspSimCommand& c, size_t offset) { return msp_get_u16(c.bytes.data(), offset); }

TEST_F(ComcertoDeviceTest, StartUpSweepsDeadChannelsThenConfiguresInOrder)
{
    // Timeslot 12 holds channel id 5, so the sweep's answer there names 5, and start-up must
    // destroy id 5, not 12.
    sim->plant_channel(12, 5);
    ASSERT_EQ(comcerto_init(), 0);
    EXPECT_TRUE(msp_ready);
    // After a successful start-up, the MSP poll slot watches the same descriptor as the driver
    // socket.
    EXPECT_EQ(main_pollfds[POLLFD_MSP].fd, msp_socket.load());

    // The expected list holds 284 codes in all: 2 feature commands, 255 sweep queries for
    // timeslots 0..254, one DESTROY right after the query for timeslot 12, then 26 configuration
    // commands.
    std::vector<uint16_t> expected = {SPU_FEATURES, SFKEYS};
    for (int ts = 0; ts < 255; ts++) {
        expected.push_back(CREATE_CHANNEL);
        if (ts == 12)
            expected.push_back(DESTROY_CHANNEL);
    }
    // The four Ethernet headers, four country blocks and five MDIO writes each come back to back,
    // with DEVICE_STATUS last. The default device type has a capacity row (see IdentityTexts), so
    // no IRM_AVAILABLE query appears in the sequence.
    for (uint16_t fc : {DEVICE_TYPE, DEVICE_VERSION, ARM_VERSION, SPU_VERSION, PCM_LAW, TDM_BUS_MODE, TDMPARAMS,
                        SIGNALING_CFG, ETH_HEADER, ETH_HEADER, ETH_HEADER, ETH_HEADER, MAC_HAIRPIN, PPPOE,
                        IP_SERVICE, IP_OPTIONS, COUNTRY, COUNTRY, COUNTRY, COUNTRY, MDIO_WRITE, MDIO_WRITE, MDIO_WRITE,
                        MDIO_WRITE, MDIO_WRITE, DEVICE_STATUS})
        expected.push_back(fc);
    EXPECT_EQ(fcs(), expected);

    // The sweep asks timeslots 0..254 in order, never 255, and destroys what it finds.
    auto sweep = of(CREATE_CHANNEL);
    // Position i of the sweep carries timeslot i in word 8. Each entry is a 12-byte query whose
    // length byte, 10, counts the header plus one word and leaves out the two padding bytes.
    for (size_t i = 0; i < sweep.size(); i++) {
        EXPECT_EQ(sweep[i].cls, MSP_CLASS_QUERY);
        EXPECT_EQ(w(sweep[i], 8), i);
        EXPECT_EQ(sweep[i].bytes.size(), 12u);
        EXPECT_EQ(sweep[i].bytes[0], 10);
    }
    // The destroy names the channel id read from the sweep answer (5), not the timeslot it was
    // found on.
    EXPECT_EQ(w(of(DESTROY_CHANNEL).at(0), 8), 5);
    MspSimChannel gone;
    EXPECT_FALSE(sim->channel(5, gone));
    EXPECT_TRUE(logs.contains("***> dead channel 12 found (channelId=0x0005)"));

    // Name, versions and capacity are the simulator's defaults. The capacity 64 comes from the
    // table row of that device type.
    EXPECT_EQ(msp_device_name, "M82530 Rev.A");
    EXPECT_EQ(msp_fw_version, "ARM 5.2.1");
    EXPECT_EQ(msp_spu_version, "SPU 5.2.1");
    EXPECT_EQ(msp_capacity, 64);
    for (const char* line : {"Comcerto C300 device: M82530 Rev.A", "Comcerto C300 firmware version: ARM 5.2.1",
                             "Comcerto C300 SPU version: SPU 5.2.1", "Device initialized successfully",
                             "TDM initialized successfully", "Channels available: 64 (G.711 20ms)"})
        EXPECT_TRUE(logs.contains(line)) << line;
}

// Checks one command per code: its total size, its unpadded length byte 0, and its parameter words
// from byte 8.
TEST_F(ComcertoDeviceTest, StartUpCommandsCarryTheirParameters)
{
    ASSERT_EQ(comcerto_init(), 0);
    struct {
        uint16_t fc;
        size_t size;
        uint8_t lengthByte;
        std::vector<uint16_t> words;   // from byte 8
    } cases[] = {
        {SPU_FEATURES, 12, 12, {4, 0}},   // the feature word and a zero word, byte 0 counts both
        {SFKEYS, 12, 12, {0xFFFF, 0xFFFF}},
        {PCM_LAW, 12, 10, {1}},
        {TDM_BUS_MODE, 12, 10, {2}},
        {TDMPARAMS, 16, 14, {0x8280, 0x07FF, 0x03FF}},
        {SIGNALING_CFG, 44, 42, {0xDD04, 0}},
        {MAC_HAIRPIN, 12, 10, {1}},
        {PPPOE, 12, 10, {0}},
        {IP_SERVICE, 12, 10, {0x0200}},
        {IP_OPTIONS, 12, 10, {0x0013}},
        {DEVICE_STATUS, 16, 16, {1, 0, 4, 0}},
    };
    // Only the first command sent with each code is checked. Where size exceeds the length byte,
    // the difference is padding to a multiple of 4: PCM_LAW's one word gives 8 + 2 = 10 in byte 0
    // and 12 bytes sent. SPU_FEATURES and DEVICE_STATUS already fill whole 4-byte steps, so their
    // two numbers agree.
    for (const auto& c : cases) {
        auto sent = of(c.fc);
        // ASSERT rather than EXPECT, because reading sent[0] from an empty list would be
        // undefined; the test stops here instead.
        ASSERT_FALSE(sent.empty()) << std::hex << c.fc;
        EXPECT_EQ(sent[0].bytes.size(), c.size) << std::hex << c.fc;
        EXPECT_EQ(sent[0].bytes[0], c.lengthByte) << std::hex << c.fc;
        for (size_t i = 0; i < c.words.size(); i++)
            EXPECT_EQ(w(sent[0], 8 + 2 * i), c.words[i]) << std::hex << c.fc << " word " << i;
    }

    // Ethernet headers: IP, IPv6, PPPoE with eth0's MAC both ways, then MEDIA.
    auto eth = of(ETH_HEADER);
    // Every header is 24 bytes. Word 8 holds the protocol number, bytes 10–15 and 16–21 hold two
    // MAC addresses, and bytes 22–23 hold the EtherType, read high byte first, unlike the
    // parameter words.
    ASSERT_EQ(eth.size(), 4u);
    const uint16_t protocols[] = {1, 6, 8, 5};
    const uint16_t types[] = {0x0800, 0x86DD, 0x8864, 0x889B};
    for (size_t i = 0; i < 4; i++) {
        const auto& b = eth[i].bytes;
        ASSERT_EQ(b.size(), 24u);
        EXPECT_EQ(w(eth[i], 8), protocols[i]);
        EXPECT_EQ(b[22] << 8 | b[23], types[i]);
        // Source always eth0's MAC; destination too, except for MEDIA.
        EXPECT_TRUE(std::equal(b.begin() + 16, b.begin() + 22, eth[0].bytes.begin() + 10));
        if (i < 3) {
            EXPECT_TRUE(std::equal(b.begin() + 10, b.begin() + 16, b.begin() + 16));
        }
    }
    // The MEDIA header's first address is a fixed value, not eth0's MAC.
    EXPECT_EQ(std::vector<uint8_t>(eth[3].bytes.begin() + 10, eth[3].bytes.begin() + 16),
              (std::vector<uint8_t>{0x00, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e}));

    // Country blocks go unchanged, index first.
    auto country = of(COUNTRY);
    // There are four blocks of 100 bytes. Their length byte is also 100, since 8 + 92 is already a
    // multiple of 4. Word 8 is the block index, 0..3.
    ASSERT_EQ(country.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(country[i].bytes.size(), 100u);
        EXPECT_EQ(country[i].bytes[0], 100);
        EXPECT_EQ(w(country[i], 8), i);
        EXPECT_EQ(w(country[i], 10), 0x0BB8);
    }
    // Single words from each block are compared with the table the driver sends. Offset 8 + 2*35
    // is the word 35 places after the index word.
    EXPECT_EQ(w(country[0], 98), 0x7523);
    EXPECT_EQ(w(country[1], 98), 0x26A3);
    EXPECT_EQ(w(country[2], 8 + 2 * 35), 0x0094);
    EXPECT_EQ(w(country[3], 8 + 2 * 17), 0x18E1);

    // PHY 13 set-up.
    nlohmann::json phy = sim->state()["device"]["phy"];
    // The simulator keys PHY registers as "phy.register". These four registers of PHY 13 hold what
    // the start-up MDIO writes left there.
    EXPECT_EQ(phy["13.22"], 0);
    EXPECT_EQ(phy["13.16"], 0x0288);
    EXPECT_EQ(phy["13.4"], 0x0061);
    EXPECT_EQ(phy["13.0"], 0x9100);
}

// For each refused command, the start-up result, the ready flag and the log decide the case:
// result 0 means the refusal is tolerated, and -1 means start-up stops.
TEST_F(ComcertoDeviceTest, RefusalsTolerableOrFatal)
{
    struct Case {
        uint16_t fc;
        int status;
        int result;
        const char* logged;       // expected line, or null
        const char* notLogged;    // absent line, or null
    } cases[] = {
        {PCM_LAW, 0x004F, 0, nullptr, "supvsr_set_pcm_law() failed"},
        {PCM_LAW, 0x0001, 0, "supvsr_set_pcm_law() failed (result=-1)", nullptr},
        {TDM_BUS_MODE, 0x004C, 0, nullptr, "tdm_select_bus_mode() failed"},
        {TDM_BUS_MODE, 0x0002, 0, "tdm_select_bus_mode() failed (result=-2)", nullptr},
        {TDMPARAMS, 0x0003, -1, "TDM initialization failed (result=-3)", nullptr},
        {SIGNALING_CFG, 0x0003, 0, "send_signaling_config() failed (result=-3)", nullptr},
        {ETH_HEADER, 0x0007, -1, "set_eth_hdr(MEDIA) failed (result=-7)", nullptr},
        {MAC_HAIRPIN, 0x0007, -1, "set_mac_hairpin() failed (result=-7)", nullptr},
        {PPPOE, 0x0A92, 0, nullptr, "set_pppoe() failed"},
        {PPPOE, 0x0A93, -1, "set_pppoe() failed (result=-2707)", nullptr},
        {IP_SERVICE, 0x0001, -1, "set_ip_config() failed (result=-1)", nullptr},
        {IP_OPTIONS, 0x0001, -1, "set_ip_options() failed (result=-1)", nullptr},
        {COUNTRY, 0x0001, 0, "setCountryParams() failed (result=-1)", nullptr},
        {SFKEYS, 0x0001, 0, nullptr, "==> SFKEYS"},
    };
    // The logged result is the negated status. For example, 0x0A93 is 2707, so set_pppoe logs
    // result=-2707 and start-up fails, while 0x0A92 for PPPOE, 0x004F for PCM_LAW and 0x004C for
    // TDM_BUS_MODE pass without their failure line.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "fc 0x" << c.fc << " status 0x" << c.status);
        // The fixture's own SetUp has already run, so each case tears it down first to get a fresh
        // simulator, fault list and command log.
        TearDown();
        SetUp();
        // Commands with the case's function code are answered with the case's status.
        sim->add_fault({MspSimFault::Status, c.fc, -1, c.status});
        EXPECT_EQ(comcerto_init(), c.result);
        EXPECT_EQ(msp_ready.load(), c.result == 0);
        // A fatal refusal closes the socket, empties the poll slot, and ends start-up before the
        // heartbeat command.
        if (c.result != 0) {
            EXPECT_EQ(msp_socket.load(), -1);
            EXPECT_EQ(main_pollfds[POLLFD_MSP].fd, -1);
            EXPECT_EQ(of(DEVICE_STATUS).size(), 0u);
        }
        if (c.logged) {
            EXPECT_TRUE(logs.contains(c.logged));
        }
        if (c.notLogged) {
            EXPECT_FALSE(logs.contains(c.notLogged));
        }
        // logs is a fixture member that survives TearDown and SetUp, so it is emptied by hand
        // after each case.
        logs.clear();
    }
}

// One failing step of socket set-up is injected per case, with its errno. The log shows that
// errno's standard text after the step's own prefix. Create and bind failures end start-up; the
// two flag failures are only logged.
TEST_F(ComcertoDeviceTest, ControlSocketFailuresKeepTheirOwnTexts)
{
    struct Case {
        MspSocketStep step;
        int error;
        int result;
        const char* logged;
    } cases[] = {
        {MspSocketStep::Create, EMFILE, -1, "Cannot create MSP control socket: Too many open files"},
        {MspSocketStep::Bind, EADDRNOTAVAIL, -1,
         "MSP control socket setsockopt error: Cannot assign requested address"},
        {MspSocketStep::GetFlags, EBADF, 0, "cannot get MSP socket flags: Bad file descriptor"},
        {MspSocketStep::SetFlags, EINVAL, 0, "cannot set NONBLOCK flag on MSP socket: Invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        TearDown();
        SetUp();
        msp_socket_fail_next(c.step, c.error);
        EXPECT_EQ(comcerto_init(), c.result);
        // When creation fails, the simulator's descriptor is still waiting to be taken. Taking and
        // closing it here keeps it from staying open into the next case.
        if (c.step == MspSocketStep::Create)
            msp_socket_close(msp_socket_create());   // the hand-over it never took
        EXPECT_TRUE(logs.contains(c.logged));
        EXPECT_EQ(msp_ready.load(), c.result == 0);
        if (c.result != 0) {
            EXPECT_EQ(msp_socket.load(), -1);
            EXPECT_EQ(main_pollfds[POLLFD_MSP].fd, -1);
            // The failure came before any socket existed, so no command reached the simulator.
            EXPECT_TRUE(sim->commands().empty());
        } else {
            EXPECT_EQ(of(DEVICE_STATUS).size(), 1u);   // start-up went on to the heartbeat
        }
        logs.clear();
    }
}

// Even when TDM set-up is refused and start-up fails, the signalling mode still goes out as the
// very last command. The TDM step also logs its own line, alongside the TDM initialization line
// checked in RefusalsTolerableOrFatal.
TEST_F(ComcertoDeviceTest, TdmFailureStillSendsTheSignallingMode)
{
    sim->add_fault({MspSimFault::Status, TDMPARAMS, -1, 3});
    EXPECT_EQ(comcerto_init(), -1);
    auto order = fcs();
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[order.size() - 2], TDMPARAMS);
    EXPECT_EQ(order.back(), SIGNALING_CFG);
    EXPECT_TRUE(logs.contains("setup_tdm_params() failed (result=-3)"));
}

// Device type and revision come from the simulator. Revision 2 shows as Rev.C, and a refused
// version query gives '@' as the letter. Capacity comes from the type's table row when that row
// holds one; otherwise it comes from an IRM_AVAILABLE query, which answers 64 by default.
TEST_F(ComcertoDeviceTest, IdentityTexts)
{
    struct {
        int type;
        bool revisionFails, versionsFail;
        const char* name;
        int capacity;   // after start-up
        bool askedDevice;
    } cases[] = {
        {2, false, false, "M82520 Rev.C", 32, false},
        {60, false, false, "Unknown Rev.C", 64, true},   // no row: capacity from the device
        {9, false, false, "M82710 Rev.C", 64, true},     // a row without capacity, likewise
        {1, true, true, "M82530 Rev.@", 64, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        set(R"("device_type":)" + std::to_string(c.type) + R"(,"revision":2)");
        // The refused version queries leave the texts at n/a or '@' but never fail start-up.
        if (c.revisionFails)
            sim->add_fault({MspSimFault::Status, DEVICE_VERSION, -1, 1});
        if (c.versionsFail) {
            sim->add_fault({MspSimFault::Status, ARM_VERSION, -1, 1});
            sim->add_fault({MspSimFault::Status, SPU_VERSION, -1, 1});
        }
        ASSERT_EQ(comcerto_init(), 0);
        EXPECT_EQ(msp_device_name, c.name);
        EXPECT_EQ(msp_capacity, c.capacity);
        EXPECT_EQ(msp_fw_version, c.versionsFail ? "n/a" : "ARM 5.2.1");
        EXPECT_EQ(msp_spu_version, c.versionsFail ? "n/a" : "SPU 5.2.1");
        // Exactly one IRM query is sent, and only when the capacity could not come from the table.
        EXPECT_EQ(of(IRM_AVAILABLE).size(), c.askedDevice ? 1u : 0u);
    }
}

// Only commands sent after clear_commands count, so the log holds just what destroy sent.
TEST_F(ComcertoDeviceTest, ShutdownSendsHeartbeatOffThenSignallingOffOnce)
{
    ASSERT_EQ(comcerto_init(), 0);
    sim->clear_commands();
    comcerto_destroy();
    // Destroy clears the ready flag and every descriptor checked here, the raw socket included.
    EXPECT_FALSE(msp_ready);
    EXPECT_EQ(msp_socket.load(), -1);
    EXPECT_EQ(main_pollfds[POLLFD_MSP].fd, -1);
    EXPECT_EQ(msp_raw_socket, -1);
    comcerto_destroy();   // the second call does nothing
    auto sent = sim->commands();
    ASSERT_EQ(sent.size(), 2u);
    // Word 8 is 0 in both commands, undoing the DEVICE_STATUS word 8 = 1 that start-up sent. The
    // simulator's state confirms the heartbeat is off.
    EXPECT_EQ(sent[0].fc, DEVICE_STATUS);
    EXPECT_EQ(w(sent[0], 8), 0);
    EXPECT_EQ(sent[1].fc, SIGNALING_CFG);
    EXPECT_EQ(w(sent[1], 8), 0);
    EXPECT_TRUE(logs.contains("Destroying comcerto device."));
    EXPECT_FALSE(sim->state()["device"]["heartbeat"].get<bool>());
}

// Before start-up both queries return -1 at once, and the empty command log shows nothing was
// asked.
TEST_F(ComcertoDeviceTest, LoadAndUsage)
{
    EXPECT_EQ(comcerto_get_load(), -1);   // not ready: nothing is asked
    EXPECT_EQ(comcerto_IRM_AVAILABLE(), -1);
    EXPECT_TRUE(sim->commands().empty());

    struct {
        int deviceType;
        int available;
        int load;
        int capacityAfter;
    } cases[] = {
        {1, 16, 75, 64},
        {1, 64, 0, 64},
        {1, 0, 100, 64},
        {1, 70, 0, 70},   // the device offers more than its row: the capacity grows
        {0, 0, 0, 0},     // no capacity and nothing available: not loaded, no division
    };
    // Load is the used share of capacity in percent. With 16 of 64 available, 48 are in use, which
    // gives 75. When the device offers 70 against a row of 64, capacity becomes 70 and load 0.
    // With capacity 0 and nothing available, the load is 0 rather than a division by zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.deviceType << " available " << c.available);
        TearDown();
        SetUp();
        set(R"("device_type":)" + std::to_string(c.deviceType) + R"(,"available":)" + std::to_string(c.available));
        ASSERT_EQ(comcerto_init(), 0);
        EXPECT_EQ(comcerto_IRM_AVAILABLE(), c.available);
        EXPECT_EQ(comcerto_get_load(), c.load);
        EXPECT_EQ(msp_capacity, c.capacityAfter);
    }

    // Runs against the last case's fixture, which is still started: a refused IRM query makes the
    // load -1.
    sim->add_fault({MspSimFault::Status, IRM_AVAILABLE, -1, 1});
    EXPECT_EQ(comcerto_get_load(), -1);

    // Channel usage is computed from the open-connection count and the capacity, without asking
    // the device. 16 of 64 gives 25, and capacity 0 gives 0 instead of dividing.
    msp_capacity = 0;
    msp_open_connections = 3;
    EXPECT_EQ(comcerto_get_channel_usage(), 0);
    msp_capacity = 64;
    msp_open_connections = 16;
    EXPECT_EQ(comcerto_get_channel_usage(), 25);
}

// After a completed start-up, clear_commands leaves only what the calls below send.
TEST_F(ComcertoDeviceTest, DeviceCommands)
{
    ASSERT_EQ(comcerto_init(), 0);
    sim->clear_commands();

    // MDIO: a read answered with a non-zero status fails although the command succeeded.
    EXPECT_EQ(MDOI_write(0x21, 0x22, 0xBEEF), 0);   // phy and register keep 5 bits
    // 0x21 and 0x22 keep 1 and 2 under a 5-bit mask, so reading PHY 1 register 2 returns the value
    // just written.
    EXPECT_EQ(MDOI_read(1, 2), 0xBEEF);
    set(R"("mdio_status":1)");
    // A non-zero mdio_status in the simulator's answer makes the read return -1, and the log
    // prints that status as four hex digits.
    EXPECT_EQ(MDOI_read(1, 2), -1);
    EXPECT_TRUE(logs.contains("FC_MDIO_BUS_READ failed (result=0001)"));

    // Clock recovery: timeslot 255 while the timing generator is off.
    EXPECT_EQ(NT_Recovery_internal(7), 0);
    EXPECT_EQ(comcerto_NTG_CONFIG(true, true, false, true), 0);
    EXPECT_TRUE(msp_ntg_enabled);
    comcerto_set_sync_channel(7);
    EXPECT_EQ(msp_sync_channel, 7);
    msp_nt_recovery_parked = true;
    comcerto_set_sync_channel(9);   // parked: stored, not sent
    EXPECT_EQ(msp_sync_channel, 9);
    sim->add_fault({MspSimFault::Status, NTG_CONFIG, -1, 1, 0, 0, -1, 1});
    EXPECT_EQ(comcerto_NTG_CONFIG(false, false, false, false), -1);
    EXPECT_TRUE(msp_ntg_enabled);   // a refusal keeps the old state

    auto nt = of(NT_RECOVERY);
    ASSERT_EQ(nt.size(), 2u);
    EXPECT_EQ(w(nt[0], 8), 255);
    EXPECT_EQ(w(nt[1], 8), 7);
    EXPECT_EQ(w(nt[1], 12), 1);
    auto ntg = of(NTG_CONFIG);
    ASSERT_EQ(ntg.size(), 2u);
    // Only the first NTG_CONFIG, which was accepted, is checked word by word; the second was sent
    // but refused.
    EXPECT_EQ(w(ntg[0], 8), 1);
    EXPECT_EQ(w(ntg[0], 10), 5);

    // Monitoring of a timeslot's signalling bits; the value is a signed byte.
    EXPECT_EQ(monitor_tdm_signaling(3, true, -1), 0);
    EXPECT_EQ(monitor_tdm_signaling(3, false, 2), 0);
    auto mon = of(0x040C);
    ASSERT_EQ(mon.size(), 2u);
    EXPECT_EQ(w(mon[0], 8), 0xFF25);
    EXPECT_EQ(w(mon[0], 10), 3);
    EXPECT_EQ(w(mon[1], 8), 0x0224);

    // set_gemac_mode(1, 3) sends 0x0103, with the first argument in the high byte and the second
    // in the low byte.
    EXPECT_EQ(set_gemac_mode(1, 3), 0);
    EXPECT_EQ(w(of(0x0123).at(0), 8), 0x0103);

    // IPv6 address: stored with its prefix, only the address is sent.
    uint8_t address[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    // The IPv6 command is 24 bytes: the 8-byte header plus the 16 address bytes. The prefix is
    // kept only on the driver's side.
    EXPECT_EQ(comcerto_set_ip6(address, 64), 0);
    uint8_t stored[16];
    int prefix = 0;
    comcerto_get_ip6(stored, &prefix);
    EXPECT_EQ(std::vector<uint8_t>(stored, stored + 16), std::vector<uint8_t>(address, address + 16));
    EXPECT_EQ(prefix, 64);
    auto v6 = of(IP_V6);
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(v6[0].bytes.size(), 24u);
    EXPECT_EQ(std::vector<uint8_t>(v6[0].bytes.begin() + 8, v6[0].bytes.end()),
              std::vector<uint8_t>(address, address + 16));
}

// The poller and web threads ask the device while the main thread serves
// the control socket.
TEST_F(ComcertoDeviceTest, DeviceCommandsFromOtherThreads)
{
    set(R"("available":16)");
    // 16 available against a capacity of 64 gives 75 for every load query the worker makes.
    ASSERT_EQ(comcerto_init(), 0);
    std::atomic<bool> finished{false};
    int loads[20] = {};
    int results[20] = {};
    // The worker sends 20 address changes and 20 load queries. Their answers arrive only through
    // comcerto_process_socket, which runs on this thread.
    std::thread worker([&] {
        for (int i = 0; i < 20; i++) {
            uint8_t address[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i)};
            results[i] = comcerto_set_ip6(address, 64 + i);
            loads[i] = comcerto_get_load();
        }
        finished = true;
    });
    uint8_t seen[16];
    // Reads the stored address between socket checks, so the getter runs while the worker is
    // writing; a null prefix pointer skips the prefix. poll waits at most 5 ms, so the finished
    // flag is seen soon after the worker ends.
    while (!finished) {
        comcerto_get_ip6(seen, nullptr);
        pollfd p{msp_socket.load(), POLLIN, 0};
        if (poll(&p, 1, 5) > 0)
            comcerto_process_socket();
    }
    worker.join();
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(results[i], 0);
        EXPECT_EQ(loads[i], 75);
    }
    int prefix = 0;
    comcerto_get_ip6(seen, &prefix);
    // The last change (i = 19) wins: address byte 15 is 19, and the prefix is 64 + 19 = 83.
    EXPECT_EQ(seen[15], 19);
    EXPECT_EQ(prefix, 83);
    EXPECT_EQ(of(IP_V6).size(), 20u);
}

}  // namespace
