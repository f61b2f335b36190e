// An E1 timeslot to a ringing-signalled line, as a SIP endpoint: the line's
// call request (the media processor's 2100 Hz report, tone 16) calls the
// fixed destination "hotline"; a SIP call to the own number rings the line
// with a 2100 Hz burst of "ring-on" ms and is answered when the burst ends.
// The line sends no release: a connection ends from SIP, and the line then
// hears busy tone.
//
// Main thread only, like every channel.
#pragma once

#include <string>

#include "trunks/cas/signal_level.h"
#include "trunks/cas/timeslot_trunk.h"

class MBChannel : public TimeslotTrunk {
public:
    enum State : int {
        IDLE = 0,
        CALLING = 1,     // the line's call placed, waiting for the answer
        CONNECTED = 2,   // for a call from SIP: from the moment it is taken
    };
    static constexpr int CALL_REQUEST = 16;        // the tone report of the line's request
    static constexpr int SIPFLAG_REGISTERED_ONLY = 0x2;
    static constexpr int DEFAULT_RING_MS = 1000;

    explicit MBChannel(int timeslot);
    ~MBChannel() override;

    const char* getTypeName() const override { return "\xD0\x9C\xD0\x91"; }   // МБ
    void getSettings(JsonValue& out) const override;
    void setSettings(const JsonValue& settings) override;

    // The line's call towards "hotline".
    void dialOut();

    std::string hotline;
    int sigTx = SIGNAL_LEVEL_DEFAULT;   // "sig-tx": tenths of dB below 0
    int ringOn = DEFAULT_RING_MS;       // "ring-on"

private:
    void claim(channel_event_t* event) override;
    void onEvent(channel_event_t* event) override;
    void takeCall(channel_event_t* event);
    void onToneDetected(channel_event_t* event);
    void onToneCompleted();
    void onRemoteRinging(channel_event_t* event);
    void onAnswered(channel_event_t* event);
    void onRelease(channel_event_t* event);
    int ring();
    int busy();
};
