// A timeslot channel with no line behind it that redirects calls nobody
// took: in the second pass of an incoming call still pending with 404, a
// called number its "call-regexp" matches gets 302 to the number (rewritten
// when the setting has a rewrite), or 486 when the call came over an
// insecure transport and "sipflags" bit 0 asks for a secure one. It never
// claims the call. Main thread only.
#pragma once

#include "channel/sip_channel.h"
#include "core/pattern_setting.h"

class DEFLECTOR : public SIPChannel {
public:
    explicit DEFLECTOR(int timeslot);

    void processEvent(channel_event_t* event) override;
    const char* getTypeName() const override { return "DEFLECTOR"; }
    const char* getStateName() const override { return "OK"; }
    void getSettings(JsonValue& out) const override;
    void setSettings(const JsonValue& settings) override;

    PatternSetting callRegexp;   // "call-regexp"; empty: the channel does nothing
};
