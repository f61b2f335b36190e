// The FXO module's driver: brings the module's codec up with its register
// table, takes the line on and off hook as the port's channel asks, and
// watches the module's PCM clock, resetting a module that lost it and
// hanging up its port.
#pragma once

#include "board/module.h"

class FO01 : public Module {
public:
    explicit FO01(int slot);
    ~FO01() override;

    void poll() override;
    // Main thread: the hook the line should be in; the next polls apply it.
    virtual void setOnHook(bool onHook);

    static constexpr int INIT_WRITES = 16;

protected:
    void reset(int delayPolls) override;

private:
    void runState();
    void checkPcm();

    int pcmCountdown = 0;   // polls until the next PCM check
    int pcmFailures = 0;
    int writeIndex = 0;
    bool hookRequested = true;   // on-hook; under requestMutex
    bool hookApplied = true;
    int regs[INIT_WRITES];
    int values[INIT_WRITES];
};
