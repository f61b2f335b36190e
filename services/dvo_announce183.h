// Refuses an incoming call politely: 183 with SDP, one prompt as early
// media, then a final status with an optional Reason header; the call is
// never answered. The manager makes one for unknown numbers and barred
// callers or callees, a line for a call to a line barred from being called;
// each gives the prompt, the status and the Reason and places it with
// VirtualChannelManager::place.
//
// The caller sees: the INVITE, 100 ms later 183 with SDP, 800 ms later the
// prompt, and 800 ms after its end the final status.
#pragma once

#include <string>

#include "services/virtual_channel.h"

class DVOAnnounce183 : public VirtualChannel {
public:
    // Opens the channel's voice connection (a failure is logged and leaves
    // the channel without an id).
    DVOAnnounce183(std::string prompt, int status, std::string reason);
    ~DVOAnnounce183() override;

    void processEvent(channel_event_t* event) override;
    const char* getTypeName() const override { return "Announce183"; }
    const char* getStateName() const override { return "OK"; }
    // Without media the final answer goes at once, as after the prompt.
    void refuseWithoutMedia(call_event_t& call) const override;

    enum State { WAITING = 0, PLAYING = 1, PLAYED = 2 };
    int state = WAITING;

private:
    void onTimeout() override;
    void finalAnswer();

    std::string prompt;   // path of the raw sound file
    int status;           // the final SIP status
    std::string reason;   // its Reason header, "" none
};
