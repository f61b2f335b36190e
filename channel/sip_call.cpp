// The calls of a SIPChannel: the two records, the user agent's events, the
// operations the subclasses call, and the time-outs.
#include <cstring>
#include <strings.h>

#include "channel/sip_channel.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "ua/ua_events.h"

namespace {

const char* const fax_state_names[16] = {
    "???",
    "CNG",
    "CED",
    "V.21 Ch 2",
    "V.27 ter 2400",
    "V.27 ter 4800",
    "V.29 7200",
    "V.29 9600",
    "V.17 7200 short train",
    "V.17 7200 long train (V.33)",
    "V.17 9600 short train",
    "V.17 9600 long train (V.33)",
    "V.17 12000 short train",
    "V.17 12000 long train (V.33)",
    "V.17 14400 short train",
    "V.17 14400 long train (V.33)",
};
// Rates of the states 4..15.
const char* const fax_rates[12] = {"2400", "4800", "7200", "9600",  "7200",  "7200",
                                   "9600", "9600", "12000", "12000", "14400", "14400"};

const char* fax_state_name(int state) { return state >= 1 && state <= 15 ? fax_state_names[state] : "???"; }

const char* t30_name(int message)
{
    switch (message) {
    case 0x01: return "DIS";
    case 0x02: return "CSI";
    case 0x04: return "NSF";
    case 0x21: return "CFR";
    case 0x22: return "FTT";
    case 0x31: return "MCF";
    case 0x32: return "RTN";
    case 0x33: return "RTP";
    case 0x5F:
    case 0xDF: return "DCN";
    case 0xC1: return "DCS";
    case 0xC2: return "TSI";
    case 0xF1: return "EOM";
    case 0xF2: return "MPS";
    case 0xF4: return "EOP";
    default: return "???";
    }
}

constexpr int TONE_FAX_ANSWER = 0x10;
constexpr int TONE_V21 = 0x22;
constexpr int TONE_VOICE_AGAIN = 0x31;
constexpr int PROGRESS_FAX = 0x41;
constexpr int RTP_INFO_COUNTER = 48;
// The reason checkRtpTimeout hands to the user agent's hangup when the RTP counter has stopped
// moving for rtpTimeout seconds.
constexpr const char* RTP_TIMEOUT_REASON = "SIP;cause=408;text=\"RTP timeout\"";

// Element RTP_INFO_COUNTER of an "RTPinfo" array of kind 6; false otherwise.
bool rtp_info_counter(const JsonValue* info, int* counter)
{
    // The size test comes before any indexing, so an array of 48 items or fewer returns false
    // instead of reading past its end.
    if (!info || info->kind != JSON_ARRAY || info->items.size() <= RTP_INFO_COUNTER)
        return false;
    const JsonValue& kind = info->items[0];
    const JsonValue& c = info->items[RTP_INFO_COUNTER];
    // Both the kind marker and the counter must be integers. A counter of any other JSON kind
    // yields false rather than a wrong number.
    if (kind.kind != JSON_INTEGER || kind.integer != 6 || c.kind != JSON_INTEGER)
        return false;
    *counter = c.integer;
    return true;
}

}  // namespace

// Every text is built with the owning channel, and reset reaches back through owner to cancel the
// call timer, so a record stays bound to one SIPChannel.
CallRecord::CallRecord(SIPChannel* owner_)
    : owner(owner_),
      callerName(owner_),
      callerNumber(owner_),
      callerAddress(owner_),
      calleeName(owner_),
      calleeNumber(owner_)
{
}

// Returns the record to idle. A callId of -1 is what recordOf and every "callId < 0" test read as
// no call. Cancelling the timer here also drops its ticket from callTickets.
void CallRecord::reset()
{
    callId = -1;
    startTime = 0;
    answerTime = 0;
    callerName.set("");
    callerNumber.set("");
    callerAddress.set("");
    calleeName.set("");
    calleeNumber.set("");
    cpc.clear();
    disconnectSide = 0;
    owner->cancelCallTimer(*this);
    outgoing = true;
    answerPending = false;
    isFocus = false;
}

// Side 1 is what hangup stores (local) and side 2 is what onCallDisconnected stores (remote).
const char* CallRecord::disconnectSideName(int side)
{
    switch (side) {
    case 1: return "Local disconnect";
    case 2: return "Remote disconnect";
    default: return "Unknown";
    }
}

// Swaps every field except owner, so both records stay with the same channel. The timer id moves
// with its call, and call_timer_callback searches both records by id, so an expiry after a swap
// still reaches the right call.
void CallRecord::swapWith(CallRecord& o)
{
    std::swap(callId, o.callId);
    std::swap(startTime, o.startTime);
    std::swap(answerTime, o.answerTime);
    callerName.swapText(o.callerName);
    callerNumber.swapText(o.callerNumber);
    callerAddress.swapText(o.callerAddress);
    calleeName.swapText(o.calleeName);
    calleeNumber.swapText(o.calleeNumber);
    cpc.swap(o.cpc);
    std::swap(disconnectSide, o.disconnectSide);
    std::swap(callTimer, o.callTimer);
    std::swap(outgoing, o.outgoing);
    std::swap(secureTransport, o.secureTransport);
    std::swap(answerPending, o.answerPending);
    std::swap(isFocus, o.isFocus);
}

// Negative ids never match, so an idle record holding -1 is never returned for an event carrying
// -1. An id held by neither record gives null.
CallRecord* SIPChannel::recordOf(int callId)
{
    if (callId < 0)
        return nullptr;
    if (activeCall.callId == callId)
        return &activeCall;
    if (heldCall.callId == callId)
        return &heldCall;
    return nullptr;
}

// Does nothing when no limit is configured, when a timer is already running (the first deadline is
// kept), or when there is no scheduler. The timer length is connLimit minutes: connLimit 5 gives
// 300000 ms.
void SIPChannel::armCallTimer(CallRecord& record)
{
    if (connLimit <= 0 || record.callTimer != 0 || !main_scheduler)
        return;
    // callTickets owns the ticket, keyed by timer id. The scheduler holds only the raw pointer, so
    // the ticket must live until the timer runs or is cancelled.
    auto ticket = std::make_unique<CallTimerTicket>(CallTimerTicket{this, 0});
    uint64_t id = 0;
    // On failure or a zero id, the unique_ptr frees the ticket on return and the record keeps
    // callTimer 0. This keeps 0 as the "no timer" marker.
    if (sched_add_timer(main_scheduler, "call timeout", connLimit * 60000, call_timer_callback, ticket.get(), &id) !=
            0 ||
        id == 0)
        return;
    // The id is only known after sched_add_timer returns. The callback reads it back from the
    // ticket to find the record.
    ticket->id = id;
    record.callTimer = id;
    callTickets[id] = std::move(ticket);
}

// The scheduler is told to cancel before the ticket it points at is erased and freed.
void SIPChannel::cancelCallTimer(CallRecord& record)
{
    if (record.callTimer == 0)
        return;
    if (main_scheduler)
        sched_cancel_timer(main_scheduler, record.callTimer);
    callTickets.erase(record.callTimer);
    record.callTimer = 0;
}

// Channel and id are copied out first, because erasing the ticket destroys the object that
// argument points to.
void SIPChannel::call_timer_callback(void* argument)
{
    auto* ticket = static_cast<CallTimerTicket*>(argument);
    SIPChannel* channel = ticket->channel;
    uint64_t id = ticket->id;
    // The timer has run: it is no longer the record's to cancel.
    CallRecord* record = nullptr;
    // Both records are searched, since swapCalls may have moved the timer to the held record after
    // it was armed.
    for (CallRecord* r : {&channel->activeCall, &channel->heldCall})
        if (r->callTimer == id) {
            r->callTimer = 0;
            record = r;
        }
    // The ticket is erased whether or not a record still held the id.
    channel->callTickets.erase(id);
    if (record)
        channel->call_timer_expired(record);
}

// A record reset after its timer was armed has no call left to end. Otherwise only the user agent
// is asked to hang up; the record itself is not reset here.
void SIPChannel::call_timer_expired(CallRecord* record)
{
    if (record->callId < 0)
        return;
    LOG(LOGF_GENERAL, 6, "ts %d: connection timer expired", timeslot);
    int result = sip_channel_ua().hangup(record->callId, "");
    if (result < 0)
        LOG(LOGF_GENERAL, 3, "ts %d: ua_hangup() error %d", timeslot, result);
}

// A negative channelId means there is no media-processor channel. The tone is stopped before the
// connection is destroyed.
void SIPChannel::dropConnection()
{
    if (channelId < 0)
        return;
    stopTone(0);
    int result = destroyConnection();
    if (result != 0)
        LOG(LOGF_GENERAL, 3, "ts %d: destroyConnection() failed (result=%d)", timeslot, result);
}

// tonePlaying is cleared even when the base call fails. The failure is logged and returned.
int SIPChannel::stopTone(int direction)
{
    if (channelId < 0)
        return 0;
    tonePlaying = false;
    int result = ComcertoChannel::stopTone(direction);
    if (result != 0)
        LOG(LOGF_GENERAL, 3, "ts %d: stopTone() failed (result=%d)", timeslot, result);
    return result;
}

// A successful start resets the RTP activity clock, so checkRtpTimeout measures silence from this
// start rather than from an older moment.
int SIPChannel::startStream()
{
    int result = ComcertoChannel::startStream();
    if (result == 0)
        lastRtpActivity = sched_get_time_sec();
    return result;
}

// Once the base accepts the parameters on a voice connection, the DTMF options are sent with the
// transmit event payload type. faxDcnSeen is cleared so a DCN from an earlier T.38 phase no longer
// lets faxStateChanged send a sendrecv reinvite.
int SIPChannel::comcerto_set_rtp_params(rtp_event_t* params)
{
    int result = ComcertoChannel::comcerto_set_rtp_params(params);
    if (result == 0 && hasVoiceConnection()) {
        UnwaitedCommands unwaited(*this);
        send_DTMFOPT(params->tx_event_pt, false);
        faxDcnSeen = false;
    }
    return result;
}

// An incoming call still awaiting an answer is answered through the user agent. The pending flag
// is cleared before the result is checked, so a failed answer is not sent again by a later call.
// Otherwise only the tone on the media channel is stopped. On success, answerTime is set, which
// answeredVoice requires, and the call-limit timer is armed.
int SIPChannel::answer()
{
    if (activeCall.answerPending) {
        int result = sip_channel_ua().answer(activeCall.callId);
        activeCall.answerPending = false;
        if (result != 0)
            return result;
    } else if (channelId >= 0) {
        ComcertoChannel::stopTone(0);
    }
    activeCall.answerTime = time(nullptr);
    LOG(LOGF_GENERAL, 6, "channel %d: answer", timeslot);
    armCallTimer(activeCall);
    return 0;
}

// Ends both calls. User-agent errors are only logged, and each record is reset regardless. Only
// the active call's stream is stopped, because only its parameters reach the media processor. It
// always returns 0.
int SIPChannel::hangup(const std::string& reason)
{
    stopPlaybackIfActive();
    if (activeCall.callId >= 0) {
        int result = sip_channel_ua().hangup(activeCall.callId, reason);
        if (result < 0)
            LOG(LOGF_GENERAL, 3, "ts %d: ua_hangup() error %d", timeslot, result);
        if (streamRunning)
            stopStream();
        activeCall.disconnectSide = 1;
        activeCall.reset();
    }
    if (heldCall.callId >= 0) {
        int result = sip_channel_ua().hangup(heldCall.callId, reason);
        if (result < 0)
            LOG(LOGF_GENERAL, 3, "ts %d: ua_hangup() error %d", timeslot, result);
        heldCall.disconnectSide = 1;
        heldCall.reset();
    }
    return 0;
}

// The active call is first put on hold with an "inactive" reinvite. If that fails, the records are
// not swapped. After the swap the status is published, and the formerly held call is resumed with
// "sendrecv"; that result is not checked.
int SIPChannel::swapCalls()
{
    if (activeCall.callId >= 0) {
        stopStream();
        int result = sip_channel_ua().reinvite(activeCall.callId, "inactive");
        if (result < 0)
            return result;
    }
    activeCall.swapWith(heldCall);
    publishStatus();
    if (activeCall.callId >= 0)
        sip_channel_ua().reinvite(activeCall.callId, "sendrecv");
    return 0;
}

void SIPChannel::rewriteCallerNumber(std::string& number) const
{
    // Only a rewrite changes the number; a bare pattern has nothing to do.
    if (!cidReplace.rewrite().empty())
        cidReplace.apply(number);
}

// Only events flagged EVF_PASS1 are handled here; all other unbound events are dropped.
void SIPChannel::processUnbound(channel_event_t* event)
{
    if (!(event->flags & EVF_PASS1))
        return;
    switch (event->code) {
    // Registers only when the event's data names this channel's transport.
    case EV_SIP_TRANSPORT_READY:
        if (event->data == transport)
            registrationId = sip_channel_ua().reg(this);
        break;
    case EV_CALL_DISCONNECTED:
        // Claiming ends the offer and nothing delivers the event again: it
        // is handled here as the bound event it now is, or the record (and
        // the subclass's call) would stay up.
        if (recordOf(event->data)) {
            // Setting the channel makes processEvent take the bound path to onCallDisconnected
            // instead of coming back here.
            event->channel = timeslot;
            processEvent(event);
        }
        break;
    case EV_IP_ADDRESS_CHANGED:
        reregister(transport);
        break;
    default:
        break;
    }
}

// Compares the RTP counter in the stored statistics, read under statisticsMutex, with the counter
// in the new report. A changed counter marks activity. An unchanged one ends the active call once
// rtpTimeout seconds have passed: with lastRtpActivity 100 and rtpTimeout 30, the call is hung up
// at second 130 but not at 129.
void SIPChannel::checkRtpTimeout(const JsonValue& value)
{
    if (!value.find("RTPinfo") || !hasVoiceConnection() || rtpTimeout <= 0)
        return;
    int before = 0, now = 0;
    {
        MutexLock lock(statisticsMutex);
        if (!rtp_info_counter(statistics.find("RTPinfo"), &before) || !rtp_info_counter(value.find("RTPinfo"), &now))
            return;
    }
    int64_t seconds = sched_get_time_sec();
    if (before != now) {
        lastRtpActivity = seconds;
        return;
    }
    if (static_cast<uint64_t>(seconds - lastRtpActivity) < static_cast<uint64_t>(rtpTimeout) || activeCall.callId < 0)
        return;
    LOG(LOGF_GENERAL, 4, "ts %d: RTP timeout", timeslot);
    int result = sip_channel_ua().hangup(activeCall.callId, RTP_TIMEOUT_REASON);
    // If the user agent cannot hang up, the channel raises a disconnect event for itself, carrying
    // a fixed cause and location.
    if (result < 0) {
        LOG(LOGF_GENERAL, 3, "ts %d: ua_hangup() error %d", timeslot, result);
        auto* d = new disconnect_event_t(timeslot, activeCall.callId);
        d->q850_cause = 102;
        d->location = 10;
        raiseEvent(d);
    }
}

// Data packs bit 0 as direction (1 means sending), bits 1 to 7 as the state and bits 8 to 15 as
// the T.30 message. For example, 0x5F06 gives receiving, state 3 and message 0x5F (DCN).
void SIPChannel::faxStateChanged(int data)
{
    // Acts only on a T.38 connection that has a media channel and an active call.
    if (connectionType != MSP_CONN_T38 || channelId < 0 || activeCall.callId < 0)
        return;
    bool sending = data & 1;
    int state = (data >> 1) & 0x7F;
    int message = (data >> 8) & 0xFF;
    if (state == 3 && message != 0)
        LOG(LOGF_GENERAL, 6, "ts %d: T.30/0x%02x (%s) message %s", timeslot, message, t30_name(message),
            sending ? "sent" : "received");
    else
        LOG(LOGF_GENERAL, 6, "ts %d: %s %s", timeslot, sending ? "sending" : "receiving", fax_state_name(state));
    // codecStatus is only rewritten when it already holds text. A rate state adds direction and
    // rate: state 7 while sending gives "T38/TX/9600".
    if (!codecStatus.empty()) {
        std::string text = "T38";
        if (state >= 4 && state <= 15) {
            text += sending ? "/TX/" : "/RX/";
            text += fax_rates[state - 4];
            LOG(LOGF_GENERAL, 6, "ts %d: fax state %s", timeslot, text.c_str());
        }
        codecStatus.set(text);
    }
    // A received DCN, in either form thanks to the 0x7F mask, arms the return to voice. Until then
    // the function returns here. After it, data 0 (receiving, state 0, no message) sends a
    // sendrecv reinvite. The flag stays set until comcerto_set_rtp_params clears it.
    if (state == 3 && !sending && (message & 0x7F) == 0x5F)
        faxDcnSeen = true;
    else if (!faxDcnSeen)
        return;
    if (data == 0 && connectionType == MSP_CONN_T38)
        sip_channel_ua().reinvite(activeCall.callId, "sendrecv");
}

// Events with a negative channel are unbound offers and go to processUnbound. Bound events are
// dispatched by code, and any unlisted code goes to the base class.
void SIPChannel::processEvent(channel_event_t* event)
{
    if (!event)
        return;
    if (event->channel < 0) {
        processUnbound(event);
        return;
    }
    switch (event->code) {
    case EV_INCOMING_CALL: onIncomingCall(event); break;
    case EV_REPLACE_CALL: onReplaceCall(event); break;
    case EV_CALL_ID_REPLACED: onCallIdReplaced(event); break;
    case EV_CALL_REDIRECTED: onCallRedirected(event); break;
    case EV_CALL_ANSWERED: onCallAnswered(event); break;
    case EV_CALL_DISCONNECTED: onCallDisconnected(event); break;
    case EV_HANGUP: hangup(""); break;
    case EV_TONE_DETECTED: onToneDetected(event); break;
    case EV_RTP_PARAMETERS: onRtpParameters(event); break;
    case EV_ENDPOINT_REGISTERED: reged.set(true); break;
    case EV_REGISTRATION_FAILED: reged.set(false); break;
    case EV_STATISTICS_RECEIVED: onStatisticsReceived(event); break;
    case EV_CALL_PROGRESS_DETECTED: onCallProgressDetected(event); break;
    case EV_CALLER_INFO_RECEIVED: onCallerInfoReceived(event); break;
    case EV_REFER_RECEIVED: onReferReceived(event); break;
    case EV_MESSAGE_ANSWERED: onMessageAnswered(event); break;
    case EV_FAX_STATE: faxStateChanged(event->data); break;
    default: ComcertoChannel::processEvent(event); break;
    }
}

bool SIPChannel::answeredVoice() const
{
    return activeCall.callId >= 0 && activeCall.answerTime != 0 && hasVoiceConnection();
}

void SIPChannel::traceEvent(const channel_event_t* event, int level) const
{
    const char* state = getStateName();
    LOG(LOGF_GENERAL, level, "---> ts=%u, state=%s: %s, ts=%d, flags=%04x, data=%d", static_cast<unsigned>(timeslot),
        state ? state : "", eventName(event->code), event->channel, static_cast<unsigned>(event->flags), event->data);
}

// ---- checks of a call from SIP ----

bool SIPChannel::insecure(const call_event_t& call) const { return (sipFlags & SIPFLAG_SECURE_ONLY) && !call.secure; }

// Compares case-insensitively with the part of uri before '@'. A uri with no '@' is compared
// whole, since substr up to npos keeps all of it.
bool SIPChannel::ownNumber(const std::string& called) const
{
    std::string user = uri.substr(0, uri.find('@'));
    return strcasecmp(called.c_str(), user.c_str()) == 0;
}

// On failure, only status 488 is set on the call event for the caller to act on. codecsAccepted
// instead answers 488 directly through the user agent.
bool SIPChannel::codecsOffered(call_event_t* call, const char* prefix, int level)
{
    if (sip_channel_ua().check_codec(call->data, codecs))
        return true;
    LOG(LOGF_GENERAL, level, "%s[%d]: no supported payloads", prefix, timeslot);
    call->status = 488;
    return false;
}

bool SIPChannel::codecsAccepted(int callId, const char* prefix, int level)
{
    if (sip_channel_ua().check_codec(callId, codecs))
        return true;
    LOG(LOGF_GENERAL, level, "%s[%d]: no supported payloads", prefix, timeslot);
    sip_channel_ua().response_status(callId, 488, 0, false, "", "");
    return false;
}

void SIPChannel::answerBusy(int callId) { sip_channel_ua().response_status(callId, 486, 0, false, "", ""); }

// assign reports whether a text changed, so one publishStatus covers all four texts. answerPending
// makes answer() go through the user agent. faxToneSeen is cleared so a fax tone from an earlier
// call does not count toward a T.38 switch.
void SIPChannel::onIncomingCall(channel_event_t* event)
{
    auto* call = dynamic_cast<call_event_t*>(event);
    if (!call)
        return;
    activeCall.callId = event->data;
    activeCall.startTime = time(nullptr);
    // One publication for the four texts, not one each.
    bool changed = activeCall.callerName.assign(call->caller_name);
    changed |= activeCall.callerNumber.assign(call->caller_number);
    changed |= activeCall.callerAddress.assign(call->from);
    changed |= activeCall.calleeNumber.assign(call->called);
    if (changed)
        publishStatus();
    activeCall.cpc = call->cpc;
    activeCall.outgoing = false;
    activeCall.secureTransport = call->secure;
    activeCall.isFocus = call->is_focus;
    activeCall.answerPending = true;
    faxToneSeen = false;
}

// The record follows the new call id; for the held record nothing else changes. For the active
// call, the caller fields are updated on an incoming call and the callee fields on an outgoing
// one. Empty replacement fields keep the old values. The stream is then stopped.
void SIPChannel::onReplaceCall(channel_event_t* event)
{
    auto* r = dynamic_cast<call_replace_t*>(event);
    CallRecord* record = recordOf(event->data);
    if (!r || !record)
        return;
    record->callId = r->new_call_id;
    record->answerPending = false;
    if (record != &activeCall)
        return;
    if (!record->outgoing) {
        if (!r->caller_name.empty())
            record->callerName.set(r->caller_name);
        if (!r->caller_number.empty())
            record->callerNumber.set(r->caller_number);
        if (!r->from.empty())
            record->callerAddress.set(r->from);
    } else {
        if (!r->caller_name.empty())
            record->calleeName.set(r->caller_name);
        if (!r->from.empty())
            record->calleeNumber.set(r->from);
    }
    stopStream();
}

// Only the id changes, and any pending answer is dropped.
void SIPChannel::onCallIdReplaced(channel_event_t* event)
{
    auto* r = dynamic_cast<cid_replace_t*>(event);
    CallRecord* record = recordOf(event->data);
    if (!r || !record)
        return;
    record->callId = r->new_call_id;
    record->answerPending = false;
}

void SIPChannel::onCallRedirected(channel_event_t* event)
{
    auto* r = dynamic_cast<redirect_event_t*>(event);
    if (r && recordOf(event->data) == &activeCall)
        activeCall.calleeNumber.set(r->contact);
}

// answerTime makes answeredVoice true for the active call. armCallTimer does nothing if the
// record's timer is already running.
void SIPChannel::onCallAnswered(channel_event_t* event)
{
    CallRecord* record = recordOf(event->data);
    if (!record)
        return;
    record->answerTime = time(nullptr);
    if (auto* a = dynamic_cast<answer_event_t*>(event)) {
        record->isFocus = a->is_focus;
        if (!a->identity.empty())
            record->calleeNumber.set(a->identity);
    }
    armCallTimer(*record);
}

// Ids held by neither record are ignored. Only the active call's stream is stopped.
void SIPChannel::onCallDisconnected(channel_event_t* event)
{
    CallRecord* record = recordOf(event->data);
    if (record == &activeCall) {
        stopStream();
        activeCall.disconnectSide = 2;
        activeCall.reset();
    } else if (record == &heldCall) {
        heldCall.disconnectSide = 2;
        heldCall.reset();
    }
}

// The switch to T.38 takes two steps. TONE_FAX_ANSWER on an answered voice call sets faxToneSeen.
// A later TONE_V21 sends the t38 reinvite only if T.38 is allowed and SIPFLAG_NO_T38_ON_V21 is
// unset. Clearing faxToneSeen means each pair gives one reinvite. TONE_VOICE_AGAIN asks to return
// from T.38 to sendrecv.
void SIPChannel::onToneDetected(channel_event_t* event)
{
    if (event->data == TONE_FAX_ANSWER) {
        if (answeredVoice())
            faxToneSeen = true;
    } else if (event->data == TONE_V21) {
        if (t38Allowed && !(sipFlags & SIPFLAG_NO_T38_ON_V21) && answeredVoice() && faxToneSeen) {
            sip_channel_ua().reinvite(activeCall.callId, "t38");
            faxToneSeen = false;
        }
    } else if (event->data == TONE_VOICE_AGAIN) {
        if (connectionType == MSP_CONN_T38 && channelId >= 0 && activeCall.callId >= 0)
            sip_channel_ua().reinvite(activeCall.callId, "sendrecv");
    }
}

// Only the active call's parameters reach the media processor.
void SIPChannel::onRtpParameters(channel_event_t* event)
{
    if (recordOf(event->data) == &activeCall)
        ComcertoChannel::processEvent(event);
}

// The RTP check runs first, comparing the new report with whatever statistics holds at that
// moment. The base class then handles the event.
void SIPChannel::onStatisticsReceived(channel_event_t* event)
{
    if (auto* stats = dynamic_cast<JsonEvent_t*>(event))
        checkRtpTimeout(stats->value);
    ComcertoChannel::processEvent(event);
}

// Switching to T.38 on a progress tone needs T.38 allowed, SIPFLAG_T38_ON_PROGRESS_TONE set and an
// answered voice call.
void SIPChannel::onCallProgressDetected(channel_event_t* event)
{
    if (t38Allowed && (sipFlags & SIPFLAG_T38_ON_PROGRESS_TONE) && event->data == PROGRESS_FAX && answeredVoice())
        sip_channel_ua().reinvite(activeCall.callId, "t38");
}

// Caller information always lands in the active record, with the number first passed through the
// cidReplace rewrite.
void SIPChannel::onCallerInfoReceived(channel_event_t* event)
{
    auto* info = dynamic_cast<caller_info_t*>(event);
    if (!info)
        return;
    std::string number = info->caller_number;
    rewriteCallerNumber(number);
    activeCall.callerNumber.set(number);
    activeCall.callerName.set(info->caller_name);
}

// The displayed identity of the transferred party is updated before the transfer is requested.
// answerPending is cleared whatever refer_to returns. A failure posts a disconnect with call id
// -1.
void SIPChannel::onReferReceived(channel_event_t* event)
{
    auto* r = dynamic_cast<refer_event_t*>(event);
    if (!r || recordOf(event->data) != &activeCall)
        return;
    if (!activeCall.outgoing) {
        activeCall.callerName.set("");
        activeCall.callerNumber.set(r->refer_user);
        activeCall.callerAddress.set(r->refer_uri);
    } else {
        activeCall.calleeName.set("");
        activeCall.calleeNumber.set(r->refer_user);
    }
    int result = sip_channel_ua().refer_to(0, activeCall.callId, timeslot, getLocalIdentity(), r->refer_to, codecs,
                                           r->did, r->referred_by);
    activeCall.answerPending = false;
    if (result < 0) {
        // The subclass ends the call as for any disconnection.
        postEvent(timeslot, new disconnect_event_t(timeslot, -1));
    }
}

// An answer to a request of a call the channel no longer holds: a stale
// session is ended.
void SIPChannel::onMessageAnswered(channel_event_t* event)
{
    // Answers for calls the channel still holds, or with negative ids, are ignored. Only UPDATE
    // and INVITE answers, matched case-insensitively, lead to a hangup.
    auto* m = dynamic_cast<message_answer_t*>(event);
    if (!m || recordOf(event->data) || event->data < 0)
        return;
    if (strcasecmp(m->method.c_str(), "UPDATE") == 0 || strcasecmp(m->method.c_str(), "INVITE") == 0) {
        LOG(LOGF_GENERAL, 4, "ts %d: disconnecting stale call %d", timeslot, event->data);
        sip_channel_ua().hangup(event->data, "");
    }
}
