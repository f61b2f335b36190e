// An E1 timeslot with single-bit decadic signalling ("1IND") as a SIP
// endpoint. Every line signal is a pulse of CAS bit A (active = 0), told
// apart by its length: short (seizure for a number with the trunk prefix),
// dial pulse, long (seizure, answer, clear-back, the AON request) and
// disconnect (a release is bit A active for 400 ms). A SIP call taken by
// "call-regexp" seizes the trunk and dials the number as decade pulses; a
// seizure from the trunk collects the number, asks the far exchange for the
// caller's category and number (AON) and places the SIP call.
//
// Where the code lives:
//   ind_channel.cpp  settings, the line, the SIP side, the time-outs
//   ind_aon.cpp      the AON both ways: request, collection, decoding,
//                    sending
//
// Main thread only, like every channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channel/cas_debounce.h"
#include "core/named_timer.h"
#include "core/pattern_setting.h"
#include "trunks/cas/aon_packet.h"
#include "trunks/cas/timeslot_trunk.h"

class INDChannel : public TimeslotTrunk {
public:
    enum State : int {
        IDLE = 0,
        SEIZURE = 1,        // SIP call taken, seizure pulse going out
        DIALING = 2,        // decade pulses going out
        DIALED = 3,         // number out (183), waiting for the answer pulse
        BLOCKED = 4,        // releasing, or not registered
        NUMRECV = 5,        // call from the trunk: receiving decade pulses
        OUTGOING = 6,       // call from the trunk placed towards SIP
        ANSWERED = 7,       // call from SIP: answer pulse received, AON may go out
        CONNECTED = 8,
        DISCWAIT = 9,       // clear-back sent, waiting for the trunk's disconnect
        AONREQUEST = 10,    // AON request tone going out
        AONREQUESTED = 11,  // waiting for the AON signals
        AONRECEIVED = 12,   // decoding the AON
        RBLOCKED = 13,      // bit A held active by the far end
    };
    // "flags" bits of the class.
    static constexpr uint32_t FLAG_INVERTED = 1u << 16;    // received ABCD ^ 15, our A inverted
    static constexpr uint32_t FLAG_WAIT_AON = 1u << 17;    // send the AON only when the far end asks
    static constexpr uint32_t FLAG_ALT_TIMING = 1u << 18;
    // "sipflags" bit: blocked while the account is not registered.
    static constexpr int SIPFLAG_REGISTERED_ONLY = 0x2;
    static constexpr unsigned A_ACTIVE = 5, A_IDLE = 13, BIT_A = 8;
    // The tone a "Tone detected" reports for the far end's AON request.
    static constexpr int TONE_AON_REQUEST = 47;

    explicit INDChannel(int timeslot);
    ~INDChannel() override;

    const char* getTypeName() const override { return "1IND"; }
    void getSettings(JsonValue& out) const override;
    void setSettings(const JsonValue& settings) override;
    int createConnection(int type, bool start) override;

    // Our bit A active (on) or idle, with setCAS; failures are logged.
    void setA(bool on);
    bool isNumberComplete();

    PatternSetting dialRule;   // "dial-regexp": completes received numbers
    PatternSetting callRule;   // "call-regexp": claims SIP calls
    int maxDigits = 12;
    int maxAonReq = 1;
    std::string aonTemplate = "0000000";
    std::string mgPrefix = "8";
    int mgPause = 2000;
    int interdig = 500;
    std::string defCategory = "1";
    int dialing = 5000;

    uint32_t lastChange = 0;     // ms stamp of the last settled change
    // The media processor's CAS stamps minus the main clock's ms, as of its
    // last report: the poller's reads of bit A are timed on the same scale.
    uint32_t mspClockOffset = 0;
    uint32_t signalStart = 0;
    bool signalActive = false;   // bit A active: a signal is being timed
    std::string dialString;      // still to dial: digits and "p" (pause)
    std::string calledUser;      // of the SIP call, for a collision
    int pulseCount = 0;
    std::string receivedNumber;
    bool seizedShort = false;
    bool mgCall = false;
    bool sipAnswered = false;
    bool aonSent = false;
    bool hangupDeferred = false;
    // Lengths of the far end's signals while the AON went out, acted on
    // when it has ended.
    std::vector<uint32_t> heldSignals;
    // The poller's watch of bit A goes on after the AON while a signal it
    // began timing has not ended or a change it read is still to come; the
    // voice connection's reports wait meanwhile.
    bool watchOutlastsAon = false;
    // AON reception.
    AonCollector aon;
    int requestsLeft = 0;

    CasDebounce debounce{"_suv", BIT_A, &INDChannel::settled, this};
    NamedTimer mainTimer;   // every timer but the three below
    NamedTimer pulseTimer;  // "_pulse"
    NamedTimer t1Timer;     // "_t1_timeout"

private:
    bool inverted() const { return (channelFlags & FLAG_INVERTED) != 0; }
    // The tone engine plays the AON; it reports no line signals meanwhile.
    bool aonGoingOut() const { return connectionType == MSP_CONN_TONE_ENGINE && channelId >= 0; }
    void claim(channel_event_t* event) override;
    void onEvent(channel_event_t* event) override;
    void takeCall(channel_event_t* event);
    void onCas(channel_event_t* event);
    void onCasActivity(channel_event_t* event);
    unsigned watchedLine(int bit) const;
    bool watchHasMore() const;
    static void settled(void* self);
    void onSignalStart();
    void classifySignal();
    void onSignal(uint32_t length);
    void onShortSignal();
    void onLongSignal();
    void onDisconnect();
    void onDigit();
    void release();
    void onTimer();
    void onT1Timeout();
    void sendNextDigit();
    void dialOut();
    void onRemoteRinging(channel_event_t* event);
    void onAnswered(channel_event_t* event);
    void sendAnswerPulse();
    void onRelease(channel_event_t* event);
    void onToneDetected(channel_event_t* event);
    void onToneCompleted(channel_event_t* event);
    void onRegistered(channel_event_t* event);
    void onRegistrationFailed(channel_event_t* event);
    void armMain(const char* name, int ms);
    void armT1();
    // Idle, or RBlocked while the far end holds bit A active.
    void enterFree() { enter(signalActive ? RBLOCKED : IDLE); }

    // ---- AON (ind_aon.cpp) ----
    void requestAON();
    void onAonSignal(channel_event_t* event);
    void decodeAon();
    void sendAon();
    void onAonSent();
};
