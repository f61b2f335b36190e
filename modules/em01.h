// The E&M module's driver: writes the module's codec registers for 4-wire
// or 2-wire operation with the port's input and output levels, and writes
// them all again whenever the port changes one.
#pragma once

#include <cstdint>

#include "board/module.h"

class EM01 : public Module {
public:
    explicit EM01(int slot);
    ~EM01() override;

    void poll() override;

    // Main thread, from the port's channel; the next polls apply them.
    void setTwoWire(bool on);
    void setInputGain(float dB);
    void setOutputGain(float dB);

    // The codes the module takes for a level in dB.
    static uint8_t outputGainCode(float dB);
    static uint8_t inputGainCode(float dB, bool twoWire);

    static constexpr int REGISTERS = 9;

private:
    void runState();
    void loadTable(bool twoWire);

    int writeIndex = 0;
    int values[REGISTERS];
    bool twoWireApplied = false;
    // Asked by the port's channel; under requestMutex.
    bool twoWire = false;
    float inputGain = -13.0f;
    uint8_t outputCode = 177;
};
