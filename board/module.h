// The drivers of the two plug-in module slots, as the poller sees them, and
// what every driver shares: the slot's register window, its indirect
// transactions (one register of the module's line chip read or written
// through the FPGA), the port LED, and the run of a line module's driver
// (reset, restart, the head of its pass, its register tables). modules/
// derives the drivers; the configuration creates them.
#pragma once

#include <atomic>
#include <mutex>

class Module {
public:
    // slot: index 0 or 1 (module number 1 or 2, window 0x400 or 0x500).
    explicit Module(int slot = 0);
    virtual ~Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The configuration was applied again for this slot: the next pass
    // resets the module. Any thread.
    virtual void restart();
    // Once per poller pass, on the poller thread. The base completes the
    // transaction in flight; the poll of every driver that starts
    // transactions calls it first (through beginPass).
    virtual void poll();

    // Start an indirect transaction; false, nothing started, while any slot's
    // transaction runs (one at a time on the board) or when the start could
    // not be written.
    bool startRead(int reg);
    bool startWrite(int reg, int value);
    bool pending() const { return readPending || writePending; }
    int lastValue() const { return lastRead; }

    // "0" or "1" into the port's plain LED.
    void setLed(const char* text);

    const int number;      // 1 or 2
    const unsigned base;   // 0x400 or 0x500

protected:
    // Window registers of a slot.
    static constexpr unsigned REG_ADDRESS = 1;   // bits 0-6 the chip register, bit 7 a read
    static constexpr unsigned REG_ENABLE = 4;    // 1 by a reset, 0 when the driver goes
    static constexpr unsigned REG_DATA = 9;
    static constexpr unsigned REG_DONE = 10;     // bit 0: the transaction is done
    static constexpr unsigned REG_RUN = 11;      // 0 by a reset, 1 when initialisation starts

    // Polls a reset holds the module stopped before its initialisation.
    static constexpr int RESET_DELAY = 200;

    // Enables the slot's window with the module stopped; its initialisation
    // starts after delayPolls polls. A driver with state of its own to drop
    // adds to it.
    virtual void reset(int delayPolls);
    // What a driver that ran the slot leaves when it goes: the window
    // disabled, the LED off.
    void stopSlot();
    // The head of a driver's pass: completes the transaction in flight and
    // resets the module if a restart was asked since the last pass; false
    // while the transaction still runs.
    bool beginPass();
    // Counts a reset's or a step's delay down: true while the pass waits.
    bool delaying();
    // After a reset's delay: lets the module run; its initialisation
    // (state 2) starts five polls on.
    void startRun();
    // One write a pass of the table's registers, from index on: true on the
    // pass after the last one started.
    bool writeTable(const int* regs, const int* values, int count, int& index);

    bool readPending = false;
    bool writePending = false;
    int lastRead = 0;
    int initState = 0;   // 0 constructed, 1 reset, 2 initialising, 3 running, ...
    int delay = 0;       // polls before the next step

    // Guards what the port channels ask of the driver from the main thread
    // (and restarts asked from any thread); the poll takes it only to copy,
    // unless its whole pass shares state with the channel (the serial
    // driver holds it for the pass).
    std::mutex requestMutex;

private:
    bool restartRequested = false;   // under requestMutex
};

// Slot 1 and slot 2 (index 0 and 1); null where no driver exists. Set by the
// configuration (poller thread, web writes): the first driver stored stays,
// never deleted.
extern std::atomic<Module*> moduleTable[2];

// The driver behind module port 254 or 255 (slot 1 or 2) when it is a D;
// null on any other time slot, an empty slot or a driver of another module.
template <class D>
D* module_port_driver(int timeslot)
{
    if (timeslot != 254 && timeslot != 255)
        return nullptr;
    return dynamic_cast<D*>(moduleTable[timeslot - 254].load());
}

// The module type code found in each slot at the last FPGA load (31: empty).
extern std::atomic<int> moduleSlotTypes[2];

enum ModuleType {
    MODULE_R485 = 4,
    MODULE_FO01 = 7,
    MODULE_R232 = 8,
    MODULE_FS01 = 9,
    MODULE_EM01 = 10,
    MODULE_R422 = 12,
    MODULE_NONE = 31,
};

// Writes text into "/sys/class/leds/port<number><suffix>/brightness" (suffix
// "", "g" or "y"); an LED the board lacks is ignored.
void port_led_write(int number, const char* suffix, const char* text);

// The LEDs of a module port that carries a line: green while its account is
// registered, yellow while the line is not idle, each written only when it
// changes.
class LinePortLeds {
public:
    void show(int number, bool registered, bool busy);
    // The port's LEDs, the module's own included, off.
    static void off(int number);

private:
    int green = -1;   // last written; -1 never
    int yellow = -1;
};

// Tests: no driver, both slots empty, no transaction running.
void module_slots_reset();
