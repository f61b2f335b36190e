// What travels over a wire: CAS with the line-signal overlay, tones and what
// the far connection's detectors report of them, caller ID and HDLC frames.
// Everything here runs under mutex_; calls into the media processor and the
// FPGA go through later().
#include "sim/line/line_model.h"

#include <algorithm>

#include "msp/wire/function_codes.h"
#include "sim/fpga/fpga_simulator.h"
#include "sim/msp/msp_sim_wire.h"
#include "sim/sim_json.h"

using json = nlohmann::json;

namespace {

constexpr int CAS_BIT_A = 0x8;
// The same fixed date text goes with every caller-ID message that callerIdArrives delivers,
// whatever the sending side passed.
constexpr const char* CALLER_ID_DATE = "01010000";

// Widens to 64 bits before multiplying, so large millisecond counts do not overflow int; 3000 ms
// gives 3000000 µs for the scheduler's microsecond times.
int64_t ms_us(int ms) { return static_cast<int64_t>(ms) * 1000; }

}  // namespace

// ---- the media processor's and the FPGA's taps ----

void LineModel::connectionChanged(int ts)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Connection events are sent only for a timeslot that has a test far end attached.
    if (!slots_[ts].ext)
        return;
    // Two hops: soon() picks the simulated instant, and later() runs the media-processor query
    // without mutex_, which is why the inner lambda takes mutex_ again before farEvent.
    soon([this, ts](int64_t) {
        later([this, ts] {
            MspSimTimeslot view = msp_->timeslot_view(ts);
            std::lock_guard<std::mutex> relock(mutex_);
            // A timeslot with no channel is reported as type 0, so the far end sees a dropped
            // connection as type 0.
            farEvent(ts, {{"event", "connection"}, {"type", view.channelId >= 0 ? view.type : 0}});
        });
    });
}

void LineModel::signalingOn(int ts)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!wired(ts))
        return;
    // A voice connection reports what the timeslot receives as soon as its
    // signalling is on.
    soon([this, ts](int64_t t) {
        // rx is read at the scheduled instant, not when signalling was switched on, so a CAS
        // change that arrives in between is the value reported.
        int value = slots_[ts].rx;
        later([this, ts, value, t] {
            MspSimTimeslot view = msp_->timeslot_view(ts);
            // The view is read again after the hop because the channel may have changed; as in
            // reportReceived, only a type 2 channel with signalling on gets the report.
            if (view.channelId >= 0 && view.type == 2 && view.signaling != 0)
                msp_->line_indication(ts, view.channelId, FC_SET_ATM_SIGNALING,
                                      msp_sim::cas_parameters(0, value, clock_->ms(t)));
        });
    });
}

void LineModel::monitorChanged(int ts, bool on, int idle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!wired(ts) || !on)
        return;
    // The monitor reports a timeslot that is not idle when it starts.
    soon([this, ts, idle](int64_t t) {
        int value = slots_[ts].rx;
        // A value equal to the idle pattern is not reported: with idle 9, rx 9 gives nothing and
        // rx 1 reports 1.
        if (value != idle)
            later([this, ts, value, t] { msp_->line_monitor_report(ts, value, clock_->ms(t)); });
    });
}

void LineModel::casSent(int ts, int abcd)
{
    std::lock_guard<std::mutex> lock(mutex_);
    soon([this, ts, abcd](int64_t t) {
        // The ABCD value takes effect at the scheduled instant; senderChanged then decides whether
        // the hearer sees a change.
        slots_[ts].sender.setAbcd(abcd);
        senderChanged(ts, t);
    });
}

void LineModel::lineSignal(int ts, int value, int units)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid(ts))
        return;
    soon([this, ts, value, units](int64_t t) {
        // length_ms is units times 8, so 5 units give 40; the event carries the tick stamp of t.
        farEvent(ts, {{"event", "line-signal"}, {"value", value}, {"length_ms", units * 8}, {"ticks", clock_->ticks(t)}});
        // The far event goes out first; the overlay then starts at t, and senderChanged publishes
        // its value at t and schedules its next edge.
        slots_[ts].sender.lineSignal(t, value, units);
        senderChanged(ts, t);
    });
}

void LineModel::toneStarted(int ts, const MspSimGenerator& generator)
{
    std::lock_guard<std::mutex> lock(mutex_);
    soon([this, ts, generator](int64_t t) {
        json event = generatorJson(generator);
        event["event"] = "tone";
        event["ticks"] = clock_->ticks(t);
        farEvent(ts, event);
        // farEnd false makes the sound go to whoever hears ts; startGenerator first stops any tone
        // this slot was still playing.
        startGenerator(slots_[ts].tone, ts, false, generator, t);
    });
}

void LineModel::toneStopped(int ts)
{
    std::lock_guard<std::mutex> lock(mutex_);
    soon([this, ts](int64_t t) {
        // tone-off is sent only while a tone runs, so repeated stops give one event; stopGenerator
        // still runs and bumps the generation.
        if (slots_[ts].tone.running)
            farEvent(ts, {{"event", "tone-off"}, {"ticks", clock_->ticks(t)}});
        stopGenerator(slots_[ts].tone, t);
    });
}

void LineModel::loopback(int ts, bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a change is recorded and reported; the flag is set at once, not at the scheduled
    // instant, so sounds begun afterwards already see it.
    if (slots_[ts].looped == on)
        return;
    slots_[ts].looped = on;
    soon([this, ts, on](int64_t) { farEvent(ts, {{"event", "loopback"}, {"on", on}}); });
}

void LineModel::callerIdSent(int ts, const std::string& number, const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    soon([this, ts, number, name](int64_t t) {
        farEvent(ts, {{"event", "cid"}, {"number", number}, {"name", name}});
        // The far end has the message once it has all been sent.
        int h = hearer(ts);
        if (h >= 0) {
            int64_t done = t + ms_us(CALLER_ID_MS);
            at(done, [this, h, number, name] { callerIdArrives(h, number, name); });
        }
    });
}

int LineModel::hdlcSegment(int ts, const uint8_t* data, size_t length, bool last)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> frame;
    bool done = false;
    // Runs at once rather than through soon(), because the segment status is this call's return
    // value; done says a whole frame is complete.
    int status = slots_[ts].hdlc.segment(data, length, last, frame, done);
    if (done) {
        // A completed frame is stamped with the clock's current time, not a scheduled instant.
        int64_t t = clock_->nowUs();
        farEvent(ts, {{"event", "frame"}, {"hex", sim_hex(frame)}, {"ms", clock_->ms(t)}});
        int h = hearer(ts);
        if (h >= 0) {
            int64_t arrives = t + ms_us(hdlcDelayMs_);
            // The frame is moved into the delivery callback, which reaches the hearer hdlcDelayMs_
            // later.
            at(arrives, [this, h, frame = std::move(frame)]() mutable { frameArrives(h, std::move(frame)); });
        }
        wake();
    }
    return status;
}

void LineModel::hdlcStats(int ts, uint32_t counters[8])
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Filled under mutex_, the same lock frameArrives holds while it counts, so the counters come
    // out consistent.
    slots_[ts].hdlc.counters(counters);
}

// ---- CAS ----

void LineModel::senderChanged(int ts, int64_t t)
{
    Slot& s = slots_[ts];
    // The value is published only when it differs from the last one shown; the method then re-arms
    // itself at the sender's next edge.
    int v = s.sender.valueAt(t);
    if (v != s.shown) {
        s.shown = v;
        farEvent(ts, {{"event", "cas"}, {"abcd", v}, {"ms", clock_->ms(t)}, {"ticks", clock_->ticks(t)}});
        int h = hearer(ts);
        if (h >= 0) {
            // The arrival uses the hearer's delay, casDelayUs(h), not the sender's.
            int64_t when = t + casDelayUs(h);
            at(when, [this, h, v, when] { arrive(h, v, when); });
        }
    }
    // Each call bumps edges, so an edge callback left by an earlier call sees a different count
    // and does nothing; e.g. a callback armed at count 3 is dropped once casSent has made it 4.
    uint64_t edges = ++s.edges;
    int64_t edge = s.sender.nextEdgeAfter(t);
    // A negative next edge means the value no longer changes, and the chain ends.
    if (edge >= 0)
        at(edge, [this, ts, edges, edge] {
            if (slots_[ts].edges == edges)
                senderChanged(ts, edge);
        });
}

void LineModel::farEndChanged(int ts, int64_t t)
{
    // Precondition: the slot has a far end. Its value arrives at ts itself, delayed by ts's own
    // CAS delay.
    FarEnd& f = *slots_[ts].ext;
    int v = f.sender.valueAt(t);
    if (v != f.shown) {
        f.shown = v;
        int64_t when = t + casDelayUs(ts);
        at(when, [this, ts, v, when] { arrive(ts, v, when); });
    }
    uint64_t edges = ++f.edges;
    int64_t edge = f.sender.nextEdgeAfter(t);
    if (edge >= 0)
        at(edge, [this, ts, edges, edge] {
            // ext is checked as well, because the far end may be removed before the edge is due.
            if (slots_[ts].ext && slots_[ts].ext->edges == edges)
                farEndChanged(ts, edge);
        });
}

void LineModel::arrive(int ts, int value, int64_t t)
{
    // Values reaching a timeslot that is not wired are dropped.
    if (!wired(ts))
        return;
    // arriving is kept apart from rx so a glitch can mask it, and updateRx can restore it when the
    // glitch ends.
    slots_[ts].arriving = value;
    updateRx(ts, t);
}

void LineModel::updateRx(int ts, int64_t t)
{
    Slot& s = slots_[ts];
    // A glitch overrides the arriving value; only a change in the result reaches reportReceived,
    // so the same value arriving twice is reported once.
    int v = s.glitch ? s.glitchValue : s.arriving;
    if (v == s.rx)
        return;
    s.rx = v;
    reportReceived(ts, v, t);
}

void LineModel::glitchOn(int ts, int value, int durationMs, int64_t t)
{
    Slot& s = slots_[ts];
    s.glitch = true;
    // Only the four ABCD bits are kept: 0x1F becomes 0xF.
    s.glitchValue = value & 0x0F;
    // The counter lets a newer glitch replace an older one: the older one's end callback sees a
    // different count and leaves the newer glitch on.
    uint64_t glitches = ++s.glitches;
    updateRx(ts, t);
    // Negative durations are clamped to 0, so such a glitch ends at the same instant it began.
    int64_t end = t + ms_us(std::max(0, durationMs));
    at(end, [this, ts, glitches, end] {
        if (slots_[ts].glitches != glitches)
            return;
        slots_[ts].glitch = false;
        updateRx(ts, end);
    });
}

void LineModel::reportReceived(int ts, int value, int64_t t)
{
    // The FPGA shows bit A whatever the connection; the media processor
    // reports through a voice connection with its signalling on, or its
    // monitor without a connection.
    later([this, ts, value, t] {
        // Without an FPGA only the media processor gets the value.
        if (fpga_)
            fpga_->setCasBit(ts, value & CAS_BIT_A);
        MspSimTimeslot view = msp_->timeslot_view(ts);
        if (view.channelId >= 0) {
            if (view.type == 2 && view.signaling != 0)
                msp_->line_indication(ts, view.channelId, FC_SET_ATM_SIGNALING,
                                      msp_sim::cas_parameters(0, value, clock_->ms(t)));
        } else if (view.monitored) {
            msp_->line_monitor_report(ts, value, clock_->ms(t));
        }
    });
}

// ---- tones ----

void LineModel::startGenerator(Generator& gen, int source, bool farEnd, const MspSimGenerator& g, int64_t t)
{
    // Stopping first ends the previous tone's sounds and bumps generation, so that tone's pending
    // step callbacks find nothing.
    stopGenerator(gen, t);
    gen.g = g;
    gen.step = 0;
    gen.played = 0;
    // An empty step list or plays of 0 leaves the generator stopped; negative plays never stop it,
    // see runStep.
    gen.running = !g.steps.empty() && g.plays != 0;
    if (gen.running)
        runStep(gen, source, farEnd, gen.generation, t);
}

void LineModel::stopGenerator(Generator& gen, int64_t t)
{
    endSounds(gen, t);
    gen.running = false;
    // Scheduled steps are cancelled by this bump alone: their find() lookup compares generation.
    gen.generation++;
}

void LineModel::runStep(Generator& gen, int source, bool farEnd, uint64_t generation, int64_t t)
{
    // Going past the last step wraps to the first and counts one play: with plays 2 and 3 steps,
    // the train stops when step 3 is reached the second time, after two full plays.
    if (gen.step >= gen.g.steps.size()) {
        gen.step = 0;
        gen.played++;
        if (gen.g.plays >= 0 && gen.played >= gen.g.plays) {
            gen.running = false;
            return;
        }
    }
    const MspSimToneStep& step = gen.g.steps[gen.step];
    LineTone tone{step.freq1, step.freq2};
    // A local generator sounds at whoever hears source, and a far end's at source itself; a silent
    // step or a missing hearer still keeps its on and off timing.
    int h = farEnd ? source : hearer(source);
    if (!tone.silent() && h >= 0)
        beginSound(gen, h, tone, false, t);
    if (step.on_ms <= 0)
        return;   // sounds until stopped
    int64_t end = t + ms_us(step.on_ms);
    int64_t next = end + ms_us(step.off_ms);
    // find locates the generator afresh for each callback, and yields null once the generation has
    // changed or the far end is gone.
    auto find = [this, source, farEnd, generation]() -> Generator* {
        Generator* g = farEnd ? (slots_[source].ext ? &slots_[source].ext->tone : nullptr) : &slots_[source].tone;
        return g && g->generation == generation ? g : nullptr;
    };
    at(end, [this, find, source, farEnd, generation, end, next] {
        Generator* g = find();
        if (!g)
            return;
        // A tone that ends as the next begins: the end goes first.
        endSounds(*g, end);
        g->step++;
        // An off time of 0 starts the next step at the same instant, right after the end, with no
        // second scheduling.
        if (next == end) {
            runStep(*g, source, farEnd, generation, end);
            return;
        }
        at(next, [this, find, source, farEnd, generation, next] {
            if (Generator* again = find())
                runStep(*again, source, farEnd, generation, next);
        });
    });
}

void LineModel::beginSound(Generator& gen, int h, const LineTone& tone, bool returned, int64_t t)
{
    auto heard = std::make_shared<Heard>();
    heard->ts = h;
    heard->begin = t;
    heard->tone = tone;
    heard->returned = returned;
    // Each Heard is shared with its detection callbacks, which keep it alive after endSounds
    // clears sounding.
    gen.sounding.push_back(heard);
    // A connection that loops the line sends what it hears back, once.
    if (!returned && slots_[h].looped) {
        int back = hearer(h);
        if (back >= 0)
            beginSound(gen, back, tone, true, t);
    }
    // The latencies are copied under the lock because line_detect runs in later() without it.
    LineLatencies latency = latency_;
    later([this, heard, latency] {
        MspSimTimeslot view = msp_->timeslot_view(heard->ts);
        std::vector<LineDetection> hits = line_detect(view, heard->tone, latency);
        std::lock_guard<std::mutex> lock(mutex_);
        heard->channelId = view.channelId;
        heard->hits = std::move(hits);
        for (size_t i = 0; i < heard->hits.size(); ++i) {
            const LineDetection& d = heard->hits[i];
            // A detector with no start report acts only when the sound ends.
            if (d.start_id < 0)
                continue;
            // A start report is due after the larger of latency and minimum duration; a DTMF digit
            // with latency 40 and minimum 20 reports 40 ms after onset.
            int64_t due = heard->begin + ms_us(std::max(d.latency_ms, d.min_ms));
            at(due, [this, heard, i] { emit(heard, i, true); });
        }
    });
}

void LineModel::detectorsChanged(int ts)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!wired(ts))
        return;
    soon([this, ts](int64_t t) { detectAgain(ts, t); });
}

void LineModel::detectAgain(int ts, int64_t t)
{
    // Gathers the sounds still playing (end < 0) into ts from every slot's tone and every far
    // end's tone, so detectors switched on mid-tone can report.
    std::vector<std::shared_ptr<Heard>> sounding;
    auto collect = [&](const Generator& gen) {
        for (const auto& heard : gen.sounding)
            if (heard->ts == ts && heard->end < 0)
                sounding.push_back(heard);
    };
    for (const Slot& slot : slots_) {
        collect(slot.tone);
        if (slot.ext)
            collect(slot.ext->tone);
    }
    if (sounding.empty())
        return;
    LineLatencies latency = latency_;
    later([this, ts, t, sounding, latency] {
        MspSimTimeslot view = msp_->timeslot_view(ts);
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& heard : sounding) {
            // Sounds that ended meanwhile, or that were first heard on another channel, are
            // skipped.
            if (heard->end >= 0 || heard->channelId != view.channelId)
                continue;
            for (LineDetection d : line_detect(view, heard->tone, latency)) {
                bool known = false;
                for (const LineDetection& h : heard->hits)
                    known = known || std::string(h.detector) == d.detector;
                if (known || d.start_id < 0)
                    continue;
                // Heard from the instant it was switched on.
                d.start_offset += static_cast<int>(clock_->ticks(t) - clock_->ticks(heard->begin));
                heard->hits.push_back(d);
                size_t i = heard->hits.size() - 1;
                // Due relative to t, the instant of the detector change, not the onset.
                at(t + ms_us(std::max(d.latency_ms, d.min_ms)), [this, heard, i] { emit(heard, i, true); });
            }
        }
    });
}

void LineModel::endSounds(Generator& gen, int64_t t)
{
    for (const auto& heard : gen.sounding) {
        // The end mark lets a pending start report see the sound was too short, and lets
        // detectAgain skip it.
        heard->end = t;
        int64_t length = t - heard->begin;
        for (size_t i = 0; i < heard->hits.size(); ++i) {
            const LineDetection& d = heard->hits[i];
            // An end report needs at least min_ms and, when max_ms is set, no more than that:
            // busy, at 150–700 ms, reports a 500 ms burst but not a 1 s one.
            if (d.end_id < 0 || length < ms_us(d.min_ms) || (d.max_ms >= 0 && length > ms_us(d.max_ms)))
                continue;
            int64_t due = t + ms_us(d.latency_ms);
            at(due, [this, heard, i] { emit(heard, i, false); });
        }
    }
    gen.sounding.clear();
}

void LineModel::emit(const std::shared_ptr<Heard>& h, size_t i, bool start)
{
    const LineDetection& d = h->hits[i];
    uint32_t stamp;
    int id;
    if (start) {
        // A tone shorter than the detector needs was never there.
        if (h->end >= 0 && h->end - h->begin < ms_us(d.min_ms))
            return;
        // The start stamp is the onset's tick plus the detector's offset, which a lead makes
        // negative.
        stamp = clock_->ticks(h->begin) + static_cast<uint32_t>(d.start_offset);
        id = d.start_id;
    } else {
        stamp = clock_->ticks(d.end_stamps_onset ? h->begin : h->end);
        id = d.end_id;
    }
    indicate(h->ts, h->channelId, d.fc, msp_sim::detection_parameters(id, stamp));
}

void LineModel::indicate(int ts, int channelId, uint16_t fc, std::vector<uint8_t> parameters)
{
    later([this, ts, channelId, fc, parameters = std::move(parameters)] {
        msp_->line_indication(ts, channelId, fc, parameters);
    });
}

// ---- caller ID and frames ----

void LineModel::callerIdArrives(int ts, const std::string& number, const std::string& name)
{
    // Only a connection whose caller-ID detector is on takes the message.
    later([this, ts, number, name] {
        MspSimTimeslot view = msp_->timeslot_view(ts);
        if (view.channelId >= 0 && view.type == 2 && view.detectors.caller_id)
            msp_->line_indication(ts, view.channelId, FC_CNDRXMSG,
                                  msp_sim::caller_id_parameters(number, name, CALLER_ID_DATE, false, 0));
    });
}

void LineModel::frameArrives(int ts, std::vector<uint8_t> frame)
{
    // No pieces means nothing is delivered and neither counter changes.
    auto pieces = slots_[ts].hdlc.arriving(frame);
    if (pieces.empty())
        return;
    // The counters use the whole frame's length, not the pieces'.
    size_t length = frame.size();
    later([this, ts, length, pieces = std::move(pieces)] {
        MspSimTimeslot view = msp_->timeslot_view(ts);
        bool taken = view.channelId >= 0 && view.type == 23 && view.htdm;
        {
            // Counted as it arrives: the daemon sees the counters with the frame.
            std::lock_guard<std::mutex> lock(mutex_);
            if (taken)
                slots_[ts].hdlc.delivered(length);
            else
                slots_[ts].hdlc.undeliverable();
        }
        // Sent after the lock is released: every piece except the last goes as FC_SYNCDAT and the
        // last as FC_SYNCEOF, so three pieces are DAT, DAT, EOF.
        for (size_t i = 0; taken && i < pieces.size(); ++i)
            msp_->line_indication(ts, view.channelId, i + 1 == pieces.size() ? FC_SYNCEOF : FC_SYNCDAT, pieces[i]);
    });
}
