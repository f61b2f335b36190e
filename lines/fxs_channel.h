// An analog subscriber line (a telephone on an FXS port) as a SIP endpoint.
// The media processor reports the line's hook as received CAS bits; the
// channel rings the phone through the transmitted ones.
//
// Where the code lives:
//   fxs_channel.cpp   settings, status, states, connections, the hook
//                     (debounce, pulses, flash, seizure) and the dispatch
//   fxs_dialing.cpp   digits, the dial plan, the checks at the end of
//                     dialling, the outgoing call and the "timeout" timer
//   fxs_incoming.cpp  claiming and taking incoming calls, ringing, caller
//                     ID, answer, the end of a call on hang-up
//   fxs_services.cpp  flash actions and commands, call waiting, three-way
//                     conference, transfer, the subscriber's service record
//
// Main thread only, like every channel.
#pragma once

#include <cstdint>
#include <string>

#include "channel/cas_debounce.h"
#include "channel/sip_channel.h"
#include "core/named_timer.h"
#include "core/pattern_setting.h"
#include "core/pcre_re.h"

struct answer_event_t;

class FXSChannel : public SIPChannel {
public:
    enum State : int {
        DESTROYED = 0,
        IDLE = 1,
        RINGING = 2,
        CONNECTED = 3,
        DIALTONE = 4,
        DIALING = 5,
        BUSY = 6,
        CALLING = 7,
        PASSWORD = 8,          // collecting the service password
        PASSWORD_WRONG = 9,    // wrong password, until the "#" ends
        PASSWORD_RIGHT = 10,   // right password, until the "#" ends
    };

    // "flags" bits of the class.
    static constexpr uint32_t FLAG_NO_CALLER_ID = 1u << 16;
    static constexpr uint32_t FLAG_FLASH_COMMANDS = 1u << 17;
    static constexpr int FLAG_FLASH_LIMIT_SHIFT = 18;   // three bits: index of the flash limit
    static constexpr uint32_t FLAG_SECOND_DIAL_TONE = 1u << 21;
    static constexpr uint32_t FLAG_LONG_PULSES = 1u << 22;
    static constexpr uint32_t FLAG_INVERTED = 1u << 23;
    // "sipflags" bit: seize only while registered.
    static constexpr int SIPFLAG_SEIZE_REGISTERED = 0x2;

    // Hook bits: A (bit 3) set is on-hook.
    static constexpr int HOOK_ON = 0x8;
    // Transmitted CAS codes.
    static constexpr int CAS_RINGING = 5;
    static constexpr int CAS_IDLE = 13;

    explicit FXSChannel(int timeslot);
    // Stops watching the line, cancels every timer and leaves the line idle.
    ~FXSChannel() override;

    // ---- overrides ----
    void processEvent(channel_event_t* event) override;
    const char* getTypeName() const override { return "FXS"; }
    void getSettings(JsonValue& out) const override;
    void getStatus(JsonValue& out) const override;
    void setSettings(const JsonValue& settings) override;
    int comcerto_set_rtp_params(rtp_event_t* params) override;
    int stopStream() override;
    int createConnection(int type, bool start) override;
    const char* getStateName() const override;

    // Rings the phone (on) or stops (off) through the transmitted CAS;
    // 0 or the media processor's failure.
    virtual int setRinging(bool on);

    // A voice connection for the line when it has none; 0 or the failure.
    int ensureConnection();
    // Gives the connection back; the media processor watches the hook again.
    void releaseConnection();

    // The name of a state value; "Unknown" outside the table.
    static const char* stateName(int state);
    // The flash limit of the "flags" (ms).
    int flashLimit() const;

    // ---- hook (fxs_channel.cpp) ----
    void onCasChange(channel_event_t* event);
    void onHookSignal();
    static void hookSettled(void* self);
    void onPulseTimeout();
    void onCasActivity(channel_event_t* event);
    void onMedia(channel_event_t* event);

    // ---- dialling and outgoing calls (fxs_dialing.cpp) ----
    void onDigit(channel_event_t* event);
    bool isNumberComplete();
    void finishDialing();
    void dialOut();
    void cb_timeout();
    void onRemoteRinging(channel_event_t* event);
    void onOutgoingAnswered();
    void onFarEndCleared();
    // The end of a "#" digit in the password states.
    void onDigitEnd();
    void onPlayFinished(channel_event_t* event);

    // ---- incoming calls and the end of a call (fxs_incoming.cpp) ----
    void claimIncomingCall(channel_event_t* event);
    void takeIncomingCall(channel_event_t* event);
    // A call to a line barred from being called gets the announcement.
    void refuseBarred(call_event_t& call, bool bound);
    bool callWaitingPossible() const;
    void onRinger();
    void onCallerIdTimer();
    // The waiting call became the active one: the phone rings for it.
    void ringAgain();
    // Off-hook while ringing: the call is answered.
    void answerRinging();
    void onNoAnswer();
    void onCallerGaveUp();
    void onAnswer(channel_event_t* event);
    void onCallEnd(channel_event_t* event);
    void onTone(channel_event_t* event);
    void onHookTimeout();

    // ---- flash and services (fxs_services.cpp) ----
    void onFlash();
    void switchCalls();
    void onFlashCommand();
    void startConference();
    void onFocusAnswered(const answer_event_t& answer);
    // A transfer by REFER with Replaces between the two calls; false when
    // it could not start.
    bool transferCalls();
    void onNotifyReceived(channel_event_t* event);
    void onRequestFailed(channel_event_t* event);
    void onServiceRecord(channel_event_t* event);
    void applyServiceRecord(JsonValue& record);
    // Whether the "hhmm-hhmm" window holds now in the global time zone.
    bool windowHolds(const std::string& text, bool logIt);
    // Whether current (hhmm) lies in the window: start <= current < end,
    // across midnight when start > end, all day when they are equal.
    static bool time_window_holds(int start, int end, int current);

    // Enters state, republishing the status when it changes.
    void enter(int state);
    // Starts a tone towards the line.
    void tone(int id, bool flag = false);
    // Busy (or congestion) tone and the 60 s "timeout" of a failed or ended call.
    void enterBusy(int tone);
    // The second call is an incoming one not answered yet.
    bool waitingCall() const { return heldCall.callId >= 0 && heldCall.answerPending; }

    // The play mode of the line's prompts.
    static constexpr int LINE_PLAY_MODE = 1;

    // ---- members, with their defaults ----
    int state = IDLE;
    bool ringOn = false;            // the ring signal is on
    std::string dialled;
    int ringOnMs = 1000;
    int ringOffMs = 4000;
    int dialtoneMs = 15000;
    int dialingMs = 5000;
    int callSeconds = 0;            // answer time-out of an outgoing call, 0 none
    int maxDigits = 12;
    PatternSetting dialPlan;        // "dial-regexp"
    std::string hotline;
    std::string mgPrefix = "8";
    std::string intercept;
    std::string blockText;          // "block-regexp"
    PcreRe blockPattern;
    uint32_t previousChange = 0;    // media processor's ms of the hook change handled last
    int pulseCount = 0;
    int callerIdSends = 0;
    bool holdByFlash = false;
    bool transferPending = false;
    char commandDigit = 0;
    int conferenceCallId = -1;
    std::string enteredPassword;

    // The service record, changed only by DVO records.
    uint32_t dvoEn = 0;
    std::string fw, fwb, fwna, fwtm, pass, dndT, blex;
    int noAnswerMs = 25000;
    StatusFlag blin{this};
    StatusFlag blout{this};

    // The received bits after polarity correction, with the stamp of the
    // last hook change.
    CasDebounce debounce{"_suv_on", HOOK_ON, &FXSChannel::hookSettled, this};
    NamedTimer onhook{"onhook"};
    NamedTimer pulse{"pulse"};
    NamedTimer ringer{"ringer"};
    NamedTimer cid{"cid"};
    NamedTimer timeout{"timeout"};
    NamedTimer noanswer{"noanswer"};

protected:
    // After each event and state change (main thread): the line's state or
    // registration may have changed.
    virtual void lineStatusChanged() {}

    bool inverted() const { return (channelFlags & FLAG_INVERTED) != 0; }
    // Arms the role's timer; work runs on its expiry, the role's id cleared first.
    template <NamedTimer FXSChannel::*timer, void (FXSChannel::*work)()>
    void arm(int ms)
    {
        named_timer_arm<FXSChannel, timer, work>(this, ms);
    }
    void armTimeout(int ms) { arm<&FXSChannel::timeout, &FXSChannel::cb_timeout>(ms); }

private:
    void handleEvent(channel_event_t* event);
};
