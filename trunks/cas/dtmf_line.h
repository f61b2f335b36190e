// What the PPS and DS lines share: a timeslot to one remote station whose
// line signals are single DTMF digits on the voice connection. The station
// asks for a call with A (or PPS's "rx-on" digit) and clears with D; the
// channel announces a SIP call with its "tx-on" digit, answers it once that
// has been played, and clears with D when bit 16 of "flags" says so.
//
// Main thread only, like every channel.
#pragma once

#include <string>

#include "trunks/cas/timeslot_trunk.h"

// States of both, as getStateName shows them.
enum DtmfLineState : int {
    DTMF_LINE_IDLE = 0,
    DTMF_LINE_CALLING = 1,     // the station's call placed towards "hotline"
    DTMF_LINE_CONNECTED = 2,   // for a call from SIP: from the moment it is taken
};
extern const char* const dtmf_line_state_names[3];

// Digit codes as the tone generator and the DTMF detector number them:
// 0-9, 10 "*", 11 "#", 12-15 A-D.
constexpr int DTMF_LINE_A = 12;
constexpr int DTMF_LINE_D = 15;
constexpr int DTMF_LINE_DEFAULT_CODE = DTMF_LINE_A;
constexpr int DTMF_LINE_DIGIT_MS = 300;
// "flags" bit 16: D goes to the station at a release.
constexpr uint32_t DTMF_LINE_SEND_RELEASE = 1u << 16;

// Sends one digit towards the line: onMs on, 100 ms off, its two
// frequencies at level 100. A code outside 0-15 is logged and sends
// nothing (-1); otherwise the media processor's result.
int dtmf_line_send(ComcertoChannel& channel, int code, int onMs);

class DtmfLine : public TimeslotTrunk {
public:
    void getSettings(JsonValue& out) const override;
    void setSettings(const JsonValue& settings) override;

    std::string hotline;
    int txOn = DTMF_LINE_DEFAULT_CODE;

protected:
    // releaseMs: how long D sounds towards the station at a release.
    DtmfLine(int timeslot, int releaseMs);

    // Whether a digit from the idle station asks for a call.
    virtual bool isRequest(int code) const { return code == DTMF_LINE_A; }
    // The station's call towards "hotline".
    virtual void requestCall() = 0;
    // A bound SIP call: taken when the line is idle, then tx-on plays.
    virtual void takeCall(channel_event_t* event);
    // The SIP call that tx-on announced is answered.
    virtual void onCallAnswered() {}
    virtual void onAnswered(channel_event_t* event) = 0;
    virtual void onRelease(channel_event_t* event) = 0;
    // D to the station, when "flags" asks for it.
    void sendRelease();
    // A call the line has matched in the second pass: refused 486 (left for
    // the next channel) when the line is busy or the call insecure, else
    // bound to the line and taken.
    void claimMatched(channel_event_t* event, call_event_t* call);

private:
    void onEvent(channel_event_t* event) override;
    void onDigit(channel_event_t* event);
    void onToneCompleted();

    int releaseMs;
};
