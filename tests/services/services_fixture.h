// The services against a recording user agent, a virtual clock and the
// simulated media processor: a manager in the dispatch's place, the claim
// protocol run as the main loop runs it, and what the user agent was asked
// when a call event was finished.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/channel_table.h"
#include "core/dispatch.h"
#include "core/event_queue.h"
#include "core/scheduler.h"
#include "msp/comcerto_device.h"
#include "msp/msp_indications.h"
#include "platform/paths.h"
#include "services/global_settings.h"
#include "services/virtual_channel_manager.h"
#include "support/log_capture.h"
#include "support/msp_sim_fixture.h"
#include "support/recording_ua.h"

class ServicesFixture : public MspSimFixture {
public:
    ServicesFixture()
    {
        clock_ms = 1000000;
        sched_set_clock(&virtual_clock);
        sched_create(&main_scheduler, "main scheduler");
        std_queue_create(&event_queue, 256);
        msp_indications_reset();
        msp_set_indication_handler(msp_process_indication);
        msp_open_connections = 0;
        platform_set_root(SERVICES_TEST_DATA);
        global_settings_reset();
        manager = std::make_unique<VirtualChannelManager>();
        virtualChannelManager = manager.get();
        finished().clear();
        call_completion_register(&completion);
    }
    ~ServicesFixture()
    {
        call_completion_register(nullptr);
        for (auto& c : channel_table) {
            delete c;
            c = nullptr;
        }
        virtualChannelManager = nullptr;
        manager.reset();
        drain();
        global_settings_reset();
        platform_set_root("");
        msp_indications_reset();
        std_queue_destroy(&event_queue);
        sched_destroy(&main_scheduler);
        sched_set_clock(nullptr);
    }

    // The main loop's dispatch of one event (it owns the event).
    void dispatch(channel_event_t* e)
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
    // The virtual clock moves on; timers due run, then what they posted.
    void advance(int ms)
    {
        clock_ms += ms;
        sched_run(main_scheduler);
        run_queue();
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

    static call_event_t* call(int call_id, const std::string& called, const std::string& from = "201@gw")
    {
        auto* c = new call_event_t(-1, call_id);
        c->called = called;
        c->from = from;
        return c;
    }
    // What the user agent was asked when call events were finished.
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

    std::unique_ptr<VirtualChannelManager> manager;
    RecordingUa ua;
    LogCapture logs;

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

inline int64_t ServicesFixture::clock_ms = 0;
