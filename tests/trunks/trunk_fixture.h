// Trunk channels of one daemon on the simulated board, in process: the media
// processor and the line model wiring their timeslots, the channel table,
// the event queue and the main schedule on the real clock, a recording user
// agent, and serve(), which runs what the main loop runs (timers, channel
// descriptors, the control socket, the queued events with their claim
// protocol) until a condition holds.
#pragma once

#include <chrono>
#include <functional>
#include <poll.h>
#include <string>

#include "core/channel_table.h"
#include "core/dispatch.h"
#include "core/event_queue.h"
#include "core/main_loop.h"
#include "core/scheduler.h"
#include "msp/comcerto_device.h"
#include "msp/msp_indications.h"
#include "support/line_sim_fixture.h"
#include "support/log_capture.h"
#include "support/recording_ua.h"

class TrunkFixture : public LineSimFixture {
public:
    explicit TrunkFixture(const std::string& wiring) : LineSimFixture(wiring)
    {
        sched_create(&main_scheduler, "main scheduler");
        std_queue_create(&event_queue, 2048);
        msp_indications_reset();
        msp_open_connections = 0;
        passIndicationsTo(msp_process_indication);
    }
    ~TrunkFixture()
    {
        clearChannels();
        while (channel_event_t* e = std_queue_dequeue(event_queue))
            delete e;
        msp_indications_reset();
        std_queue_destroy(&event_queue);
        sched_destroy(&main_scheduler);
    }

    // Deletes every channel, last timeslot first (a span's master last of its span).
    void clearChannels()
    {
        for (int t = CHANNEL_TABLE_SIZE - 1; t >= 0; t--) {
            AbstractChannel* c = channel_table[t];
            channel_table[t] = nullptr;
            delete c;
        }
    }

    // The main loop's dispatch of one event (it owns the event).
    void dispatch(channel_event_t* e)
    {
        MutexLock lock(channel_table_mutex);
        dispatchEvent(e);
    }

    // Runs the main loop's work until done() holds or ms passed; false then.
    bool serve(const std::function<bool()>& done, int ms = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            sched_run(main_scheduler);
            while (channel_event_t* e = std_queue_dequeue(event_queue))
                dispatch(e);
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            pollfd fds[POLLFD_MSP + 1];
            for (int i = 0; i < POLLFD_MSP; i++)
                fds[i] = {main_pollfds[i].fd, POLLIN, 0};
            fds[POLLFD_MSP] = {msp_socket.load(), POLLIN, 0};
            int wait = std::min(5, main_loop_timeout());
            if (poll(fds, POLLFD_MSP + 1, wait) <= 0)
                continue;
            for (int i = 0; i < POLLFD_MSP; i++)
                if (fds[i].fd >= 0 && (fds[i].revents & POLLIN))
                    channel_process_fd(i);
            if (fds[POLLFD_MSP].revents & POLLIN)
                comcerto_process_socket();
        }
    }
    void serveFor(int ms)
    {
        serve([] { return false; }, ms);
    }
};
