// The line model: what the E1 timeslots carry between the media processor's
// connections, by a wiring table. A timeslot is wired back to back with
// another, to "loop" (it hears itself), to "ext:<socket>" (a far end a test
// drives), to "phone" (an analog phone the model plays itself, steered by
// control requests), or to nothing (the model leaves it alone). Over a wire travel the
// CAS bits (with the FPGA's line signal over bit A), HDLC frames, tones (as
// the receiving connection's detectors report them) and caller ID.
//
// A device of the simulator program ("line"): it sees the media processor's
// commands through MspSimLineTap and the FPGA's line-signal writes through
// its listener, and answers through their calls, from a thread of its own.
// Everything physical is timed from the instant a command arrived, so time
// stamps are exact however late the thread runs; reports leave when due.
//
// Where things are: line_model.cpp (thread, timers, wiring, control
// requests), line_signals.cpp (CAS, tones, caller ID, HDLC on the wires),
// line_far_end.cpp (the ext: far ends' commands and events), line_cas.* (a
// sender's CAS with the line-signal overlay), line_tones.* (detectors),
// line_hdlc.* (frames, faults, counters), line_ext.* (a far end's socket),
// line_device.* (the program's registration).
//
// Locks: mutex_ guards everything below. The media processor and the FPGA
// call in with their own lock held (their lock, then ours); the model calls
// them only from its thread with mutex_ released, so the order never turns.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/line/line_cas.h"
#include "sim/line/line_ext.h"
#include "sim/line/line_hdlc.h"
#include "sim/line/line_tones.h"
#include "sim/msp/msp_simulator.h"
#include "sim/sim_device.h"

class FpgaSimulator;

class LineModel : public SimDevice, private MspSimLineTap {
public:
    static constexpr int TIMESLOTS = 256;
    // The time a generated caller ID takes on the line before the far end has it.
    static constexpr int CALLER_ID_MS = 300;

    // wiring: a table as the "wire" request takes it; throws
    // std::invalid_argument for a malformed one.
    explicit LineModel(const std::string& wiring = "");
    ~LineModel() override;
    LineModel(const LineModel&) = delete;
    LineModel& operator=(const LineModel&) = delete;

    // The media processor whose timeslots it wires and the FPGA whose line
    // signals and CAS-A bits it carries (null: none). Before start().
    void attach(MspSimulator& msp, FpgaSimulator* fpga);

    void start() override;
    void stop() override;
    nlohmann::json control_request(const nlohmann::json& request) override;
    std::string describe() const override;

private:
    enum class Far { None, Peer, Loop, Ext };

    // A tone as one timeslot hears it, and what its detectors made of it.
    struct Heard {
        int ts = 0;
        int64_t begin = 0, end = -1;
        LineTone tone;
        bool returned = false;   // looped back: not looped again
        int channelId = -1;
        std::vector<LineDetection> hits;
    };
    // A tone generator running: the daemon's on a timeslot, or a far end's.
    struct Generator {
        MspSimGenerator g;
        uint64_t generation = 0;
        bool running = false;
        size_t step = 0;
        int played = 0;
        std::vector<std::shared_ptr<Heard>> sounding;
    };
    // The model's own phone on a timeslot: what it has heard of the line.
    struct Phone {
        bool offHook = false;
        int rings = 0;                 // ring bursts since it last went on hook
        int64_t ringAt = -1;           // the last burst began
        std::string callerNumber, callerName;
        bool voice = false;            // the timeslot has a voice connection
        nlohmann::json tone;           // what it hears, null for silence
    };
    // What the far end of an ext: timeslot (socket) or a phone sends.
    struct FarEnd {
        std::unique_ptr<LineExtSocket> socket;
        std::unique_ptr<Phone> phone;
        LineCasSender sender;
        int shown = LineCasSender::IDLE;
        uint64_t edges = 0;
        Generator tone;
    };
    struct Slot {
        Far far = Far::None;
        int peer = -1;
        std::unique_ptr<FarEnd> ext;
        // Sending: the daemon's CAS and tones.
        LineCasSender sender;
        int shown = LineCasSender::IDLE;   // what its line shows now
        uint64_t edges = 0;
        Generator tone;
        bool looped = false;               // its connection loops what it hears back
        // Receiving.
        int arriving = LineCasSender::IDLE;   // the far end's line as it arrives
        bool glitch = false;
        int glitchValue = 0;
        uint64_t glitches = 0;
        int rx = LineCasSender::IDLE;         // what it receives now
        int casDelayMs = -1;                  // -1: the model's
        LineHdlc hdlc;
    };

    // MspSimLineTap (the media processor's thread, its lock held).
    void connectionChanged(int timeslot) override;
    void signalingOn(int timeslot) override;
    void monitorChanged(int timeslot, bool on, int idle) override;
    void casSent(int timeslot, int abcd) override;
    void toneStarted(int timeslot, const MspSimGenerator& generator) override;
    void toneStopped(int timeslot) override;
    void loopback(int timeslot, bool on) override;
    void callerIdSent(int timeslot, const std::string& number, const std::string& name) override;
    int hdlcSegment(int timeslot, const uint8_t* data, size_t length, bool last) override;
    void hdlcStats(int timeslot, uint32_t counters[8]) override;
    void detectorsChanged(int timeslot) override;
    // The FPGA's listener.
    void lineSignal(int timeslot, int value, int units);

    // line_model.cpp: the thread, timers and wiring; under mutex_ unless said.
    void run();
    void wake();
    // Runs action at t (microseconds of the clock) on the thread.
    void at(int64_t t, std::function<void()> action);
    // Runs after the current action, with mutex_ released: calls into the
    // media processor and the FPGA.
    void later(std::function<void()> call);
    // Posts action at the clock's now; for the taps, which must not wait.
    void soon(std::function<void(int64_t now)> action);
    void wireTable(const std::string& table, int64_t now);
    void wireOne(int ts, const std::string& to, int64_t now);
    void unwire(int ts, int64_t now);
    bool valid(int ts) const { return ts >= 0 && ts < TIMESLOTS; }
    bool wired(int ts) const { return valid(ts) && slots_[ts].far != Far::None; }
    // Who hears timeslot ts's line: its peer, itself (loop), or -1.
    int hearer(int ts) const;
    int64_t casDelayUs(int ts) const;
    nlohmann::json slotState(int ts, int64_t now) const;
    nlohmann::json setLocked(const nlohmann::json& request);
    nlohmann::json faultLocked(const nlohmann::json& request);

    // line_signals.cpp: what travels over a wire.
    void senderChanged(int ts, int64_t t);
    void farEndChanged(int ts, int64_t t);
    void arrive(int ts, int value, int64_t t);
    void updateRx(int ts, int64_t t);
    void glitchOn(int ts, int value, int durationMs, int64_t t);
    void reportReceived(int ts, int value, int64_t t);
    void startGenerator(Generator& gen, int source, bool farEnd, const MspSimGenerator& g, int64_t t);
    void stopGenerator(Generator& gen, int64_t t);
    void runStep(Generator& gen, int source, bool farEnd, uint64_t generation, int64_t t);
    void beginSound(Generator& gen, int hearerTs, const LineTone& tone, bool returned, int64_t t);
    void endSounds(Generator& gen, int64_t t);
    // A detector switched on while a tone sounds at ts hears the rest of it.
    void detectAgain(int ts, int64_t t);
    // A detector's report on a heard tone, at its start or its end.
    void emit(const std::shared_ptr<Heard>& h, size_t hit, bool start);
    void frameArrives(int ts, std::vector<uint8_t> frame);
    void callerIdArrives(int ts, const std::string& number, const std::string& name);
    void indicate(int ts, int channelId, uint16_t fc, std::vector<uint8_t> parameters);

    // line_far_end.cpp: the ext: far ends.
    void farEvent(int ts, nlohmann::json event);
    nlohmann::json farCommand(int ts, const nlohmann::json& command, int64_t now);
    void serviceFarEnds(const std::vector<struct pollfd>& fds);
    static nlohmann::json generatorJson(const MspSimGenerator& g);
    // The phones: their events, their state and their user's actions.
    void phoneEvent(int ts, const nlohmann::json& event, int64_t now);
    nlohmann::json phoneState(int ts, int64_t now) const;
    void phoneCommand(int ts, const std::string& action, const nlohmann::json& request, int64_t now);

    MspSimulator* msp_ = nullptr;
    FpgaSimulator* fpga_ = nullptr;
    SimClock* clock_ = nullptr;

    mutable std::mutex mutex_;
    std::array<Slot, TIMESLOTS> slots_;
    LineLatencies latency_;
    int casDelayMs_ = 0;
    int hdlcDelayMs_ = 0;
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> timers_;   // by due time, then order made
    uint64_t order_ = 0;
    std::vector<std::function<void()>> later_;
    std::string pendingWiring_;   // the table given before attach()

    int wake_[2] = {-1, -1};
    std::thread thread_;
    bool running_ = false;
};
