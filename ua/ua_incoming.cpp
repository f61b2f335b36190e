// Incoming INVITEs: admission, the caller's identity, the call's record and
// the incoming-call event; INVITEs that replace a call; re-INVITEs.
#include <cctype>
#include <chrono>
#include <netinet/in.h>
#include <strings.h>
#include <thread>

#include <osipparser2/osip_message.h>

#include "core/channel_table.h"
#include "core/event_queue.h"
#include "core/global_flags.h"
#include "core/log.h"
#include "ua/call_data.h"
#include "ua/ua_context.h"
#include "ua/ua_events.h"
#include "ua/user_agent.h"

using sipagent::Agent;
using sipagent::event_t;
using sipcore::Message;
using sipcore::NameAddr;
using sipcore::Uri;

namespace {

ua_sip_account_reader_t account_reader = nullptr;  // set once at start-up

// Set when the main loop stayed behind for a whole admission wait; cleared by
// the first INVITE that finds it caught up. User-agent thread only.
bool main_loop_overloaded = false;

// A burst of calls (every line rung at once) puts the main loop a few dozen
// events behind for a moment; waiting for it to catch up turns that into
// latency instead of 503s. Only a backlog that outlasts the wait is overload,
// and while it lasts INVITEs are refused at once.
bool main_queue_admits()
{
    // Below the limit the INVITE is admitted and the overload flag cleared. At or above it, an
    // already-flagged backlog is refused at once; otherwise this thread polls every millisecond
    // for UA_ADMISSION_WAIT_MS and flags overload if the queue never drops below the limit.
    if (std_queue_count(event_queue) < UA_QUEUE_ADMISSION_LIMIT) {
        main_loop_overloaded = false;
        return true;
    }
    if (main_loop_overloaded)
        return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(UA_ADMISSION_WAIT_MS);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (std_queue_count(event_queue) < UA_QUEUE_ADMISSION_LIMIT)
            return true;
    }
    main_loop_overloaded = true;
    return false;
}

enum class IdSource { Rpid, Pai, From };

// The "line" parameter as a channel number 0..255, or -1.
int line_number(const std::string& value)
{
    // At most three digits: "007" gives 7 and "255" gives 255, while "256", "12a" and "1000" give
    // -1.
    if (value.empty() || value.size() > 3)
        return -1;
    int n = 0;
    for (char c : value) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return -1;
        n = n * 10 + (c - '0');
    }
    return n <= 255 ? n : -1;
}

// The channel the "line" parameter names, when it holds the called user's account.
bool line_channel_accepts(int ts, const std::string& user)
{
    // Indexes channel_table directly; ua_incoming_invite holds channel_table_mutex around this.
    // The account is the part of the channel's SIP URI before '@', or the whole URI when it has no
    // '@'.
    AbstractChannel* channel = channel_table[ts];
    ua_sip_account_t sip;
    if (!channel || !ua_read_sip_account(channel, &sip))
        return false;
    std::string account = sip.uri.substr(0, sip.uri.find('@'));
    return strcasecmp(account.c_str(), user.c_str()) == 0;
}

void caller_identity(const Message& invite, std::string& name, std::string& number)
{
    static const std::vector<IdSource> orders[] = {
        {IdSource::Rpid, IdSource::Pai, IdSource::From},  // 0x000
        {IdSource::Pai, IdSource::Rpid, IdSource::From},  // 0x100
        {IdSource::Rpid, IdSource::From},                 // 0x200
        {IdSource::Pai, IdSource::From},                  // 0x300
        {IdSource::From},                                 // 0x400
    };
    // Bits 8..10 of globalFlags pick an order: flags 0x300 give choice 3, PAI then From. Choices
    // 5..7 return with name and number untouched.
    unsigned choice = (globalFlags.load() & 0x700) >> 8;
    if (choice >= std::size(orders))
        return;
    for (IdSource s : orders[choice]) {
        bool found = false;
        switch (s) {
        case IdSource::Rpid:
            found = ua_get_rpid(invite, name, number) == 1;
            break;
        case IdSource::Pai:
            found = ua_get_pai(invite, name, number) == 1;
            break;
        case IdSource::From: {
            auto from = invite.fromInPlace();
            number = from ? from->uriInPlace()->user() : "";
            name = from ? from->displayName() : "";
            // From always counts as found, so it ends any order that reaches it.
            found = true;
            break;
        }
        }
        if (found)
            break;
    }
    // Surrounding quotes are stripped: "\"Reception\"" becomes Reception.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
}

std::string caller_address(const Message& invite)
{
    auto from = invite.fromInPlace();
    if (!from)
        return "";
    auto u = from->uriInPlace();
    std::string user = u->user(), host = u->host();
    // Empty unless the From URI has both a user and a host.
    if (user.empty() || host.empty())
        return "";
    return user + "@" + host;
}

void send_bare_call_answer(Agent& ctx, int tid, int status)
{
    // Sent with no prebuilt message, so no Contact fix-up is applied.
    int r = ctx.callSendAnswer(tid, status, {});
    if (r != 0)
        LOG(LOGF_GENERAL, 3, "eXosip_call_send_answer() error: %d", r);
}

}  // namespace

void ua_set_sip_account_reader(ua_sip_account_reader_t reader)
{
    account_reader = reader;
}

bool ua_read_sip_account(const AbstractChannel* channel, ua_sip_account_t* account)
{
    // False when no reader was set or the channel is null.
    return channel && account_reader && account_reader(channel, account);
}

void ua_incoming_invite(Agent& ctx, const event_t& ev)
{
    const Message& invite = ev.request;
    if (!invite)
        return;
    // Admission runs before any lock is taken; the 503 needs only the layer's lock.
    if (!main_queue_admits()) {
        std::lock_guard<std::mutex> g(ctx.mutex());
        send_bare_call_answer(ctx, ev.tid, 503);
        return;
    }

    // Destruction runs in reverse order: the layer's lock is released first, then the channel
    // table lock, and only then does the outbox queue its events.
    UaOutbox out;  // queued after both locks are released
    MutexLock table(channel_table_mutex);
    std::unique_lock<std::mutex> lock(ctx.mutex());
    auto ruri = invite.requestUriInPlace();
    // The Call-ID is split only when level-6 logging is enabled.
    if (log_wanted(LOGF_GENERAL, 6)) {
        std::string call_id = invite.callId();
        std::string cid_number = "-", cid_host = "-";
        if (!call_id.empty()) {
            size_t at = call_id.find('@');
            cid_number = call_id.substr(0, at);
            if (at != std::string::npos)
                cid_host = call_id.substr(at + 1);
        }
        LOG(LOGF_GENERAL, 6, "INVITE received: %s (Call-ID: %s@%s)", log_safe_text(ruri->toString()).c_str(),
            log_safe_text(cid_number).c_str(), log_safe_text(cid_host).c_str());
    }

    std::string host = ruri->host();
    // Loopback first: the proxy hands calls over to 127.0.0.1, and guessing
    // the local address costs a socket.
    if (host.empty() || (strcasecmp(host.c_str(), "127.0.0.1") != 0 &&
                         strcasecmp(host.c_str(), ua_guess_local_ip(AF_INET).c_str()) != 0)) {
        send_bare_call_answer(ctx, ev.tid, 403);
        return;
    }
    std::string user = ruri->user();
    if (user.empty()) {
        send_bare_call_answer(ctx, ev.tid, 404);
        return;
    }

    int ts = -1;
    int replaced = 0;
    std::string codec_list, endpoint_type;
    std::string replaces = invite.header("Replaces");
    if (invite.hasHeader("Replaces")) {
        // A Replaces naming no known call, or a call without call data, gets 481. Otherwise the
        // new call inherits the old one's channel, codec list and endpoint type, and the old
        // dialog is terminated.
        replaced = ctx.callFindByReplaces(replaces);
        if (replaced <= 0) {
            send_bare_call_answer(ctx, ev.tid, 481);
            return;
        }
        CallData* old = ua_call_data(replaced);
        if (!old) {
            LOG(LOGF_GENERAL, 3, "connection without reference!");
            send_bare_call_answer(ctx, ev.tid, 481);
            return;
        }
        ts = old->ts;
        codec_list = old->codec_list;
        endpoint_type = old->endpoint_type;
        int old_did = old->did;
        // The layer's reference is cleared before ua_call_data_release frees the old record.
        ctx.callSetReference(replaced, nullptr);
        int r = ctx.callTerminate(replaced, old_did);
        if (r < 0)
            LOG(LOGF_GENERAL, 3, "eXosip_call_terminate(%d, %d) error %d", replaced, old_did, r);
        ua_call_data_release(replaced);
    } else if (ruri->hasParam("line") && !ruri->param("line").empty()) {
        // The line parameter must name a channel 0..255 whose SIP account equals the called user,
        // or the INVITE gets 404.
        ts = line_number(ruri->param("line"));
        if (ts < 0 || !line_channel_accepts(ts, user)) {
            send_bare_call_answer(ctx, ev.tid, 404);
            return;
        }
    }

    std::string name, number;
    caller_identity(invite, name, number);
    std::string from = caller_address(invite);
    auto first_contact = invite.nameAddrInPlace("Contact");
    bool is_focus = first_contact && first_contact->hasParam("isfocus");

    // The record is attached to the layer before any event is posted; Require tags are learned
    // here as well as Supported and Allow.
    CallData* call = ua_call_data_create(ev.cid, ts);
    call->did = ev.did;
    call->tid = ev.tid;
    ctx.callSetReference(ev.cid, call);
    ua_learn_remote_caps(*call, invite, true);

    if (!replaced) {
        auto* e = new call_event_t(-1, ev.cid);
        auto from_header = invite.fromInPlace();
        e->from = from;
        e->called = user;
        e->caller_name = name;
        e->caller_number = number;
        if (from_header) {
            auto from_uri = from_header->uriInPlace();
            e->from_uri = from_uri->toString();
            e->cpc = from_uri->param("cpc");
            e->from_params = ua_uri_params(*from_uri);
        }
        // Secure only when X-Secure-Transport is "yes", compared case-insensitively.
        e->secure = strcasecmp(invite.header("X-Secure-Transport").c_str(), "yes") == 0;
        // The incoming-call event starts with status 404 and no redirect contact.
        e->status = 404;
        e->redirect_contact = "";
        e->params = ua_uri_params(*ruri);
        e->is_focus = is_focus;
        out.post(call, e);
        return;
    }

    call->codec_list = codec_list;
    call->endpoint_type = endpoint_type;
    // For a replacing INVITE, the channel gets a call_replace_t carrying the new call id, followed
    // by an answer event, and the call is then answered at once.
    auto* r = new call_replace_t;
    r->data = replaced;
    r->from = from;
    r->caller_name = name;
    r->caller_number = number;
    r->new_call_id = ev.cid;
    out.post(call, r);
    std::vector<std::string> contacts = invite.headers("Contact");
    auto* a = new answer_event_t;
    a->data = ev.cid;
    a->contact = contacts.empty() ? "" : contacts[0];
    a->is_focus = is_focus;
    out.post(call, a);
    // The layer's lock is dropped and the events queued before ua_answer, which runs with only the
    // channel table lock still held.
    lock.unlock();
    out.flush();
    ua_answer(ev.cid);
}

void ua_incoming_reinvite(Agent& ctx, const event_t& ev)
{
    // The channel table lock is held for the whole handler; the codec list is copied under the
    // layer's lock and checked after that lock is released.
    MutexLock table(channel_table_mutex);
    std::string codecs;
    {
        std::lock_guard<std::mutex> g(ctx.mutex());
        CallData* call = ua_call_data(ev.cid);
        if (!call)
            return;
        codecs = call->codec_list;
    }
    if (ua_checkSupportedCodec(ev.cid, codecs))
        ua_answer(ev.cid);
    else
        ua_response_status(ev.cid, 488, 0, false, "", "");
}

std::map<std::string, std::string> ua_uri_params(const Uri& uri)
{
    std::map<std::string, std::string> out;
    if (!uri)
        return out;
    osip_list_t* l = &uri.raw()->url_params;
    for (int i = 0; i < osip_list_size(l); ++i) {
        auto* p = static_cast<osip_uri_param_t*>(osip_list_get(l, i));
        // Parameters without a value (";lr") or with an empty name are skipped, and a repeated
        // name keeps its last value: "sip:100@h;line=3;lr;line=4" gives {line: "4"}.
        if (p && p->gname && p->gvalue && *p->gname)
            out[p->gname] = p->gvalue;
    }
    return out;
}
