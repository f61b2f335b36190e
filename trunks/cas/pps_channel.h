// An E1 timeslot to one remote station with DTMF-coded line signals, as a
// SIP endpoint: the station's request digit calls the fixed destination
// "hotline"; a SIP call to the own number (or one that "dial-regexp"
// matches) is announced with the "tx-on" digit and answered once that has
// been played. D from the station ends the connection; a release from SIP
// sends D when bit 16 of "flags" is set.
//
// Main thread only, like every channel.
#pragma once

#include <string>

#include "core/pattern_setting.h"
#include "trunks/cas/dtmf_line.h"

class PPSChannel : public DtmfLine {
public:
    explicit PPSChannel(int timeslot);

    const char* getTypeName() const override { return "PPS"; }
    void getSettings(JsonValue& out) const override;
    void setSettings(const JsonValue& settings) override;

    // The station's call towards "hotline".
    void dialOut();

    PatternSetting dialRule;   // "dial-regexp": claims SIP calls in the second pass
    int rxOn = DTMF_LINE_DEFAULT_CODE;

private:
    void claim(channel_event_t* event) override;
    bool isRequest(int code) const override { return code == DTMF_LINE_A || code == rxOn; }
    void requestCall() override { dialOut(); }
    void onAnswered(channel_event_t* event) override;
    void onRelease(channel_event_t* event) override;
};
