// Stack, its own part: the stack thread and its pass, calls posted from
// other threads, watched descriptors, the user's timers and housekeeping.
// The rest of the class: stack_transports.cpp (transports),
// stack_receive.cpp (what comes in), transaction.cpp (the transaction state
// machines) and stack_send.cpp (what the user sends).
#include "sip/core/stack.h"

#include <chrono>
#include <cstring>
#include <future>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>

#include <osip2/osip.h>
#include <osipparser2/osip_port.h>

#include "core/log.h"
#include "platform/prefault.h"
#include "sip/core/block_cache.h"
#include "sip/core/resolver.h"
#include "sip/core/transaction.h"

namespace sipcore {

namespace {

// osip's trace set-up is process-wide.
std::mutex& osip_global_lock()
{
    static std::mutex m;
    return m;
}

void quiet(const char*, int, osip_trace_level_t, const char*, va_list) {}

int64_t ms_of(const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000; }

}  // namespace

Stack::Stack(StackUser* u, stack_config_t config)
    : user(u), cfg(std::move(config)), stream_budget(cfg.streams), t1_ms(cfg.t1_ms),
      host_shares(cfg.host_budget),
      host_shed_log("SIP stack: requests refused to hosts over their share", LOGF_GENERAL, LOG_WARNING, 1),
      unparsable_log("SIP stack: unparsable messages", LOGF_GENERAL, LOG_DEBUG),
      malformed_log("SIP stack: malformed messages", LOGF_GENERAL, LOG_INFO)
{
    if (!cfg.clock_ms)
        cfg.clock_ms = [] {
            return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
        };
    poll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (poll_fd < 0)
        throw std::runtime_error("epoll_create1 failed");
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // One read takes the whole count back to zero.
    watch(wake_fd, POLLIN, [this](short) {
        uint64_t v;
        (void)!read(wake_fd, &v, sizeof v);
    });
    {
        std::lock_guard<std::mutex> g(osip_global_lock());
        parser_ready();
        // osip's own trace would print remote-triggered parse errors to stderr.
        osip_trace_initialize_func(TRACE_LEVEL0, quiet);
    }
    resolv = std::make_unique<Resolver>(this);
    last_housekeeping = nowMs();
}

Stack::~Stack()
{
    stop();
    resolv.reset();
    txs.clear();
    transports.clear();
    close(wake_fd);
    close(poll_fd);
}

int64_t Stack::nowMs() { return cfg.clock_ms(); }

bool Stack::onStackThread() const { return stack_thread_id.load() == std::this_thread::get_id(); }

void Stack::start()
{
    if (running.exchange(true))
        return;
    thread = std::thread([this] {
        stack_thread_id = std::this_thread::get_id();
        pthread_setname_np(pthread_self(), cfg.thread_name);
        // Every message in and out is osip's blocks, made and freed here.
        block_cache_enable();
        // Once idle after a pass that met page faults (the heap grew), the
        // thread writes the heap ahead of the next messages.
        Prefault prefault;
        bool due = false;
        while (running.load()) {
            if (runOnce(due ? 2 : 1000))
                due = due || prefault.faulted();
            else if (due) {
                prefault.writeAhead();
                due = false;
            }
        }
        // Calls posted while stopping still get their answer.
        runOnce(0);
    });
}

void Stack::stop()
{
    if (!running.exchange(false))
        return;
    uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
    thread.join();
    stack_thread_id = std::thread::id();
}

void Stack::post(std::function<void()> fn)
{
    bool wake;
    {
        std::lock_guard<std::mutex> g(task_lock);
        tasks.push_back(std::move(fn));
        // Awake, the thread looks for tasks before it waits again.
        wake = sleeping;
    }
    // The stack thread runs what it posted itself before it waits again.
    if (!wake || onStackThread())
        return;
    uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
}

int Stack::call(const std::function<int()>& fn)
{
    if (!running.load() || onStackThread())
        return fn();
    std::promise<int> result;
    auto f = result.get_future();
    post([&] { result.set_value(fn()); });
    return f.get();
}

// poll's and epoll's bits for IN, PRI, OUT, ERR and HUP are the same.
void Stack::watch(int fd, short events, std::function<void(short)> cb)
{
    auto [it, added] = ios.try_emplace(fd, io_t{events, nullptr});
    it->second.cb = std::move(cb);
    if (!added && it->second.events == events)
        return;
    it->second.events = events;
    epoll_event ev{};
    ev.events = static_cast<uint32_t>(events) & (EPOLLIN | EPOLLPRI | EPOLLOUT);
    ev.data.fd = fd;
    // A closed fd leaves the set by itself; its number may come back as
    // another file.
    if (epoll_ctl(poll_fd, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0) {
        int e = errno;
        if ((e == EEXIST && epoll_ctl(poll_fd, EPOLL_CTL_MOD, fd, &ev) == 0) ||
            (e == ENOENT && epoll_ctl(poll_fd, EPOLL_CTL_ADD, fd, &ev) == 0))
            return;
        LOG(LOGF_GENERAL, LOG_ERR, "SIP stack: cannot watch fd %d: %s", fd, strerror(errno));
    }
}

void Stack::unwatch(int fd)
{
    if (ios.erase(fd))
        epoll_ctl(poll_fd, EPOLL_CTL_DEL, fd, nullptr);  // fails when fd is closed already: nothing to do
}

bool Stack::runTasks()
{
    std::deque<std::function<void()>>& now = running_tasks;
    {
        std::lock_guard<std::mutex> g(task_lock);
        if (tasks.empty())
            return false;
        now.swap(tasks);
    }
    for (auto& t : now)
        t();
    now.clear();
    return true;
}

bool Stack::runOnce(int max_wait_ms)
{
    bool ran = runTasks();

    // Tasks that ran may have posted more: those are looked for below, under
    // the lock. Nothing else they did needs a look at the sockets before the
    // wait, which returns at once when one is readable.
    int wait = max_wait_ms;
    if (!completing.empty())
        wait = 0;
    auto until = [&wait](int64_t at, int64_t t) {
        if (at - t < wait)
            wait = at <= t ? 0 : static_cast<int>(at - t);
    };
    // Entries of ended transactions and cancelled timers would wake the
    // thread for nothing: every call leaves a few.
    while (!tx_due.empty() && !liveTx(tx_due.top()))
        tx_due.pop();
    while (!timer_due.empty() && !liveTimer(timer_due.top()))
        timer_due.pop();
    if (!tx_due.empty())
        until(tx_due.top().at, osip_ms());
    if (!timer_due.empty())
        until(timer_due.top().at, nowMs());
    int rw = resolv->timeoutMs();
    if (rw >= 0 && rw < wait)
        wait = rw;
    bool may_sleep = false;
    if (wait > 0) {
        std::lock_guard<std::mutex> g(task_lock);
        if (!tasks.empty()) {
            wait = 0;
        } else {
            may_sleep = true;
            sleeping = true;  // from here a post must wake the thread
        }
    }

    constexpr int most = 16;
    epoll_event evs[most];
    int n = epoll_wait(poll_fd, evs, most, wait);
    // Awake again: what is posted from now on is looked for before the next
    // wait, without a write to the wake-up descriptor.
    if (may_sleep)
        sleeping = false;
    // What the pass sends leaves together at its end: a proxy's INVITE
    // forwarded by a task the request posted goes with (before) its 100.
    if (n > 0)
        for (auto& t : transports)
            t->holdSends();
    stream_budget.newPass(n > 0 ? static_cast<size_t>(n) : 0);
    for (int i = 0; i < n; ++i) {
        auto it = ios.find(evs[i].data.fd);
        if (it == ios.end())
            continue;  // unwatched by an earlier callback of this pass
        auto cb = it->second.cb;  // the callback may unwatch itself
        cb(static_cast<short>(evs[i].events & (EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLERR | EPOLLHUP)));
    }
    // What was posted meanwhile (on one core: the answer to the request just
    // read, built while this thread waited to go on) goes before the pass's
    // housekeeping.
    if (n > 0) {
        ran = runTasks() || ran;
        for (auto& t : transports)
            t->releaseSends();
    }

    resolv->process();
    runTxTimers();
    runTimers();
    for (size_t i = 0; i < completing.size(); ++i) {
        auto it = txs.find(completing[i]);
        if (it != txs.end())
            compact(*it->second);
    }
    completing.clear();
    expireDone();
    collect();
    freeGarbage();
    return ran || n > 0;
}

int64_t Stack::osip_ms()
{
    timeval tv;
    osip_gettimeofday(&tv, nullptr);
    return ms_of(tv);
}

bool Stack::liveTimer(const due_t& d) const
{
    auto it = timers.find(d.id);
    return it != timers.end() && it->second.at == d.at;
}

void Stack::runTimers()
{
    int64_t t = nowMs();
    for (int guard = 0; guard < 1000 && !timer_due.empty() && timer_due.top().at <= t;) {
        due_t d = timer_due.top();
        timer_due.pop();
        auto it = timers.find(d.id);
        if (it == timers.end() || it->second.at != d.at)
            continue;  // cancelled
        auto fn = std::move(it->second.fn);
        timers.erase(it);
        ++guard;
        fn();
    }
}

int Stack::addTimer(int64_t at, std::function<void()> fn)
{
    int id = ++next_timer;
    if (next_timer == 0x7fffffff)
        next_timer = 0;
    timers[id] = timer_t_{at, std::move(fn)};
    timer_due.push(due_t{at, id, 0});
    return id;
}

int Stack::startTimer(int64_t delay_ms, std::function<void()> fn)
{
    return call([&] { return addTimer(nowMs() + delay_ms, std::move(fn)); });
}

void Stack::cancelTimer(int id)
{
    call([&] {
        timers.erase(id);
        return 0;
    });
}

void Stack::setT1(int ms)
{
    if (ms > 0)
        t1_ms = ms;
}

void Stack::collect()
{
    int64_t t = nowMs();
    if (t - last_housekeeping < 1000)
        return;
    last_housekeeping = t;
    unparsable_log.flush(t);
    malformed_log.flush(t);
    host_shed_log.flush(t);
    for (auto& tp : transports)
        tp->housekeeping(t);
    constexpr size_t stale_slack = 4096;
    if (timer_due.size() > 2 * timers.size() + stale_slack)
        timer_due.dropStale([this](const due_t& d) { return liveTimer(d); });
    if (tx_due.size() > 2 * txs.size() + stale_slack)
        tx_due.dropStale([this](const due_t& d) { return liveTx(d); });
    for (auto& [id, tx] : txs) {
        // Non-INVITE requests the user never answered would stay for ever.
        if (!tx->client && !tx->invite && !tx->final_sent && !tx->gone && t - tx->created_ms >= cfg.server_gc_ms) {
            LOG(LOGF_GENERAL, LOG_INFO, "SIP stack: dropping unanswered server transaction %d", id);
            killTransaction(*tx, true);
        }
    }
    // Cached blocks that sat unused for the last second go back to malloc.
    block_cache_decay();
    // What a burst of transactions (with their messages) and of
    // done records freed when it ended stays free in the heap, but resident,
    // for the process's life: given back once most of the burst is gone, at
    // most every few seconds.
    done_peak = std::max(done_peak, done.size());
    constexpr size_t tx_burst = 32, done_burst = 2048;
    constexpr int64_t trim_spacing_ms = 5000;
    if (t - last_trim_ms >= trim_spacing_ms && ((tx_peak >= tx_burst && txs.size() <= tx_peak / 4) ||
                                                (done_peak >= done_burst && done.size() <= done_peak / 2))) {
        block_cache_release();
        malloc_trim(0);
        last_trim_ms = t;
        tx_peak = txs.size();
        done_peak = done.size();
    }
    // Under a steady load malloc keeps the pages that each small rise of it
    // left free between live blocks, every thread's arena its own, and the
    // process grew by some kB now and then for hours: given back once a
    // minute (every arena, a millisecond at most for a few MB of heap).
    constexpr int64_t steady_trim_ms = 60000;
    if (t - last_trim_ms >= steady_trim_ms) {
        malloc_trim(0);
        last_trim_ms = t;
    }
}

void Stack::freeGarbage()
{
    for (int id : gone_ids)
        txs.erase(id);
    gone_ids.clear();
}

}  // namespace sipcore
