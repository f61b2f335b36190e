// An E1 timeslot with R1.5 signalling as a SIP endpoint. The timeslot works
// one way, by "direction": 0 outgoing (SIP calls taken by "call-regexp"
// seize the trunk), 1 incoming (seizures from the trunk place SIP calls).
// Line signals travel in the CAS bits a and b; the number travels as breaks
// of bit A (decade pulses, "dial-type" 0) or as compelled 2-of-6 MF signals
// ("dial-type" 1). An incoming call asks the far exchange for the calling
// number (AON); an outgoing call sends it when asked.
//
// Line values (ABCD, d = 1): 13 (ab=11) idle of the outgoing side, seizure
// acknowledgement, clear-forward; 9 (ab=10) seizure, answer, AON request;
// 5 (ab=01) idle of the incoming side; 1 (ab=00) clear-back, blocking.
//
// Where the code lives:
//   r15_channel.cpp   settings, the line, decade pulses, the SIP side, timers
//   r15_register.cpp  the MF registers both ways and the AON exchange
//
// Main thread only, like every channel.
#pragma once

#include <cstdint>
#include <string>

#include "channel/cas_debounce.h"
#include "core/named_timer.h"
#include "core/pattern_setting.h"
#include "trunks/cas/aon_packet.h"
#include "trunks/cas/timeslot_trunk.h"

class R15Channel : public TimeslotTrunk {
public:
    enum State : int {
        IDLE_OUT = 0,     // "Idle", direction 0
        SEIZURE = 1,      // SIP call taken, trunk seized
        DIALING = 2,      // decade pulses going out
        DIALED = 3,       // number sent (183 to SIP)
        BLOCKED = 4,      // blocked by the far end, or releasing
        NUMRECV = 5,      // receiving decade pulses, or number complete
        OUTGOING = 6,     // SIP call placed for a trunk call
        ANSWERED = 7,     // the far end answered an outgoing call
        CONNECTED = 8,
        IDLE_IN = 9,      // "Idle", direction 1
        DISCWAIT = 10,    // waiting for the trunk's clear-forward
        AONREQUEST = 11,  // calling number requested
        MF_A = 12,        // outgoing MF register
        MF_B = 13,        // incoming MF register
    };
    static constexpr unsigned AB_11 = 13, AB_10 = 9, AB_01 = 5, AB_00 = 1;

    explicit R15Channel(int timeslot);
    // Leaves the line as the outgoing side's idle (ab=11).
    ~R15Channel() override;

    const char* getTypeName() const override { return "R1.5"; }
    void getSettings(JsonValue& out) const override;
    void setSettings(const JsonValue& settings) override;

    // A 45 ms 2-of-6 signal (10: silence).
    void sendR1tone(int n);
    bool isNumberComplete();

    int direction = 0;
    int dialType = 0;          // 0 decade pulses, 1 MF
    PatternSetting dialRule;   // "dial-regexp"
    PatternSetting callRule;   // "call-regexp"
    int maxDigits = 12;
    int maxAonReq = 1;
    std::string aonTemplate = "0000000";
    std::string defCategory = "1";
    int dialing = 5000;

    uint32_t lastChange = 0, previousChange = 0;   // ms stamps of the last two received changes
    std::string dialString;      // digits still to go to the trunk
    int pulseCount = 0;
    std::string receivedNumber;
    bool progressSent = false;   // 183 sent
    bool sipAnswered = false;
    bool hangupDeferred = false;
    unsigned txLine = AB_11;     // the value last sent
    unsigned actedLine = AB_11;  // the received a and b last acted upon

    // Registers and AON.
    int lastSignal = -1;         // last detected signal, -1 none
    uint32_t signalStart = 0;    // its stamp (ticks)
    bool endAwaited = false;     // a time-out came while it sounded
    int sendPos = -1;            // next digit of dialString to send
    int lastSent = -1;           // last register signal sent
    int lastRequest = -1;        // the same, repeat requests left out
    int retries = 0;
    AonCollector aon;
    int requestsLeft = 0;

    CasDebounce debounce{"_suv_on", 12, &R15Channel::settled, this};
    NamedTimer mainTimer;        // every other name
    NamedTimer pulseTimer;       // "_pulse"
    NamedTimer t0Timer;          // "_t0_timeout"

    // The received a and b (ABCD with c = 0, d = 1).
    unsigned received() const { return (debounce.value() & 12) | 1; }

private:
    void setCas(unsigned abcd);
    void applyDirection(int value);
    void cancelTimers();
    void claim(channel_event_t* event) override;
    void onEvent(channel_event_t* event) override;
    void takeCall(channel_event_t* event);
    void onCas(channel_event_t* event);
    static void settled(void* self);
    void onCasChanged();
    void onOutgoingLine(unsigned ab);
    void onIncomingLine(unsigned ab);
    void onPulseTimeout();
    void onTimer();
    void onT0Timeout();
    void sendNextDigit();
    void dialOut();
    // The outgoing side's end of a call: ab=11 sent, Idle when the far end
    // shows its idle (ab=01), else Blocked.
    void releaseOutgoing();
    // The incoming side's clear-back: ab=00 and busy tone until the trunk clears.
    void clearBack();
    void onRemoteRinging(channel_event_t* event);
    void onAnswered(channel_event_t* event);
    void onRelease(channel_event_t* event);
    void onToneDetected(channel_event_t* event);
    void onDigitDetected(channel_event_t* event);
    void onToneCompleted(channel_event_t* event);
    void armMain(const char* name, int ms);
    void armPulse();
    void armT0();

    // ---- registers and AON (r15_register.cpp) ----
    void prepareMf();
    void startOutgoingRegister();
    void startIncomingRegister();
    void onSignalEnd(uint32_t stamp);
    void onOutgoingSignal(int n);
    void onIncomingSignal(int n);
    void sendDigitAt(int pos);
    // A repeat request leaves what the register waits for as it was.
    void askRepeat(int n);
    void endOutgoingRegister();
    void endIncomingRegister();
    void onRegisterTimeout();
    void requestAON();
    void onAonSignal(channel_event_t* event);
    void onAonDone();
    void sendAonAnswer();
    void onAonSent(channel_event_t* event);
};
