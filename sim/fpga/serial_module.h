// The serial plug-in module (R232, R422, R485) behind its slot window: the
// out queue that B+2 burst writes fill and the serial line drains at a set
// rate, and the in queue that tests feed and B+2 burst reads empty; B+5 and
// B+6 count them (16 bits, big-endian, low 9 bits used).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/fpga/module_slots.h"

class SerialModule : public SlotModule {
public:
    static constexpr size_t FIFO_SIZE = 511;

    explicit SerialModule(int type);
    static bool serves(int type) { return type == 4 || type == 8 || type == 12; }

    bool windowRead(unsigned offset, uint8_t* out, int n) override;
    bool windowWrite(unsigned offset, const uint8_t* data, int n) override;
    nlohmann::json state() const override;
    // "rate": bytes a second the line takes from the out queue (0: none
    // until a test flushes it).
    void set(const nlohmann::json& settings) override;

    // Bytes arriving on the serial line: beyond the module's FIFO they wait.
    void feed(const std::vector<uint8_t>& bytes);
    // What the line has sent since the last call; flush sends the whole queue first.
    std::vector<uint8_t> takeSent(bool flush);

private:
    void drain();
    void refill();

    std::deque<uint8_t> out_, in_, waiting_;
    std::vector<uint8_t> sent_;
    int rate_ = 960;          // 9600 baud
    int64_t lastUs_ = -1;     // when the out queue was last drained
    int64_t carry_ = 0;       // byte fractions not yet sent, in byte-microseconds
    int overflow_ = 0;        // bytes written to a full out queue, lost
    uint8_t mode_ = 0, speed_ = 0, reg14_ = 0, enable_ = 0;
};
