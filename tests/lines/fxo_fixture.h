// An FXO line on the simulated media processor and FPGA in process, with
// the recording user agent and a virtual clock for the scheduler: the test
// hands the channel its events as the main loop would and reads what went
// to the line (media-processor commands, FPGA line signals) and to SIP.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <string>
#include <vector>

#include "board/fpga.h"
#include "core/channel_event.h"
#include "core/event_queue.h"
#include "core/json_value.h"
#include "core/scheduler.h"
#include "lines/fxo_channel.h"
#include "msp/msp_indications.h"
#include "msp/wire/function_codes.h"
#include "platform/spi_device.h"
#include "sim/fpga/fpga_simulator.h"
#include "support/log_capture.h"
#include "support/msp_sim_fixture.h"
#include "support/recording_ua.h"
#include "ua/ua_events.h"

inline int64_t fxo_clock_ms = 0;
inline int fxo_clock(timespec* ts)
{
    ts->tv_sec = fxo_clock_ms / 1000;
    ts->tv_nsec = (fxo_clock_ms % 1000) * 1000000;
    return 0;
}

class FxoFixture : public testing::Test, public MspSimFixture {
protected:
    static constexpr int TS = 3;

    void SetUp() override
    {
        fxo_clock_ms = 7000000;
        sched_set_clock(&fxo_clock);
        ASSERT_EQ(sched_create(&main_scheduler, "main scheduler"), 0);
        ASSERT_EQ(std_queue_create(&event_queue, 1024), 0);
        msp_indications_reset();
        msp_set_indication_handler(msp_process_indication);
        fpga = std::make_unique<FpgaSimulator>();
        fpga->setConfigured(true);
        fpgaSpi.close();
        spi_set_opener(fpga->opener());
        logs = std::make_unique<LogCapture>(7);
    }
    void TearDown() override
    {
        c.reset();
        logs.reset();
        fpgaSpi.close();
        spi_set_opener(nullptr);
        drain();
        msp_indications_reset();
        std_queue_destroy(&event_queue);
        sched_destroy(&main_scheduler);
        sched_set_clock(nullptr);
    }

    template <typename Channel = FXOChannel>
    Channel& make(const char* settingsText, int ts = TS)
    {
        c.reset();   // its connection goes before the next one is made
        auto* channel = new Channel(ts);
        c.reset(channel);
        settings(settingsText);
        ua.take();
        seen = sim->commands().size();
        pulsesSeen = fpga->pulses().size();
        return *channel;
    }
    void settings(const char* text)
    {
        JsonValue v;
        MemDataSource s(text);
        ASSERT_TRUE(v.parse(s)) << text;
        c->setSettings(v);
    }
    void advance(int64_t ms)
    {
        for (int64_t i = 0; i < ms; i++) {
            fxo_clock_ms++;
            sched_run(main_scheduler);
        }
    }
    void send(channel_event_t& e) { c->processEvent(&e); }
    void cas(int abcd)
    {
        CAS_event_t e(TS, abcd, static_cast<uint32_t>(fxo_clock_ms));
        send(e);
    }
    // The ring signal on (bit A clear) or off, debounced.
    void ring(bool on)
    {
        cas(on ? 0x5 : 0xD);
        advance(50);
    }
    void callerId(const std::string& number, const std::string& name)
    {
        caller_info_t e(TS);
        e.caller_number = number;
        e.caller_name = name;
        send(e);
    }
    void progress(int tone, uint32_t ticks = 0)
    {
        Timestamped_event_t e(TS, EV_CALL_PROGRESS_DETECTED, tone, ticks);
        send(e);
    }
    void toneCompleted()
    {
        channel_event_t e(TS, EV_TONE_COMPLETED, 0);
        send(e);
    }
    void answered(int call)
    {
        answer_event_t a;
        a.channel = TS;
        a.data = call;
        send(a);
    }
    void disconnected(int call)
    {
        disconnect_event_t d(TS, call);
        send(d);
    }
    // An unbound SIP call offered in the pass given by flags; the event
    // after the offer (its channel, flags and pending status).
    std::unique_ptr<call_event_t> offer(int call, const std::string& called, int flags, bool secure = false)
    {
        auto e = std::make_unique<call_event_t>(-1, call);
        e->called = called;
        e->from = "alice@127.0.0.1";
        e->caller_number = "alice";
        e->secure = secure;
        e->flags = flags;
        c->processEvent(e.get());
        // Nothing to complete when the test drops it.
        e->data = -1;
        return e;
    }

    // What went to the line since the last look, one text each: "cas N",
    // "dtmf N" (tone id), "tone-off", "cid on|off", "cid setup" from the
    // media processor; "pulse V/L" (value, length units) from the FPGA.
    std::vector<std::string> line()
    {
        std::vector<std::string> out;
        std::vector<MspSimCommand> all = sim->commands();
        for (size_t i = seen; i < all.size(); i++) {
            const MspSimCommand& m = all[i];
            if (m.channelId != c->channelId)
                continue;
            uint16_t w8 = m.bytes.size() >= 10 ? msp_get_u16(m.bytes.data(), 8) : 0;
            switch (m.fc) {
            case FC_SET_TDM_SIGNALING: out.push_back("cas " + std::to_string(w8 & 0xF)); break;
            case FC_TONEGEN: out.push_back("dtmf " + std::to_string(dtmfOf(m))); break;
            case FC_CNDDETSP: out.push_back("cid setup"); break;
            case FC_CNDDETCTL:
                // Voice options go out with the detector off around them: a
                // switch off and on again changes nothing.
                if (w8 && !out.empty() && out.back() == "cid off")
                    out.pop_back();
                else
                    out.push_back(w8 ? "cid on" : "cid off");
                break;
            default: break;
            }
        }
        seen = all.size();
        std::vector<FpgaSimPulse> p = fpga->pulses();
        for (size_t i = pulsesSeen; i < p.size(); i++)
            if (p[i].timeslot == c->timeslot && p[i].duration_ms != 0)
                out.push_back("pulse " + std::to_string(p[i].value) + "/" + std::to_string(p[i].duration_ms / 8));
        pulsesSeen = p.size();
        return out;
    }
    // The DTMF digit of a TONEGEN by its two frequencies, -1 for another tone.
    static int dtmfOf(const MspSimCommand& m)
    {
        static const int low[4] = {697, 770, 852, 941}, high[4] = {1209, 1336, 1477, 1633};
        static const int ids[4][4] = {{1, 2, 3, 12}, {4, 5, 6, 13}, {7, 8, 9, 14}, {10, 0, 11, 15}};
        int f1 = msp_get_u16(m.bytes.data(), 24), f2 = msp_get_u16(m.bytes.data(), 28);
        for (int r = 0; r < 4; r++)
            for (int k = 0; k < 4; k++)
                if (f1 == low[r] && f2 == high[k])
                    return ids[r][k];
        return -1;
    }
    std::string state() const { return c->getStateName(); }

    RecordingUa ua;
    std::unique_ptr<FXOChannel> c;
    std::unique_ptr<FpgaSimulator> fpga;
    std::unique_ptr<LogCapture> logs;
    size_t seen = 0;
    size_t pulsesSeen = 0;
};
