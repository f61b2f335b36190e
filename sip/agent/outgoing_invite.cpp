// Agent, its part of our INVITEs and re-INVITEs: their answers (dialogs
// made or confirmed, forks, failures), the retries with credentials, a
// larger session interval or a redirect, crossed re-INVITEs sent again, and
// a re-INVITE left without answer when the dialog ends.
#include <algorithm>
#include <random>

#include "sip/agent/agent.h"
#include "sip/agent/call_sdp.h"
#include "sip/agent/failure_type.h"

namespace sipagent {

using namespace sipcore;

void Agent::inviteResponse(tx_t& tx, Message response)
{
    call_t* call = callById(tx.cid);
    int code = response.statusCode();
    if (!call) {
        if (code >= 200 && code < 300)
            strayInvite2xx(response);
        return;
    }
    bool reinvite = tx.id != call->invite_tid && tx.did;
    if (reinvite) {
        reinviteResponse(tx, *call, std::move(response));
        return;
    }
    dialog_t* d = response.toTag().empty() ? nullptr : dialogFor(response, false);
    if (code < 200) {
        if (code > 100 && !response.toTag().empty() && !d) {
            d = &newDialog(*call, true, tx.request, &response);
            if (is_sdp(tx.request))
                d->local_sdp = tx.request->body();
        }
        if (d) {
            tx.did = d->id;
            if (is_sdp(response))
                d->remote_sdp = response.body();
        }
        post(makeEvent(code == 100 ? EventType::CallProceeding : EventType::CallRinging, &tx));
        return;
    }
    if (code < 300) {
        if (d && d->state == DialogState::Confirmed) {
            // a retransmission: our ACK again, if we sent one
            if (d->ack && d->ack.cseq() == response.cseq())
                sendStateless(d->ack.clone());
            return;
        }
        bool forked = false;
        for (int did : call->dialogs)
            if (dialog_t* o = dialogById(did); o && o != d && o->state == DialogState::Confirmed)
                forked = true;
        if (!d)
            d = &newDialog(*call, true, tx.request, &response);
        confirmUac(*call, *d, tx, response);
        // Early dialogs of other branches end here.
        for (int did : std::vector<int>(call->dialogs))
            if (dialog_t* o = dialogById(did); o && o != d && o->state == DialogState::Early)
                endDialog(*o, false);
        if (forked || call->hung_up) {
            // a second branch answered, or a 2xx crossed our CANCEL: ACK and hang up
            ackAndBye(*d);
            return;
        }
        tx.did = d->id;
        post(makeEvent(EventType::CallAnswered, &tx));
        return;
    }
    if (retryInvite(tx, *call, response))
        return;
    auto ev = makeEvent(failure_type(code, false), &tx);
    post(std::move(ev));
    call->failed = true;
    for (int did : std::vector<int>(call->dialogs))
        if (dialog_t* o = dialogById(did); o && o->state == DialogState::Early)
            endDialog(*o, false);
    maybeRelease(*call);
}

void Agent::reinviteResponse(tx_t& tx, call_t& call, Message response)
{
    dialog_t* d = dialogById(tx.did);
    if (!d)
        return;
    int code = response.statusCode();
    if (code < 200)
        return;
    if (code < 300) {
        if (d->pending_out_invite != tx.id) {
            if (d->ack && d->ack.cseq() == response.cseq())
                sendStateless(d->ack.clone());
            return;
        }
        d->pending_out_invite = 0;
        d->session_sdp = d->local_sdp;  // our offer is agreed now
        auto contacts = response.nameAddrs("Contact");
        if (!contacts.empty())
            d->remote_target = contacts[0].uri().toString();
        if (is_sdp(response))
            d->remote_sdp = response.body();
        d->ack_due = true;
        d->ack_cseq = response.cseq();
        sessionTimerFromAnswer(*d, response);
        if (tx.internal) {
            callSendAck(tx.id);
            return;
        }
        post(makeEvent(EventType::CallAnswered, &tx));
        return;
    }
    d->pending_out_invite = 0;
    if (code == 491 && tx.glare_tries < cfg.max_retries && !d->bye_sent && !d->bye_received) {
        if (!tx.internal) {
            auto ev = makeEvent(failure_type(code, false), &tx);
            ev->will_retry = true;
            post(std::move(ev));
        }
        glareRetryLater(*d, tx, call.uac);
        return;
    }
    int tries = tx.auth_tries, stale = tx.stale_tries;
    if ((code == 401 || code == 407) && countChallenge(response, tries, stale)) {
        Message again = tx.request.clone();
        if (answerChallenge(again, response) == 0) {
            set_cseq(again, ++d->local_cseq, "INVITE");
            bool internal = tx.internal;
            if (!internal) {
                auto ev = makeEvent(failure_type(code, false), &tx);
                ev->will_retry = true;
                post(std::move(ev));
            }
            int tid = sendInDialog(*d, std::move(again), internal);
            if (tx_t* n = txById(tid)) {
                n->auth_tries = tries;
                n->stale_tries = stale;
            }
            return;
        }
    }
    if (!tx.internal)
        post(makeEvent(failure_type(code, false), &tx));
    // The dialog is gone on the other side, or the peer stopped answering.
    if (code == 481 || code == 408) {
        if (code == 408)
            sendBye(*d, "");
        auto ev = makeEvent(EventType::CallClosed, &tx);
        ev->tid = 0;
        post(std::move(ev));
        if (code == 481)
            endDialog(*d, true);
    }
}

// Crossed re-INVITEs: ours goes again after a random pause, longer on the
// side that chose the Call-ID, so that the two sides do not cross again.
void Agent::glareRetryLater(dialog_t& d, const tx_t& tx, bool call_id_ours)
{
    static thread_local std::minstd_rand rng{std::random_device{}()};
    int64_t delay = call_id_ours ? 2100 + 10 * int64_t(rng() % 191) : 10 * int64_t(rng() % 201);
    glare_retry_t retry{std::make_shared<Message>(tx.request.clone()), tx.glare_tries + 1, tx.internal};
    int did = d.id;
    cancelTimer(d.glare_timer);
    d.glare_timer = startTimer(delay, [this, did, retry] { glareRetry(did, retry); });
}

void Agent::glareRetry(int did, const glare_retry_t& retry)
{
    dialog_t* d = dialogById(did);
    if (!d)
        return;
    d->glare_timer = 0;
    if (d->state != DialogState::Confirmed || d->bye_sent || d->bye_received)
        return;
    if (d->pending_in_invite || d->pending_out_invite) {
        // the peer's INVITE is still open: wait for it to finish
        d->glare_timer = startTimer(500, [this, did, retry] { glareRetry(did, retry); });
        return;
    }
    Message again = retry.request->clone();
    set_cseq(again, ++d->local_cseq, "INVITE");
    int tid = sendInDialog(*d, std::move(again), retry.internal);
    if (tx_t* n = txById(tid))
        n->glare_tries = retry.tries;
}

void Agent::confirmUac(call_t& call, dialog_t& d, const tx_t& tx, const Message& response)
{
    d.state = DialogState::Confirmed;
    d.remote_party = response.header("To");
    auto rr = response.headers("Record-Route");
    d.route_set.assign(rr.rbegin(), rr.rend());
    auto contacts = response.nameAddrs("Contact");
    if (!contacts.empty())
        d.remote_target = contacts[0].uri().toString();
    if (is_sdp(tx.request)) {
        Message offer = tx.request.clone();
        d.local_sdp.clear();
        stampSdp(d, offer);  // takes the offer's version as the start
        d.local_sdp = offer.body();
        d.session_sdp = d.local_sdp;
    }
    if (is_sdp(response))
        d.remote_sdp = response.body();
    d.local_cseq = std::max(d.local_cseq, tx.request->cseq());
    d.ack_due = true;
    d.ack_cseq = response.cseq();
    d.invite_tid = tx.id;
    d.authorization = tx.request->header("Proxy-Authorization");
    d.peer_allows_update = lists_token(response, "Allow", "update");
    sessionTimerFromAnswer(d, response);
}

bool Agent::retryInvite(tx_t& tx, call_t& call, const Message& response)
{
    if (call.hung_up)
        return false;
    int code = response.statusCode();
    Message again;
    EventType type = failure_type(code, false);
    int auth = tx.auth_tries, stale = tx.stale_tries, redirects = tx.redirects, se = tx.se_tries;
    if (code == 401 || code == 407) {
        if (!countChallenge(response, auth, stale))
            return false;
        again = tx.request.clone();
        if (answerChallenge(again, response) < 0)
            return false;
    } else if (code == 422 && se < cfg.max_retries) {
        std::string min_se = response.header("Min-SE");
        // kept in milliseconds later, like Session-Expires
        int value = static_cast<int>(header_number(min_se, 0x7fffffff / 1000));
        if (value <= 0)
            return false;
        again = tx.request.clone();
        again.setHeader("Session-Expires", std::to_string(value));
        again.setHeader("Min-SE", std::to_string(value));
        // credentials again with the next nonce count: a repeated one is a replay
        again.removeHeader("Authorization");
        again.removeHeader("Proxy-Authorization");
        addKnownCredentials(again);
        ++se;
    } else if (code >= 300 && code < 400 && redirects < cfg.max_retries) {
        Uri target;
        for (const auto& c : response.nameAddrs("Contact")) {
            Uri u = c.uri();
            std::string s = u.scheme();
            if (s == "sip" || s == "sips" || s == "tel") {
                target = u;
                break;
            }
        }
        if (!target)
            return false;
        again = tx.request.clone();
        again.setRequestUri(target);
        // what we answered the old target's challenge with is not for another one
        again.removeHeader("Authorization");
        again.removeHeader("Proxy-Authorization");
        answered.erase(again.callId());
        for (const auto& div : response.headers("Diversion"))
            again.addHeader("Diversion", div);
        ++redirects;
    } else {
        return false;
    }
    set_cseq(again, tx.request->cseq() + 1, "INVITE");
    auto ev = makeEvent(type, &tx);
    ev->will_retry = true;
    post(std::move(ev));
    for (int did : std::vector<int>(call.dialogs))
        if (dialog_t* o = dialogById(did); o && o->state == DialogState::Early)
            endDialog(*o, false);
    int tid = sendClient(TxKind::Call, std::move(again), call.id, 0, 0);
    tx_t* n = txById(tid);
    n->auth_tries = auth;
    n->stale_tries = stale;
    n->redirects = redirects;
    n->se_tries = se;
    call.invite_tid = tid;
    call.invite = n->request.clone();
    dropTx(tx.id);
    return true;
}

void Agent::inviteFailedNoResponse(tx_t& tx, int error)
{
    call_t* call = callById(tx.cid);
    if (!call)
        return;
    if (tx.id != call->invite_tid) {
        dialog_t* d = dialogById(tx.did);
        if (!d)
            return;
        d->pending_out_invite = 0;
        if (!tx.internal)
            post(makeEvent(EventType::CallRequestFailure, &tx));
        sendBye(*d, "");
        auto ev = makeEvent(EventType::CallClosed, &tx);
        ev->tid = 0;
        post(std::move(ev));
        return;
    }
    post(makeEvent(EventType::CallNoAnswer, &tx));
    call->failed = true;
    for (int did : std::vector<int>(call->dialogs))
        if (dialog_t* o = dialogById(did); o && o->state == DialogState::Early)
            endDialog(*o, false);
    maybeRelease(*call);
}

// A re-INVITE of ours still without its final answer when a BYE goes either
// way: once a provisional answer came, no timer of its own would ever end
// it, and it would keep the dialog and outlive the call. Until 64*T1 later a
// final answer is still acknowledged; then it goes (ended in the stack,
// unreported).
void Agent::dropReinviteLater(int tid)
{
    startTimer(64LL * stk->t1(), [this, tid] {
        tx_t* tx = txById(tid);
        if (!tx || tx->final_done)
            return;
        if (tx->stid) {
            stack_tids.erase(tx->stid);
            int stid = tx->stid;
            stk->post([this, stid] { stk->abandon(stid); });
        }
        int did = tx->did;
        txs.erase(tid);
        dialog_t* d = dialogById(did);
        if (!d)
            return;
        if (d->pending_out_invite == tid)
            d->pending_out_invite = 0;
        // an ended dialog that only waited for it goes now
        if (d->state == DialogState::Terminated && !subscriptionAlive(*d) && !txByDialogPending(did))
            endDialog(*d, true);
    });
}

}  // namespace sipagent
