/*
 * Models an FPGA reached over SPI. Each connection, whether an in-process Port or a socket client
 * through handle, is opened onto the register device read-write, the same path write-only as the
 * bit-stream loader, or the reset device. Every operation then funnels into transfer, write and
 * closeConnection, which change one shared board state under a single mutex. A register transfer
 * carries a two-byte header: bit 7 of the first byte marks a write and the other 15 bits name the
 * register. Reset writes unconfigure the FPGA, and a loader's bytes are judged as a load on close.
 * Configuration gates all register writes and every read except status. Line-signal writes are
 * queued and handed to the listener once the lock is released.
 */
#include "sim/fpga/fpga_simulator.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>

#include "sim/fpga/serial_module.h"

namespace {

// Registers the simulator gives a meaning to.
enum : unsigned {
    // In a status read, byte 2 holds the board address and byte 3 the error flag.
    STATUS = 0x101,
    FIFO = 0x102,
    RX_LEVEL = 0x103,
    TX_LEVEL = 0x104,
    E1_ALARMS = 0x10B,
    CAS_A = 0x10C,
    E1_EVENTS = 0x10D,
    DEVCLK = 0x120,
    // The base of 256 registers, 0x200 to 0x2FF, one for each timeslot.
    LINE_SIGNAL = 0x200,
};

// Mirrors the bit order of a byte; for example, 0x01 becomes 0x80 and 0x03 becomes 0xC0.
uint8_t reversed(uint8_t b)
{
    uint8_t r = 0;
    for (int bit = 0; bit < 8; bit++)
        if (b & (1 << bit))
            r |= static_cast<uint8_t>(0x80 >> bit);
    return r;
}

}  // namespace

// Owns its Connection and closes it on destruction, so dropping the port ends a load. It holds a
// reference to the simulator, so it must not outlive it.
class FpgaSimulator::Port : public SpiPort {
public:
    Port(FpgaSimulator& sim, std::unique_ptr<Connection> c) : sim_(sim), c_(std::move(c)) {}
    ~Port() override { sim_.closeConnection(*c_); }
    bool transfer(int length, const uint8_t* tx, uint8_t* rx) override
    {
        return sim_.transfer(*c_, length, tx, rx);
    }
    ssize_t write(const void* data, size_t length) override
    {
        return sim_.write(*c_, static_cast<const uint8_t*>(data), length);
    }

private:
    FpgaSimulator& sim_;
    std::unique_ptr<Connection> c_;
};

// start_ is the zero point of every time_ms and pulse time.
FpgaSimulator::FpgaSimulator() : SimSocketDevice(spi_sim::MAX_MESSAGE + 16), start_(std::chrono::steady_clock::now()) {}

FpgaSimulator::~FpgaSimulator() { stop(); }

// When the open is refused, errno stays as openConnection set it and the fresh connection is
// discarded.
std::unique_ptr<SpiPort> FpgaSimulator::open(const std::string& path, int flags)
{
    auto c = connect();
    if (!openConnection(*c, path, flags))
        return nullptr;
    return std::make_unique<Port>(*this, std::move(c));
}

SpiOpener FpgaSimulator::opener()
{
    return [this](const std::string& path, int flags) { return open(path, flags); };
}

std::unique_ptr<FpgaSimulator::Connection> FpgaSimulator::connect() { return std::make_unique<Connection>(); }

std::vector<uint8_t> FpgaSimulator::handle(Connection& c, const uint8_t* m, size_t length)
{
    // Every answer starts with a status byte: 0 on success, otherwise errno, or EIO if errno was
    // 0.
    auto failed = [](int e) { return std::vector<uint8_t>{static_cast<uint8_t>(e ? e : EIO)}; };
    if (length == 0)
        return failed(EINVAL);
    switch (m[0]) {
    case spi_sim::OPEN: {
        if (c.opened_ || length < 3)
            return failed(EINVAL);
        // Byte 1 selects the mode ('w' for write-only, anything else for read-write) and the rest
        // is the path. A length below 3 would mean an empty path, and a second OPEN on the same
        // connection is EINVAL.
        std::string path(reinterpret_cast<const char*>(m + 2), length - 2);
        if (!openConnection(c, path, m[1] == 'w' ? O_WRONLY : O_RDWR))
            return failed(errno);
        return {0};
    }
    case spi_sim::TRANSFER: {
        if (!c.opened_ || length < 3)
            return failed(c.opened_ ? EINVAL : EBADF);
        // Byte 1 asks for the read data and the remaining bytes go out. For example,
        // {TRANSFER,1,0x01,0x01,0,0} is a four-byte status read and gets a five-byte answer.
        int n = static_cast<int>(length - 2);
        std::vector<uint8_t> answer(1 + static_cast<size_t>(n));
        bool want = m[1] != 0;
        if (!transfer(c, n, m + 2, want ? answer.data() + 1 : nullptr))
            return failed(errno);
        if (!want)
            answer.resize(1);
        return answer;
    }
    case spi_sim::TRANSFERS: {
        if (!c.opened_ || length < 2)
            return failed(c.opened_ ? EINVAL : EBADF);
        // Checked whole before any transfer is done.
        size_t count = m[1], at = 2;
        // Each record is a want byte, a little-endian 16-bit length and that many bytes, so a
        // record of 01 04 00 followed by four bytes takes seven. The records must fill the message
        // exactly, and zero records is EINVAL.
        for (size_t i = 0; i < count; i++) {
            if (at + 3 > length)
                return failed(EINVAL);
            size_t n = m[at + 1] | static_cast<size_t>(m[at + 2]) << 8;
            if (n == 0 || at + 3 + n > length)
                return failed(EINVAL);
            at += 3 + n;
        }
        if (count == 0 || at != length)
            return failed(EINVAL);
        std::vector<uint8_t> answer{0};
        at = 2;
        for (size_t i = 0; i < count; i++) {
            bool want = m[at] != 0;
            int n = m[at + 1] | m[at + 2] << 8;
            std::vector<uint8_t> rx(static_cast<size_t>(n));
            // A failing record does not stop the rest. Its status byte carries errno and no data
            // follows it, so a reader must check each status byte before taking n bytes.
            if (!transfer(c, n, m + at + 3, want ? rx.data() : nullptr)) {
                answer.push_back(static_cast<uint8_t>(errno ? errno : EIO));
            } else {
                answer.push_back(0);
                if (want)
                    answer.insert(answer.end(), rx.begin(), rx.end());
            }
            at += 3 + static_cast<size_t>(n);
        }
        return answer;
    }
    case spi_sim::WRITE: {
        if (!c.opened_)
            return failed(EBADF);
        ssize_t n = write(c, m + 1, length - 1);
        if (n < 0)
            return failed(errno);
        std::vector<uint8_t> answer(5, 0);
        uint32_t count = static_cast<uint32_t>(n);
        // The answer is status 0 followed by the accepted count as four bytes in host byte order.
        memcpy(answer.data() + 1, &count, 4);
        return answer;
    }
    case spi_sim::CLOSE:
        // Answers 0 even on an unopened connection.
        closeConnection(c);
        return {0};
    default:
        return failed(EINVAL);
    }
}

bool FpgaSimulator::openConnection(Connection& c, const std::string& path, int flags)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Injected faults are checked before the path, so any path can be made to fail. A negative
    // count only moves further from zero and fails for ever.
    if (auto f = openFaults_.find(path);
        f != openFaults_.end() && (f->second.accmode < 0 || f->second.accmode == (flags & O_ACCMODE))) {
        int err = f->second.err;
        if (--f->second.count == 0)
            openFaults_.erase(f);
        errno = err;
        return false;
    }
    bool write_only = (flags & O_ACCMODE) == O_WRONLY;
    // On the register device, the registers_ and loader_ flags are exclusive by access mode. The
    // reset device accepts any mode.
    if (path == REGISTER_DEVICE) {
        c.registers_ = !write_only;
        c.loader_ = write_only;
    } else if (path == RESET_DEVICE) {
        c.reset_ = true;
    } else {
        errno = ENOENT;
        return false;
    }
    c.opened_ = true;
    return true;
}

void FpgaSimulator::closeConnection(Connection& c)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // opened_ makes a second close harmless, so the Port destructor and a socket close can both
    // call this.
    if (!c.opened_)
        return;
    c.opened_ = false;
    // Only a loader that wrote something produces a load. Opening and closing without writing
    // leaves the configuration untouched.
    if (!c.loader_ || c.load.writes.empty())
        return;
    FpgaSimLoad load = std::move(c.load);
    c.load = FpgaSimLoad{};
    load.resets_before = resetsSinceLoad_;
    // Configuration starts with a reset pulse and needs the whole stream.
    bool good = resetsSinceLoad_ > 0 && !load.bytes.empty() &&
                (!haveBitstream_ || load.bytes == expected_);
    // A pending forced failure is used up even when the load would have failed anyway.
    if (failLoads_ > 0) {
        failLoads_--;
        good = false;
    }
    // Because the reset counter restarts after every load, a second load with no new reset pulse
    // fails.
    resetsSinceLoad_ = 0;
    load.configured = good;
    configured_ = good;
    loads_.push_back(std::move(load));
}

bool FpgaSimulator::transfer(Connection& c, int length, const uint8_t* tx, uint8_t* rx)
{
    std::vector<FpgaSimPulse> heard;
    LineSignalListener listener;
    bool ok;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ok = transferLocked(c, length, tx, rx);
        heard.swap(unheard_);
        listener = lineListener_;
    }
    // errno is saved and restored around the listener calls, which could overwrite it. Units are
    // duration_ms / 8, which is the written low nibble.
    int err = errno;
    // The line model takes its own lock: it hears the signal after ours is released.
    if (listener)
        for (const auto& p : heard)
            listener(p.timeslot, p.value, p.duration_ms / 8);
    errno = err;
    return ok;
}

bool FpgaSimulator::transferLocked(Connection& c, int length, const uint8_t* tx, uint8_t* rx)
{
    if (!c.opened_ || !c.registers_) {
        // Loader and reset connections also fail here, since only read-write register connections
        // may transfer.
        errno = EBADF;
        return false;
    }
    if (length < 2 || !tx) {
        errno = EINVAL;
        return false;
    }
    bool is_write = tx[0] & 0x80;
    // For example, tx {0x81, 0x0B, 0x05} writes 5 to register 0x10B.
    unsigned reg = static_cast<unsigned>((tx[0] & 0x7F) << 8 | tx[1]);
    auto fault = faults_.find(static_cast<int>(reg));
    if (fault == faults_.end())
        fault = faults_.find(-1);
    if (fault != faults_.end()) {
        int err = fault->second.err;
        // A count of -1 is never erased. A failed transfer gets no seq number and no log entry; it
        // only raises failed_.
        if (fault->second.count > 0 && --fault->second.count == 0)
            faults_.erase(fault);
        failed_++;
        errno = err;
        return false;
    }
    FpgaSimAccess a;
    a.seq = ++seq_;
    a.time_ms = now();
    a.write = is_write;
    a.reg = reg;
    a.length = length;
    if (is_write) {
        a.data.assign(tx + 2, tx + length);
        // An unconfigured FPGA takes nothing in.
        if (configured_)
            writeRegister(reg, tx + 2, length - 2);
        // The read-back of a write is all zeros.
        if (rx)
            memset(rx, 0, static_cast<size_t>(length));
        log(trace_, a);
        log(writes_, a);
        return true;
    }
    // Reads are counted even while the FPGA is unconfigured.
    reads_[reg]++;
    std::vector<uint8_t> answer(static_cast<size_t>(length), 0);
    // A status read shorter than four bytes answers zeros. Pending status errors are used up only
    // while the FPGA is configured.
    if (reg == STATUS && length >= 4) {
        answer[2] = static_cast<uint8_t>(address_);
        bool error = !configured_;
        if (!error && statusErrors_ > 0) {
            statusErrors_--;
            error = true;
        }
        answer[3] = error ? 1 : 0;
    } else if (configured_) {
        switch (reg) {
        case FIFO:
            // Takes up to length - 2 bytes and pads with zeros once the FIFO is empty, then moves
            // waiting bytes in.
            for (int i = 2; i < length && !rxFifo_.empty(); i++) {
                answer[static_cast<size_t>(i)] = rxFifo_.front();
                rxFifo_.pop_front();
            }
            refillRx();
            break;
        case RX_LEVEL:
        case TX_LEVEL: {
            size_t level = reg == RX_LEVEL ? rxFifo_.size() : txFifo_.size();
            if (length >= 4) {
                // The level is big-endian; for example, 300 is answered as 0x01 0x2C.
                answer[2] = static_cast<uint8_t>(level >> 8);
                answer[3] = static_cast<uint8_t>(level);
            }
            break;
        }
        case CAS_A:
            if (length >= 3)
                answer[2] = static_cast<uint8_t>(casStatus_);
            // Bytes 4 to 35 are the 32 CAS bytes, and byte 3 stays 0.
            for (int i = 4; i < length && i < 36; i++)
                answer[static_cast<size_t>(i)] = cas_[i - 4];
            break;
        default:
            if (length >= 3)
                readRegister(reg, answer.data() + 2, length - 2);
            break;
        }
    }
    if (rx)
        memcpy(rx, answer.data(), answer.size());
    a.data.assign(answer.begin() + 2, answer.end());
    log(trace_, a);
    return true;
}

// Plain registers set only out[0], and the rest of the caller's zeroed buffer stays 0; slot
// registers get all n bytes.
void FpgaSimulator::readRegister(unsigned reg, uint8_t* out, int n)
{
    switch (reg) {
    case E1_ALARMS:
        out[0] = static_cast<uint8_t>(e1Alarms_);
        return;
    case E1_EVENTS:
        out[0] = static_cast<uint8_t>(e1Events_);
        return;
    case DEVCLK:
        out[0] = static_cast<uint8_t>(devclk_);
        return;
    default:
        break;
    }
    if (ModuleSlots::slotOf(reg) >= 0) {
        slots_.read(reg, out, n);
        return;
    }
    auto r = registers_.find(reg);
    out[0] = r == registers_.end() ? 0 : r->second;
}

void FpgaSimulator::writeRegister(unsigned reg, const uint8_t* data, int n)
{
    if (n <= 0)
        return;
    if (reg == FIFO) {
        // Bytes beyond TX_FIFO_SIZE are dropped without error.
        for (int i = 0; i < n && txFifo_.size() < TX_FIFO_SIZE; i++)
            txFifo_.push_back(data[i]);
        return;
    }
    uint8_t v = data[0];
    // Only the first byte is kept. It is recorded for every non-FIFO register, line-signal and
    // slot registers included.
    registers_[reg] = v;
    if (reg >= LINE_SIGNAL && reg < LINE_SIGNAL + 0x100) {
        FpgaSimPulse p;
        p.time_ms = now();
        p.timeslot = static_cast<int>(reg - LINE_SIGNAL);
        p.value = v >> 4;
        // For example, 0x35 gives value 3 and 5 × 8 = 40 ms.
        p.duration_ms = (v & 0x0F) * 8;
        pulses_.push_back(p);
        unheard_.push_back(p);
        return;
    }
    if (ModuleSlots::slotOf(reg) >= 0)
        slots_.write(reg, data, n);
}

ssize_t FpgaSimulator::write(Connection& c, const uint8_t* data, size_t length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!c.opened_) {
        errno = EBADF;
        return -1;
    }
    // The reset keeps rxWaiting_, and refillRx moves those bytes into the emptied FIFO. Even a
    // zero-length write counts as a pulse.
    if (c.reset_) {
        // Any write is the pulse: the FPGA forgets its configuration.
        resets_++;
        resetsSinceLoad_++;
        configured_ = false;
        registers_.clear();
        rxFifo_.clear();
        txFifo_.clear();
        refillRx();
        return static_cast<ssize_t>(length);
    }
    // A read-write register connection cannot write() and gets EINVAL.
    if (!c.loader_) {
        errno = EINVAL;
        return -1;
    }
    c.load.bytes.insert(c.load.bytes.end(), data, data + length);
    c.load.writes.push_back(length);
    return static_cast<ssize_t>(length);
}

void FpgaSimulator::refillRx()
{
    while (!rxWaiting_.empty() && rxFifo_.size() < RX_FIFO_SIZE) {
        rxFifo_.push_back(rxWaiting_.front());
        rxWaiting_.pop_front();
    }
}

int64_t FpgaSimulator::now() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
        .count();
}

void FpgaSimulator::log(std::deque<FpgaSimAccess>& to, const FpgaSimAccess& a)
{
    // At LOG_LIMIT the oldest entry is dropped, while seq keeps counting.
    if (to.size() >= LOG_LIMIT)
        to.pop_front();
    to.push_back(a);
}

void FpgaSimulator::setBoardAddress(int address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Like the setters below, this keeps only the low 8 bits.
    address_ = address & 0xFF;
}

int FpgaSimulator::boardAddress()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return address_;
}

void FpgaSimulator::setModuleType(int slot, int type)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (slot == 1 || slot == 2)
        slots_.setType(slot - 1, type & 0xFF);
}

void FpgaSimulator::setE1Alarms(int bits)
{
    std::lock_guard<std::mutex> lock(mutex_);
    e1Alarms_ = bits & 0xFF;
}

void FpgaSimulator::setE1Events(int bits)
{
    std::lock_guard<std::mutex> lock(mutex_);
    e1Events_ = bits & 0xFF;
}

void FpgaSimulator::setDevclk(int value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    devclk_ = value & 0xFF;
}

void FpgaSimulator::setCasStatus(int value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    casStatus_ = value & 0xFF;
}

void FpgaSimulator::setCasBit(int timeslot, bool on)
{
    if (timeslot < 0 || timeslot > 255)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Timeslot 10 maps to byte 1, bit 2 (0x04).
    uint8_t bit = static_cast<uint8_t>(1 << (timeslot % 8));
    if (on)
        cas_[timeslot / 8] |= bit;
    else
        cas_[timeslot / 8] &= static_cast<uint8_t>(~bit);
}

bool FpgaSimulator::casBit(int timeslot)
{
    if (timeslot < 0 || timeslot > 255)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return cas_[timeslot / 8] & (1 << (timeslot % 8));
}

void FpgaSimulator::setChipRegister(int slot, int address, int value)
{
    if ((slot != 1 && slot != 2) || address < 0 || address > 127)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    // poke and peek reach the chip register without the chip's side effects.
    slots_.module(slot - 1).poke(address, static_cast<uint8_t>(value));
}

int FpgaSimulator::chipRegister(int slot, int address)
{
    if ((slot != 1 && slot != 2) || address < 0 || address > 127)
        return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.module(slot - 1).peek(address);
}

nlohmann::json FpgaSimulator::moduleState(int slot)
{
    if (slot != 1 && slot != 2)
        throw std::invalid_argument("no slot " + std::to_string(slot));
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.state(slot - 1);
}

void FpgaSimulator::moduleSet(int slot, const nlohmann::json& settings)
{
    if (slot != 1 && slot != 2)
        throw std::invalid_argument("no slot " + std::to_string(slot));
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.set(slot - 1, settings);
}

bool FpgaSimulator::serialFeed(int slot, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // dynamic_cast gives null when the slot holds another kind of module.
    auto* serial = slot == 1 || slot == 2 ? dynamic_cast<SerialModule*>(&slots_.module(slot - 1)) : nullptr;
    if (serial)
        serial->feed(bytes);
    return serial;
}

bool FpgaSimulator::serialSent(int slot, bool flush, std::vector<uint8_t>& out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto* serial = slot == 1 || slot == 2 ? dynamic_cast<SerialModule*>(&slots_.module(slot - 1)) : nullptr;
    if (serial)
        out = serial->takeSent(flush);
    return serial;
}

void FpgaSimulator::setLineSignalListener(LineSignalListener listener)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lineListener_ = std::move(listener);
    // Clearing the queue keeps a new listener from hearing pulses written before it was installed.
    unheard_.clear();
}

void FpgaSimulator::setBitstream(const std::vector<uint8_t>& file)
{
    std::lock_guard<std::mutex> lock(mutex_);
    expected_.clear();
    // The expected bytes are stored reversed, because loads are later compared with them byte for
    // byte as written.
    for (uint8_t b : file)
        expected_.push_back(reversed(b));
    haveBitstream_ = true;
}

void FpgaSimulator::failLoads(int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any pending count rather than adding to it.
    failLoads_ = count;
}

void FpgaSimulator::setConfigured(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    configured_ = on;
}

bool FpgaSimulator::configured()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return configured_;
}

int FpgaSimulator::resetPulses()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return resets_;
}

std::vector<FpgaSimLoad> FpgaSimulator::loads()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return loads_;
}

void FpgaSimulator::failTransfers(int count, int err, int reg)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int key = reg < 0 ? -1 : reg;
    // A count of 0 removes the fault, and any other count replaces the existing fault for that
    // key.
    if (count == 0)
        faults_.erase(key);
    else
        faults_[key] = Fault{count, err};
}

void FpgaSimulator::failOpens(const std::string& path, int count, int err, int accmode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (count != 0)
        openFaults_[path] = OpenFault{count, err, accmode};
    else
        openFaults_.erase(path);
}

void FpgaSimulator::setStatusErrors(int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    statusErrors_ = count;
}

void FpgaSimulator::pushRx(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Bytes join the waiting queue behind any earlier ones, so their order is preserved.
    rxWaiting_.insert(rxWaiting_.end(), bytes.begin(), bytes.end());
    refillRx();
}

std::vector<uint8_t> FpgaSimulator::takeTx()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> out(txFifo_.begin(), txFifo_.end());
    txFifo_.clear();
    return out;
}

int FpgaSimulator::rxLevel()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(rxFifo_.size());
}

int FpgaSimulator::txLevel()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(txFifo_.size());
}

std::vector<FpgaSimAccess> FpgaSimulator::trace()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {trace_.begin(), trace_.end()};
}

std::vector<FpgaSimAccess> FpgaSimulator::writes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {writes_.begin(), writes_.end()};
}

void FpgaSimulator::clearLogs()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // seq_ is left untouched, so seq numbers keep rising after a clear.
    trace_.clear();
    writes_.clear();
    pulses_.clear();
}

int FpgaSimulator::reg(unsigned reg)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto r = registers_.find(reg);
    return r == registers_.end() ? -1 : r->second;
}

int FpgaSimulator::reads(unsigned reg)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto r = reads_.find(reg);
    return r == reads_.end() ? 0 : r->second;
}

uint64_t FpgaSimulator::transfers()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return seq_;
}

int FpgaSimulator::failedTransfers()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
}

std::vector<FpgaSimPulse> FpgaSimulator::pulses()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pulses_;
}
