/*
 * Runs the pickup as a chain of waits kept in state. The incoming call posts the group question,
 * and onGroup takes the answered group and finds the target. onAck then sends the REFER, and
 * onNotify ends the call on the transfer's final NOTIFY. Each handler ignores events that arrive
 * in another state or for another call. Each wait arms a timeout, and its expiry in any state
 * releases the call.
 */
#include "services/dvo_intercept.h"

#include <atomic>
#include <cstring>
#include <strings.h>

#include "proxy/repro_api.h"
#include "services/dvo_record.h"
#include "ua/ua_events.h"

namespace {

constexpr int INTERCEPT_GROUP_WAIT_MS = 500;
constexpr int INTERCEPT_STEP_WAIT_MS = 5000;   // the ACK, then the final NOTIFY

// Read once per group answer; null makes onGroup fall back to repro_find_dialog.
std::atomic<intercept_dialog_search_fn> dialog_search{nullptr};

bool starts_with_nocase(const std::string& text, const char* prefix)
{
    // Compares only the prefix's length, so "terminated;reason=noresource" matches "terminated".
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

}  // namespace

void intercept_set_dialog_search(intercept_dialog_search_fn fn) { dialog_search.store(fn); }

DVOIntercept::DVOIntercept() { openVoiceConnection(); }

DVOIntercept::~DVOIntercept()
{
    if (state != 0)
        hangup("");
}

void DVOIntercept::processEvent(channel_event_t* event)
{
    // No media: the negotiated parameters start nothing.
    if (event->code == EV_RTP_PARAMETERS)
        return;
    SIPChannel::processEvent(event);
    // Unbound events are records offered around by the main loop; the group is read only in the
    // second offer (EVF_PASS2).
    if (event->channel < 0) {
        if (event->code == EV_DVO && (event->flags & EVF_PASS2))
            onGroup(event);
        return;
    }
    switch (event->code) {
    case EV_INCOMING_CALL: {
        // The 500 ms wait runs until an answer comes; its expiry ends the call through onTimeout.
        armTimeout(INTERCEPT_GROUP_WAIT_MS);
        JsonValue question;
        question["sender"] = json_int(id());
        question["getInterceptGroup"] = json_bool(true);
        // onGroup reads the members back from this array.
        question["interceptGroupMembers"].kind = JSON_ARRAY;
        postChannelEvent(new DVOEvent_t(dvo_subscriber_key(activeCall.callerAddress.get()), std::move(question)));
        break;
    }
    case EV_ACK_RECEIVED:
        onAck(event);
        break;
    case EV_NOTIFY_RECEIVED:
        onNotify(event);
        break;
    case EV_CALL_DISCONNECTED:
        state = 0;
        break;
    default:
        break;
    }
}

void DVOIntercept::onGroup(const channel_event_t* event)
{
    auto* record = dynamic_cast<const DVOEvent_t*>(event);
    // One answer decides: a later offer, or one that comes after the call moved on, is ignored.
    if (!record || state != 0 || groupTaken)
        return;
    const JsonValue* sender = record->value.find("sender");
    const JsonValue* group = record->value.find("getInterceptGroup");
    // The question stays the boolean true until answered, so a string kind marks the answer meant
    // for this channel.
    if (!sender || sender->kind != JSON_INTEGER || sender->integer != id() || !group || group->kind != JSON_STRING)
        return;
    groupTaken = true;
    cancelTimeout();
    // An empty group releases the call unanswered, before any search.
    if (group->text.empty()) {
        hangup("");
        return;
    }
    std::set<std::string> members;
    // Entries of the list that are not strings are skipped; a missing list leaves the set empty.
    if (const JsonValue* list = record->value.find("interceptGroupMembers"); list && list->kind == JSON_ARRAY)
        for (const JsonValue& m : list->items)
            if (m.kind == JSON_STRING)
                members.insert(m.text);
    intercept_dialog_search_fn search = dialog_search.load();
    referTarget = search ? search(group->text, members) : repro_find_dialog(group->text, members);
    if (referTarget.empty()) {
        hangup("");
        return;
    }
    state = 1;
    // The call is answered only once a target exists; the REFER then waits for the ACK of this
    // answer.
    sip_channel_ua().answer(activeCall.callId);
    armTimeout(INTERCEPT_STEP_WAIT_MS);
}

void DVOIntercept::onAck(const channel_event_t* event)
{
    auto* ack = dynamic_cast<const call_ack_t*>(event);
    // Only the ACK of this call's INVITE answered with 200 moves the transfer on.
    if (!ack || state != 1 || event->data != activeCall.callId || ack->method != "INVITE" || ack->status != 200)
        return;
    cancelTimeout();
    state = 2;
    sip_channel_ua().send_refer(activeCall.callId, referTarget);
    armTimeout(INTERCEPT_STEP_WAIT_MS);
}

void DVOIntercept::onNotify(const channel_event_t* event)
{
    auto* notify = dynamic_cast<const call_notify_t*>(event);
    if (!notify || state != 2 || event->data != activeCall.callId)
        return;
    // The Event header's parameters after ";" are cut before comparing, so "refer;id=5" counts as
    // "refer".
    std::string name = notify->event.substr(0, notify->event.find(';'));
    if (strcasecmp(name.c_str(), "refer") != 0 || !starts_with_nocase(notify->subscription_state, "terminated") ||
        strcasecmp(notify->content_type.c_str(), "message") != 0 ||
        strcasecmp(notify->content_subtype.c_str(), "sipfrag") != 0)
        return;
    // State goes to 0 before the hang-up, so the destructor will not hang up a second time.
    state = 0;
    cancelTimeout();
    hangup("");
}

void DVOIntercept::onTimeout()
{
    // Covers each wait: no group answer within 500 ms, or no ACK or final NOTIFY within 5 s.
    state = 0;
    hangup("");
}
