// A concrete SIPChannel for the tests of the SIP channel base; the user
// agent that records what it asks is support/recording_ua.h.
#pragma once

#include "channel/sip_channel.h"
#include "support/recording_ua.h"

class RecordingSipChannel : public SIPChannel {
public:
    using SIPChannel::SIPChannel;
    const char* getTypeName() const override { return "SIPTEST"; }
    const char* getStateName() const override { return state; }
    // Counts the parameters applied; applies them only when applyRtp.
    int comcerto_set_rtp_params(rtp_event_t* params) override
    {
        rtpApplied++;
        return applyRtp ? SIPChannel::comcerto_set_rtp_params(params) : 0;
    }
    // A voice connection in the simulated media processor, bound to the channel.
    int plantVoice() { return plant(MSP_CONN_VOICE); }
    int plant(int type);

    const char* state = "idle";
    int rtpApplied = 0;
    bool applyRtp = false;
};
