// The FXS line's services: the flash (hold, swap, the waiting call, a held
// call back), the flash + digit commands of "dvoKeys" (drop, switch,
// three-way conference through a conference focus, transfer by REFER), the
// outcome of those REFERs, and the subscriber's service record kept from
// DVO records with its time windows.
#include <cstdlib>
#include <strings.h>
#include <sys/socket.h>

#include "board/var_store.h"
#include "core/global_flags.h"
#include "core/log.h"
#include "lines/fxs_channel.h"
#include "services/dvo_record.h"
#include "services/global_settings.h"
#include "services/local_time.h"
#include "ua/ua_events.h"

namespace {

// Bit of globalFlags: when set, onFocusAnswered sends each party its own REFER to the focus
// contact instead of one REFER with Replaces on the focus call.
constexpr int GLOBAL_CONFERENCE_BY_REFER = 0x1;
// Used when "fwna" has no ':'; otherwise the seconds after the colon are turned into milliseconds
// and clamped into the two bounds below. For example ":20" gives 20000, ":0" or non-digits give
// 1000, and ":5000" gives 999000.
constexpr int NO_ANSWER_DEFAULT_MS = 25000;
constexpr int NO_ANSWER_MIN_MS = 1000;
constexpr int NO_ANSWER_MAX_MS = 999000;
// Host part of the focus contact that onFocusAnswered replaces with the guessed local IPv4 address
// when no conference factory is configured.
constexpr const char* USER_AGENT_ADDRESS = "@127.0.0.1:6060";

// Values are indexes into dvoKeys: the digit dialled after a flash is looked up there, and its
// position picks the command. With dvoKeys "12345", digit '3' sits at position 2 and gives SWITCH.
enum FlashCommand { DROP_SECOND = 0, DROP_ACTIVE = 1, SWITCH = 2, CONFERENCE = 3, TRANSFER = 4 };

// A NOTIFY that ends a REFER's subscription.
bool refer_ended(const call_notify_t& n)
{
    std::string event = n.event.substr(0, n.event.find(';'));
    while (!event.empty() && event.back() == ' ')
        event.pop_back();
    size_t start = event.find_first_not_of(' ');
    event = start == std::string::npos ? "" : event.substr(start);
    // Only the part of the Event header before the first ';' counts, trimmed of spaces at both
    // ends, so " refer ;id=7" gives "refer". The subscription state is matched on its first 10
    // characters only, so "terminated;reason=noresource" also ends the REFER.
    return strcasecmp(event.c_str(), "refer") == 0 && strncasecmp(n.subscription_state.c_str(), "terminated", 10) == 0;
}

void log_hangup(int timeslot, int result)
{
    // Only negative results are logged; zero and positive results pass silently.
    if (result < 0)
        LOG(LOGF_GENERAL, 3, "ts %d: ua_hangup() error %d", timeslot, result);
}

}  // namespace

// ---- flash ----

void FXSChannel::onFlash()
{
    const sip_channel_ua_t& ua = sip_channel_ua();
    // Two calls with flash commands enabled: the active call goes inactive and holdByFlash waits
    // for the command digit that onFlashCommand handles. Otherwise a flash just swaps the calls.
    if (state == CONNECTED) {
        if (activeCall.callId >= 0 && heldCall.callId >= 0 && (channelFlags & FLAG_FLASH_COMMANDS)) {
            holdByFlash = true;
            ua.reinvite(activeCall.callId, "inactive");
            return;
        }
        switchCalls();
        return;
    }
    // Outside CONNECTED there is nothing to return to without a held call.
    if (heldCall.callId < 0)
        return;
    // Back to the held call from whatever was going on meanwhile.
    if (activeCall.callId >= 0) {
        // Whatever occupies the active record (for example a second call still being dialled) is
        // dropped and its media stopped before the held call comes back.
        log_hangup(timeslot, ua.hangup(activeCall.callId, ""));
        if (streamRunning)
            stopStream();
        activeCall.disconnectSide = 1;
        activeCall.reset();
        timeout.cancel();
    }
    stopPlaybackIfActive();
    stopTone(0);
    // swapCalls() returns 0 on success. After the swap, the former held call is active again; if
    // yet another call is waiting, the call-waiting tone is repeated.
    if (swapCalls() == 0 && activeCall.callId >= 0) {
        timeout.cancel();
        enter(CONNECTED);
        if (waitingCall())
            tone(MSP_TONE_CALL_WAITING, true);
    }
}

// A waiting call is answered first, so the swap makes it the active call. If the swap leaves no
// active call, the first call is only held and the line gives dial tone.
void FXSChannel::switchCalls()
{
    stopPlaybackIfActive();
    stopTone(0);
    if (waitingCall()) {
        // Only a successful answer clears answerPending and stamps answerTime; the no-answer timer
        // is cancelled either way.
        if (sip_channel_ua().answer(heldCall.callId) == 0) {
            heldCall.answerPending = false;
            heldCall.answerTime = time(nullptr);
        }
        noanswer.cancel();
    }
    if (swapCalls() == 0 && activeCall.callId < 0) {
        // The first call is held: the subscriber may dial another.
        enter(DIALTONE);
        dialled.clear();
        tone(MSP_TONE_DIAL);
        armTimeout(dialtoneMs);
    }
}

void FXSChannel::onFlashCommand()
{
    // The digit is consumed here and reset to 0, so a later flash cannot reuse it. A zero digit,
    // or one not found in dvoKeys, yields npos and falls through to the default case.
    holdByFlash = false;
    stopTone(0);
    size_t position = commandDigit ? dvoKeys.find(commandDigit) : std::string::npos;
    commandDigit = 0;
    const sip_channel_ua_t& ua = sip_channel_ua();
    switch (position) {
    // Drops the held call, then resumes the active one with sendrecv, because onFlash left it
    // inactive.
    case DROP_SECOND:
        if (heldCall.callId >= 0) {
            log_hangup(timeslot, ua.hangup(heldCall.callId, ""));
            heldCall.disconnectSide = 1;
            heldCall.reset();
        }
        if (activeCall.callId >= 0)
            ua.reinvite(activeCall.callId, "sendrecv");
        break;
    // Drops the active call. With no held call left, the subscriber gets busy tone; otherwise
    // switchCalls() brings the held call back. switchCalls() also runs when there was no active
    // call at all.
    case DROP_ACTIVE:
        if (activeCall.callId >= 0) {
            log_hangup(timeslot, ua.hangup(activeCall.callId, ""));
            activeCall.disconnectSide = 1;
            activeCall.reset();
            timeout.cancel();
            if (heldCall.callId < 0) {
                enterBusy(MSP_TONE_BUSY);
                break;
            }
        }
        switchCalls();
        break;
    case SWITCH:
        switchCalls();
        break;
    case CONFERENCE:
        startConference();
        break;
    case TRANSFER:
        // A refused or failed transfer drops the line's calls and gives busy tone.
        if (!transferCalls()) {
            hangup("");
            enterBusy(MSP_TONE_BUSY);
        }
        break;
    default:
        break;   // the active call stays held
    }
}

// ---- three-way conference ----

void FXSChannel::startConference()
{
    // A three-way conference needs both an active and a held call.
    if (activeCall.callId < 0 || heldCall.callId < 0)
        return;
    // A call that is already a conference focus is reused: an active focus is resumed, and a held
    // focus is swapped in by switchCalls().
    if (activeCall.isFocus) {
        conferenceCallId = activeCall.callId;
        sip_channel_ua().reinvite(activeCall.callId, "sendrecv");
        return;
    }
    if (heldCall.isFocus) {
        conferenceCallId = heldCall.callId;
        switchCalls();
        return;
    }
    LOG(LOGF_GENERAL, 6, "ts %d: conference_factory=%s", timeslot, confFactory.c_str());
    // With no configured factory, the conference-factory URI is built on the guessed local IPv4
    // address.
    std::string target = confFactory.empty()
                             ? "sip:conference-factory@" + sip_channel_ua().guess_local_ip(AF_INET)
                             : "sip:" + confFactory;
    enter(CALLING);
    // The answer of this new call arrives in onFocusAnswered, which uses conferenceCallId to
    // recognise it.
    conferenceCallId =
        sip_channel_ua().dial_out(transport, target, getLocalIdentity(), proxyRoute(), timeslot, codecs, nullptr);
    // Any negative id is stored as -1. The line's calls are dropped and the subscriber gets busy
    // tone.
    if (conferenceCallId < 0) {
        conferenceCallId = -1;
        hangup("");
        timeout.cancel();
        enterBusy(MSP_TONE_BUSY);
    }
}

void FXSChannel::onFocusAnswered(const answer_event_t& answer)
{
    const sip_channel_ua_t& ua = sip_channel_ua();
    enter(CONNECTED);
    LOG(LOGF_GENERAL, 6, "FXS[%d]: cid=%d, conference URI is %s", timeslot, answer.data,
        log_safe_text(answer.contact).c_str());
    std::string contact = answer.contact;
    // The path without the flag finishes in onNotifyReceived: when this REFER's subscription ends,
    // the active call is referred as well and the focus call becomes active.
    if (!(globalFlags.load() & GLOBAL_CONFERENCE_BY_REFER)) {
        // The focus invites the second party with Replaces; the line keeps
        // its calls until that is done.
        ua.refer(conferenceCallId, heldCall.callId, false);
    } else {
        // Only the default factory runs on the local user agent, so only then is its loopback
        // address in the contact replaced by a reachable one.
        if (confFactory.empty()) {
            size_t at = contact.find(USER_AGENT_ADDRESS);
            if (at != std::string::npos)
                contact.replace(at, strlen(USER_AGENT_ADDRESS), "@" + ua.guess_local_ip(AF_INET));
        }
        // Each party other than the focus is sent to the focus contact. The held record is then
        // dropped and the active record becomes the focus call.
        if (activeCall.callId != conferenceCallId)
            ua.send_refer(activeCall.callId, contact);
        if (heldCall.callId != conferenceCallId)
            ua.send_refer(heldCall.callId, contact);
        heldCall.disconnectSide = 1;
        heldCall.reset();
        activeCall.callId = conferenceCallId;
        activeCall.isFocus = true;
        conferenceCallId = -1;
    }
    transferPending = false;
    // "<" URI ">;isfocus" shows as the URI.
    if (contact.size() >= 11)
        activeCall.calleeNumber.set(contact.substr(1, contact.size() - 10));
}

// ---- transfer ----

bool FXSChannel::transferCalls()
{
    // Refused unless both calls exist and the held call has been answered.
    if (activeCall.callId < 0 || heldCall.callId < 0 || heldCall.answerPending)
        return false;
    const sip_channel_ua_t& ua = sip_channel_ua();
    int result = -1;
    // The REFER goes on the call whose peer accepts REFER, naming the other call, whose peer must
    // accept Replaces. If neither direction fits, result stays -1.
    if (ua.call_supports(activeCall.callId, "REFER") && ua.call_supports(heldCall.callId, "replaces"))
        result = ua.refer(activeCall.callId, heldCall.callId, false);
    else if (ua.call_supports(heldCall.callId, "REFER") && ua.call_supports(activeCall.callId, "replaces"))
        result = ua.refer(heldCall.callId, activeCall.callId, false);
    if (result < 0)
        return false;
    // With this set, onNotifyReceived drops both calls once the REFER's subscription ends.
    transferPending = true;
    return true;
}

void FXSChannel::onNotifyReceived(channel_event_t* event)
{
    auto* notify = dynamic_cast<call_notify_t*>(event);
    if (!notify || !refer_ended(*notify))
        return;
    int call = event->data;
    const sip_channel_ua_t& ua = sip_channel_ua();
    // Second step of the conference without the flag: the held party has joined the focus, so the
    // active party is referred too and the focus call replaces the active record.
    if (call >= 0 && call == conferenceCallId) {
        // The second party is with the focus: now the active one.
        if (activeCall.callId != conferenceCallId)
            ua.refer(conferenceCallId, activeCall.callId, false);
        activeCall.callId = conferenceCallId;
        activeCall.isFocus = true;
        conferenceCallId = -1;
        return;
    }
    // For a transfer, the end of a REFER subscription on either of the line's calls completes it;
    // NOTIFYs for any other call are ignored.
    if (!transferPending || call < 0 || (call != activeCall.callId && call != heldCall.callId))
        return;
    transferPending = false;
    for (CallRecord* r : {&activeCall, &heldCall}) {
        if (r->callId < 0)
            continue;
        log_hangup(timeslot, ua.hangup(r->callId, ""));
        r->disconnectSide = 1;
        r->reset();
    }
    // Off-hook (CONNECTED), the subscriber hears busy tone; on-hook (IDLE), the connection is
    // released.
    if (state == CONNECTED) {
        stopStream();
        enterBusy(MSP_TONE_BUSY);
    } else if (state == IDLE) {
        releaseConnection();
    }
}

void FXSChannel::onRequestFailed(channel_event_t* event)
{
    auto* failed = dynamic_cast<message_failed_t*>(event);
    if (!failed || strcasecmp(failed->method.c_str(), "REFER") != 0)
        return;
    int call = event->data;
    // A REFER that fails on the focus call abandons the conference: the focus call and the line's
    // calls are dropped, and the subscriber gets busy tone.
    if (call >= 0 && call == conferenceCallId) {
        log_hangup(timeslot, sip_channel_ua().hangup(conferenceCallId, ""));
        conferenceCallId = -1;
        hangup("");
        enterBusy(MSP_TONE_BUSY);
        return;
    }
    // A failed transfer REFER while on-hook drops the calls. In other states the calls are kept.
    if (call >= 0 && call == activeCall.callId && state == IDLE) {
        transferPending = false;
        hangup("");
    }
}

// ---- the service record ----

bool FXSChannel::windowHolds(const std::string& text, bool logIt)
{
    // The window text is "HHMM-HHMM", for example "0800-1730". The start must be followed directly
    // by '-'; the stop is read without a check, and non-digits read as 0.
    const char* p = text.c_str();
    char* end = nullptr;
    long start = strtol(p, &end, 10);
    if (end == p || *end != '-')
        return false;
    long stop = strtol(end + 1, nullptr, 10);
    std::tm now{};
    local_time(timeZone, local_time_now(), &now);
    // Local hour and minute as HHMM: 14:05 gives 1405.
    int current = now.tm_hour * 100 + now.tm_min;
    if (logIt)
        LOG(LOGF_GENERAL, 6, "--> FXS[%d]: start=%04ld, end=%04ld, current=%04d", timeslot, start, stop, current);
    return time_window_holds(static_cast<int>(start), static_cast<int>(stop), current);
}

bool FXSChannel::time_window_holds(int start, int end, int current)
{
    // Half-open window: 0800-1730 holds from 0800 up to 1729.
    if (start < end)
        return start <= current && current < end;
    // With 2200-0600, 0130 holds because it is before the end. When start equals end, every time
    // holds.
    return current >= start || current < end;   // across midnight, or all day
}

void FXSChannel::onServiceRecord(channel_event_t* event)
{
    auto* dvo = dynamic_cast<DVOEvent_t*>(event);
    if (!dvo || dvo->value.kind != JSON_HASH)
        return;
    JsonValue& record = dvo->value;
    // Pass 1 applies the record addressed to this line's URI. Pass 2 lets every line with a
    // matching intercept group add its URI to the members list.
    if (event->flags & EVF_PASS1) {
        if (dvo->subscriber == uri)
            applyServiceRecord(record);
        return;
    }
    if (!(event->flags & EVF_PASS2))
        return;
    // Call pickup collects the lines of an intercept group.
    const JsonValue* group = json_member(record, "getInterceptGroup", JSON_STRING);
    JsonValue* members = record.find("interceptGroupMembers");
    // An empty group never matches, so lines without an intercept group never join.
    if (group && !group->text.empty() && group->text == intercept && members && members->kind == JSON_ARRAY)
        members->items.push_back(json_string(uri));
}

void FXSChannel::applyServiceRecord(JsonValue& record)
{
    bool changed = false;
    // Copies a string member when present, notes a difference in changed, and reports whether the
    // member was present.
    auto text = [&](const char* name, std::string& member) {
        if (const JsonValue* v = json_member(record, name, JSON_STRING)) {
            changed |= v->text != member;
            member = v->text;
            return true;
        }
        return false;
    };
    // Sets or clears one mask bit of dvoEn from a boolean member, noting any difference.
    auto bit = [&](const char* name, uint32_t mask) {
        if (const JsonValue* v = json_member(record, name, JSON_BOOL)) {
            uint32_t next = v->boolean ? dvoEn | mask : dvoEn & ~mask;
            changed |= next != dvoEn;
            dvoEn = next;
        }
    };
    if (const JsonValue* v = json_member(record, "dvoEn", JSON_INTEGER)) {
        // Only the DVO_FLAGS_ENABLED bits are taken from the integer; every other bit of dvoEn is
        // kept.
        uint32_t next = (dvoEn & ~DVO_FLAGS_ENABLED) | (static_cast<uint32_t>(v->integer) & DVO_FLAGS_ENABLED);
        changed |= next != dvoEn;
        dvoEn = next;
    }
    bit("dnd", DVO_FLAG_DND);
    text("dndT", dndT);
    bit("cw", DVO_FLAG_CW);
    text("fw", fw);
    text("fwb", fwb);
    // Whenever "fwna" is present, the timeout is recomputed from it, starting again from the
    // default.
    if (text("fwna", fwna)) {
        noAnswerMs = NO_ANSWER_DEFAULT_MS;
        size_t colon = fwna.find(':');
        if (colon != std::string::npos) {
            long ms = strtol(fwna.c_str() + colon + 1, nullptr, 10) * 1000;
            noAnswerMs = static_cast<int>(ms < NO_ANSWER_MIN_MS ? NO_ANSWER_MIN_MS
                                                                : ms > NO_ANSWER_MAX_MS ? NO_ANSWER_MAX_MS : ms);
        }
    }
    text("fwtm", fwtm);
    text("pass", pass);
    // Incoming and outgoing barring flags are read from booleans, the same way as the bits above.
    for (auto [name, flag] : {std::pair<const char*, StatusFlag*>{"blin", &blin}, {"blout", &blout}}) {
        if (const JsonValue* v = json_member(record, name, JSON_BOOL)) {
            changed |= v->boolean != flag->get();
            flag->set(v->boolean);
        }
    }
    // The barring exception alone is no change to publish: only the
    // controller sets it.
    if (const JsonValue* v = json_member(record, "blex", JSON_STRING))
        blex = v->text;

    // Questions are answered in place; the asker reads them after the offer.
    if (JsonValue* q = record.find("getPassword"); q && q->kind == JSON_BOOL)
        *q = json_string(pass);
    // A boolean question member is replaced by its answer; "getFlags" is answered with dvoEn as an
    // integer.
    if (JsonValue* q = record.find("getInterceptGroup"); q && q->kind == JSON_BOOL)
        *q = json_string(intercept);
    if (JsonValue* q = record.find("getFlags"); q && q->kind == JSON_BOOL)
        *q = json_int(static_cast<int>(dvoEn));

    const JsonValue* notify = json_member(record, "notify", JSON_BOOL);
    // Publishes only on a change, and only when "notify" is absent or true. Timeslot 0 publishes
    // at ".10.1.2.0".
    if (!changed || (notify && !notify->boolean))
        return;
    // Numbered as the status is: the second module port publishes 256.
    poller_publish_var(".10." + std::to_string(timeslot + 1) + ".2.0", MyVarValue(record.toString(0, 0)));
}
