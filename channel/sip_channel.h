// The media-processor channel with a SIP account: the base of every
// telephony and virtual channel. It registers its account through the user
// agent, keeps two calls (the active one and one on hold) in step with the
// user agent's events and does what every SIP channel does with them; the
// subclasses decide when to place, take, answer or end a call.
//
// Where the code lives:
//   sip_channel.cpp   account, settings, status, registration, identity
//   sip_call.cpp      call records, processEvent and its handler of each
//                     event, answer, hangup, swapCalls, the call and RTP
//                     time-outs, the T.38 switch, the checks of a call
//                     offered from SIP
//
// Main thread only, like every channel; the user agent's thread reads the
// account through its reader with channel_table_mutex held.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "channel/comcerto_channel.h"
#include "core/abstract_channel.h"
#include "core/channel_event.h"
#include "core/pattern_setting.h"

class SIPChannel;

// What the channel asks of the SIP user agent. The real user agent is used
// unless a test puts its own table in place (null restores it).
struct sip_channel_ua_t {
    int (*reg)(const AbstractChannel* channel);
    int (*unreg)(int id, const std::string& user, const std::string& realm);
    std::string (*host_from_uri)(const std::string& uri);
    int (*hangup)(int call_id, const std::string& reason);
    int (*answer)(int call_id);
    int (*reinvite)(int call_id, const char* mode);
    int (*refer_to)(int transport, int call_id, int channel, const std::string& from, const std::string& refer_to,
                    const std::string& codecs, int did, const std::string& referred_by);
    int (*response_status)(int call_id, int status, int transaction, bool with_sdp, const std::string& contact,
                           const std::string& reason);
    int (*session_progress)(int call_id);
    bool (*check_codec)(int call_id, const std::string& codecs);
    int (*dial_out)(int transport, const std::string& to, const std::string& from, const std::string& route,
                    int channel, const std::string& codecs, const char* mode);
    int (*ringing)(int call_id, bool with_sdp);
    void (*set_identity)(int call_id, const std::string& identity);
    int (*send_refer)(int call_id, const std::string& refer_to);
    int (*refer)(int call_id, int replaced_call_id, bool early_only);
    bool (*call_supports)(int call_id, const std::string& text);
    int (*notify_refer)(int dialog_id, const std::string& body);
    std::string (*guess_local_ip)(int family);
};
void sip_channel_set_ua(const sip_channel_ua_t* ua);
const sip_channel_ua_t& sip_channel_ua();

// Makes the user agent read the account of SIPChannel objects (start-up).
void sip_channel_install_account_reader();

// The codecs list a channel has until its settings give another.
constexpr const char* SIP_DEFAULT_CODECS = "8 0 4 9 18 100 96 99 97 101 13 98";
constexpr int SIP_RTP_TIMEOUT_MAX = 7200;
// "sipflags" bits of the base.
constexpr int SIPFLAG_SECURE_ONLY = 0x1;           // refuse incoming calls that came over an insecure transport
constexpr int SIPFLAG_T38_ON_PROGRESS_TONE = 0x4;  // switch to T.38 on call-progress tone 0x41
constexpr int SIPFLAG_NO_T38_ON_V21 = 0x8;         // no switch to T.38 on tone 0x22

// One call of a channel.
struct CallRecord {
    explicit CallRecord(SIPChannel* owner_);

    // Empties the record (texts republish the status when they change) and
    // cancels its "call timeout" timer; secureTransport stays.
    void reset();
    // "Unknown", "Local disconnect", "Remote disconnect".
    static const char* disconnectSideName(int side);
    // Exchanges every field with other, without publishing.
    void swapWith(CallRecord& other);

    SIPChannel* owner;
    int callId = -1;
    time_t startTime = 0;
    time_t answerTime = 0;   // 0 = not answered
    StatusString callerName;
    StatusString callerNumber;
    StatusString callerAddress;
    StatusString calleeName;
    StatusString calleeNumber;
    std::string cpc;
    int disconnectSide = 0;  // 0 none, 1 local, 2 remote
    uint64_t callTimer = 0;  // "call timeout" on main_scheduler, 0 none
    bool outgoing = true;
    bool secureTransport = false;
    bool answerPending = false;
    bool isFocus = false;
};

class SIPChannel : public ComcertoChannel {
public:
    explicit SIPChannel(int timeslot);
    // Unregisters the account and hangs up both calls; the call timers are
    // cancelled before the channel goes.
    ~SIPChannel() override;

    // ---- overrides ----
    void processEvent(channel_event_t* event) override;
    void getSettings(JsonValue& out) const override;
    void getStatus(JsonValue& out) const override;
    void setSettings(const JsonValue& settings) override;
    int comcerto_set_rtp_params(rtp_event_t* params) override;
    int startStream() override;

    // ---- operations SIPChannel adds ----
    // The name of the channel's state, shown as "state"; null for none.
    virtual const char* getStateName() const = 0;
    // The channel's own name-addr: ["realname" quoted and a blank] "<sip:uri>".
    virtual std::string getLocalIdentity() const;
    // The Route of a call the channel places: "<sip:" "proxy" ";lr>", empty
    // without a proxy.
    std::string proxyRoute() const;
    // The URI a number is called at: "sip:" number "@" ("to-domain", else
    // the host of "uri").
    std::string calleeUri(const std::string& number) const;
    // The URI of a fixed destination ("hotline"): "sip:" destination, "@"
    // the host of "uri" appended when it has no "@".
    std::string fixedCalleeUri(const std::string& destination) const;
    // Answers the active call; 0 or the user agent's failure.
    virtual int answer();
    // Ends both calls with the SIP Reason text (may be empty); always 0.
    virtual int hangup(const std::string& reason);
    // Holds the active call and resumes the held one; 0 or the hold's failure.
    virtual int swapCalls();

    // Stops the tone of direction when there is a connection; 0 without one.
    int stopTone(int direction);
    // Stops the tone toward the line and destroys the connection (a failure
    // is logged); nothing without a connection.
    void dropConnection();
    // The "call timeout" of record expired: ends its call.
    void call_timer_expired(CallRecord* record);

    // The number alone without a name, else name " <" number ">".
    static std::string formatNameAddr(const std::string& name, const std::string& number);

    // ---- members, with their defaults ----
    CallRecord activeCall{this};
    CallRecord heldCall{this};
    std::string proxy;
    std::string registrar;
    std::string uri;        // user "@" host, no "sip:"
    std::string uriHost;
    std::string toDomain;
    std::string realName;
    std::string authName;
    std::string password;
    std::string realm;
    int expires = 600;
    int transport = 0;      // 0 UDP, 1 TCP, 2 TLS
    int connLimit = 0;      // minutes, 0 none
    int sessionExpires = 0;
    int sipFlags = 0;
    std::string codecs = SIP_DEFAULT_CODECS;
    int rtpTimeout = 0;     // seconds, 0 off
    PatternSetting cidReplace;
    bool faxToneSeen = false;
    bool faxDcnSeen = false;
    int registrationId = -1;
    StatusFlag reged{this};
    int64_t lastRtpActivity = 0;   // monotonic seconds

protected:
    // Unregisters the current registration (with the transport it was made on).
    void unregisterAccount(int oldTransport);
    // Registers anew when account data or the address changed.
    void reregister(int oldTransport);

    // One handler per event of a bound call, each keeping the call records in
    // step; a subclass handling the event itself calls them first.
    void onIncomingCall(channel_event_t* event);
    void onReplaceCall(channel_event_t* event);
    void onCallIdReplaced(channel_event_t* event);
    void onCallRedirected(channel_event_t* event);
    void onCallAnswered(channel_event_t* event);
    void onCallDisconnected(channel_event_t* event);
    void onToneDetected(channel_event_t* event);
    void onRtpParameters(channel_event_t* event);
    void onStatisticsReceived(channel_event_t* event);
    void onCallProgressDetected(channel_event_t* event);
    void onCallerInfoReceived(channel_event_t* event);
    void onReferReceived(channel_event_t* event);
    void onMessageAnswered(channel_event_t* event);
    // The active call is answered and has a voice connection.
    bool answeredVoice() const;
    // The trace line of an event given to the channel, with its state.
    void traceEvent(const channel_event_t* event, int level) const;

    // ---- checks of a call from SIP, claimed or taken ----
    // The channel takes secure calls only and the call is not one.
    bool insecure(const call_event_t& call) const;
    // The called user is the channel's own number (the user part of "uri",
    // whatever the case).
    bool ownNumber(const std::string& called) const;
    // The codec check of a call being claimed: false, logged at level as
    // "<prefix>[<ts>]: no supported payloads" and 488 in the event, when the
    // call offers none of "codecs".
    bool codecsOffered(call_event_t* call, const char* prefix, int level);
    // The same check of a call bound to the channel: false after logging
    // and answering 488.
    bool codecsAccepted(int callId, const char* prefix, int level);
    // Answers the call 486 (busy).
    static void answerBusy(int callId);

private:
    void processUnbound(channel_event_t* event);
    void checkRtpTimeout(const JsonValue& value);
    void faxStateChanged(int data);
    void rewriteCallerNumber(std::string& number) const;
    CallRecord* recordOf(int callId);
    void armCallTimer(CallRecord& record);
    void cancelCallTimer(CallRecord& record);
    static void call_timer_callback(void* argument);

    // A "call timeout" timer names its channel and its id; the record that
    // holds the id when it expires is the one it ends.
    struct CallTimerTicket {
        SIPChannel* channel;
        uint64_t id;
    };
    std::map<uint64_t, std::unique_ptr<CallTimerTicket>> callTickets;

    friend struct CallRecord;
};

// The codecs text read as blank-separated decimal numbers: whether 98 (VBD)
// and 991 (T.38) are in it. Reading stops at the first character that
// begins no number.
void sip_codecs_flags(const std::string& codecs, bool* vbd, bool* t38);
