// The main loop of a channel test on the simulated media processor, run by
// the test itself on a virtual clock: the main scheduler and event queue,
// the media processor's indications, dispatch as the main loop does it, and
// what became of the calls the claim protocol finished (finished(): "bound
// <id> <ts>", "refused <id> <status>" with " contact <c>", " reason <r>"
// when given).
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "core/channel_table.h"
#include "core/dispatch.h"
#include "core/event_queue.h"
#include "core/scheduler.h"
#include "msp/comcerto_device.h"
#include "msp/msp_indications.h"
#include "support/msp_sim_fixture.h"
#include "support/recording_ua.h"

class MainLoopFixture : public MspSimFixture {
public:
    MainLoopFixture()
    {
        clock_ms = 1000000;
        sched_set_clock(&virtual_clock);
        sched_create(&main_scheduler, "main scheduler");
        std_queue_create(&event_queue, 256);
        msp_indications_reset();
        msp_set_indication_handler(msp_process_indication);
        msp_open_connections = 0;
        finished().clear();
        call_completion_register(&completion);
    }
    ~MainLoopFixture()
    {
        deleteChannels();
        drain();
        msp_indications_reset();
        std_queue_destroy(&event_queue);
        sched_destroy(&main_scheduler);
        sched_set_clock(nullptr);
    }

    // Deletes every channel of the table and stops recording finished
    // calls; a fixture calls it first when its channels must not outlive
    // what it takes down itself.
    void deleteChannels()
    {
        for (auto& c : channel_table) {
            delete c;
            c = nullptr;
        }
        call_completion_register(nullptr);
    }

    static JsonValue parse(const std::string& text)
    {
        JsonValue v;
        MemDataSource src(text.c_str());
        v.parse(src);
        return v;
    }

    // The main loop's dispatch of one event (it owns the event).
    virtual void dispatch(channel_event_t* e)
    {
        MutexLock lock(channel_table_mutex);
        dispatchEvent(e);
    }
    // Dispatches what the queue holds, as the main loop would.
    void run_queue()
    {
        while (channel_event_t* e = std_queue_dequeue(event_queue))
            dispatch(e);
    }
    // Serves the media processor until an event for channel with code is
    // queued, then dispatches the queue; false when none came.
    bool await(int channel, int code, int ms = 3000)
    {
        bool seen = false;
        pump(
            [&] {
                std::vector<channel_event_t*> kept;
                while (channel_event_t* e = std_queue_dequeue(event_queue)) {
                    seen |= e->channel == channel && e->code == code;
                    kept.push_back(e);
                }
                for (auto* e : kept)
                    std_queue_enqueue(event_queue, e);
                return seen;
            },
            ms);
        run_queue();
        return seen;
    }
    // The clock moves on a millisecond at a time, so that timers run in the
    // order they fall due; what they post is dispatched at once.
    void stepClock(int ms)
    {
        for (int i = 0; i < ms; i++) {
            clock_ms++;
            sched_run(main_scheduler);
            run_queue();
        }
        run_queue();
    }

    static std::vector<std::string>& finished()
    {
        static std::vector<std::string> lines;
        return lines;
    }

    static int64_t clock_ms;
    static int virtual_clock(timespec* ts)
    {
        ts->tv_sec = clock_ms / 1000;
        ts->tv_nsec = (clock_ms % 1000) * 1000000;
        return 0;
    }

    RecordingUa ua;

private:
    static void set_ts(int call_id, int channel)
    {
        finished().push_back("bound " + std::to_string(call_id) + " " + std::to_string(channel));
    }
    static void response(int call_id, int status, const std::string& contact, const std::string& reason)
    {
        finished().push_back("refused " + std::to_string(call_id) + " " + std::to_string(status) +
                             (contact.empty() ? "" : " contact " + contact) +
                             (reason.empty() ? "" : " reason " + reason));
    }
    static constexpr call_completion_t completion = {set_ts, response};
};

inline int64_t MainLoopFixture::clock_ms = 0;
