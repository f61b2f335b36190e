// Stack, its part of what the user sends: requests on new client
// transactions, responses on server transactions (a 2xx to INVITE sent again
// until its ACK), stateless messages, and where each goes next.
#include <algorithm>
#include <cerrno>
#include <syslog.h>

#include "core/log.h"
#include "sip/core/resolver.h"
#include "sip/core/transaction.h"

namespace sipcore {

namespace {

// Every transport but UDP counts as reliable. Only datagrams answer to an rport source port, and
// only streams try to reuse an open connection.
bool is_reliable(TransportType t) { return t != TransportType::UDP; }

}  // namespace

// Runs on the stack's thread through call. It returns -6 for an unknown, ended or server
// transaction; otherwise the user hears onTimeout before the transaction is killed.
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
// open, else to the request's source (and rport) or, stateless, by Via.
int Stack::sendResponseNow(const Message& response, const peer_t& peer, std::string* printed, sock_addr_t* dest_out)
{
    // When printed is given, the caller keeps the printed text; without it a local string is used
    // and then thrown away.
    std::string own;
    std::string& text = printed ? *printed : own;
    // cb_send printed it already.
    if (text.empty())
        text = response.toString();
    // An empty print gives -EINVAL. sendResponse also looks at the empty text and returns -2.
    if (text.empty())
        return -EINVAL;
    return sendResponseText(text, response.via(), peer, dest_out);
}

int Stack::sendResponseText(const std::string& text, const via_t& v, const peer_t& peer, sock_addr_t* dest_out)
{
    // The top Via's protocol, when it has one, is passed to transport_from_name over the transport
    // the request came on.
    TransportType type = peer.transport;
    if (!v.protocol.empty())
        transport_from_name(v.protocol, &type);
    // On a stream with a known connection the open connection is tried first; if that send fails,
    // the code falls through to a freshly chosen address.
    if (is_reliable(type) && peer.connection_id) {
        int used = 0;
        if (transmit(text, type, peer.addr, peer.connection_id, &used) == 0)
            return 0;
    }
    const int sent_by_port = v.port > 0 ? v.port : transport_default_port(type);
    sock_addr_t dest;
    if (peer.addr.valid()) {
        // The packet's source, never a received= the sender wrote itself: that
        // would have us send text of its choosing to any address. Its source
        // port when it asked with rport (over a datagram transport), its
        // sent-by port otherwise (a new connection's listening port).
        int port = v.has_rport && !is_reliable(type) ? peer.addr.port() : sent_by_port;
        // Example: a datagram from source port 40000 whose Via says port 5070 and carries rport
        // goes back to port 40000; the same Via over TCP goes to 5070.
        dest = make_addr(peer.addr.ip(), port);
    } else {
        // A stateless answer: the Via is all there is.
        std::string host = !v.received.empty() ? v.received : v.host;
        // With no packet source, received= is preferred to the Via host, and rport is used only on
        // a datagram transport.
        dest = make_addr(host, v.rport > 0 && !is_reliable(type) ? v.rport : sent_by_port);
    }
    // Back to a link-local address by the interface the request came in on.
    scopeFor(&dest, &peer.addr);
    int used = 0;
    if (dest_out)
        *dest_out = dest;
    // Connection id 0 is passed here, and peer.local stays the source address, so the answer
    // leaves from the address the request reached.
    return transmit(text, type, dest, 0, &used, peer.local);
}

void Stack::nextHop(const Message& msg, const send_options_t& o, std::string* host, int* port,
                    TransportType* type) const
{
    // Explicit options decide first, with UDP as the default transport. Otherwise the top Route's
    // URI, or failing that the Request-URI, is the target, and a maddr parameter overrides its
    // host.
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
    // The empty host is handed to the resolver as is, and the caller does not check for it.
    if (target->port() < 0)
        host->clear();  // a port that is no port: nowhere to send
}

int Stack::sendRequest(Message request, const send_options_t& options)
{
    // Every refusal here is -2. ACK is refused because it never opens a client transaction.
    if (!request || !request.isRequest() || request.method() == "ACK" || !request.fromInPlace() || !request.toInPlace() ||
        request.callId().empty() || !request.hasCseq())
        return -2;
    // Held by shared_ptr so that both the lambda given to call and the later resolve callback can
    // reach the same message.
    auto shared = std::make_shared<Message>(std::move(request));
    return call([this, shared, options] {
        int tid = ++next_tid;
        // Ids wrap: at 0x7fffffff the counter resets to 0, so the next id is 1. The same counter
        // numbers server transactions in received.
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
        // A leg sent on behalf of a server transaction (for_tid) is charged to the same host, so
        // onward requests count against the host that started them.
        if (auto origin = txs.find(options.for_tid); options.for_tid && origin != txs.end() && !origin->second->gone &&
                                                        !origin->second->host.empty()) {
            tx->host = origin->second->host;
            host_shares.charge(tx->host);
        }
        // Stored before resolving so the callback can find it by tid. If it was killed or erased
        // in the meantime, the callback just returns.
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
            // The first resolved address that has a transport of the wanted type and family is
            // used; the rest are ignored.
            for (const auto& a : addrs)
                if ((t = pickTransport(type, a.family()))) {
                    dest = a;
                    break;
                }
            if (error || !t) {
                // A resolver error is reported as it is; no usable transport is reported as
                // -ENETUNREACH.
                user->onTransportError(tid, error ? error : -ENETUNREACH);
                killTransaction(tx, true);
                return;
            }
            scopeFor(&dest);
            tx.peer.addr = dest;
            tx.peer.transport_id = t->id();
            if (push) {
                std::string via = std::string("SIP/2.0/") + transport_name(type) + " " + localHostFor(t, dest) +
                                  ":" + std::to_string(t->local().port()) + ";branch=" + new_branch() + ";rport";
                shared->pushVia(via);
            }
            tx.t1 = t1_ms.load();
            tx.reliable = reliable_via(*shared);
            // Built after any pushed Via, so the key names our own branch, in the form
            // "C|<branch>|<method>".
            tx.key = "C|" + shared->topBranch() + "|";
            tx.key += shared->method();
            index[tx.key] = tid;
            submit(tx, std::move(*shared));
        });
        // Returns the id at once; a failure to resolve or send reaches the user later through
        // onTransportError.
        return tid;
    });
}

int Stack::sendResponse(int tid, Message response, bool retransmit_2xx, SharedMessage kept)
{
    // Returns -2 for a bad message or status code, -6 for an unknown or ended transaction, and -3
    // for a client transaction or one that already has its final response.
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
        // Set before sending, so a second final response is refused even when this send fails.
        if (code >= 200)
            tx.final_sent = true;
        // A transaction marked own skips submit: its text and destination are kept so that
        // received can resend last_text over UDP when the request is retransmitted.
        if (tx.own) {
            std::string text;
            sock_addr_t dest;
            // Marks which transaction is sending while sendResponseNow runs, and is cleared as
            // soon as it returns.
            sending_tid = tx.id;
            int rc = sendResponseNow(*shared, tx.peer, &text, &dest);
            sending_tid = 0;
            if (text.empty())
                return -2;
            if (rc != 0) {
                // unseen marks a transaction the user never saw, such as an automatic 481 to a
                // CANCEL, so its send failure is not reported.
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
            // shared is moved into submit below, so the pending entry keeps the caller's kept
            // message or else its own clone.
            p->response = kept ? kept : SharedMessage(shared->clone());
            p->peer = tx.peer;
            p->call_id = shared->callId();
            p->interval = t1_ms.load();
            int64_t t = nowMs();
            // Example: with T1 at 500 ms, the first resend comes at 500 ms and the retries give up
            // at 32000 ms.
            p->give_up_at = t + 64LL * t1_ms.load();
            // The key is built from Call-ID, CSeq and To tag, the same key handleAck looks up to
            // stop the resends.
            std::string k = pending_key(p->call_id, shared->cseq(), shared->toTag());
            p->timer = addTimer(std::min(t + p->interval, p->give_up_at), [this, k] { retransmit2xx(k); });
            auto& slot = pending_2xx[k];
            // A 2xx already pending under the same key is replaced, and its timer is erased so
            // only one timer runs per key.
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
    // The entry is already gone when its ACK arrived, because handleAck erases both the entry and
    // its timer.
    if (it == pending_2xx.end())
        return;
    pending_2xx_t& p = *it->second;
    int64_t t = nowMs();
    if (t >= p.give_up_at) {
        LOG(LOGF_GENERAL, LOG_INFO, "SIP stack: no ACK for the 2xx of Call-ID %s", log_safe_text(p.call_id).c_str());
        // Cloned before the erase, which destroys the entry that holds the response.
        Message r = p.response.clone();
        pending_2xx.erase(it);
        user->onAckTimeout(std::move(r));
        return;
    }
    // p.text keeps the printed text after the first resend, so later resends send the same bytes
    // without printing again.
    sendResponseNow(p.response, p.peer, &p.text);
    // With T1 500 and T2 4000, the gaps run 500, 1000, 2000, 4000, 4000 ms, always cut off at
    // give_up_at.
    p.interval = std::min<int64_t>(p.interval * 2, cfg.t2_ms);
    p.timer = addTimer(std::min(t + p.interval, p.give_up_at), [this, key] { retransmit2xx(key); });
}

int Stack::sendStatelessResponse(Message response, const peer_t& from)
{
    // A stateless response needs a Via, because the destination may have to come from it.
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
    // On the stack's own thread it sends at once, with no hop through call.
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
            // The peer has no address, so sendResponseText takes its by-Via branch; a Via without
            // a protocol gives -2.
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
        // This returns 0 before the name is resolved; a send that fails is only logged.
        resolv->resolve(host, port, [this, shared, type, push, connection](int error, std::vector<sock_addr_t> addrs) {
            for (auto& a : addrs)
                if (Transport* t = pickTransport(type, a.family())) {
                    // Called with no came_from, so only the learned link scopes can fill in the
                    // interface.
                    scopeFor(&a);
                    if (push)
                        shared->pushVia(std::string("SIP/2.0/") + transport_name(type) + " " + localHostFor(t, a) +
                                        ":" + std::to_string(t->local().port()) + ";branch=" + new_branch() + ";rport");
                    int used = 0;
                    transmit(shared->toString(), type, a, connection, &used);
                    return;
                }
            // Reached when resolution failed or no address had a usable transport.
            LOG(LOGF_GENERAL, LOG_WARNING, "SIP stack: stateless %s not sent (error %d)",
                log_safe_text(shared->method()).c_str(), error);
        });
        return 0;
    });
}

}  // namespace sipcore
