/*
 * Core of the SIP agent. It wraps a Stack and keeps the agent's own transactions (tx_t, keyed by
 * agent id, with stack_tids mapping stack ids to them), its timers, its credentials and the event
 * queue that eventWait() reads. Outgoing requests and responses are posted to the stack as
 * closures. The stack's callbacks come back through the on*() methods, each of which holds a
 * CallbackLock: agent state changes under m, events are collected, and they are queued only after
 * m is released. Requests are dispatched by method and dialog, and responses by transaction kind.
 */
#include "sip/agent/agent.h"

#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <syslog.h>

#include "core/log.h"
#include "sip/core/address.h"
#include "sip/core/response.h"

namespace sipagent {

using namespace sipcore;

namespace {

int64_t steady_ms()
{
    // A monotonic clock in milliseconds, used when the configuration gives no clock_ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Agent::Agent(agent_config_t config) : cfg(std::move(config))
{
    if (!cfg.clock_ms)
        cfg.clock_ms = steady_ms;
    // The layer answers every CANCEL itself: one that crossed our 2xx gets 200.
    cfg.stack.answer_unmatched_cancel = false;
    // The stack gets the already-adjusted cfg.stack and this agent as the receiver of its
    // callbacks.
    stk = std::make_unique<Stack>(this, cfg.stack);
}

Agent::~Agent()
{
    // quit() stops the stack and drops pending timers.
    quit();
}

int Agent::listen(TransportType type, const std::string& ip, int port, const tls_options_t* tls)
{
    int id = stk->addTransport(type, ip, port, tls);
    // A negative id from addTransport is an error code, returned unchanged.
    if (id < 0) {
        LOG(LOGF_GENERAL, LOG_ERR, "cannot listen on %s %s:%d (%d)", transport_name(type), ip.c_str(), port, id);
        return id;
    }
    sock_addr_t a = stk->localAddress(id);
    {
        std::lock_guard<std::mutex> g(m);
        // Only the first successful listen sets local_transport, local_port and local_host, which
        // later feed Via and Contact headers.
        if (listen_ports.empty()) {
            local_transport = type;
            local_port = a.port();
            local_host = ip;
            // A wildcard address cannot go into a Via, so a local address is guessed instead,
            // using the IPv6 family for "::".
            if (ip.empty() || ip == "0.0.0.0" || ip == "::")
                local_host = guessLocalIp(ip == "::" ? AF_INET6 : AF_INET);
        }
        // emplace keeps the first port recorded for a transport type; a second listen of the same
        // type leaves it.
        listen_ports.emplace(type, a.port());
    }
    if (cfg.stack_thread)
        stk->start();
    return 0;
}

int Agent::localPort(TransportType type) const
{
    // Gives 0 for a type not listened on, and newVia() then falls back to local_port.
    auto it = listen_ports.find(type);
    return it == listen_ports.end() ? 0 : it->second;
}

void Agent::quit()
{
    stk->stop();
    std::lock_guard<std::mutex> g(m);
    timers.clear();
    timers_due.clear();
}

std::unique_ptr<event_t> Agent::eventWait(int timeout_ms)
{
    return events.wait(timeout_ms);
}

void Agent::setLocalIpOverride(const std::string& ip) { set_local_ip_override(ip); }

std::string Agent::guessLocalIp(int family) { return guess_local_ip(family); }

int64_t Agent::nowMs() const
{
    return cfg.clock_ms();
}

// ---- timers ----

int Agent::startTimer(int64_t delay_ms, std::function<void()> fn)
{
    // Ids run from 1 to 0x7fffffff and then wrap. After 0x7fffffff is handed out, next_timer is
    // reset to 0, so the next id is 1. Id 0 is never used.
    int id = ++next_timer;
    if (next_timer == 0x7fffffff)
        next_timer = 0;
    cancelTimer(id);   // an id come round again replaces its old timer
    // Absolute deadline on the agent clock. timers_due is ordered by (at, id), so equal deadlines
    // fire in id order.
    int64_t at = nowMs() + delay_ms;
    timers[id] = timer_t_{at, std::move(fn)};
    timers_due.emplace(at, id);
    return id;
}

void Agent::cancelTimer(int id)
{
    // Id 0 stands for no timer and is ignored.
    auto it = id ? timers.find(id) : timers.end();
    if (it == timers.end())
        return;
    // Only this exact (at, id) pair is erased, so other timers with the same deadline stay.
    timers_due.erase({it->second.at, id});
    timers.erase(it);
}

void Agent::automaticAction()
{
    int64_t t = nowMs();
    // Runs every timer whose deadline is not after t, earliest first. A timer that a callback
    // starts runs in this pass only if its deadline is also not after t.
    while (!timers_due.empty() && timers_due.begin()->first <= t) {
        int id = timers_due.begin()->second;
        // The entry is removed and fn moved out before the call, so fn may start or cancel timers
        // freely.
        timers_due.erase(timers_due.begin());
        auto it = timers.find(id);
        auto fn = std::move(it->second.fn);
        timers.erase(it);
        fn();
    }
}

// ---- credentials ----

void Agent::addAuthenticationInfo(const std::string& username, const std::string& userid, const std::string& password,
                                  const std::string& ha1, const std::string& realm)
{
    credentials.add({username, userid, password, ha1, realm});
}

int Agent::removeAuthenticationInfo(const std::string& username, const std::string& realm)
{
    return credentials.remove(username, realm);
}

void Agent::clearAuthenticationInfo()
{
    credentials.clear();
}

int Agent::answerChallenge(Message& request, const Message& challenge)
{
    std::string cnonce = random_token(16);
    // The count starts at 1 with a fresh 16-character cnonce. The challenge is saved under the
    // Call-ID so that addKnownCredentials() can reuse it for later requests of the same call.
    int rc = credentials_answer(credentials, request, challenge, 1, cnonce);
    if (rc == 0)
        answered[request.callId()] = answered_challenge_t{challenge.clone(), 1, cnonce};
    return rc;
}

// A stale nonce is answered with the new one without counting as a failed
// attempt; it has a bound of its own against a peer that says stale for ever.
bool Agent::countChallenge(const Message& challenge, int& tries, int& stale_tries) const
{
    // With max_retries 2, for example, a third plain challenge returns false, while stale
    // challenges are counted separately against the same bound.
    int& counter = credentials_stale(challenge) ? stale_tries : tries;
    if (counter >= cfg.max_retries)
        return false;
    ++counter;
    return true;
}

void Agent::addKnownCredentials(Message& request)
{
    auto it = answered.find(request.callId());
    if (it == answered.end())
        return;
    answered_challenge_t& a = it->second;
    // Each reuse sends nc+1, and nc advances only when the answer succeeds, so the counts sent
    // keep increasing.
    if (credentials_answer(credentials, request, a.challenge, a.nc + 1, a.cnonce) == 0)
        ++a.nc;
}

// ---- ids, transactions, sending ----

int Agent::newId()
{
    // The same wrap as the timer ids: 1 to 0x7fffffff, never 0.
    if (next_id == 0x7fffffff)
        next_id = 0;
    return ++next_id;
}

tx_t* Agent::txById(int tid)
{
    auto it = txs.find(tid);
    return it == txs.end() ? nullptr : it->second.get();
}

tx_t* Agent::txByStack(int stid)
{
    auto it = stack_tids.find(stid);
    // Two lookups, stack id to agent id and agent id to transaction; nullptr when either is
    // missing.
    return it == stack_tids.end() ? nullptr : txById(it->second);
}

tx_t& Agent::newTx(bool client, TxKind kind, Message request)
{
    auto tx = std::make_unique<tx_t>();
    if (next_tid == 0x7fffffff)
        next_tid = 0;
    tx->id = ++next_tid;
    tx->client = client;
    tx->kind = kind;
    tx->method = request.method();
    tx->request = std::move(request);
    // The reference is taken before the move; it stays valid in the map because the tx_t lives
    // behind a unique_ptr.
    tx_t& ref = *tx;
    txs[tx->id] = std::move(tx);
    return ref;
}

void Agent::dropTx(int tid)
{
    auto it = txs.find(tid);
    if (it == txs.end())
        return;
    // stid 0 means the stack never took the transaction.
    if (it->second->stid)
        stack_tids.erase(it->second->stid);
    txs.erase(it);
}

TransportType Agent::transportFor(const Message& request, const dialog_t* d) const
{
    auto routes = request.nameAddrs("Route");
    // The first Route decides where the request goes, otherwise the Request-URI.
    Uri target = routes.empty() ? request.requestUri() : routes[0].uri();
    // An explicit transport parameter or a secure URI wins. Otherwise the dialog's transport is
    // used, then UDP when listening on UDP or on nothing, and otherwise the transport of the first
    // listen.
    if (!target.param("transport").empty() || target.isSecure())
        return target.transport();
    if (d)
        return d->transport;
    if (listen_ports.empty() || listen_ports.count(TransportType::UDP))
        return TransportType::UDP;
    return local_transport;
}

std::string Agent::newVia(TransportType type) const
{
    int port = localPort(type);
    // An IPv6 host is bracketed, as in [::1]:5060. The port is that transport's own or else the
    // first listen's, and every call makes a new branch.
    return std::string("SIP/2.0/") + transport_name(type) + " " +
           (local_host.find(':') != std::string::npos ? "[" + local_host + "]" : local_host) + ":" +
           std::to_string(port ? port : local_port) + ";branch=" + new_branch() + ";rport";
}

void Agent::addVia(Message& request, TransportType type) const
{
    // Every existing Via is removed, so the request leaves with ours only.
    request.removeHeader("Via");
    request.pushVia(newVia(type));
}

namespace {

// The transport named by the top Via; UDP when there is none.
TransportType via_transport(const Message& msg)
{
    TransportType t = TransportType::UDP;
    if (msg.viaCount())
        transport_from_name(msg.via().protocol, &t);
    return t;
}

}  // namespace

int Agent::sendClient(TxKind kind, Message request, int cid, int did, int rid, bool keep_via)
{
    // With keep_via and a Via present, that Via and its transport are kept. Otherwise the
    // transport comes from transportFor() and a fresh Via is added.
    TransportType type = keep_via && request.viaCount() ? via_transport(request)
                                                        : transportFor(request, dialogById(did));
    if (!keep_via || request.viaCount() == 0)
        addVia(request, type);
    if (!cfg.user_agent.empty() && !request.hasHeader("User-Agent"))
        request.addHeader("User-Agent", cfg.user_agent);
    // The transaction keeps a clone taken after the Via and User-Agent are in, so it matches what
    // is sent.
    tx_t& tx = newTx(true, kind, request.clone());
    tx.cid = cid;
    tx.did = did;
    tx.rid = rid;
    tx.peer.transport = type;
    int tid = tx.id;
    // A shared_ptr keeps the closure copyable while the message itself is moved into sendRequest.
    auto shared = std::make_shared<Message>(std::move(request));
    // The closure runs later on the stack's side, so it locks m and looks the transaction up by
    // tid, because it may be gone by then.
    stk->post([this, tid, shared, type] {
        send_options_t options;
        options.transport = type;
        int stid = stk->sendRequest(std::move(*shared), options);
        std::lock_guard<std::mutex> g(m);
        // A positive stid means success. A negative one is the error itself, and 0 becomes
        // -EINVAL; for example, stid -5 gives error -5.
        int error = stid > 0 ? 0 : stid ? stid : -EINVAL;
        // onTransportError parks an error for an stid not yet in stack_tids; it is claimed here.
        if (auto e = early_errors.find(stid); stid > 0 && e != early_errors.end()) {
            error = e->second;  // failed and gone before sendRequest returned
            early_errors.erase(e);
        }
        tx_t* t = txById(tid);
        if (!t)
            return;
        if (error) {
            clientFailed(*t, error);
            txGone(tid);
            return;
        }
        // Only from here on can callbacks find the transaction by its stack id.
        t->stid = stid;
        stack_tids[stid] = tid;
    });
    return tid;
}

void Agent::sendServer(tx_t& tx, Message response, bool retransmit_2xx, std::function<void()> sent)
{
    // Only a final answer is kept: the events about a server transaction are
    // made when its request arrives or once it is finally answered, so the
    // copy of a provisional one (every incoming call's 180) was read by nobody.
    if (response.statusCode() >= 200) {
        tx.final_done = true;
        tx.last_response = response.clone();
    }
    // The closure captures stid rather than the transaction, which may be gone when it runs.
    int stid = tx.stid;
    auto shared = std::make_shared<Message>(std::move(response));
    // A 2xx the stack re-sends until its ACK: from our copy, unchanged.
    SharedMessage kept = retransmit_2xx ? tx.last_response : SharedMessage();
    stk->post([this, stid, shared, retransmit_2xx, kept, sent = std::move(sent)] {
        int rc = stk->sendResponse(stid, std::move(*shared), retransmit_2xx, kept);
        // A failed send is only logged; sent still runs either way.
        if (rc < 0)
            LOG(LOGF_GENERAL, LOG_INFO, "SIP agent: response on transaction %d not sent (%d)", stid, rc);
        if (sent)
            sent();
    });
}

void Agent::sendStateless(Message msg)
{
    send_options_t options;
    // The transport comes from the top Via, so callers add it first, as callSendAck does.
    options.transport = via_transport(msg);
    auto shared = std::make_shared<Message>(std::move(msg));
    stk->post([this, shared, options] { stk->sendStateless(std::move(*shared), options); });
}

// ---- events ----

std::unique_ptr<event_t> Agent::makeEvent(EventType type, const tx_t* tx)
{
    auto ev = std::make_unique<event_t>();
    ev->type = type;
    ev->textinfo = event_type_name(type);
    if (tx) {
        ev->tid = tx->id;
        ev->cid = tx->cid;
        ev->did = tx->did;
        ev->rid = tx->rid;
        // The request and the latest response are attached only when present.
        if (tx->request)
            ev->request = tx->request;
        if (tx->last_response)
            ev->response = tx->last_response;
    }
    return ev;
}

void Agent::post(std::unique_ptr<event_t> ev)
{
    // Nothing of a call follows its release.
    if (ev->cid && ev->type != EventType::CallReleased && !calls.count(ev->cid))
        return;
    LOG(LOGF_GENERAL, LOG_DEBUG, "SIP agent: event %d (%s): cid=%d did=%d tid=%d rid=%d", static_cast<int>(ev->type),
        ev->textinfo.c_str(), ev->cid, ev->did, ev->tid, ev->rid);
    // While a CallbackLock is held, events go to its list; otherwise they are queued directly.
    if (held)
        held->push_back(std::move(ev));
    else
        events.push(std::move(ev));
}

// Locks m and routes post() into out for the lifetime of the callback.
Agent::CallbackLock::CallbackLock(Agent& agent) : a(agent), g(agent.m) { a.held = &out; }

Agent::CallbackLock::~CallbackLock()
{
    // The events are pushed only after m is released, in the order they were posted.
    a.held = nullptr;
    g.unlock();
    for (auto& ev : out)
        a.events.push(std::move(ev));
}

// ---- stack callbacks ----

void Agent::onRequest(int stid, Message request, const request_info_t& info)
{
    CallbackLock g(*this);
    // Every new server transaction starts as Message; handleRequest makes it Call when a dialog
    // matches.
    TxKind kind = TxKind::Message;
    // The stack handed the request over: the transaction keeps it, no copy.
    tx_t& tx = newTx(false, kind, std::move(request));
    tx.stid = stid;
    tx.peer = info.from;
    // Mapped before dispatch so that later callbacks for this stid find the transaction.
    stack_tids[stid] = tx.id;
    handleRequest(tx, info);
}

void Agent::handleRequest(tx_t& tx, const request_info_t& info)
{
    const std::string& method = tx.method;
    if (method == "CANCEL") {
        incomingCancel(tx, info.cancels);
        return;
    }
    // When refuseShortSession returns true, it has already answered the request.
    if ((method == "INVITE" || method == "UPDATE") && refuseShortSession(tx))
        return;
    // A To tag marks an in-dialog request.
    bool has_tag = !tx.request->toTag().empty();
    if (method == "INVITE" && !has_tag) {
        incomingInvite(tx);
        return;
    }
    dialog_t* d = dialogFor(tx.request, true);
    if (d) {
        tx.kind = TxKind::Call;
        if (method == "INVITE")
            incomingReinvite(tx, *d);
        else
            inDialogRequest(tx, *d);
        return;
    }
    // A tagged request, or a method that only lives in a dialog, with no matching dialog is
    // answered 481.
    if (has_tag || method == "BYE" || method == "PRACK" || method == "UPDATE" || method == "INVITE") {
        answerBare(tx, 481);
        return;
    }
    outOfDialogRequest(tx);
}

void Agent::outOfDialogRequest(tx_t& tx)
{
    if (tx.method == "SUBSCRIBE" || tx.method == "REFER") {
        auto ev = makeEvent(EventType::InSubscriptionNew, &tx);
        // Each new subscription gets its own id from newId().
        ev->sid = newId();
        post(std::move(ev));
        return;
    }
    post(makeEvent(EventType::MessageNew, &tx));
}

void Agent::onResponse(int stid, Message response)
{
    CallbackLock g(*this);
    tx_t* tx = txByStack(stid);
    if (!tx || !tx->client)
        return;
    int code = response.statusCode();
    // After a final answer, only further 2xx responses to INVITE get through. For example, a 486
    // after a 200 is dropped, while a second 200 reaches inviteResponse.
    if (tx->final_done && !(code >= 200 && code < 300 && tx->method == "INVITE"))
        return;
    if (code >= 200)
        tx->final_done = true;
    // last_response is always the latest response, provisional ones included, and makeEvent
    // attaches it.
    tx->last_response = response.clone();
    handleResponse(*tx, std::move(response));
}

void Agent::handleResponse(tx_t& tx, Message response)
{
    switch (tx.kind) {
    case TxKind::Register:
        registerResponse(tx, std::move(response));
        break;
    case TxKind::Call:
        if (tx.method == "INVITE")
            inviteResponse(tx, std::move(response));
        else
            inDialogResponse(tx, std::move(response));
        break;
    case TxKind::Message:
        messageResponse(tx, response);
        break;
    }
}

void Agent::messageResponse(tx_t& tx, const Message& response)
{
    int code = response.statusCode();
    // For example, 180 gives Proceeding, 302 Redirected, 404 RequestFailure, 503 ServerFailure and
    // 603 GlobalFailure.
    EventType t = code < 200   ? EventType::MessageProceeding
                  : code < 300 ? EventType::MessageAnswered
                  : code < 400 ? EventType::MessageRedirected
                  : code < 500 ? EventType::MessageRequestFailure
                  : code < 600 ? EventType::MessageServerFailure
                               : EventType::MessageGlobalFailure;
    post(makeEvent(t, &tx));
}

void Agent::onAck(Message ack, const peer_t&)
{
    CallbackLock g(*this);
    incomingAck(std::move(ack));
}

void Agent::onStrayResponse(Message response, const peer_t&)
{
    CallbackLock g(*this);
    int code = response.statusCode();
    // Only a stray 2xx to INVITE is acted on; other stray responses are ignored.
    if (code >= 200 && code < 300 && response.cseqMethod() == "INVITE")
        strayInvite2xx(response);
}

void Agent::onTimeout(int stid)
{
    CallbackLock g(*this);
    // A time-out for an unknown stid is ignored.
    if (tx_t* tx = txByStack(stid))
        clientFailed(*tx, -ETIMEDOUT);
}

void Agent::onTransportError(int stid, int error)
{
    CallbackLock g(*this);
    tx_t* tx = txByStack(stid);
    if (!tx) {
        // An error that arrives before sendClient's closure has mapped the stid is parked for that
        // closure.
        early_errors[stid] = error;
        return;
    }
    // Transport errors on server transactions are not reported.
    if (tx->client)
        clientFailed(*tx, error);
}

void Agent::onTerminated(int stid)
{
    CallbackLock g(*this);
    auto it = stack_tids.find(stid);
    if (it == stack_tids.end())
        return;  // an early error, if any, waits for the sender (sendClient)
    int tid = it->second;
    stack_tids.erase(it);
    tx_t* tx = txById(tid);
    if (!tx)
        return;
    // Cleared so that nothing maps back to the finished stack transaction.
    tx->stid = 0;
    if (tx->client && !tx->final_done)
        clientFailed(*tx, -ETIMEDOUT);  // gone without a final answer and without a time-out report
    txGone(tid);
}

// The core's transaction is over.
void Agent::txGone(int tid)
{
    tx_t* tx = txById(tid);
    if (!tx)
        return;
    tx->stid = 0;
    // INVITE transactions stay while their call lives: ACK and answers refer to them.
    if (tx->kind == TxKind::Call && tx->method == "INVITE" && calls.count(tx->cid))
        return;
    // Erasing destroys the tx_t, so any reference to it is invalid afterwards.
    txs.erase(tid);
}

void Agent::onAckTimeout(Message response)
{
    CallbackLock g(*this);
    ackTimeout(response);
}

void Agent::clientFailed(tx_t& tx, int error)
{
    // Only the first failure counts. Setting final_done also keeps onTerminated from reporting the
    // same transaction again.
    if (tx.final_done)
        return;
    tx.final_done = true;
    LOG(LOGF_GENERAL, LOG_INFO, "SIP agent: %s got no answer (%d)", tx.method.c_str(), error);
    switch (tx.kind) {
    case TxKind::Register:
        registerFailed(tx, error);
        break;
    case TxKind::Call:
        if (tx.method == "INVITE")
            inviteFailedNoResponse(tx, error);
        else
            inDialogFailed(tx, error);
        break;
    case TxKind::Message:
        post(makeEvent(EventType::MessageRequestFailure, &tx));
        break;
    }
}

// ---- answers outside calls ----

Message Agent::buildAnswerFor(const tx_t& tx, int status, const std::string& to_tag, bool contact) const
{
    // Record-Route is copied only for answers that carry a Contact.
    Message r = make_response(tx.request, status, {.reason = "", .to_tag = to_tag, .server = "",
                                                   .copy_record_route = contact});
    // Only answers 101 to 299 get a Contact. Its user comes from the Request-URI, or from the To
    // URI when that user is empty.
    if (contact && status > 100 && status < 300) {
        std::string user = tx.request->requestUriInPlace()->user();
        auto to = tx.request->toInPlace();
        if (user.empty() && to)
            user = to->uriInPlace()->user();
        r.addHeader("Contact", contactFor(user, tx.peer.transport));
    }
    return r;
}

int Agent::answerBare(tx_t& tx, int status)
{
    // Gives -3 for a client transaction or one already finally answered.
    if (tx.client || tx.final_done)
        return -3;
    // A bare answer has no To tag and no Contact.
    sendServer(tx, buildAnswerFor(tx, status, "", false), false);
    return 0;
}

// A server transaction that may still be answered: 0, -6 unknown or a client
// transaction, -3 already answered with a final response.
int Agent::answerableTx(int tid, tx_t** out)
{
    tx_t* tx = txById(tid);
    if (!tx || tx->client)
        return -6;
    if (tx->final_done)
        return -3;
    *out = tx;
    return 0;
}

int Agent::messageBuildAnswer(int tid, int status, Message* out)
{
    tx_t* tx = nullptr;
    if (int rc = answerableTx(tid, &tx); rc < 0)
        return rc;
    // Gives -2 for a status outside 101 to 699, so 100 is refused.
    if (status < 101 || status > 699)
        return -2;
    *out = buildAnswerFor(*tx, status, "", false);
    return 0;
}

int Agent::optionsBuildAnswer(int tid, int status, Message* out)
{
    int rc = messageBuildAnswer(tid, status, out);
    // A 2xx to OPTIONS adds a Contact with the Request-URI user; the lookup cannot fail here
    // because rc was 0.
    if (rc == 0 && status >= 200 && status < 300) {
        tx_t* tx = txById(tid);
        out->addHeader("Contact", contactFor(tx->request->requestUri().user(), tx->peer.transport));
    }
    return rc;
}

int Agent::messageSendAnswer(int tid, int status, Message msg)
{
    tx_t* tx = nullptr;
    if (int rc = answerableTx(tid, &tx); rc < 0)
        return rc;
    // With no message given, one is built from status. The code check below then also covers a
    // message built by the caller.
    if (!msg) {
        int rc = messageBuildAnswer(tid, status, &msg);
        if (rc < 0)
            return rc;
    }
    int code = msg.statusCode();
    if (code < 101 || code > 699)
        return -2;
    // sendServer sets final_done for codes 200 and above, so a second answer gets -3.
    sendServer(*tx, std::move(msg), false);
    return 0;
}

}  // namespace sipagent
