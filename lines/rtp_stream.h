// A TDM timeslot streamed permanently to one fixed RTP peer, without SIP:
// the channel builds the RTP parameters from its settings ("dest", "codec",
// "mk", ...) and supervises the stream, raising the alarms of a lost
// incoming stream and of an unreachable far end. On a module port with an
// E&M module it also sets the module's wiring and levels.
#pragma once

#include <string>

#include "channel/comcerto_channel.h"
#include "core/named_timer.h"

class RTPStream : public ComcertoChannel {
public:
    // A codec of the stream: its RTP payload type, and whether the
    // supervision keeps running with VAD on.
    struct Codec {
        const char* name;
        int payloadType;
        bool supervisedWithVad;
    };
    static constexpr int CODECS = 21;
    static const Codec codecs[CODECS];
    // The row of name (exact); null when there is none.
    static const Codec* findCodec(const std::string& name);

    // "flags" bits the stream uses beside the media ones.
    static constexpr int FLAG_EVRC_PTIME_SHIFT = 16;       // five bits: packet time in 20 ms, less one
    static constexpr int FLAG_EVRC_INTERLEAVE_SHIFT = 21;  // three bits
    static constexpr uint32_t FLAG_TWO_WIRE = 1u << 24;    // E&M module port: 2-wire
    // "flags" bits whose change rebuilds the stream.
    static constexpr uint32_t REBUILD_FLAGS = 0x00E0u | 0x00FF0000u;

    static constexpr int CAS_CODEC = 30;   // the CAS relay's payload in the maps
    static constexpr int SIGNALING_CAS = 20;
    static constexpr float DEFAULT_LEVEL_IN = -13.0f;
    static constexpr float DEFAULT_LEVEL_OUT = 4.0f;

    explicit RTPStream(int timeslot);
    // Clears the alarms it raised (unless masked).
    ~RTPStream() override;

    // ---- overrides ----
    void processEvent(channel_event_t* event) override;
    const char* getTypeName() const override { return "RTP"; }
    void getSettings(JsonValue& out) const override;
    void getStatus(JsonValue& out) const override;
    void setSettings(const JsonValue& settings) override;
    int comcerto_set_rtp_params(rtp_event_t* params) override;
    int startStream() override;
    int stopStream() override;
    // The stream goes to "Error" as for a failure seen at once.
    void mediaSetUpFailed() override;
    // 0/1: the media processor's RTP monitor (no RTP, RTP); 2/3: the far end
    // down or reachable; anything else changes nothing.
    void setAlarm(int code) override;

    // The green LED of module ports 254 and 255.
    void setPortLed(bool on);
    // The first check: no monitor report yet counts as no RTP.
    void alarmTimeout();

    // ---- members ----
    std::string dest;          // "address:port"
    std::string comment;
    StatusString state{this};  // "OK", "LOS", "Rem. host down", "Error"
    StatusFlag alarm{this};    // any alarm or an error stands
    bool losActive = false;
    bool hostDownActive = false;
    NamedTimer alarmTimer{"alarm"};
    bool monitorReported = false;
    bool masked = false;
    bool casRelay = false;     // "enCAS"
    bool vadOn = false;
    bool supervisionOff = false;
    int casPT = 101;
    int red = 0;
    std::string masterKey;     // 30 raw bytes of key and salt, or none
    std::string masterKeyText; // "mk" as given
    bool masterKeyValid = true;
    std::string codec;
    float levelIn = DEFAULT_LEVEL_IN;
    float levelOut = DEFAULT_LEVEL_OUT;

private:
    // The parameters of the settings, posted to the channel itself; false
    // (after logging, state "Error") when they cannot be made.
    bool rebuild();
    void fail();
    void applyStatusRule();
    // ".10.<ts+1>.<column>.0", unless masked.
    void setAlarmVariable(int column, bool raised);
    void applyModuleLevels(const JsonValue& settings);
    void onAddressChanged(const channel_event_t& event);
};
