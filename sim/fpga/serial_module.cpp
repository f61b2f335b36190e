/*
 * Models a serial module's byte queues behind its slot window, timed by the steady clock rather
 * than by reads. Burst writes to the FIFO offset fill the out queue, and drain() moves its bytes
 * into sent_ at rate_ bytes a second whenever a count is read, a write arrives, the rate changes
 * or a test takes the sent bytes. Test bytes wait in waiting_ until refill() lets them into the in
 * queue as FIFO reads make room.
 */
#include "sim/fpga/serial_module.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "sim/sim_json.h"

using json = nlohmann::json;

namespace {

// Window offsets of the serial module.
enum : unsigned {
    SERIAL_FIFO = 2,
    SERIAL_ENABLE = 4,
    SERIAL_IN_COUNT = 5,
    SERIAL_OUT_COUNT = 6,
    SERIAL_MODE = 7,
    SERIAL_SPEED = 8,
    SERIAL_REG14 = 14,
};

int64_t serial_now_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Counts go out high byte first, and a one-byte read gets only the high byte: 300 gives 0x01 then
// 0x2C.
void put_count(uint8_t* out, int n, size_t count)
{
    out[0] = static_cast<uint8_t>(count >> 8);
    if (n > 1)
        out[1] = static_cast<uint8_t>(count);
}

}  // namespace

SerialModule::SerialModule(int type) : SlotModule(type) {}

void SerialModule::drain()
{
    int64_t now = serial_now_us();
    // With nothing queued, no earlier timestamp or a zero rate, the clock restarts and no credit
    // is kept, so idle time never sends bytes queued later.
    if (out_.empty() || lastUs_ < 0 || rate_ <= 0) {
        lastUs_ = now;
        carry_ = 0;
        return;
    }
    // Credit is microseconds times bytes a second, so 1,000,000 is one byte: at 960, 2,500 µs
    // gives 2,400,000, sending two bytes and keeping 400,000.
    carry_ += (now - lastUs_) * rate_;
    lastUs_ = now;
    while (carry_ >= 1000000 && !out_.empty()) {
        sent_.push_back(out_.front());
        out_.pop_front();
        carry_ -= 1000000;
    }
    if (out_.empty())
        carry_ = 0;
}

void SerialModule::refill()
{
    while (!waiting_.empty() && in_.size() < FIFO_SIZE) {
        in_.push_back(waiting_.front());
        waiting_.pop_front();
    }
}

bool SerialModule::windowRead(unsigned offset, uint8_t* out, int n)
{
    switch (offset) {
    case SERIAL_FIFO:
        for (int i = 0; i < n; ++i) {
            // Reading past an empty queue yields zeros.
            out[i] = in_.empty() ? 0 : in_.front();
            if (!in_.empty())
                in_.pop_front();
        }
        refill();
        return true;
    case SERIAL_IN_COUNT:
        put_count(out, n, in_.size());
        return true;
    case SERIAL_OUT_COUNT:
        // Drained first so the count includes the time since the last access.
        drain();
        put_count(out, n, out_.size());
        return true;
    default:
        return false;
    }
}

bool SerialModule::windowWrite(unsigned offset, const uint8_t* data, int n)
{
    switch (offset) {
    case SERIAL_FIFO:
        // Draining before queueing charges elapsed time to the bytes already waiting, and starts
        // the clock now if none were.
        drain();
        for (int i = 0; i < n; ++i) {
            if (out_.size() < FIFO_SIZE)
                out_.push_back(data[i]);
            else
                overflow_++;
        }
        return true;
    case SERIAL_ENABLE:
        // Kept for state(), yet false is returned so the plain window stores the byte too.
        enable_ = data[0];
        return false;
    case SERIAL_MODE:
        mode_ = data[0];
        return false;
    case SERIAL_SPEED:
        speed_ = data[0];
        return false;
    case SERIAL_REG14:
        reg14_ = data[0];
        return false;
    default:
        return false;
    }
}

void SerialModule::feed(const std::vector<uint8_t>& bytes)
{
    waiting_.insert(waiting_.end(), bytes.begin(), bytes.end());
    refill();
}

std::vector<uint8_t> SerialModule::takeSent(bool flush)
{
    drain();
    if (flush) {
        sent_.insert(sent_.end(), out_.begin(), out_.end());
        out_.clear();
        carry_ = 0;
    }
    std::vector<uint8_t> sent;
    // The swap hands over the sent bytes and leaves sent_ empty for the next call.
    sent.swap(sent_);
    return sent;
}

json SerialModule::state() const
{
    return {{"type", type},       {"rate", rate_},      {"out_queued", out_.size()}, {"in_queued", in_.size()},
            {"in_waiting", waiting_.size()}, {"overflow", overflow_}, {"enable", enable_}, {"mode", mode_},
            {"speed", speed_},     {"reg14", reg14_}};
}

void SerialModule::set(const json& settings)
{
    for (const auto& [key, value] : settings.items()) {
        if (key != "rate")
            throw std::invalid_argument("the serial module has no setting " + key);
        // Elapsed time is charged at the old rate before the new one applies; a negative rate is
        // held at 0.
        drain();
        rate_ = std::max(0, static_cast<int>(sim_number(value)));
    }
}
