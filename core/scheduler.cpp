/*
 * Keeps each schedule's timers in three views under its mutex: a doubly linked list with the
 * newest first, a map ordered by expiry and id, and a hash keyed by id; unlink takes a timer out
 * of all three. sched_add_timer stamps an absolute expiry from the clock that can be swapped,
 * sched_run repeatedly takes out the newest due timer and calls its callback with the lock
 * released, and sched_get_time_to_next_timer reads the earliest map entry. api_mutex, made once by
 * sched_init, is only locked and released by sched_destroy in this file.
 */
#include "core/scheduler.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <tuple>
#include <unordered_map>

#include "core/log.h"

sched_t* main_scheduler = nullptr;

// With a call's timers on every line the list grows to hundreds, and the
// main loop looks for the next one at every pass: the lookups go through
// these, the list stays for those who walk it.
struct sched_order_t {
    using Key = std::tuple<int, int, uint64_t>;   // expiry_sec, expiry_nsec, id
    std::map<Key, sched_timer_t*> byExpiry;
    std::unordered_map<uint64_t, sched_timer_t*> byId;
};

namespace {

Mutex* api_mutex = nullptr;

int monotonic(struct timespec* ts) { return clock_gettime(CLOCK_MONOTONIC, ts); }

// Atomic so that a test can swap the clock while other threads read it.
std::atomic<sched_clock_t> current_clock{&monotonic};

int now(struct timespec* ts) { return current_clock.load()(ts); }

void copy_name(char (&dst)[80], const char* src)
{
    strncpy(dst, src, sizeof dst - 1);
    dst[sizeof dst - 1] = '\0';
}

// Truncated towards zero, so a timer may fire just under 1 ms early.
int64_t remaining_ms(const sched_timer_t* t, const struct timespec& ts)
{
    // Example within one second: expiry 5 s 3,400,000 ns, now 5 s 1,000,000 ns gives 2; now 5 s
    // 2,600,000 ns gives 0, so the timer counts as due.
    return (int64_t(t->expiry_nsec) - ts.tv_nsec) / 1000000 + (int64_t(t->expiry_sec) - ts.tv_sec) * 1000;
}

sched_order_t::Key key(const sched_timer_t* t) { return {t->expiry_sec, t->expiry_nsec, t->id}; }

// Mends the list around t or moves the head, then drops both index entries; the caller still holds
// t and deletes it.
void unlink(sched_t* s, sched_timer_t* t)
{
    if (t->prev)
        t->prev->next = t->next;
    else
        s->timers = t->next;
    if (t->next)
        t->next->prev = t->prev;
    s->order->byExpiry.erase(key(t));
    s->order->byId.erase(t->id);
}

// The due timer nearest the head of the list (the newest), or null. A
// timer is due when remaining_ms says so, which truncates: only those less
// than 1 ms ahead can be.
sched_timer_t* newest_due(const sched_t* s, const struct timespec& ts)
{
    // The bound is now + 1 ms: map entries from there on are skipped without a visit, and only
    // earlier ones are tested with remaining_ms.
    int sec = int(ts.tv_sec), nsec = int(ts.tv_nsec + 1000000);
    if (nsec > 999999999) {
        sec++;
        nsec -= 1000000000;
    }
    sched_timer_t* best = nullptr;
    // Ids are never 0, so this bound sorts before any timer of exactly that expiry.
    const auto end = s->order->byExpiry.lower_bound({sec, nsec, 0});
    for (auto it = s->order->byExpiry.begin(); it != end; ++it) {
        sched_timer_t* t = it->second;
        // ids grow from next_id's past value: the newest is the furthest from it, wrap or not
        if (remaining_ms(t, ts) <= 0 && (!best || t->id - s->next_id > best->id - s->next_id))
            best = t;
    }
    return best;
}

}  // namespace

void sched_set_clock(sched_clock_t clock) { current_clock.store(clock ? clock : &monotonic); }

int sched_init()
{
    LOG(LOGF_GENERAL, 7, "Initializing scheduling API");
    // Later calls return 0 without making a second mutex.
    if (api_mutex)
        return 0;
    try {
        api_mutex = new Mutex();
    } catch (const std::exception& e) {
        LOG(LOGF_GENERAL, 7, "cannot create mutex: %s", e.what());
        return -1;
    }
    return 0;
}

int sched_create(sched_t** out, const char* name)
{
    if (!out) {
        LOG(LOGF_GENERAL, 2, "invalid pointer");
        return -1;
    }
    if (!name) {
        LOG(LOGF_GENERAL, 2, "invalid sched name");
        return -1;
    }
    *out = nullptr;
    // calloc zeroes the schedule, so timers starts null and the list empty; free in sched_destroy
    // pairs with it.
    auto* s = static_cast<sched_t*>(calloc(1, sizeof(sched_t)));
    if (!s) {
        LOG(LOGF_GENERAL, 2, "memory allocation error");
        return -1;
    }
    try {
        s->mutex = new Mutex();
    } catch (const std::exception& e) {
        LOG(LOGF_GENERAL, 2, "cannot create mutex: %s", e.what());
        free(s);
        return -1;
    }
    s->order = new (std::nothrow) sched_order_t;
    if (!s->order) {
        LOG(LOGF_GENERAL, 2, "memory allocation error");
        delete s->mutex;
        free(s);
        return -1;
    }
    copy_name(s->name, name);
    // Ids start at 1, keeping 0 for "not armed".
    s->next_id = 1;
    *out = s;
    LOG(LOGF_GENERAL, 7, "Created schedule %s", s->name);
    return 0;
}

int sched_destroy(sched_t** ps)
{
    if (!ps || !*ps) {
        LOG(LOGF_GENERAL, 2, "sched is null!");
        return -1;
    }
    if (api_mutex) {
        // Taking and releasing api_mutex waits for any thread that holds it before the schedule
        // goes away.
        api_mutex->lock();
        api_mutex->unlock();
    }
    sched_t* s = *ps;
    s->mutex->lock();
    // The list holds every timer, so walking it frees all of them; the indexes are then deleted
    // whole.
    while (sched_timer_t* t = s->timers) {
        s->timers = t->next;
        delete t;
    }
    delete s->order;
    LOG(LOGF_GENERAL, 7, "Destroying schedule %s", s->name);
    s->mutex->unlock();
    delete s->mutex;
    free(s);
    *ps = nullptr;
    return 0;
}

int sched_add_timer(sched_t* s, const char* name, int ms, sched_callback_t callback, void* argument, uint64_t* id)
{
    if (!s) {
        LOG(LOGF_GENERAL, 2, "sched is null!");
        return -1;
    }
    if (!name) {
        LOG(LOGF_GENERAL, 2, "timer name is null!");
        return -1;
    }
    if (!callback) {
        LOG(LOGF_GENERAL, 2, "sched callback is null!");
        return -1;
    }
    if (ms <= 0) {
        LOG(LOGF_GENERAL, 2, "milliseconds must be bigger than 0!");
        return -1;
    }
    if (id)
        *id = 0;
    struct timespec ts;
    if (now(&ts) != 0) {
        LOG(LOGF_GENERAL, 3, "Failed to retrieve time of day: %s", strerror(errno));
        return -1;
    }
    // The time is read before the lock; the lock guards next_id and all three views.
    MutexLock lock(*s->mutex);
    auto* t = new (std::nothrow) sched_timer_t{};
    if (!t)
        return -1;
    t->id = s->next_id++;
    if (s->next_id == 0) {
        LOG(LOGF_GENERAL, 5, "Timer id wrap around for sched %s", s->name);
        s->next_id++;
    }
    copy_name(t->name, name);
    // Example: ms 1500 at 7 s 800,000,000 ns gives 8 s 1,300,000,000 ns, carried to 9 s
    // 300,000,000 ns.
    t->expiry_sec = int(ts.tv_sec + ms / 1000);
    t->expiry_nsec = int(ts.tv_nsec + (ms % 1000) * 1000000L);
    if (t->expiry_nsec > 999999999) {
        t->expiry_sec++;
        t->expiry_nsec -= 1000000000;
    }
    t->argument = argument;
    t->callback = callback;
    try {
        s->order->byExpiry.emplace(key(t), t);
        s->order->byId.emplace(t->id, t);
    } catch (const std::bad_alloc&) {
        // If the second emplace throws, the first entry is removed too, so that no index points at
        // the freed timer.
        s->order->byExpiry.erase(key(t));
        delete t;
        return -1;
    }
    // New timers go in at the head, which keeps the list newest first.
    t->next = s->timers;
    if (s->timers)
        s->timers->prev = t;
    s->timers = t;
    if (id)
        *id = t->id;
    return 0;
}

int sched_cancel_timer(sched_t* s, uint64_t id)
{
    if (!s) {
        LOG(LOGF_GENERAL, 2, "sched is null!");
        return -1;
    }
    // Id 0 is never issued, so cancelling it succeeds and does nothing.
    if (id == 0)
        return 0;
    MutexLock lock(*s->mutex);
    auto it = s->order->byId.find(id);
    // An id that has already fired or been cancelled is not found, and gives -1.
    if (it == s->order->byId.end())
        return -1;
    sched_timer_t* t = it->second;
    unlink(s, t);
    delete t;
    return 0;
}

int sched_run(sched_t* s)
{
    if (!s) {
        LOG(LOGF_GENERAL, 2, "sched is null!");
        return -1;
    }
    for (;;) {
        sched_callback_t callback;
        void* argument;
        {
            MutexLock lock(*s->mutex);
            struct timespec ts;
            if (now(&ts) != 0) {
                LOG(LOGF_GENERAL, 3, "Failed to retrieve time of day: %s", strerror(errno));
                return -1;
            }
            // Among timers that are due together, the one added last runs first.
            sched_timer_t* t = newest_due(s, ts);
            if (!t)
                return 0;
            unlink(s, t);
            callback = t->callback;
            argument = t->argument;
            // The timer is freed before its callback runs, so a callback that cancels its own id
            // gets -1.
            delete t;
        }
        // Without the lock: the callback may add or cancel timers of this schedule.
        callback(argument);
    }
}

int sched_get_time_to_next_timer(sched_t* s, uint32_t* out)
{
    if (!s || !out) {
        LOG(LOGF_GENERAL, 2, "sched is null!");
        return -1;
    }
    *out = 0xFFFFFFFFu;
    struct timespec ts;
    if (now(&ts) != 0) {
        LOG(LOGF_GENERAL, 3, "Failed to get next event time: %s", strerror(errno));
        return -1;
    }
    MutexLock lock(*s->mutex);
    if (!s->order->byExpiry.empty()) {
        // begin() holds the earliest expiry.
        int64_t r = remaining_ms(s->order->byExpiry.begin()->second, ts);
        *out = r <= 0 ? 0 : uint32_t(r);
    }
    return 0;
}

uint32_t sched_get_time_ms()
{
    struct timespec ts;
    if (now(&ts) != 0) {
        LOG(LOGF_GENERAL, 3, "Failed to retrieve time: %s", strerror(errno));
        return 0;
    }
    // Wraps after 2^32 ms, about 49.7 days.
    return uint32_t(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
}

time_t sched_get_time_sec()
{
    struct timespec ts;
    // A clock failure gives 0 here, without a log entry.
    if (now(&ts) != 0)
        return 0;
    return ts.tv_sec;
}
