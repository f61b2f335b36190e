// An E1 timeslot to one remote station with DTMF-coded line signals, as a
// SIP endpoint with a direct number: the station's A calls "hotline" from
// the direct number; "hotline" calling the direct number is announced with
// the "tx-on" digit and answered once that has been played; a call
// addressed to the timeslot's own line is redirected to "hotline". While
// connected the channel holds a second, media-less call to the direct
// number, and the end of either SIP call ends the connection. D from the
// station ends it too; a release sends D for 1 s when bit 16 of "flags" is
// set.
//
// Main thread only, like every channel.
#pragma once

#include <string>

#include "trunks/cas/dtmf_line.h"

class DSChannel : public DtmfLine {
public:
    explicit DSChannel(int timeslot);

    const char* getTypeName() const override { return "DS"; }
    void getSettings(JsonValue& out) const override;
    void setSettings(const JsonValue& settings) override;

    // The station's call towards "hotline", or (companion) the media-less
    // call to the direct number, held in the second call record.
    void dialOut(bool companion);

    std::string directNumber;   // "dial-regexp", taken literally

    static constexpr int RELEASE_MS = 1000;   // D sent to the station

private:
    void claim(channel_event_t* event) override;
    void requestCall() override { dialOut(false); }
    // A call addressed to the timeslot itself is sent to "hotline".
    void takeCall(channel_event_t* event) override;
    void onCallAnswered() override { dialOut(true); }
    void onAnswered(channel_event_t* event) override;
    void onRelease(channel_event_t* event) override;
    // Hangs up the companion call; its reported end releases the station.
    void endCompanion();
};
