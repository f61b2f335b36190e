/*
 * Tests the timer scheduler against a hand-driven clock installed with sched_set_clock: refused
 * arguments, expiry arithmetic, firing order, cancellation, id wrap, clock failure and
 * destruction. Callbacks take only a void pointer, so record appends its string argument to the
 * shared fired vector, and each test compares that order. A randomized model keeps a newest-first
 * list beside the schedule and checks after every step that the reported wait matches the model's
 * earliest expiry. A last test adds and cancels from four threads while a runner drives the
 * schedule on the real clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/scheduler.h"
#include "support/log_capture.h"

namespace {

// A hand-driven monotonic clock.
struct timespec fake_now;
int fake_clock(struct timespec* ts)
{
    *ts = fake_now;
    return 0;
}
int broken_clock(struct timespec*)
{
    errno = EINVAL;
    return -1;
}
// The carry is folded in before the modulo: at 100 s + 600 ms, advance_ms(1500) gives nsec
// 1100000000, sec 100 + 1 + 1 = 102, nsec 100000000.
void advance_ms(long ms)
{
    fake_now.tv_nsec += ms % 1000 * 1000000L;
    fake_now.tv_sec += ms / 1000 + fake_now.tv_nsec / 1000000000L;
    fake_now.tv_nsec %= 1000000000L;
}

std::vector<std::string> fired;
void record(void* arg) { fired.push_back(static_cast<const char*>(arg)); }

class Sched : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starting 600 ms into a second makes a 1500 ms timer cross a second boundary.
        fake_now = {100, 600000000};
        sched_set_clock(&fake_clock);
        fired.clear();
        ASSERT_EQ(sched_init(), 0);
        ASSERT_EQ(sched_create(&s, "test"), 0);
    }
    void TearDown() override
    {
        // A test may already have destroyed the schedule and nulled s.
        if (s)
            sched_destroy(&s);
        sched_set_clock(nullptr);
    }
    // Reports the milliseconds until the next timer; 0xFFFFFFFF means no timer is armed.
    uint32_t next()
    {
        uint32_t ms = 0;
        EXPECT_EQ(sched_get_time_to_next_timer(s, &ms), 0);
        return ms;
    }
    sched_t* s = nullptr;
};

}  // namespace

TEST_F(Sched, RefusedArguments)
{
    struct Case {
        sched_t* sched;
        const char* name;
        int ms;
        sched_callback_t cb;
        const char* message;
    } cases[] = {
        {nullptr, "t", 10, record, "sched is null!"},
        {s, nullptr, 10, record, "timer name is null!"},
        {s, "t", 10, nullptr, "sched callback is null!"},
        {s, "t", 0, record, "milliseconds must be bigger than 0!"},
        {s, "t", -5, record, "milliseconds must be bigger than 0!"},
    };
    for (const auto& c : cases) {
        LogCapture cap;
        uint64_t id = 99;
        EXPECT_EQ(sched_add_timer(c.sched, c.name, c.ms, c.cb, nullptr, &id), -1) << c.message;
        EXPECT_TRUE(cap.contains(c.message)) << c.message;
    }
    // No case armed anything, so the wait is still the empty value.
    EXPECT_EQ(next(), 0xFFFFFFFFu);
}

TEST_F(Sched, ExpiryCarriesNanoseconds)
{
    // 1500 ms added at 100 s + 600 ms is due at 102 s + 100 ms.
    uint64_t id = 0;
    ASSERT_EQ(sched_add_timer(s, "t", 1500, record, (void*)"a", &id), 0);
    EXPECT_EQ(id, 1u);  // a new schedule's first id
    // Reads the head of the schedule's own list to check the split expiry.
    EXPECT_EQ(s->timers->expiry_sec, 102);
    EXPECT_EQ(s->timers->expiry_nsec, 100000000);
    // 102.1 s minus 100.6 s.
    EXPECT_EQ(next(), 1500u);
    advance_ms(1499);
    ASSERT_EQ(sched_run(s), 0);
    EXPECT_TRUE(fired.empty());
    advance_ms(1);
    ASSERT_EQ(sched_run(s), 0);
    EXPECT_EQ(fired, std::vector<std::string>{"a"});
}

// Expiries differ, yet once all are due they fire in list order, newest first, not by expiry.
TEST_F(Sched, DueTimersFireNewestFirst)
{
    sched_add_timer(s, "t", 30, record, (void*)"first", nullptr);
    sched_add_timer(s, "t", 20, record, (void*)"second", nullptr);
    sched_add_timer(s, "t", 10, record, (void*)"third", nullptr);
    EXPECT_EQ(next(), 10u);
    advance_ms(50);
    // An overdue timer gives a wait of 0, not a negative number.
    EXPECT_EQ(next(), 0u);
    ASSERT_EQ(sched_run(s), 0);
    EXPECT_EQ(fired, (std::vector<std::string>{"third", "second", "first"}));
    EXPECT_EQ(next(), 0xFFFFFFFFu);
}

TEST_F(Sched, EqualExpiryBothFireNewestCounts)
{
    uint64_t a = 0, b = 0;
    sched_add_timer(s, "t", 40, record, (void*)"a", &a);
    sched_add_timer(s, "t", 40, record, (void*)"b", &b);
    EXPECT_EQ(next(), 40u);
    advance_ms(40);
    sched_run(s);
    EXPECT_EQ(fired, (std::vector<std::string>{"b", "a"}));
}

TEST_F(Sched, Cancel)
{
    uint64_t id = 0;
    sched_add_timer(s, "t", 10, record, (void*)"x", &id);
    // Id 0 is accepted as a no-op and succeeds.
    EXPECT_EQ(sched_cancel_timer(s, 0), 0);      // "not armed"
    EXPECT_EQ(sched_cancel_timer(s, 12345), -1); // unknown
    EXPECT_EQ(sched_cancel_timer(s, id), 0);
    EXPECT_EQ(sched_cancel_timer(s, id), -1);    // already gone
    advance_ms(20);
    sched_run(s);
    EXPECT_TRUE(fired.empty());

    sched_add_timer(s, "t", 10, record, (void*)"y", &id);
    advance_ms(20);
    sched_run(s);
    // A fired timer leaves the list, so its id is unknown afterwards.
    EXPECT_EQ(sched_cancel_timer(s, id), -1);    // already fired
    EXPECT_EQ(sched_cancel_timer(nullptr, id), -1);
}

namespace {
sched_t* cb_sched;
int rearms;
// Re-adds itself from inside its callback until it has run three times.
void rearm_self(void*)
{
    fired.push_back("rearm");
    if (++rearms < 3)
        sched_add_timer(cb_sched, "again", 100, rearm_self, nullptr, nullptr);
}
void add_one_ms(void*)
{
    fired.push_back("outer");
    // Truncation makes a 1 ms timer due as soon as any time has passed.
    sched_add_timer(cb_sched, "inner", 1, record, (void*)"inner", nullptr);
    // With expiry now + 1000000 ns and 1 ns passed, the remaining (1000000 - 1) / 1000000
    // truncates to 0, so inner fires in this same run.
    fake_now.tv_nsec += 1;
}
}  // namespace

TEST_F(Sched, CallbacksMayAddTimers)
{
    cb_sched = s;
    sched_add_timer(s, "outer", 5, add_one_ms, nullptr, nullptr);
    advance_ms(5);
    sched_run(s);
    EXPECT_EQ(fired, (std::vector<std::string>{"outer", "inner"}));

    fired.clear();
    rearms = 0;
    sched_add_timer(s, "self", 100, rearm_self, nullptr, nullptr);
    for (int i = 0; i < 5; i++) {
        advance_ms(100);
        sched_run(s);
    }
    // Five rounds, but rearms stops re-adding at 3.
    EXPECT_EQ(fired.size(), 3u);
}

TEST_F(Sched, IdsNeverZero)
{
    // The next add takes UINT64_MAX; the following one wraps past zero to 1.
    s->next_id = UINT64_MAX;
    LogCapture cap;
    uint64_t a = 0, b = 0;
    sched_add_timer(s, "t", 10, record, nullptr, &a);
    sched_add_timer(s, "t", 10, record, nullptr, &b);
    EXPECT_EQ(a, UINT64_MAX);
    EXPECT_EQ(b, 1u);
    EXPECT_TRUE(cap.contains("Timer id wrap around for sched test"));
}

TEST_F(Sched, ClockFailure)
{
    // Added with the fake clock; from here on every time read fails.
    sched_add_timer(s, "t", 10, record, nullptr, nullptr);
    sched_set_clock(&broken_clock);
    LogCapture cap;
    uint64_t id = 7;
    EXPECT_EQ(sched_add_timer(s, "t", 10, record, nullptr, &id), -1);
    // A failed add clears the caller's id.
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(sched_run(s), -1);
    uint32_t ms = 0;
    EXPECT_EQ(sched_get_time_to_next_timer(s, &ms), -1);
    EXPECT_EQ(ms, 0xFFFFFFFFu);
    EXPECT_EQ(sched_get_time_ms(), 0u);
    EXPECT_TRUE(cap.contains("Failed to retrieve time of day: "));
    EXPECT_TRUE(cap.contains("Failed to get next event time: "));
    EXPECT_TRUE(cap.contains("Failed to retrieve time: "));
}

TEST_F(Sched, TimeMsWraps)
{
    // 4294967 s + 296 ms is 2^32 ms, which reads as 0 in 32 bits.
    fake_now = {4294967, 296000000};  // 2^32 ms
    EXPECT_EQ(sched_get_time_ms(), 0u);
    // One millisecond before the wrap the reading is 0xFFFFFFFF; 1001 ms later it is 1000, and
    // 1000 - 0xFFFFFFFF is 1001 modulo 2^32.
    fake_now = {4294967, 295000000};
    uint32_t before = sched_get_time_ms();
    advance_ms(1001);
    EXPECT_EQ(sched_get_time_ms() - before, 1001u);  // unsigned difference survives the wrap
    // 295 ms + 1001 ms carries one more second.
    EXPECT_EQ(sched_get_time_sec(), 4294968);
}

TEST_F(Sched, DestroyFreesArmedTimersWithoutCallbacks)
{
    sched_add_timer(s, "t", 10, record, nullptr, nullptr);
    LogCapture cap;
    EXPECT_EQ(sched_destroy(&s), 0);
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(cap.contains("Destroying schedule test"));
    // The pointer was nulled by the first destroy.
    EXPECT_EQ(sched_destroy(&s), -1);
    EXPECT_EQ(sched_destroy(nullptr), -1);
    EXPECT_TRUE(fired.empty());
}

namespace {
// The schedule as a plain list, newest first: the due timer nearest the head
// fires first, the earliest expiry gives the wait.
struct ModelTimer {
    uint64_t id;
    // Absolute expiry in nanoseconds on the fake clock.
    int64_t expiry_ns;
};
std::vector<ModelTimer> model;   // newest first
std::vector<uint64_t> model_fired, real_fired;
sched_t* model_sched;
std::mt19937 model_rng;

int64_t now_ns() { return int64_t(fake_now.tv_sec) * 1000000000 + fake_now.tv_nsec; }
// Seconds and nanoseconds truncate apart: expiry 101 s + 500000 ns at now 100 s + 999900000 ns
// gives (500000 - 999900000) / 1000000 = -999, plus 1000, so 1 ms left though only 0.6 ms remain.
int64_t model_remaining_ms(const ModelTimer& t)
{
    // the schedule's own truncation: nanoseconds and seconds apart
    int64_t sec = t.expiry_ns / 1000000000, nsec = t.expiry_ns % 1000000000;
    return (nsec - fake_now.tv_nsec) / 1000000 + (sec - fake_now.tv_sec) * 1000;
}

void model_callback(void* arg);

// ASSERT_EQ returns from this void helper on failure; the model entry goes to the front to match
// the newest-first list.
void add_both(int ms)
{
    uint64_t id = 0;
    ASSERT_EQ(sched_add_timer(model_sched, "m", ms, model_callback, nullptr, &id), 0);
    // the callback learns its id from the order of adds: ids are handed out in sequence
    model.insert(model.begin(), {id, now_ns() + int64_t(ms) * 1000000});
}

void cancel_both(size_t index)
{
    ASSERT_EQ(sched_cancel_timer(model_sched, model[index].id), 0);
    model.erase(model.begin() + long(index));
}

// Runs inside sched_run, so adds, cancels and clock movement here test the schedule changing under
// its own run loop.
void model_callback(void*)
{
    // the model fires the same timer: the due one nearest the head
    auto due = std::find_if(model.begin(), model.end(), [](const ModelTimer& t) { return model_remaining_ms(t) <= 0; });
    ASSERT_NE(due, model.end());
    model_fired.push_back(due->id);
    model.erase(due);
    // 0 adds a short timer, 1 cancels a random one, 2 and 3 do nothing.
    switch (model_rng() % 4) {
    case 0:
        add_both(1 + int(model_rng() % 3));   // often due within this same run
        break;
    case 1:
        if (!model.empty())
            cancel_both(model_rng() % model.size());
        break;
    default:
        break;
    }
    fake_now.tv_nsec += long(model_rng() % 300000);   // time passes inside callbacks
    fake_now.tv_sec += fake_now.tv_nsec / 1000000000;
    fake_now.tv_nsec %= 1000000000;
}
}  // namespace

// Three seeds of 3000 steps: op 0 to 3 adds 1 to 40 ms, op 4 cancels when the model is not empty,
// anything else advances up to 3 ms and runs. The model is not cleared between seeds, so timers
// carry over.
TEST_F(Sched, FiresAndWaitsAsTheNewestFirstList)
{
    model.clear();
    model_fired.clear();
    model_sched = s;
    for (unsigned seed : {1u, 2u, 3u}) {
        model_rng.seed(seed);
        for (int step = 0; step < 3000; step++) {
            unsigned op = model_rng() % 10;
            if (op < 4) {
                add_both(1 + int(model_rng() % 40));
            } else if (op < 5 && !model.empty()) {
                cancel_both(model_rng() % model.size());
            } else {
                fake_now.tv_nsec += long(model_rng() % 3000000);
                fake_now.tv_sec += fake_now.tv_nsec / 1000000000;
                fake_now.tv_nsec %= 1000000000;
                ASSERT_EQ(sched_run(s), 0);
            }
            uint32_t want = 0xFFFFFFFFu;
            if (!model.empty()) {
                auto first = std::min_element(model.begin(), model.end(),
                                              [](const ModelTimer& a, const ModelTimer& b) { return a.expiry_ns < b.expiry_ns; });
                int64_t r = model_remaining_ms(*first);
                // An overdue expiry is clamped to a wait of 0.
                want = r <= 0 ? 0 : uint32_t(r);
            }
            ASSERT_EQ(next(), want) << "seed " << seed << " step " << step;
        }
    }
    // Ensures the run path fired timers often enough to mean something.
    EXPECT_GT(model_fired.size(), 1000u);
    size_t listed = 0;
    // Walks the schedule's internal list and checks each id against the model's order.
    for (sched_timer_t* t = s->timers; t; t = t->next, listed++)
        ASSERT_EQ(t->id, model[listed].id) << "the list keeps the newest first";
    EXPECT_EQ(listed, model.size());
}

// Other threads add and cancel while the main thread runs the schedule on the real clock.
TEST(SchedThreads, AddAndCancelFromManyThreads)
{
    sched_set_clock(nullptr);
    ASSERT_EQ(sched_init(), 0);
    sched_t* s = nullptr;
    ASSERT_EQ(sched_create(&s, "threads"), 0);
    // Static so the captureless lambdas below can reach it and still convert to plain callback
    // pointers.
    static std::atomic<int> count;
    count = 0;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; i++) {
                uint64_t keep = 0, drop = 0;
                // Four threads of 500 give 2000 one-millisecond timers; a drop timer that fired
                // would add 1000 and break the count.
                sched_add_timer(s, "keep", 1, [](void*) { count++; }, nullptr, &keep);
                sched_add_timer(s, "drop", 1000000, [](void*) { count += 1000; }, nullptr, &drop);
                EXPECT_EQ(sched_cancel_timer(s, drop), 0);
            }
        });
    }
    std::thread runner([&] {
        // Keeps running until the adders are done and every kept timer has fired.
        while (!done || count < 2000) {
            sched_run(s);
            uint32_t ms;
            sched_get_time_to_next_timer(s, &ms);
        }
    });
    for (auto& t : threads)
        t.join();
    done = true;
    runner.join();
    EXPECT_EQ(count.load(), 2000);
    sched_destroy(&s);
}
