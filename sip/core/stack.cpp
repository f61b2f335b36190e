#include "sip/core/stack.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <malloc.h>
#include <future>
#include <climits>
#include <netinet/in.h>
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
#include "sip/core/response.h"
#include "sip/core/tcp_transport.h"
#include "sip/core/udp_transport.h"
#include "sip/core/uri.h"

namespace sipcore {

namespace {

// osip's trace set-up is process-wide.
std::mutex& osip_global_lock()
{
    static std::mutex m;
    return m;
}

bool is_reliable(TransportType t) { return t != TransportType::UDP; }

// What the peer's Via says of the transport's reliability, as the peer
// runs its own timers by it.
bool reliable_via(const Message& msg)
{
    const osip_message_t* m = msg.raw();
    const auto* v = m ? static_cast<const osip_via_t*>(osip_list_get(&m->vias, 0)) : nullptr;
    const char* p = v && v->protocol ? v->protocol : "";
    return osip_strcasecmp(p, "TCP") == 0 || osip_strcasecmp(p, "TLS") == 0 || osip_strcasecmp(p, "SCTP") == 0;
}

// The ACK of a non-2xx final response: the INVITE's Request-URI, top Via,
// Routes and credentials, the response's From, To, Call-ID and CSeq number.
Message ack_for(const Message& invite, const Message& response)
{
    const osip_message_t* req = invite.raw();
    const osip_message_t* resp = response.raw();
    if (!req || !resp || !resp->from || !resp->to || !resp->call_id || !resp->cseq || !req->req_uri)
        return {};
    osip_message_t* a = nullptr;
    if (osip_message_init(&a) != 0)
        return {};
    Message ack(a);
    if (osip_from_clone(resp->from, &a->from) != 0 || osip_to_clone(resp->to, &a->to) != 0 ||
        osip_call_id_clone(resp->call_id, &a->call_id) != 0 || osip_cseq_clone(resp->cseq, &a->cseq) != 0 ||
        osip_uri_clone(req->req_uri, &a->req_uri) != 0)
        return {};
    osip_free(a->cseq->method);
    a->cseq->method = osip_strdup("ACK");
    a->sip_method = osip_strdup("ACK");
    a->sip_version = osip_strdup(req->sip_version ? req->sip_version : "SIP/2.0");
    a->status_code = 0;
    if (const auto* v = static_cast<const osip_via_t*>(osip_list_get(&req->vias, 0))) {
        osip_via_t* c = nullptr;
        if (osip_via_clone(v, &c) != 0)
            return {};
        osip_list_add(&a->vias, c, -1);
    }
    for (int i = 0; i < osip_list_size(&req->routes); ++i) {
        osip_route_t* c = nullptr;
        if (osip_route_clone(static_cast<const osip_route_t*>(osip_list_get(&req->routes, i)), &c) != 0)
            return {};
        osip_list_add(&a->routes, c, -1);
    }
    for (const osip_list_t* l : {&req->authorizations, &req->proxy_authorizations})
        for (int i = 0; i < osip_list_size(l); ++i) {
            osip_authorization_t* c = nullptr;
            if (osip_authorization_clone(static_cast<const osip_authorization_t*>(osip_list_get(l, i)), &c) != 0)
                return {};
            osip_list_add(l == &req->authorizations ? &a->authorizations : &a->proxy_authorizations, c, -1);
        }
    return ack;
}

void quiet(const char*, int, osip_trace_level_t, const char*, va_list) {}

}  // namespace

enum class tx_state_t : uint8_t {
    fresh,       // a client's request not sent yet
    calling,     // client: request sent, no answer yet (Trying for non-INVITE)
    proceeding,  // a provisional answer; a server before its final response
    completed,   // final response: absorbing retransmissions
    confirmed,   // INVITE server: the ACK of its non-2xx came
};

struct Stack::tx_t {
    int id = 0;
    bool client = false;
    bool invite = false;
    // By the top Via's transport, as the peer sees it: no retransmission
    // timers, and the absorbing states end at once.
    bool reliable = false;
    tx_state_t state = tx_state_t::fresh;
    peer_t peer;  // server: where the request came from; client: where it goes
    TransportType type = TransportType::UDP;
    int64_t created_ms = 0;
    bool final_sent = false;
    bool gone = false;
    int t1 = 500;         // this transaction's T1
    std::string key;      // in the index
    unsigned gen = 0;     // of the entry in tx_due that counts
    int64_t due_at = LLONG_MAX;
    bool compacting = false;
    // A non-INVITE server transaction answers retransmissions from its last
    // response as sent.
    bool own = false;
    // Answered by the stack itself (481 to a CANCEL that matches nothing):
    // the user never got its id, so it hears nothing more of it.
    bool unseen = false;
    // What is sent again: a client's request (an INVITE client's ACK once
    // completed), an INVITE server's last response, a non-INVITE server's.
    std::string last_text;
    sock_addr_t last_dest;  // non-INVITE server
    via_t last_via;         // INVITE server: its response goes by it again
    // Timers on osip's clock: A, E or G (doubling); B, D, F, H, I, K.
    int64_t resend_at = LLONG_MAX;
    int64_t resend_ms = 0;
    int64_t end_at = LLONG_MAX;
    Message request;  // an INVITE client's, for the ACK of a non-2xx
    std::vector<Message> queued;  // sends asked for while a callback ran
};

struct Stack::pending_2xx_t {
    SharedMessage response;
    std::string text;  // printed once
    peer_t peer;
    std::string call_id;
    int64_t interval = 0;
    int64_t give_up_at = 0;
    int timer = 0;
};

namespace {

int64_t ms_of(const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000; }

std::string pending_key(const std::string& call_id, unsigned cseq, const std::string& to_tag)
{
    return call_id + "|" + std::to_string(cseq) + "|" + to_tag;
}

}  // namespace

Stack::Stack(StackUser* u, stack_config_t config)
    : user(u), cfg(std::move(config)), t1_ms(cfg.t1_ms),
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

// Runs one event of the transactions; what the user asks of transactions
// from the callbacks it gets meanwhile waits until the event is done, each
// transaction's sends in their order.
template <typename F>
void Stack::runEvents(F&& f)
{
    executing = true;
    f();
    for (size_t i = 0; i < dirty.size(); ++i) {
        auto it = txs.find(dirty[i]);
        if (it == txs.end())
            continue;
        tx_t& tx = *it->second;  // entries leave txs only between passes
        for (size_t k = 0; k < tx.queued.size(); ++k)
            if (!tx.gone)
                txEvent(tx, std::move(tx.queued[k]));
        tx.queued.clear();
    }
    dirty.clear();
    executing = false;
}

void Stack::submit(tx_t& tx, Message m)
{
    if (executing) {
        if (tx.queued.empty())
            dirty.push_back(tx.id);
        tx.queued.push_back(std::move(m));
        return;
    }
    runEvents([&] { txEvent(tx, std::move(m)); });
}

// The earliest timer the transaction's state runs, into tx_due.
void Stack::schedule(tx_t& tx)
{
    if (tx.gone)
        return;
    if (tx.client && !tx.invite && tx.state == tx_state_t::completed && !tx.compacting && !tx.key.empty()) {
        tx.compacting = true;
        completing.push_back(tx.id);
    }
    int64_t at = std::min(tx.resend_at, tx.end_at);
    if (at == tx.due_at)
        return;
    tx.due_at = at;
    ++tx.gen;
    if (at != LLONG_MAX)
        tx_due.push(due_t{at, tx.id, tx.gen});
}

bool Stack::liveTx(const due_t& d) const
{
    auto it = txs.find(d.id);
    return it != txs.end() && !it->second->gone && d.gen == it->second->gen;
}

bool Stack::liveTimer(const due_t& d) const
{
    auto it = timers.find(d.id);
    return it != timers.end() && it->second.at == d.at;
}

void Stack::runTxTimers()
{
    int64_t now = osip_ms();
    while (!tx_due.empty() && tx_due.top().at <= now) {
        due_t d = tx_due.top();
        tx_due.pop();
        auto it = txs.find(d.id);
        if (it == txs.end())
            continue;
        tx_t& tx = *it->second;
        if (tx.gone || d.gen != tx.gen)
            continue;
        tx.due_at = LLONG_MAX;
        runEvents([&] { fireTimers(tx, now); });
    }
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
    // What a burst of transactions (with their messages) and of
    // done records freed when it ended stays free in the heap, but resident,
    // for the process's life: given back once most of the burst is gone, at
    // most every few seconds. Under a steady load nothing is given back.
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
}

void Stack::freeGarbage()
{
    for (int id : gone_ids)
        txs.erase(id);
    gone_ids.clear();
}

void Stack::killTransaction(tx_t& tx, bool notify)
{
    if (tx.gone)
        return;
    tx.gone = true;
    gone_ids.push_back(tx.id);
    if (!tx.key.empty()) {
        auto it = index.find(tx.key);
        if (it != index.end() && it->second == tx.id)
            index.erase(it);
    }
    if (notify && !tx.unseen)
        user->onTerminated(tx.id);
}

// A completed non-INVITE transaction becomes a record of its key (and a
// server's final response, over datagrams) until its Timer J or K; the
// transaction ends.
void Stack::compact(tx_t& tx)
{
    if (tx.gone)
        return;
    if (tx.own) {
        if (tx.type == TransportType::UDP && !tx.key.empty() && !tx.last_text.empty())
            done.keep(tx.key, tx.last_text, &tx.last_dest,
                      osip_ms() + (cfg.completed_linger_ms > 0 ? cfg.completed_linger_ms : 64LL * tx.t1));
        killTransaction(tx, true);
        return;
    }
    if (tx.client && !tx.invite && tx.state == tx_state_t::completed) {
        // Until Timer K only retransmissions of the final response come,
        // and they are dropped: a key is enough for that, not the whole
        // transaction with its request.
        done.keep(tx.key, {}, nullptr, tx.end_at);
        killTransaction(tx, true);
    }
}

void Stack::expireDone()
{
    if (!done.empty())
        done.expire(osip_ms());
}

// A retransmitted request of a completed transaction: its final response
// again. A retransmitted response of a completed client transaction: nothing.
bool Stack::absorb(const std::string& key)
{
    const DoneRecords::record_t* r = done.find(key);
    if (!r || r->until() <= osip_ms())
        return false;
    std::string text = r->text();
    if (text.empty())
        return true;
    int used = 0;
    transmit(text, TransportType::UDP, done.destination(*r), 0, &used);
    return true;
}

// The key a message is matched to its transaction by: the top Via's branch
// (RFC 3261), or for a request whose branch lacks the magic cookie the
// RFC 2543 fields. An ACK matches its INVITE; "" matches nothing.
std::string Stack::matchKey(const Message& msg, bool request) const
{
    // read where osip keeps them: every datagram is matched
    const osip_message_t* m = msg.raw();
    const osip_via_t* v = m ? static_cast<const osip_via_t*>(osip_list_get(&m->vias, 0)) : nullptr;
    const char* branch = "";
    if (v) {
        osip_generic_param_t* p = nullptr;
        if (osip_via_param_get_byname(const_cast<osip_via_t*>(v), const_cast<char*>("branch"), &p) == 0 && p &&
            p->gvalue)
            branch = p->gvalue;
    }
    const char* cseq_method = m && m->cseq && m->cseq->method ? m->cseq->method : "";
    std::string key;
    key.reserve(128);
    if (!request) {
        if (!*branch)
            return key;
        return key.append("C|").append(branch).append("|").append(cseq_method);
    }
    const char* method = m->sip_method ? m->sip_method : "";
    if (strcmp(method, "ACK") == 0)
        method = "INVITE";
    char port[16];
    auto port_end = std::to_chars(port, port + sizeof port, v && v->port ? std::max(port_number(v->port), 0) : 0).ptr;
    const char* host = v && v->host ? v->host : "";
    if (strncmp(branch, "z9hG4bK", 7) == 0) {
        key.append("S|").append(branch).append("|").append(host).append(":");
        return key.append(port, port_end).append("|").append(method);
    }
    std::string sent_by = std::string(host) + ":" + std::string(port, port_end);
    return "O|" + msg.callId() + "|" + std::to_string(msg.cseq()) + "|" + msg.fromTag() + "|" +
           msg.requestUri().toString() + "|" + sent_by + "|" + branch + "|" + method;
}

void Stack::queueDelay(int64_t ms)
{
    int64_t now = nowMs();
    intake_delay_ms = ms;
    // One stall (the process descheduled, a slow disk) makes one late batch;
    // only a queue that stays behind is overload. A late batch after a quiet
    // spell starts a new stretch.
    if (ms <= cfg.overload_delay_ms)
        late_since_ms = -1;
    else if (late_since_ms < 0 || now - last_intake_ms > cfg.overload_delay_ms)
        late_since_ms = now;
    last_intake_ms = now;
}

bool Stack::overloaded()
{
    return cfg.overload_delay_ms > 0 && late_since_ms >= 0 && nowMs() - late_since_ms >= cfg.overload_delay_ms;
}

void Stack::shed(const Message& request, const peer_t& from)
{
    Message r = make_response(request, 503, {.reason = "", .to_tag = "", .server = "", .copy_record_route = false});
    r.addHeader("Retry-After", std::to_string(cfg.retry_after_s));
    sendResponseNow(r, from);
    if (++shed_count == 1 || nowMs() - shed_logged_ms >= 10000) {
        LOG(LOGF_GENERAL, LOG_WARNING, "SIP stack: overloaded (requests waited %lld ms): %lu new requests refused",
            static_cast<long long>(intake_delay_ms), shed_count);
        shed_logged_ms = nowMs();
    }
}

// ---- transports ----

int Stack::addTransport(TransportType type, const std::string& ip, int port, const tls_options_t* tls)
{
    return call([&] {
        int error = 0;
        std::unique_ptr<Transport> t;
        if (type == TransportType::UDP)
            t = UdpTransport::open(this, ip, port, &error);
        else
            t = TcpTransport::open(this, type, ip, port, tls, &error, cfg.idle_connection_ms);
        if (!t)
            return error ? error : -EINVAL;
        t->transport_id = ++next_transport;
        transports.push_back(std::move(t));
        return next_transport;
    });
}

sock_addr_t Stack::localAddress(int transport_id)
{
    sock_addr_t r;
    call([&] {
        for (auto& t : transports)
            if (t->id() == transport_id)
                r = t->local();
        return 0;
    });
    return r;
}

size_t Stack::connectionCount(int transport_id)
{
    size_t n = 0;
    call([&] {
        for (auto& t : transports)
            if (t->id() == transport_id)
                n = t->connectionCount();
        return 0;
    });
    return n;
}

int Stack::setReceiveBuffer(int transport_id, int bytes)
{
    return call([&] {
        for (auto& t : transports)
            if (t->id() == transport_id)
                return t->setReceiveBuffer(bytes);
        return -6;
    });
}

Transport* Stack::pickTransport(TransportType type, int family)
{
    for (auto& t : transports)
        if (t->type() == type && t->local().family() == family)
            return t.get();
    return nullptr;
}

int Stack::transmit(const std::string& text, TransportType type, const sock_addr_t& dest, int connection_id,
                    int* used_connection)
{
    Transport* t = pickTransport(type, dest.family());
    if (!t) {
        LOG(LOGF_GENERAL, LOG_WARNING, "SIP stack: no %s transport for %s", transport_name(type), dest.key().c_str());
        return -ENETUNREACH;
    }
    return t->send(text, dest, connection_id, used_connection);
}

std::string Stack::localHostFor(Transport* t, const sock_addr_t& dest)
{
    std::string ip = t->local().ip();
    if (ip != "0.0.0.0" && ip != "::")
        return t->local().family() == AF_INET6 ? "[" + ip + "]" : ip;
    // Bound to every address: the one the kernel would use for dest. Asking
    // costs a socket and a route lookup, and a proxy asks for every ACK it
    // passes on: the answer is kept for a second.
    std::string key = dest.ip();
    int64_t now = nowMs();
    auto [it, fresh] = local_for.try_emplace(key);
    if (fresh || now - it->second.at >= 1000) {
        if (fresh && local_for.size() > 256) {
            local_for.clear();
            it = local_for.try_emplace(key).first;
        }
        int fd = socket(dest.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sock_addr_t src;
        src.len = sizeof src.ss;
        if (fd >= 0 && connect(fd, dest.sa(), dest.len) == 0 && getsockname(fd, src.sa(), &src.len) == 0)
            ip = src.ip();
        if (fd >= 0)
            close(fd);
        it->second.at = now;
        it->second.host = dest.family() == AF_INET6 ? "[" + ip + "]" : ip;
    }
    return it->second.host;
}

void Stack::connectionFailed(int connection_id, int error)
{
    for (auto& [id, tx] : txs) {
        if (tx->gone || tx->peer.connection_id != connection_id)
            continue;
        if (tx->client) {
            user->onTransportError(tx->id, error);
            killTransaction(*tx, true);
        } else {
            // The response may still go back by Via on a new connection.
            tx->peer.connection_id = 0;
        }
    }
}

// ---- receiving ----

void Stack::received(const char* buf, size_t len, const peer_t& from)
{
    size_t mlen = len;
    bool framed = frame_datagram(buf, len, &mlen) == 0;
    std::string why;
    Message msg = Message::parse(buf, framed ? mlen : len, &why);
    if (!msg) {
        if (unparsable_log.allow(nowMs()))
            LOG(LOGF_GENERAL, LOG_DEBUG, "SIP stack: dropped %zu bytes from %s: %s", len, from.addr.key().c_str(),
                why.c_str());
        return;
    }
    bool sound = framed && intake_sound(msg, buf, mlen, &why);
    if (!sound) {
        if (!framed)
            why = "body shorter than Content-Length";
        bool say = malformed_log.allow(nowMs());
        if (say)
            LOG(LOGF_GENERAL, LOG_INFO, "SIP stack: malformed %s from %s: %s", msg.isRequest() ? "request" : "response",
                from.addr.key().c_str(), why.c_str());
        // A request we can answer gets a 400; anything else is dropped.
        if (msg.isRequest() && msg.method() != "ACK" && msg.viaCount() > 0 && msg.from() && msg.to() &&
            !msg.callId().empty() && msg.cseq() > 0) {
            msg.fixTopVia(from.addr.ip(), from.addr.port());
            msg.makeAnswerable();
            Message answer = make_response(msg, 400, {.reason = why.empty() ? "Bad Request" : "Bad Request - " + why,
                                                      .to_tag = "", .server = "", .copy_record_route = false});
            // what the peer wrote may still print as text nobody reads back
            // (a blank Via host): better no answer than that one
            std::string text = answer.toString();
            if (Message::parse(text))
                sendResponseNow(answer, from);
            else if (say)
                LOG(LOGF_GENERAL, LOG_INFO, "SIP stack: request from %s left unanswered: its 400 would not parse",
                    from.addr.key().c_str());
        }
        return;
    }
    bool request = msg.isRequest();
    if (request)
        msg.fixTopVia(from.addr.ip(), from.addr.port());
    // flags: some are tested after the message has been handed on
    const std::string_view method = msg.method();
    const bool ack = method == "ACK", cancel = method == "CANCEL", invite = method == "INVITE";
    std::string key = matchKey(msg, request);

    if (!key.empty()) {
        auto hit = index.find(key);
        if (hit != index.end()) {
            auto t = txs.find(hit->second);
            if (t != txs.end() && !t->second->gone && t->second->own) {
                tx_t& tx = *t->second;
                if (!tx.last_text.empty() && tx.type == TransportType::UDP) {
                    int used = 0;
                    transmit(tx.last_text, tx.type, tx.last_dest, tx.peer.connection_id, &used);
                }
                return;
            }
            if (t != txs.end() && !t->second->gone) {
                // a retransmission, an ACK or a response for a transaction we hold
                tx_t& tx = *t->second;
                runEvents([&] {
                    if (request)
                        serverReceived(tx, msg);
                    else
                        clientReceived(tx, std::move(msg));
                });
                return;
            }
        }
        if (!ack && absorb(key))
            return;
    }

    if (!request) {
        user->onStrayResponse(std::move(msg), from);
        return;
    }
    if (ack) {
        handleAck(std::move(msg), from);
        return;
    }

    request_info_t info;
    info.from = from;
    if (!cancel) {
        // Past capacity new work is refused cheaply; requests within a dialog
        // (BYE, re-INVITE) still end or keep what was accepted.
        if (from.transport == TransportType::UDP && overloaded() && msg.toTag().empty()) {
            shed(msg, from);
            return;
        }
        if (user->onStatelessRequest(msg, info))
            return;
    }

    auto tx = std::make_unique<tx_t>();
    tx->id = ++next_tid;
    if (next_tid == 0x7fffffff)
        next_tid = 0;
    tx->own = !invite;
    tx->invite = !tx->own;
    tx->reliable = reliable_via(msg);
    tx->peer = from;
    tx->type = from.transport;
    tx->created_ms = nowMs();
    tx->t1 = t1_ms.load();
    tx->key = key;
    index[key] = tx->id;
    tx_t& ref = *tx;
    txs[tx->id] = std::move(tx);
    tx_peak = std::max(tx_peak, txs.size());
    if (ref.own) {
        deliverMessage(ref, std::move(msg));
        return;
    }
    runEvents([&] {
        ref.state = tx_state_t::proceeding;
        deliverMessage(ref, std::move(msg));
    });
}

void Stack::deliverMessage(tx_t& tx, Message copy)
{
    request_info_t info;
    info.from = tx.peer;
    if (copy.method() == "CANCEL") {
        // The INVITE's key: a CANCEL carries its Via, Call-ID, CSeq number,
        // From tag and Request-URI.
        std::string k = tx.key;
        size_t bar = k.rfind('|');
        if (bar != std::string::npos) {
            auto hit = index.find(k.substr(0, bar + 1) + "INVITE");
            if (hit != index.end()) {
                auto other = txs.find(hit->second);
                if (other != txs.end() && !other->second->gone && !other->second->client && other->second->invite)
                    info.cancels = hit->second;
            }
        }
        if (!info.cancels && cfg.answer_unmatched_cancel) {
            tx.unseen = true;
            sendResponse(tx.id, make_response(copy, 481));
            return;
        }
    }
    // The 100 is printed from the request without building it as a message,
    // and sent once the user has seen the request: after what the user sent
    // at once, before what it queued, where a queued answer went.
    std::string trying;
    via_t trying_via;
    if (tx.invite && cfg.auto_trying) {
        trying = response_text(copy, 100);
        trying_via = copy.via();
    }
    user->onRequest(tx.id, std::move(copy), info);
    if (!trying.empty() && !tx.gone && tx.state == tx_state_t::proceeding) {
        sending_late = true;
        serverSendText(tx, 100, std::move(trying), std::move(trying_via));
        sending_late = false;
    }
}

void Stack::handleAck(Message ack, const peer_t& from)
{
    if (!pending_2xx.empty()) {
        auto it = pending_2xx.find(pending_key(ack.callId(), ack.cseq(), ack.toTag()));
        if (it != pending_2xx.end()) {
            timers.erase(it->second->timer);
            pending_2xx.erase(it);
        }
    }
    user->onAck(std::move(ack), from);
}

// ---- transaction state machines ----

// Sends for tx: the transports hold a send they cannot make at once for its
// transaction (heldSendFailed).
int Stack::sendTx(tx_t& tx, const std::string& text)
{
    struct sending_t {
        int& tid;
        ~sending_t() { tid = 0; }
    } sending{sending_tid};
    sending_tid = tx.id;
    if (tx.client) {
        int used = 0;
        int rc = transmit(text, tx.type, tx.peer.addr, tx.peer.connection_id, &used);
        if (rc == 0)
            tx.peer.connection_id = used;
        return rc;
    }
    return sendResponseText(text, tx.last_via, tx.peer);
}

// A send that failed ends the transaction; the user hears -1 as before.
void Stack::failTx(tx_t& tx)
{
    if (tx.gone)
        return;
    if (!tx.unseen)
        user->onTransportError(tx.id, -1);
    killTransaction(tx, true);
}

void Stack::txEvent(tx_t& tx, Message m)
{
    if (tx.client)
        clientSend(tx, std::move(m));
    else
        serverSend(tx, std::move(m));
}

void Stack::clientSend(tx_t& tx, Message request)
{
    if (tx.state != tx_state_t::fresh)
        return;
    std::string text = request.toString();
    if (text.empty() || sendTx(tx, text) != 0) {
        failTx(tx);
        return;
    }
    int64_t now = osip_ms();
    tx.last_text = std::move(text);
    if (tx.invite)
        tx.request = std::move(request);
    tx.state = tx_state_t::calling;
    if (!tx.reliable) {
        tx.resend_ms = tx.t1;  // Timer A or E
        tx.resend_at = now + tx.t1;
    }
    tx.end_at = now + 64LL * tx.t1;  // Timer B or F
    schedule(tx);
}

void Stack::clientReceived(tx_t& tx, Message response)
{
    if (tx.state == tx_state_t::fresh)
        return;
    int code = response.statusCode();
    int64_t now = osip_ms();
    if (tx.state == tx_state_t::completed) {
        // A final response again: an INVITE's ACK again, nothing for the user.
        if (tx.invite && code >= 300 && sendTx(tx, tx.last_text) != 0)
            failTx(tx);
        return;
    }
    if (code < 200) {
        user->onResponse(tx.id, std::move(response));
        if (tx.gone)
            return;
        tx.state = tx_state_t::proceeding;
        if (tx.invite) {
            tx.resend_at = LLONG_MAX;
            tx.end_at = LLONG_MAX;  // Timer C is the user's
        } else if (!tx.reliable) {
            tx.resend_ms = cfg.t2_ms;
            tx.resend_at = now + cfg.t2_ms;
        }
        schedule(tx);
        return;
    }
    if (tx.invite && code < 300) {
        user->onResponse(tx.id, std::move(response));
        killTransaction(tx, true);
        return;
    }
    if (tx.invite) {
        Message ack = ack_for(tx.request, response);
        std::string text = ack ? ack.toString() : std::string();
        if (text.empty() || sendTx(tx, text) != 0) {
            failTx(tx);
            return;
        }
        tx.last_text = std::move(text);
        tx.request = Message();
    } else {
        tx.last_text.clear();
    }
    user->onResponse(tx.id, std::move(response));
    if (tx.gone)
        return;
    tx.state = tx_state_t::completed;
    tx.resend_at = LLONG_MAX;
    // Timer D, K: absorbs retransmissions of the final response.
    constexpr int64_t timer_d_ms = 32000;
    tx.end_at = now + (tx.reliable ? 0 : tx.invite ? timer_d_ms : cfg.t4_ms);
    schedule(tx);
}

void Stack::serverSend(tx_t& tx, Message response)
{
    if (tx.state != tx_state_t::proceeding)
        return;
    serverSendText(tx, response.statusCode(), response.toString(), response.via());
}

void Stack::serverSendText(tx_t& tx, int code, std::string text, via_t via)
{
    tx.last_via = std::move(via);
    if (text.empty() || sendTx(tx, text) != 0) {
        failTx(tx);
        return;
    }
    if (code >= 200 && code < 300) {
        killTransaction(tx, true);  // the 2xx is the user's to send again
        return;
    }
    tx.last_text = std::move(text);
    if (code < 200)
        return;
    int64_t now = osip_ms();
    tx.state = tx_state_t::completed;
    if (!tx.reliable) {
        tx.resend_ms = tx.t1;  // Timer G
        tx.resend_at = now + tx.t1;
    }
    tx.end_at = now + 64LL * tx.t1;  // Timer H
    schedule(tx);
}

// An INVITE again or an ACK, matched to an INVITE server transaction.
void Stack::serverReceived(tx_t& tx, const Message& request)
{
    if (request.method() == "ACK") {
        // The ACK of our non-2xx; each one starts Timer I again.
        if (tx.state != tx_state_t::completed && tx.state != tx_state_t::confirmed)
            return;
        tx.state = tx_state_t::confirmed;
        tx.resend_at = LLONG_MAX;
        tx.end_at = osip_ms() + (tx.reliable ? 0 : cfg.t4_ms);
        schedule(tx);
        return;
    }
    if ((tx.state == tx_state_t::proceeding || tx.state == tx_state_t::completed) && !tx.last_text.empty() &&
        sendTx(tx, tx.last_text) != 0)
        failTx(tx);
}

void Stack::fireTimers(tx_t& tx, int64_t now)
{
    // The time-out before the resend.
    if (tx.end_at <= now) {
        tx.end_at = LLONG_MAX;
        if (tx.client && tx.state != tx_state_t::completed)
            user->onTimeout(tx.id);  // B, F
        killTransaction(tx, true);
        return;
    }
    if (tx.resend_at <= now) {
        if (tx.client && tx.invite)
            tx.resend_ms *= 2;  // Timer A doubles without bound: B ends it
        else if (tx.client && tx.state == tx_state_t::proceeding)
            tx.resend_ms = cfg.t2_ms;
        else
            tx.resend_ms = std::min<int64_t>(tx.resend_ms * 2, cfg.t2_ms);
        tx.resend_at = now + tx.resend_ms;
        if (sendTx(tx, tx.last_text) != 0) {
            failTx(tx);
            return;
        }
    }
    schedule(tx);
}

// What a send that failed at once would have done: the error reported, the
// transaction ended.
void Stack::heldSendFailed(int tid, int error)
{
    auto it = txs.find(tid);
    if (it == txs.end() || it->second->gone)
        return;
    tx_t& tx = *it->second;  // entries leave txs only between passes
    if (!tx.unseen)
        user->onTransportError(tid, error);
    killTransaction(tx, true);
}

// ---- sending ----

int Stack::abandon(int tid)
{
    return call([this, tid] {
        auto it = txs.find(tid);
        if (it == txs.end() || it->second->gone || !it->second->client)
            return -6;
        user->onTimeout(tid);
        // the user may have ended it from onTimeout
        it = txs.find(tid);
        if (it != txs.end())
            killTransaction(*it->second, true);
        return 0;
    });
}

// Responses go back on the connection the request came in on while it is
// open, else by Via: received (or sent-by) and rport (or port).
int Stack::sendResponseNow(const Message& response, const peer_t& peer, std::string* printed, sock_addr_t* dest_out)
{
    std::string own;
    std::string& text = printed ? *printed : own;
    // cb_send printed it already.
    if (text.empty())
        text = response.toString();
    if (text.empty())
        return -EINVAL;
    return sendResponseText(text, response.via(), peer, dest_out);
}

int Stack::sendResponseText(const std::string& text, const via_t& v, const peer_t& peer, sock_addr_t* dest_out)
{
    TransportType type = peer.transport;
    if (!v.protocol.empty())
        transport_from_name(v.protocol, &type);
    if (is_reliable(type) && peer.connection_id) {
        int used = 0;
        if (transmit(text, type, peer.addr, peer.connection_id, &used) == 0)
            return 0;
    }
    std::string host = !v.received.empty() ? v.received : v.host;
    int port = v.rport > 0 ? v.rport : (v.port > 0 ? v.port : transport_default_port(type));
    sock_addr_t dest = make_addr(host, port);
    if (!dest.valid()) {
        // A name in sent-by without received: answer where the request came from.
        dest = peer.addr;
    }
    int used = 0;
    if (dest_out)
        *dest_out = dest;
    return transmit(text, type, dest, 0, &used);
}

void Stack::nextHop(const Message& msg, const send_options_t& o, std::string* host, int* port,
                    TransportType* type) const
{
    if (!o.host.empty()) {
        *host = o.host;
        *type = o.transport.value_or(TransportType::UDP);
        *port = o.port > 0 ? o.port : transport_default_port(*type);
        return;
    }
    auto route = msg.nameAddrInPlace("Route");
    auto target = route ? route->uriInPlace() : msg.requestUriInPlace();
    *host = target->host();
    *type = o.transport.value_or(target->transport());
    std::string maddr = target->param("maddr");
    if (!maddr.empty())
        *host = maddr;
    *port = target->port() > 0 ? target->port() : transport_default_port(*type);
    if (target->port() < 0)
        host->clear();  // a port that is no port: nowhere to send
}

int Stack::sendRequest(Message request, const send_options_t& options)
{
    if (!request || !request.isRequest() || request.method() == "ACK" || !request.fromInPlace() || !request.toInPlace() ||
        request.callId().empty() || request.cseq() == 0)
        return -2;
    auto shared = std::make_shared<Message>(std::move(request));
    return call([this, shared, options] {
        int tid = ++next_tid;
        if (next_tid == 0x7fffffff)
            next_tid = 0;
        std::string host;
        int port = 0;
        TransportType type = TransportType::UDP;
        nextHop(*shared, options, &host, &port, &type);
        auto tx = std::make_unique<tx_t>();
        tx->id = tid;
        tx->client = true;
        tx->invite = shared->method() == "INVITE";
        tx->type = type;
        tx->peer.transport = type;
        tx->peer.connection_id = options.connection_id;
        tx->created_ms = nowMs();
        txs[tid] = std::move(tx);
        tx_peak = std::max(tx_peak, txs.size());
        bool push = options.push_via || shared->viaCount() == 0;
        resolv->resolve(host, port, [this, tid, shared, type, push](int error, std::vector<sock_addr_t> addrs) {
            auto it = txs.find(tid);
            if (it == txs.end() || it->second->gone)
                return;
            tx_t& tx = *it->second;
            Transport* t = nullptr;
            sock_addr_t dest;
            for (const auto& a : addrs)
                if ((t = pickTransport(type, a.family()))) {
                    dest = a;
                    break;
                }
            if (error || !t) {
                user->onTransportError(tid, error ? error : -ENETUNREACH);
                killTransaction(tx, true);
                return;
            }
            tx.peer.addr = dest;
            tx.peer.transport_id = t->id();
            if (push) {
                std::string via = std::string("SIP/2.0/") + transport_name(type) + " " + localHostFor(t, dest) +
                                  ":" + std::to_string(t->local().port()) + ";branch=" + new_branch() + ";rport";
                shared->pushVia(via);
            }
            tx.t1 = t1_ms.load();
            tx.reliable = reliable_via(*shared);
            tx.key = "C|" + shared->topBranch() + "|";
            tx.key += shared->method();
            index[tx.key] = tid;
            submit(tx, std::move(*shared));
        });
        return tid;
    });
}

int Stack::sendResponse(int tid, Message response, bool retransmit_2xx, SharedMessage kept)
{
    if (!response || response.isRequest())
        return -2;
    auto shared = std::make_shared<Message>(std::move(response));
    return call([this, tid, shared, retransmit_2xx, kept = std::move(kept)] {
        auto it = txs.find(tid);
        if (it == txs.end() || it->second->gone)
            return -6;
        tx_t& tx = *it->second;
        if (tx.client || tx.final_sent)
            return -3;
        int code = shared->statusCode();
        if (code < 100 || code > 699)
            return -2;
        if (code >= 200)
            tx.final_sent = true;
        if (tx.own) {
            std::string text;
            sock_addr_t dest;
            sending_tid = tx.id;
            int rc = sendResponseNow(*shared, tx.peer, &text, &dest);
            sending_tid = 0;
            if (text.empty())
                return -2;
            if (rc != 0) {
                if (!tx.unseen)
                    user->onTransportError(tx.id, rc);
                killTransaction(tx, true);
                return 0;
            }
            tx.last_text = std::move(text);
            tx.last_dest = dest;
            // Ends from the loop, not inside the user's call.
            if (code >= 200 && !tx.compacting) {
                tx.compacting = true;
                completing.push_back(tx.id);
            }
            return 0;
        }
        if (retransmit_2xx && tx.invite && code < 300) {
            auto p = std::make_unique<pending_2xx_t>();
            p->response = kept ? kept : SharedMessage(shared->clone());
            p->peer = tx.peer;
            p->call_id = shared->callId();
            p->interval = t1_ms.load();
            int64_t t = nowMs();
            p->give_up_at = t + 64LL * t1_ms.load();
            std::string k = pending_key(p->call_id, shared->cseq(), shared->toTag());
            p->timer = addTimer(std::min(t + p->interval, p->give_up_at), [this, k] { retransmit2xx(k); });
            auto& slot = pending_2xx[k];
            if (slot)
                timers.erase(slot->timer);
            slot = std::move(p);
        }
        submit(tx, std::move(*shared));
        return 0;
    });
}

void Stack::retransmit2xx(const std::string& key)
{
    auto it = pending_2xx.find(key);
    if (it == pending_2xx.end())
        return;
    pending_2xx_t& p = *it->second;
    int64_t t = nowMs();
    if (t >= p.give_up_at) {
        LOG(LOGF_GENERAL, LOG_INFO, "SIP stack: no ACK for the 2xx of Call-ID %s", log_safe_text(p.call_id).c_str());
        Message r = p.response.clone();
        pending_2xx.erase(it);
        user->onAckTimeout(std::move(r));
        return;
    }
    sendResponseNow(p.response, p.peer, &p.text);
    p.interval = std::min<int64_t>(p.interval * 2, cfg.t2_ms);
    p.timer = addTimer(std::min(t + p.interval, p.give_up_at), [this, key] { retransmit2xx(key); });
}

int Stack::sendStatelessResponse(Message response, const peer_t& from)
{
    if (!response || response.isRequest() || response.viaCount() == 0)
        return -2;
    auto shared = std::make_shared<Message>(std::move(response));
    return call([this, shared, from] { return sendResponseNow(*shared, from); });
}

int Stack::sendStatelessResponse(std::string text, const Message& request, const peer_t& from)
{
    if (text.empty() || !request.isRequest() || request.viaCount() == 0)
        return -2;
    via_t v = request.via();
    if (onStackThread())
        return sendResponseText(text, v, from);
    auto shared = std::make_shared<std::string>(std::move(text));
    return call([this, shared, v, from] { return sendResponseText(*shared, v, from); });
}

int Stack::sendStateless(Message message, const send_options_t& options)
{
    if (!message)
        return -2;
    auto shared = std::make_shared<Message>(std::move(message));
    return call([this, shared, options] {
        if (shared->isResponse()) {
            peer_t peer;
            peer.connection_id = options.connection_id;
            via_t v = shared->via();
            if (v.protocol.empty())
                return -2;
            transport_from_name(v.protocol, &peer.transport);
            return sendResponseNow(*shared, peer);
        }
        std::string host;
        int port = 0;
        TransportType type = TransportType::UDP;
        nextHop(*shared, options, &host, &port, &type);
        bool push = options.push_via || shared->viaCount() == 0;
        int connection = options.connection_id;
        resolv->resolve(host, port, [this, shared, type, push, connection](int error, std::vector<sock_addr_t> addrs) {
            for (const auto& a : addrs)
                if (Transport* t = pickTransport(type, a.family())) {
                    if (push)
                        shared->pushVia(std::string("SIP/2.0/") + transport_name(type) + " " + localHostFor(t, a) +
                                        ":" + std::to_string(t->local().port()) + ";branch=" + new_branch() + ";rport");
                    int used = 0;
                    transmit(shared->toString(), type, a, connection, &used);
                    return;
                }
            LOG(LOGF_GENERAL, LOG_WARNING, "SIP stack: stateless %s not sent (error %d)",
                log_safe_text(shared->method()).c_str(), error);
        });
        return 0;
    });
}

}  // namespace sipcore
