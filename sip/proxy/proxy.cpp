/*
 * Handles the stack's callbacks for a transaction-stateful proxy. A new request other than CANCEL
 * and ACK first goes through answerBeforeChains: header checks, Max-Forwards, the loop check,
 * Proxy-Require, popping our own Routes, OPTIONS to us, and the request handler. A request that
 * survives gets a RequestContext in contexts, keyed by server tid, and runs the request chain and
 * then the target step. Client-transaction callbacks reach their context through branches, keyed
 * by client tid. Every context change goes through withContext, whose busy count lets reap erase a
 * context only once it is finished and no code is still using it.
 */
#include "sip/proxy/proxy.h"

#include <strings.h>

#include <syslog.h>

#include <chrono>

#include "core/log.h"
#include "sip/core/response.h"
#include "sip/proxy/request_checks.h"
#include "sip/proxy/strict_route_fixup.h"

using sipcore::Message;

namespace sipproxy {

namespace {

// A completed request's answer is kept only T4 for its retransmissions, not
// 64*T1: a later one is forwarded again, and the next hop answers it from
// its own transaction.
sipcore::stack_config_t proxy_stack_config(sipcore::stack_config_t c)
{
    // A linger of 0 means unset and becomes T4; a value the caller gave is kept.
    if (c.completed_linger_ms == 0)
        c.completed_linger_ms = c.t4_ms;
    c.thread_name = "sip-proxy";
    return c;
}

}  // namespace

Proxy::Proxy(proxy_config_t config, sipcore::stack_config_t stack_config)
    : cfg(std::move(config)), sip(std::make_unique<sipcore::Stack>(this, proxy_stack_config(std::move(stack_config))))
{
    for (const auto& d : cfg.domains)
        addDomain(d);
}

Proxy::~Proxy()
{
    // The stack is stopped before the maps are cleared. branches holds raw pointers into contexts,
    // so it is emptied first.
    sip->stop();
    branches.clear();
    contexts.clear();
}

int Proxy::addTransport(sipcore::TransportType type, const std::string& ip, int port,
                        const sipcore::tls_options_t* tls)
{
    int id = sip->addTransport(type, ip, port, tls);
    // A non-positive id is the stack's failure, returned without recording a transport.
    if (id <= 0)
        return id;
    transport_t t{id, type, sip->localAddress(id), "", false, "", ""};
    t.ip = t.local.ip();
    t.any = t.ip == "0.0.0.0" || t.ip == "::";
    std::string host = t.ip;
    // On a wildcard bind the Via host is the guessed local address, and an IPv6 host is bracketed,
    // giving a sent_by like "[host]:5060".
    if (t.any)
        host = sipcore::guess_local_ip(t.local.family());
    if (t.local.family() == AF_INET6)
        host = "[" + host + "]";
    t.sent_by = host + ":" + std::to_string(t.local.port());
    // transports is read on the stack thread, so the append runs there through sip->call.
    sip->call([&] {
        transports.push_back(t);
        return 0;
    });
    return id;
}

void Proxy::addTransportRecordRoute(int transport_id, const std::string& uri)
{
    sip->call([&] {
        for (auto& t : transports)
            if (t.id == transport_id)
                t.record_route = uri;
        return 0;
    });
}

const std::string& Proxy::recordRouteFor(int transport_id) const
{
    // A transport's own Record-Route URI wins; otherwise the proxy-wide one, which may be "".
    for (const auto& t : transports)
        if (t.id == transport_id && !t.record_route.empty())
            return t.record_route;
    return cfg.record_route_uri;
}

int Proxy::transportPort(int transport_id) const
{
    for (const auto& t : transports)
        if (t.id == transport_id)
            return t.local.port();
    // 0 for an unknown transport id.
    return 0;
}

void Proxy::addDomain(const std::string& domain)
{
    std::lock_guard<std::mutex> g(domain_lock);
    std::string d = domain;
    // Stored lowercased so isMyDomain can match hosts case-insensitively.
    for (auto& c : d)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    domains.insert(d);
}

void Proxy::removeDomain(const std::string& domain)
{
    std::lock_guard<std::mutex> g(domain_lock);
    std::string d = domain;
    for (auto& c : d)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    domains.erase(d);
}

namespace {

std::string_view unbracketed(std::string_view host)
{
    // "[::1]" becomes "::1". "[]" is kept as it is because the size must exceed 2.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

bool Proxy::isMyDomain(const std::string& host) const
{
    std::string_view d = unbracketed(host);
    std::string lower;
    for (char c : d)
        if (c >= 'A' && c <= 'Z') {  // copied only when it has to change
            lower.assign(d);
            for (auto& l : lower)
                l = static_cast<char>(tolower(static_cast<unsigned char>(l)));
            d = lower;
            break;
        }
    // domain_lock is held because domains can be added or removed while lookups run.
    std::lock_guard<std::mutex> g(domain_lock);
    return domains.find(d) != domains.end();
}

bool Proxy::isMyAddress(const std::string& host, int port) const
{
    std::string_view h = unbracketed(host);
    for (const auto& t : transports) {
        // A port of 0 or below means the URI gave none, so each transport's default port for its
        // type is used instead.
        int p = port > 0 ? port : sipcore::transport_default_port(t.type);
        if (t.local.port() != p)
            continue;
        if (t.ip == h)
            return true;
        // A wildcard transport also answers to the loopback literals and to the current
        // local-address guess of its family.
        if (t.any && (h == "127.0.0.1" || h == "::1" || isLocalGuess(t.local.family(), h)))
            return true;
    }
    return false;
}

bool Proxy::isLocalGuess(int family, std::string_view host) const
{
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    // One cached guess per address family: slot 0 is IPv4, slot 1 is IPv6.
    int i = family == AF_INET6 ? 1 : 0;
    std::lock_guard<std::mutex> g(guess_lock);
    // A time of 0 marks "never guessed", so a clock reading of 0 is stored as 1 to keep a fresh
    // guess from looking unset.
    if (guessed_ms[i] == 0 || now - guessed_ms[i] >= 1000) {
        guessed[i] = sipcore::guess_local_ip(family);
        guessed_ms[i] = now == 0 ? 1 : now;
    }
    return guessed[i] == host;
}

bool Proxy::isMyUri(const sipcore::Uri& uri) const
{
    if (!uri)
        return false;
    std::string host = uri.host();
    int port = uri.port();
    if (isMyAddress(host, port))
        return true;
    if (!isMyDomain(host))
        return false;
    // Our domain with no port matches. With a port, the port must be one some transport listens
    // on; for example, our domain with a port we don't listen on is not ours.
    if (port == 0)
        return true;
    for (const auto& t : transports)
        if (t.local.port() == port)
            return true;
    return false;
}

const Proxy::transport_t* Proxy::transportFor(sipcore::TransportType type, const std::string& host) const
{
    // The stack sends on the first transport of the type and family; our Via
    // must name that one.
    int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    for (const auto& t : transports)
        if (t.type == type && t.local.family() == family)
            return &t;
    return nullptr;
}

bool Proxy::popOwnRoutes(Message& request) const
{
    bool popped = false;
    // RFC 3261 16.4: a strict router sent us with our Record-Route URI (an
    // lr URI of ours without user) as the Request-URI: the one it stands for
    // is the last Route, and the Routes left are read as if it came so.
    bool strict;
    {
        auto ruri = request.requestUriInPlace();
        // A strict router is recognised by: a Route present, a Request-URI with lr and no user,
        // and that Request-URI being one of ours.
        strict = ruri && request.nameAddrInPlace("Route") && ruri->hasParam("lr") && ruri->user().empty() &&
                 isMyUri(ruri);
    }
    if (strict) {
        std::vector<sipcore::NameAddr> routes = request.nameAddrs("Route");
        // The last Route is used only when it parsed; otherwise no URI is restored and only the
        // top-Route loop below runs.
        if (!routes.empty() && routes.back()) {
            request.setRequestUri(routes.back().uri());
            request.popLastRoute();
            popped = true;
        }
    }
    // Pops our Routes from the top until the first Route that is missing or not ours. The result
    // tells whether anything was removed.
    for (;;) {
        {
            auto route = request.nameAddrInPlace("Route");
            if (!route || !isMyUri(route->uriInPlace()))
                return popped;
        }
        request.popRoute();
        popped = true;
    }
}

void Proxy::answer(int tid, const Message& request, int code, const std::string& reason)
{
    sipcore::response_options_t o;
    o.reason = reason;
    o.server = cfg.server_text;
    sip->sendResponse(tid, sipcore::make_response(request, code, o));
}

template <class F> void Proxy::withContext(RequestContext& ctx, F fn)
{
    // While busy is above 0, a nested reap (for example inside ctx.respond) cannot free ctx under
    // fn.
    ++ctx.busy;
    fn();
    --ctx.busy;
    reap(ctx);
}

void Proxy::reap(RequestContext& ctx)
{
    // A context lives on while in use, while no final response has gone out and its server
    // transaction still exists, or while any branch is active.
    if (ctx.busy > 0 || !(ctx.final_sent || ctx.server_gone) || ctx.responses.hasActiveBranches())
        return;
    // Erasing from contexts destroys ctx, so callers must not touch it after withContext returns.
    for (const auto& b : ctx.responses.branches)
        if (b.tid)
            branches.erase(b.tid);
    contexts.erase(ctx.tid);
}

// ---- requests ----

void Proxy::onRequest(int tid, Message request, const sipcore::request_info_t& info)
{
    // A CANCEL with the mandatory headers always gets 200 on its own transaction. The matching
    // request is cancelled only when the stack linked one through info.cancels.
    if (request.method() == "CANCEL") {
        if (!has_mandatory_headers(request))
            return;
        answer(tid, request, 200);
        auto it = contexts.find(info.cancels);
        if (info.cancels && it != contexts.end()) {
            RequestContext& ctx = *it->second;
            withContext(ctx, [&] { cancelUpstream(ctx, request); });
        }
        return;
    }
    // With no text sender, sendText parses the text back into a Message for the transaction.
    responder_t send{[this, tid](Message r) { sip->sendResponse(tid, std::move(r)); }, {}};
    if (answerBeforeChains(request, info, send))
        return;
    auto owned = std::make_unique<RequestContext>(*this, tid, std::move(request), info);
    RequestContext& ctx = *owned;
    // The context goes into contexts before the chains run, so callbacks raised while they run can
    // find it.
    contexts[tid] = std::move(owned);
    withContext(ctx, [&] { runChains(ctx, 0); });
}

bool Proxy::onStatelessRequest(Message& request, const sipcore::request_info_t& info)
{
    // REGISTER for us is answered without a transaction: a retransmission is
    // simply answered again, and registering is idempotent.
    if (!handler || request.method() != "REGISTER")
        return false;
    sipcore::peer_t from = info.from;
    responder_t send{[this, from](Message r) { sip->sendStatelessResponse(std::move(r), from); },
                     [this, &request, from](std::string text) { sip->sendStatelessResponse(std::move(text), request, from); }};
    return answerBeforeChains(request, info, send);
}

bool Proxy::answerBeforeChains(Message& request, const sipcore::request_info_t& info, const responder_t& send)
{
    // A request missing a mandatory header gets no response but counts as handled, so it is
    // dropped.
    if (!has_mandatory_headers(request))
        return true;  // dropped
    const bool options = request.method() == "OPTIONS";
    sipcore::response_options_t o;
    o.server = cfg.server_text;
    auto reply = [&](int code, const std::string& reason = "") {
        o.reason = reason;
        send(sipcore::make_response(request, code, o));
        return true;
    };
    int mf = max_forwards_of(request, cfg.max_forwards_default);
    if (mf < 0)
        return reply(400, "Invalid Max-Forwards");
    // OPTIONS with Max-Forwards 0 is answered 200 by us instead of 483.
    if (mf == 0)
        return reply(options ? 200 : 483);
    // isMyAddress lets the loop check recognise our own Via entries.
    if (is_loop(request, [this](const std::string& h, int p) { return isMyAddress(h, p); }))
        return reply(482);
    auto unsupported = unsupported_proxy_require(request, cfg.proxy_require_supported);
    if (!unsupported.empty()) {
        Message r = sipcore::make_response(request, 420, o);
        std::string list;
        for (const auto& u : unsupported)
            list += (list.empty() ? "" : ", ") + u;
        r.addHeader("Unsupported", list);
        send(std::move(r));
        return true;
    }
    // Our own Routes are removed first, so the checks below see the Request-URI and Route set
    // meant for the next hop.
    popOwnRoutes(request);
    // osip reads a user or parameter only up to an escaped NUL, as if
    // "sip:201%00x@us" named 201: nothing of ours is named with a NUL, and
    // the lookups would find another user's phones
    if (std::string ruri = request.requestUriText();
        !sipcore::uri_escapes_sound(ruri.data(), ruri.size()) && isMyUri(request.requestUri()))
        return reply(404);
    // An OPTIONS with no Route left, no user, and our URI is aimed at the proxy itself, so it is
    // answered here with Allow.
    if (options && request.nameAddrs("Route").empty() && request.requestUri().user().empty() &&
        isMyUri(request.requestUri())) {
        Message r = sipcore::make_response(request, 200, o);
        r.addHeader("Allow", "INVITE, ACK, CANCEL, BYE, OPTIONS, REGISTER, SUBSCRIBE, NOTIFY, REFER, INFO, MESSAGE");
        send(std::move(r));
        return true;
    }
    // Without a handler, false, so the request goes on to the chains.
    return handler && handler->handle(request, info, send);
}

void Proxy::runChains(RequestContext& ctx, size_t from)
{
    size_t at = 0;
    // at receives the position where the chain stopped, which is stored so a resume starts from
    // the waiting processor.
    processor_action_t a = request_chain.process(ctx, from, &at);
    if (a == processor_action_t::WaitingForEvent) {
        ctx.waiting = true;
        ctx.waiting_chain = ChainType::Request;
        ctx.waiting_at = at;
        return;
    }
    // final_sent means a processor has already answered, so no target is tried.
    if (a == processor_action_t::SkipAllChains || ctx.final_sent)
        return;
    if (!ctx.responses.hasTargets()) {
        ctx.respond(480);
        return;
    }
    // Moves on to the target step from position 0, the same call resume makes with a saved
    // target-chain position.
    ctx.responses.advance(0);
}

bool Proxy::runTargetChain(RequestContext& ctx, size_t from)
{
    size_t at = 0;
    processor_action_t a = target_chain.process(ctx, from, &at);
    if (a == processor_action_t::WaitingForEvent) {
        ctx.waiting = true;
        ctx.waiting_chain = ChainType::Target;
        ctx.waiting_at = at;
        return false;
    }
    // True only when the chain ran to its end and the request is still open.
    return a != processor_action_t::SkipAllChains && !ctx.final_sent;
}

void Proxy::postEvent(int tid, std::unique_ptr<ProcessorEvent> event)
{
    // The move-only event sits behind a shared holder, so the posted lambda can still be copied.
    auto holder = std::make_shared<std::unique_ptr<ProcessorEvent>>(std::move(event));
    sip->post([this, tid, holder] { resume(tid, std::move(*holder)); });
}

void Proxy::resume(int tid, std::unique_ptr<ProcessorEvent> event)
{
    auto it = contexts.find(tid);
    // An event for a context that was reaped, or that is not waiting, is discarded.
    if (it == contexts.end() || !it->second->waiting)
        return;
    RequestContext& ctx = *it->second;
    withContext(ctx, [&] {
        ctx.waiting = false;
        ctx.event = std::move(event);
        // A request cancelled or answered while it waited does not resume; the event is dropped.
        if (ctx.cancelled || ctx.final_sent) {
            ctx.event.reset();
            return;
        }
        if (ctx.waiting_chain == ChainType::Request)
            runChains(ctx, ctx.waiting_at);
        else
            ctx.responses.advance(ctx.waiting_at);
        // The event is kept only while the chain waits again; otherwise it is released here.
        if (!ctx.waiting)
            ctx.event.reset();
    });
}

void Proxy::cancelUpstream(RequestContext& ctx, const Message& cancel)
{
    // A second CANCEL, or a CANCEL after the final response, does nothing.
    if (ctx.cancelled || ctx.final_sent)
        return;
    ctx.cancelled = true;
    // Accounting counts only a session that was created but not yet established.
    if (collector && ctx.sessionCreated && !ctx.sessionEstablished)
        collector->doSessionAccounting(cancel, true, ctx);
    // Queued targets are dropped so no new branch starts. 487 is sent here only when no branch is
    // left active.
    ctx.responses.queues.clear();
    ctx.responses.cancelBranches();
    if (!ctx.responses.hasActiveBranches()) {
        ctx.waiting = false;
        ctx.respond(487);
    }
}

void Proxy::onAck(Message ack, const sipcore::peer_t&)
{
    if (!has_mandatory_headers(ack))
        return;
    popOwnRoutes(ack);
    // An ACK addressed to us with no Route left ends here.
    if (!ack.nameAddrInPlace("Route") && isMyUri(ack.requestUriInPlace()))
        return;  // ours: nothing upstream or downstream waits for it
    // A missing Max-Forwards yields the sentinel and is set to 70. 0 or an invalid value (-1)
    // drops the ACK; otherwise it is decremented, for example 5 becomes 4.
    int mf = max_forwards_of(ack, max_forwards_absent);
    if (mf == 0 || mf == -1)
        return;
    ack.setHeader("Max-Forwards", std::to_string(mf == max_forwards_absent ? 70 : mf - 1));
    sipcore::send_options_t o;
    o.push_via = true;
    // When the next hop is a strict router, the ACK goes to the Request-URI's maddr or host. A
    // negative port drops it.
    if (route_to_strict_router(ack)) {
        auto uri = ack.requestUriInPlace();
        std::string maddr = uri->param("maddr");
        o.host = maddr.empty() ? uri->host() : maddr;
        o.port = uri->port();
        o.transport = uri->transport();
        if (o.port < 0)
            return;
    }
    sip->sendStateless(std::move(ack), o);
}

// ---- responses ----

void Proxy::onResponse(int tid, Message response)
{
    auto it = branches.find(tid);
    if (it == branches.end())
        return;  // a CANCEL's answer, or a branch of a finished request
    RequestContext& ctx = *it->second;
    withContext(ctx, [&] { ctx.responses.onResponse(tid, std::move(response)); });
}

void Proxy::forwardStateless(Message response)
{
    sip->sendStateless(std::move(response));
}

void Proxy::onStrayResponse(Message response, const sipcore::peer_t&)
{
    sipcore::via_t v = response.via();
    // A stray response is passed on only when its top Via is ours and another Via remains. Ours is
    // popped, and the response is sent on by the next one.
    if (response.viaCount() < 2 || !isMyAddress(v.host, v.port))
        return;
    response.popVia();
    sip->sendStateless(std::move(response));
}

void Proxy::onTimeout(int tid)
{
    auto it = branches.find(tid);
    if (it == branches.end())
        return;
    RequestContext& ctx = *it->second;
    withContext(ctx, [&] { ctx.responses.onFailure(tid, 408); });
}

void Proxy::onTransportError(int tid, int error)
{
    auto it = branches.find(tid);
    if (it == branches.end()) {
        // No branch is known yet when a send fails inside sendRequest, so the tid and error are
        // left in inline_failure and inline_error.
        inline_failure = tid;
        inline_error = error;
        return;
    }
    RequestContext& ctx = *it->second;
    withContext(ctx, [&] { ctx.responses.onTransportError(tid, error); });
}

void Proxy::onTimerC(int tid)
{
    auto it = branches.find(tid);
    if (it == branches.end())
        return;
    RequestContext& ctx = *it->second;
    withContext(ctx, [&] { ctx.responses.onTimerC(tid); });
}

void Proxy::onTerminated(int tid)
{
    // When a server transaction ends, server_gone lets reap free the context once no branch is
    // active.
    if (auto c = contexts.find(tid); c != contexts.end()) {
        RequestContext& ctx = *c->second;
        withContext(ctx, [&] { ctx.server_gone = true; });
        return;
    }
    auto it = branches.find(tid);
    if (it == branches.end())
        return;
    RequestContext& ctx = *it->second;
    // When a client transaction ends, its branch entry is removed first and the branch is then
    // failed as 408.
    branches.erase(it);
    withContext(ctx, [&] { ctx.responses.onFailure(tid, 408); });
}

}  // namespace sipproxy
