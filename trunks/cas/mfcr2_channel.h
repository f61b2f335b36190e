// An E1 timeslot with MFC-R2 signalling as a SIP endpoint: line signals in
// the CAS bits a and b, the called number, the caller's category and
// number and the call's progress as compelled MF-R2 tone pairs. A SIP call
// taken by "call-regexp" seizes the trunk and is the outgoing register; a
// seizure from the trunk makes the channel the incoming register, which
// places the SIP call once the number and category are in.
//
// Line values: a*8 + b*4, sent with d = 1: ab=10 idle and clear-forward,
// ab=00 seizure, ab=11 seizure acknowledgement, clear-back and blocking,
// ab=01 answer.
//
// Where the code lives:
//   mfcr2_channel.cpp   settings, the line, the SIP side, the time-outs
//   mfcr2_register.cpp  the compelled register signalling both ways
//
// Main thread only, like every channel.
#pragma once

#include <cstdint>
#include <string>

#include "channel/cas_debounce.h"
#include "core/named_timer.h"
#include "core/pattern_setting.h"
#include "trunks/cas/timeslot_trunk.h"

class MFCR2Channel : public TimeslotTrunk {
public:
    enum State : int {
        IDLE = 0,
        SEIZURE = 1,      // call from SIP: trunk seized, waiting for the acknowledgement
        DIALING = 2,      // outgoing register: sending the number
        DIALED = 3,       // outgoing register done: waiting for the answer
        BLOCKED = 4,      // blocked or being cleared
        OUTGOING = 5,     // call from the trunk placed towards SIP, no B-signal yet
        CALLING_B = 6,    // call from the trunk: the B-signal going out
        CALLING = 7,      // call from the trunk: the SIP party alerted
        CONNECTED = 8,
        NUMRECV = 9,      // incoming register: receiving the number
        ADDRCPLT = 10,    // incoming register: waiting for the category
    };
    static constexpr unsigned AB_IDLE = 8, AB_SEIZURE = 0, AB_ACK = 12, AB_ANSWER = 4;
    // "flags" bit: never ask for the caller's number.
    static constexpr uint32_t FLAG_NO_ANI = 1u << 16;

    // What a backward signal means to the outgoing register, by group (0
    // for A, 1 for B) and signal; 0 for none.
    static int backwardSignalMeaning(int group, int signal);

    explicit MFCR2Channel(int timeslot);
    // Ends the calls and leaves the trunk blocked (ab=11).
    ~MFCR2Channel() override;

    const char* getTypeName() const override { return "R2"; }
    void getSettings(JsonValue& out) const override;
    void setSettings(const JsonValue& settings) override;
    int comcerto_set_rtp_params(rtp_event_t* params) override;
    int createConnection(int type, bool start) override;

    // Gives the line value a*8 + b*4 to the trunk (with d = 1).
    using ComcertoChannel::sendLineSignal;
    int sendLineSignal(unsigned value);
    // A continuous MF-R2 signal: forward for the outgoing register,
    // backward for the incoming one.
    void sendR2tone(int n);
    // A 150 ms backward signal of the incoming register.
    void sendR2pulse(int n);
    bool isNumberComplete();

    PatternSetting dialRule;   // "dial-regexp"
    PatternSetting callRule;   // "call-regexp"
    int maxDigits = 12;
    std::string defCategory = "1";
    int cci = 12, lang = 1, nature = 13, echo = 14;
    unsigned doneLine = 13;    // received value last acted upon
    unsigned txLine = 13;      // value last sent
    std::string receivedNumber;
    std::string sendNumber;
    unsigned sendPos = 0;
    std::string aniString;     // category digit and caller's number
    unsigned aniPos = 0;
    int signal = -1;           // backward signal requested or received
    int group = 0;             // 0 groups I/A, 1 groups II/B
    bool backward = false;     // the incoming register (call from the trunk)
    bool answered = false;     // SIP answered during the register phase
    bool rtpPending = false;   // media parked until the register phase ends
    int errors = 0;            // unusable forward signals in a row

    CasDebounce debounce{"_suv_on", 12, &MFCR2Channel::settled, this};
    NamedTimer registerTimer;  // "_T01", "_t1_timeout", "_timeout1"
    NamedTimer callTimer;      // "_T02"

private:
    void claim(channel_event_t* event) override;
    void onEvent(channel_event_t* event) override;
    void takeCall(channel_event_t* event);
    void onCas(channel_event_t* event);
    static void settled(void* self);
    void onCasChanged();
    void onRemoteRinging(channel_event_t* event);
    void onAnswered(channel_event_t* event);
    void onRelease(channel_event_t* event);
    void onToneDetected(channel_event_t* event);
    void onToneCompleted();
    void dialOut();
    void onRegisterTimeout();
    void onCallTimeout();
    // The far end shows ab=10: it has cleared forward.
    bool farEndIdle() const { return (doneLine & 12) == AB_IDLE; }
    // Ends the trunk side after the SIP side went: clear-back and busy tone
    // for an answered call from the trunk, else ab=10.
    void clearTrunk();
    // The state next, the SIP side hung up (after the tone towards the line
    // is stopped when silence), line to the trunk, no call timer.
    void releaseTo(int next, unsigned line, bool silence);
    void armRegister(const char* name, int ms);
    void armCallTimer();

    // ---- register signalling (mfcr2_register.cpp) ----
    void startOutgoingRegister();
    void onBackwardSignal(int n);
    void onBackwardSignalEnd();
    void sendDigitAt(unsigned pos);
    void onForwardSignal(int n);
    void onForwardSignalEnd();
    // The category and caller's number of the ANI received.
    void takeCallerNumber();
    void onCategory(int n);
    void onBSignalCycleEnd();
    void abandonRegister();
};
