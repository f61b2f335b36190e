// The SS7 class's core: construction, settings, event dispatch, and the
// circuit's calls: IAMs placed as SIP calls, SIP calls placed as IAMs, their
// progress and their clearing with Q.850 causes both ways.
#include <cctype>
#include <ctime>

#include "core/log.h"
#include "sip/core/name_addr.h"
#include "trunks/isdn/cause_tables.h"
#include "trunks/ss7/ss7_channel.h"
#include "trunks/ss7/ss7lnk_channel.h"
#include "trunks/ss7/ssp.h"
#include "ua/ua_events.h"

namespace {

// Indexed by State; getStateName returns "Undefined" for anything outside IDLE..RBLOCKED.
const char* const ss7_state_names[] = {"Idle",    "Proceeding", "Dialing", "Calling",  "Connected",
                                       "Release", "Loopback",   "COT",     "COT fail", "RBlocked"};
// An IAM with this calling party category gives SIP no cpc; any other category is passed on as its
// decimal text.
constexpr int CATEGORY_ORDINARY = 10;
constexpr int CPG_INBAND = 3;
// The far end of a dual seizure wins the circuit; the SIP caller hears why.
constexpr const char* DUAL_SEIZURE_REASON = "Q.850;cause=34;text=\"Dual seizure\"";

}  // namespace

SS7::SS7(int timeslot_) : SIPChannel(timeslot_) { publishStatus(); }

SS7::~SS7()
{
    // An ISUP call still held is released and freed inside a library section. Without a point
    // handle, the pointer is only dropped.
    if (call) {
        if (struct ss7* h = handle()) {
            Ss7Section section;
            ss7_lib().rel(h, call, CAUSE_NO_CIRCUIT);
            ss7_lib().freeCall(h, call);
        }
        call = nullptr;
    }
    SIPChannel::hangup("");
    dropConnection();
}

// sspIndex selects the signalling point; the slot may be empty, so point() and handle() can both
// return null.
SSP* SS7::point() const { return ssp_points[sspIndex]; }

struct ss7* SS7::handle() const
{
    SSP* p = point();
    return p ? p->ss7 : nullptr;
}

void SS7::setState(int s)
{
    // Status is published only when the state actually changes, so repeated setState calls with
    // the same value are free.
    if (state == s)
        return;
    state = s;
    publishStatus();
}

const char* SS7::getStateName() const
{
    return state >= 0 && state <= RBLOCKED ? ss7_state_names[state] : "Undefined";
}

std::string SS7::getLocalIdentity() const
{
    SSP* p = point();
    // With no point, the identity is "<sip:>".
    return "<sip:" + (p ? p->uri : std::string()) + ">";
}

void SS7::setSettings(const JsonValue& settings)
{
    SIPChannel::setSettings(settings);
    cic = int_key(settings, "cic", 0);
    cotPct = int_key(settings, "cot-pct", 0);
    // The point index is read from channelFlags after the base has applied the new flags, so it
    // reflects these settings.
    int newIndex = ss7_point_index(channelFlags);
    // The DPC is parsed again only when its text changes, in the ITU or non-ITU format of the
    // point being moved to.
    if (const JsonValue* v = json_member(settings, "dpc", JSON_STRING); v && v->text != dpcText) {
        dpcText = v->text;
        SSP* p = ssp_points[newIndex];
        dpc = parsePointCode(dpcText, p && p->itu());
    }
    if (!callRegexp.assign(string_key(settings, "call-regexp")))
        LOG(LOGF_GENERAL, 4, "SS7[%u]: call-regexp pattern \"%s\" does not compile: %s",
            static_cast<unsigned>(timeslot), callRegexp.pattern().c_str(), callRegexp.error().c_str());
    // The same point keeps its call and state. Only a move below tears them down.
    if (newIndex == sspIndex)
        return;
    // Moved to another point: what ran on the old one ends.
    Ss7Section section;
    remoteBlocked = false;
    setState(IDLE);
    // handle() still names the old point here, because sspIndex is switched last. The release and
    // the free therefore go to the libss7 instance that owns the call.
    if (call) {
        if (struct ss7* h = handle()) {
            ss7_lib().rel(h, call, CAUSE_NO_CIRCUIT);
            ss7_lib().freeCall(h, call);
        }
        call = nullptr;
    }
    SIPChannel::hangup("Q.850;cause=34");
    activeCall.callerNumber.set("");
    dropConnection();
    sspIndex = newIndex;
}

void SS7::getSettings(JsonValue& out) const
{
    SIPChannel::getSettings(out);
    out["cic"] = json_int(cic);
    out["dpc"] = json_string(dpcText);
    if (!callRegexp.text().empty())
        out["call-regexp"] = json_string(callRegexp.text());
    // cot-pct is written only when it is 1 or more, matching the 0 default that setSettings uses.
    if (cotPct >= 1)
        out["cot-pct"] = json_int(cotPct);
}

// ---- events of the SIP side ----

void SS7::processEvent(channel_event_t* event)
{
    if (!event)
        return;
    // A negative channel marks an event not yet bound to a circuit. Of these, only an incoming SIP
    // call is considered for an IAM.
    if (event->channel < 0) {
        LOG(LOGF_GENERAL, 6, "---> SS7[%u]: %s, ts=%d, flags=%04x, data=%d", static_cast<unsigned>(timeslot),
            eventName(event->code), event->channel, event->flags, event->data);
        if (event->code == EV_INCOMING_CALL)
            onSipCall(dynamic_cast<call_event_t*>(event));
        else
            SIPChannel::processEvent(event);   // one it binds comes back here bound
        return;
    }
    LOG(LOGF_GENERAL, 6, "---> SS7[%u]: %s, ts=%d, data=%d", static_cast<unsigned>(timeslot), eventName(event->code),
        event->channel, event->data);
    switch (event->code) {
    case EV_REMOTE_RINGING: onSipRinging(event); break;
    case EV_CALL_ANSWERED: onSipAnswered(event); break;
    case EV_CALL_DISCONNECTED:
    case EV_HANGUP: onSipClearing(event); break;
    case EV_TONE_DETECTED: onToneDetected(event); break;
    default: SIPChannel::processEvent(event); break;
    }
}

void SS7::onSipCall(call_event_t* c)
{
    SSP* p = point();
    // A SIP call becomes an IAM only when the point is up, the call is in pass two, call-regexp is
    // set and it matches. The called number is a copy, and its rewritten form is what the IAM
    // carries.
    if (!c || !p || !p->ss7 || !p->up)
        return;
    if (!(c->flags & EVF_PASS2) || !callRegexp.inForce())
        return;
    std::string called = c->called;
    if (!callRegexp.apply(called))
        return;
    if (insecure(*c) || state != IDLE) {
        c->status = 486;
        return;
    }
    // The calling number keeps only the digits before '@'; e.g. from "sip:0301234@host" gives
    // "0301234".
    std::string calling;
    for (char ch : c->from.substr(0, c->from.find('@')))
        if (isdigit(static_cast<unsigned char>(ch)))
            calling += ch;
    if (!codecsOffered(c, "SS7", 4))
        return;
    if (channelId < 0) {
        int result = createConnection(MSP_CONN_VOICE, true);
        if (result != 0) {
            LOG(LOGF_GENERAL, 3, "SS7[%u]: createConnection() failed (result=%d)", static_cast<unsigned>(timeslot),
                result);
            c->status = 503;
            return;
        }
    }
    SS7Lib& lib = ss7_lib();
    Ss7Section section;
    struct isup_call* fresh = lib.newCall(p->ss7, cic, static_cast<unsigned int>(dpc), 1);
    if (!fresh) {
        c->status = 486;
        return;
    }
    // Binding the call to this timeslot and processing it makes it the active call. Any ISUP call
    // still held is freed first.
    c->channel = timeslot;
    incoming = false;
    if (call)
        lib.freeCall(p->ss7, call);
    call = fresh;
    SIPChannel::processEvent(c);

    lib.setCalled(call, called, p->ss7);
    lib.setCalling(call, calling);
    lib.setGenericName(call, c->caller_name);
    // A cpc is passed on only when it starts with a digit; strtoul then reads its leading number.
    if (!c->cpc.empty() && isdigit(static_cast<unsigned char>(c->cpc[0])))
        lib.setCallingPartyCategory(call, static_cast<unsigned int>(strtoul(c->cpc.c_str(), nullptr, 10)));
    lib.setTmr(call, 0);
    lib.setEchoControl(call, (channelFlags & FLAG_NO_ECHO_CONTROL) ? 0 : 1);
    lib.setInterworkingIndicator(call, 1);

    // Each SIP call counts towards the check interval, 100 / cot-pct. With cot-pct 25, the count
    // reaching 4 requests a continuity check instead of going to Proceeding. A library that cannot
    // originate the check is only asked to flag it.
    bool check = false;
    if (cotPct > 0) {
        if (!lib.originatesContinuity()) {
            lib.setCotCheckRequired(call, 1);   // refused once with its warning
        } else if (++callCount >= 100 / cotPct) {
            check = true;
        }
    }
    if (check)
        requestContinuityCheck();
    else
        setState(PROCEEDING);

    // If the IAM fails, everything set up above is undone: the ISUP call is freed, the COT timer
    // cancelled and the state made idle. The SIP call, whose id is c->data, gets 503.
    if (lib.iam(p->ss7, call) < 0) {
        LOG(LOGF_GENERAL, 3, "SS7[%u]: isup_iam() error", static_cast<unsigned>(timeslot));
        lib.freeCall(p->ss7, call);
        call = nullptr;
        cotTimer.cancel();
        setState(idleState());
        sip_channel_ua().response_status(c->data, 503, 0, false, "", "");
        activeCall.reset();
        dropConnection();
    }
}

void SS7::onSipRinging(channel_event_t* event)
{
    struct ss7* h = handle();
    // Ringing counts only for the active outgoing SIP call while in Calling, with both a handle
    // and an ISUP call present.
    if (state != CALLING || event->data != activeCall.callId || !h || !call)
        return;
    SS7Lib& lib = ss7_lib();
    Ss7Section section;
    // When in-band audio already flows, the local tone stops and the far exchange gets a CPG
    // instead of ringback.
    if (streamRunning) {
        stopTone(0);
        acmSent = true;
        lib.cpg(h, call, CPG_INBAND);
        return;
    }
    auto* r = dynamic_cast<ringing_event_t*>(event);
    bool ringing = r && r->status == 180;
    if (ringing)
        startTone(0, MSP_TONE_RINGBACK, false);
    // The first 180 sends an ACM with the called party status set. Any later ringing, or a 183,
    // sends a CPG instead. acmSent becomes true either way.
    if (!acmSent && ringing) {
        acmSent = true;
        lib.setCalledStatusInd(call, 1);
        lib.acm(h, call);
    } else {
        acmSent = true;
        lib.cpg(h, call, CPG_INBAND);
    }
}

void SS7::onSipAnswered(channel_event_t* event)
{
    // The base sees every answer; only the active call's answer in Calling goes further.
    SIPChannel::processEvent(event);
    if (event->data != activeCall.callId)
        return;
    if (state != CALLING) {
        LOG(LOGF_GENERAL, 6, "--> ts %d: answer not in Calling state (%s)", timeslot, getStateName());
        return;
    }
    struct ss7* h = handle();
    setState(CONNECTED);
    stopTone(0);
    if (!h || !call)
        return;
    SS7Lib& lib = ss7_lib();
    Ss7Section section;
    // After an ACM, the answer is an ANM. Without one, ITU points combine both into CON, other
    // points send ANM alone. point() is non-null here because handle() returned a handle.
    if (acmSent) {
        lib.anm(h, call);
    } else {
        acmSent = true;
        if (point()->itu())
            lib.con(h, call);
        else
            lib.anm(h, call);
    }
}

void SS7::onSipClearing(channel_event_t* event)
{
    // EV_HANGUP always counts as this circuit's clearing; a disconnect counts only when its id is
    // the active call's.
    bool ours = event->code == EV_HANGUP || (event->data >= 0 && event->data == activeCall.callId);
    if (ours && state != IDLE && state != COT_FAIL) {
        int cause = CAUSE_NORMAL_CLEARING;
        // A Q.850 cause carried by the SIP side wins. Otherwise the SIP status is mapped, and
        // normal clearing applies when the event has neither.
        if (auto* d = dynamic_cast<disconnect_event_t*>(event))
            cause = d->q850_cause > 0 ? d->q850_cause : sip_status_cause(d->sip_status);
        cotTimer.cancel();
        struct ss7* h = handle();
        // With an ISUP call, the circuit waits in Release for the far end's RLC; without one, it
        // goes idle at once.
        if (call && h) {
            setState(RELEASE);
            Ss7Section section;
            ss7_lib().rel(h, call, cause);
        } else {
            setState(idleState());
        }
        dropConnection();
    }
    SIPChannel::processEvent(event);
}

// ---- ISUP messages ----

void SS7::onIam(ss7_event_iam& e)
{
    SSP* p = point();
    SS7Lib& lib = ss7_lib();
    // An IAM is taken only on an idle or remotely blocked circuit, and taking it clears the remote
    // block.
    if (state != IDLE && state != RBLOCKED) {
        LOG(LOGF_GENERAL, 4, "SSP%d: requested cic %d dpc %d isn't in idle state (%s)", p ? p->index : -1, e.cic,
            static_cast<int>(e.opc), getStateName());
        return;
    }
    remoteBlocked = false;
    LOG(LOGF_GENERAL, 6, "SSP%d: incoming call for channel %d", p ? p->index : -1, timeslot);
    incoming = true;
    lib.setCallDpc(e.call, static_cast<unsigned int>(dpc));
    call = e.call;
    // On ITU points, the transmission medium must be speech, or 3.1 kHz audio when FLAG_AUDIO_3K1
    // is set. Anything else is refused with REL, cause "bearer not implemented".
    if (p && p->itu() && !(e.transcap == SS7_TMR_SPEECH || (e.transcap == SS7_TMR_3K1_AUDIO && (channelFlags & FLAG_AUDIO_3K1)))) {
        LOG(LOGF_GENERAL, 4, "SS7[%u]: unsupported  Transmission Medium Requirements: %d",
            static_cast<unsigned>(timeslot), e.transcap);
        setState(RELEASE);
        lib.rel(p->ss7, call, CAUSE_BEARER_NOT_IMPLEMENTED);
        return;
    }
    digits = e.called_party_num;
    // Non-ITU addresses are always complete. An ITU address is complete when it ends in '#', e.g.
    // "0301234#" becomes "0301234".
    addressComplete = p && !p->itu();
    if (!addressComplete && !digits.empty() && digits.back() == '#') {
        addressComplete = true;
        digits.pop_back();
    }
    if (channelId < 0) {
        int result = createConnection(MSP_CONN_VOICE, true);
        if (result != 0) {
            LOG(LOGF_GENERAL, 3, "SS7[%u]: createConnection() failed (result=%d)", static_cast<unsigned>(timeslot),
                result);
            if (p)
                lib.freeCall(p->ss7, call);
            call = nullptr;
            return;
        }
    }
    std::string number = e.calling_party_num;
    // The caller number is rewritten only when cidReplace has a rewrite.
    if (!cidReplace.rewrite().empty())
        cidReplace.apply(number);
    activeCall.callerNumber.set(number);
    activeCall.callerName.set(e.generic_name);
    activeCall.cpc = e.calling_party_cat == CATEGORY_ORDINARY ? "" : std::to_string(e.calling_party_cat);

    // A check done on the previous CIC loops back that circuit, if it is idle, and this call
    // waits. A check required on this circuit loops it back instead. In both cases the call goes
    // on later, after the check.
    if (e.cot_performed_on_previous_cic) {
        if (SS7* before = ssp_find_circuit(cic - 1, dpc); before && before->state == IDLE) {
            if (before->channelId < 0)
                before->createConnection(MSP_CONN_VOICE, true);
            before->loop();
        }
        return;
    }
    if (e.cot_check_required) {
        loop();
        return;
    }
    continueIncoming();
}

void SS7::continueIncoming()
{
    // A complete address dials SIP at once. Otherwise dial tone plays if no digit has arrived yet,
    // and the digit timer starts.
    if (addressComplete) {
        dialOut();
        return;
    }
    if (digits.empty())
        startTone(0, MSP_TONE_DIAL, false);
    setState(DIALING);
    if (struct ss7* h = handle())
        ss7_lib().startDigitTimeout(h, call);
}

void SS7::dialOut()
{
    SSP* p = point();
    std::string uriText = p ? p->uri : "";
    // The target is the dialled digits at the point's uriHost. For From, with point uri "pbx@host"
    // and caller "0301234", the result is "<sip:0301234@host>". With no caller number, the point's
    // uri itself is used.
    std::string target = "sip:" + digits + "@" + (p ? p->uriHost : "");
    const std::string& number = activeCall.callerNumber.get();
    size_t at = uriText.find('@');
    std::string from = sipcore::display_name_part(activeCall.callerName.get()) + "<sip:" +
                       (number.empty() ? uriText : number + "@" + (at == std::string::npos ? uriText : uriText.substr(at + 1))) +
                       (activeCall.cpc.empty() ? "" : ";cpc=" + activeCall.cpc) + ">";
    setState(CALLING);
    int id = sip_channel_ua().dial_out(0, target, from, proxyRoute(), timeslot, codecs, nullptr);
    // If the SIP dial fails, the circuit is released towards the far exchange with cause "out of
    // order".
    if (id < 0) {
        LOG(LOGF_GENERAL, 3, "SS7[%u]: ua_dial_out() error", static_cast<unsigned>(timeslot));
        setState(RELEASE);
        dropConnection();
        if (struct ss7* h = handle(); h && call)
            ss7_lib().rel(h, call, CAUSE_OUT_OF_ORDER);
        return;
    }
    activeCall.callId = id;
    activeCall.outgoing = true;
    activeCall.startTime = time(nullptr);
    activeCall.calleeNumber.set(target);
    acmSent = false;
    if (call)
        ss7_lib().setEchoControl(call, (channelFlags & FLAG_NO_ECHO_CONTROL) ? 0 : 1);
}

void SS7::dialOutAndAcm()
{
    dialOut();
    // An ACM follows only if dialOut reached Calling and a call exists.
    if (state == CALLING && call) {
        acmSent = true;
        if (struct ss7* h = handle())
            ss7_lib().acm(h, call);
    }
}

void SS7::onSam(ss7_event_sam& e)
{
    SSP* p = point();
    // The call pointer is taken from the event before the state check, so it is updated even when
    // the SAM is ignored.
    call = e.call;
    if (state != DIALING && state != LOOPBACK) {
        LOG(LOGF_GENERAL, 4, "SS7[%d]: unexpected SAM in state %s on CIC %d DPC %d, ignoring", timeslot,
            getStateName(), e.cic, static_cast<int>(e.opc));
        return;
    }
    if (addressComplete) {
        LOG(LOGF_GENERAL, 4, "SS7[%u]: received SAM on CIC %d DPC %d while address already complete, ignoring",
            static_cast<unsigned>(timeslot), e.cic, static_cast<int>(e.opc));
        return;
    }
    digits += e.called_party_num;
    if (state == DIALING)
        stopTone(0);
    // A trailing '#' completes the address. Dialling waits while a continuity check is pending and
    // not yet passed; without '#', the digit timer is restarted.
    if (!digits.empty() && digits.back() == '#') {
        digits.pop_back();
        addressComplete = true;
        bool checkPending =
            (e.cot_check_required || e.cot_performed_on_previous_cic) && !e.cot_check_passed;
        if (!checkPending)
            dialOutAndAcm();
        return;
    }
    addressComplete = false;
    if (p && p->ss7)
        ss7_lib().startDigitTimeout(p->ss7, call);
}

void SS7::onDigitTimeout(ss7_event_digittimeout& e)
{
    call = e.call;
    // A timeout dials whatever digits arrived. With none, the call is released with cause "invalid
    // number format".
    bool checkPending = (e.cot_check_required || e.cot_performed_on_previous_cic) && !e.cot_check_passed;
    if (state != DIALING || checkPending)
        return;
    if (!digits.empty()) {
        dialOutAndAcm();
        return;
    }
    dropConnection();
    setState(RELEASE);
    if (struct ss7* h = handle())
        ss7_lib().rel(h, call, CAUSE_INVALID_NUMBER_FORMAT);
}

void SS7::onAcm(ss7_event_acm& e)
{
    call = e.call;
    if (state != PROCEEDING) {
        LOG(LOGF_GENERAL, 4, "SS7[%d]: unexpected ACM in state %s on CIC %d DPC %d, ignoring", timeslot,
            getStateName(), e.cic, static_cast<int>(e.opc));
        return;
    }
    // Called party status 1 becomes SIP ringing; any other status becomes session progress.
    if (e.called_party_status_ind == 1)
        sip_channel_ua().ringing(activeCall.callId, false);
    else
        sip_channel_ua().session_progress(activeCall.callId);
}

void SS7::onCpg(ss7_event_cpg& e)
{
    call = e.call;
    if (state != PROCEEDING) {
        LOG(LOGF_GENERAL, 4, "SS7[%d]: unexpected CPG in state %s on CIC %d DPC %d, ignoring", timeslot,
            getStateName(), e.cic, static_cast<int>(e.opc));
        return;
    }
    // Alerting becomes ringing, progress or in-band info becomes session progress; other CPG
    // events are not passed to SIP.
    if (e.event == CPG_EVENT_ALERTING)
        sip_channel_ua().ringing(activeCall.callId, false);
    else if (e.event == CPG_EVENT_PROGRESS || e.event == CPG_EVENT_INBANDINFO)
        sip_channel_ua().session_progress(activeCall.callId);
}

void SS7::onAnswer(struct isup_call* c, const char* what)
{
    call = c;
    // The far end's answer counts only for an outgoing call still in Proceeding. If the SIP side
    // cannot be answered, the circuit is released.
    if (state != PROCEEDING) {
        LOG(LOGF_GENERAL, 4, "SS7[%d]: unexpected %s in state %s on CIC %d DPC %d, ignoring", timeslot, what,
            getStateName(), cic, dpc);
        return;
    }
    stopTone(0);
    setState(CONNECTED);
    if (answer() != 0) {
        setState(RELEASE);
        if (struct ss7* h = handle())
            ss7_lib().rel(h, call, CAUSE_NORMAL_CLEARING);
        dropConnection();
    }
}

void SS7::onRel(ss7_event_rel& e)
{
    call = e.call;
    std::string reason = "Q.850;cause=" + std::to_string(e.cause);
    // A SIP error response goes out only while the outgoing call is still unanswered and the cause
    // maps to a nonzero status. In every case the SIP side is hung up with the Q.850 reason.
    if ((state == PROCEEDING || state == COT) && activeCall.callId >= 0)
        if (int status = isup_cause_status(e.cause))
            sip_channel_ua().response_status(activeCall.callId, status, 0, false, "", reason);
    SIPChannel::hangup(reason);
    cotTimer.cancel();
    setState(idleState());
    dropConnection();
    activeCall.callerNumber.set("");
    // The RLC confirms the release, and the call is freed when libss7 reports it clear. Whatever
    // freeCallIfClear returns replaces the held pointer.
    if (struct ss7* h = handle()) {
        ss7_lib().rlc(h, call);
        call = ss7_lib().freeCallIfClear(h, call);
    }
}

void SS7::onRlc(ss7_event_cic& e)
{
    // The RLC ends the Release state; the circuit goes back to Idle, or RBlocked if still blocked.
    setState(idleState());
    call = nullptr;
    activeCall.callerNumber.set("");
    if (struct ss7* h = handle(); h && e.call)
        ss7_lib().freeCall(h, e.call);
}

// ---- libss7's callbacks ----

int SS7::onLibHangup(int cause, int action)
{
    SS7Lib& lib = ss7_lib();
    struct ss7* h = handle();
    // The dual seizure reason tells the SIP caller why the call failed. Clearing the sent/pending
    // IAM flags and re-raising the IAM lets the far end's call take this circuit.
    if (action == SS7_HANGUP_REEVENT_IAM) {
        // A dual seizure this end lost: its SIP call gives way, libss7
        // forgets that it sent an IAM and hands over the far end's.
        SIPChannel::hangup(DUAL_SEIZURE_REASON);
        cotTimer.cancel();
        setState(IDLE);
        dropConnection();
        activeCall.callerNumber.set("");
        if (h && call) {
            lib.clearCallFlags(h, call, ISUP_SENT_IAM | ISUP_PENDING_IAM);
            lib.eventIam(h, call, dpc);
        }
        return SS7_CIC_USED;
    }
    SIPChannel::hangup("Q.850;cause=" + std::to_string(cause));
    cotTimer.cancel();
    // Only sending REL or RSC leaves the circuit in Release; every other action makes it idle at
    // once.
    bool release = action == SS7_HANGUP_SEND_REL || action == SS7_HANGUP_SEND_RSC;
    setState(release ? RELEASE : idleState());
    dropConnection();
    activeCall.callerNumber.set("");
    // Without a handle nothing is sent or freed. SS7_CIC_USED is returned on every path.
    if (!h)
        return SS7_CIC_USED;
    switch (action) {
    case SS7_HANGUP_DO_NOTHING: call = lib.freeCallIfClear(h, call); break;
    case SS7_HANGUP_SEND_REL: lib.rel(h, call, cause); break;
    case SS7_HANGUP_SEND_RSC: lib.rsc(h, call); break;
    case SS7_HANGUP_SEND_RLC:
        lib.rlc(h, call);
        call = lib.freeCallIfClear(h, call);
        break;
    case SS7_HANGUP_FREE_CALL:
        lib.freeCall(h, call);
        call = nullptr;
        break;
    default: break;
    }
    return SS7_CIC_USED;
}

void SS7::onLibCallNull()
{
    SSP* p = point();
    LOG(LOGF_GENERAL, 4, "SSP%d: libss7 set ss7 call to NULL on cic %d dpc %d", p ? p->index : -1, cic, dpc);
    // The SIP side is cleared with cause 41, and the circuit's state and media are dropped along
    // with the pointer.
    SIPChannel::hangup("Q.850;cause=41");
    cotTimer.cancel();
    setState(idleState());
    dropConnection();
    call = nullptr;
    activeCall.callerNumber.set("");
}
