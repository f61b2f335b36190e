// An SS7 signalling link ("SS7lnk"): MTP2 signal units over one timeslot in
// HDLC mode, attached to the signalling point that bits 18-20 of its media
// "flags" name. One segment in flight at a time; after a fill-in or status
// unit (6 bytes or less) the next frame is asked for 10 ms later, after a
// longer one at once. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "channel/sip_channel.h"
#include "core/named_timer.h"
#include "trunks/isdn/hdlc_transport.h"

struct SSP;

class SS7lnk : public SIPChannel {
public:
    static constexpr int MAX_FRAME = 280;
    static constexpr int RX_BUFFER = 284;
    static constexpr int STATISTICS_PERIOD_MS = 10000;
    static constexpr int PACING_MS = 10;

    // Throws when the HDLC connection cannot be made.
    explicit SS7lnk(int timeslot);
    ~SS7lnk() override;

    const char* getTypeName() const override { return "SS7lnk"; }
    void getSettings(JsonValue& out) const override;
    void onSyncData(const uint8_t* data, int length, bool last) override;
    void setSettings(const JsonValue& settings) override;
    const char* getStateName() const override { return linkState.c_str(); }

    // One frame libss7 wants sent (without its check bytes).
    void send(const uint8_t* frame, int length);
    void tx_callback(const uint8_t* response, int length);
    // Asks the point's libss7 for the next frame, unless one is in flight or
    // the pacing timer runs.
    void pull();
    // Starts transmission on a (new) instance: at once, or after the pacing
    // time while the channel is still being made.
    void kick();
    void setLinkState(const char* state);
    void updateStats();
    SSP* point() const;

    std::string linkState = "Down";
    std::string apcText;
    int apc = 0;
    int slc = -1;
    int sspIndex = 0;

private:
    void armHtdm(int ms);
    void onHdlcTimeout();

    uint8_t rxBuffer[RX_BUFFER + 2];
    HtdmReassembler reassembler{rxBuffer, RX_BUFFER, 6};
    uint8_t txBuffer[MAX_FRAME];
    HtdmTransmitter tx;
    NamedTimer htdmTimer{"htdm"};       // answer time-out or pacing
    NamedTimer statTimer{"htdmStat"};
};

// The point index bits 18-20 of a media "flags" word name (4-7 mean 0).
int ss7_point_index(uint32_t flags);
