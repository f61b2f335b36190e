// Agent, its part of the calls: our Contact, the initial INVITE built and
// sent, the end of a call as the application asks it (BYE, CANCEL or 603),
// its release once nothing of it is left, and the application's reference.
// The rest of a call: dialog.cpp, outgoing_invite.cpp, incoming_invite.cpp,
// ack.cpp and call_sdp.cpp.
#include <syslog.h>

#include "core/log.h"
#include "sip/agent/agent.h"

namespace sipagent {

using namespace sipcore;

// Builds our Contact. An IPv6 host (one with a colon) goes in brackets. The port is that
// transport's listener, falling back to local_port, and TCP and TLS add a transport parameter. For
// example, user "alice", host "::1" and a TCP listener on 5070 give
// "<sip:alice@[::1]:5070;transport=tcp>".
std::string Agent::contactFor(const std::string& user, TransportType type) const
{
    std::string host = local_host.find(':') != std::string::npos ? "[" + local_host + "]" : local_host;
    int port = localPort(type);
    std::string c = "<sip:" + (user.empty() ? "" : user + "@") + host + ":" + std::to_string(port ? port : local_port);
    if (type == TransportType::TCP)
        c += ";transport=tcp";
    else if (type == TransportType::TLS)
        c += ";transport=tls";
    return c + ">";
}

// Null for an unknown cid. The pointer is owned by calls and dangles once releaseCall erases the
// call.
call_t* Agent::callById(int cid)
{
    auto it = calls.find(cid);
    return it == calls.end() ? nullptr : it->second.get();
}

// ---- the initial INVITE ----

int Agent::callBuildInitialInvite(Message* out, const std::string& to, const std::string& from,
                                  const std::string& route, const std::string& subject)
{
    NameAddr to_addr = NameAddr::parse(to);
    NameAddr from_addr = NameAddr::parse(from);
    if (!to_addr || !from_addr)
        return -2;
    // Embedded headers and the method parameter are taken off the Request-URI; the headers are
    // added back as real headers at the end.
    Uri target = to_addr.uri();
    auto headers = target.embeddedHeaders();
    target.clearEmbeddedHeaders();
    target.removeParam("method");
    Message msg = Message::request("INVITE", target);
    // To keeps the target's display name and parameters, without the embedded headers.
    NameAddr plain_to = to_addr;
    Uri to_uri = plain_to.uri();
    to_uri.clearEmbeddedHeaders();
    plain_to.setUri(to_uri);
    // Each build gets a fresh From tag, so two builds from the same arguments start separate
    // dialogs.
    from_addr.setParam("tag", random_token());
    if (msg.addHeader("From", from_addr.toString()) < 0 || msg.addHeader("To", plain_to.toString()) < 0)
        return -2;
    msg.addHeader("Call-ID", random_token(16) + "@" + local_host);
    // The initial INVITE's CSeq number is 20; a CANCEL copies it later.
    set_cseq(msg, 20, "INVITE");
    msg.addHeader("Max-Forwards", "70");
    if (!route.empty() && msg.addHeader("Route", route) < 0)
        return -2;
    // The Route has already been added here, so transportFor sees the next hop when it picks the
    // Contact's transport.
    msg.addHeader("Contact", contactFor(from_addr.uri().user(), transportFor(msg, nullptr)));
    if (!subject.empty())
        msg.addHeader("Subject", subject);
    // Headers carried in the target URI (an attended transfer's Replaces) become real ones.
    for (const auto& [name, value] : headers)
        msg.addHeader(name, value);
    *out = std::move(msg);
    // *out is written only on success; on -2 it is left as it was.
    return 0;
}

// Returns the cid even when sendClient fails. In that case invite_tid is negative and the ring
// timer finds no transaction.
int Agent::callSendInitialInvite(Message invite)
{
    if (!invite || invite.method() != "INVITE")
        return -2;
    auto call = std::make_unique<call_t>();
    call->id = newId();
    call->uac = true;
    call->invite = invite.clone();
    call->call_id = invite.callId();
    int cid = call->id;
    // The call is put in calls before sendClient, so the new transaction can refer to the cid; c
    // is looked up again because call was moved from.
    calls[cid] = std::move(call);
    int tid = sendClient(TxKind::Call, std::move(invite), cid, 0, 0);
    call_t& c = *calls[cid];
    c.invite_tid = tid;
    // The stored INVITE is replaced by the transaction's copy, because a later CANCEL copies its
    // Via headers from that copy.
    if (tx_t* tx = txById(tid))
        c.invite = tx->request.clone();
    // After ring_timeout_ms (180000 by default) this does nothing if the call is gone, answered or
    // already hung up. Otherwise it posts CallNoAnswer and terminates the call; that result, -3
    // when no provisional has come yet, is ignored.
    c.timers.push_back(startTimer(cfg.ring_timeout_ms, [this, cid] {
        call_t* c = callById(cid);
        tx_t* tx = c ? txById(c->invite_tid) : nullptr;
        if (!tx || tx->final_done || c->hung_up)
            return;
        LOG(LOGF_GENERAL, LOG_INFO, "SIP agent: call %d not answered in time", cid);
        post(makeEvent(EventType::CallNoAnswer, tx));
        callTerminate(cid, 0, "");
    }));
    return cid;
}

// ---- ending ----

int Agent::callTerminate(int cid, int did, const std::string& reason)
{
    dialog_t* d = did ? dialogById(did) : nullptr;
    if (!cid && d)
        cid = d->cid;
    call_t* call = callById(cid);
    // A did that belongs to another call gives -6.
    if (!call || (d && d->cid != cid))
        return -6;
    // With no did, the last confirmed dialog in call->dialogs without a BYE sent is chosen.
    if (!d)
        for (int id : call->dialogs)
            if (dialog_t* o = dialogById(id); o && o->state == DialogState::Confirmed && !o->bye_sent)
                d = o;
    if (d && d->state == DialogState::Confirmed) {
        if (d->bye_sent || d->bye_received)
            return -6;
        call->hung_up = true;
        // When our ACK for the 2xx is still due, it goes out before the BYE.
        if (d->uac && d->ack_due)
            if (tx_t* tx = txById(d->invite_tid))
                callSendAck(tx->id);
        d->invite_2xx = Message();  // no BYE of our own when its ACK never comes
        sendBye(*d, reason);
        return 0;
    }
    // Without a confirmed dialog, the initial INVITE transaction decides the outcome; once it has
    // a final answer, there is nothing to end.
    tx_t* inv = txById(call->invite_tid);
    if (!inv || inv->final_done)
        return -6;
    if (call->uac) {
        // A second terminate after the CANCEL returns 0 and sends nothing.
        if (call->cancel_sent) {
            call->hung_up = true;
            return 0;
        }
        // A CANCEL is sent only after a provisional; -3 asks the caller to retry once one arrives.
        if (!inv->last_response || inv->last_response->statusCode() >= 200)
            return -3;
        // The CANCEL copies the INVITE's Request-URI, Via, From, To, Call-ID, CSeq number and
        // Route so that it matches that transaction. keep_via makes sendClient keep those Vias.
        Message cancel = Message::request("CANCEL", inv->request->requestUri());
        for (const auto& v : inv->request->headers("Via"))
            cancel.addHeader("Via", v);
        cancel.addHeader("From", inv->request->header("From"));
        cancel.addHeader("To", inv->request->header("To"));
        cancel.addHeader("Call-ID", inv->request->callId());
        set_cseq(cancel, inv->request->cseq(), "CANCEL");
        for (const auto& r : inv->request->headers("Route"))
            cancel.addHeader("Route", r);
        cancel.addHeader("Max-Forwards", "70");
        if (!reason.empty())
            cancel.addHeader("Reason", reason);
        call->hung_up = true;
        call->cancel_sent = true;
        sendClient(TxKind::Call, std::move(cancel), cid, 0, 0, true);
        // A peer that never answers the INVITE would keep the call for ever:
        // 64*T1 after the CANCEL it counts as cancelled.
        call->timers.push_back(startTimer(64LL * stk->t1(), [this, cid] {
            call_t* c = callById(cid);
            tx_t* tx = c ? txById(c->invite_tid) : nullptr;
            if (!tx || tx->final_done || !tx->stid)
                return;
            LOG(LOGF_GENERAL, LOG_INFO, "SIP agent: call %d has no final answer after its CANCEL", cid);
            int stid = tx->stid;
            // abandon runs through stk->post, on the stack thread, not under this lock.
            stk->post([this, stid] { stk->abandon(stid); });
        }));
        return 0;
    }
    // On the callee side a 603 goes through the normal answer path. callBuildAnswer's -3 (already
    // answered) becomes -6 here.
    call->hung_up = true;
    Message decline;
    if (callBuildAnswer(inv->id, 603, &decline) < 0)
        return -6;
    if (!reason.empty())
        decline.addHeader("Reason", reason);
    return callSendAnswer(inv->id, 603, std::move(decline));
}

// The call stays while it has dialogs or its initial INVITE is still without a final answer,
// unless it is marked failed; released makes repeat calls no-ops.
void Agent::maybeRelease(call_t& call)
{
    if (call.released || !call.dialogs.empty())
        return;
    tx_t* inv = txById(call.invite_tid);
    if (inv && !inv->final_done && !call.failed)
        return;
    releaseCall(call);
}

void Agent::releaseCall(call_t& call)
{
    call.released = true;
    // Forgets the challenge kept for this Call-ID, so counts().challenges does not grow with ended
    // calls.
    answered.erase(call.call_id);
    for (int t : call.timers)
        cancelTimer(t);
    for (int did : call.dialogs)
        if (dialog_t* d = dialogById(did)) {
            cancelTimer(d->se_timer);
            cancelTimer(d->glare_timer);
            cancelTimer(d->subscription_timer);
            eraseDialog(did);
        }
    // cid is copied because call is destroyed by calls.erase below.
    int cid = call.id;
    // Finished INVITE transactions of the call are removed with their stack mapping. Our pending
    // re-INVITEs are handed to dropReinviteLater, and other transactions stay.
    for (auto it = txs.begin(); it != txs.end();) {
        tx_t& t = *it->second;
        if (t.cid == cid && t.method == "INVITE" && t.client && !t.final_done && t.id != call.invite_tid)
            dropReinviteLater(t.id);
        if (t.cid == cid && t.method == "INVITE" && t.final_done) {
            if (t.stid)
                stack_tids.erase(t.stid);
            it = txs.erase(it);
        } else {
            ++it;
        }
    }
    auto ev = std::make_unique<event_t>();
    ev->type = EventType::CallReleased;
    ev->textinfo = event_type_name(ev->type);
    ev->cid = cid;
    // After this, call dangles; only the copied cid is used.
    calls.erase(cid);
    post(std::move(ev));
}

// ---- references ----

int Agent::callSetReference(int id, void* ref)
{
    // Dialog ids come from the same newId counter as call ids, so a did is mapped to its cid
    // first; the reference is kept by the event queue per cid.
    if (dialog_t* d = dialogById(id))
        id = d->cid;
    if (!callById(id))
        return -6;
    events.setReference(id, ref);
    return 0;
}

void* Agent::callGetReference(int cid)
{
    if (dialog_t* d = dialogById(cid))
        cid = d->cid;
    return callById(cid) ? events.reference(cid) : nullptr;
}

}  // namespace sipagent
