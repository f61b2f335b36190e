/*
 * Brings up an Si3210 on an FXS module and rings its line, starting at most one register access
 * per poll. poll first advances any indirect access in stepIndirect (states 1-5 write, 6-11 read).
 * It then walks the bring-up steps 0-31 through initStep's stages in order: chip check, indirect
 * load, DC-DC power-up, SLIC calibration, ring and tip trim, a second calibration, register
 * clearing and going live. A failed check calls fail, which logs and resets with ERROR_DELAY. Once
 * live, states 3 and 4 follow the ring request taken under requestMutex.
 */
#include "modules/fs01.h"

#include <cstdarg>
#include <cstdio>

#include "core/log.h"

namespace {

// Direct registers of the Si3210.
enum : int {
    SI_ID = 0,
    SI_PCM_TX_START = 2,
    SI_PCM_RX_START = 4,
    SI_AUDIO_LOOPBACK = 8,
    SI_PART_NUMBER = 11,
    SI_POWER_DOWN = 14,
    SI_IRQ_VECTOR = 20,
    SI_INDIRECT_LOW = 28,
    SI_INDIRECT_HIGH = 29,
    SI_INDIRECT_ADDRESS = 30,
    SI_INDIRECT_STATUS = 31,
    SI_RING_ON_LOW = 48,
    SI_RING_ON_HIGH = 49,
    SI_RING_OFF_LOW = 50,
    SI_RING_OFF_HIGH = 51,
    SI_LINEFEED = 64,
    SI_LOOP_STATUS = 68,
    SI_VBAT = 82,
    SI_RING_CAL_RESULT = 88,
    SI_TIP_CAL_RESULT = 89,
    SI_DCDC_PWM = 92,
    SI_DCDC_CAL = 93,
    SI_SLIC_CAL = 96,
    SI_CAL_ENABLE = 97,
    SI_RING_CAL = 98,
    SI_TIP_CAL = 99,
    SI_DCDC_PERIOD = 108,
};

constexpr int LINEFEED_FORWARD = 1;
constexpr int LINEFEED_RINGING = 4;

// The indirect registers loaded first: 0-41, 43 and 99-104.
constexpr int FS01_INDIRECT_LOW[42] = {
    0x55C2, 0x51E6, 0x4B85, 0x4937, 0x3333, 0x0202, 0x0202, 0x0198, 0x0198, 0x0611, 0x0202, 0x00E5, 0x0A1C, 0x7B30,
    0x0063, 0x0000, 0x7870, 0x007D, 0x0000, 0x0000, 0x018C, 0x5EAB, 0x00C8, 0x2000, 0x2000, 0x0000, 0x2D00, 0x4400,
    0x1000, 0x3600, 0x1000, 0x0080, 0x07C0, 0x376F, 0x1B80, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x0200, 0x0C00,
};
constexpr int FS01_INDIRECT_43 = 0x0E00;
constexpr int FS01_INDIRECT_HIGH[6] = {0x00DA, 0x6B60, 0x0074, 0x79C0, 0x1120, 0x3BE0};   // 99-104

// Callers pass only 0-41, 43 and 99-104, because loadIndirect skips 42 and 44-98.
int fs01_indirect_value(int reg)
{
    if (reg < 42)
        return FS01_INDIRECT_LOW[reg];
    return reg == 43 ? FS01_INDIRECT_43 : FS01_INDIRECT_HIGH[reg - 99];
}

struct fs01_write_t {
    int reg;
    int value;
};

// Direct registers once the chip is calibrated and on its PCM slot.
constexpr fs01_write_t FS01_DIRECT[] = {
    {3, 0x00},   {5, 0x00},   {1, 0x20},   {8, 0x00},   {9, 0x00},   {10, 0x28},  {34, 0x19},
    {35, 0x00},  {48, 0x40},  {49, 0x1F},  {50, 0x00},  {51, 0x7D},  {69, 0x0C},  {71, 0x01},
};
// And the indirect ones after them.
constexpr fs01_write_t FS01_LAST_INDIRECT[] = {
    {35, 0x8000}, {36, 0x0320}, {37, 0x008C}, {38, 0x008C}, {39, 0x0010},
};

constexpr int fs01_count(const auto& table) { return static_cast<int>(sizeof table / sizeof table[0]); }

}  // namespace

FS01::FS01(int slot) : Module(slot)
{
    LOG(LOGF_MODULE, 6, "module %d: FS01 created at base address 0x%04x", number, base);
    reset(RESET_DELAY);
}

FS01::~FS01() { stopSlot(); }

void FS01::reset(int delayPolls)
{
    Module::reset(delayPolls);
    // A reset abandons any indirect access left halfway.
    indirectState = 0;
}

void FS01::setRing(bool on, int onMs, int offMs)
{
    std::lock_guard<std::mutex> lock(requestMutex);
    ringRequested = on;
    ringOn = onMs;
    ringOff = offMs;
}

bool FS01::indirectWrite(int reg, int value)
{
    // Only one indirect access runs at a time. While one is running this returns false, and the
    // caller retries on a later poll.
    if (indirectState != 0)
        return false;
    indirectReg = reg & 0xFF;
    indirectValue = value & 0xFFFF;
    indirectState = 1;
    return true;
}

bool FS01::indirectRead(int reg)
{
    if (indirectState != 0)
        return false;
    indirectReg = reg & 0xFF;
    indirectState = 6;
    return true;
}

void FS01::fail(const char* fmt, ...)
{
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    LOG(LOGF_MODULE, 3, "module %d [FS01]: %s", number, text);
    reset(ERROR_DELAY);
}

void FS01::poll()
{
    if (!beginPass())
        return;
    // An indirect access goes before everything else. stepIndirect returns true only on the poll
    // where it finishes, which lets the waiting stage go on in that same poll.
    if (indirectState != 0 && !stepIndirect())
        return;
    if (delaying())
        return;
    switch (initState) {
    case 1:
        startRun();
        step = 0;
        return;
    case 2:
        initStep();
        return;
    case 3:
    case 4:
        runLine();
        return;
    default:
        return;
    }
}

// One step of the indirect machine; true when it ended in this poll, so the
// driver goes on with its own step.
bool FS01::stepIndirect()
{
    switch (indirectState) {
    case 1:
        if (startWrite(SI_INDIRECT_LOW, indirectValue & 0xFF))
            indirectState = 2;
        return false;
    case 2:
        if (startWrite(SI_INDIRECT_HIGH, (indirectValue >> 8) & 0xFF))
            indirectState = 3;
        return false;
    case 3:
        if (startWrite(SI_INDIRECT_ADDRESS, indirectReg))
            indirectState = 4;
        return false;
    case 4:
        if (startRead(SI_INDIRECT_STATUS))
            indirectState = 5;
        return false;
    case 5:
        // Status bit 0 still set means the chip has not finished, so the status is read again.
        if (lastRead & 1) {
            indirectState = 4;
            return false;
        }
        indirectState = 0;
        return true;
    case 6:
        if (startWrite(SI_INDIRECT_ADDRESS, indirectReg))
            indirectState = 7;
        return false;
    case 7:
        if (startRead(SI_INDIRECT_STATUS))
            indirectState = 8;
        return false;
    case 8:
        indirectState = lastRead & 1 ? 7 : 9;
        return false;
    case 9:
        if (startRead(SI_INDIRECT_LOW))
            indirectState = 10;
        return false;
    case 10:
        if (startRead(SI_INDIRECT_HIGH)) {
            // lastRead now holds the low byte from state 9, and the high byte arrives by state 11.
            // For example, low 0x34 and high 0x12 give 0x1234.
            indirectValue = lastRead;
            indirectState = 11;
        }
        return false;
    case 11:
        indirectValue += lastRead * 256;
        indirectState = 0;
        return true;
    default:
        indirectState = 0;
        return true;
    }
}

bool FS01::awaitClear(int reg, int bit, const char* timeout)
{
    // index counts the reads started. When index is 0, the call only starts a read, so a lastRead
    // left from an earlier access is never taken as clear. After more than MAX_REREADS reads, the
    // stage fails with the timeout text.
    if (index > 0 && !(lastRead & bit))
        return true;
    if (index > MAX_REREADS) {
        fail("%s", timeout);
        return false;
    }
    if (startRead(reg))
        index++;
    return false;
}

void FS01::runLine()
{
    bool ring;
    int on, off;
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        ring = ringRequested;
        on = ringOn;
        off = ringOff;
    }
    if (initState == 3) {
        // In state 3 the line feed is forward. A ring request switches to the ringing feed, and
        // state 4 then writes the cadence.
        if (ring && startWrite(SI_LINEFEED, LINEFEED_RINGING)) {
            initState = 4;
            step = 0;
        }
        return;
    }
    // Ringing: the cadence for this ringing period, in 1/8 ms, low byte first.
    const fs01_write_t timers[4] = {
        {SI_RING_ON_LOW, (on & 0x1F) << 3},
        {SI_RING_ON_HIGH, (on >> 5) & 0xFF},
        {SI_RING_OFF_LOW, (off & 0x1F) << 3},
        {SI_RING_OFF_HIGH, (off >> 5) & 0xFF},
    };
    // The four timer registers are written first, one a poll. For example, on = 2000 ms gives
    // 16000 eighths: the low register gets (2000 & 31) << 3 = 0x80 and the high one gets 2000 >> 5
    // = 62. A cadence changed while ringing is not written until the next ringing period.
    if (step < 4) {
        if (startWrite(timers[step].reg, timers[step].value))
            step++;
        return;
    }
    if (!ring && startWrite(SI_LINEFEED, LINEFEED_FORWARD))
        initState = 3;
}

bool FS01::writeThen(int reg, int value, int next)
{
    // step moves on only when the access started, so a busy bus repeats the same step on the next
    // poll.
    if (!startWrite(reg, value))
        return false;
    step = next;
    return true;
}

bool FS01::readThen(int reg, int next)
{
    if (!startRead(reg))
        return false;
    step = next;
    return true;
}

void FS01::initStep()
{
    // The bring-up's stages in order, each with the last step it runs.
    static constexpr struct {
        int last;
        void (FS01::*run)(int value);
    } stages[] = {
        {5, &FS01::checkChip},
        {6, &FS01::loadIndirect},
        {13, &FS01::powerUp},
        {16, &FS01::calibrateSlic},
        {21, &FS01::trimRingAndTip},
        {24, &FS01::calibrateAgain},
        {26, &FS01::clearRegisters},
        {31, &FS01::goLive},
    };
    // Each stage runs while step is at most its last. A step above 31 runs nothing. The value
    // handed over is the last read, which a stage checks on the step after its readThen.
    for (const auto& stage : stages) {
        if (step <= stage.last) {
            (this->*stage.run)(lastRead);
            return;
        }
    }
}

// Steps 0-5: the Si3210 answers as one.
void FS01::checkChip(int value)
{
    switch (step) {
    case 0:
        writeThen(SI_ID, 0x40, 1);
        return;
    case 1:
        readThen(SI_AUDIO_LOOPBACK, 2);
        return;
    case 2:
        if (value != 0x02)
            return fail("invalid reg 8 value: 0x%02x (expected 0x02)", value);
        readThen(SI_PART_NUMBER, 3);
        return;
    case 3:
        if (value != 0x33)
            return fail("invalid reg 11 value: 0x%02x (expected 0x33)", value);
        readThen(SI_LINEFEED, 4);
        return;
    case 4:
        if (value != 0x00)
            return fail("invalid reg 64 value: 0x%02x (expected 0x00)", value);
        readThen(SI_ID, 5);
        return;
    case 5:
        if ((value >> 4) != 4)
            return fail("invalid reg 0 value: 0x%02x (expected 0x4x)", value);
        // The revision nibble is added to '@', so 1 prints as 'A' and 2 as 'B'.
        LOG(LOGF_MODULE, 6, "module %d [FS01]: cofidec Si3210 Revision %c detected", number, '@' + (value & 0xF));
        index = 0;
        step = 6;
        return;
    default:
        return;
    }
}

// Step 6: the first indirect registers, one a poll.
void FS01::loadIndirect(int)
{
    // The index skips 42 and 44-98. After 41 comes 43, after 43 comes 99, and past 104 the stage
    // ends, making 49 writes in all.
    if (index == 42)
        index = 43;
    else if (index == 44)
        index = 99;
    if (index > 104) {
        step = 7;
        return;
    }
    if (indirectWrite(index, fs01_indirect_value(index)))
        index++;
}

// Steps 7-13: the DC-DC converter on, its battery voltage checked, calibrated.
void FS01::powerUp(int value)
{
    switch (step) {
    case 7:
        writeThen(SI_AUDIO_LOOPBACK, 0x00, 8);
        return;
    case 8:
        writeThen(SI_DCDC_PERIOD, 0xCB, 9);
        return;
    case 9:
        writeThen(SI_DCDC_PWM, 0x7F, 10);
        return;
    case 10:
        if (writeThen(SI_POWER_DOWN, 0x00, 11)) {
            LOG(LOGF_MODULE, 6, "module %d [FS01]: DC-DC ON", number);
            // The delay is set only once the write has started; the polls it covers pass before
            // the battery voltage is read.
            delay = 100;
        }
        return;
    case 11:
        readThen(SI_VBAT, 12);
        return;
    case 12:
        // The battery voltage register must read 171-219 inclusive. Any other value fails the
        // bring-up.
        if (value < 171 || value > 219)
            return fail("reg 82 is %d", value);
        if (writeThen(SI_DCDC_CAL, 0x94, 13)) {
            LOG(LOGF_MODULE, 3, "module %d [FS01]: DC-DC calibration started...", number);
            // index restarts here as awaitClear's read count.
            index = 0;
        }
        return;
    case 13:
        if (awaitClear(SI_DCDC_CAL, 0x80, "DC-DC calibration timeout"))
            writeThen(SI_LINEFEED, 0x00, 14);
        return;
    default:
        return;
    }
}

// Steps 14-16: the chip's own SLIC calibration.
void FS01::calibrateSlic(int)
{
    switch (step) {
    case 14:
        writeThen(SI_CAL_ENABLE, 0x1E, 15);
        return;
    case 15:
        if (writeThen(SI_SLIC_CAL, 0x47, 16)) {
            LOG(LOGF_MODULE, 3, "module %d [FS01]: SLIC calibration started...", number);
            index = 0;
        }
        return;
    case 16:
        if (awaitClear(SI_SLIC_CAL, 0x40, "SLIC calibration timeout") && writeThen(SI_RING_CAL, 31, 17)) {
            // ringCal tracks the last value written to the ring trim, starting at 31.
            ringCal = 31;
            delay = 40;
        }
        return;
    default:
        return;
    }
}

// Steps 17-21: ring trim comes down until the comparator flips, then tip's.
void FS01::trimRingAndTip(int value)
{
    switch (step) {
    case 17:
        readThen(SI_RING_CAL_RESULT, 18);
        return;
    case 18:
        // A result of 0 keeps the current ring trim and starts tip at 31. Otherwise the trim goes
        // down by one and is read again after the delay, and it fails below 1. For example, a
        // comparator that flips at 28 takes reads at 31, 30, 29 and 28.
        if (value == 0) {
            if (writeThen(SI_TIP_CAL, 31, 19)) {
                tipCal = 31;
                delay = 40;
            }
        } else if (ringCal < 1) {
            fail("manual calibration error");
        } else if (writeThen(SI_RING_CAL, ringCal - 1, 17)) {
            ringCal--;
            delay = 40;
        }
        return;
    case 19:
        readThen(SI_TIP_CAL_RESULT, 20);
        return;
    case 20:
        if (value == 0) {
            readThen(SI_IRQ_VECTOR, 21);
        } else if (tipCal < 1) {
            fail("manual calibration error");
        } else if (writeThen(SI_TIP_CAL, tipCal - 1, 19)) {
            tipCal--;
            delay = 40;
        }
        return;
    case 21:
        // Bit 2 set in the interrupt vector fails the calibration.
        if (value & 0x04)
            return fail("manual calibration error");
        if (readThen(SI_LOOP_STATUS, 22))
            index = 1;   // the read just started is the first
        return;
    default:
        return;
    }
}

// Steps 22-24: with the loop open, the SLIC calibration once more.
void FS01::calibrateAgain(int)
{
    switch (step) {
    case 22:
        if (awaitClear(SI_LOOP_STATUS, 0x01, "calibration error: loop closed"))
            writeThen(SI_CAL_ENABLE, 0x01, 23);
        return;
    case 23:
        if (writeThen(SI_SLIC_CAL, 0x40, 24)) {
            LOG(LOGF_MODULE, 3, "module %d [FS01]: SLIC calibration 2 started...", number);
            index = 0;
        }
        return;
    case 24:
        if (awaitClear(SI_SLIC_CAL, 0x40, "SLIC calibration 2 timeout")) {
            // 88 is where clearRegisters' indirect range starts.
            index = 88;
            step = 25;
        }
        return;
    default:
        return;
    }
}

// Steps 25-26: the calibration results' indirect registers zeroed, direct
// registers 19-23 set, one a poll.
void FS01::clearRegisters(int)
{
    if (step == 25) {
        // The indirect registers 88-95, 97 and 193-211 are zeroed, skipping 96 and 98-192: 28
        // writes in all.
        if (index == 96)
            index = 97;
        else if (index == 98)
            index = 193;
        if (index > 211) {
            // The direct registers 19 through 23 then get 0xFF each.
            index = 19;
            step = 26;
            return;
        }
        if (indirectWrite(index, 0))
            index++;
        return;
    }
    if (index > 23) {
        index = 0;
        step = 27;
        return;
    }
    if (startWrite(index, 0xFF))
        index++;
}

// Steps 27-31: the PCM time slot, the working registers, the line forward.
void FS01::goLive(int)
{
    switch (step) {
    case 27:
        // Each module's chip takes its own PCM time slot.
        writeThen(SI_PCM_TX_START, number == 1 ? 1 : 9, 28);
        return;
    case 28:
        writeThen(SI_PCM_RX_START, number == 1 ? 1 : 9, 29);
        return;
    case 29:
        // The direct table is written in its listed order, then the last indirect ones, then the
        // forward line feed.
        if (index >= fs01_count(FS01_DIRECT)) {
            index = 0;
            step = 30;
            return;
        }
        if (startWrite(FS01_DIRECT[index].reg, FS01_DIRECT[index].value))
            index++;
        return;
    case 30:
        if (index < fs01_count(FS01_LAST_INDIRECT)) {
            if (indirectWrite(FS01_LAST_INDIRECT[index].reg, FS01_LAST_INDIRECT[index].value))
                index++;
            return;
        }
        writeThen(SI_LINEFEED, LINEFEED_FORWARD, 31);
        return;
    case 31:
        LOG(LOGF_MODULE, 6, "module %d [FS01]: init complete", number);
        initState = 3;
        setLed("1");
        return;
    default:
        return;
    }
}
