/*
 * Handles the account side of SIPChannel: settings in and out, status, identity strings and
 * registration, all through a swappable table of user-agent functions. setSettings stores each
 * account field and notes whether any changed. If one did, it reregisters, which unregisters the
 * old id and takes a new one from the table's reg. Once sip_channel_install_account_reader has
 * run, the user agent reads the same fields back through read_account. The destructor cancels both
 * calls' timers, hangs up any call ids that remain and unregisters.
 */
#include "channel/sip_channel.h"

#include <cstdlib>

#include "core/json_value.h"
#include "core/log.h"
#include "sip/core/name_addr.h"
#include "ua/user_agent.h"

namespace {

// The production table is filled by position, so its order must match the member order of
// sip_channel_ua_t; for example, the third entry fills host_from_uri.
const sip_channel_ua_t real_ua = {
    ua_register,         ua_unregister,          ua_get_host_from_uri, ua_hangup,
    ua_answer,           ua_reinvite,            ua_refer_to,          ua_response_status,
    ua_session_progress, ua_checkSupportedCodec, ua_dial_out,          ua_ringing,
    ua_call_set_identity, ua_send_refer,         ua_refer,             ua_call_supports,
    ua_notify_refer,
    ua_guess_local_ip,
};
// Every call into the user agent in this file goes through this pointer, so a table installed by
// sip_channel_set_ua takes effect on the next call.
const sip_channel_ua_t* current_ua = &real_ua;

// Stores value and tells whether it changed anything.
template <typename T>
bool store(T& member, const T& value)
{
    if (member == value)
        return false;
    member = value;
    return true;
}

// This is the user agent's account reader. A channel that is not a SIPChannel yields false and
// leaves account untouched. Otherwise every account field is copied, and local_identity is built
// from realName and uri.
bool read_account(const AbstractChannel* channel, ua_sip_account_t* account)
{
    auto* c = dynamic_cast<const SIPChannel*>(channel);
    if (!c)
        return false;
    account->timeslot = c->timeslot;
    account->uri = c->uri;
    account->registrar = c->registrar;
    account->authname = c->authName;
    account->password = c->password;
    account->realm = c->realm;
    account->realname = c->realName;
    account->proxy = c->proxy;
    account->expires = c->expires;
    account->transport = c->transport;
    account->se = c->sessionExpires;
    account->local_identity = c->getLocalIdentity();
    return true;
}

}  // namespace

void sip_channel_set_ua(const sip_channel_ua_t* ua) { current_ua = ua ? ua : &real_ua; }
const sip_channel_ua_t& sip_channel_ua() { return *current_ua; }
void sip_channel_install_account_reader() { ua_set_sip_account_reader(read_account); }

void sip_codecs_flags(const std::string& codecs, bool* vbd, bool* t38)
{
    *vbd = false;
    *t38 = false;
    const char* p = codecs.c_str();
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        char* end = nullptr;
        // strtol skips leading blanks itself and also accepts a sign, so "-98" reads as -98 and
        // sets neither flag.
        long n = strtol(p, &end, 10);
        // When no digits are consumed, the scan ends. For "8,98" the first round reads 8 and the
        // second stops at the comma, so 98 is never seen and vbd stays false.
        if (end == p)
            return;
        if (n == 98)
            *vbd = true;
        else if (n == 991)
            *t38 = true;
        p = end;
    }
}

SIPChannel::SIPChannel(int timeslot_) : ComcertoChannel(timeslot_) {}

SIPChannel::~SIPChannel()
{
    // Nothing may call back into the channel once it is gone, and calls
    // with nothing behind them must not stay up.
    for (CallRecord* r : {&activeCall, &heldCall}) {
        cancelCallTimer(*r);
        if (r->callId >= 0) {
            // A failed hangup is only logged; the id is cleared either way, so the record no
            // longer names the call.
            int result = current_ua->hangup(r->callId, "");
            if (result < 0)
                LOG(LOGF_GENERAL, 3, "ts %d: ua_hangup() error %d", timeslot, result);
            r->callId = -1;
        }
    }
    if (registrationId >= 0)
        current_ua->unreg(registrationId, authName, realm);
}

std::string SIPChannel::formatNameAddr(const std::string& name, const std::string& number)
{
    // For example, ("Ann", "100") gives "Ann <100>", while ("", "100") gives just "100".
    return name.empty() ? number : name + " <" + number + ">";
}

std::string SIPChannel::getLocalIdentity() const
{
    return sipcore::display_name_part(realName) + "<sip:" + uri + ">";
}

std::string SIPChannel::proxyRoute() const { return proxy.empty() ? std::string() : "<sip:" + proxy + ";lr>"; }

std::string SIPChannel::calleeUri(const std::string& number) const
{
    // For example, number "200" with no to-domain and uriHost "pbx" gives "sip:200@pbx".
    return "sip:" + number + "@" + (toDomain.empty() ? uriHost : toDomain);
}

std::string SIPChannel::fixedCalleeUri(const std::string& destination) const
{
    std::string to = "sip:" + destination;
    // A destination that already has a host is used as it is: "9@gw" becomes "sip:9@gw", while "9"
    // becomes "sip:9@" followed by uriHost.
    if (destination.find('@') == std::string::npos)
        to += "@" + uriHost;
    return to;
}

void SIPChannel::setSettings(const JsonValue& settings)
{
    ComcertoChannel::setSettings(settings);
    // Saved because store below overwrites transport, and reregister needs the transport the
    // current registration was made with.
    int oldTransport = transport;
    bool changed = false;

    const JsonValue* u = settings.find("uri");
    // A missing, non-string or unchanged "uri" keeps the current uri and uriHost. Only a new one
    // asks the user agent for its host.
    if (u && u->kind == JSON_STRING && u->text != uri) {
        uri = u->text;
        uriHost = current_ua->host_from_uri(uri);
        changed = true;
    }
    // The code uses |= rather than || so every store runs even after one reports a change. Only
    // these fields and uri trigger reregistering; realname, to-domain, sipflags and the settings
    // below take effect without it.
    changed |= store(transport, int_key(settings, "transport", 0));
    changed |= store(authName, string_key(settings, "authname"));
    changed |= store(password, string_key(settings, "password"));
    changed |= store(realm, string_key(settings, "realm"));
    changed |= store(registrar, string_key(settings, "registrar"));
    changed |= store(expires, int_key(settings, "expires", 3600));
    realName = string_key(settings, "realname");
    toDomain = string_key(settings, "to-domain");
    changed |= store(proxy, string_key(settings, "proxy"));
    sipFlags = int_key(settings, "sipflags", 0);

    codecs = string_key(settings, "codecs", SIP_DEFAULT_CODECS);
    // vbdAllowed and t38Allowed are derived from the codecs text each time settings arrive, so
    // they always match the stored list.
    sip_codecs_flags(codecs, &vbdAllowed, &t38Allowed);

    connLimit = int_key(settings, "conn-limit", 0);
    rtpTimeout = int_key(settings, "rtp-timeout", 0);
    // Larger values are capped, so a request of 10000 seconds is stored as SIP_RTP_TIMEOUT_MAX
    // (7200).
    if (rtpTimeout > SIP_RTP_TIMEOUT_MAX)
        rtpTimeout = SIP_RTP_TIMEOUT_MAX;
    sessionExpires = int_key(settings, "se", 0);

    // A pattern that does not compile is only logged; the rest of the settings still apply.
    if (!cidReplace.assign(string_key(settings, "cid-replace")))
        LOG(LOGF_GENERAL, 4, "ts %d: cid-replace pattern \"%s\" does not compile: %s; caller numbers stay as they are",
            timeslot, cidReplace.pattern().c_str(), cidReplace.error().c_str());

    if (changed)
        reregister(oldTransport);
}

void SIPChannel::unregisterAccount(int)
{
    // The user agent finds the registration by its id; the transport it was
    // made on does not name it.
    if (registrationId >= 0)
        current_ua->unreg(registrationId, authName, realm);
}

void SIPChannel::reregister(int oldTransport)
{
    unregisterAccount(oldTransport);
    // The status flag drops to false before the new registration is requested.
    reged.set(false);
    // The returned id replaces the old one; the destructor and the next unregisterAccount use it
    // only when it is non-negative.
    registrationId = current_ua->reg(this);
}

void SIPChannel::getSettings(JsonValue& out) const
{
    ComcertoChannel::getSettings(out);
    out["uri"] = json_string(uri);
    out["proxy"] = json_string(proxy);
    out["to-domain"] = json_string(toDomain);
    out["realname"] = json_string(realName);
    out["registrar"] = json_string(registrar);
    out["authname"] = json_string(authName);
    out["password"] = json_string(password);
    // Optional keys are written only when they differ from what setSettings falls back to (empty
    // realm, 0 for the numbers, SIP_DEFAULT_CODECS), so an unchanged channel reads back compactly.
    if (!realm.empty())
        out["realm"] = json_string(realm);
    out["expires"] = json_int(expires);
    out["transport"] = json_int(transport);
    if (sipFlags != 0)
        out["sipflags"] = json_int(sipFlags);
    if (connLimit != 0)
        out["conn-limit"] = json_int(connLimit);
    if (sessionExpires != 0)
        out["se"] = json_int(sessionExpires);
    if (codecs != SIP_DEFAULT_CODECS)
        out["codecs"] = json_string(codecs);
    if (rtpTimeout != 0)
        out["rtp-timeout"] = json_int(rtpTimeout);
    if (!cidReplace.text().empty())
        out["cid-replace"] = json_string(cidReplace.text());
}

void SIPChannel::getStatus(JsonValue& out) const
{
    // One JsonValue serves both boolean fields: kind is set once, and only boolean changes between
    // secure and reged.
    JsonValue flag;
    flag.kind = JSON_BOOL;
    flag.boolean = secure.get();
    out["secure"] = flag;
    const char* state = getStateName();
    out["state"] = json_string(state ? state : "");
    out["codec"] = json_string(codecStatus.get());
    flag.boolean = reged.get();
    out["reged"] = flag;
    // The caller's address is shown when there is one; otherwise the caller's number is shown.
    const std::string& callerAddr =
        activeCall.callerAddress.empty() ? activeCall.callerNumber.get() : activeCall.callerAddress.get();
    out["caller"] = json_string(formatNameAddr(activeCall.callerName.get(), callerAddr));
    out["callee"] = json_string(formatNameAddr(activeCall.calleeName.get(), activeCall.calleeNumber.get()));
}
