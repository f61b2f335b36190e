// The two plug-in module slots as the FPGA shows them: a window of registers
// at 0x400 (slot 1) or 0x500 (slot 2) with the module behind it. A module's
// line chip is reached through its window's indirect registers (B+1 address,
// B+9 data, B+10 done); one indirect engine serves both windows. Owned by the
// FPGA simulator and used under its lock.
#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

// The model of one plug-in module, chosen by its type code.
class SlotModule {
public:
    explicit SlotModule(int type) : type(type) {}
    virtual ~SlotModule() = default;
    SlotModule(const SlotModule&) = delete;
    SlotModule& operator=(const SlotModule&) = delete;

    const int type;

    // A line-chip register as an indirect transaction reads or writes it.
    virtual uint8_t chipRead(int reg) { return regs[reg]; }
    virtual void chipWrite(int reg, uint8_t value) { regs[reg] = value; }
    // The register as a test sets or sees it, without the chip's side effects.
    virtual void poke(int reg, uint8_t value) { regs[reg] = value; }
    virtual uint8_t peek(int reg) const { return regs[reg]; }
    // A window register the module answers itself (n bytes from the third
    // byte of the transfer); false leaves it to the plain window.
    virtual bool windowRead(unsigned, uint8_t*, int) { return false; }
    virtual bool windowWrite(unsigned, const uint8_t*, int) { return false; }
    // The window's reset register went to 0: the module starts afresh.
    virtual void reset() {}
    virtual nlohmann::json state() const;
    // A test's settings; throws std::invalid_argument for one it does not know.
    virtual void set(const nlohmann::json& settings);

    uint8_t regs[128] = {};
};

std::unique_ptr<SlotModule> make_slot_module(int type);

class ModuleSlots {
public:
    static constexpr unsigned SLOT1 = 0x400;
    static constexpr unsigned SLOT2 = 0x500;

    ModuleSlots();

    // Slot 0 or 1; a new type brings a module fresh from power-on.
    void setType(int slot, int type);
    int type(int slot) const { return modules_[slot]->type; }
    SlotModule& module(int slot) { return *modules_[slot]; }

    // The slot (0 or 1) whose window holds reg, or -1.
    static int slotOf(unsigned reg);
    // A register of a window: n answer bytes from the third byte of the
    // transfer (16-bit registers big-endian); the write's n data bytes.
    void read(unsigned reg, uint8_t* out, int n);
    void write(unsigned reg, const uint8_t* data, int n);

    // The window's state and the module's; settings for the indirect engine
    // ("latency": status reads before a transaction is done) and the module.
    nlohmann::json state(int slot) const;
    void set(int slot, const nlohmann::json& settings);

private:
    struct Window {
        uint8_t regs[256] = {};
        bool pending = false;   // a transaction the engine runs
        bool read = false;
        int reg = 0;
        uint8_t data = 0;
        int readsLeft = 0;      // status reads before it is done
        bool lost = false;      // its last request was lost: never done
        int latency = 0;
        int transactions = 0;
    };
    void complete(int slot);

    Window windows_[2];
    std::unique_ptr<SlotModule> modules_[2];
    int busy_ = -1;   // the slot whose transaction the engine runs, -1 none
    int collisions_ = 0;
};
