// An FXS line on the simulated media processor and FPGA, with a recording
// user agent and a virtual clock: the test plays the phone by handing the
// channel received CAS bits with the media processor's time stamps, moves
// the clock, and reads what the line did as one journal (media-processor
// commands and FPGA line signals in the order they were sent), the calls
// the user agent was asked for and the digits the line raised.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "board/cas_activity.h"
#include "board/var_store.h"
#include "lines/fxs_channel.h"
#include "msp/wire/function_codes.h"
#include "msp/wire/msp_names.h"
#include "support/fpga_fixture.h"
#include "support/log_capture.h"
#include "support/services_in_place.h"

class FxsFixture : public FpgaFixture {
public:
    static constexpr int TS = 3;

    FxsFixture() { varStore.reset(); }
    ~FxsFixture()
    {
        deleteChannels();
        varStore.reset();
    }

    // A line on TS in the channel table (made as channel creation makes
    // it), given the settings text.
    FXSChannel* line(const std::string& settings, int ts = TS)
    {
        if (!channel_table[ts]) {
            MutexLock lock(channel_table_mutex);
            channel_table[ts] = new FXSChannel(ts);
        }
        dispatch(new JsonEvent_t(ts, EV_CHANNEL_SETTINGS, parse(settings)));
        return dynamic_cast<FXSChannel*>(channel_table[ts]);
    }
    void removeLine()
    {
        MutexLock lock(channel_table_mutex);
        delete channel_table[TS];
        channel_table[TS] = nullptr;
    }
    // The main loop's dispatch, noting the digits the line raises.
    void dispatch(channel_event_t* e) override
    {
        if (e->code == EV_DTMF_DETECTED && e->channel == TS)
            digits += static_cast<char>(e->data < 10 ? '0' + e->data : '?');
        FpgaFixture::dispatch(e);
    }
    void advance(int ms) { stepClock(ms); }
    // Serves the media processor in real time until an event of code for
    // the line is queued, then dispatches the queue; false when none came.
    bool await(int code, int ms = 3000) { return FpgaFixture::await(TS, code, ms); }
    // The phone: received ABCD bits stamped with the media processor's ms;
    // the virtual clock follows the stamps (stamp 0 is now).
    void cas(uint32_t stampMs, int abcd)
    {
        if (stampMs > stamp)
            advance(static_cast<int>(stampMs - stamp));
        stamp = stampMs;
        dispatch(new CAS_event_t(TS, abcd, stampMs + STAMP_BASE));
    }
    void offHook(uint32_t at) { cas(at, 0x5); }
    void onHook(uint32_t at) { cas(at, 0xD); }
    // Moves the clock to the stamp.
    void until(uint32_t stampMs)
    {
        if (stampMs > stamp)
            advance(static_cast<int>(stampMs - stamp));
        stamp = stampMs;
    }
    // A DTMF digit code (0-15) from the phone, with its end (tone 255).
    void dtmf(int code)
    {
        dispatch(new Timestamped_event_t(TS, EV_DTMF_DETECTED, code, 0));
        dispatch(new Timestamped_event_t(TS, EV_TONE_DETECTED, 255, 0));
    }

    // What the line sent since the last call, in order: media-processor
    // commands by name (tones with their cadence) and line signals.
    std::vector<std::string> journal()
    {
        std::vector<MspSimCommand> commands = sim->commands();
        std::vector<Signal> sig = lineSignals();
        std::vector<std::string> out;
        auto line = [&](const Signal& g) {
            out.push_back("line " + std::to_string(g.value) + (g.units ? "/" + std::to_string(g.units * 8) : ""));
        };
        size_t s = signalsFrom;
        for (size_t i = journalFrom; i < commands.size(); i++) {
            for (; s < sig.size() && sig[s].position <= i; s++)
                line(sig[s]);
            out.push_back(describe(commands[i]));
        }
        for (; s < sig.size(); s++)
            line(sig[s]);
        journalFrom = commands.size();
        signalsFrom = sig.size();
        return out;
    }
    // The journal's tone commands only: "dial", "busy", "ringback",
    // "congestion", "waiting", "off" (TONEOFF), or the cadence.
    std::vector<std::string> tones()
    {
        std::vector<std::string> out;
        for (const std::string& j : journal())
            if (j.rfind("tone ", 0) == 0)
                out.push_back(j.substr(5));
        return out;
    }
    static std::string describe(const MspSimCommand& c)
    {
        auto w = [&](size_t at) { return at + 2 <= c.bytes.size() ? c.bytes[at] | c.bytes[at + 1] << 8 : -1; };
        switch (c.fc) {
        case FC_TONEGEN: {
            int on = w(32), off = w(34);
            std::string name = std::to_string(on) + "/" + std::to_string(off);
            if (w(24) == 425) {
                if (on == 60000 && off == 0) name = "dial";
                if (on == 350 && off == 350) name = "busy";
                if (on == 1000 && off == 3000) name = "ringback";
                if (on == 250 && off == 250) name = "congestion";
                if (on == 300 && off == 10000) name = "waiting";
            }
            return "tone " + name + (w(8) & 1 ? " far" : "") + ((w(8) & 0xFF) == 0x30 ? " flag" : "");
        }
        case FC_TONEOFF: return "tone off";
        case FC_SET_TDM_SIGNALING: return "cas " + std::to_string(w(8) & 0xF);
        case FC_SUPVSR_CREATE_CHANNEL: return "create " + std::to_string(w(8));
        case FC_SUPVSR_DESTROY_CHANNEL: return "destroy";
        case FC_MONITOR_TDM_SIGNALING: {
            int word = w(8);
            return (word & 0xFF) == 0x25 ? "monitor " + std::to_string(word >> 8) : "monitor off";
        }
        default: {
            const char* name = msp_fc_name(c.fc);
            return name ? name : "fc " + std::to_string(c.fc);
        }
        }
    }
    // The prompts played since the start, by the first byte of their blocks.
    std::vector<std::string> played()
    {
        static const char* const names[] = {"no_money", "enterpassword", "and_press_hash", "invalidpassword",
                                            "hold_connect_call", "sorry"};
        std::vector<std::string> out;
        for (const auto& c : sim->commands()) {
            if (c.fc != FC_SYNCEOF || c.bytes.size() < 21)
                continue;
            int v = c.bytes[20] - 0x21;
            std::string name = v >= 0 && v < 6 ? names[v] : "?";
            if (out.empty() || out.back() != name)
                out.push_back(name);
        }
        return out;
    }

    // An incoming call as the user agent posts it: unbound (channel -1) or
    // for the line.
    static call_event_t* call(int id, const std::string& called, int channel = -1,
                              const std::string& number = "5551234", const std::string& name = "\"Alice\"")
    {
        auto* c = new call_event_t(channel, id);
        c->called = called;
        c->from = number + "@10.0.0.9";
        c->caller_number = number;
        c->caller_name = name;
        return c;
    }
    // A subscriber's service record as the standalone start or a service
    // channel posts it.
    void record(const std::string& subscriber, const std::string& members)
    {
        dispatch(new DVOEvent_t(subscriber, parse(members)));
    }
    // What the line published under id, "" for nothing.
    static std::string published(const std::string& id)
    {
        MutexLock lock(varStore.mutex);
        auto it = varStore.values.find(id);
        return it == varStore.values.end() ? std::string() : it->second.text;
    }

    // The line's connection in the simulator: its type, 0 without one.
    int connectionType()
    {
        int id = sim->channel_of_timeslot(TS);
        MspSimChannel c;
        return id >= 0 && sim->channel(static_cast<uint16_t>(id), c) ? c.type : 0;
    }

    // The media processor's stamps start far from 0, as on a running board.
    static constexpr uint32_t STAMP_BASE = 5000000;

    LogCapture logs{7};
    ServicesInPlace services{FXS_TEST_DATA};
    std::unique_ptr<VirtualChannelManager>& manager = services.manager;
    std::string digits;   // the digits the line raised, as dispatched
    uint32_t stamp = 0;

private:
    size_t journalFrom = 0, signalsFrom = 0;
};
