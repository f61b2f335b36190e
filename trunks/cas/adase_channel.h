// An E1 timeslot towards a line with tone-pulse signalling, as a SIP
// endpoint. Every line signal is a burst of 1200 Hz and 1600 Hz: a short
// one seizes or answers, a long one with 1600 Hz releases, trains of 50 ms
// pulses are the digits. A seizure from the line goes straight to "hotline"
// (or "hotline2" when the burst carries 1600 Hz), or gets dial tone and
// collects pulse or DTMF digits; a SIP call seizes the line and sends its
// number as pulse trains.
//
// A call from the "hotline2" party to a busy channel preempts the call it
// has: the current call hears the announcement, the line gets the
// preemption release burst, and the new call seizes it. The own number's
// first offering pass refuses such a call with a retry, and the second
// pass takes it. Bit 16 of "flags" forbids preemption, bit 17 seizes with
// 1600 Hz for own-number and priority calls, bit 18 selects the detectors'
// tone-control word 0x801.
//
// Main thread only, like every channel.
#pragma once

#include <cstdint>
#include <string>

#include "core/named_timer.h"
#include "core/pattern_setting.h"
#include "trunks/cas/timeslot_trunk.h"

class ADASEChannel : public TimeslotTrunk {
public:
    enum State : int {
        IDLE = 0,
        DIALING = 1,       // call from SIP: seizure and digits going out
        DIALED = 2,        // call from SIP: waiting for the line's answer
        NUMRECV = 3,       // call from the line: dial tone, digits coming in
        CALLING = 4,       // call from the line: SIP call placed
        CONNECTED = 5,
        BLOCKED = 6,       // the release burst is being sent
        DROP_ANNOUNCE = 7, // preemption: the current call hears the announcement
        DROP_RELEASE = 8,  // preemption: the release burst before the new seizure
    };
    static constexpr uint32_t FLAG_NO_PREEMPTION = 0x10000;
    static constexpr uint32_t FLAG_SEIZE_1600 = 0x20000;
    static constexpr uint32_t FLAG_TONE_CONTROL_801 = 0x40000;
    // The tone detector's reports: a burst's start with 1200 Hz, 1600 Hz
    // found, any tone's start (stamped 360 ticks early) and its end.
    static constexpr int TONE_1200 = 48, TONE_1600 = 47, TONE_START = 255, TONE_END = 254;
    static constexpr const char* ANNOUNCEMENT = "/usr/share/linegw/sounds/misc-your_call_has_been_terminated.raw";

    explicit ADASEChannel(int timeslot);
    ~ADASEChannel() override;

    const char* getTypeName() const override { return "\xD0\x90\xD0\x94\xD0\x90\xD0\xA1\xD0\xAD"; }   // АДАСЭ
    void getSettings(JsonValue& out) const override;
    void setSettings(const JsonValue& settings) override;

    PatternSetting dialRule;   // "dial-regexp": completes digits from the line
    PatternSetting callRule;   // "call-regexp": claims SIP calls
    int dialToneMs = 15000;    // for the first digit ("_T02")
    int dialing = 5000;        // for each next digit
    int sigTx = 70;            // "sig-tx": tenths of dB below 0
    int pauseMs = 2000;        // "mg-pause": "p" in the number to send
    std::string hotline, hotline2;
    std::string priorityCaller;   // the user part of "hotline2"
    int digitGap = 700;        // "interdig"
    int pulseCount = 0;
    std::string collected;     // digits from the line
    std::string toSend;        // digits to the line
    bool answeredByLine = false;
    bool priorityCall = false;
    bool dtmfSeen = false;
    // The call that waits for a preemption to complete; empty (call id -1)
    // when there is none, so that it answers nothing when it goes.
    call_event_t held;
    // The state the preemption began from: the current call goes on there
    // when the waiting caller leaves during the announcement.
    int preemptedFrom = IDLE;
    // Detector stamps, 125 us ticks.
    uint32_t signalStart = 0, onset1600 = 0;

    NamedTimer step;           // "_T02", "_dialing_timeout", "timeout"
    NamedTimer pulseTimer;     // "_pulse"

private:
    void enter(int s);
    bool isPriorityCaller(const call_event_t& call) const;
    void claim(channel_event_t* event) override;
    void onEvent(channel_event_t* event) override;
    void claimFirstPass(call_event_t* call);
    void claimSecondPass(call_event_t* call);
    void takeCall(channel_event_t* event);
    // The preemption release burst: the current call ends and call is
    // recorded. False when the burst cannot start (the current call ends
    // all the same, Idle); the caller answers call 503.
    bool preemptNow(call_event_t* call);
    void announcePreemption(call_event_t* call);
    void onPlayFinished();
    void seizeAfterPreemption();
    void onToneReport(channel_event_t* event);
    void classify(unsigned ms, bool with1600);
    void onShort(bool with1600);
    void onLong();
    void onDtmf(channel_event_t* event);
    void afterDigit();
    void onPulseTimeout();
    void onTimeout();
    void onToneCompleted();
    void onRemoteRinging(channel_event_t* event);
    void onAnswered(channel_event_t* event);
    void onRelease(channel_event_t* event);

    // A burst of count trains (on, off ms) of one or two frequencies.
    int burst(int count, int onMs, int offMs, int freq1, int freq2 = 0);
    int seizureBurst(bool with1600, int offMs);
    int releaseBurst(int offMs = 100);
    void sendRelease();
    void sendNextDigit();
    void dialOut(const std::string& number);
    void refuse(int callId, int status);
    void armStep(const char* name, int ms);
};
