// Agent, its part of the ACKs: ours for a 2xx to our INVITE (sent again on
// a retransmitted 2xx, and ACK then BYE for a 2xx we no longer want), the
// peer's for our 2xx, and the call ended when that ACK never comes.
#include <syslog.h>

#include "core/log.h"
#include "sip/agent/agent.h"
#include "sip/agent/call_sdp.h"

namespace sipagent {

using namespace sipcore;

Message Agent::buildAck(dialog_t& d, const tx_t& invite_tx)
{
    Message ack = buildInDialog(d, "ACK");
    set_cseq(ack, invite_tx.request->cseq(), "ACK");
    std::string pa = invite_tx.request->header("Proxy-Authorization");
    if (!pa.empty())
        ack.addHeader("Proxy-Authorization", pa);
    std::string a = invite_tx.request->header("Authorization");
    if (!a.empty())
        ack.addHeader("Authorization", a);
    return ack;
}

int Agent::callSendAck(int tid, Message msg)
{
    tx_t* tx = txById(tid);
    if (!tx || !tx->client || tx->method != "INVITE")
        return -6;
    dialog_t* d = dialogById(tx->did);
    if (!d)
        return -6;
    if (!msg)
        msg = buildAck(*d, *tx);
    stampSdp(*d, msg);
    if (is_sdp(msg) && !is_sdp(tx->request))
        d->local_sdp = d->session_sdp = msg.body();
    addVia(msg, transportFor(msg, d));
    d->ack = msg.clone();
    d->ack_due = false;
    sendStateless(std::move(msg));
    return 0;
}

void Agent::ackAndBye(dialog_t& d)
{
    tx_t* tx = txById(d.invite_tid);
    if (tx && d.ack_due)
        callSendAck(tx->id);
    sendBye(d, "");
}

void Agent::strayInvite2xx(const Message& response)
{
    dialog_t* d = dialogFor(response, false);
    if (d) {
        if (d->ack && d->ack.cseq() == response.cseq())
            sendStateless(d->ack.clone());
        return;
    }
    // A branch we never heard of answered after another one: ACK it and hang up.
    for (auto& [cid, call] : calls) {
        if (!call->uac || call->invite.callId() != response.callId() ||
            call->invite.fromTag() != response.fromTag())
            continue;
        tx_t* tx = txById(call->invite_tid);
        if (!tx)
            return;
        dialog_t& nd = newDialog(*call, true, tx->request, &response);
        confirmUac(*call, nd, *tx, response);
        int saved = tx->did;
        tx->did = nd.id;
        ackAndBye(nd);
        tx->did = saved;
        return;
    }
}

void Agent::incomingAck(Message ack)
{
    dialog_t* d = dialogFor(ack, true);
    if (!d || !d->invite_2xx || d->invite_2xx->cseq() != ack.cseq())
        return;
    tx_t* tx = txById(d->invite_tid);
    // The transaction stays with the call, but nothing reads its answer once
    // the answer is acknowledged: the event takes it, from the dialog.
    if (tx && !tx->client && tx->final_done && tx->last_response &&
        tx->last_response->cseq() == d->invite_2xx->cseq())
        tx->last_response = SharedMessage();
    auto ev = makeEvent(EventType::CallAck, tx);
    ev->did = d->id;
    ev->cid = d->cid;
    ev->response = std::move(d->invite_2xx);
    d->invite_2xx = SharedMessage();
    if (is_sdp(ack))
        d->remote_sdp = ack.body();
    ev->ack = std::move(ack);
    post(std::move(ev));
}

void Agent::ackTimeout(const Message& response)
{
    // our 2xx: the To tag is ours
    std::string call_id = response.callId();
    for (auto& [id, d] : dialogs) {
        if (d->call_id != call_id || d->local_tag != response.toTag() || d->remote_tag != response.fromTag())
            continue;
        if (!d->invite_2xx || d->invite_2xx->cseq() != response.cseq())
            return;
        d->invite_2xx = Message();
        LOG(LOGF_GENERAL, LOG_INFO, "SIP agent: no ACK on call %d, hanging up", d->cid);
        int did = d->id, cid = d->cid;
        sendBye(*d, "");
        auto ev = makeEvent(EventType::CallClosed, nullptr);
        ev->did = did;
        ev->cid = cid;
        post(std::move(ev));
        return;
    }
}

}  // namespace sipagent
