// Trunk channels on the simulated media processor and FPGA, with a
// recording user agent and a virtual clock: the test plays the far exchange
// by handing a channel received CAS bits (stamped in the media processor's
// milliseconds), detected digits and tones (stamped in its 125 us ticks)
// and the ends of the tones it sent, moves the clock, and reads what the
// channel did as one journal per timeslot (media-processor commands and
// FPGA line signals in the order they were sent), the calls the user agent
// was asked for, and what became of the SIP calls the claim protocol
// offered.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "board/cas_activity.h"
#include "channel/comcerto_channel.h"
#include "msp/wire/function_codes.h"
#include "msp/wire/msp_names.h"
#include "support/fpga_fixture.h"
#include "support/log_capture.h"
#include "ua/ua_events.h"

// The timeslot most tests use, and the R2 line values as a far end sends
// them (ab with d = 1, as the channels send them).
constexpr int TS = 1;
constexpr int IDLE = 9, SEIZE = 1, ACK = 13, ANSWER = 5;

class CasFixture : public FpgaFixture {
public:
    CasFixture()
    {
        cas_activity_reset();
        // completed() says when a tone ends; the simulator's own report, in
        // real time, would reach the channel at whatever step of the test a
        // loaded machine lets it, and end a later tone.
        sim->set_tone_completions(false);
    }
    ~CasFixture()
    {
        deleteChannels();
        cas_activity_reset();
    }

    // A channel of class C on ts (made as channel creation makes it), given
    // its settings text; what it sent while being made is left out of the
    // journal.
    template <class C>
    C* make(int ts, const std::string& settings)
    {
        {
            MutexLock lock(channel_table_mutex);
            delete channel_table[ts];
            channel_table[ts] = new C(ts);
        }
        configure(ts, settings);
        journal(ts);
        ua.take();
        return dynamic_cast<C*>(channel_table[ts]);
    }
    void configure(int ts, const std::string& settings)
    {
        dispatch(new JsonEvent_t(ts, EV_CHANNEL_SETTINGS, parse(settings)));
    }
    void remove(int ts)
    {
        MutexLock lock(channel_table_mutex);
        delete channel_table[ts];
        channel_table[ts] = nullptr;
    }
    // The clock and the media processor's stamps move on together.
    void advance(int ms)
    {
        stamp += static_cast<uint32_t>(ms);
        stepClock(ms);
    }
    // Moves the clock to the media processor's stamp (ms since the test began).
    void until(uint32_t stampMs)
    {
        if (stampMs > stamp)
            advance(static_cast<int>(stampMs - stamp));
    }

    // ---- the far exchange ----
    // Received ABCD at the stamp; the clock follows the stamps.
    void cas(int ts, uint32_t stampMs, int abcd)
    {
        until(stampMs);
        casNow(ts, stampMs, abcd);
    }
    // The same while the main loop has not yet run the timers due by then.
    void casNow(int ts, uint32_t stampMs, int abcd)
    {
        dispatch(new CAS_event_t(ts, abcd, stampMs + STAMP_BASE));
        run_queue();
    }
    // A settled line value: received and 11 ms later acted upon.
    void line(int ts, int abcd)
    {
        cas(ts, stamp, abcd);
        until(stamp + 11);
    }
    // A digit or MF signal that begins (EV_DTMF_DETECTED) or a tone report
    // (EV_TONE_DETECTED), stamped in ticks at the clock's ms.
    void signal(int ts, int code, uint32_t atMs)
    {
        until(atMs);
        dispatch(new Timestamped_event_t(ts, EV_DTMF_DETECTED, code, ticks(atMs)));
        run_queue();
    }
    void tone(int ts, int id, uint32_t atMs)
    {
        until(atMs);
        dispatch(new Timestamped_event_t(ts, EV_TONE_DETECTED, id, ticks(atMs)));
        run_queue();
    }
    void completed(int ts)
    {
        dispatch(new channel_event_t(ts, EV_TONE_COMPLETED, 0));
        run_queue();
    }
    static uint32_t ticks(uint32_t ms) { return (ms + STAMP_BASE) * 8; }

    // ---- the SIP side ----
    // An unbound call offered by the claim protocol; what became of it is in
    // finished() ("bound <id> <ts>", "refused <id> <status>").
    void offer(int callId, const std::string& called, const std::string& callerNumber = "201",
               const std::string& cpc = "", bool secure = false)
    {
        auto* c = new call_event_t(-1, callId);
        c->called = called;
        c->caller_number = callerNumber;
        c->from = callerNumber + "@127.0.0.1";
        c->cpc = cpc;
        c->secure = secure;
        dispatch(c);
        run_queue();
    }
    // A call the user agent delivers straight to the timeslot.
    void deliver(int ts, int callId, const std::string& callerNumber = "201")
    {
        auto* c = new call_event_t(ts, callId);
        c->caller_number = callerNumber;
        c->from = callerNumber + "@127.0.0.1";
        dispatch(c);
        run_queue();
    }
    void ringing(int ts, int callId, int status = 180)
    {
        auto* r = new ringing_event_t();
        r->channel = ts;
        r->data = callId;
        r->status = status;
        dispatch(r);
        run_queue();
    }
    void answered(int ts, int callId)
    {
        auto* a = new answer_event_t();
        a->channel = ts;
        a->data = callId;
        dispatch(a);
        run_queue();
    }
    void disconnected(int ts, int callId)
    {
        dispatch(new disconnect_event_t(ts, callId));
        run_queue();
    }

    // ---- what the channel did ----
    // The user agent's calls since the last look, without the codec checks.
    std::vector<std::string> calls()
    {
        std::vector<std::string> out;
        for (std::string& c : ua.take())
            if (c.rfind("codecs ", 0) != 0)
                out.push_back(std::move(c));
        return out;
    }
    // Since the last call, in order: media-processor commands of ts by name
    // (tones by what they are) and its line signals.
    std::vector<std::string> journal(int ts)
    {
        std::vector<MspSimCommand> commands = sim->commands();
        std::vector<Signal> sig = lineSignals();
        size_t& from = journalFrom[ts];
        size_t& sfrom = signalsFrom[ts];
        std::vector<std::string> out;
        auto line = [&](const Signal& g) {
            if (g.timeslot == ts)
                out.push_back("line " + std::to_string(g.value) + "/" + std::to_string(g.units * 8));
        };
        // The connection the timeslot has, and the one it had at the last
        // look (gone since, its last commands still count).
        int id = channelOf(ts);
        auto known = knownId.find(ts);
        int before = known == knownId.end() ? -1 : known->second;
        size_t s = sfrom;
        for (size_t i = from; i < commands.size(); i++) {
            for (; s < sig.size() && sig[s].position <= i; s++)
                line(sig[s]);
            int of = commands[i].channelId;
            if ((of == id && id >= 0) || (of == before && before >= 0))
                out.push_back(describe(commands[i]));
        }
        knownId[ts] = id;
        for (; s < sig.size(); s++)
            line(sig[s]);
        from = commands.size();
        sfrom = sig.size();
        return out;
    }
    // The journal's entries that begin with prefix ("cas", "tone", "line").
    std::vector<std::string> only(int ts, const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const std::string& j : journal(ts))
            if (j.rfind(prefix, 0) == 0)
                out.push_back(j);
        return out;
    }
    // The journal's line signalling and tones only: "cas", "tone", "line", "sigdet".
    std::vector<std::string> signalling(int ts)
    {
        std::vector<std::string> out;
        for (const std::string& j : journal(ts))
            for (const char* p : {"cas ", "tone ", "line ", "sigdet "})
                if (j.rfind(p, 0) == 0)
                    out.push_back(j);
        return out;
    }
    static std::string describe(const MspSimCommand& c)
    {
        auto w = [&](size_t at) { return at + 2 <= c.bytes.size() ? c.bytes[at] | c.bytes[at + 1] << 8 : -1; };
        switch (c.fc) {
        case FC_TONEGEN: return "tone " + toneName(w(8), w(24), w(28), w(26), w(32), w(34));
        case FC_TONEOFF: return "tone off";
        case FC_SET_TDM_SIGNALING: return "cas " + std::to_string(w(8) & 0xF);
        case FC_SIGDET: return "sigdet " + std::to_string(w(8) >> 11);
        case FC_TONECTRL: return "tonectrl " + std::to_string(w(8));
        default: {
            const char* name = msp_fc_name(c.fc);
            return name ? name : "fc " + std::to_string(c.fc);
        }
        }
    }
    // DTMF digits "dtmf 5", MF-R2 signals "fwd 3"/"bwd 6" (with "/150" for a
    // pulse), the 425 Hz tones by name, anything else by its numbers.
    static std::string toneName(int control, int f1, int f2, int level, int on, int off)
    {
        static const int low[4] = {697, 770, 852, 941}, high[4] = {1209, 1336, 1477, 1633};
        static const char dtmfKeys[4][4] = {{'1', '2', '3', 'A'}, {'4', '5', '6', 'B'}, {'7', '8', '9', 'C'},
                                            {'*', '0', '#', 'D'}};
        for (int r = 0; r < 4; r++)
            for (int k = 0; k < 4; k++)
                if (f1 == low[r] && f2 == high[k])
                    return std::string("dtmf ") + dtmfKeys[r][k];
        static const int fwd[6] = {1380, 1500, 1620, 1740, 1860, 1980}, bwd[6] = {1140, 1020, 900, 780, 660, 540};
        static const int pairs[16][2] = {{3, 4}, {0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}, {0, 4},
                                         {1, 4}, {2, 4}, {3, 4}, {0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}};
        for (int n = 1; n <= 15; n++) {
            if (f1 == fwd[pairs[n][0]] && f2 == fwd[pairs[n][1]])
                return "fwd " + std::to_string(n) + (on ? "/" + std::to_string(on) : "");
            if (f1 == bwd[pairs[n][0]] && f2 == bwd[pairs[n][1]])
                return "bwd " + std::to_string(n) + (on ? "/" + std::to_string(on) : "");
        }
        if (f1 == 425 && f2 == 0) {
            if (on == 350 && off == 350) return "busy";
            if (on == 1000 && off == 3000) return "ringback";
            if (on == 250 && off == 250) return "congestion";
            if (off == 0) return "dial";
        }
        return std::to_string(f1) + (f2 ? "+" + std::to_string(f2) : "") + "@" + std::to_string(level) + " " +
               std::to_string(on) + "/" + std::to_string(off) + (control >> 8 ? " x" + std::to_string((control >> 8) + 1) : "");
    }

    // The connection of the channel on ts, -1 without one.
    int channelOf(int ts)
    {
        auto* c = dynamic_cast<ComcertoChannel*>(channel_table[ts]);
        return c ? c->channelId : -1;
    }
    // The timeslot's connection in the simulator: its type, 0 without one.
    int connectionType(int ts)
    {
        int id = channelOf(ts);
        MspSimChannel c;
        return id >= 0 && sim->channel(static_cast<uint16_t>(id), c) ? c.type : 0;
    }

    std::vector<std::string> takeFinished()
    {
        std::vector<std::string> out;
        out.swap(finished());
        return out;
    }

    // The media processor's stamps start far from 0, as on a running board.
    static constexpr uint32_t STAMP_BASE = 5000000;

    LogCapture logs{7};
    uint32_t stamp = 0;

private:
    std::map<int, size_t> journalFrom, signalsFrom;
    std::map<int, int> knownId;
};
