/*
 * Handle the board hardware commands: the relay through an FPGA register, a PoE port's reset and
 * status through the PoE controller's I2C registers, and the SFP module's two 256-byte pages over
 * I2C. The relay test and the port reset pause between their writes through wait_fn, an atomic
 * pointer that a test can swap while web threads run handlers. Each pause blocks the calling
 * thread.
 */
#include "web/board_commands.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "board/fpga.h"
#include "core/i2c_util.h"
#include "mgmt/poller.h"
#include "msp/comcerto_device.h"
#include "web/api.h"

namespace {

constexpr int SFP_PAGE = 0x50;
constexpr int SFP_DIAGNOSTICS_PAGE = 0x51;
constexpr int SFP_PAGE_SIZE = 256;
// The copper PHY of a second Ethernet port answers here with its identifier.
constexpr int COPPER_PHY = 13;
constexpr int COPPER_PHY_ID = 0x0141;

enum PoeRegister : int {
    POE_STATUS_ETH0 = 14,
    POE_STATUS_ETH1 = 15,
    POE_FLAGS = 16,
    POE_INTERRUPT_CLEAR = 20,
    POE_PORT_RESET = 26,
    POE_ID = 27,
    POE_CURRENT_ETH0 = 56,
    POE_VOLTAGE_ETH0 = 58,
    POE_CURRENT_ETH1 = 60,
    POE_VOLTAGE_ETH1 = 62,
    POE_FIRMWARE = 65,
    POE_DEVICE_ID = 67,
};

void real_second() { std::this_thread::sleep_for(std::chrono::seconds(1)); }
std::atomic<void (*)()> wait_fn{real_second};
void one_second() { wait_fn.load()(); }

JsonValue port_status(int flags, int activeBit, int statusRegister, int currentRegister, int voltageRegister)
{
    JsonValue port;
    // The status register is read only when the port's bit is set in flags, and only its low byte
    // is kept; otherwise status is 0.
    port["status"] = json_int(flags & activeBit ? i2c_read(POE_CONTROLLER, statusRegister) & 0xFF : 0);
    port["current"] = json_int(i2c_read(POE_CONTROLLER, currentRegister));
    port["voltage"] = json_int(i2c_read(POE_CONTROLLER, voltageRegister));
    return port;
}

}  // namespace

void board_commands_set_wait(void (*wait)()) { wait_fn.store(wait ? wait : real_second); }

void cmd_testRelay(JsonValue&, JsonValue&)
{
    fpga_write_reg(FPGA_RELAY, 1);
    one_second();
    fpga_write_reg(FPGA_RELAY, 0);
}

void cmd_resetPort(JsonValue& request, JsonValue& response)
{
    JsonValue* port = get_typed_field(request, response, "port", JSON_INTEGER);
    if (!port)
        return;
    // The unsigned cast turns a negative port into a large value, so only 0 and 1 pass.
    if (static_cast<unsigned>(port->integer) > 1) {
        response["error"].setString("invalid port number");
        return;
    }
    // Port 0 writes 4 and port 1 writes 8.
    i2c_write(POE_CONTROLLER, POE_PORT_RESET, 4 << port->integer);
    one_second();
    i2c_write(POE_CONTROLLER, POE_INTERRUPT_CLEAR, 0xFF);
}

void cmd_readSFP(JsonValue&, JsonValue& response)
{
    // Zero-filled: a module without diagnostics has no second page, and
    // nothing of this thread's memory may reach the answer.
    uint8_t first[SFP_PAGE_SIZE] = {};
    uint8_t second[SFP_PAGE_SIZE] = {};
    // The result of this read is ignored: if it fails, 256 zeros still follow the first page, so
    // the answer holds 512 values either way.
    i2c_read_block(SFP_DIAGNOSTICS_PAGE, 0, second, SFP_PAGE_SIZE);
    if (!i2c_read_block(SFP_PAGE, 0, first, SFP_PAGE_SIZE)) {
        response["error"].setString("error reading SFP data");
        return;
    }
    JsonValue& data = response["data"];
    data.kind = JSON_ARRAY;
    for (uint8_t byte : first)
        data.items.push_back(json_int(byte));
    for (uint8_t byte : second)
        data.items.push_back(json_int(byte));
}

void cmd_poeStatus(JsonValue&, JsonValue& response)
{
    // Read once and shared by both ports: bit 2 for eth0 and bit 3 for eth1.
    int flags = i2c_read(POE_CONTROLLER, POE_FLAGS);
    response["id"] = json_int(i2c_read(POE_CONTROLLER, POE_ID) & 0xFF);
    response["fw"] = json_int(i2c_read(POE_CONTROLLER, POE_FIRMWARE) & 0xFF);
    response["deviceID"] = json_int(i2c_read(POE_CONTROLLER, POE_DEVICE_ID) & 0xFF);
    response["eth0"] = port_status(flags, 1 << 2, POE_STATUS_ETH0, POE_CURRENT_ETH0, POE_VOLTAGE_ETH0);
    // A board whose second port is an SFP cage has no copper PHY there.
    if (MDOI_read(COPPER_PHY, 2) == COPPER_PHY_ID)
        response["eth1"] = port_status(flags, 1 << 3, POE_STATUS_ETH1, POE_CURRENT_ETH1, POE_VOLTAGE_ETH1);
}
