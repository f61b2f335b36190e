// An ISDN primary-rate span: one PRI object on each of the timeslots 1 to 31
// of an E1 (timeslots 32k to 32k + 31). The object on timeslot 16 of the
// span is its master: it carries the D-channel over HDLC, owns the span's
// libpri instance, SIP account and number rules, and dispatches every libpri
// event. The 30 others are B-channels with one call each between ISDN and SIP.
//
// Where the code lives:
//   pri_channel.cpp   construction, settings, the libpri instance,
//                     scheduling, D-channel frames and the per-span events
//   pri_calls.cpp     the B-channel calls both ways and their clearing
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "channel/sip_channel.h"
#include "core/named_timer.h"
#include "core/pattern_setting.h"
#include "trunks/isdn/hdlc_transport.h"
#include "trunks/isdn/libpri_api.h"

class PRI : public SIPChannel {
public:
    enum State { IDLE, DIALING, PROCEEDING, CALLING, CONNECTED, DISCONNECTING, DOWN, UP };
    static constexpr int DEFAULT_SWTYPE = 5;   // EuroISDN E1
    static constexpr int DEFAULT_DIALING_MS = 5000;
    static constexpr int DISCONNECT_GUARD_MS = 10000;
    static constexpr int D_CHANNEL = 16;
    static constexpr int FRAME_BUFFER = 4096;
    static constexpr uint32_t FLAG_AUDIO_3K1 = 0x10000;   // "flags": 3.1 kHz audio calls are taken

    // Throws on the master when its HDLC connection cannot be made.
    explicit PRI(int timeslot);
    ~PRI() override;

    void processEvent(channel_event_t* event) override;
    const char* getTypeName() const override { return "PRI"; }
    void getSettings(JsonValue& out) const override;
    void onSyncData(const uint8_t* data, int length, bool last) override;
    void setSettings(const JsonValue& settings) override;
    const char* getStateName() const override;
    std::string getLocalIdentity() const override;

    bool isMaster() const { return (timeslot & 31) == D_CHANNEL; }
    // The span's master, null when timeslot 16 of the span holds no PRI.
    PRI* master() const;
    // The B-channel of ISDN channel number c of this master's span, or null.
    PRI* bChannel(int c) const;
    int channelNumber() const { return timeslot & 31; }

    // The next Idle B-channel after lastHunted (wrapping, skipping 16), or null.
    PRI* huntChannel();
    // Places the SIP call of an incoming ISDN call on b.
    void dialOut(PRI* b);
    // libpri's write callback: a Q.921 frame ending in its 2 check bytes.
    int writeFrame(const uint8_t* buffer, int size);
    // libpri's read callback: the stored frame, 2 check bytes counted.
    int readFrame(uint8_t* buffer, int size);
    // One event of the master's libpri instance.
    void handlePriEvent(pri_event* e);

    // ---- members ----
    int state = IDLE;
    struct pri* pri = nullptr;   // master only
    q931_call* call = nullptr;   // a B-channel's libpri call
    NamedTimer timer{"timeout"};   // libpri scheduling (master), dialling or disconnect guard
    int node = 0;
    int swtype = DEFAULT_SWTYPE;
    int dialing = DEFAULT_DIALING_MS;
    PatternSetting dialRegexp;   // selects the SIP calls the span takes
    PatternSetting callRegexp;   // completes the digits of ISDN calls
    int lastHunted = 0;
    std::string digits;
    std::string frame;

private:
    void setState(int s);
    // Span (pri_channel.cpp)
    void makeInstance();
    void scheduleNext();
    void armTimer(int ms);
    void onTimer();
    void onMasterTimer();
    void onDChannelData(channel_event_t* event);
    void restartChannels(int channel);
    // Ends the B-channel's call on the SIP side with reason and makes it Idle.
    void releaseToIdle(const std::string& reason);

    // Calls (pri_calls.cpp)
    void onRing(pri_event_ring& ring);
    void onInfoReceived(pri_event_ring& ring);
    void onRinging(pri_event_ringing& ringing);
    void onProceeding(pri_event_proceeding& proceeding);
    void onAnswer(pri_event_answer& answer);
    void onHangup(pri_event_hangup& hangup, int type);
    // The B-channel an event names, or null after logging why.
    PRI* eventChannel(int channel);
    // Refuses the call of a ring event with cause.
    void refuse(q931_call* c, int cause);
    void completeOrWait(PRI* b, bool complete);

    void onSipCall(call_event_t* call);
    void onSipRinging(channel_event_t* event);
    void onSipAnswered(channel_event_t* event);
    void onSipClearing(channel_event_t* event);
    void onBTimer();
    // The master, or null after logging its absence.
    PRI* masterOrLog() const;

    uint8_t rxBuffer[FRAME_BUFFER];
    HtdmReassembler reassembler{rxBuffer, FRAME_BUFFER, HTDM_HEADER_SIZE};
};

// libpri's pri_call, or what a test puts in its place (null restores it).
using pri_call_fn = int (*)(struct pri*, q931_call*, int transmode, int channel, int exclusive, int nonisdn,
                            char* caller, int callerplan, char* callername, int callerpres, char* called,
                            int calledplan, int ulayer1);
void pri_set_call_function(pri_call_fn fn);

// The B-channel number libpri names in an event: 1.6 adds span and flag
// bits above the channel's 8 bits; -1 (any, every) stays as it is.
int pri_event_channel(int encoded);
