// The FXS module's line chip, an Si3210 SLIC, as its driver meets it: the
// identity registers, the DC-DC converter and its battery voltage, the three
// calibrations and the two manual ones, the indirect registers behind
// registers 28-31, the linefeed and the ring cadence. Durations count reads
// of the register that shows them, so a test runs the same at any speed.
#pragma once

#include <cstdint>

#include "sim/fpga/module_slots.h"

class Si3210 : public SlotModule {
public:
    Si3210();

    uint8_t chipRead(int reg) override;
    void chipWrite(int reg, uint8_t value) override;
    void poke(int reg, uint8_t value) override;
    uint8_t peek(int reg) const override;
    void reset() override;
    nlohmann::json state() const override;
    // "identity" (the read-only bits 5-0 of register 0), "vbat" (register 82
    // while the converter runs), "cal_reads" (reads a calibration runs),
    // "indirect_reads" (reads register 31 shows busy), "ring_target" and
    // "tip_target" (where the manual calibrations settle; -1 never),
    // "off_hook" (register 68 bit 0), "reg20" (its value).
    void set(const nlohmann::json& settings) override;

    bool calibrated() const { return dcdc_ && slic_ && slic2_ && ring_ && tip_; }

private:
    // A calibration that runs for some reads of its register, with its bit set.
    struct Calibration {
        int readsLeft = 0;
        bool running = false;
    };
    uint8_t calibrationRead(int reg, uint8_t bit, Calibration& c);

    // Settings; kept over a reset.
    int identity_ = 0x01;   // Si3210, revision A
    int vbat_ = 195;
    int calReads_ = 3;
    int indirectReads_ = 1;
    int ringTarget_ = 15;
    int tipTarget_ = 12;
    bool offHook_ = false;
    int reg20_ = 0;

    uint16_t indirect_[256] = {};
    bool indirectWritten_[256] = {};
    bool dataWritten_ = false;   // 28 or 29 written since 30: the next access writes
    int busyReads_ = 0;
    Calibration dcdcCal_, slicCal_;
    bool dcdc_ = false, slic_ = false, slic2_ = false, ring_ = false, tip_ = false;
    int ringStarts_ = 0;
};
