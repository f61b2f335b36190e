// The FXS module's driver: brings its Si3210 line chip up (identity checks,
// indirect registers, DC-DC converter, calibrations, PCM time slot) and runs
// the line: forward active, or ringing with the cadence the port's channel
// asks for. Hook state and audio travel over the TDM bus, not through here.
#pragma once

#include "board/module.h"

class FS01 : public Module {
public:
    explicit FS01(int slot);
    ~FS01() override;

    void poll() override;

    // Main thread: ring (with this cadence, in ms) or stop ringing; the next
    // polls apply it once the chip is ready.
    void setRing(bool on, int onMs, int offMs);

    // The chip's indirect registers, one request at a time: false while one runs.
    bool indirectWrite(int reg, int value);
    bool indirectRead(int reg);
    int indirectResult() const { return indirectValue; }

    // Polls an initialisation step waits (error restarts, calibrations).
    static constexpr int ERROR_DELAY = 5000;
    static constexpr int MAX_REREADS = 5000;

protected:
    void reset(int delayPolls) override;

private:
    bool stepIndirect();
    // One poll's step of the bring-up, run by the stage that holds it
    // (numbered steps, each stage a run of them).
    void initStep();
    void checkChip(int value);
    void loadIndirect(int value);
    void powerUp(int value);
    void calibrateSlic(int value);
    void trimRingAndTip(int value);
    void calibrateAgain(int value);
    void clearRegisters(int value);
    void goLive(int value);
    // Starts the access and moves on to step next once it started.
    bool writeThen(int reg, int value, int next);
    bool readThen(int reg, int next);
    void runLine();
    void fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Reads reg until bit clears; true once it did. The first poll of the
    // step reads it, so the value tested is always reg's own.
    bool awaitClear(int reg, int bit, const char* timeout);

    int step = 0;
    int index = 0;
    int ringCal = 0;
    int tipCal = 0;
    int indirectState = 0;   // 0 idle
    int indirectValue = 0;
    int indirectReg = 0;
    // Asked by the port's channel; under requestMutex.
    bool ringRequested = false;
    int ringOn = 1000;
    int ringOff = 4000;
};
