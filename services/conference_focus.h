// An ad-hoc conference: the media processor mixes it, the focus stands for
// it with a SIP URI of its own ("conference<id>@<address>;x-id=<token>"),
// and each leg is a ConferenceParticipant. A call to the conference factory
// opens one (the manager makes the focus and hands it that call, its first
// participant); others join by calling the URI with its token, or are
// brought in by a REFER in a participant's dialog, which a new participant
// carries out by calling the Refer-To target. When fewer than two
// participants remain the conference ends.
//
// The manager owns the focus and its participants; the focus keeps the
// participants' ids only (a participant may be gone before its departure
// reaches the focus). Main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "services/virtual_channel.h"

class ConferenceParticipant;
struct refer_event_t;

// The codecs of the focus and its participants: the placing check's list,
// comfort noise, voice-band data and offered SRTP.
constexpr const char* CONFERENCE_CODECS =
    "8 0 4 9 18 100 96 99 97 3 102 103 104 105 107 108 109 110 15 101 13 98 992";

class ConferenceFocus : public VirtualChannel {
public:
    // Creates the media processor's conference (its id + 2000 is the
    // focus's id); a failure is logged and leaves the focus without an id.
    ConferenceFocus();
    // Destroys the conference; the participants are left to the manager.
    ~ConferenceFocus() override;

    void processEvent(channel_event_t* event) override;
    const char* getTypeName() const override { return "Conf"; }
    const char* getStateName() const override { return "OK"; }
    // The account keys, then the conference's codecs and its token (the
    // text after ";x-id=" in "uri").
    void setSettings(const JsonValue& settings) override;

    const std::string& xId() const { return xid; }
    size_t participantCount() const { return participants.size(); }
    bool hasParticipant(int id) const { return participants.count(id) != 0; }

private:
    // A call to the focus's URI offered during the claim protocol.
    void onOfferedCall(call_event_t* call);
    // The call that opened the conference.
    void onFirstCall(call_event_t* call);
    void onParticipantLeft(int participant);
    void onRefer(refer_event_t* refer);

    // A new participant entered in the manager's map and the focus's; null
    // when its connection could not be made (it is gone then).
    ConferenceParticipant* addParticipant();
    // Claims the call for a new participant and hands it over; false when
    // no participant could be made.
    bool join(call_event_t* call);
    // The conference is over: the manager deletes the focus on its own
    // disconnect, posted once.
    void end();

    std::map<int, ConferenceParticipant*> participants;   // by id; not owned
    std::string xid;
    bool ending = false;
};

// The conference factory's row of the placing: a focus with its URI, built
// from its id, the local IPv4 address and a fresh token. A focus without a
// conference is returned as it is (the placing refuses its call).
std::unique_ptr<VirtualChannel> conference_focus_make(const char* key, const call_event_t& call);

// 18 bytes of /dev/urandom in Base64 (24 characters); "" when they cannot
// be read (logged).
std::string conference_token();
