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
#include "trunks/dtmf_line.h"
#include "trunks/timeslot_trunk.h"

class PPSChannel : public TimeslotTrunk {
public:
    explicit PPSChannel(int timeslot);
    ~PPSChannel() override;

    const char* getTypeName() const override { return "PPS"; }
    void getSettings(JsonValue& out) const override;
    void setSettings(const JsonValue& settings) override;

    // The station's call towards "hotline".
    void dialOut();

    std::string hotline;
    PatternSetting dialRule;   // "dial-regexp": claims SIP calls in the second pass
    int txOn = DTMF_LINE_DEFAULT_CODE;
    int rxOn = DTMF_LINE_DEFAULT_CODE;

private:
    void claim(channel_event_t* event) override;
    void onEvent(channel_event_t* event) override;
    void takeCall(channel_event_t* event);
    void onDigit(channel_event_t* event);
    void onToneCompleted();
    void onAnswered(channel_event_t* event);
    void onRelease(channel_event_t* event);
    void sendRelease();
};
