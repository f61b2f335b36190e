#include "sim/fpga/module_slots.h"

#include <algorithm>
#include <stdexcept>

#include "sim/fpga/serial_module.h"
#include "sim/fpga/si3210.h"
#include "sim/sim_json.h"

using json = nlohmann::json;

namespace {

// Window offsets of the indirect engine and the module's reset line.
constexpr unsigned WINDOW_TYPE = 0;
constexpr unsigned WINDOW_ADDRESS = 1;
constexpr unsigned WINDOW_DATA = 9;
constexpr unsigned WINDOW_DONE = 10;
constexpr unsigned WINDOW_RUN = 11;

constexpr int TYPE_FO01 = 7;
constexpr int TYPE_FS01 = 9;
constexpr int TYPE_EM01 = 10;

// The FXO module's codec: register 33 holds the PCM Enable bit, which a
// module that lost its PCM clock no longer shows; register 5 the hook.
class Fo01 : public SlotModule {
public:
    Fo01() : SlotModule(TYPE_FO01) {}
    uint8_t chipRead(int reg) override
    {
        return reg == PCM_REG && pcmFail_ ? static_cast<uint8_t>(regs[reg] & ~PCM_ENABLE) : regs[reg];
    }
    void reset() override { std::fill(std::begin(regs), std::end(regs), 0); }
    json state() const override
    {
        json s = SlotModule::state();
        s["hook"] = regs[HOOK_REG] == 8 ? "on" : regs[HOOK_REG] == 1 ? "off" : "unset";
        s["pcm_fail"] = pcmFail_;
        return s;
    }
    void set(const json& r) override
    {
        json rest = r;
        if (rest.contains("pcm_fail")) {
            pcmFail_ = rest["pcm_fail"].get<bool>();
            rest.erase("pcm_fail");
        }
        SlotModule::set(rest);
    }

private:
    static constexpr int PCM_REG = 33;
    static constexpr int HOOK_REG = 5;
    static constexpr uint8_t PCM_ENABLE = 0x20;
    bool pcmFail_ = false;
};

// The E&M module's codec: its registers, and the wiring and gains they set.
class Em01 : public SlotModule {
public:
    Em01() : SlotModule(TYPE_EM01) {}
    void reset() override { std::fill(std::begin(regs), std::end(regs), 0); }
    json state() const override
    {
        json s = SlotModule::state();
        s["wires"] = regs[138 & 0x7F] & 0x04 ? 2 : 4;
        s["output_gain"] = regs[162 & 0x7F];
        s["input_gain"] = regs[170 & 0x7F];
        return s;
    }
};

}  // namespace

json SlotModule::state() const
{
    return {{"type", type}, {"regs", sim_hex(std::vector<uint8_t>(regs, regs + 128))}};
}

void SlotModule::set(const json& settings)
{
    for (const auto& [key, value] : settings.items())
        throw std::invalid_argument("module type " + std::to_string(type) + " has no setting " + key);
}

std::unique_ptr<SlotModule> make_slot_module(int type)
{
    switch (type) {
    case TYPE_FS01:
        return std::make_unique<Si3210>();
    case TYPE_FO01:
        return std::make_unique<Fo01>();
    case TYPE_EM01:
        return std::make_unique<Em01>();
    default:
        if (SerialModule::serves(type))
            return std::make_unique<SerialModule>(type);
        return std::make_unique<SlotModule>(type);
    }
}

ModuleSlots::ModuleSlots()
{
    for (int slot = 0; slot < 2; ++slot)
        setType(slot, 31);
}

void ModuleSlots::setType(int slot, int type)
{
    modules_[slot] = make_slot_module(type);
    windows_[slot] = Window{};
    if (busy_ == slot)
        busy_ = -1;
}

int ModuleSlots::slotOf(unsigned reg)
{
    if (reg >= SLOT1 && reg < SLOT1 + 0x100)
        return 0;
    if (reg >= SLOT2 && reg < SLOT2 + 0x100)
        return 1;
    return -1;
}

void ModuleSlots::complete(int slot)
{
    Window& w = windows_[slot];
    SlotModule& m = *modules_[slot];
    if (w.read)
        w.regs[WINDOW_DATA] = m.chipRead(w.reg);
    else
        m.chipWrite(w.reg, w.data);
    w.pending = false;
    w.transactions++;
    if (busy_ == slot)
        busy_ = -1;
}

void ModuleSlots::read(unsigned reg, uint8_t* out, int n)
{
    int slot = slotOf(reg);
    if (slot < 0 || n <= 0)
        return;
    unsigned offset = reg & 0xFF;
    Window& w = windows_[slot];
    if (modules_[slot]->windowRead(offset, out, n))
        return;
    switch (offset) {
    case WINDOW_TYPE:
        out[0] = static_cast<uint8_t>(modules_[slot]->type);
        return;
    case WINDOW_DONE:
        // Done once the engine has run the transaction; a lost request never is.
        if (w.pending && w.readsLeft > 0) {
            w.readsLeft--;
            out[0] = 0;
            return;
        }
        if (w.pending)
            complete(slot);
        out[0] = w.lost ? 0 : 1;
        return;
    default:
        out[0] = w.regs[offset];
        return;
    }
}

void ModuleSlots::write(unsigned reg, const uint8_t* data, int n)
{
    int slot = slotOf(reg);
    if (slot < 0 || n <= 0)
        return;
    unsigned offset = reg & 0xFF;
    Window& w = windows_[slot];
    if (modules_[slot]->windowWrite(offset, data, n))
        return;
    uint8_t v = data[0];
    w.regs[offset] = v;
    // What B+11 does in the module is the module's own; the drivers write 0
    // before they initialise it, so the model takes 0 as a reset.
    if (offset == WINDOW_RUN && v == 0)
        modules_[slot]->reset();
    if (offset != WINDOW_ADDRESS)
        return;
    // One engine serves both windows: what the board shows when a driver
    // breaks the one-at-a-time rule is not known, so the second request is
    // lost, counted, and its window never reports it done.
    if (busy_ >= 0) {
        collisions_++;
        w.lost = true;
        return;
    }
    w.lost = false;
    w.pending = true;
    w.read = v & 0x80;
    w.reg = v & 0x7F;
    w.data = w.regs[WINDOW_DATA];
    w.readsLeft = w.latency;
    busy_ = slot;
    if (w.latency == 0)
        complete(slot);
}

json ModuleSlots::state(int slot) const
{
    const Window& w = windows_[slot];
    json s = modules_[slot]->state();
    s["window"] = sim_hex(std::vector<uint8_t>(w.regs, w.regs + 16));
    s["latency"] = w.latency;
    s["pending"] = w.pending;
    s["transactions"] = w.transactions;
    s["collisions"] = collisions_;
    return s;
}

void ModuleSlots::set(int slot, const json& settings)
{
    json rest = settings;
    if (rest.contains("latency")) {
        windows_[slot].latency = std::max(0, static_cast<int>(sim_number(rest["latency"])));
        rest.erase("latency");
    }
    modules_[slot]->set(rest);
}
