// One SIP stack: transports, the four transaction state machines (osip2
// parses and prints) and the user's callbacks, all on one stack thread.
// Calls from other threads are posted to that thread, which wakes at once;
// the caller waits for the result.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/log_rate.h"
#include "sip/core/done_records.h"
#include "sip/core/host_shares.h"
#include "sip/core/message.h"
#include "sip/core/stream_budget.h"
#include "sip/core/transport.h"

namespace sipcore {

class Resolver;
struct tls_options_t;

struct stack_config_t {
    int t1_ms = 500;
    int t2_ms = 4000;
    int t4_ms = 5000;
    bool auto_trying = true;            // 100 Trying to every INVITE before the user sees it
    bool answer_unmatched_cancel = true;  // 481 to a CANCEL that matches no INVITE
    int64_t server_gc_ms = 64000;       // unanswered non-INVITE server transactions are dropped then
    // How long a completed non-INVITE server transaction answers
    // retransmissions with its final response; 0: 64*T1 (Timer J).
    int64_t completed_linger_ms = 0;
    int64_t idle_connection_ms = 300000;  // stream connections with no traffic are closed then
    stream_limits_t streams;              // what stream connections may take
    // Once datagrams have kept waiting longer than this in the socket's queue
    // for this long, new requests get 503 with Retry-After (no transaction);
    // retransmissions of accepted ones are still absorbed. 0: never.
    int overload_delay_ms = 300;
    // Transactions the hosts on the network may hold together (their
    // requests' and those sent for them) before a host that holds its share
    // of them gets 503 with Retry-After for new requests, over any
    // transport. What the board sends itself (from loopback, or from the
    // address it comes to) is not counted. 0: no bound.
    size_t host_budget = 1024;
    int retry_after_s = 5;
    std::function<int64_t()> clock_ms;  // the stack's own timers; monotonic by default
    const char* thread_name = "sip-stack";  // at most 15 characters (ps, top, perf)
};

struct request_info_t {
    peer_t from;
    int cancels = 0;  // for a CANCEL: the INVITE server transaction it matches
};

// Callbacks, all on the stack thread. Messages are the user's own copies.
class StackUser {
public:
    virtual ~StackUser() = default;
    // A new server transaction (retransmissions are absorbed).
    virtual void onRequest(int tid, Message request, const request_info_t& info) = 0;
    // A new request (not ACK or CANCEL) before a transaction is made for it.
    // Returning true takes it out of the transaction layer: no transaction,
    // no 100 Trying; the user answers with Stack::sendStatelessResponse (or
    // not at all), and its retransmissions come here again. The request may
    // be moved from only when returning true.
    virtual bool onStatelessRequest(Message& /*request*/, const request_info_t& /*info*/) { return false; }
    // A response on a client transaction.
    virtual void onResponse(int tid, Message response) = 0;
    // An ACK outside any transaction (the ACK of a 2xx).
    virtual void onAck(Message /*ack*/, const peer_t& /*from*/) {}
    // A response matching no transaction (a retransmitted 2xx to INVITE).
    virtual void onStrayResponse(Message /*response*/, const peer_t& /*from*/) {}
    virtual void onTimeout(int /*tid*/) {}
    virtual void onTransportError(int /*tid*/, int /*error*/) {}
    // The transaction is gone; its tid is not used again.
    virtual void onTerminated(int /*tid*/) {}
    // A 2xx sent with retransmission gave up without an ACK.
    virtual void onAckTimeout(Message /*response*/) {}
};

struct send_options_t {
    // Next hop; by default the first Route, else the Request-URI.
    std::string host;
    int port = 0;
    std::optional<TransportType> transport;
    bool push_via = false;  // a Via is pushed anyway when the request has none
    int connection_id = 0;  // stream connection to prefer
    // The server transaction this request is sent for (a proxy's branch):
    // the host that sent that one holds this one too.
    int for_tid = 0;
};

class Stack : public TransportHost {
public:
    explicit Stack(StackUser* user, stack_config_t config = {});
    ~Stack() override;
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // Runs the stack thread. Without it, the owner drives runOnce().
    void start();
    void stop();
    // One round: posted calls, I/O (waiting up to max_wait_ms), timers.
    // False when no call was posted and nothing was readable.
    bool runOnce(int max_wait_ms);
    bool onStackThread() const;

    // Transports; the id (>0) or -errno. Listen failures are returned, never thrown.
    int addTransport(TransportType type, const std::string& ip, int port, const tls_options_t* tls = nullptr);
    sock_addr_t localAddress(int transport_id);
    size_t connectionCount(int transport_id);
    // Receive buffer of a transport's socket: 0, -6 unknown transport, or -errno.
    int setReceiveBuffer(int transport_id, int bytes);

    // A client transaction; its tid (>0) or <0. Failures after this returns
    // arrive as onTransportError/onTimeout.
    int sendRequest(Message request, const send_options_t& options = {});
    // A response on a server transaction: 0, -6 unknown tid, -3 not a server
    // transaction or already answered with a final response, -2 bad message.
    // retransmit_2xx: a 2xx to INVITE is re-sent until its ACK arrives; from
    // kept when given (the caller's unchanged copy of it), else from a copy.
    int sendResponse(int tid, Message response, bool retransmit_2xx = false, SharedMessage kept = {});
    // Ends client transaction tid now, reported as timed out (onTimeout, then
    // onTerminated): an INVITE whose CANCEL got no final answer in 64*T1.
    // 0 or -6 unknown (or not a client transaction).
    int abandon(int tid);
    // Outside any transaction: an ACK for a 2xx, or a response forwarded by Via.
    int sendStateless(Message message, const send_options_t& options = {});
    // The answer to a request taken by onStatelessRequest: back on the stream
    // connection it came in on while open, else by its top Via. 0, -2 bad
    // message, or -errno.
    int sendStatelessResponse(Message response, const peer_t& from);
    // The same for a response given as its wire text (see response_text),
    // whose Vias are request's.
    int sendStatelessResponse(std::string text, const Message& request, const peer_t& from);

    // T1 for transactions created from now on.
    void setT1(int ms);
    int t1() const { return t1_ms.load(); }

    // Timers on the stack's clock; callbacks run on the stack thread.
    int startTimer(int64_t delay_ms, std::function<void()> fn);
    void cancelTimer(int id);

    void post(std::function<void()> fn);
    // Runs fn on the stack thread and returns its result.
    int call(const std::function<int()>& fn);

    // The resolver, for users that look names up themselves.
    Resolver& resolver() { return *resolv; }

    // TransportHost
    void watch(int fd, short events, std::function<void(short)> cb) override;
    void unwatch(int fd) override;
    void received(const char* buf, size_t len, const peer_t& from) override;
    void unframed(const char* head, size_t len, const std::string& why, const peer_t& from) override;
    void queueDelay(int64_t ms) override;
    void connectionFailed(int connection_id, int error) override;
    int sendingFor() const override { return sending_tid; }
    bool sendingLate() const override { return sending_late; }
    void heldSendFailed(int tid, int error) override;
    int64_t nowMs() override;

private:
    struct tx_t;
    struct pending_2xx_t;
    struct due_t {
        int64_t at;
        int id;
        unsigned gen;
        bool operator>(const due_t& o) const { return at != o.at ? at > o.at : id > o.id; }
    };
    // Entries of cancelled timers and of rescheduled or ended transactions
    // stay until their time; dropStale takes them out once they outnumber
    // the rest (every answered call cancels a Timer C of three minutes).
    struct due_queue_t : std::priority_queue<due_t, std::vector<due_t>, std::greater<due_t>> {
        template <typename Live>
        void dropStale(Live live)
        {
            std::erase_if(c, [&live](const due_t& d) { return !live(d); });
            std::make_heap(c.begin(), c.end(), comp);
            c.shrink_to_fit();
        }
    };
    struct io_t {
        short events;
        std::function<void(short)> cb;
    };
    // epoll's interest set follows ios; a pass costs one epoll_wait however
    // many fds are watched.
    int poll_fd = -1;

    // ---- stack.cpp ----
    static int64_t osip_ms();  // transactions' timers run on osip's clock (fuzzers replace it)
    // Runs what was posted; false when nothing was.
    bool runTasks();
    bool liveTimer(const due_t& d) const;
    void runTimers();
    int addTimer(int64_t at, std::function<void()> fn);
    void collect();
    void freeGarbage();

    // ---- stack_transports.cpp ----
    Transport* pickTransport(TransportType type, int family);
    int transmit(const std::string& text, TransportType type, const sock_addr_t& dest, int connection_id,
                 int* used_connection, const local_ip_t& source = {});
    std::string localHostFor(Transport* t, const sock_addr_t& dest);
    void learnScope(const sock_addr_t& from);
    // Gives a link-local dest the interface of came_from when that is the
    // same address, else the one its address was last heard on.
    void scopeFor(sock_addr_t* dest, const sock_addr_t* came_from = nullptr) const;

    // ---- stack_receive.cpp ----
    // Answers a request that is not taken (400, or code), or drops what cannot be answered.
    void refuse(const WireText& text, size_t len, const std::string& why, const peer_t& from, int code = 400);
    bool overloaded();
    // 503 with Retry-After, sent at once.
    void refuseBusy(const Message& request, const peer_t& from);
    void shed(const Message& request, const peer_t& from);
    // The host a request from peer is counted under, "" for the board
    // itself: loopback, or the address it came to (a datagram's, a
    // transport's bound to one address).
    std::string hostOf(const peer_t& peer) const;
    void shedHost(const Message& request, const peer_t& from, const std::string& host);
    void deliverMessage(tx_t& tx, Message request);
    void handleAck(Message ack, const peer_t& from);

    // ---- transaction.cpp (runEvents: transaction.h) ----
    template <typename F>
    void runEvents(F&& f);
    void submit(tx_t& tx, Message m);
    void txEvent(tx_t& tx, Message m);
    void clientSend(tx_t& tx, Message request);
    void serverSend(tx_t& tx, Message response);
    void serverSendText(tx_t& tx, int code, std::string text, via_t via);
    void clientReceived(tx_t& tx, Message response);
    void serverReceived(tx_t& tx, const Message& request);
    void fireTimers(tx_t& tx, int64_t now);
    int sendTx(tx_t& tx, const std::string& text);
    void failTx(tx_t& tx, int error = -1);
    void schedule(tx_t& tx);
    void runTxTimers();
    bool liveTx(const due_t& d) const;
    void killTransaction(tx_t& tx, bool notify);
    void compact(tx_t& tx);
    void expireDone();
    bool absorb(const std::string& key);
    std::string matchKey(const Message& msg, bool request) const;

    // ---- stack_send.cpp ----
    int sendResponseNow(const Message& response, const peer_t& peer, std::string* text = nullptr,
                        sock_addr_t* dest = nullptr);
    int sendResponseText(const std::string& text, const via_t& top_via, const peer_t& peer,
                         sock_addr_t* dest = nullptr);
    void nextHop(const Message& msg, const send_options_t& options, std::string* host, int* port,
                 TransportType* type) const;
    void retransmit2xx(const std::string& key);

    StackUser* user;
    stack_config_t cfg;
    StreamBudget stream_budget;  // the stream transports'; stack thread
    std::atomic<int> t1_ms;
    int wake_fd = -1;
    std::unique_ptr<Resolver> resolv;

    // Everything below belongs to the stack thread.
    std::map<int, io_t> ios;
    std::vector<std::unique_ptr<Transport>> transports;
    std::unordered_map<int, std::unique_ptr<tx_t>> txs;
    // 2xx sent again until their ACK, by Call-ID, CSeq and To tag.
    std::unordered_map<std::string, std::unique_ptr<pending_2xx_t>> pending_2xx;
    struct timer_t_ {
        int64_t at;
        std::function<void()> fn;
    };
    std::unordered_map<int, timer_t_> timers;
    due_queue_t timer_due;  // timers by time, on the stack's clock; cancelled ones are skipped
    due_queue_t tx_due;     // transactions' next timer, on osip's clock; stale ones are skipped
    // Completed non-INVITE transactions over datagrams: a server's final
    // response kept as text to answer retransmissions until Timer J (or the
    // linger), a client's key until Timer K.
    DoneRecords done;
    std::vector<int> completing;  // transactions to turn into done records
    int sending_tid = 0;          // the transaction being sent for
    bool sending_late = false;    // an automatic 100 Trying
    int64_t intake_delay_ms = 0;  // how long the batch being received waited in the socket
    int64_t late_since_ms = -1;   // first of the late batches in a row, or -1
    int64_t last_intake_ms = 0;
    unsigned long shed_count = 0;
    int64_t shed_logged_ms = 0;
    HostShares host_shares;
    LogRate host_shed_log;
    // Refused input, logged at a bounded rate (stack thread, stack clock).
    LogRate unparsable_log;
    LogRate malformed_log;
    int next_tid = 0;
    int next_timer = 0;
    int next_transport = 0;
    int64_t last_housekeeping = 0;
    // The most transactions and done records since memory was last given
    // back (see collect).
    size_t tx_peak = 0;
    size_t done_peak = 0;
    int64_t last_trim_ms = 0;
    bool executing = false;
    std::vector<int> gone_ids;
    std::vector<int> dirty;  // transactions with sends queued while a callback ran
    std::unordered_map<std::string, int> index;  // match keys of live transactions
    struct local_host_t {
        int64_t at = 0;
        std::string host;
    };
    // localHostFor's answers by destination address, on the stack's clock.
    std::unordered_map<std::string, local_host_t> local_for;
    // The interfaces link-local peers were last heard on, the oldest
    // replaced past a bound: a link-local address in a Via, Contact or Route
    // has no interface, and is reached on the link it came from.
    struct link_scope_t {
        in6_addr addr;
        uint32_t scope;
    };
    std::vector<link_scope_t> link_scopes;
    size_t next_link_scope = 0;

    std::mutex task_lock;  // guards tasks
    std::deque<std::function<void()>> tasks;
    // Set under task_lock before a wait that may block, cleared when the wait
    // returns: only meanwhile does a post need the wake-up descriptor.
    std::atomic<bool> sleeping{false};
    std::deque<std::function<void()>> running_tasks;  // the stack thread's, reused every pass
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<std::thread::id> stack_thread_id{};
};

}  // namespace sipcore
