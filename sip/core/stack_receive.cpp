// Stack, its part of what comes in: a datagram or stream message checked by
// the grammar (and refused with 400 where it can be answered), matched to
// its transaction or absorbed, handed to the user as a new request, an ACK
// or a stray response; and new requests refused with 503 while the
// socket's queue stays behind, or from a host holding more than its share.
#include <arpa/inet.h>
#include <strings.h>
#include <syslog.h>

#include <cstring>

#include "core/log.h"
#include "sip/core/grammar.h"
#include "sip/core/response.h"
#include "sip/core/transaction.h"

namespace sipcore {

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

void Stack::refuseBusy(const Message& request, const peer_t& from)
{
    Message r = make_response(request, 503, {.reason = "", .to_tag = "", .server = "", .copy_record_route = false});
    r.addHeader("Retry-After", std::to_string(cfg.retry_after_s));
    sendResponseNow(r, from);
}

void Stack::shed(const Message& request, const peer_t& from)
{
    refuseBusy(request, from);
    if (++shed_count == 1 || nowMs() - shed_logged_ms >= 10000) {
        LOG(LOGF_GENERAL, LOG_WARNING, "SIP stack: overloaded (requests waited %lld ms): %lu new requests refused",
            static_cast<long long>(intake_delay_ms), shed_count);
        shed_logged_ms = nowMs();
    }
}

std::string Stack::hostOf(const peer_t& peer) const
{
    const sock_addr_t& a = peer.addr;
    for (const auto& t : transports)
        if (t->id() == peer.transport_id && same_ip(t->local(), a))
            return std::string();
    if (a.family() == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a.ss);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127 ||
            (peer.local.family == AF_INET && memcmp(peer.local.addr, &in->sin_addr, 4) == 0))
            return std::string();
    } else if (a.family() == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
        const unsigned char* b = in6->sin6_addr.s6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && b[12] == 127) ||
            (peer.local.family == AF_INET6 && memcmp(peer.local.addr, b, 16) == 0) ||
            (peer.local.family == AF_INET && IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) &&
             memcmp(peer.local.addr, b + 12, 4) == 0))
            return std::string();
    }
    return StreamBudget::peerKey(a);
}

void Stack::shedHost(const Message& request, const peer_t& from, const std::string& host)
{
    refuseBusy(request, from);
    if (host_shed_log.allow(nowMs()))
        LOG(LOGF_GENERAL, LOG_WARNING,
            "SIP stack: %s holds %zu of the %zu transactions held: new requests from it refused (503)",
            from.addr.ip().c_str(), host_shares.holds(host), host_shares.heldInAll());
}

namespace {

// Whether a start line (that reads) names SIP 2.0, however its digits are
// written ("SIP/2.00", "sip/02.0").
bool version_2_0(std::string_view start)
{
    bool response = start.size() > 4 && strncasecmp(start.data(), "SIP/", 4) == 0;
    size_t sp = response ? start.find(' ') : start.rfind(' ');
    std::string_view v = response ? start.substr(0, sp) : start.substr(sp + 1);
    if (v.size() < 4)
        return false;
    v.remove_prefix(4);
    size_t dot = v.find('.');
    auto number = [](std::string_view d) {
        while (d.size() > 1 && d.front() == '0')
            d.remove_prefix(1);
        return d;
    };
    return dot != std::string_view::npos && number(v.substr(0, dot)) == "2" && number(v.substr(dot + 1)) == "0";
}

}  // namespace

void Stack::refuse(const WireText& text, size_t len, const std::string& why, const peer_t& from, int code)
{
    // A request whose top Via, Call-ID and CSeq read is answered (its From
    // repeated as it came), what else is wrong with it; anything else is
    // dropped.
    via_t via;
    std::string_view start = text.startLine();
    bool request = !start.empty() && start.substr(0, 4) != "SIP/" && start.substr(0, 4) != "ACK ";
    if (!request || !answer_keys(text, &via)) {
        if (unparsable_log.allow(nowMs()))
            LOG(LOGF_GENERAL, LOG_DEBUG, "SIP stack: dropped %zu bytes from %s: %s", len, from.addr.key().c_str(),
                why.c_str());
        return;
    }
    if (malformed_log.allow(nowMs()))
        LOG(LOGF_GENERAL, LOG_INFO, "SIP stack: malformed request from %s: %s", from.addr.key().c_str(), why.c_str());
    std::string ip = from.addr.ip();
    via.received = ip;
    if (via.has_rport)
        via.rport = from.addr.port();
    sendResponseText(answer_text(text, code, code == 400 ? "Bad Request - " + why : "", ip, from.addr.port()), via,
                     from);
}

void Stack::unframed(const char* head, size_t len, const std::string& why, const peer_t& from)
{
    learnScope(from.addr);
    WireText text;
    WireText::scan(std::make_shared<const std::string>(head, len), &text);
    refuse(text, len, why, from);
}

void Stack::received(const char* buf, size_t len, const peer_t& from)
{
    learnScope(from.addr);
    auto bytes = std::make_shared<const std::string>(buf, len);
    WireText text;
    std::string fault, why;
    WireText::scan(bytes, &text, &fault);
    if (!grammar_check(text, fault, &why)) {
        refuse(text, len, why, from);
        return;
    }
    if (!version_2_0(text.startLine())) {
        refuse(text, len, "SIP version not supported", from, 505);
        return;
    }
    Message msg = Message::read(std::move(text), &why);
    if (!msg) {
        // legal text osip does not read: nothing to decide by
        WireText::scan(bytes, &text);
        refuse(text, len, "unreadable (" + why + ")", from);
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
                    transmit(tx.last_text, tx.type, tx.last_dest, tx.peer.connection_id, &used, tx.peer.local);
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
    std::string host = hostOf(from);
    if (!cancel) {
        // Past capacity new work is refused cheaply; requests within a dialog
        // (BYE, re-INVITE) still end or keep what was accepted.
        if (from.transport == TransportType::UDP && overloaded() && msg.toTag().empty()) {
            shed(msg, from);
            return;
        }
        // A host holding more than its share takes nothing more until some
        // of it ends, whatever it sends: others' calls go on.
        if (!host.empty() && host_shares.overShare(host)) {
            shedHost(msg, from, host);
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
    if (!host.empty()) {
        tx->host = std::move(host);
        host_shares.charge(tx->host);
    }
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

}  // namespace sipcore
