// What one end of a timeslot sends on its CAS bits: the ABCD it was given,
// with the FPGA's line signal over bit A. A line signal of length L (8 ms
// units) and value v inverts bit A for L x 8 ms, v + 1 times, one pulse
// starting every 100 ms. Length 0 with value 15 holds bit A at what the line
// shows at that instant; length 0 with any other value ends a train or a
// hold, and bit A follows the ABCD again. Times are microseconds.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

class LineCasSender {
public:
    static constexpr int IDLE = 0xD;   // what an E1 timeslot carries before anything is set
    static constexpr int64_t PULSE_PERIOD_US = 100000;

    void setAbcd(int abcd) { abcd_ = abcd & 0x0F; }
    int abcd() const { return abcd_; }
    void lineSignal(int64_t t, int value, int units);
    // What the line shows at t.
    int valueAt(int64_t t) const;
    // The first instant after t at which the train changes bit A; -1 none.
    int64_t nextEdgeAfter(int64_t t) const;
    nlohmann::json state(int64_t now) const;

private:
    bool pulseAt(int64_t t) const;

    int abcd_ = IDLE;
    bool hold_ = false;
    int heldA_ = 0;
    int64_t trainStart_ = 0;
    int64_t pulseUs_ = 0;
    int pulses_ = 0;
};
