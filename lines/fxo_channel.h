// An analog exchange line (the gateway is the telephone: it detects ringing,
// takes the line off hook and dials) as a SIP endpoint. Ringing with a
// "hotline" places a SIP call with the caller ID heard on the line; a SIP
// call to the line's own number seizes it for two-stage dialling, one whose
// number matches "dial-regexp" is dialled on the line after dial tone. Busy
// tone ends the call; a line without dial tone is tested every minute.
//
// Where the code lives:
//   fxo_channel.cpp  settings, status, states, the connection, the
//                    caller-ID detector, the dispatch and the state timer
//   fxo_calls.cpp    ringing and the hotline call, claiming and taking SIP
//                    calls, dialling, dial tone and busy tone, the end of a call
//
// Main thread only, like every channel.
#pragma once

#include <cstdint>
#include <string>

#include "channel/sip_channel.h"
#include "core/named_timer.h"
#include "core/pattern_setting.h"

class FXOChannel : public SIPChannel {
public:
    enum State : int {
        IDLE = 1,
        RINGING = 2,
        CALLING = 3,       // hotline call placed, the line still ringing
        DIALING = 4,
        CONNECTED = 5,     // line seized: waiting for dial tone, or in a call
        DROP_LINE = 6,     // seized for a moment to drop a call
        PAUSE = 7,         // a pause of the dial string
        NO_DIALTONE = 8,   // out of service until a retest finds dial tone
        TEST_LINE = 9,     // seized to test for dial tone
    };

    // "flags" bits of the class.
    static constexpr uint32_t FLAG_BLIND_DIALLING = 1u << 17;
    static constexpr uint32_t FLAG_PULSE_DIALLING = 1u << 18;
    // "sipflags" bit: ringing places the hotline call only while registered.
    static constexpr int SIPFLAG_RING_REGISTERED = 0x2;

    // Received bit A (bit 3) clear is the ring signal.
    static constexpr int RING_OFF_BIT = 0x8;
    // Transmitted CAS codes.
    static constexpr int CAS_ON_HOOK = 13;
    static constexpr int CAS_OFF_HOOK = 5;
    // Call-progress tones the media processor reports.
    static constexpr int PROGRESS_DIAL_TONE = 50;
    static constexpr int PROGRESS_BUSY = 52;
    // Busy bursts at most this far apart (125 us units) count as one run.
    static constexpr uint32_t BUSY_WINDOW_TICKS = 9600;

    static constexpr const char* CANCEL_REASON = "SIP;cause=487;text=\"ORIGINATOR_CANCEL\"";
    static constexpr const char* NO_DIALTONE_REASON =
        "SIP;cause=502;text=\"No dialtone\", Q.850;cause=27;location=TN;text=\"No dialtone\"";

    explicit FXOChannel(int timeslot);
    // Cancels the timers and leaves the line on hook.
    ~FXOChannel() override;

    // ---- overrides ----
    void processEvent(channel_event_t* event) override;
    const char* getTypeName() const override { return "FXO"; }
    void getSettings(JsonValue& out) const override;
    void setSettings(const JsonValue& settings) override;
    int createConnection(int type, bool start) override;
    int setVoiceOptions() override;
    const char* getStateName() const override { return stateName(state); }
    int hangup(const std::string& reason) override;

    // Takes the line on (true) or off hook: the transmitted CAS; 0 or the failure.
    virtual int setOnHook(bool onHook);
    // The media processor's caller-ID detector; 0 or the failure.
    int setCIDdetection(bool on);

    static const char* stateName(int state);
    // The user part of the From URI for a number heard on the line: blanks,
    // brackets and dashes dropped, what a SIP user part cannot hold escaped.
    static std::string callerUser(const std::string& number);

    // ---- ringing and calls (fxo_calls.cpp) ----
    void onCasChange(channel_event_t* event);
    void onRingSignal();
    void dialOut();
    void claimIncomingCall(channel_event_t* event);
    void takeIncomingCall(channel_event_t* event);
    void onAnswered(channel_event_t* event);
    void onFarEndCleared(channel_event_t* event);
    void onCallProgress(channel_event_t* event);
    void onToneCompleted();
    void playDialString();
    void onTimeout();

    // Enters state, republishing the status when it changes.
    void enter(int state);
    // The state timer of the role "timeout" (or "_timeout" after a pulse
    // digit); arming one cancels the other.
    void armState(int ms, bool pulseDigit = false);
    void cancelState();
    bool statePending() const { return stateTimer.pending() || pulseTimer.pending(); }

    // ---- members, with their defaults ----
    int state = IDLE;
    int hookBits = CAS_ON_HOOK;   // last received ABCD
    bool ringPresent = false;     // debounced ring signal
    std::string dialString;       // still to dial; "p" a pause
    int ringTimeoutMs = 5000;
    int dialtoneMs = 8000;
    uint32_t lastBusyTicks = 0;
    std::string hotline;
    PatternSetting dialPlan;      // "dial-regexp"
    std::string mgPrefix = "8";
    int mgPauseMs = 2000;
    int numRings = 2;
    int busyDisc = 3;
    int interdigMs = 500;
    int ringCount = 0;
    int busyCount = 0;
    bool cidOn = false;           // what the detector was last told
    bool cidSetUp = false;        // its parameters went once

    NamedTimer ringTimer{"timeout"};
    NamedTimer stateTimer{"timeout"};
    NamedTimer pulseTimer{"_timeout"};

protected:
    // The line's state or registration may have changed (main thread).
    virtual void lineStatusChanged() {}

private:
    static void state_timer_expired(void* argument);
};
