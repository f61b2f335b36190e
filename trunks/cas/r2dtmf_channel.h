// An E1 timeslot with R2 line signalling on the CAS bits a and b and the
// called number as in-band DTMF digits, as a SIP endpoint. A SIP call taken
// by "call-regexp" seizes the trunk and dials the number; a seizure from
// the trunk collects digits and places the SIP call.
//
// Line codes keep c = 0 and d = 0 and go out with d = 1: 8 (ab=10) idle,
// clear-forward, release; 0 (ab=00) seizure; 12 (ab=11) seizure
// acknowledgement, clear-back, blocking; 4 (ab=01) answer.
//
// Main thread only, like every channel.
#pragma once

#include <cstdint>
#include <string>

#include "channel/cas_debounce.h"
#include "core/named_timer.h"
#include "core/pattern_setting.h"
#include "trunks/cas/timeslot_trunk.h"

class R2DtmfChannel : public TimeslotTrunk {
public:
    enum State : int {
        IDLE = 0,
        SEIZURE = 1,     // call from SIP: trunk seized, waiting for the acknowledgement
        DIALING = 2,     // call from SIP: digits going out
        DIALED = 3,      // call from SIP: waiting for the answer
        BLOCKED = 4,     // blocked or releasing: waiting for the far end's ab=10
        NUMRECV = 5,     // call from the trunk: collecting digits
        OUTGOING = 6,    // call from the trunk: SIP call placed
        CONNECTED = 7,
    };
    static constexpr unsigned AB_IDLE = 8, AB_SEIZURE = 0, AB_ACK = 12, AB_ANSWER = 4;

    explicit R2DtmfChannel(int timeslot);
    // Ends the calls and leaves the trunk blocked (ab=11).
    ~R2DtmfChannel() override;

    const char* getTypeName() const override { return "R2DTMF"; }
    void getSettings(JsonValue& out) const override;
    void setSettings(const JsonValue& settings) override;
    int createConnection(int type, bool start) override;

    // Gives the line code (c = d = 0) to the trunk, with d = 1.
    int sendCas(unsigned code);

    PatternSetting dialRule;   // "dial-regexp"
    PatternSetting callRule;   // "call-regexp"
    int maxDigits = 12;
    int dialing = 5000;
    unsigned accepted = 13;    // the received code last acted upon
    unsigned sent = 13;        // the code last given to the line
    std::string collected;     // digits received from the trunk
    std::string numberToSend;  // digits to dial towards the trunk
    bool trunkOriginated = false;

    CasDebounce debounce{"_suv_on", 12, &R2DtmfChannel::settled, this};
    NamedTimer step;           // "_t1_timeout", "_dialing_timeout"
    NamedTimer callTimer;      // "_T02"

private:
    void claim(channel_event_t* event) override;
    void onEvent(channel_event_t* event) override;
    void takeCall(channel_event_t* event);
    void onCas(channel_event_t* event);
    static void settled(void* self);
    void onCasChanged();
    void onDigit(channel_event_t* event);
    void onToneCompleted();
    void onRemoteRinging(channel_event_t* event);
    void onAnswered(channel_event_t* event);
    void onRelease(channel_event_t* event);
    void sendNextDigit();
    void dialOut();
    void onTimeout();
    void onCallTimeout();
    // Hangs the SIP side up and gives the trunk code; the state follows.
    void releaseTo(unsigned code, int next);
    void armStep(const char* name, int ms);
    void armCallTimer();
};
