/*
 * Checks a bounded queue of channel_event_t pointers and the Interrupt that wakes its consumer. It
 * covers refusals of null or bad arguments and their log lines, refusal when the queue is full,
 * FIFO order as the indexes wrap, and the single pending wake-up byte. Two threaded runs have
 * producers retry each refused enqueue while one consumer waits on the Interrupt and drains
 * everything. Each test makes its own queue with std_queue_create and ends with
 * std_queue_destroy(&q), which the tests expect to null the pointer. LogCapture either keeps log
 * lines for checks or silences them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/event_queue.h"
#include "support/log_capture.h"

namespace {

// Empties the Interrupt's read end without blocking. A zero-timeout poll returns 0 when nothing is
// pending; otherwise one read of up to 512 bytes reports how many bytes were waiting. Two calls in
// a row show both the pending count and that the first call consumed it.
int pending_bytes(Interrupt* in)
{
    char buf[512];
    pollfd p{in->readFd(), POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return 0;
    return int(read(in->readFd(), buf, sizeof buf));
}

}  // namespace

TEST(EventQueue, CreateRefusals)
{
    LogCapture cap;
    // A non-null marker, so the zero-capacity call is refused for its capacity alone and not for a
    // null target.
    std_queue_t* q = reinterpret_cast<std_queue_t*>(1);
    EXPECT_EQ(std_queue_create(nullptr, 4), -1);
    EXPECT_EQ(std_queue_create(&q, 0), -1);
    EXPECT_TRUE(cap.contains("Queue double pointer is null\n"));
    EXPECT_TRUE(cap.contains("Queue capacity is not bigger than 0\n"));
    EXPECT_EQ(std_queue_enqueue(nullptr, nullptr), -1);
    EXPECT_EQ(std_queue_dequeue(nullptr), nullptr);
    EXPECT_EQ(std_queue_count(nullptr), -1);
    EXPECT_EQ(std_queue_destroy(nullptr), -1);
    Interrupt* in = nullptr;
    EXPECT_EQ(std_queue_get_interrupt(nullptr, &in), -1);
    // Five calls here pass a null queue (enqueue, dequeue, count, destroy, get_interrupt), and
    // each is expected to log this line once.
    EXPECT_EQ(cap.count("Queue is null!"), 5u);
}

TEST(EventQueue, FullQueueRefusesUntilDequeued)
{
    std_queue_t* q = nullptr;
    // Capacity 2 holds two events, and the third is refused. The refusal's log line shows both
    // indexes equal when the queue is full, and count still reports 2.
    ASSERT_EQ(std_queue_create(&q, 2), 0);
    channel_event_t a, b, c;
    EXPECT_EQ(std_queue_dequeue(q), nullptr);  // empty: null at once
    EXPECT_EQ(std_queue_enqueue(q, &a), 0);
    EXPECT_EQ(std_queue_enqueue(q, &b), 0);
    {
        LogCapture cap;
        EXPECT_EQ(std_queue_enqueue(q, &c), -1);
        EXPECT_TRUE(cap.contains("no more room! windex == rindex == 0!\n"));
    }
    EXPECT_EQ(std_queue_count(q), 2);
    EXPECT_EQ(std_queue_dequeue(q), &a);
    // Dequeuing a frees a slot, so c now fits and goes behind b, keeping FIFO order.
    EXPECT_EQ(std_queue_enqueue(q, &c), 0);
    EXPECT_EQ(std_queue_dequeue(q), &b);
    EXPECT_EQ(std_queue_dequeue(q), &c);
    EXPECT_EQ(std_queue_dequeue(q), nullptr);
    EXPECT_EQ(std_queue_destroy(&q), 0);
    EXPECT_EQ(q, nullptr);
}

TEST(EventQueue, FifoAroundTheRing)
{
    std_queue_t* q = nullptr;
    // 3000 events pass through a 2048-slot ring in batches of 700 in and 500 out. Each round
    // leaves 200 more queued (200, 400, ...), so the read and write indexes wrap at different
    // points. A refused enqueue would leave in unchanged, so it would be retried in the next
    // round.
    ASSERT_EQ(std_queue_create(&q, 2048), 0);
    std::vector<channel_event_t> evs(3000);
    size_t in = 0, out = 0;
    // Uneven batches so the indexes wrap at different points.
    while (out < evs.size()) {
        for (int k = 0; k < 700 && in < evs.size(); k++)
            if (std_queue_enqueue(q, &evs[in]) == 0)
                in++;
        // Takes only what has been enqueued (out < in) and checks each pointer against its own
        // slot in evs.
        for (int k = 0; k < 500 && out < in; k++)
            ASSERT_EQ(std_queue_dequeue(q), &evs[out++]);
    }
    EXPECT_EQ(std_queue_count(q), 0);
    std_queue_destroy(&q);
}

TEST(EventQueue, ManyEnqueuesLeaveOneWakeupByte)
{
    std_queue_t* q = nullptr;
    ASSERT_EQ(std_queue_create(&q, 2048), 0);
    Interrupt* in = nullptr;
    ASSERT_EQ(std_queue_get_interrupt(q, &in), 0);
    std::vector<channel_event_t> evs(100);
    for (auto& e : evs)
        std_queue_enqueue(q, &e);
    // A hundred enqueues leave exactly one byte on the read end, because a wake-up is not written
    // again while one is outstanding. The second call reading 0 shows the first one drained it.
    EXPECT_EQ(pending_bytes(in), 1);
    EXPECT_EQ(pending_bytes(in), 0);
    std_queue_destroy(&q);
}

TEST(EventQueue, DestroyKeepsQueuedEventsForTheirOwner)
{
    std_queue_t* q = nullptr;
    ASSERT_EQ(std_queue_create(&q, 4), 0);
    auto* e = new channel_event_t(-1, EV_CAS);
    std_queue_enqueue(q, e);
    EXPECT_EQ(std_queue_destroy(&q), 0);
    delete e;  // still valid: destroy neither delivers nor deletes
}

TEST(Interrupt, WaitResults)
{
    int extra[2];
    ASSERT_EQ(pipe(extra), 0);
    // Wraps an extra descriptor as well as its own pipe. wait returns 1 on timeout, 0 when woken
    // by its own signal (which it consumes), and 2 when the extra fd is readable, whose data it
    // leaves unread.
    Interrupt in(extra[0]);
    EXPECT_EQ(in.wait(10), 1);  // nothing happens: timeout
    EXPECT_EQ(in.signal(), 0);
    EXPECT_EQ(in.signal(), 0);  // already pending: no second byte
    EXPECT_EQ(in.wait(10), 0);
    EXPECT_EQ(in.wait(0), 1);   // drained
    ASSERT_EQ(write(extra[1], "xy", 2), 2);
    EXPECT_EQ(in.wait(10), 2);
    EXPECT_EQ(in.wait(10), 2);  // the extra fd's data is not consumed
    char buf[4];
    EXPECT_EQ(read(extra[0], buf, sizeof buf), 2);
    close(extra[0]);
    close(extra[1]);
}

// Producers on several threads, the consumer waiting on the Interrupt as the main loop does.
TEST(EventQueueThreads, ProducersAndOneConsumer)
{
    LogCapture quiet(0);  // the full-queue refusals are expected here
    std_queue_t* q = nullptr;
    ASSERT_EQ(std_queue_create(&q, 64), 0);
    Interrupt* in = nullptr;
    std_queue_get_interrupt(q, &in);
    const int producers = 4, per = 2000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++) {
        // Each producer uses its index as the channel and a running number as the data. A refused
        // enqueue is retried after a yield, so no event is dropped and each producer's events
        // enter in the order sent.
        threads.emplace_back([q, p] {
            for (int i = 0; i < per; i++) {
                auto* e = new channel_event_t(p, EV_CAS, i);
                while (std_queue_enqueue(q, e) != 0)
                    std::this_thread::yield();
            }
        });
    }
    std::vector<int> last(producers, -1);
    int received = 0;
    while (received < producers * per) {
        // The result of wait is not checked: a timeout just leads to another drain. The loop ends
        // only when every event has been counted.
        in->wait(100);
        while (channel_event_t* e = std_queue_dequeue(q)) {
            EXPECT_EQ(e->data, last[e->channel] + 1);  // per-producer order kept
            last[e->channel] = e->data;
            received++;
            delete e;
        }
    }
    for (auto& t : threads)
        t.join();
    // All threads have joined and every event has been received, so nothing can remain.
    EXPECT_EQ(std_queue_count(q), 0);
    std_queue_destroy(&q);
}

// Wake-ups come only when an event finds the queue empty: a consumer that
// takes everything after each one must never wait in vain while events are
// still on their way.
TEST(EventQueueThreads, ConsumerIsWokenForEveryEventThatFindsTheQueueEmpty)
{
    std_queue_t* q = nullptr;
    ASSERT_EQ(std_queue_create(&q, 16), 0);
    Interrupt* in = nullptr;
    std_queue_get_interrupt(q, &in);
    // Sixteen slots for 12000 events keep the queue filling up, emptying and refusing over and
    // over, which exercises the empty-to-non-empty transitions.
    const int producers = 4, per = 3000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++) {
        threads.emplace_back([q, p] {
            for (int i = 0; i < per; i++) {
                auto* e = new channel_event_t(p, EV_CAS, i);
                while (std_queue_enqueue(q, e) != 0)
                    std::this_thread::yield();
                if (i % 7 == 0)
                    std::this_thread::yield();  // let the consumer empty the queue now and then
            }
        });
    }
    int received = 0, timeouts = 0;
    while (received < producers * per) {
        // A five-second wait returns 1 only on timeout. Any timeout counted here means events sat
        // in the queue with no wake-up pending.
        if (in->wait(5000) == 1)
            timeouts++;
        while (channel_event_t* e = std_queue_dequeue(q)) {
            received++;
            delete e;
        }
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(timeouts, 0);
    EXPECT_EQ(received, producers * per);
    // Drains any leftovers before destroy, because destroy does not delete the events it still
    // holds.
    while (channel_event_t* e = std_queue_dequeue(q))
        delete e;
    std_queue_destroy(&q);
}
