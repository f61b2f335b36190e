// An E1 timeslot with in-band tone line signalling as a SIP endpoint: the
// seizure, answer, release and dial pulses are bursts of one signalling
// tone, chosen by the variant in bits 18-20 of "flags": 0 2100 Hz, 1
// 2600 Hz, 2 the pair 600 + 750 Hz. The media processor plays the bursts
// and its tone detectors report the far end's; the channel measures each
// received burst from the detectors' stamps and classes it by its length.
// The channel keeps a voice connection from its creation on.
//
// Variants 3-7 have no tone: nothing can be sent or heard, so such a
// channel goes Idle where it would send its release burst and refuses SIP
// calls (the seizure cannot be sent) with 503.
//
// Main thread only, like every channel.
#pragma once

#include <cstdint>
#include <string>

#include "core/named_timer.h"
#include "core/pattern_setting.h"
#include "trunks/cas/timeslot_trunk.h"

class SLChannel : public TimeslotTrunk {
public:
    enum State : int {
        INITIAL = 0,     // created, no settings yet
        IDLE = 1,
        DIALING = 2,     // call from SIP: seizure and digits going out
        DIALED = 3,      // call from SIP: waiting for the answer burst
        NUMRECV = 4,     // call from the trunk: collecting pulses
        CALLING = 5,     // call from the trunk: SIP call placed
        CONNECTED = 6,
        BLOCKED = 7,     // the release burst is being sent
    };
    static constexpr int VARIANT_SHIFT = 18;
    // Tone reports of the detectors: A (the programmable detector) and B.
    static constexpr int A_ON = 28, A_OFF = 255, B_ON = 48, B_OFF = 254;

    explicit SLChannel(int timeslot);
    ~SLChannel() override;

    const char* getTypeName() const override { return "SL"; }
    void getSettings(JsonValue& out) const override;
    void setSettings(const JsonValue& settings) override;

    int variant() const { return static_cast<int>(channelFlags >> VARIANT_SHIFT & 7); }
    // What a received burst of ms (after the correction) is, in this
    // variant: a dial pulse, and a short or a long signal.
    bool pulseClass(int ms) const { return ms >= 15 && ms <= 79; }
    bool shortClass(int ms) const;
    bool longClass(int ms) const { return ms >= 250; }

    PatternSetting dialRule;   // "dial-regexp": completes digits from the trunk
    PatternSetting callRule;   // "call-regexp": claims SIP calls
    int collectMs = 15000;     // for the first digit ("_T02")
    int dialing = 5000;        // for each next digit
    int sigTx = 70;            // "sig-tx": tenths of dB below 0
    int pulseCount = 0;
    std::string received;      // digits from the trunk
    std::string toSend;        // digits to the trunk
    // Detector reports (stamps in 125 us ticks) and measured lengths (ms).
    uint32_t aStart = 0, aEnd = 0, bStart = 0, bEnd = 0;
    int aLength = 0, bLength = 0;
    // A detector's end counts only after its start: a stray end (the DTMF
    // detector's, say) measures nothing.
    bool aOn = false, bOn = false;

    NamedTimer mainTimer;      // "_T02", "_dialing_timeout", "timeout"
    NamedTimer digitTimer;     // "_pulse"

    static constexpr int PAIR_WINDOW = 499;   // ticks between the pair's starts, and ends

private:
    void claim(channel_event_t* event) override;
    void onEvent(channel_event_t* event) override;
    void takeCall(channel_event_t* event);
    // A tone report: a detector's start or end of a burst.
    void measure(channel_event_t* event);
    void pairTest();
    void classify(int ms);
    void onShort();
    void onLong();
    void onDigitTimer();
    void onMainTimer();
    void onToneCompleted();
    void onRemoteRinging(channel_event_t* event);
    void onAnswered(channel_event_t* event);
    void onRelease(channel_event_t* event);

    // One train of bursts of the variant's tone; -1 (logged) when the
    // variant has none or the media processor refuses it.
    int burst(int count, int onMs, int offMs);
    int seizureBurst();
    int answerBurst();
    void sendRelease();
    void sendNextDigit();
    void dialOut();
    void armMain(const char* name, int ms);
};
