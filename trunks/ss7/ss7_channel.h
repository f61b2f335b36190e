// An ISUP voice circuit ("SS7"): one timeslot known to the far exchange by
// its CIC and the far point code ("dpc"), its messages carried by the
// signalling point that bits 18-20 of its media "flags" name. IAMs become SIP
// calls, SIP calls its "call-regexp" selects become IAMs; the circuit answers
// the far end's supervision (reset, blocking, query) and continuity tests.
//
// Where the code lives:
//   ss7_channel.cpp       settings, the calls both ways and their clearing,
//                         libss7's hang-up and call-null callbacks
//   ss7_maintenance.cpp   supervision messages, loop-back and the outgoing
//                         continuity test
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "channel/sip_channel.h"
#include "core/named_timer.h"
#include "core/pattern_setting.h"
#include "trunks/ss7/ss7_lib.h"

struct SSP;

class SS7 : public SIPChannel {
public:
    enum State { IDLE, PROCEEDING, DIALING, CALLING, CONNECTED, RELEASE, LOOPBACK, COT, COT_FAIL, RBLOCKED };
    static constexpr int COT_TONE_MS = 2000;
    static constexpr int COT_RETEST_MS = 5000;
    static constexpr int COT_RETEST_IDLE_MS = 120000;
    static constexpr int END_OF_LOOP = 112;
    // Bits of the media "flags".
    static constexpr uint32_t FLAG_NO_ECHO_CONTROL = 0x8;
    static constexpr uint32_t FLAG_TEST_TONE_97 = 0x10000;   // continuity test tone 97, else 113
    static constexpr uint32_t FLAG_AUDIO_3K1 = 0x80000;      // 3.1 kHz audio calls are taken

    explicit SS7(int timeslot);
    ~SS7() override;

    void processEvent(channel_event_t* event) override;
    const char* getTypeName() const override { return "SS7"; }
    void getSettings(JsonValue& out) const override;
    void setSettings(const JsonValue& settings) override;
    const char* getStateName() const override;
    std::string getLocalIdentity() const override;

    SSP* point() const;
    struct ss7* handle() const;

    // ISUP messages for this circuit (the point found it by CIC and DPC).
    void onIam(ss7_event_iam& e);
    void onSam(ss7_event_sam& e);
    void onDigitTimeout(ss7_event_digittimeout& e);
    void onAcm(ss7_event_acm& e);
    void onCpg(ss7_event_cpg& e);
    void onAnswer(struct isup_call* c, const char* what);
    void onRel(ss7_event_rel& e);
    void onRlc(ss7_event_cic& e);
    void onBlocking(ss7_event_cic& e, bool block);
    void onReset(ss7_event_rsc& e);
    void onTest(ss7_event_cic& e, bool userPart);
    void onCcr(ss7_event_cic& e);
    void onCot(ss7_event_cot& e);
    // libss7's callbacks.
    int onLibHangup(int cause, int action);
    void onLibCallNull();

    // Supervision (ss7_maintenance.cpp).
    void reset();
    void setRemoteBlocked(bool blocked);
    // The status byte of a circuit query answer.
    int queryStatus() const;
    // Loops the circuit back for the far end's continuity test.
    void loop();
    // A COT for the circuit after this one ends this one's loop.
    void endLoop(bool passed);
    int loopMode() const;
    int testMode() const;

    int cic = 0;
    std::string dpcText;
    int dpc = 0;
    PatternSetting callRegexp;
    int cotPct = 0;
    int callCount = 0;
    int sspIndex = 0;
    int state = IDLE;
    struct isup_call* call = nullptr;
    bool remoteBlocked = false;
    bool incoming = false;
    bool addressComplete = false;
    bool acmSent = false;
    std::string digits;
    NamedTimer cotTimer{"COT"};

private:
    void setState(int s);
    int idleState() const { return remoteBlocked ? RBLOCKED : IDLE; }
    void dialOut();
    void dialOutAndAcm();
    // What follows an IAM without a continuity check, or a passed one.
    void continueIncoming();
    void onSipCall(call_event_t* call);
    void onSipRinging(channel_event_t* event);
    void onSipAnswered(channel_event_t* event);
    void onSipClearing(channel_event_t* event);
    void onToneDetected(channel_event_t* event);
    void requestContinuityCheck();
    void armCot(int ms);
    void onCotTimer();
};
