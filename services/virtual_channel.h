// A channel without a TDM timeslot, owned by the virtual channel manager:
// service channels, announcements, conference focuses and participants.
// It is made with the timeslot value 65535 and takes its virtual id from
// its media-processor connection (connection id + 1000, a conference id +
// 2000); until then it has no id, and the manager never registers it.
#pragma once

#include "channel/sip_channel.h"
#include "core/channel_event.h"
#include "core/named_timer.h"

constexpr int VIRTUAL_CHANNEL_NO_ID = 65535;
// Where a channel goes whose id another channel already holds (a
// conference participant keeps its id when its connection is replaced, so
// a new connection may come with the same id): far above the ids that
// connections and conferences give.
constexpr int VIRTUAL_SPARE_IDS = 30000;
// The play mode of the service channels' prompts (playFile).
constexpr int SERVICE_PLAY_MODE = 2;
// A prompt's path.
#define SERVICE_SOUND(name) "/usr/share/linegw/sounds/" name

class VirtualChannel : public SIPChannel {
public:
    VirtualChannel() : SIPChannel(VIRTUAL_CHANNEL_NO_ID) {}
    // Cancels the "timeout" timer: it never runs for a channel that is gone.
    ~VirtualChannel() override;

    int id() const { return timeslot; }
    bool hasId() const { return timeslot != VIRTUAL_CHANNEL_NO_ID; }
    // Takes another virtual id: the media processor's reports of its
    // connection follow it there.
    void moveTo(int id);

    // Sets the SIP answer of an incoming call this channel was to take but
    // cannot, having no media connection: 503 unless the class knows better.
    virtual void refuseWithoutMedia(call_event_t& call) const;

protected:
    // A voice connection for the channel (its id with it); the failure is
    // logged. 0 or the failure.
    int openVoiceConnection();
    // The active call was just ended by a final answer of ours that is no
    // 2xx: the user agent reports nothing more of such a call, so the
    // channel tells itself that it ended, and the manager then deletes it
    // with its connection.
    void endAfterFinalAnswer();

    // The channel's one "timeout" timer on main_scheduler: arming it again
    // replaces it; onTimeout runs when it expires.
    void armTimeout(int ms);
    void cancelTimeout();
    bool timeoutArmed() const { return timeoutTimer.pending(); }
    virtual void onTimeout() {}

private:
    NamedTimer timeoutTimer{"timeout"};
};
