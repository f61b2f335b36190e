/*
 * Keeps one accounting session per Call-ID in accountingSessions under accountingMutex, and also
 * drives a bell relay register on the board. doSessionAccounting filters messages and dispatches
 * them. A received initial INVITE creates a session. A sent 2xx answers it, while 3xx, 4xx to 6xx
 * and a CANCEL drop it without a record. A BYE ends it and writes a CDR that is logged and
 * published as a JSON variable. An INVITE to a local user with a bell delay starts a scheduler
 * timer that turns the relay on. The relay goes off when the call is answered, dropped or ended
 * and no other session holds it.
 */
#include "proxy/my_accounting.h"

#include <syslog.h>

#include <ctime>
#include <strings.h>

#include "board/fpga.h"
#include "board/var_store.h"
#include "core/global_flags.h"
#include "core/json_value.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "proxy/repro_api.h"
#include "sip/core/name_addr.h"
#include "sip/proxy/proxy.h"
#include "sip/proxy/request_context.h"

std::map<std::string, AccountingSession> accountingSessions;
Mutex accountingMutex;

namespace {

// Each new session gets the next serial, so the relay timer can find its session even if the map
// entry has been replaced.
uint64_t last_serial = 0;   // accountingMutex
int cdr_counter = 0;        // accountingMutex

int32_t now_sec() { return static_cast<int32_t>(time(nullptr)); }

std::string port_text(const sipcore::Uri& uri)
{
    int port = uri.port();
    return port > 0 ? std::to_string(port) : std::string();
}

// Strips one enclosing pair of quotes: "\"Bob\"" becomes Bob, and a lone '"' stays as it is.
std::string unquoted(std::string name)
{
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    return name;
}

// The first Contact is the gateway's own user agent.
bool from_user_agent(const sipcore::Message& m)
{
    auto contact = m.nameAddrInPlace("Contact");
    if (!contact)
        return false;
    auto u = contact->uriInPlace();
    return u && u->host() == "127.0.0.1" && u->port() == 6060;
}

bool identity_of(const sipcore::NameAddr& na, std::string& name, std::string& user)
{
    auto u = na.uriInPlace();
    if (!u)
        return false;
    name = unquoted(na.displayName());
    user = u->user();
    return true;
}

// Whether a header osip does not parse is there: most calls carry none of
// the identity headers, and their list is built only when one is.
bool has_line(const sipcore::Message& m, const char* header)
{
    if (!m)
        return false;
    // Walks osip's raw header list and compares names without regard to case, so nameAddrs is
    // called only when the header is present.
    for (const __node_t* n = m.raw()->headers.node; n; n = n->next) {
        const auto* h = static_cast<const osip_header_t*>(n->element);
        if (h && h->hname && strcasecmp(h->hname, header) == 0)
            return true;
    }
    return false;
}

bool identity(const sipcore::Message& m, const char* header, std::string& name, std::string& user)
{
    if (!has_line(m, header))
        return false;
    std::vector<sipcore::NameAddr> list = m.nameAddrs(header);
    return !list.empty() && list.front() && identity_of(list.front(), name, user);
}

void relay_on_timeout(void* argument);

// Called with accountingMutex held when session no longer holds the relay.
void release_relay(AccountingSession& s, int level, const char* message)
{
    if (s.relayTimer) {
        sched_cancel_timer(main_scheduler, s.relayTimer);
        s.relayTimer = 0;
    }
    // The register is cleared only if this session had the relay on and no session left in the map
    // still has it. Callers either erase the session first or have just cleared its relayOn, so it
    // never counts itself.
    bool was_on = s.relayOn;
    s.relayOn = false;
    if (!was_on)
        return;
    for (const auto& [id, other] : accountingSessions)
        if (other.relayOn)
            return;
    LOG(LOGF_GENERAL, level, "%s", message);
    fpga_write_reg(FPGA_RELAY, 0);
}

void start_relay_timer(AccountingSession& s, const sipcore::Message& invite, sipproxy::RequestContext& context)
{
    auto aor = invite.requestUriInPlace();
    // Only calls to one of our own URIs whose user has a non-zero bellDelay get a timer. The delay
    // is in seconds and becomes milliseconds. proxyMutex is taken inside accountingMutex.
    if (!aor || !context.getProxy().isMyUri(aor))
        return;
    int delay = 0;
    {
        MutexLock g(proxyMutex);
        auto it = proxyUserOptions.find(aor->user());
        if (it == proxyUserOptions.end() || it->second.bellDelay == 0)
            return;
        delay = it->second.bellDelay;
    }
    // the serial, not the session's address: a later session may reuse it
    sched_add_timer(main_scheduler, "gb_timer", delay * 1000, relay_on_timeout,
                    reinterpret_cast<void*>(static_cast<uintptr_t>(s.serial)), &s.relayTimer);
    LOG(LOGF_GENERAL, LOG_ERR, "--->  gb timer START");
}

void relay_on_timeout(void* argument)
{
    auto serial = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(argument));
    MutexLock g(accountingMutex);
    // Finds the session by serial with a linear scan. If the call has already gone, the relay
    // stays off.
    for (auto& [id, s] : accountingSessions) {
        if (s.serial != serial)
            continue;
        s.relayTimer = 0;
        s.relayOn = true;
        LOG(LOGF_GENERAL, LOG_INFO, "relay ON");
        fpga_write_reg(FPGA_RELAY, 1);
        return;
    }
}

void session_created(const sipcore::Message& invite, const std::string& call_id, sipproxy::RequestContext& context)
{
    std::string branch = invite.topBranch();
    MutexLock g(accountingMutex);
    // A repeated INVITE with the same Call-ID keeps the first session's fields. Only the relay
    // timer may be started again.
    auto [it, created] = accountingSessions.try_emplace(call_id);
    AccountingSession& s = it->second;
    if (created) {
        LOG(LOGF_GENERAL, LOG_INFO, "doSessionAccounting(): Session Created '%s'", log_safe_text(branch).c_str());
        s.serial = ++last_serial;
        s.branch = branch;
        s.start = now_sec();
        if (auto to = invite.toInPlace(); to && to->uriInPlace()) {
            auto u = to->uriInPlace();
            if (std::string name = unquoted(to->displayName()); !name.empty())
                s.toName = name;
            s.toScheme = u->scheme();
            s.toUser = u->user();
            s.toHost = u->host();
            s.toPort = port_text(u);
        }
        // Flag bits 0x700 set the caller identity order. 0x000 tries RPID, then PAI, then From.
        // 0x100 tries PAI, RPID, From. 0x200 tries RPID, From. 0x300 tries PAI, From. 0x400 uses
        // From only. Other values leave fromName and fromUser empty. || stops at the first source
        // that yields one.
        switch (globalFlags.load() & 0x700) {
        case 0x000:
            get_rpid_identity(invite, s.fromName, s.fromUser) || get_pai_identity(invite, s.fromName, s.fromUser) ||
                get_from_identity(invite, s.fromName, s.fromUser);
            break;
        case 0x100:
            get_pai_identity(invite, s.fromName, s.fromUser) || get_rpid_identity(invite, s.fromName, s.fromUser) ||
                get_from_identity(invite, s.fromName, s.fromUser);
            break;
        case 0x200:
            get_rpid_identity(invite, s.fromName, s.fromUser) || get_from_identity(invite, s.fromName, s.fromUser);
            break;
        case 0x300:
            get_pai_identity(invite, s.fromName, s.fromUser) || get_from_identity(invite, s.fromName, s.fromUser);
            break;
        case 0x400:
            get_from_identity(invite, s.fromName, s.fromUser);
            break;
        default:
            break;
        }
        // Scheme, host and port always come from From, whichever header gave the name and user.
        if (auto from = invite.fromInPlace(); from && from->uriInPlace()) {
            auto u = from->uriInPlace();
            s.fromScheme = u->scheme();
            s.fromHost = u->host();
            s.fromPort = port_text(u);
        }
        if (from_user_agent(invite)) {
            s.fromScheme = "tel";
            if (std::string type = invite.header("X-Endpoint-Type"); !type.empty())
                s.fromType = type;
        }
    }
    // Skipped while a timer is pending or the relay is on, so a repeated INVITE does not start a
    // second timer.
    if (!s.relayTimer && !s.relayOn)
        start_relay_timer(s, invite, context);
    context.sessionCreated = true;
}

void session_answered(const sipcore::Message& answer, const std::string& call_id, sipproxy::RequestContext& context)
{
    MutexLock g(accountingMutex);
    auto it = accountingSessions.find(call_id);
    if (it == accountingSessions.end()) {
        LOG(LOGF_GENERAL, LOG_ERR, "doSessionAccounting(): session %s not found", log_safe_text(call_id).c_str());
        return;
    }
    AccountingSession& s = it->second;
    std::string branch = answer.topBranch();
    // A 2xx from a branch other than the one stored at creation leaves the session as it is.
    if (s.branch != branch)
        return;
    LOG(LOGF_GENERAL, LOG_INFO, "doSessionAccounting(): Session Established '%s'", log_safe_text(branch).c_str());
    s.answer = now_sec();
    if (from_user_agent(answer)) {
        s.toScheme = "tel";
        if (std::string type = answer.header("X-Endpoint-Type"); !type.empty())
            s.toType = type;
    }
    std::vector<sipcore::NameAddr> asserted;
    if (has_line(answer, "P-Asserted-Identity"))
        asserted = answer.nameAddrs("P-Asserted-Identity");
    // Falls back to P-Preferred-Identity when P-Asserted-Identity is absent or its first entry has
    // no URI. Either one then overrides every To field.
    if ((asserted.empty() || !asserted.front() || !asserted.front().uri()) && has_line(answer, "P-Preferred-Identity"))
        asserted = answer.nameAddrs("P-Preferred-Identity");
    if (!asserted.empty() && asserted.front() && asserted.front().uri()) {
        sipcore::Uri u = asserted.front().uri();
        s.toName = unquoted(asserted.front().displayName());
        s.toScheme = u.scheme();
        s.toUser = u.user();
        s.toHost = u.host();
        s.toPort = port_text(u);
    }
    context.sessionEstablished = true;
    release_relay(s, LOG_ERR, "--->  gb relay OFF");
}

enum class drop_t { Redirected, Refused, Cancelled };

// A redirect, refusal or CANCEL of the call's own INVITE ends it without a record.
void session_dropped(const std::string& call_id, const std::string& branch, drop_t why)
{
    MutexLock g(accountingMutex);
    auto it = accountingSessions.find(call_id);
    if (it == accountingSessions.end()) {
        // A refusal for an unknown call is not logged, and a CANCEL for one is logged only at
        // debug level.
        if (why != drop_t::Refused)
            LOG(LOGF_GENERAL, why == drop_t::Cancelled ? LOG_DEBUG : LOG_ERR,
                "doSessionAccounting(): session %s not found", log_safe_text(call_id).c_str());
        return;
    }
    if (it->second.branch != branch)
        return;
    if (why == drop_t::Redirected)
        LOG(LOGF_GENERAL, LOG_INFO, "doSessionAccounting(): Session Redirected");
    else if (why == drop_t::Cancelled)
        LOG(LOGF_GENERAL, LOG_INFO, "doSessionAccounting(): Session Cancelled '%s'", log_safe_text(branch).c_str());
    // Moved out and erased before release_relay, so the scan over the remaining sessions does not
    // see it.
    AccountingSession s = std::move(it->second);
    accountingSessions.erase(it);
    release_relay(s, LOG_INFO, "relay OFF");
}

void session_ended(const sipcore::Message& bye, const std::string& call_id)
{
    MutexLock g(accountingMutex);
    auto it = accountingSessions.find(call_id);
    if (it == accountingSessions.end())
        return;
    AccountingSession s = std::move(it->second);
    accountingSessions.erase(it);
    LOG(LOGF_GENERAL, LOG_INFO, "doSessionAccounting(): Session Ended '%s'", log_safe_text(bye.topBranch()).c_str());
    s.hangup = now_sec();
    LOG(LOGF_GENERAL, LOG_INFO, "--> duration=%d, [%s]%s:%s@%s:%s ---> [%s]%s:%s@%s:%s", s.hangup - s.answer,
        log_safe_text(s.fromType).c_str(), log_safe_text(s.fromScheme).c_str(), log_safe_text(s.fromUser).c_str(),
        log_safe_text(s.fromHost).c_str(), log_safe_text(s.fromPort).c_str(), log_safe_text(s.toType).c_str(),
        log_safe_text(s.toScheme).c_str(), log_safe_text(s.toUser).c_str(), log_safe_text(s.toHost).c_str(),
        log_safe_text(s.toPort).c_str());
    // Written while accountingMutex is held, which also guards cdr_counter.
    write_cdr(s);
    // a call hung up while the bell still rang must not leave it ringing
    release_relay(s, LOG_INFO, "relay OFF");
}

}  // namespace

bool get_from_identity(const sipcore::Message& message, std::string& name, std::string& user)
{
    auto from = message.fromInPlace();
    return from && identity_of(*from, name, user);
}

bool get_rpid_identity(const sipcore::Message& message, std::string& name, std::string& user)
{
    return identity(message, "Remote-Party-ID", name, user);
}

bool get_pai_identity(const sipcore::Message& message, std::string& name, std::string& user)
{
    return identity(message, "P-Asserted-Identity", name, user);
}

void write_cdr(const AccountingSession& s)
{
    // n runs 1 to 255 and wraps: at 254 it gives 255 and resets, so the next call gives 1. The
    // counter advances even when no record is built.
    int n = ++cdr_counter;
    if (cdr_counter == 255)
        cdr_counter = 0;
    // Neither logged nor published: no record to build.
    if (!log_wanted(LOGF_GENERAL, LOG_INFO) && standaloneMode.load(std::memory_order_acquire))
        return;
    JsonValue v;
    auto integer = [&](const char* key, int value) {
        JsonValue& m = v[key];
        m.kind = JSON_INTEGER;
        m.integer = value;
    };
    auto optional = [&](const char* key, const std::string& value) {
        if (!value.empty())
            v[key].setString(value);
    };
    v["type"].setString(s.fromType);
    integer("answer", s.answer);
    integer("hangup", s.hangup);
    integer("duration", s.hangup - s.answer);
    // one party: type, name and port only when known
    auto party = [&](const std::string& prefix, const std::string* fields) {
        static const char* const keys[] = {"type", "name", "scheme", "user", "host", "port"};
        for (int i = 0; i < 6; ++i) {
            // Indices 2 to 4 (scheme, user and host) are always written, even when empty. With
            // prefix "to-", index 2 gives the key "to-scheme".
            bool always = i >= 2 && i <= 4;
            if (always)
                v[prefix + keys[i]].setString(fields[i]);
            else
                optional((prefix + keys[i]).c_str(), fields[i]);
        }
    };
    const std::string org[] = {s.fromType, s.fromName, s.fromScheme, s.fromUser, s.fromHost, s.fromPort};
    const std::string to[] = {s.toType, s.toName, s.toScheme, s.toUser, s.toHost, s.toPort};
    party("org-", org);
    party("to-", to);

    std::string text = v.toString(0);
    LOG(LOGF_GENERAL, LOG_INFO, "--> CDR: %s", log_safe_text(text, LOG_MESSAGE_LIMIT).c_str());
    // Each CDR goes to its own variable by counter: n 3 publishes at ".10.3.1.0".
    poller_publish_var(".10." + std::to_string(n) + ".1.0", MyVarValue(text));
}

void MyAccountingCollector::doSessionAccounting(const sipcore::Message& m, bool received,
                                                sipproxy::RequestContext& context)
{
    const std::string_view method = m.method();
    bool request = m.isRequest();
    // Only received requests count: an INVITE without a To tag, a BYE or a CANCEL. Of sent
    // responses, only final responses to INVITE with codes 200 to 699 count. 1xx responses and
    // codes of 700 and above are ignored.
    bool relevant = request ? received && (method == "INVITE" ? m.toTag().empty() : method == "BYE" || method == "CANCEL")
                            : !received && method == "INVITE" && m.statusCode() >= 200 && m.statusCode() < 700;
    if (!relevant)
        return;
    std::string call_id = m.callId();
    if (call_id.empty()) {
        LOG(LOGF_GENERAL, LOG_ERR, "doSessionAccounting(): missing proper callId header");
        return;
    }
    if (request) {
        if (method == "INVITE")
            session_created(m, call_id, context);
        else if (method == "BYE")
            session_ended(m, call_id);
        else
            session_dropped(call_id, m.topBranch(), drop_t::Cancelled);
        return;
    }
    int code = m.statusCode();
    // 2xx answers the call, 3xx drops it as redirected, and 4xx to 6xx drop it as refused.
    if (code < 300)
        session_answered(m, call_id, context);
    else
        session_dropped(call_id, m.topBranch(), code < 400 ? drop_t::Redirected : drop_t::Refused);
}
