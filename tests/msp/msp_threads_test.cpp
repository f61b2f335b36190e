// Commands from threads other than the main thread: resends, time-outs and
// the hand-over of answers that arrive as the waiter gives up.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "msp/msp_transaction.h"
#include "msp/wire/msp_protocol.h"
#include "support/log_capture.h"
#include "support/msp_sim_fixture.h"

namespace {

// Builds a device command with one parameter word, 4; both tests below send it from worker
// threads.
MspMessage worker_command(uint16_t fc)
{
    MspMessage m(MSP_CLASS_COMMAND, MSP_TYPE_DEVICE, fc, 2);
    m.u16(8, 4);
    return m;
}

// Runs one DEV_PassThru on a new thread while this thread pumps the fixture for up to 10000 ms,
// until the worker is done. The worker's answers come in only through that pumping.
int run_on_worker(MspSimFixture& f, uint16_t fc)
{
    std::atomic<bool> finished{false};
    int rc = 0;
    std::thread worker([&] {
        MspMessage m = worker_command(fc);
        uint8_t response[256];
        int length = 256;
        rc = DEV_PassThru(MSP_DEVICE_CHANNEL_ID, m.data(), m.size(), response, &length);
        finished = true;
    });
    f.pump([&] { return finished.load(); }, 10000);
    worker.join();
    return rc;
}

// With a 40 ms window and every 0x0013 answer dropped, a worker sends five times with the same
// index before giving up. That takes at least five windows, 200 ms less 5 ms of slack, and leaves
// no transaction behind.
TEST(MspThreadsTest, SilentMspCostsFiveSendsOffTheMainThread)
{
    MspSimFixture f(40);
    LogCapture logs;
    f.sim->add_fault({MspSimFault::Drop, 0x0013});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_on_worker(f, 0x0013), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 5 * 40 - 5);
    auto log = f.sim->commands();
    ASSERT_EQ(log.size(), 5u);
    for (const auto& c : log)
        EXPECT_EQ(c.index, log[0].index);
    EXPECT_TRUE(logs.contains("DEV_PassThru(): timeout in transaction"));
    EXPECT_EQ(msp_pending_transactions(), 0u);
}

// The 150 ms window leaves room for a loaded machine. Three dropped answers mean at least four
// sends before an answer gets through.
TEST(MspThreadsTest, AnswerAfterSecondResendCompletes)
{
    MspSimFixture f(150);
    f.sim->add_fault({MspSimFault::Drop, 0x0013, -1, 0, 0, 0, -1, 3});
    EXPECT_EQ(run_on_worker(f, 0x0013), 0);
    EXPECT_GE(f.sim->count(0x0013), 4u);
}

// Answers timed to land as waiters give up; nothing may touch a freed record.
TEST(MspThreadsTest, AnswersRacingTheTimeout)
{
    // 0x0013 answers come 100 ms late, the length of five 20 ms windows, so they land just as each
    // waiter gives up. 0x0022 answers come after 19 ms, just inside one window. Either result is
    // accepted; the point is that no answer reaches a freed record.
    MspSimFixture f(20);
    LogCapture logs;
    f.sim->add_fault({MspSimFault::Late, 0x0013, -1, 0, 20 * 5});
    f.sim->add_fault({MspSimFault::Delay, 0x0022, -1, 0, 19});
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                MspMessage m = worker_command(t % 2 ? 0x0013 : 0x0022);
                uint8_t response[256];
                int length = 256;
                int rc = DEV_PassThru(MSP_DEVICE_CHANNEL_ID, m.data(), m.size(), response, &length);
                EXPECT_TRUE(rc == 0 || rc == -1);
            }
            ++finished;
        });
    f.pump([&] { return finished.load() == 4; }, 20000);
    for (auto& w : workers)
        w.join();
    // Keeps reading for 150 ms after the workers end, so the last late answers arrive and are
    // dropped before the table is checked for leftovers.
    f.pump_for(150);
    EXPECT_EQ(msp_pending_transactions(), 0u);
}

}  // namespace
