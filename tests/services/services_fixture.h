// The services against a recording user agent, a virtual clock and the
// simulated media processor: a manager in the dispatch's place, the claim
// protocol run as the main loop runs it, and what the user agent was asked
// when a call event was finished.
#pragma once

#include <memory>
#include <string>

#include "support/log_capture.h"
#include "support/main_loop_fixture.h"
#include "support/services_in_place.h"

class ServicesFixture : public MainLoopFixture {
public:
    ~ServicesFixture() { deleteChannels(); }

    // The virtual clock moves on; timers due run, then what they posted.
    void advance(int ms)
    {
        clock_ms += ms;
        sched_run(main_scheduler);
        run_queue();
    }

    static call_event_t* call(int call_id, const std::string& called, const std::string& from = "201@gw")
    {
        auto* c = new call_event_t(-1, call_id);
        c->called = called;
        c->from = from;
        return c;
    }

    LogCapture logs;
    ServicesInPlace services{SERVICES_TEST_DATA};
    std::unique_ptr<VirtualChannelManager>& manager = services.manager;
};
