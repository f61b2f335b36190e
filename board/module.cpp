/*
 * Drives the two module slots through their FPGA register windows. A driver's pass starts with
 * beginPass, which completes the one indirect transaction in flight through poll and applies any
 * restart asked from another thread; the driver then starts the next transaction with startRead or
 * startWrite, and a later poll sees it finish through the done bit. The interface_busy flag is
 * shared by both slots, so only one transaction runs on the board at a time: poll clears it, and a
 * failed start clears it at once. reset, delaying, startRun and writeTable step a driver's
 * initialisation one poll at a time, and the LED helpers write the port's sysfs brightness files.
 */
#include "board/module.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>

#include "board/fpga.h"
#include "platform/paths.h"

std::atomic<Module*> moduleTable[2] = {};
std::atomic<int> moduleSlotTypes[2] = {MODULE_NONE, MODULE_NONE};

namespace {

// One indirect engine serves both windows: set while a transaction of
// either slot runs.
std::atomic<bool> interface_busy{false};

}  // namespace

Module::Module(int slot) : number(slot + 1), base(slot == 0 ? FPGA_MODULE_SLOT1 : FPGA_MODULE_SLOT2) {}

void Module::poll()
{
    if (!pending())
        return;
    int status = fpga_read_reg(base + REG_DONE);
    // A negative result is a failed register read; it, or a clear done bit, leaves the transaction
    // pending for the next poll.
    if (status < 0 || !(status & 1))
        return;
    if (readPending) {
        // Done, but its value did not arrive: the next poll asks again.
        int value = fpga_read_reg(base + REG_DATA);
        if (value < 0)
            return;
        lastRead = value;
    }
    readPending = writePending = false;
    interface_busy.store(false);
}

bool Module::startRead(int reg)
{
    // exchange tests and claims the shared flag in one step, so two callers can never both start a
    // transaction.
    if (interface_busy.exchange(true))
        return false;
    // Bit 7 marks a read, so register 5 is written as 0x85; this address write is what starts the
    // transaction.
    if (!fpga_write_reg(base + REG_ADDRESS, (reg & 0x7F) | 0x80)) {
        interface_busy.store(false);
        return false;
    }
    readPending = true;
    return true;
}

bool Module::startWrite(int reg, int value)
{
    if (interface_busy.exchange(true))
        return false;
    // The value goes in first because the address write, as in startRead, starts the transaction.
    if (!fpga_write_reg(base + REG_DATA, value) || !fpga_write_reg(base + REG_ADDRESS, reg & 0x7F)) {
        interface_busy.store(false);
        return false;
    }
    writePending = true;
    return true;
}

void Module::restart()
{
    std::lock_guard<std::mutex> lock(requestMutex);
    restartRequested = true;
}

bool Module::beginPass()
{
    // The qualified call runs the base poll directly; a virtual call from a driver's own poll
    // would land back in that poll.
    Module::poll();
    if (pending())
        return false;
    bool restartNow;
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        // The flag is taken and cleared under the lock, so a restart asked after this point is
        // kept for the next pass.
        restartNow = std::exchange(restartRequested, false);
    }
    if (restartNow)
        reset(RESET_DELAY);
    return true;
}

bool Module::delaying()
{
    if (delay <= 0)
        return false;
    // With delay 3, the next three calls return true and the fourth returns false.
    delay--;
    return true;
}

void Module::startRun()
{
    fpga_write_reg(base + REG_RUN, 1);
    initState = 2;
    delay = 5;
}

bool Module::writeTable(const int* regs, const int* values, int count, int& index)
{
    if (index >= count)
        return true;
    // A refused start leaves index unchanged, so the same entry is tried again on the next pass.
    if (startWrite(regs[index], values[index]))
        index++;
    return false;
}

void Module::reset(int delayPolls)
{
    fpga_write_reg(base + REG_ENABLE, 1);
    fpga_write_reg(base + REG_RUN, 0);
    delay = delayPolls;
    initState = 1;
}

void Module::stopSlot()
{
    fpga_write_reg(base + REG_ENABLE, 0);
    setLed("0");
}

void Module::setLed(const char* text) { port_led_write(number, "", text); }

void port_led_write(int number, const char* suffix, const char* text)
{
    std::string path = platform_path("/sys/class/leds/port" + std::to_string(number) + suffix + "/brightness");
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, text, strlen(text));
    (void)ignored;
    close(fd);
}

void LinePortLeds::show(int number, bool registered, bool busy)
{
    // green and yellow start at -1, so the first call writes both LEDs whatever is asked.
    int g = registered ? 1 : 0;
    int y = busy ? 1 : 0;
    if (g != green)
        port_led_write(number, "g", g ? "1" : "0");
    if (y != yellow)
        port_led_write(number, "y", y ? "1" : "0");
    green = g;
    yellow = y;
}

void LinePortLeds::off(int number)
{
    for (const char* suffix : {"", "g", "y"})
        port_led_write(number, suffix, "0");
}

void module_slots_reset()
{
    for (int s = 0; s < 2; s++) {
        moduleTable[s].store(nullptr);
        moduleSlotTypes[s].store(MODULE_NONE);
    }
    // Also frees the shared engine, which a transaction left running would otherwise keep claimed.
    interface_busy.store(false);
}
