// Stack, its part of the transactions: matching a message to its
// transaction, the four state machines (INVITE and non-INVITE, client and
// server) with their timers, and completed transactions kept as done
// records. The record of a transaction is in transaction.h.
#include "sip/core/transaction.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <strings.h>

#include <osipparser2/osip_port.h>

#include "sip/core/uri.h"

namespace sipcore {

namespace {

// The ACK of a non-2xx final response: the INVITE's Request-URI, top Via,
// Routes, credentials and Max-Forwards, the response's From, To, Call-ID and
// CSeq number.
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
    osip_header_t* mf = nullptr;
    osip_message_header_get_byname(req, "max-forwards", 0, &mf);
    if (osip_message_set_max_forwards(a, mf && mf->hvalue ? mf->hvalue : "70") != 0)
        return {};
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

// The same as text, the INVITE's and the response's lines as they wrote
// them; ack_for's message printed when either is osip's structure alone.
std::string ack_text(const Message& invite, const Message& response)
{
    const WireText* q = invite.text();
    const WireText* r = response.text();
    if (!q || !r) {
        Message ack = ack_for(invite, response);
        return ack ? ack.toString() : std::string();
    }
    using k = header_kind_t;
    int to = r->find(k::to), via = q->find(k::via);
    if (to < 0 || via < 0 || q->find(k::from) < 0 || q->find(k::call_id) < 0 || !invite.hasCseq())
        return {};
    std::string out = "ACK " + invite.requestUriText() + " SIP/2.0\r\n";
    out.reserve(512);
    std::string_view top = q->value(static_cast<size_t>(via));
    auto elements = list_elements(top, 1);
    out.append("Via: ");
    append_crlf(out, elements.empty() ? top : top.substr(0, elements[0].end));
    out.append("\r\n");
    for (size_t i = 0; i < q->count(); ++i) {
        k kind = q->field(i).kind;
        std::string name(q->name(q->field(i)));
        bool credentials = strcasecmp(name.c_str(), "Authorization") == 0 ||
                           strcasecmp(name.c_str(), "Proxy-Authorization") == 0;
        if (kind == k::route || kind == k::from || kind == k::call_id || credentials) {
            q->appendText(out, q->field(i));
            out.append("\r\n");
        }
    }
    r->appendText(out, r->field(static_cast<size_t>(to)));
    out.append("\r\n");
    // a request like any other: the INVITE's hop count, or a caller's first one
    int mf = q->find(k::max_forwards);
    out.append("Max-Forwards: ").append(mf >= 0 ? q->value(static_cast<size_t>(mf)) : "70").append("\r\n");
    out.append("CSeq: ").append(std::to_string(invite.cseq())).append(" ACK\r\nContent-Length: 0\r\n\r\n");
    return out;
}

}  // namespace

// ---- events, timers, done records, matching ----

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

void Stack::killTransaction(tx_t& tx, bool notify)
{
    if (tx.gone)
        return;
    tx.gone = true;
    gone_ids.push_back(tx.id);
    if (!tx.host.empty())
        host_shares.release(tx.host);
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
                      osip_ms() + (cfg.completed_linger_ms > 0 ? cfg.completed_linger_ms : 64LL * tx.t1),
                      tx.peer.local);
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
    local_ip_t source;
    sock_addr_t dest = done.destination(*r, &source);
    transmit(text, TransportType::UDP, dest, 0, &used, source);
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

// A send that failed ends the transaction; the user hears why (-1 when
// unknown).
void Stack::failTx(tx_t& tx, int error)
{
    if (tx.gone)
        return;
    if (!tx.unseen)
        user->onTransportError(tx.id, error);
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
    int rc = text.empty() ? -1 : sendTx(tx, text);
    if (rc != 0) {
        failTx(tx, rc);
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
        std::string text = ack_text(tx.request, response);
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
        // the caller has done its part: what is left is only to absorb
        // its ACKs again
        if (!tx.host.empty()) {
            host_shares.release(tx.host);
            tx.host.clear();
        }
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

}  // namespace sipcore
