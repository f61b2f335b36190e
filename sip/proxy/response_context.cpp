/*
 * Forks a proxied request to its targets and chooses the response sent upstream. Targets wait in
 * batches. beginClientTransactions takes the front batch and startBranch opens one client
 * transaction per target, recording a branch_t. Responses, transport errors and Timer C come back
 * by transaction id to onResponse, onTransportError, onFailure and onTimerC. Each marks branches
 * done and calls advance, which runs the target chain, starts the next batch, or calls sendBest
 * once nothing is active. keepBest keeps the highest-ranked final response, and sendBest merges
 * the challenges set aside along the way.
 */
#include "sip/proxy/response_context.h"

#include <algorithm>
#include <cerrno>

#include <syslog.h>

#include "core/log.h"
#include "sip/core/response.h"
#include "sip/proxy/proxy.h"
#include "sip/proxy/request_checks.h"
#include "sip/proxy/request_context.h"
#include "sip/proxy/strict_route_fixup.h"

using sipcore::Message;

namespace sipproxy {

// A higher rank is preferred. 6xx ranks 10000. Otherwise the rank is (7 - class) × 1000, so 3xx is
// 4000, 4xx 3000 and 5xx 2000. 401, 407, 415, 420 and 484 get +500 (401 is 3500), and 503 gets
// -500 (1500).
int response_rank(int code)
{
    if (code >= 600)
        return 10000;
    int rank = (7 - code / 100) * 1000;
    if (code == 401 || code == 407 || code == 415 || code == 420 || code == 484)
        rank += 500;
    if (code == 503)
        rank -= 500;
    return rank;
}

ResponseContext::~ResponseContext()
{
    for (auto& b : branches)
        if (b.timer_c)
            owner.proxy.stack().cancelTimer(b.timer_c);
}

void ResponseContext::addTarget(const sipcore::NameAddr& target, bool high_priority)
{
    addTarget(std::make_unique<Target>(target), high_priority);
}

void ResponseContext::addTarget(std::unique_ptr<Target> target, bool high_priority)
{
    queue_t q;
    q.push_back(std::move(target));
    addTargetBatch(std::move(q), high_priority);
}

// An empty batch is dropped. A high-priority batch goes ahead of every queued batch.
void ResponseContext::addTargetBatch(std::vector<std::unique_ptr<Target>> batch, bool high_priority)
{
    if (batch.empty())
        return;
    if (high_priority)
        queues.insert(queues.begin(), std::move(batch));
    else
        queues.push_back(std::move(batch));
}

bool ResponseContext::hasActiveBranches() const
{
    for (const auto& b : branches)
        if (!b.done)
            return true;
    return false;
}

ResponseContext::branch_t* ResponseContext::branchOf(int tid)
{
    for (auto& b : branches)
        if (b.tid == tid)
            return &b;
    return nullptr;
}

// Returns how many branches started. Nothing starts once the request is cancelled, answered,
// 2xx-forwarded or 6xx-ended. The stable sort keeps queue order among targets of equal priority.
int ResponseContext::beginClientTransactions()
{
    if (owner.cancelled || owner.final_sent || forwarded_2xx || got_6xx || queues.empty())
        return 0;
    queue_t q = std::move(queues.front());
    queues.erase(queues.begin());
    if (q.size() > 1)  // a sort takes a buffer even for one
        std::stable_sort(q.begin(), q.end(), Target::priorityMetricCompare);
    int n = 0;
    for (auto& t : q)
        if (startBranch(std::move(t)) > 0)
            ++n;
    return n;
}

namespace {

// A request this long (RFC 3261 18.1.1: 1300 bytes where the path MTU is
// not known) leaves by TCP when its next hop names no transport.
constexpr size_t BIG_REQUEST = 1300;

}  // namespace

int ResponseContext::startBranch(std::unique_ptr<Target> target, bool datagram_only)
{
    Proxy& proxy = owner.proxy;
    const proxy_config_t& cfg = proxy.config();
    started = true;
    Message fwd = owner.getCurrentRequest().clone();
    fwd.setRequestUri(target->uri());
    // one without Max-Forwards leaves with the value a caller starts with
    int mf = max_forwards_of(owner.getCurrentRequest(), max_forwards_absent);
    // An absent header gives 70, and a value of 5 leaves as 4. A value of 0 leaves as 0, since no
    // lower bound check happens here.
    fwd.setHeader("Max-Forwards", std::to_string(mf == max_forwards_absent ? 70 : mf > 0 ? mf - 1 : 0));
    const std::string_view method = fwd.method();
    const bool invite = method == "INVITE";
    // Record-Route is added only to dialog-creating INVITE, SUBSCRIBE and REFER requests, which
    // have no To tag.
    bool record_route = fwd.toTag().empty() && (invite || method == "SUBSCRIBE" || method == "REFER");
    // Adding the path in reverse with addHeaderFirst leaves it on top in its own order.
    for (size_t i = target->path.size(); i-- > 0;)
        fwd.addHeaderFirst("Route", target->path[i]);
    // A strict router's request goes to its Request-URI, its own URI now.
    const bool strict = route_to_strict_router(fwd);

    branch_t b;
    b.invite = invite;
    std::string host;
    int port = 0;
    sipcore::TransportType type;
    bool have_hop;
    bool named = true;  // the next hop says which transport
    {
        auto route = fwd.nameAddrInPlace("Route");
        auto hop = route && !strict ? route->uriInPlace() : fwd.requestUriInPlace();
        // A strict-router hop without a port leaves no hop, so the branch fails as having no
        // transport.
        have_hop = hop && !(strict && hop->port() < 0);
        if (have_hop) {
            std::string maddr = hop->param("maddr");
            host = maddr.empty() ? hop->host() : maddr;
            port = hop->port();
            type = hop->transport();
            named = hop->isSecure() || hop->hasParam("transport");
        }
    }
    const Proxy::transport_t* t = have_hop ? proxy.transportFor(type, host) : nullptr;
    // The failed branch is still recorded, done, so a 503 counts among the answers and started
    // stays true.
    if (!t) {
        LOG(LOGF_GENERAL, LOG_INFO, "proxy: no transport towards %s", log_safe_text(target->uri().toString()).c_str());
        b.done = true;
        b.target = std::move(target);
        branches.push_back(std::move(b));
        keepBest(sipcore::make_response(owner.original, 503));
        return 0;
    }
    // Computed once from the original request and its top Via, then shared by every branch, so
    // is_loop can recompute it.
    if (owner.loop_key.empty())
        owner.loop_key = loop_hash(owner.original, owner.original.header("Via"));
    std::string branch = "z9hG4bK" + owner.loop_key + "." + std::to_string(++proxy.branch_serial);
    // Each side reaches us on its own transport's address: when the two
    // differ, both go in, the leaving side's on top.
    const std::string& in = proxy.recordRouteFor(owner.source.transport_id);
    auto record_routes = [&](const Proxy::transport_t& by) {
        const std::string& out = proxy.recordRouteFor(by.id);
        return std::pair<std::string_view, std::string_view>(in != out ? in : std::string_view(), out);
    };
    auto via_of = [&](const Proxy::transport_t& by) {
        return std::string("SIP/2.0/") + sipcore::transport_name(by.type) + " " + by.sent_by + ";branch=" + branch +
               ";rport";
    };
    // The estimate adds the Via and any Record-Route lines to the printed size, using sizeof minus
    // the literal's null byte. Over 1300 bytes with an unnamed UDP hop and a TCP transport
    // available, the request goes by TCP and by_size is set.
    if (!named && !datagram_only && type == sipcore::TransportType::UDP) {
        const Proxy::transport_t* stream = proxy.transportFor(sipcore::TransportType::TCP, host);
        size_t size = stream ? fwd.printedSize() + sizeof "Via: SIP/2.0/UDP ;branch=;rport\r\n" - 1 +
                                   t->sent_by.size() + branch.size()
                             : 0;
        if (stream && record_route) {
            auto [other, out] = record_routes(*t);
            for (std::string_view rr : {other, out})
                size += rr.empty() ? 0 : rr.size() + sizeof "Record-Route: <>\r\n" - 1;
        }
        if (size > BIG_REQUEST) {
            t = stream;
            type = sipcore::TransportType::TCP;
            b.by_size = true;
        }
    }
    if (record_route) {
        auto [other, out] = record_routes(*t);
        if (!other.empty())
            fwd.addHeaderFirst("Record-Route", "<" + std::string(other) + ">");
        if (!out.empty())
            fwd.addHeaderFirst("Record-Route", "<" + std::string(out) + ">");
    }
    b.via = via_of(*t);
    fwd.pushVia(b.via);
    if (strict) {
        b.send.host = host;
        b.send.port = port;
    }
    // The transport is fixed explicitly only when it differs from what the hop implies: a strict
    // route, or a switch to TCP for size.
    if (strict || b.by_size)
        b.send.transport = type;
    // The fields are saved as the INVITE printed them, so sendCancel can rebuild a matching
    // CANCEL.
    if (b.invite) {  // what a CANCEL of this branch needs
        // as the INVITE wrote them
        auto field = [&fwd](const char* name) {
            auto v = fwd.fieldValues(name);
            return v.empty() ? std::string() : v.front();
        };
        b.ruri = fwd.requestUriText();
        b.from = field("From");
        b.to = field("To");
        b.call_id = field("Call-ID");
        b.cseq = fwd.cseq();
        b.routes = fwd.fieldValues("Route");
    }
    b.target = std::move(target);
    if (AccountingCollector* c = proxy.getAccountingCollector())
        c->doSessionAccounting(fwd, false, owner);

    // Cleared so a failure reported inside sendRequest can be matched to this tid.
    proxy.inline_failure = 0;
    b.send.for_tid = owner.tid;
    int tid = proxy.stack().sendRequest(std::move(fwd), b.send);
    // A connection refused at once for a size-only TCP choice is retried with datagram_only. The
    // old branch stays recorded as done.
    if (tid > 0 && proxy.inline_failure == tid && !owner.cancelled && refusedStream(b, proxy.inline_error)) {
        branches.push_back(std::move(b));
        return startBranch(std::move(branches.back().target), true);
    }
    if (tid <= 0 || proxy.inline_failure == tid) {
        b.done = true;
        branches.push_back(std::move(b));
        keepBest(sipcore::make_response(owner.original, 503));
        return 0;
    }
    b.tid = tid;
    // Routes later events for this tid back to this request.
    proxy.branches[tid] = &owner;
    if (b.invite && cfg.timer_c_ms > 0)
        b.timer_c = proxy.stack().startTimer(cfg.timer_c_ms, [p = &proxy, tid] { p->onTimerC(tid); });
    branches.push_back(std::move(b));
    return tid;
}

// Only a refused connection on a size-only TCP branch is retried over UDP, and only while the
// request is still open. Any other error is a 503 on the branch.
void ResponseContext::onTransportError(int tid, int error)
{
    branch_t* b = branchOf(tid);
    if (!b || b->done)
        return;
    if (owner.cancelled || owner.final_sent || forwarded_2xx || got_6xx || !refusedStream(*b, error)) {
        onFailure(tid, 503);
        return;
    }
    branchDone(*b);
    owner.proxy.branches.erase(tid);
    std::unique_ptr<Target> target = std::move(b->target);
    startBranch(std::move(target), true);
    advance();
}

// Clearing tid keeps branchOf from finding the old branch once its id is reused or reported again.
bool ResponseContext::refusedStream(branch_t& b, int error)
{
    // RFC 3261 18.1.1: a request that went by TCP for its size alone goes by
    // UDP when the next hop refuses the connection
    if (!b.by_size || (error != -ECONNREFUSED && error != -ECONNRESET && error != -EPROTONOSUPPORT))
        return false;
    b.done = true;
    b.tid = 0;
    return true;
}

void ResponseContext::onResponse(int tid, Message response)
{
    branch_t* b = branchOf(tid);
    if (!b)
        return;
    int code = response.statusCode();
    // Removes our own Via before passing the response upstream.
    response.popVia();
    if (response.viaCount() == 0) {
        // Built from our CANCEL's single Via: it is still the answer of this
        // branch, and the caller's Vias are known here.
        for (const auto& v : owner.original.fieldValues("Via"))
            response.addHeader("Via", v);
    }
    owner.response = &response;
    // owner.response points at this local only while the response chain runs.
    processor_action_t a = owner.proxy.response_chain.process(owner, 0, nullptr);
    owner.response = nullptr;
    b = branchOf(tid);  // processors may have added branches
    // The chain consumed the response. A final one still ends its branch.
    if (a == processor_action_t::SkipAllChains) {
        if (code >= 200 && !b->done) {
            branchDone(*b);
            advance();
        }
        return;
    }
    if (code < 200) {
        // Any provisional answer, 100 included, lets the branch be cancelled.
        b->provisional = true;
        if (b->cancel_pending)
            sendCancel(*b);
        if (code == 100 || b->done)
            return;
        b->ringing = true;
        if (b->timer_c) {
            // Timer C starts again with every provisional response.
            Proxy* p = &owner.proxy;
            p->stack().cancelTimer(b->timer_c);
            b->timer_c = p->stack().startTimer(p->config().timer_c_ms, [p, tid] { p->onTimerC(tid); });
        }
        if (!owner.final_sent)
            owner.sendResponse(std::move(response));
        return;
    }
    // A final response on a branch already ended is not kept, for example after Timer C's 408. A
    // 2xx is still forwarded.
    bool was_done = b->done;
    branchDone(*b);
    // A 2xx ends the fork: remaining targets are dropped and other INVITE branches are cancelled.
    if (code < 300) {
        forwarded_2xx = true;
        queues.clear();
        cancelBranches();
        owner.sendResponse(std::move(response));
    } else if (!was_done) {
        if (code >= 600) {
            got_6xx = true;
            queues.clear();
            cancelBranches();
        }
        keepBest(std::move(response));
    }
    advance();
}

void ResponseContext::onFailure(int tid, int code)
{
    branch_t* b = branchOf(tid);
    if (!b || b->done)
        return;
    branchDone(*b);
    keepBest(sipcore::make_response(owner.original, code));
    advance();
}

void ResponseContext::onTimerC(int tid)
{
    branch_t* b = branchOf(tid);
    if (!b)
        return;
    b->timer_c = 0;
    if (b->done)
        return;
    // The branch has rung, so it is only cancelled, and its 487 then ends it.
    if (b->ringing) {
        sendCancel(*b);  // its 487 ends the branch
        return;
    }
    // Nothing but 100 so far: as if it had answered 408, and cancelled (at
    // once after its 100, else once it sends a provisional answer).
    if (b->provisional)
        sendCancel(*b);
    else
        b->cancel_pending = true;
    onFailure(tid, 408);
}

// Only INVITE branches still open are cancelled. A branch with no provisional response yet is
// cancelled when one arrives.
void ResponseContext::cancelBranches()
{
    for (auto& b : branches) {
        if (b.done || !b.invite)
            continue;
        if (b.provisional)
            sendCancel(b);
        else
            b.cancel_pending = true;
    }
}

// The CANCEL reuses the branch's Via, From, To, Call-ID, CSeq number, Routes and send options, so
// it matches the INVITE it cancels. Each branch is cancelled at most once.
void ResponseContext::sendCancel(branch_t& b)
{
    if (b.cancel_sent || !b.invite)
        return;
    b.cancel_sent = true;
    Message c = Message::request("CANCEL", sipcore::Uri::parse(b.ruri), b.ruri);
    c.addHeader("Via", b.via);
    c.addHeader("From", b.from);
    c.addHeader("To", b.to);
    c.addHeader("Call-ID", b.call_id);
    c.addHeader("CSeq", std::to_string(b.cseq) + " CANCEL");
    c.addHeader("Max-Forwards", "70");
    for (const auto& r : b.routes)
        c.addHeader("Route", r);
    if (owner.proxy.stack().sendRequest(std::move(c), b.send) <= 0)
        LOG(LOGF_GENERAL, LOG_INFO, "proxy: CANCEL towards %s not sent", log_safe_text(b.ruri).c_str());
}

void ResponseContext::branchDone(branch_t& b)
{
    b.done = true;
    if (b.timer_c) {
        owner.proxy.stack().cancelTimer(b.timer_c);
        b.timer_c = 0;
    }
}

// target_from applies only to the first runTargetChain call. The loop runs until a branch is
// active or nothing is left to try.
void ResponseContext::advance(size_t target_from)
{
    while (!hasActiveBranches()) {
        if (forwarded_2xx || got_6xx || owner.cancelled || owner.final_sent || owner.waiting || queues.empty()) {
            // No best response is sent after a 2xx, or while a processor is waiting.
            if (!forwarded_2xx && !owner.waiting)
                sendBest();
            return;
        }
        if (!owner.proxy.runTargetChain(owner, target_from)) {
            if (!owner.waiting && !hasActiveBranches())
                sendBest();
            return;
        }
        target_from = 0;
        if (!hasActiveBranches())
            beginClientTransactions();
    }
}

namespace {

bool is_challenge(const Message& response)
{
    int code = response.statusCode();
    return code == 401 || code == 407;
}

}  // namespace

// On equal rank the earlier response stays. A challenge that loses, or is displaced, is kept so
// sendBest can merge it.
void ResponseContext::keepBest(Message response)
{
    if (!best || response_rank(response.statusCode()) > response_rank(best.statusCode())) {
        if (best && is_challenge(best))
            challenges.push_back(std::move(best));
        best = std::move(response);
    } else if (is_challenge(response)) {
        challenges.push_back(std::move(response));
    }
}

void ResponseContext::sendBest()
{
    if (owner.final_sent)
        return;
    // With no response at all: 487 if the request was cancelled, 408 if any branch was started,
    // otherwise 480.
    if (!best) {
        if (owner.cancelled)
            owner.respond(487);
        else
            owner.respond(started ? 408 : 480);
        return;
    }
    if (best.statusCode() == 503)
        best.setStatus(500);  // a 503 would make upstream stop using us
    if (is_challenge(best)) {
        // RFC 3261 16.7 step 7: the caller answers every branch's challenge
        // at once
        for (const Message& c : challenges) {
            best.copyFields(c, "WWW-Authenticate");
            best.copyFields(c, "Proxy-Authenticate");
        }
    }
    challenges.clear();
    owner.sendResponse(std::move(best));
    // Reset so that a later call finds no best response.
    best = Message();
}

bool ResponseContext::complete() const { return !hasActiveBranches(); }

}  // namespace sipproxy
