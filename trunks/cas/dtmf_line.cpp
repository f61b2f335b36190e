/*
 * Sends and receives the DTMF line signals of a station line. The detector's digits arrive through
 * onEvent: in Idle an A (or whatever isRequest accepts) starts requestCall, and outside Idle a D
 * clears. A SIP call is taken into Connected and announced by playing the tx-on digit. It is
 * answered when EV_TONE_COMPLETED reports that digit played, and a failed answer clears the call
 * and sends D. The voice connection is made in the constructor, since digits in both directions
 * travel on it.
 */
#include "trunks/cas/dtmf_line.h"

#include "core/log.h"
#include "ua/ua_events.h"

namespace {

// Row frequencies (Hz) come first and column frequencies second; code 12 (A) takes cell {0, 3},
// that is 697 and 1633 Hz.
constexpr int DTMF_LOW[4] = {697, 770, 852, 941};
constexpr int DTMF_HIGH[4] = {1209, 1336, 1477, 1633};
// Row and column of each code on the keypad.
constexpr int DTMF_CELL[16][2] = {{3, 1}, {0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0},
                                  {2, 1}, {2, 2}, {3, 0}, {3, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}};
constexpr int DTMF_LEVEL = 100;
constexpr int DTMF_OFF_MS = 100;

}  // namespace

const char* const dtmf_line_state_names[3] = {"Idle", "Calling", "Connected"};

int dtmf_line_send(ComcertoChannel& channel, int code, int onMs)
{
    // Guards the DTMF_CELL index; codes from settings such as tx-on reach this check unfiltered.
    if (code < 0 || code > 15) {
        LOG(LOGF_GENERAL, 3, "ts %d: send_tone(): unknown tone %d", channel.timeslot, code);
        return -1;
    }
    return channel.send_TONEGEN(0, onMs, DTMF_OFF_MS, DTMF_LOW[DTMF_CELL[code][0]], DTMF_LEVEL,
                                DTMF_HIGH[DTMF_CELL[code][1]], DTMF_LEVEL);
}

DtmfLine::DtmfLine(int timeslot_, int releaseMs_)
    : TimeslotTrunk(timeslot_, dtmf_line_state_names, 3, DTMF_LINE_IDLE, 6), releaseMs(releaseMs_)
{
    applyToneControl(1);
    // Made at construction, with no call present, because the DTMF detector and the tone generator
    // both work on this connection.
    createConnection(MSP_CONN_VOICE, true);
    publishStatus();
}

void DtmfLine::setSettings(const JsonValue& settings)
{
    SIPChannel::setSettings(settings);
    // The station's line carries no fax relay.
    t38Allowed = false;
    hotline = string_key(settings, "hotline");
    txOn = int_key(settings, "tx-on", DTMF_LINE_DEFAULT_CODE);
}

void DtmfLine::getSettings(JsonValue& out) const
{
    SIPChannel::getSettings(out);
    if (!hotline.empty())
        out["hotline"] = json_string(hotline);
    if (txOn != DTMF_LINE_DEFAULT_CODE)
        out["tx-on"] = json_int(txOn);
}

void DtmfLine::onDigit(channel_event_t* event)
{
    int code = event->data;
    // A request counts only in Idle, and D clears only outside Idle, so a repeated D is ignored.
    if (state == DTMF_LINE_IDLE && isRequest(code)) {
        requestCall();
    } else if (code == DTMF_LINE_D && state != DTMF_LINE_IDLE) {
        enter(DTMF_LINE_IDLE);
        hangup("");
    }
}

void DtmfLine::sendRelease()
{
    if (channelFlags & DTMF_LINE_SEND_RELEASE)
        dtmf_line_send(*this, DTMF_LINE_D, releaseMs);
}

void DtmfLine::claimMatched(channel_event_t* event, call_event_t* call)
{
    if (insecure(*call) || state != DTMF_LINE_IDLE) {
        call->status = 486;
        return;
    }
    call->channel = timeslot;
    takeCall(event);
}

void DtmfLine::takeCall(channel_event_t* event)
{
    if (!callToTake(event, state != DTMF_LINE_IDLE, getTypeName()))
        return;
    enter(DTMF_LINE_CONNECTED);
    SIPChannel::processEvent(event);
    stopPlaybackIfActive();
    // An unknown tx-on code plays nothing: the call stays unanswered until
    // the caller gives up.
    dtmf_line_send(*this, txOn, DTMF_LINE_DIGIT_MS);
}

void DtmfLine::onToneCompleted()
{
    // A tone that completes outside Connected is ignored, such as the D sent at a release.
    if (state != DTMF_LINE_CONNECTED)
        return;
    if (answer() != 0) {
        hangup("");
        sendRelease();
        enter(DTMF_LINE_IDLE);
        return;
    }
    onCallAnswered();
}

void DtmfLine::onEvent(channel_event_t* event)
{
    switch (event->code) {
    case EV_INCOMING_CALL: takeCall(event); break;
    case EV_DTMF_DETECTED: onDigit(event); break;
    case EV_TONE_COMPLETED: onToneCompleted(); break;
    case EV_CALL_ANSWERED: onAnswered(event); break;
    case EV_CALL_DISCONNECTED:
    case EV_HANGUP: onRelease(event); break;
    default: SIPChannel::processEvent(event); break;
    }
}
