// The PRI class's calls, those of the B-channels: ISDN calls placed as SIP calls, SIP calls the
// span's "dial-regexp" selects placed on a hunted B-channel, their progress
// and their clearing with Q.850 causes both ways.
#include <cstring>
#include <ctime>

#include "core/log.h"
#include "sip/core/name_addr.h"
#include "trunks/isdn/cause_tables.h"
#include "trunks/isdn/pri_channel.h"
#include "ua/ua_events.h"

namespace {

// onRinging tests this bit; onProceeding tests mask 9, this bit or bit 0.
constexpr int PROGRESS_INBAND = 8;   // bit 3 of a progress mask
constexpr int SIPFLAG_REGISTERED_ONLY = 0x2;
constexpr size_t PRI_TEXT_LIMIT = 255;

// libpri wants writable texts.
struct PriText {
    // Texts longer than 255 characters are cut. get() points into this object, so the caller, name
    // and number copies in onSipCall must live until place_call returns.
    explicit PriText(const std::string& s) : text(s.substr(0, PRI_TEXT_LIMIT)) {}
    char* get() { return text.data(); }
    std::string text;
};

pri_call_fn place_call = pri_call;

}  // namespace

// A null function puts pri_call back.
void pri_set_call_function(pri_call_fn fn) { place_call = fn ? fn : pri_call; }

// ---- SIP side ----

void PRI::processEvent(channel_event_t* event)
{
    if (!event)
        return;
    // An unbound EV_INCOMING_CALL is handled only by the master; other unbound events go to the
    // base.
    if (event->channel < 0) {
        LOG(LOGF_GENERAL, 6, "---> PRI[%u]: %s, ts=%d, flags=%04x, data=%d", static_cast<unsigned>(timeslot),
            eventName(event->code), event->channel, event->flags, event->data);
        if (event->code == EV_INCOMING_CALL) {
            if (isMaster())
                onSipCall(dynamic_cast<call_event_t*>(event));
            return;
        }
        // An event the base binds to this channel comes back here bound.
        SIPChannel::processEvent(event);
        return;
    }
    // Bound events are dispatched by code; EV_CALL_DISCONNECTED and EV_HANGUP both clear the call.
    switch (event->code) {
    case EV_ANY_DATA: onDChannelData(event); break;
    case EV_REMOTE_RINGING: onSipRinging(event); break;
    case EV_CALL_ANSWERED: onSipAnswered(event); break;
    case EV_CALL_DISCONNECTED:
    case EV_HANGUP: onSipClearing(event); break;
    default: SIPChannel::processEvent(event); break;
    }
}

PRI* PRI::huntChannel()
{
    // Round-robin hunt over numbers 1..31, starting after lastHunted, so 31 wraps to 1. lastHunted
    // moves on every number looked at, and the D-channel is skipped. The first idle B-channel is
    // returned, else nullptr after all 31.
    for (int i = 0; i < 31; i++) {
        int c = lastHunted % 31 + 1;
        lastHunted = c;
        if (c == D_CHANNEL)
            continue;
        if (PRI* b = bChannel(c); b && b->state == IDLE)
            return b;
    }
    return nullptr;
}

void PRI::onSipCall(call_event_t* call)
{
    if (!call || !pri || state != UP)
        return;
    // An insecure call is refused with 486 in every pass, before the pass and rule checks.
    if (insecure(*call)) {
        call->status = 486;
        return;
    }
    if (!(call->flags & EVF_PASS2) || !dialRegexp.inForce())
        return;
    // A copy, so that the rule's rewrite does not change the event's called user.
    std::string called = call->called;
    if (!dialRegexp.apply(called))
        return;
    PRI* b = huntChannel();
    // With no idle B-channel the 486 is left in the event for the next channel.
    if (!b) {
        call->status = 486;
        return;
    }
    if (!codecsOffered(call, "PRI", 4))
        return;
    // Setting the channel binds the event, so processEvent passes it through the default case to
    // the base.
    call->channel = b->timeslot;
    b->setState(PROCEEDING);
    b->processEvent(call);   // the base records the SIP call

    // Answers the SIP call with 503 and returns the B-channel to IDLE with no ISDN call.
    auto refuse_sip = [&] {
        sip_channel_ua().response_status(call->data, 503, 0, false, "", "");
        b->call = nullptr;
        b->setState(IDLE);
        b->activeCall.reset();
    };
    q931_call* c = pri_new_call(pri);
    if (!c) {
        LOG(LOGF_GENERAL, 3, "pri_new_call() failed!");
        refuse_sip();
        return;
    }
    b->call = c;
    // The B-channel takes the span's PCM law, which also picks layer 1 of the SETUP.
    b->pcmCode = pcmCode;
    PriText caller(call->caller_number), name(call->caller_name), number(called);
    int result = place_call(pri, c, PRI_TRANS_CAP_SPEECH, b->channelNumber(), 1, 1, caller.get(), 0, name.get(), 1,
                          number.get(), 0, pcmCode ? PRI_LAYER_1_ULAW : PRI_LAYER_1_ALAW);
    // Without a SETUP on the line nothing would ever move the B-channel on.
    if (result < 0) {
        LOG(LOGF_GENERAL, 3, "PRI[%u]: pri_call() failed (result=%d)", static_cast<unsigned>(timeslot), result);
        pri_destroycall(pri, c);
        refuse_sip();
    }
    scheduleNext();
}

void PRI::onSipRinging(channel_event_t* event)
{
    // Only a ringing of the active call while the call to the line is being placed counts.
    if (state != CALLING || event->data != activeCall.callId)
        return;
    PRI* m = masterOrLog();
    if (!m) {
        SIPChannel::hangup("Q.850;cause=34");
        return;
    }
    int progress = 1;
    // Media already flowing from the far end replaces our tone. Otherwise only a 180 starts
    // ringback, and a failed connection acknowledges without progress. Any other ringing
    // acknowledges with progress but no tone.
    if (streamRunning) {
        stopTone(0);
    } else if (auto* r = dynamic_cast<ringing_event_t*>(event); r && r->status == 180) {
        int result = channelId < 0 ? createConnection(MSP_CONN_VOICE, true) : 0;
        if (result != 0) {
            LOG(LOGF_GENERAL, 3, "ts %d: createConnection() failed (result=%d)", timeslot, result);
            progress = 0;
        } else {
            startTone(0, MSP_TONE_RINGBACK, false);
        }
    }
    pri_acknowledge(m->pri, call, channelNumber(), progress);
    m->scheduleNext();
}

void PRI::onSipAnswered(channel_event_t* event)
{
    // The base sees the answer first, whatever the state.
    SIPChannel::processEvent(event);
    if (state != CALLING || event->data != activeCall.callId)
        return;
    PRI* m = masterOrLog();
    if (!m) {
        SIPChannel::hangup("Q.850;cause=34");
        return;
    }
    stopTone(0);
    setState(CONNECTED);
    pri_answer(m->pri, call, channelNumber(), 1);
    m->scheduleNext();
}

void PRI::onSipClearing(channel_event_t* event)
{
    // A hang-up always concerns this channel; a disconnect only when its id is the active call's,
    // and -1 never matches.
    bool ours = event->code == EV_HANGUP || (event->data >= 0 && event->data == activeCall.callId);
    if (ours && state != IDLE) {
        int cause = CAUSE_NORMAL_CLEARING;
        // The event's Q.850 cause is used when positive, else its SIP status is mapped; for
        // example 486 gives 17.
        if (auto* d = dynamic_cast<disconnect_event_t*>(event))
            cause = d->q850_cause > 0 ? d->q850_cause : sip_status_cause(d->sip_status);
        if (PRI* m = masterOrLog()) {
            // The B-channel waits in DISCONNECTING for the line's release, with a guard timer in
            // case none comes.
            setState(DISCONNECTING);
            pri_hangup(m->pri, call, cause);
            armTimer(DISCONNECT_GUARD_MS);
            dropConnection();
            m->scheduleNext();
        } else {
            setState(IDLE);
            dropConnection();
        }
    }
    // The base processes every clearing event, even one not ours.
    SIPChannel::processEvent(event);
}

void PRI::onBTimer()
{
    // In DIALING the timer is the wait for more digits, so the call is dialled with the digits so
    // far. In DISCONNECTING it means no release came within the guard, so the channel is reset.
    if (state == DIALING) {
        if (PRI* m = masterOrLog())
            m->dialOut(this);
        else
            SIPChannel::hangup("");
    } else if (state == DISCONNECTING) {
        LOG(LOGF_GENERAL, 4, "PRI[%u]: Disconnect timeout", static_cast<unsigned>(timeslot));
        if (PRI* m = masterOrLog(); m && m->pri) {
            pri_reset(m->pri, channelNumber());
            m->scheduleNext();
        }
    }
}

// ---- ISDN side (master) ----

void PRI::refuse(q931_call* c, int cause)
{
    // A refusal proceeds without naming a channel, then clears with the cause.
    pri_proceeding(pri, c, 0, 0);
    pri_hangup(pri, c, cause);
}

PRI* PRI::eventChannel(int encoded)
{
    int c = pri_event_channel(encoded);
    // The span's first timeslot plus the channel number; for example timeslot 40 and channel 5
    // give 37.
    int ts = (timeslot & ~31) + c;
    // A number beyond the span's 31 would name another span's channel.
    if (c < 1 || c > 31 || c == D_CHANNEL || ts >= CHANNEL_TABLE_SIZE) {
        LOG(LOGF_GENERAL, 3, "PRI[%u]: invalid timeslot %d", static_cast<unsigned>(timeslot), ts);
        return nullptr;
    }
    PRI* b = bChannel(c);
    if (!b)
        LOG(LOGF_GENERAL, 3, "PRI[%u]: timeslot %d is not PRI object!", static_cast<unsigned>(timeslot), ts);
    return b;
}

void PRI::onRing(pri_event_ring& ring)
{
    unsigned ts = static_cast<unsigned>(timeslot);
    LOG(LOGF_GENERAL, 6, "--> channel=%d, callingani=%s, callingnum=%s, callingname=%s, callednum=%s", ring.channel,
        ring.callingani, ring.callingnum, ring.callingname, ring.callednum);
    LOG(LOGF_GENERAL, 6, "--> flexible=%d, ctype=%d, complete=%d, layer1=%d", ring.flexible, ring.ctype, ring.complete,
        ring.layer1);
    // A RING whose call is already held by any B-channel is ignored.
    for (int c = 1; c <= 31; c++)
        if (PRI* b = bChannel(c); b && b->call == ring.call) {
            LOG(LOGF_GENERAL, 4, "PRI[%u]: ignoring duplicate RING event", ts);
            return;
        }
    if ((sipFlags & SIPFLAG_REGISTERED_ONLY) && !reged.get()) {
        LOG(LOGF_GENERAL, 4, "PRI[%u]: SIP not registered", ts);
        refuse(ring.call, CAUSE_OUT_OF_ORDER);
        return;
    }
    // Speech is always accepted; 3.1 kHz audio only with FLAG_AUDIO_3K1.
    bool bearer = ring.ctype == PRI_TRANS_CAP_SPEECH ||
                  (ring.ctype == PRI_TRANS_CAP_3_1K_AUDIO && (channelFlags & FLAG_AUDIO_3K1));
    if (!bearer) {
        LOG(LOGF_GENERAL, 4, "PRI[%u]: unsupported transmit capability requested (%d)", ts, ring.ctype);
        refuse(ring.call, CAUSE_BEARER_NOT_IMPLEMENTED);
        return;
    }
    if (ring.layer1 != PRI_LAYER_1_ULAW && ring.layer1 != PRI_LAYER_1_ALAW) {
        LOG(LOGF_GENERAL, 4, "PRI[%u]: unsupported transmit capability layer 1 requested (%d)", ts, ring.layer1);
        refuse(ring.call, CAUSE_BEARER_NOT_IMPLEMENTED);
        return;
    }
    int requested = pri_event_channel(ring.channel);
    PRI* b = bChannel(requested);
    if (!b || b->state != IDLE) {
        if (b)
            LOG(LOGF_GENERAL, 4, "PRI[%u]: requested channel %d isn't in idle state", ts, requested);
        else
            LOG(LOGF_GENERAL, 4, "PRI[%u]: requested channel %d doesn't exist or not PRI channel", ts, requested);
        // A channel the far end insists on is refused with 6; otherwise another is hunted, and
        // when none is idle the call is refused with 34.
        if (!ring.flexible) {
            refuse(ring.call, CAUSE_CHANNEL_UNACCEPTABLE);
            return;
        }
        b = huntChannel();
        if (!b) {
            LOG(LOGF_GENERAL, 4, "PRI[%u]: all channels are busy", ts);
            refuse(ring.call, CAUSE_NO_CIRCUIT);
            return;
        }
    }
    b->pcmCode = ring.layer1 == PRI_LAYER_1_ULAW ? 1 : 0;
    LOG(LOGF_GENERAL, 6, "---> PRI[%u]: channel %d (%d) selected", ts, b->channelNumber(), b->timeslot);
    // The connection is made before any state changes, so a failure leaves the B-channel idle.
    if (b->channelId < 0) {
        int result = b->createConnection(MSP_CONN_VOICE, true);
        if (result != 0) {
            LOG(LOGF_GENERAL, 3, "PRI[%u]: createConnection() failed (result=%d)", ts, result);
            refuse(ring.call, CAUSE_OUT_OF_ORDER);
            return;
        }
    }
    std::string number = ring.callingnum;
    // The rewrite is used only when it leaves something; an empty result keeps the received
    // number.
    if (cidReplace.inForce() && !cidReplace.rewrite().empty()) {
        std::string rewritten = number;
        cidReplace.apply(rewritten);
        if (!rewritten.empty())
            number = rewritten;
    }
    b->setState(DIALING);
    b->call = ring.call;
    b->digits = ring.callednum;
    b->activeCall.callerName.set(ring.callingname);
    b->activeCall.callerNumber.set(number);
    completeOrWait(b, ring.complete != 0);
}

void PRI::completeOrWait(PRI* b, bool complete)
{
    // apply is given b->digits itself, so a rewrite it makes is what dialOut dials. Otherwise a
    // complete number also dials at once.
    if ((callRegexp.inForce() && callRegexp.apply(b->digits)) || complete) {
        dialOut(b);
        return;
    }
    // Dial tone is given only while no digit has come; the dialing timer ends the wait through
    // onBTimer.
    if (b->digits.empty())
        b->startTone(0, MSP_TONE_DIAL, false);
    pri_need_more_info(pri, b->call, b->channelNumber(), 1);
    b->armTimer(dialing);
}

void PRI::onInfoReceived(pri_event_ring& ring)
{
    LOG(LOGF_GENERAL, 6, "--> channel=%d, callednum=%s, complete=%d", ring.channel, ring.callednum, ring.complete);
    PRI* b = eventChannel(ring.channel);
    // INFORMATION for a call the channel does not hold is cleared with 41.
    if (b && b->call != ring.call) {
        LOG(LOGF_GENERAL, 4, "PRI[%u]: another call on channel %d", static_cast<unsigned>(timeslot),
            b->channelNumber());
        b = nullptr;
    }
    if (!b) {
        pri_hangup(pri, ring.call, CAUSE_TEMPORARY_FAILURE);
        return;
    }
    b->timer.cancel();
    b->digits += ring.callednum;
    // The first digits stop the dial tone; the same test as for the SETUP then dials or waits
    // again.
    if (!b->digits.empty())
        b->stopTone(0);
    if ((callRegexp.inForce() && callRegexp.apply(b->digits)) || ring.complete)
        dialOut(b);
    else
        b->armTimer(dialing);
}

void PRI::dialOut(PRI* b)
{
    // The call proceeds on the line before the SIP call is placed, and so also before an empty
    // number is cleared with 28.
    pri_proceeding(pri, b->call, b->channelNumber(), 0);
    if (b->digits.empty()) {
        b->setState(IDLE);
        b->dropConnection();
        pri_hangup(pri, b->call, CAUSE_INVALID_NUMBER_FORMAT);
        b->call = nullptr;
        return;
    }
    std::string target = calleeUri(b->digits);
    // Without a calling number the call comes from the span's own address.
    const std::string& number = b->activeCall.callerNumber.get();
    size_t at = uri.find('@');
    std::string host = at == std::string::npos ? uri : uri.substr(at + 1);
    // The calling number is used as it came, with no characters removed, unlike trunk_from.
    std::string from = sipcore::display_name_part(b->activeCall.callerName.get()) + "<sip:" +
                       (number.empty() ? uri : number + "@" + host) + ">";
    int id = sip_channel_ua().dial_out(transport, target, from, proxyRoute(), b->timeslot, codecs, nullptr);
    // A failed dial-out clears the line with 41 and returns the B-channel to IDLE.
    if (id < 0) {
        LOG(LOGF_GENERAL, 3, "ua_dial_out() error");
        pri_hangup(pri, b->call, CAUSE_TEMPORARY_FAILURE);
        b->setState(IDLE);
        b->call = nullptr;
        b->dropConnection();
        b->activeCall.reset();
        return;
    }
    b->activeCall.callId = id;
    b->activeCall.outgoing = true;
    b->activeCall.startTime = time(nullptr);
    b->setState(CALLING);
    b->activeCall.calleeNumber.set(target);
}

void PRI::onRinging(pri_event_ringing& ringing)
{
    // Alerting from the line becomes SIP ringing, with in-band media when bit 3 is set.
    if (PRI* b = eventChannel(ringing.channel))
        sip_channel_ua().ringing(b->activeCall.callId, (ringing.progressmask & PROGRESS_INBAND) != 0);
}

void PRI::onProceeding(pri_event_proceeding& proceeding)
{
    PRI* b = eventChannel(proceeding.channel);
    // Only calls from SIP, which wait in PROCEEDING, report session progress.
    if (b && b->state == PROCEEDING && (proceeding.progressmask & 9))
        sip_channel_ua().session_progress(b->activeCall.callId);
}

void PRI::onAnswer(pri_event_answer& answer)
{
    PRI* b = eventChannel(answer.channel);
    if (!b)
        return;
    // The tone is stopped only when there is a connection to carry it.
    if (b->channelId >= 0)
        b->stopTone(0);
    b->setState(CONNECTED);
    // When the SIP answer fails, the call just connected on the line is released with normal
    // clearing under the guard timer.
    if (b->answer() != 0) {
        b->setState(DISCONNECTING);
        pri_hangup(pri, b->call, CAUSE_NORMAL_CLEARING);
        b->armTimer(DISCONNECT_GUARD_MS);
        b->dropConnection();
    }
}

void PRI::onHangup(pri_event_hangup& hangup, int type)
{
    LOG(LOGF_GENERAL, 6, "--> channel=%d, cause=%s", hangup.channel, pri_cause2str(hangup.cause));
    PRI* b = eventChannel(hangup.channel);
    if (b && !b->call && b->state == IDLE) {
        // The far end's acknowledgement of a release this B-channel made
        // when the far end cleared: its call is already gone.
        LOG(LOGF_GENERAL, 7, "PRI[%u]: channel %d already released", static_cast<unsigned>(timeslot),
            b->channelNumber());
        b = nullptr;
    }
    if (b) {
        // A mismatch is only logged; the B-channel is cleared all the same.
        if (b->call != hangup.call)
            LOG(LOGF_GENERAL, 4, "PRI[%u]: clearing of another call on channel %d (state %s)",
                static_cast<unsigned>(timeslot), b->channelNumber(), b->getStateName());
        // The SIP reason carries the cause number and libpri's text for it.
        std::string reason = "Q.850;cause=" + std::to_string(hangup.cause) + ";text=\"" +
                             pri_cause2str(hangup.cause) + "\"";
        // In DISCONNECTING the clearing started from SIP, so SIP is not hung up again.
        if (b->state != DISCONNECTING)
            b->SIPChannel::hangup(reason);
        b->setState(IDLE);
        b->call = nullptr;
        b->dropConnection();
        // Cancelling also stops a pending disconnect guard or dialing timer.
        b->timer.cancel();
    }
    // Even an event no B-channel takes releases its call in libpri.
    if (type != PRI_EVENT_HANGUP_ACK)
        pri_hangup(pri, hangup.call, hangup.cause);
}
