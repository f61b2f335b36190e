// Agent, its part of the INVITEs we receive: a new call, a re-INVITE in a
// dialog, a CANCEL of either, and the application's answers to them.
#include <syslog.h>

#include "core/log.h"
#include "sip/agent/agent.h"
#include "sip/agent/call_sdp.h"

namespace sipagent {

using namespace sipcore;

void Agent::incomingInvite(tx_t& tx)
{
    // the same request again on a new branch: a merged request
    std::string from_tag = tx.request->fromTag();
    unsigned cseq = tx.request->cseq();
    // An existing UAS dialog on this Call-ID with the same From tag and CSeq means this INVITE is
    // a copy that came another way. It gets 482 and no second call.
    if (findDialog(tx.request->callId(), [&](const dialog_t& d) {
            return !d.uac && d.remote_tag == from_tag && d.remote_cseq == cseq;
        })) {
        answerBare(tx, 482);
        return;
    }
    auto call = std::make_unique<call_t>();
    call->id = newId();
    call->invite_tid = tx.id;
    call->call_id = tx.request->callId();
    int cid = call->id;
    // c is taken before ownership moves into calls; the object keeps its address.
    call_t& c = *call;
    calls[cid] = std::move(call);
    dialog_t& d = newDialog(c, false, tx.request, nullptr);
    // The transport the INVITE arrived on replaces the one newDialog derived.
    d.transport = tx.peer.transport;
    if (is_sdp(tx.request))
        d.remote_sdp = tx.request->body();
    d.invite_tid = tx.id;
    d.pending_in_invite = tx.id;
    tx.kind = TxKind::Call;
    tx.cid = cid;
    tx.did = d.id;
    int tid = tx.id;
    // The timer keeps only the transaction id and looks it up when it fires. If the transaction is
    // gone or already finally answered, nothing happens; otherwise 408 is sent. The timer id is
    // kept with the call.
    c.timers.push_back(startTimer(cfg.ring_timeout_ms, [this, tid] {
        tx_t* t = txById(tid);
        if (!t || t->final_done)
            return;
        LOG(LOGF_GENERAL, LOG_INFO, "SIP agent: incoming call %d not answered in time", t->cid);
        callSendAnswer(tid, 408, Message());
    }));
    post(makeEvent(EventType::CallInvite, &tx));
}

void Agent::incomingReinvite(tx_t& tx, dialog_t& d)
{
    tx.cid = d.cid;
    tx.did = d.id;
    unsigned cseq = tx.request->cseq();
    if (d.state != DialogState::Confirmed || d.bye_sent || d.bye_received) {
        answerBare(tx, 481);
        return;
    }
    // This is stricter than other requests: an equal CSeq is refused too.
    if (d.remote_cseq_known && cseq <= d.remote_cseq) {
        Message r = buildAnswerFor(tx, 500, "", false);
        r.setStatus(500, "Wrong Lower CSeq");
        sendServer(tx, std::move(r), false);
        return;
    }
    // The CSeq is recorded before the checks below, so a re-INVITE answered 491 or 500 still
    // advances it.
    d.remote_cseq = cseq;
    d.remote_cseq_known = true;
    // Our INVITE is outstanding, so 491. An open incoming INVITE, or a final answer not yet sent,
    // gets 500 with Retry-After 10 instead.
    if (d.pending_out_invite) {
        answerBare(tx, 491);
        return;
    }
    if (d.pending_in_invite || d.unsent_in_invite_answer) {
        Message r = buildAnswerFor(tx, 500, "", false);
        r.addHeader("Retry-After", "10");
        sendServer(tx, std::move(r), false);
        return;
    }
    auto contacts = tx.request->nameAddrs("Contact");
    // The Contact of a re-INVITE becomes the new target for our requests.
    if (!contacts.empty())
        d.remote_target = contacts[0].uri().toString();
    d.pending_in_invite = tx.id;
    d.invite_tid = tx.id;
    // remote_sdp is cleared when there is no SDP, so an earlier offer is not taken for this one.
    d.remote_sdp = is_sdp(tx.request) ? tx.request->body() : "";
    post(makeEvent(EventType::CallReinvite, &tx));
}

void Agent::incomingCancel(tx_t& tx, int invite_stid)
{
    tx_t* inv = txByStack(invite_stid);
    if (!inv) {
        // The INVITE's own transaction ends with our 2xx, but a CANCEL that
        // crossed that 2xx still names a request we know: 200 all the same.
        via_t v = tx.request->via();
        for (const auto& [id, t] : txs) {
            // The search only looks at finished server INVITEs of the same Call-ID whose Via
            // branch, host and port equal the CANCEL's.
            if (t->client || t->method != "INVITE" || !t->final_done || t->request->callId() != tx.request->callId())
                continue;
            via_t iv = t->request->via();
            if (iv.branch == v.branch && iv.host == v.host && iv.port == v.port) {
                inv = t.get();
                break;
            }
        }
        if (!inv) {
            answerBare(tx, 481);
            return;
        }
    }
    // The CANCEL's answer carries the To tag of the INVITE's answers.
    dialog_t* d = dialogById(inv->did);
    // Once the INVITE is found, the CANCEL gets 200. The INVITE gets 487 only if it has no final
    // answer yet.
    sendServer(tx, buildAnswerFor(tx, 200, d ? d->local_tag : "", false), false);
    if (inv->final_done)
        return;
    sendServer(*inv, buildAnswerFor(*inv, 487, d ? d->local_tag : "", false), false);
    call_t* call = callById(inv->cid);
    if (!call || !d)
        return;
    d->pending_in_invite = 0;
    // Cancelling a re-INVITE only clears the pending slot; only the initial INVITE's cancel closes
    // the call.
    if (inv->id != call->invite_tid)
        return;
    auto ev = makeEvent(EventType::CallCancelled, inv);
    ev->request = tx.request;
    post(std::move(ev));
    ev = makeEvent(EventType::CallClosed, inv);
    ev->request = tx.request;
    post(std::move(ev));
    endDialog(*d, true);
}

// ---- answering ----

int Agent::callBuildAnswer(int tid, int status, Message* out)
{
    tx_t* tx = nullptr;
    if (int rc = answerableTx(tid, &tx); rc < 0)
        return rc;
    // Status codes outside 101..699 give -2.
    if (status < 101 || status > 699)
        return -2;
    dialog_t* d = dialogById(tx->did);
    bool contact = tx->method == "INVITE" || tx->method == "UPDATE" || tx->method == "SUBSCRIBE" ||
                   tx->method == "REFER" || tx->method == "NOTIFY";
    *out = buildAnswerFor(*tx, status, d ? d->local_tag : "", contact);
    return 0;
}

int Agent::callSendAnswer(int tid, int status, Message msg)
{
    tx_t* tx = nullptr;
    if (int rc = answerableTx(tid, &tx); rc < 0)
        return rc;
    if (!msg) {
        // A 2xx to INVITE needs a message from the application; without one the result is -2.
        if (tx->method == "INVITE" && status >= 200 && status < 300)
            return -2;
        int rc = callBuildAnswer(tid, status, &msg);
        if (rc < 0)
            return rc;
    }
    int code = msg.statusCode();
    if (code < 101 || code > 699)
        return -2;
    dialog_t* d = dialogById(tx->did);
    bool invite_2xx = tx->method == "INVITE" && code >= 200 && code < 300;
    if (d && code >= 200 && code < 300 && (tx->method == "INVITE" || tx->method == "UPDATE"))
        sessionTimerFromRequest(*d, tx->request, msg);
    if (d && invite_2xx) {
        stampSdp(*d, msg);
        if (is_sdp(msg))
            d->local_sdp = d->session_sdp = msg.body();
    }
    std::function<void()> sent;
    if (d && tx->method == "INVITE" && code >= 200) {
        // Until it has left, a new INVITE of the peer still overlaps this one.
        d->unsent_in_invite_answer = tx->id;
        sent = [this, did = d->id, tid = tx->id] {
            std::lock_guard<std::mutex> g(m);
            // The mark is cleared only if it still names this transaction, so a later INVITE's
            // mark stays.
            if (dialog_t* dialog = dialogById(did); dialog && dialog->unsent_in_invite_answer == tid)
                dialog->unsent_in_invite_answer = 0;
        };
    }
    sendServer(*tx, std::move(msg), invite_2xx, std::move(sent));
    // The shared 2xx is kept for resending until its ACK comes.
    if (d && invite_2xx)
        d->invite_2xx = tx->last_response;  // the transaction's copy, shared
    if (tx->method == "INVITE")
        sentInviteAnswer(*tx, code);
    else if (d && tx->method == "REFER" && code >= 200 && code < 300)
        armImplicitSubscription(*d, tx->request);
    return 0;
}

void Agent::sentInviteAnswer(tx_t& tx, int code)
{
    dialog_t* d = dialogById(tx.did);
    call_t* call = callById(tx.cid);
    // A provisional answer changes nothing. A 2xx confirms the dialog. A failure to a re-INVITE
    // only clears the pending slot, while a failure to the initial INVITE closes the call.
    if (!d || !call || code < 200)
        return;
    d->pending_in_invite = 0;
    if (code < 300) {
        d->state = DialogState::Confirmed;
        return;
    }
    if (tx.id == call->invite_tid) {
        post(makeEvent(EventType::CallClosed, &tx));
        endDialog(*d, true);
    }
}

}  // namespace sipagent
