#include "modules/em01.h"

#include <cmath>

#include "core/log.h"

namespace {

// Registers (sent as their low seven bits) and their 4-wire and 2-wire
// values; the seventh holds the output gain code, the eighth the input's.
constexpr int EM01_REGS[EM01::REGISTERS] = {128, 130, 138, 146, 202, 210, 162, 170, 0};
constexpr int EM01_FOUR_WIRE[EM01::REGISTERS] = {0x00, 0xA1, 0x00, 0x34, 0x80, 0x80, 0xB1, 0x26, 0x00};
constexpr int EM01_TWO_WIRE[EM01::REGISTERS] = {0x00, 0xA1, 0x04, 0x34, 0x80, 0x80, 0xB1, 0x44, 0x00};
constexpr int EM01_OUTPUT = 6;
constexpr int EM01_INPUT = 7;

// Added to the output code for levels of 4.1 to 5.5 dB.
constexpr int EM01_CORRECTION[15] = {1, 1, 1, 1, 2, 3, 4, 5, 6, 8, 9, 11, 13, 15, 19};

// A code goes to the module as one byte, a negative one as the low byte of
// its two's complement; codes beyond what a byte holds (-128..255: the 4-wire
// input codes reach 168) are limited to it, and a level that is no number
// takes the lowest.
uint8_t em01_code_byte(double code)
{
    if (!(code > -128.0))
        return 0x80;
    if (code > 255.0)
        return 0xFF;
    return static_cast<uint8_t>(static_cast<int>(std::trunc(code)) & 0xFF);
}

}  // namespace

EM01::EM01(int slot) : Module(slot)
{
    LOG(LOGF_MODULE, 6, "module %d: EM01 created at base address 0x%04x", number, base);
    loadTable(false);
    reset(RESET_DELAY);
}

EM01::~EM01() { stopSlot(); }

void EM01::loadTable(bool two)
{
    for (int i = 0; i < REGISTERS; i++)
        values[i] = two ? EM01_TWO_WIRE[i] : EM01_FOUR_WIRE[i];
    if (number == 2)
        values[4] = values[5] = 0x81;
}

void EM01::setTwoWire(bool on)
{
    std::lock_guard<std::mutex> lock(requestMutex);
    twoWire = on;
}

void EM01::setInputGain(float dB)
{
    std::lock_guard<std::mutex> lock(requestMutex);
    inputGain = dB;
}

void EM01::setOutputGain(float dB)
{
    uint8_t code = outputGainCode(dB);
    std::lock_guard<std::mutex> lock(requestMutex);
    outputCode = code;
}

uint8_t EM01::outputGainCode(float dB)
{
    // Taken in single precision: 4.1 dB is 41.
    float tenths = dB * 10.0f;
    if (!(std::fabs(tenths) < 1e6f))
        return em01_code_byte(tenths - 79.0);
    int c = static_cast<int>(std::trunc(tenths));
    uint8_t code = em01_code_byte(c - 79);
    if (c >= 41 && c <= 55)
        code = static_cast<uint8_t>(code + EM01_CORRECTION[c - 41]);
    return code;
}

uint8_t EM01::inputGainCode(float dB, bool two)
{
    return em01_code_byte(dB * 10.0f + (two ? 68.0 : 168.0));
}

void EM01::poll()
{
    if (!beginPass() || delaying())
        return;
    runState();
}

void EM01::runState()
{
    switch (initState) {
    case 1:
        startRun();
        writeIndex = 0;
        return;
    case 2:
        if (!writeTable(EM01_REGS, values, REGISTERS, writeIndex))
            return;
        LOG(LOGF_MODULE, 3, "module %d [EM01]: init complete", number);
        initState = 3;
        setLed("1");
        return;
    case 3: {
        bool two;
        float input;
        uint8_t output;
        {
            std::lock_guard<std::mutex> lock(requestMutex);
            two = twoWire;
            input = inputGain;
            output = outputCode;
        }
        if (two != twoWireApplied) {
            LOG(LOGF_MODULE, 6, "module %d: switching to %s mode", number, two ? "2-wire" : "4-wire");
            twoWireApplied = two;
            loadTable(two);
            initState = 1;
        }
        if (output != values[EM01_OUTPUT]) {
            LOG(LOGF_MODULE, 6, "module %d: changing output gain %d --> %d", number, values[EM01_OUTPUT], output);
            values[EM01_OUTPUT] = output;
            initState = 1;
        }
        int inputCode = inputGainCode(input, twoWireApplied);
        if (inputCode != values[EM01_INPUT]) {
            LOG(LOGF_MODULE, 6, "module %d: changing input gain %d --> %d", number, values[EM01_INPUT], inputCode);
            values[EM01_INPUT] = inputCode;
            initState = 1;
        }
        return;
    }
    default:
        return;
    }
}
