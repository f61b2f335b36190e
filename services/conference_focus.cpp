/*
 * Runs a conference focus as a virtual channel. conference_focus_make creates one, gives it a URI
 * carrying a random x-id token, and feeds that URI back as channel settings. Calls reach the focus
 * either addressed to its own channel, or unaddressed, when it claims them if the called number is
 * its own and the x-id matches; REFERs with the matching x-id add further participants.
 * Participants are admitted to the virtual channel manager and kept in participants by channel id.
 * When one remains, it is disconnected and the focus ends by posting a disconnect to its own
 * channel.
 */
#include "services/conference_focus.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/base64.h"
#include "core/log.h"
#include "platform/paths.h"
#include "services/conference_participant.h"
#include "services/global_settings.h"
#include "services/virtual_channel_manager.h"
#include "ua/ua_events.h"

namespace {

// 18 bytes, a multiple of 3, encode to exactly 24 Base64 characters without padding.
constexpr size_t TOKEN_BYTES = 18;   // 24 characters of Base64

// A refusal of the focus is the call's pending status: the call event's
// deletion sends it, once, and nothing after the focus acts on the call.
void refuse(call_event_t* call, int status)
{
    call->status = status;
    call->reason.clear();
    call->flags |= EVF_MATCHED;
}

std::string refer_x_id(const std::map<std::string, std::string>& params)
{
    auto it = params.find("x-id");
    return it == params.end() ? std::string() : it->second;
}

}  // namespace

// Returns an empty string when /dev/urandom cannot be opened or read, or yields fewer than 18
// bytes.
std::string conference_token()
{
    int fd = open(platform_path("/dev/urandom").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG(LOGF_GENERAL, 3, "cannot open /dev/urandom: %s", strerror(errno));
        return "";
    }
    uint8_t bytes[TOKEN_BYTES];
    ssize_t n = read(fd, bytes, sizeof bytes);
    // errno is saved before close can overwrite it.
    int err = errno;
    close(fd);
    if (n < 0) {
        LOG(LOGF_GENERAL, 3, "cannot read /dev/urandom: %s", strerror(err));
        return "";
    }
    if (static_cast<size_t>(n) != sizeof bytes) {
        LOG(LOGF_GENERAL, 3, "cannot read /dev/urandom: short read (%d)", static_cast<int>(n));
        return "";
    }
    return Base64Encode(bytes, sizeof bytes);
}

std::unique_ptr<VirtualChannel> conference_focus_make(const char*, const call_event_t&)
{
    auto focus = std::make_unique<ConferenceFocus>();
    // A focus without an id is returned with no URI or settings.
    if (!focus->hasId())
        return focus;
    std::string uri = "conference" + std::to_string(focus->id()) + "@" + sip_channel_ua().guess_local_ip(AF_INET) +
                      ";x-id=" + conference_token();
    JsonValue settings;
    settings["uri"].setString(uri);
    JsonEvent_t event(focus->id(), EV_CHANNEL_SETTINGS, std::move(settings));
    // The settings go through the focus's own event path, as any later settings event would.
    focus->processEvent(&event);
    return focus;
}

ConferenceFocus::ConferenceFocus()
{
    LOG(LOGF_GENERAL, 6, "---> ConferenceFocus()");
    // The codec list and its VBD and T38 flags are set here and again after every setSettings, so
    // settings never change them.
    codecs = CONFERENCE_CODECS;
    sip_codecs_flags(codecs, &vbdAllowed, &t38Allowed);
    int result = createConference();
    if (result != 0)
        LOG(LOGF_GENERAL, 3, "ts %d: createConference() failed (result=%d)", timeslot, result);
}

ConferenceFocus::~ConferenceFocus()
{
    LOG(LOGF_GENERAL, 6, "---> ~ConferenceFocus()");
    int result = destroyConference();
    if (result != 0)
        LOG(LOGF_GENERAL, 3, "ts %d: destroyConference() failed (result=%d)", timeslot, result);
}

void ConferenceFocus::setSettings(const JsonValue& settings)
{
    SIPChannel::setSettings(settings);
    codecs = CONFERENCE_CODECS;
    sip_codecs_flags(codecs, &vbdAllowed, &t38Allowed);
    // xid is everything after ";x-id=": "...;x-id=abc" gives abc, and with no marker xid is empty.
    size_t at = uri.find(";x-id=");
    xid = at == std::string::npos ? std::string() : uri.substr(at + 6);
}

void ConferenceFocus::processEvent(channel_event_t* event)
{
    // Negative-channel events are not addressed to any channel; of these, the focus looks only at
    // incoming calls.
    if (event->channel < 0) {
        if (event->code != EV_INCOMING_CALL)
            return;
        LOG(LOGF_GENERAL, 6, "---> ConferenceFocus: %s, ts=%d, flags=%04x, data=%d", eventName(event->code),
            event->channel, event->flags, event->data);
        if (auto* call = dynamic_cast<call_event_t*>(event))
            onOfferedCall(call);
        return;
    }
    if (event->channel != id())
        return;
    LOG(LOGF_GENERAL, 6, "---> ConferenceFocus: %s, ts=%d, flags=%04x, data=%d", eventName(event->code),
        event->channel, event->flags, event->data);
    switch (event->code) {
    case EV_INCOMING_CALL:
        if (auto* call = dynamic_cast<call_event_t*>(event))
            onFirstCall(call);
        break;
    case EV_CHANNEL_SETTINGS:
        SIPChannel::processEvent(event);
        break;
    case EV_PARTICIPANT_LEFT:
        onParticipantLeft(event->data);
        break;
    case EV_REFER_RECEIVED:
        if (auto* refer = dynamic_cast<refer_event_t*>(event))
            onRefer(refer);
        break;
    default:
        break;
    }
}

// Claims offered calls only on EVF_PASS1. Refusals are checked in order: x-id (403), codec (488),
// size (480), then admission (503).
void ConferenceFocus::onOfferedCall(call_event_t* call)
{
    // A conference that is ending takes nobody in: its URI is gone.
    if (!(call->flags & EVF_PASS1) || ending || uri.empty())
        return;
    if (!ownNumber(call->called))
        return;
    auto given = call->params.find("x-id");
    if ((given == call->params.end() ? std::string() : given->second) != xid) {
        LOG(LOGF_GENERAL, 4, "ConferenceFocus: invalid or missing x-id parameter in INVITE");
        refuse(call, 403);
        return;
    }
    if (!sip_channel_ua().check_codec(call->data, codecs)) {
        LOG(LOGF_GENERAL, 6, "ConferenceFocus: no supported payload");
        refuse(call, 488);
        return;
    }
    // confLimit counts participants: with a limit of 5, the sixth caller gets 480.
    if (participants.size() >= confLimit) {
        refuse(call, 480);
        return;
    }
    call->flags |= EVF_MATCHED;
    if (!join(call))
        refuse(call, 503);
}

void ConferenceFocus::onFirstCall(call_event_t* call)
{
    // The first call is addressed to the focus itself and needs no x-id; a codec or admission
    // failure refuses it and ends the empty conference.
    int refusal = 0;
    if (!sip_channel_ua().check_codec(call->data, codecs)) {
        LOG(LOGF_GENERAL, 6, "ConferenceFocus: no supported payload");
        refusal = 488;
    } else if (!join(call)) {
        refusal = 503;
    }
    if (!refusal)
        return;
    // Refused like any other call, and a conference nobody is in ends.
    call->channel = -1;
    refuse(call, refusal);
    end();
}

// The call is readdressed to the participant's channel before it is handed over.
bool ConferenceFocus::join(call_event_t* call)
{
    ConferenceParticipant* participant = addParticipant();
    if (!participant)
        return false;
    call->channel = participant->id();
    participant->processEvent(call);
    return true;
}

ConferenceParticipant* ConferenceFocus::addParticipant()
{
    VirtualChannelManager* manager = virtual_channel_manager();
    if (!manager)
        return nullptr;
    // One without an id is discarded and freed by the unique_ptr. After admit, participants holds
    // raw pointers keyed by the id admit returns.
    auto participant = std::make_unique<ConferenceParticipant>(id(), channelId, uri);
    if (!participant->hasId())
        return nullptr;
    ConferenceParticipant* p = participant.release();
    participants[manager->admit(p)] = p;
    return p;
}

void ConferenceFocus::onParticipantLeft(int participant)
{
    // Unknown ids, departures while ending and departures leaving two or more are ignored: going
    // from 3 to 2 keeps the conference, while going from 2 to 1 disconnects the last participant
    // and ends it.
    if (!participants.erase(participant) || ending || participants.size() >= 2)
        return;
    if (!participants.empty()) {
        int last = participants.begin()->first;
        postEvent(last, new disconnect_event_t(last, -1));
    }
    end();
}

void ConferenceFocus::onRefer(refer_event_t* refer)
{
    // Answers go out through notify_refer as status lines: 403 for a wrong x-id, 486 when full or
    // ending, 503 when admission fails.
    if (refer_x_id(refer->params) != xid) {
        LOG(LOGF_GENERAL, 4, "ConferenceFocus: invalid or missing x-id parameter in REFER");
        sip_channel_ua().notify_refer(refer->did, "SIP/2.0 403 Forbidden\r\n");
        return;
    }
    if (participants.size() >= confLimit || ending) {
        sip_channel_ua().notify_refer(refer->did, "SIP/2.0 486 Busy Here\r\n");
        return;
    }
    ConferenceParticipant* participant = addParticipant();
    if (!participant) {
        sip_channel_ua().notify_refer(refer->did, "SIP/2.0 503 Service Unavailable\r\n");
        return;
    }
    // The REFER itself is handed to the new participant.
    participant->processEvent(refer);
}

// The ending flag makes repeated calls do nothing, so at most one disconnect goes to the focus's
// own channel.
void ConferenceFocus::end()
{
    if (ending)
        return;
    ending = true;
    postEvent(id(), new disconnect_event_t(id(), -1));
}
