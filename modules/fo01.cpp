/*
 * Drives the FXO module through the base Module's polled states. The constructor builds the
 * register table. State 1 calls startRun, and state 2 writes the table one register at a time
 * through writeIndex. State 3 applies hook requests and, every FO01_PCM_PERIOD polls, starts a
 * read of the PCM register, which state 4 checks. The channel's hook request crosses threads under
 * requestMutex.
 */
#include "modules/fo01.h"

#include "core/channel_event.h"
#include "core/log.h"

namespace {

struct fo01_write_t {
    int reg;
    int value;
};

constexpr fo01_write_t FO01_INIT[FO01::INIT_WRITES] = {
    {34, 0x01}, {35, 0x00}, {36, 0x01}, {37, 0x00}, {33, 0x20}, {26, 0xC1}, {30, 0x00}, {5, 0x08},
    {6, 0x00},  {38, 0x01}, {40, 0x05}, {39, 0x10}, {41, 0x10}, {23, 0x12}, {22, 0x15}, {24, 0x99},
};

constexpr int FO01_HOOK_REG = 5;
constexpr int FO01_ON_HOOK = 0x08;
constexpr int FO01_OFF_HOOK = 0x01;
constexpr int FO01_PCM_REG = 33;
constexpr int FO01_PCM_ENABLE = 0x20;
constexpr int FO01_PCM_PERIOD = 1000;   // polls between checks
constexpr int FO01_PCM_FAILURES = 3;    // more consecutive failures reset the module

}  // namespace

FO01::FO01(int slot) : Module(slot)
{
    for (int i = 0; i < INIT_WRITES; i++) {
        regs[i] = FO01_INIT[i].reg;
        values[i] = FO01_INIT[i].value;
        // The second slot's codec takes the other PCM clock edge.
        if (slot == 1 && (regs[i] == 34 || regs[i] == 36))
            values[i] = 0x09;
    }
    LOG(LOGF_MODULE, 6, "module %d: FO01 created at base address 0x%04x", number, base);
    reset(RESET_DELAY);
}

FO01::~FO01() { stopSlot(); }

void FO01::reset(int delayPolls)
{
    setLed("0");
    Module::reset(delayPolls);
    // The initial writes put the line on hook: whatever was asked before
    // the reset is applied again once the module runs.
    hookApplied = true;
}

void FO01::setOnHook(bool onHook)
{
    std::lock_guard<std::mutex> lock(requestMutex);
    hookRequested = onHook;
}

void FO01::poll()
{
    if (!beginPass() || delaying())
        return;
    runState();
}

void FO01::runState()
{
    switch (initState) {
    case 1:
        startRun();
        writeIndex = 0;
        return;
    case 2:
        if (!writeTable(regs, values, INIT_WRITES, writeIndex))
            return;
        LOG(LOGF_MODULE, 6, "module %d [FO01]: init complete", number);
        initState = 3;
        setLed("1");
        pcmCountdown = FO01_PCM_PERIOD;
        return;
    case 3: {
        bool requested;
        {
            std::lock_guard<std::mutex> lock(requestMutex);
            requested = hookRequested;
        }
        if (requested != hookApplied) {
            // hookApplied changes only once the write has started. Otherwise the next poll tries
            // the same write again.
            if (startWrite(FO01_HOOK_REG, requested ? FO01_ON_HOOK : FO01_OFF_HOOK))
                hookApplied = requested;
            return;
        }
        // The countdown moves only while no hook write is pending. If startRead is refused, the
        // count stays at or below 0 and the read is tried again on the next poll.
        if (--pcmCountdown <= 0 && startRead(FO01_PCM_REG))
            initState = 4;
        return;
    }
    case 4:
        checkPcm();
        return;
    default:
        return;
    }
}

void FO01::checkPcm()
{
    if (lastRead & FO01_PCM_ENABLE) {
        pcmFailures = 0;
    } else if (++pcmFailures > FO01_PCM_FAILURES) {
        LOG(LOGF_MODULE, 6, "module %d [FO01]: error: PCM Enable bit not set, resetting module", number);
        pcmFailures = 0;
        reset(RESET_DELAY);
        // Module number 1 is port 254 and number 2 is port 255.
        int port = number + 253;
        postEvent(port, new channel_event_t(port, EV_HANGUP, 0));
        return;
    }
    initState = 3;
    pcmCountdown = FO01_PCM_PERIOD;
}
