/*
 * Simulates the daemon's I2C bus with devices at the POE, SFP_EEPROM, SFP_EEPROM_2 and SFP_PHY
 * addresses. Socket clients send OPEN and TRANSFER requests that answer() parses into
 * i2c_message_t lists, and after install() the library's opener hands out SimBus objects; both
 * paths end in transfer(). transfer() logs every attempt, applies faults queued by failNext() and
 * dispatches each message to a byte or word device. Device, fault and log state sits behind mutex
 * m, and control_request() lets tests change and inspect it.
 */
#include "sim/i2c/i2c_simulator.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

using nlohmann::json;

namespace {

class SimBus : public I2cBus {
public:
    explicit SimBus(I2cSimulator* sim) : sim_(sim) {}
    int transfer(i2c_message_t* messages, int count) override { return sim_->transfer(messages, count); }

private:
    I2cSimulator* sim_;
};

}  // namespace

void I2cSimulator::Device::write(const uint8_t* data, int length)
{
    // An empty write leaves the register pointer alone.
    if (length == 0)
        return;
    if (kind == Bytes) {
        // The first byte sets the pointer and the rest are stored from there, wrapping at 256.
        pointer = data[0];
        for (int i = 1; i < length; i++) {
            bytes[pointer] = data[i];
            pointer = (pointer + 1) & 0xFF;
        }
        return;
    }
    // Word devices have 32 registers, and each following pair is one big-endian word: 0x03, 0x12,
    // 0x34 stores 0x1234 in register 3 and leaves the pointer at 4; an odd trailing byte is
    // dropped.
    pointer = data[0] & 0x1F;
    for (int i = 1; i + 1 < length; i += 2) {
        words[pointer] = static_cast<uint16_t>(data[i] << 8 | data[i + 1]);
        pointer = (pointer + 1) & 0x1F;
    }
}

void I2cSimulator::Device::read(uint8_t* data, int length)
{
    for (int i = 0; i < length; i++) {
        if (kind == Bytes) {
            data[i] = bytes[pointer];
            pointer = (pointer + 1) & 0xFF;
        } else {
            // Words read high byte first and the pointer moves only after the low byte, so an
            // odd-length read leaves it on the half-read word.
            data[i] = i % 2 == 0 ? words[pointer] >> 8 : words[pointer] & 0xFF;
            if (i % 2 == 1)
                pointer = (pointer + 1) & 0x1F;
        }
    }
}

I2cSimulator::I2cSimulator() : SimSocketDevice(i2c_sim::MAX_MESSAGE)
{
    // Only phy holds words; the three module devices start absent until setModulePresent(true).
    phy.kind = Device::Words;
    eeprom[0].present = eeprom[1].present = phy.present = false;
}

I2cSimulator::~I2cSimulator()
{
    // The socket is stopped before the opener is cleared, and the opener is only cleared if
    // install() set it.
    stop();
    if (installed)
        i2c_set_opener(nullptr);
}

namespace {

// Every connection is one open bus of the daemon.
struct BusClient : SimSocketDevice::Client {
    // Set by a successful OPEN; TRANSFER is refused with EBADF until then.
    bool opened = false;
};

}  // namespace

std::unique_ptr<SimSocketDevice::Client> I2cSimulator::accepted() { return std::make_unique<BusClient>(); }

std::vector<uint8_t> I2cSimulator::answer(Client& client, const uint8_t* request, size_t length)
{
    return answer(request, length, static_cast<BusClient&>(client).opened);
}

std::vector<uint8_t> I2cSimulator::answer(const uint8_t* request, size_t length, bool& opened)
{
    // A refusal is a single byte holding the errno; success starts with a 0 byte.
    auto refuse = [](int err) { return std::vector<uint8_t>{static_cast<uint8_t>(err)}; };
    if (length == 0)
        return refuse(EINVAL);
    if (request[0] == i2c_sim::OPEN) {
        std::lock_guard<std::mutex> lock(m);
        if (!bus_present)
            return refuse(ENOENT);
        opened = true;
        return {0};
    }
    if (request[0] != i2c_sim::TRANSFER || length < 2)
        return refuse(EINVAL);
    if (!opened)
        return refuse(EBADF);
    // Every length is checked against what arrived.
    int count = request[1];
    // Byte 1 is the message count, 1 to I2C_MAX_MESSAGES.
    if (count < 1 || count > I2C_MAX_MESSAGES)
        return refuse(EINVAL);
    std::vector<std::vector<uint8_t>> buffers(static_cast<size_t>(count));
    std::vector<i2c_message_t> messages(static_cast<size_t>(count));
    size_t at = 2, to_read = 0;
    // Each message is a little-endian address, flags and length, with data inline only for writes:
    // a 1-byte write then a 2-byte read takes 2 + 7 + 6 = 15 bytes and answers 3.
    for (int i = 0; i < count; i++) {
        if (length - at < 6)
            return refuse(EINVAL);
        i2c_message_t& msg = messages[static_cast<size_t>(i)];
        msg.address = static_cast<uint16_t>(request[at] | request[at + 1] << 8);
        msg.flags = static_cast<uint16_t>(request[at + 2] | request[at + 3] << 8);
        msg.length = static_cast<uint16_t>(request[at + 4] | request[at + 5] << 8);
        at += 6;
        auto& buffer = buffers[static_cast<size_t>(i)];
        if (msg.flags & I2C_FLAG_RD) {
            to_read += msg.length;
            buffer.resize(msg.length);
        } else {
            if (length - at < msg.length)
                return refuse(EINVAL);
            buffer.assign(request + at, request + at + msg.length);
            at += msg.length;
        }
        msg.data = buffer.data();
    }
    // Trailing bytes after the last message make the request invalid.
    if (at != length)
        return refuse(EINVAL);
    // The read bytes plus the status byte must not exceed i2c_sim::MAX_MESSAGE.
    if (to_read + 1 > i2c_sim::MAX_MESSAGE)
        return refuse(EMSGSIZE);
    // errno here is what the failed transfer left.
    if (transfer(messages.data(), count) < 0)
        return refuse(errno);
    std::vector<uint8_t> out{0};
    for (int i = 0; i < count; i++)
        if (messages[static_cast<size_t>(i)].flags & I2C_FLAG_RD)
            out.insert(out.end(), buffers[static_cast<size_t>(i)].begin(), buffers[static_cast<size_t>(i)].end());
    return out;
}

json I2cSimulator::control_request(const json& r)
{
    std::string cmd = r.at("cmd").get<std::string>();
    // Each key present is applied in this order; a missing array element makes at() throw.
    if (cmd == "set") {
        if (r.contains("bus"))
            setBusPresent(r["bus"].get<bool>());
        if (r.contains("module"))
            setModulePresent(r["module"].get<bool>());
        if (r.contains("poe"))
            setPoeRegister(r["poe"].at(0).get<int>(), r["poe"].at(1).get<uint8_t>());
        if (r.contains("eeprom"))
            setEeprom(r["eeprom"].at(0).get<int>(), r["eeprom"].at(1).get<int>(),
                      r["eeprom"].at(2).get<std::vector<uint8_t>>());
        if (r.contains("phy"))
            setPhyRegister(r["phy"].at(0).get<int>(), r["phy"].at(1).get<uint16_t>());
        return {{"ok", true}};
    }
    if (cmd == "fail") {
        // reg defaults to -1, which matches any register, and errno to EIO.
        failNext(r.at("address").get<int>(), r.at("count").get<int>(), r.value("reg", -1), r.value("errno", EIO));
        return {{"ok", true}};
    }
    if (cmd == "clear") {
        clearLog();
        return {{"ok", true}};
    }
    if (cmd == "state") {
        std::lock_guard<std::mutex> lock(m);
        json writes = json::array();
        // Only writes longer than one byte from transfers that succeeded are listed, so a bare
        // register-pointer write before a read is left out.
        for (const auto& t : log)
            for (const auto& msg : t.messages)
                if (!t.error && !(msg.flags & I2C_FLAG_RD) && msg.length > 1)
                    writes.push_back(json::array({msg.address, msg.written}));
        return {{"ok", true},
                {"bus", bus_present},
                {"module", phy.present},
                {"poe", poe.bytes},
                {"phy", phy.words},
                {"transfers", log.size()},
                {"writes", writes}};
    }
    throw std::invalid_argument("unknown cmd: " + cmd);
}

void I2cSimulator::install()
{
    // Each later open through the library gets a SimBus that routes transfers here.
    i2c_set_opener([this](const std::string&) { return open(); });
    std::lock_guard<std::mutex> lock(m);
    installed = true;
}

std::unique_ptr<I2cBus> I2cSimulator::open()
{
    std::lock_guard<std::mutex> lock(m);
    // An absent bus fails the open with ENOENT, as the OPEN request does.
    if (!bus_present) {
        errno = ENOENT;
        return nullptr;
    }
    return std::make_unique<SimBus>(this);
}

I2cSimulator::Device* I2cSimulator::device_locked(int address)
{
    Device* d = nullptr;
    switch (address) {
    case POE: d = &poe; break;
    case SFP_EEPROM: d = &eeprom[0]; break;
    case SFP_EEPROM_2: d = &eeprom[1]; break;
    case SFP_PHY: d = &phy; break;
    }
    // Callers hold m; an absent device is treated like an empty address.
    return d && d->present ? d : nullptr;
}

int I2cSimulator::transfer(i2c_message_t* messages, int count)
{
    // Checked before locking or logging, so a rejected transfer leaves no log entry.
    if (i2c_check_transfer(messages, count) < 0)
        return -1;
    std::lock_guard<std::mutex> lock(m);
    I2cSimTransfer t;
    for (int i = 0; i < count; i++) {
        const i2c_message_t& msg = messages[i];
        I2cSimMessage seen{msg.address, msg.flags, msg.length, {}};
        if (!(msg.flags & I2C_FLAG_RD))
            seen.written.assign(msg.data, msg.data + msg.length);
        t.messages.push_back(std::move(seen));
    }
    const I2cSimMessage& first = t.messages.front();
    // Faults match the first message's address and, for a register fault, its first written byte;
    // a transfer that starts with a read has register -1 and matches only faults for any register.
    int reg = !(first.flags & I2C_FLAG_RD) && first.length > 0 ? first.written[0] : -1;
    for (auto f = faults.begin(); f != faults.end(); ++f) {
        if (f->address == first.address && (f->reg < 0 || f->reg == reg)) {
            t.error = f->err;
            // Only the first matching fault fires, and it is removed once its count runs out.
            if (--f->count == 0)
                faults.erase(f);
            break;
        }
    }
    // Messages run in order; a missing device stops the rest with ENXIO, but earlier messages have
    // already changed their devices.
    for (int i = 0; i < count && !t.error; i++) {
        Device* d = device_locked(messages[i].address);
        if (!d)
            t.error = ENXIO;
        else if (messages[i].flags & I2C_FLAG_RD)
            d->read(messages[i].data, messages[i].length);
        else
            d->write(messages[i].data, messages[i].length);
    }
    int error = t.error;
    // Failed transfers are logged too, with their error.
    log.push_back(std::move(t));
    if (error) {
        errno = error;
        return -1;
    }
    return count;
}

void I2cSimulator::setBusPresent(bool present)
{
    std::lock_guard<std::mutex> lock(m);
    bus_present = present;
}

void I2cSimulator::setModulePresent(bool present)
{
    std::lock_guard<std::mutex> lock(m);
    eeprom[0].present = eeprom[1].present = phy.present = present;
}

void I2cSimulator::setPoeRegister(int reg, uint8_t value)
{
    std::lock_guard<std::mutex> lock(m);
    poe.bytes[reg & 0xFF] = value;
}

uint8_t I2cSimulator::poeRegister(int reg) const
{
    std::lock_guard<std::mutex> lock(m);
    return poe.bytes[reg & 0xFF];
}

void I2cSimulator::setEeprom(int page, int offset, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(m);
    // page is taken modulo 2 and the offset wraps at 256.
    for (size_t i = 0; i < bytes.size(); i++)
        eeprom[page & 1].bytes[(offset + i) & 0xFF] = bytes[i];
}

void I2cSimulator::setPhyRegister(int reg, uint16_t value)
{
    std::lock_guard<std::mutex> lock(m);
    phy.words[reg & 0x1F] = value;
}

uint16_t I2cSimulator::phyRegister(int reg) const
{
    std::lock_guard<std::mutex> lock(m);
    return phy.words[reg & 0x1F];
}

void I2cSimulator::failNext(int address, int count, int reg, int err)
{
    std::lock_guard<std::mutex> lock(m);
    // A count of zero or less queues nothing.
    if (count > 0)
        faults.push_back({address, reg, err, count});
}

std::vector<I2cSimTransfer> I2cSimulator::transfers() const
{
    std::lock_guard<std::mutex> lock(m);
    return log;
}

size_t I2cSimulator::transferCount(int address) const
{
    std::lock_guard<std::mutex> lock(m);
    size_t n = 0;
    // Counted by the first message's address, failed transfers included.
    for (const auto& t : log)
        n += t.messages.front().address == address;
    return n;
}

std::vector<std::vector<uint8_t>> I2cSimulator::writes(int address) const
{
    std::lock_guard<std::mutex> lock(m);
    std::vector<std::vector<uint8_t>> out;
    // Same filter as the state command: successful transfers, writes longer than one byte.
    for (const auto& t : log)
        for (const auto& msg : t.messages)
            if (!t.error && msg.address == address && !(msg.flags & I2C_FLAG_RD) && msg.length > 1)
                out.push_back(msg.written);
    return out;
}

void I2cSimulator::clearLog()
{
    std::lock_guard<std::mutex> lock(m);
    // Queued faults are kept.
    log.clear();
}
