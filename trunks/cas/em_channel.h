// An E1 timeslot with E&M line signalling as a SIP endpoint. The line
// signal is CAS bit A: the channel raises and drops its own A bit and
// watches the far end's. Digits go out as breaks of bit A (the FPGA's line
// signal) or as in-band DTMF, and come in either way. The start variant
// (bits 18-20 of "flags") decides how a seizure is acknowledged before the
// digits: 0 immediate, 1 and 4 wink, 2 delay dial, 3 seizure
// acknowledgement. On a module port (254, 255) with an EM01 the channel
// also sets the module's levels and shows the line on the port's LEDs.
//
// The received A bit is watched by the media processor's monitor while
// the timeslot has no connection, and through the voice connection while
// a call (or a seizure from the trunk) has one.
//
// Main thread only, like every channel.
#pragma once

#include <cstdint>
#include <string>

#include "channel/cas_debounce.h"
#include "core/named_timer.h"
#include "core/pattern_setting.h"
#include "trunks/cas/timeslot_trunk.h"

class EMChannel : public TimeslotTrunk {
public:
    enum State : int {
        IDLE = 0,
        SEIZURE = 1,     // call from SIP: our A on, waiting for the far end's start signal
        DIALING = 2,     // call from SIP: digits going out
        DIALED = 3,      // call from SIP: waiting for the far end's answer (A on)
        NUMRECV = 4,     // call from the trunk: collecting digits
        CALLING = 5,     // call from the trunk: SIP call placed
        CONNECTED = 6,
        BUSY = 7,        // call from the trunk that failed: busy tone until the far end drops A
    };
    // "flags" bits of the class.
    static constexpr uint32_t FLAG_INVERTED = 1u << 16;   // A on = ABCD 13, off = 5
    static constexpr uint32_t FLAG_DTMF = 1u << 17;       // digits to the trunk as DTMF
    static constexpr int VARIANT_SHIFT = 18;               // start variant in bits 18-20
    static constexpr unsigned A_ON = 5, A_OFF = 13;        // under normal polarity
    static constexpr unsigned BIT_A = 8;

    explicit EMChannel(int timeslot);
    // Drops our A when it is up, ends the calls, switches the monitor and
    // the port LEDs off.
    ~EMChannel() override;

    const char* getTypeName() const override { return "EM"; }
    void getSettings(JsonValue& out) const override;
    void getStatus(JsonValue& out) const override;
    void setSettings(const JsonValue& settings) override;
    // Bit A held by the FPGA while the connection changes; a voice
    // connection then sends our A again.
    int createConnection(int type, bool start) override;

    // Transmits A on or off; a failure leaves txAOn as it was.
    int setA(bool on);
    int variant() const { return static_cast<int>(channelFlags >> VARIANT_SHIFT & 7); }
    bool inverted() const { return (channelFlags & FLAG_INVERTED) != 0; }
    bool dtmfDigits() const { return (channelFlags & FLAG_DTMF) != 0; }
    // The idle ABCD the monitor compares with.
    int idlePattern() const { return inverted() ? A_ON : A_OFF; }

    PatternSetting dialRule;   // "dial-regexp": completes digits from the trunk
    PatternSetting callRule;   // "call-regexp": claims SIP calls
    int dialing = 5000;        // ms allowed for the next digit from the trunk
    int interdig = 500;        // ms after each pulse digit sent
    bool lineAOn = false;      // the far end's A, debounced
    bool txAOn = false;        // our A as last sent
    int pulseCount = 0;
    std::string received;      // digits from the trunk
    std::string toSend;        // digits to the trunk
    float lvlIn = -13.0f, lvlOut = 4.0f;

    // The stored ABCD (after the polarity correction) and its stamp.
    CasDebounce debounce{"_suv", BIT_A, &EMChannel::settled, this};
    NamedTimer mainTimer;      // "Seizure", "_timeout3", "_dialing_timeout", "timeout"
    NamedTimer pulseTimer;     // "_pulse"

    static constexpr int CONNECTED_DEBOUNCE_MS = 200;

private:
    // A call to the own number in the first pass, by "call-regexp" after it.
    void claim(channel_event_t* event) override;
    void onEvent(channel_event_t* event) override;
    void takeCall(channel_event_t* event);
    void onCas(channel_event_t* event);
    static void settled(void* self);
    void onLineAOn();
    void onLineAOff();
    void onPulseTimer();
    void onMainTimer();
    void onDigit(channel_event_t* event);
    void onToneCompleted();
    void onRemoteRinging(channel_event_t* event);
    void onAnswered(channel_event_t* event);
    void onRelease(channel_event_t* event);

    int openConnection();
    void releaseConnection();
    // Our A off, the connection released, Idle.
    void releaseLine();
    void sendNextDigit();
    void answerSip();
    void digitReceived(char digit);
    void dialOut();
    void busy();
    void armMain(const char* name, int ms);
    void armPulse(int ms);
    void applyModuleLevels(const JsonValue& settings);
    // The LEDs of a module port: green registered, yellow not idle.
    void showLeds(bool green, bool yellow) const;
};
