/*
 * Models an Si3210 line chip's registers with the side effects its driver relies on. chipRead and
 * chipWrite carry those effects, while poke and peek reach the same registers without them.
 * reset() clears chip state but keeps the test settings. Calibrations and the indirect busy flag
 * end after a set number of reads, and the result flags they leave feed calibrated() and state().
 */
#include "sim/fpga/si3210.h"

#include <algorithm>
#include <stdexcept>

#include "sim/sim_json.h"

using json = nlohmann::json;

namespace {

constexpr int SLIC_TYPE = 9;

// Direct registers the model gives a meaning to.
enum : int {
    ID = 0,
    PCM_TX_START = 2,
    PCM_RX_START = 4,
    AUDIO_LOOPBACK = 8,
    PART_NUMBER = 11,
    POWER_DOWN = 14,
    IRQ_VECTOR = 20,
    INDIRECT_LOW = 28,
    INDIRECT_HIGH = 29,
    INDIRECT_ADDRESS = 30,
    INDIRECT_STATUS = 31,
    RING_ON_LOW = 48,
    RING_ON_HIGH = 49,
    RING_OFF_LOW = 50,
    RING_OFF_HIGH = 51,
    LINEFEED = 64,
    LOOP_STATUS = 68,
    VBAT = 82,
    RING_CAL_RESULT = 88,
    TIP_CAL_RESULT = 89,
    DCDC_CAL = 93,
    SLIC_CAL = 96,
    RING_CAL = 98,
    TIP_CAL = 99,
};

constexpr uint8_t ID_WRITABLE = 0xC0;      // the daisy-chain and mode bits
constexpr uint8_t CONVERTER_OFF = 0x10;    // register 14
constexpr uint8_t DCDC_RUNNING = 0x80;
constexpr uint8_t SLIC_RUNNING = 0x40;
constexpr uint8_t SLIC_FIRST = 0x47;       // the driver's first calibration; 0x40 the second
constexpr int LINEFEED_RINGING = 4;

}  // namespace

Si3210::Si3210() : SlotModule(SLIC_TYPE) { reset(); }

void Si3210::reset()
{
    // Settings such as identity_, vbat_ and the read counts are left alone, so a reset keeps what
    // a test set; the converter starts off.
    std::fill(std::begin(regs), std::end(regs), 0);
    regs[AUDIO_LOOPBACK] = 0x02;
    regs[PART_NUMBER] = 0x33;
    regs[POWER_DOWN] = CONVERTER_OFF;
    std::fill(std::begin(indirect_), std::end(indirect_), 0);
    std::fill(std::begin(indirectWritten_), std::end(indirectWritten_), false);
    dataWritten_ = false;
    busyReads_ = 0;
    dcdcCal_ = slicCal_ = Calibration{};
    dcdc_ = slic_ = slic2_ = ring_ = tip_ = false;
    ringStarts_ = 0;
}

uint8_t Si3210::calibrationRead(int reg, uint8_t bit, Calibration& c)
{
    // Without a started calibration the register reads as stored.
    if (!c.running)
        return regs[reg];
    // The DC-DC calibration needs the converter running; without it the bit stays.
    if (reg == DCDC_CAL && (regs[POWER_DOWN] & CONVERTER_OFF))
        return regs[reg];
    // With cal_reads 3, three reads still show the running bit and the fourth clears it and
    // records the result.
    if (c.readsLeft > 0) {
        c.readsLeft--;
        return regs[reg];
    }
    c.running = false;
    regs[reg] = static_cast<uint8_t>(regs[reg] & ~bit);
    // The SLIC calibration must finish twice: the first completion sets slic_, any later one
    // slic2_.
    if (reg == DCDC_CAL)
        dcdc_ = true;
    else if (slic_)
        slic2_ = true;
    else
        slic_ = true;
    return regs[reg];
}

uint8_t Si3210::chipRead(int reg)
{
    switch (reg) {
    case ID:
        return peek(ID);
    case INDIRECT_STATUS:
        // Busy for indirect_reads reads after each address write, then idle.
        if (busyReads_ > 0) {
            busyReads_--;
            return 1;
        }
        return 0;
    case IRQ_VECTOR:
        return static_cast<uint8_t>(reg20_);
    case LOOP_STATUS:
        // Bit 0 comes from the off_hook setting; the other bits are as stored.
        return static_cast<uint8_t>((regs[reg] & ~1) | (offHook_ ? 1 : 0));
    case VBAT:
        // The battery reads 0 while register 14 holds the converter off.
        return regs[POWER_DOWN] & CONVERTER_OFF ? 0 : static_cast<uint8_t>(vbat_);
    case DCDC_CAL:
        return calibrationRead(reg, DCDC_RUNNING, dcdcCal_);
    case SLIC_CAL:
        return calibrationRead(reg, SLIC_RUNNING, slicCal_);
    case RING_CAL_RESULT:
    case TIP_CAL_RESULT: {
        // The comparator flips once the trim register comes down to the line's value.
        bool isRing = reg == RING_CAL_RESULT;
        int target = isRing ? ringTarget_ : tipTarget_;
        int trim = regs[isRing ? RING_CAL : TIP_CAL];
        // With ring_target 15, trim 16 reads 1 and trim 15 reads 0, which also marks that
        // calibration done until a reset; a negative target never settles.
        if (target < 0 || trim > target)
            return 1;
        (isRing ? ring_ : tip_) = true;
        return 0;
    }
    default:
        return regs[reg];
    }
}

void Si3210::chipWrite(int reg, uint8_t value)
{
    switch (reg) {
    case ID:
        // Only bits 7-6 are stored; peek adds the identity bits.
        regs[ID] = value & ID_WRITABLE;
        return;
    case INDIRECT_LOW:
    case INDIRECT_HIGH:
        regs[reg] = value;
        dataWritten_ = true;
        return;
    case INDIRECT_ADDRESS:
        // Data written since the last address makes this a write; otherwise a read.
        regs[reg] = value;
        if (dataWritten_) {
            // Register 28 is the low byte and 29 the high: 0x34 then 0x12 stores 0x1234. The
            // address is a byte, so it stays within the 256 entries.
            indirect_[value] = static_cast<uint16_t>(regs[INDIRECT_LOW] | regs[INDIRECT_HIGH] << 8);
            indirectWritten_[value] = true;
        } else {
            regs[INDIRECT_LOW] = static_cast<uint8_t>(indirect_[value]);
            regs[INDIRECT_HIGH] = static_cast<uint8_t>(indirect_[value] >> 8);
        }
        dataWritten_ = false;
        // Every access, read or write, makes register 31 busy again.
        busyReads_ = indirectReads_;
        return;
    case INDIRECT_STATUS:
        // Writes to the status register are ignored.
        return;
    case DCDC_CAL:
        regs[reg] = value;
        // Writing the bit restarts the count from cal_reads, even while one runs.
        if (value & DCDC_RUNNING)
            dcdcCal_ = {calReads_, true};
        return;
    case SLIC_CAL:
        regs[reg] = value;
        // A start value other than 0x47, such as 0x40, keeps slic_, so its completion sets slic2_.
        if (value & SLIC_RUNNING) {
            slicCal_ = {calReads_, true};
            // The driver's first calibration starts the sequence again.
            if (value == SLIC_FIRST)
                slic_ = slic2_ = false;
        }
        return;
    case LINEFEED:
        // Counts entries into ringing only; writing 4 again while ringing adds nothing.
        if (value == LINEFEED_RINGING && regs[reg] != LINEFEED_RINGING)
            ringStarts_++;
        regs[reg] = value;
        return;
    default:
        regs[reg] = value;
        return;
    }
}

void Si3210::poke(int reg, uint8_t value)
{
    if (reg == ID) {
        // The identity bits go to the setting, so a later chipWrite of register 0 cannot change
        // them.
        identity_ = value & ~ID_WRITABLE;
        regs[ID] = value & ID_WRITABLE;
        return;
    }
    regs[reg] = value;
}

uint8_t Si3210::peek(int reg) const
{
    return reg == ID ? static_cast<uint8_t>(regs[ID] | identity_) : regs[reg];
}

json Si3210::state() const
{
    json s = SlotModule::state();
    s["regs"] = sim_hex([this] {
        std::vector<uint8_t> r(regs, regs + 128);
        r[ID] = peek(ID);
        return r;
    }());
    json written = json::object();
    // Only entries the driver has written appear, keyed by decimal address.
    for (int i = 0; i < 256; ++i)
        if (indirectWritten_[i])
            written[std::to_string(i)] = indirect_[i];
    int linefeed = regs[LINEFEED];
    // The cadence registers are little-endian and divided by 8 for milliseconds: 800 gives 100.
    s.update({{"identity", peek(ID)},
              {"dcdc_calibrated", dcdc_},
              {"slic_calibrated", slic_},
              {"slic2_calibrated", slic2_},
              {"ring_calibrated", ring_},
              {"tip_calibrated", tip_},
              {"calibrated", calibrated()},
              {"ready", calibrated() && linefeed == 1},
              {"indirect", written},
              {"linefeed", linefeed},
              {"ringing", linefeed == LINEFEED_RINGING},
              {"ring_on_ms", (regs[RING_ON_LOW] | regs[RING_ON_HIGH] << 8) / 8},
              {"ring_off_ms", (regs[RING_OFF_LOW] | regs[RING_OFF_HIGH] << 8) / 8},
              {"ring_starts", ringStarts_},
              {"pcm_tx_start", regs[PCM_TX_START]},
              {"pcm_rx_start", regs[PCM_RX_START]},
              {"off_hook", offHook_}});
    return s;
}

void Si3210::set(const json& settings)
{
    // An unknown key throws, but keys handled before it in the loop stay applied.
    for (const auto& [key, value] : settings.items()) {
        // off_hook must be a JSON boolean; every other value goes through sim_number and is
        // converted to int.
        int v = key == "off_hook" ? value.get<bool>() : static_cast<int>(sim_number(value));
        if (key == "identity")
            identity_ = v & ~ID_WRITABLE;
        else if (key == "vbat")
            vbat_ = v & 0xFF;
        else if (key == "cal_reads")
            calReads_ = std::max(0, v);
        else if (key == "indirect_reads")
            indirectReads_ = std::max(0, v);
        else if (key == "ring_target")
            ringTarget_ = v;
        else if (key == "tip_target")
            tipTarget_ = v;
        else if (key == "off_hook")
            offHook_ = v != 0;
        else if (key == "reg20")
            reg20_ = v & 0xFF;
        else
            throw std::invalid_argument("the Si3210 has no setting " + key);
    }
}
