// One leg of a conference: a virtual channel whose connection is a
// participant of the focus's media-processor conference. It answers a call
// to the focus 1 ms after it came, with the focus as its Contact
// (";isfocus"); made for a REFER it calls the Refer-To target as the focus
// and takes the call the user agent placed for it. A REFER in its own call
// goes to the focus. When it goes it tells the focus (EV_PARTICIPANT_LEFT
// with its id). Main thread only.
#pragma once

#include <string>

#include "services/virtual_channel.h"

class ConferenceParticipant : public VirtualChannel {
public:
    // Joins the conference (the new connection gives the id); a failure is
    // logged and leaves the participant without an id.
    ConferenceParticipant(int focusId, int conferenceId, std::string focusUri);
    // Hangs up, leaves the conference and tells the focus.
    ~ConferenceParticipant() override;

    void processEvent(channel_event_t* event) override;
    const char* getTypeName() const override { return "Conf"; }
    const char* getStateName() const override { return "OK"; }
    // Whatever the media ask for, the connection is a participant of the
    // conference again. The participant keeps the id it was entered
    // under, whatever id the new connection comes with.
    int createConnection(int type, bool start) override;

    // The identity the participant answers and calls with.
    std::string focusIdentity() const { return "<sip:" + focusUri + ">;isfocus"; }

private:
    void onTimeout() override;
    // The call the user agent placed or put in place of the participant's
    // when it has none.
    void adoptCall(channel_event_t* event);
    void onRefer(channel_event_t* event);

    int focusId;
    int conferenceId;
    std::string focusUri;
};
