// Agent, its part of the dialogs: finding, making and ending them, requests
// built and sent inside them, and the requests of the peer and the answers
// to ours inside them (an INVITE apart: outgoing_invite.cpp,
// incoming_invite.cpp); and the two message helpers dialog.h declares.
#include "sip/agent/dialog.h"

#include <algorithm>

#include "sip/agent/agent.h"
#include "sip/agent/call_sdp.h"
#include "sip/agent/failure_type.h"

namespace sipagent {

using namespace sipcore;

// Each value is lowered and trimmed of blanks and tabs, then compared whole, so token must be
// given in lower case: " UPDATE\t" matches "update". A value of only blanks ends up empty, because
// both erase calls then remove everything.
bool lists_token(const Message& m, const std::string& header, const std::string& token)
{
    for (auto v : m.headers(header)) {
        std::transform(v.begin(), v.end(), v.begin(), ::tolower);
        v.erase(0, v.find_first_not_of(" \t"));
        v.erase(v.find_last_not_of(" \t") + 1);
        if (v == token)
            return true;
    }
    return false;
}

void set_cseq(Message& m, unsigned n, const std::string& method)
{
    // Example: n 5 and "BYE" give "5 BYE".
    m.setHeader("CSeq", std::to_string(n) + " " + method);
}

dialog_t* Agent::dialogById(int did)
{
    // Gives null for an id never made or already erased; the callers here check for it.
    auto it = dialogs.find(did);
    return it == dialogs.end() ? nullptr : it->second.get();
}

// incoming: a request from the peer (To tag is ours); else a response to our
// request (From tag is ours).
dialog_t* Agent::dialogFor(const Message& msg, bool incoming)
{
    // Example: for a request from the peer, the To tag is the one we chose and the From tag is
    // theirs. For an answer to our request it is the other way round.
    std::string local = incoming ? msg.toTag() : msg.fromTag();
    std::string remote = incoming ? msg.fromTag() : msg.toTag();
    return findDialog(msg.callId(),
                      [&](const dialog_t& d) { return d.local_tag == local && d.remote_tag == remote; });
}

dialog_t* Agent::findDialog(const std::string& call_id, const std::function<bool(const dialog_t&)>& match)
{
    dialog_t* found = nullptr;
    // With several dialogs on one Call-ID (forked answers), the lowest matching id wins whatever
    // the multimap order. If ids 7 and 4 both match, 4 is returned. match only runs on a candidate
    // lower than the current pick.
    auto [from, to] = dialogs_by_call.equal_range(call_id);
    for (auto it = from; it != to; ++it)
        if (dialog_t* d = dialogById(it->second); d && (!found || d->id < found->id) && match(*d))
            found = d;
    return found;
}

void Agent::eraseDialog(int did)
{
    auto it = dialogs.find(did);
    if (it == dialogs.end())
        return;
    // Only the one index entry naming this id is removed, so other dialogs of the same Call-ID
    // stay findable.
    auto [from, to] = dialogs_by_call.equal_range(it->second->call_id);
    for (auto at = from; at != to; ++at)
        if (at->second == did) {
            dialogs_by_call.erase(at);
            break;
        }
    // The map owns the dialog, so this destroys it: any dialog_t& held by a caller is dangling
    // afterwards.
    dialogs.erase(it);
}

dialog_t& Agent::newDialog(call_t& call, bool uac, const Message& request, const Message* response)
{
    auto d = std::make_unique<dialog_t>();
    d->id = newId();
    d->cid = call.id;
    d->uac = uac;
    d->call_id = request.callId();
    if (uac) {
        // UAC side: our tag comes from our request and the peer's from its answer. The route set
        // is the answer's Record-Route reversed, so A, B becomes Route B, A.
        d->local_tag = request.fromTag();
        d->remote_tag = response->toTag();
        d->local_party = request.header("From");
        d->remote_party = response->header("To");
        d->local_cseq = request.cseq();
        auto rr = response->headers("Record-Route");
        d->route_set.assign(rr.rbegin(), rr.rend());
        auto contacts = response->nameAddrs("Contact");
        // Without a Contact in the answer, requests go to the original Request-URI.
        d->remote_target = contacts.empty() ? request.requestUri().toString() : contacts[0].uri().toString();
        d->transport = transportFor(request, nullptr);
    } else {
        // UAS side: we pick our tag and add it to the request's To, which becomes our party.
        d->local_tag = random_token();
        d->remote_tag = request.fromTag();
        NameAddr to = request.to();
        to.setParam("tag", d->local_tag);
        d->local_party = to.toString();
        d->remote_party = request.header("From");
        d->remote_cseq = request.cseq();
        // The INVITE's CSeq is known from the start, so a later request with a lower CSeq is
        // refused. local_cseq starts at 0, so our first request carries 1.
        d->remote_cseq_known = true;
        d->local_cseq = 0;
        d->route_set = request.headers("Record-Route");
        // Read in place: copies of the Contact list and its URI cost dozens
        // of allocations on every incoming call.
        auto contact = request.nameAddrInPlace("Contact");
        auto from = request.fromInPlace();
        // Target is the Contact URI, else the From URI, else empty.
        d->remote_target = contact ? contact->uriInPlace()->toString()
                                   : from ? from->uriInPlace()->toString() : std::string();
        d->peer_allows_update = lists_token(request, "Allow", "update");
    }
    // The reference is taken before the move; moving the unique_ptr leaves the object where it is,
    // so ref stays valid.
    dialog_t& ref = *d;
    call.dialogs.push_back(d->id);
    dialogs_by_call.emplace(d->call_id, d->id);
    dialogs[d->id] = std::move(d);
    return ref;
}

// ---- our requests ----

Message Agent::buildInDialog(dialog_t& d, const std::string& method)
{
    Message msg = Message::request(method, Uri::parse(d.remote_target));
    msg.addHeader("From", d.uac ? d.local_party : d.local_party);
    msg.addHeader("To", d.remote_party);
    msg.addHeader("Call-ID", d.call_id);
    // ACK reuses the CSeq of the INVITE it acknowledges; every other method bumps the counter
    // first. With local_cseq 3, a BYE gets "4 BYE" and the counter stays at 4.
    set_cseq(msg, method == "ACK" ? d.ack_cseq : ++d.local_cseq, method);
    for (const auto& r : d.route_set)
        msg.addHeader("Route", r);
    msg.addHeader("Max-Forwards", "70");
    // Contact goes only on these methods. Its user part comes from our party's URI, or is empty
    // when that text does not parse.
    if (method == "INVITE" || method == "UPDATE" || method == "REFER" || method == "NOTIFY" ||
        method == "SUBSCRIBE") {
        NameAddr local = NameAddr::parse(d.local_party);
        msg.addHeader("Contact", contactFor(local ? local.uri().user() : "", d.transport));
    }
    if (method != "ACK")
        addKnownCredentials(msg);
    return msg;
}

int Agent::callBuildRequest(int did, const std::string& method, Message* out)
{
    dialog_t* d = dialogById(did);
    if (!d)
        return -6;
    // Requests need a confirmed dialog with no BYE either way. An early dialog only allows PRACK,
    // UPDATE and INFO, and NOTIFY is allowed while the implicit subscription lives. Otherwise the
    // result is -6.
    bool live = d->state == DialogState::Confirmed && !d->bye_sent && !d->bye_received;
    bool early_ok = d->state == DialogState::Early && (method == "PRACK" || method == "UPDATE" || method == "INFO");
    if (!live && !early_ok && !(method == "NOTIFY" && subscriptionAlive(*d)))
        return -6;
    // one transaction of a kind at a time; an INVITE blocks everything else
    for (auto& [id, tx] : txs)
        if (tx->client && !tx->final_done && tx->did == did && (tx->method == method || tx->method == "INVITE"))
            return -3;
    if (method == "INVITE" && d->glare_timer)
        return -3;  // ours that met a 491 is about to go again
    *out = buildInDialog(*d, method);
    return 0;
}

int Agent::sendInDialog(dialog_t& d, Message msg, bool internal)
{
    // The method is copied because msg is moved into sendClient below.
    const std::string method(msg.method());  // the message is handed on below
    if (method == "INVITE") {
        // An INVITE gets its o= version stamped and its SDP kept as our offer. remote_sdp is
        // cleared because the answer to this offer is still to come.
        stampSdp(d, msg);
        if (is_sdp(msg))
            d.local_sdp = msg.body();
        d.remote_sdp.clear();
    }
    int tid = sendClient(TxKind::Call, std::move(msg), d.cid, d.id, 0);
    // internal is set after sending; txById can give null, and then nothing is marked.
    if (tx_t* tx = txById(tid))
        tx->internal = internal;
    if (method == "INVITE") {
        // Together these mark our INVITE as open; callSendRequest and incomingReinvite test
        // pending_out_invite.
        d.pending_out_invite = tid;
        d.invite_tid = tid;
    }
    if (method == "BYE") {
        d.bye_sent = true;
        // A BYE also drops our own re-INVITE that is still waiting for its answer.
        if (d.pending_out_invite)
            dropReinviteLater(d.pending_out_invite);
    }
    return tid;
}

int Agent::callSendRequest(int did, Message msg)
{
    dialog_t* d = dialogById(did);
    // An unknown dialog gives -6; an empty message on a known one gives -2.
    if (!d || !msg)
        return d ? -2 : -6;
    // Only one INVITE per dialog, in either direction, and none while a glare retry is scheduled.
    if (msg.method() == "INVITE" && (d->pending_out_invite || d->pending_in_invite || d->glare_timer))
        return -3;
    return sendInDialog(*d, std::move(msg), false);
}

// ---- the peer's requests, and the answers to ours ----

void Agent::inDialogRequest(tx_t& tx, dialog_t& d)
{
    tx.cid = d.cid;
    tx.did = d.id;
    const std::string& method = tx.method;
    unsigned cseq = tx.request->cseq();
    // A CSeq lower than the last one is refused with 500; an equal one passes here. PRACK is
    // neither checked nor recorded.
    if (d.remote_cseq_known && cseq < d.remote_cseq && method != "PRACK") {
        Message r = buildAnswerFor(tx, 500, "", false);
        r.setStatus(500, "Wrong Lower CSeq");
        sendServer(tx, std::move(r), false);
        return;
    }
    if (method != "PRACK") {
        d.remote_cseq = cseq;
        d.remote_cseq_known = true;
    }
    if (method == "BYE") {
        incomingBye(tx, d);
        return;
    }
    // After BYE or termination, the peer gets 481, except for a NOTIFY of a subscription that is
    // still alive.
    bool ended = d.state == DialogState::Terminated || d.bye_sent || d.bye_received;
    if (ended && !(method == "NOTIFY" && subscriptionAlive(d))) {
        answerBare(tx, 481);
        return;
    }
    if (method == "NOTIFY")
        notifyReceived(d, tx.request);
    post(makeEvent(EventType::CallMessageNew, &tx));
    // A NOTIFY that leaves a terminated dialog without a live subscription lets the dialog go.
    if (method == "NOTIFY" && d.state == DialogState::Terminated && !subscriptionAlive(d))
        endDialog(d, true);
}

void Agent::incomingBye(tx_t& tx, dialog_t& d)
{
    if (d.bye_received || d.state == DialogState::Terminated) {
        answerBare(tx, 481);
        return;
    }
    // The 200 is sent first. Then an open incoming INVITE gets 487 with our tag, and our own
    // re-INVITE is dropped.
    answerBare(tx, 200);
    d.bye_received = true;
    if (d.pending_in_invite)
        if (tx_t* inv = txById(d.pending_in_invite); inv && !inv->final_done)
            sendServer(*inv, buildAnswerFor(*inv, 487, d.local_tag, false), false);
    d.pending_in_invite = 0;
    if (d.pending_out_invite)
        dropReinviteLater(d.pending_out_invite);
    // The application sees the BYE, then the close, before the dialog is forgotten.
    post(makeEvent(EventType::CallMessageNew, &tx));
    post(makeEvent(EventType::CallClosed, &tx));
    endDialog(d, true);
}

void Agent::inDialogResponse(tx_t& tx, Message response)
{
    // Answers to CANCEL are not reported.
    if (tx.method == "CANCEL")
        return;
    dialog_t* d = dialogById(tx.did);
    int code = response.statusCode();
    if (!d)
        return;
    // countChallenge works on copies of the counters; they move to the retry's transaction below,
    // so the limit spans all tries.
    int tries = tx.auth_tries, stale = tx.stale_tries;
    if ((code == 401 || code == 407) && countChallenge(response, tries, stale)) {
        Message again = tx.request.clone();
        if (answerChallenge(again, response) == 0) {
            // The retry is a clone with fresh credentials and a new CSeq.
            set_cseq(again, ++d->local_cseq, tx.method);
            auto ev = makeEvent(failure_type(code, true), &tx);
            ev->will_retry = true;
            // An internal request's challenge is retried without telling the application.
            if (!tx.internal)
                post(std::move(ev));
            bool was_bye = tx.method == "BYE";
            if (was_bye)
                d->bye_sent = false;
            int tid = sendInDialog(*d, std::move(again), tx.internal);
            if (tx_t* n = txById(tid)) {
                n->auth_tries = tries;
                n->stale_tries = stale;
            }
            return;
        }
    }
    // Every answer is reported, provisional ones too, unless internal; after that only final
    // answers go on.
    if (!tx.internal)
        post(makeEvent(failure_type(code, true), &tx));
    if (code < 200)
        return;
    // Any final answer to our BYE ends the dialog, success or not.
    if (tx.method == "BYE") {
        endDialog(*d, true);
        return;
    }
    // Our NOTIFY whose Subscription-State starts with "terminated" ends the subscription once it
    // is answered, whatever the code.
    if (tx.method == "NOTIFY" && tx.request->header("Subscription-State").rfind("terminated", 0) == 0) {
        // our last NOTIFY: the implicit subscription is over
        d->subscription_until = 0;
        cancelTimer(d->subscription_timer);
        d->subscription_timer = 0;
        if (d->state == DialogState::Terminated) {
            endDialog(*d, true);
            return;
        }
    }
    // Only a 2xx to REFER arms the implicit subscription, and only a 2xx to UPDATE sets the
    // session timer.
    if (code < 300) {
        if (tx.method == "REFER")
            armImplicitSubscription(*d, response);
        else if (tx.method == "UPDATE")
            sessionTimerFromAnswer(*d, response);
        return;
    }
    // 481 or 408 on a live confirmed dialog closes the call, reported with tid 0. On 408 a BYE is
    // sent and the dialog waits for its answer; on 481 the dialog ends now.
    if ((code == 481 || code == 408) && d->state == DialogState::Confirmed && !d->bye_sent && !d->bye_received) {
        if (code == 408)
            sendBye(*d, "");
        auto ev = makeEvent(EventType::CallClosed, &tx);
        ev->tid = 0;
        post(std::move(ev));
        if (code == 481)
            endDialog(*d, true);
    }
}

void Agent::inDialogFailed(tx_t& tx, int error)
{
    // A failed CANCEL is not reported and changes nothing.
    if (tx.method == "CANCEL")
        return;
    dialog_t* d = dialogById(tx.did);
    if (!d)
        return;
    if (!tx.internal)
        post(makeEvent(EventType::CallMessageRequestFailure, &tx));
    // A BYE that could not be delivered still ends the dialog.
    if (tx.method == "BYE")
        endDialog(*d, true);
}

// ---- ending ----

void Agent::sendBye(dialog_t& d, const std::string& reason)
{
    // Only one BYE per dialog.
    if (d.bye_sent)
        return;
    Message bye = buildInDialog(d, "BYE");
    if (!reason.empty())
        bye.addHeader("Reason", reason);
    sendInDialog(d, std::move(bye), false);
}

// remove: forget the dialog now (a pending implicit subscription keeps it otherwise)
void Agent::endDialog(dialog_t& d, bool release)
{
    // The state and the timers are cleared even when the record is kept for a subscription.
    d.state = DialogState::Terminated;
    cancelTimer(d.se_timer);
    d.se_timer = 0;
    cancelTimer(d.glare_timer);
    d.glare_timer = 0;
    // cid and did are copied because eraseDialog destroys d, which must not be touched after it.
    int cid = d.cid;
    if (subscriptionAlive(d))
        return;  // kept for the NOTIFYs of a REFER; its timer ends it
    cancelTimer(d.subscription_timer);
    int did = d.id;
    if (call_t* call = callById(cid))
        call->dialogs.erase(std::remove(call->dialogs.begin(), call->dialogs.end(), did), call->dialogs.end());
    eraseDialog(did);
    // The call is only considered for release when asked; its dialog list is updated either way.
    if (release)
        if (call_t* call = callById(cid))
            maybeRelease(*call);
}

}  // namespace sipagent
