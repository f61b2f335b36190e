/*
 * A recording user agent for the channel layer. A table of functions stands in for the user agent:
 * each function appends one text line to the current RecordingUa's calls and returns the value
 * that object's fields say. Constructing a RecordingUa makes it current and installs the table;
 * destroying it removes the table and clears current. Every function in the table therefore needs
 * a live RecordingUa. Registrations and dial-outs draw their ids from the same nextId counter.
 */
#include "support/recording_ua.h"

#include "channel/sip_channel.h"
#include "ua/user_agent.h"

RecordingUa* RecordingUa::current = nullptr;

namespace {

// note dereferences current with no check, so the table must only be called while a RecordingUa
// exists.
void note(const std::string& line) { RecordingUa::current->calls.push_back(line); }

// This is an aggregate initializer, so the lambdas must appear in the field order of
// sip_channel_ua_t. Host extraction is the real ua_get_host_from_uri, not a recorded call.
const sip_channel_ua_t recording = {
    [](const AbstractChannel* c) {
        auto* ch = dynamic_cast<const SIPChannel*>(c);
        note("reg " + ch->uri);
        // Returns -1 when registerFails is set. Otherwise it hands out nextId and increments it:
        // with nextId at 1 this returns 1, and the next reg or dial gets 2.
        return RecordingUa::current->registerFails ? -1 : RecordingUa::current->nextId++;
    },
    [](int id, const std::string& user, const std::string& realm) {
        note("unreg " + std::to_string(id) + " " + user + " " + realm);
        return 0;
    },
    ua_get_host_from_uri,
    [](int call, const std::string& reason) {
        note("hangup " + std::to_string(call) + (reason.empty() ? "" : " " + reason));
        return RecordingUa::current->result;
    },
    [](int call) {
        note("answer " + std::to_string(call));
        return RecordingUa::current->result;
    },
    [](int call, const char* mode) {
        note("reinvite " + std::to_string(call) + " " + (mode ? mode : "-"));
        return RecordingUa::current->result;
    },
    [](int transport, int call, int channel, const std::string& from, const std::string& to,
       const std::string& codecs, int did, const std::string& by) {
        note("refer_to " + std::to_string(transport) + " " + std::to_string(call) + " " + std::to_string(channel) +
             " " + from + " " + to + " [" + codecs + "] " + std::to_string(did) + " " + by);
        return RecordingUa::current->result;
    },
    [](int call, int status, int transaction, bool sdp, const std::string& contact, const std::string& reason) {
        // " tid" appears only for a nonzero transaction; contact and reason appear only when
        // non-empty. Example: "response 7 603 tid 4 sdp reason Busy".
        note("response " + std::to_string(call) + " " + std::to_string(status) +
             (transaction ? " tid " + std::to_string(transaction) : "") + (sdp ? " sdp" : "") +
             (contact.empty() ? "" : " contact " + contact) + (reason.empty() ? "" : " reason " + reason));
        return RecordingUa::current->result;
    },
    [](int call) {
        note("progress " + std::to_string(call));
        return RecordingUa::current->result;
    },
    [](int call, const std::string& codecs) {
        note("codecs " + std::to_string(call) + " [" + codecs + "]");
        return RecordingUa::current->codecOk;
    },
    [](int transport, const std::string& to, const std::string& from, const std::string& route, int channel,
       const std::string& codecs, const char* mode) {
        // route and mode appear only when given.
        note("dial " + std::to_string(transport) + " " + to + " from " + from + (route.empty() ? "" : " route " + route) +
             " ts " + std::to_string(channel) + " [" + codecs + "]" + (mode ? std::string(" ") + mode : ""));
        return RecordingUa::current->dialFails ? -1 : RecordingUa::current->nextId++;
    },
    [](int call, bool sdp) {
        note("ringing " + std::to_string(call) + (sdp ? " sdp" : ""));
        return RecordingUa::current->result;
    },
    [](int call, const std::string& identity) { note("identity " + std::to_string(call) + " " + identity); },
    [](int call, const std::string& to) {
        note("send_refer " + std::to_string(call) + " " + to);
        return RecordingUa::current->result;
    },
    [](int call, int replaced, bool early) {
        note("refer " + std::to_string(call) + " " + std::to_string(replaced) + (early ? " early-only" : ""));
        return RecordingUa::current->result;
    },
    [](int call, const std::string& what) {
        // Looks up "<call> <what>" in supports, such as "7 replaces". Nothing is recorded for this
        // call.
        return RecordingUa::current->supports.count(std::to_string(call) + " " + what) > 0;
    },
    [](int did, const std::string& body) {
        note("notify_refer " + std::to_string(did) + " " + body);
        return RecordingUa::current->result;
    },
    [](int) { return RecordingUa::current->localIp; },
};

}  // namespace

RecordingUa::RecordingUa()
{
    current = this;
    sip_channel_set_ua(&recording);
}

RecordingUa::~RecordingUa()
{
    sip_channel_set_ua(nullptr);
    current = nullptr;
}
