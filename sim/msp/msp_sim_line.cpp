// What the line model sees of the commands that reach a timeslot's line, and
// what it sends back through the media processor.
#include "sim/msp/msp_simulator.h"

#include "sim/msp/msp_sim_wire.h"

using namespace msp_sim;

namespace {

// The continuity test tone a connection plays while it waits for it to come back.
constexpr uint16_t COT_TEST_FREQ = 2000;
constexpr uint16_t COT_TEST_LEVEL = 100;
// SS7COT modes: 112 ends a test or a loop; these two play the test tone.
constexpr int COT_OFF = 112;
constexpr int COT_TEST = 113;
constexpr int COT_TEST_ALT = 97;
// Each tone engine entry takes 18 bytes, of which toneEngine reads the first four words.
constexpr size_t TONE_ENGINE_ENTRY = 18;

// Only timeslots 0–255 reach the line model; any other value, such as a negative one, bypasses the
// tap.
bool on_line(int timeslot) { return timeslot >= 0 && timeslot < 256; }

bool cot_test(int mode) { return mode == COT_TEST || mode == COT_TEST_ALT; }

}  // namespace

// -1 means endless or unknown: negative plays, or any step with no on time. No steps gives 0.
// Example: steps of 100+50 and 200+0 ms played 3 times give 1050.
int64_t MspSimGenerator::duration_ms() const
{
    if (plays < 0 || steps.empty())
        return plays < 0 ? -1 : 0;
    int64_t once = 0;
    for (const auto& s : steps) {
        if (s.on_ms <= 0)
            return -1;
        once += s.on_ms + s.off_ms;
    }
    return once * plays;
}

void MspSimulator::set_line_tap(MspSimLineTap* tap)
{
    std::lock_guard<std::mutex> lock(m);
    line_tap = tap;
}

// The channel fields are filled only when a channel holds the timeslot; monitoring is reported
// either way.
MspSimTimeslot MspSimulator::timeslot_view(int timeslot) const
{
    std::lock_guard<std::mutex> lock(m);
    MspSimTimeslot v;
    int id = channel_of_timeslot(timeslot);
    if (id >= 0) {
        const MspSimChannel& c = channels.at(static_cast<uint16_t>(id));
        v.channelId = id;
        v.type = c.type;
        v.htdm = c.htdm;
        v.signaling = c.signaling_mode;
        v.detectors = c.detectors;
    }
    auto mon = device.monitored.find(timeslot);
    v.monitored = mon != device.monitored.end();
    // idle is the low four bits of the monitored value, so 0x1B gives 0xB.
    v.idle = v.monitored ? mon->second & 0x0F : 0;
    return v;
}

void MspSimulator::line_indication(int timeslot, int channelId, uint16_t fc, const std::vector<uint8_t>& parameters)
{
    std::lock_guard<std::mutex> lock(m);
    auto it = channels.find(static_cast<uint16_t>(channelId));
    // A report is dropped when the channel is gone or now sits on another timeslot, so it cannot
    // reach a channel that has moved.
    if (channelId < 0 || it == channels.end() || it->second.timeslot != timeslot)
        return;
    indication_locked(static_cast<uint16_t>(channelId), fc, parameters);
}

void MspSimulator::line_monitor_report(int timeslot, int abcd, uint32_t stamp_ms)
{
    std::lock_guard<std::mutex> lock(m);
    // Only monitored timeslots that no channel holds are reported here.
    if (!device.monitored.count(timeslot) || channel_of_timeslot(timeslot) >= 0)
        return;
    indication_locked(MSP_DEVICE_CHANNEL_ID, FC_MONITOR_TDM_SIG_CHANGE_IND,
                      cas_parameters(static_cast<uint16_t>(timeslot), abcd, stamp_ms), MSP_CLASS_INDICATION,
                      MSP_TYPE_DEVICE);
}

void MspSimulator::line_connection_locked(int timeslot, bool gone)
{
    if (!line_tap || !on_line(timeslot))
        return;
    // The tone and loopback are cleared before connectionChanged, so the line model sees a
    // connection that is gone without them.
    if (gone) {
        // What the connection played or looped ends with it.
        line_tap->toneStopped(timeslot);
        line_tap->loopback(timeslot, false);
    }
    line_tap->connectionChanged(timeslot);
}

// A channel command as the line model's side of the device sees it: the
// connection's detector state, and what reaches the timeslot's line.
struct MspSimulator::LineCommand {
    MspSimulator& sim;
    MspSimChannel& c;
    const uint8_t* m;
    size_t length;
    // Read from byte 8, where the parameters begin.
    uint16_t word;         // the first parameter word
    MspSimLineTap* tap;    // null without a line model or a timeslot on the line

    using Handler = void (LineCommand::*)();
    static Handler handler(uint16_t fc);

    void signalDetectors();
    void toneControl();
    void country();
    void toneDetector();
    void callerIdDetector();
    void hdlc();
    void signaling();
    void continuity();
    void cadence();
    void toneEngine();
    void casSent();
    void toneOn();
    void toneOff();
    void callerId();
};

// fc_table and fc_handler map a function code to a member; line_command_locked ignores a null
// result.
MspSimulator::LineCommand::Handler MspSimulator::LineCommand::handler(uint16_t fc)
{
    static constexpr auto table = fc_table(std::to_array<FcRow<Handler>>({
        {FC_SIGDET, &LineCommand::signalDetectors},
        {FC_TONECTRL, &LineCommand::toneControl},
        {FC_CNRTYCODE, &LineCommand::country},
        {FC_PTDOPT, &LineCommand::toneDetector},
        {FC_CNDDETCTL, &LineCommand::callerIdDetector},
        {FC_HTDMSTAT, &LineCommand::hdlc},
        {FC_SIGNALING_ENABLE, &LineCommand::signaling},
        {FC_SS7COT, &LineCommand::continuity},
        {FC_PROGRAM_CADENCE_ENGINE, &LineCommand::cadence},
        {FC_PROGRAM_TONE_ENGINE, &LineCommand::toneEngine},
        {FC_SET_TDM_SIGNALING, &LineCommand::casSent},
        {FC_TONEGEN, &LineCommand::toneOn},
        {FC_TONEOFF, &LineCommand::toneOff},
        {FC_CNDONGEN, &LineCommand::callerId},
    }));
    return fc_handler(table, fc);
}

void MspSimulator::line_command_locked(MspSimChannel& c, const uint8_t* m, size_t length, uint16_t fc)
{
    LineCommand::Handler run = LineCommand::handler(fc);
    if (!run)
        return;
    // Handlers still update the channel's state when tap is null; only what would reach the line
    // is skipped.
    MspSimLineTap* tap = line_tap && on_line(c.timeslot) ? line_tap : nullptr;
    LineCommand command{*this, c, m, length, w(m, length, 8), tap};
    (command.*run)();
}

void MspSimulator::LineCommand::signalDetectors()
{
    // The top five bits: 0xF800 gives 31.
    c.detectors.signal_mask = word >> 11;
    if (tap)
        tap->detectorsChanged(c.timeslot);
}

void MspSimulator::LineCommand::toneControl()
{
    c.detectors.tone_control = word;
    if (tap)
        tap->detectorsChanged(c.timeslot);
}

void MspSimulator::LineCommand::country()
{
    c.detectors.country = word;
    if (tap)
        tap->detectorsChanged(c.timeslot);
}

void MspSimulator::LineCommand::toneDetector() { c.detectors.ptd_freq = word; }

void MspSimulator::LineCommand::callerIdDetector() { c.detectors.caller_id = word != 0; }

void MspSimulator::LineCommand::hdlc() { c.htdm = word != 0; }

void MspSimulator::LineCommand::signaling()
{
    int previous = c.signaling_mode;
    c.signaling_mode = word;
    // Signalling switched on: the connection reports CAS from now on.
    if (tap && previous == 0 && word != 0)
        tap->signalingOn(c.timeslot);
}

void MspSimulator::LineCommand::continuity()
{
    int previous = c.detectors.cot_mode;
    // The mode is stored even without a line model.
    c.detectors.cot_mode = word;
    if (!tap)
        return;
    int ts = c.timeslot;
    // A test mode drops any loopback and plays one steady test-tone step. Any other mode stops a
    // test tone if one was playing, then loops back for every mode except COT_OFF; for example,
    // 113 then 112 stops the tone and leaves loopback off.
    if (cot_test(word)) {
        MspSimGenerator g;
        g.kind = "cot";
        MspSimToneStep s;
        s.freq1 = COT_TEST_FREQ;
        s.level1 = COT_TEST_LEVEL;
        g.steps.push_back(s);
        tap->loopback(ts, false);
        tap->toneStarted(ts, g);
    } else {
        if (cot_test(previous))
            tap->toneStopped(ts);
        tap->loopback(ts, word != COT_OFF);
    }
}

void MspSimulator::LineCommand::cadence()
{
    // The low byte of the first word is how many times the train runs;
    // the receiver's decoder needs more than one.
    c.cadence.clear();
    // A low byte of 0 still gives one cycle.
    c.cadence_cycles = std::max(1, word & 0xFF);
    // Entries are 6 bytes each from byte 10: code, on time, off time. Reading stops at the end of
    // the message, or at a code of 0 or above 255.
    for (size_t o = 10; o + 6 <= length; o += 6) {
        int code = w(m, length, o);
        if (code == 0 || code > 0xFF)
            break;
        c.cadence.push_back({code, w(m, length, o + 2), w(m, length, o + 4)});
    }
}

void MspSimulator::LineCommand::toneEngine()
{
    c.tone_engine.clear();
    // word is the number of entries; only entries that fit entirely in the message are read.
    for (size_t i = 0; i < word && 10 + TONE_ENGINE_ENTRY * (i + 1) <= length; ++i) {
        size_t at = 10 + TONE_ENGINE_ENTRY * i;
        MspSimToneStep t;
        t.freq1 = w(m, length, at);
        t.level1 = w(m, length, at + 2);
        t.freq2 = w(m, length, at + 4);
        t.level2 = w(m, length, at + 6);
        c.tone_engine.push_back(t);
    }
    // A tone engine plays its train once it knows its tones, and reports its end.
    if (c.type != 17 || c.cadence.empty())
        return;
    MspSimGenerator g;
    g.kind = "aon";
    g.plays = c.cadence_cycles;
    for (const auto& [code, on, off] : c.cadence) {
        MspSimToneStep s;
        // Codes index the tone engine from 1; an out-of-range code keeps its timing but uses a
        // default step.
        if (code >= 1 && static_cast<size_t>(code) <= c.tone_engine.size())
            s = c.tone_engine[static_cast<size_t>(code - 1)];
        s.on_ms = on;
        s.off_ms = off;
        g.steps.push_back(s);
    }
    c.tone_playing = true;
    // Raising the generation makes tone_end_locked ignore the end of any earlier train.
    int generation = ++c.tone_generation;
    sim.tone_end_locked(c.id, generation, std::max<int64_t>(0, g.duration_ms()));
    if (tap)
        tap->toneStarted(c.timeslot, g);
}

void MspSimulator::LineCommand::casSent()
{
    // Only the low four bits go to the line.
    if (tap)
        tap->casSent(c.timeslot, word & 0x0F);
}

void MspSimulator::LineCommand::toneOn()
{
    // Bit 0 of the control word sends the tone towards the far end, not the line.
    if (!tap || (c.tone.control & 1))
        return;
    MspSimGenerator g;
    g.kind = "tone";
    MspSimToneStep s;
    s.freq1 = c.tone.freq1;
    s.level1 = c.tone.level1;
    s.freq2 = c.tone.freq2;
    s.level2 = c.tone.level2;
    s.on_ms = c.tone.on_ms;
    s.off_ms = c.tone.off_ms;
    g.steps.push_back(s);
    int repeats = c.tone.control >> 8;
    // An on time of 0 plays once, a repeat byte of 0xFF plays without end, and any other value
    // plays repeats + 1 times: control 0x0200 gives 3.
    g.plays = s.on_ms == 0 ? 1 : repeats == 0xFF ? -1 : repeats + 1;
    tap->toneStarted(c.timeslot, g);
}

void MspSimulator::LineCommand::toneOff()
{
    // Only a first word of 0 stops the tone on the line.
    if (tap && word == 0)
        tap->toneStopped(c.timeslot);
}

void MspSimulator::LineCommand::callerId()
{
    if (tap)
        tap->callerIdSent(c.timeslot, c.cid_number, c.cid_name);
}

void MspSimulator::line_hdlc_locked(const MspSimChannel& c, const uint8_t* m, size_t length, uint16_t fc, Answer& a)
{
    if (!line_tap || !on_line(c.timeslot) || length < MSP_HEADER_SIZE)
        return;
    // Passes the parameters after the header and marks the last segment on FC_SYNCEOF. A negative
    // status empties the prepared answer, a positive one replaces it with a status reply, and 0
    // leaves it unchanged.
    int status = line_tap->hdlcSegment(c.timeslot, m + MSP_HEADER_SIZE, length - MSP_HEADER_SIZE, fc == FC_SYNCEOF);
    if (status < 0)
        a.bytes.clear();
    else if (status > 0)
        a.bytes = status_reply(m, static_cast<uint16_t>(status));
}

std::vector<uint8_t> MspSimulator::hdlc_statistics_locked(uint16_t channelId, const uint8_t* m)
{
    // The value 1, then eight counters.
    auto r = reply(m, MSP_CLASS_MANAGEMENT, 36);
    msp_put_u32(r.data(), 8, 1);
    auto it = channels.find(channelId);
    // Without a line model, or with the timeslot off the line, the eight counters stay zero.
    if (line_tap && it != channels.end() && on_line(it->second.timeslot)) {
        uint32_t counters[8] = {};
        line_tap->hdlcStats(it->second.timeslot, counters);
        for (size_t i = 0; i < 8; ++i)
            msp_put_u32(r.data(), 12 + 4 * i, counters[i]);
    }
    return r;
}
