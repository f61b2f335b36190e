// The simulated board's time: microseconds since the simulator started, and
// the media processor's two 32-bit time stamp counters read from it (one in
// milliseconds for CAS changes, one in 125 us ticks for tone events). Tests
// set what a counter shows now to bring its wrap near. Every thread reads it
// without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

class SimClock {
public:
    int64_t nowUs() const
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - origin_)
            .count();
    }
    // The counters at an instant of nowUs(); they wrap as the processor's do.
    uint32_t ms(int64_t us) const { return msBase_.load() + static_cast<uint32_t>(us / 1000); }
    uint32_t ticks(int64_t us) const { return tickBase_.load() + static_cast<uint32_t>(us / 125); }
    // From now on the counter reads value at this instant.
    void setMs(uint32_t value) { msBase_ = value - static_cast<uint32_t>(nowUs() / 1000); }
    void setTicks(uint32_t value) { tickBase_ = value - static_cast<uint32_t>(nowUs() / 125); }

private:
    const std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
    std::atomic<uint32_t> msBase_{0};
    std::atomic<uint32_t> tickBase_{0};
};
