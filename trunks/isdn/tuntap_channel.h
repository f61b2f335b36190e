// The "TAP" channel: a Linux TAP interface bridged over one timeslot in HDLC
// mode. Every Ethernet frame the kernel sends on the interface goes to the
// timeslot as one HDLC frame, padded to "min-tx-size"; every good frame
// received on the timeslot goes to the kernel. No SIP account, no calls.
// Main thread only; the interface's descriptor is the channel's entry of the
// main poll set, taken out while a frame is in flight.
#pragma once

#include <cstdint>
#include <string>

#include "channel/comcerto_channel.h"
#include "core/named_timer.h"
#include "trunks/isdn/hdlc_transport.h"

class TUNTAP : public ComcertoChannel {
public:
    static constexpr int FRAME_BUFFER = 1024;   // 14-byte header, MTU 1006, frame header
    static constexpr int INTERFACE_MTU = 1006;
    static constexpr int DEFAULT_MIN_TX_SIZE = 60;

    // Opens the HDLC connection and the interface; throws when the
    // connection, /dev/net/tun or the interface cannot be had.
    explicit TUNTAP(int timeslot);
    ~TUNTAP() override;

    const char* getTypeName() const override { return "TAP"; }
    void getSettings(JsonValue& out) const override;
    void getStatus(JsonValue& out) const override;
    void processFd() override;
    void onSyncData(const uint8_t* data, int length, bool last) override;
    void setSettings(const JsonValue& settings) override;

    // Writes "addr" and "mask" into out.
    void getInterface(JsonValue& out) const;
    const char* getStateName() const { return "OK"; }

    // The answer to the segment in flight.
    void tx_callback(const uint8_t* response, int length);

    std::string addr;
    std::string mask;
    int minTxSize = DEFAULT_MIN_TX_SIZE;
    int tapFd = -1;
    std::string ifName;

private:
    void applyAddress();
    void sendNextSegment();
    // The frame is done or given up: the interface is read again.
    void frameFinished();
    void watchInterface(bool on);
    void armAnswerTimer();
    void onAnswerTimeout();

    uint8_t rxBuffer[FRAME_BUFFER];
    HtdmReassembler reassembler{rxBuffer, FRAME_BUFFER, HTDM_HEADER_SIZE};
    uint8_t txBuffer[FRAME_BUFFER];
    HtdmTransmitter tx;
    bool busy = false;
    NamedTimer answerTimer{"htdm"};   // a segment's answer overdue
};
