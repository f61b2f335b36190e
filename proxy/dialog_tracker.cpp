/*
 * Tracks calls in their early phase, keyed by Call-ID and the top Via branch of the initial
 * INVITE, so that a group pickup can take over one that is ringing. process sends initial INVITEs
 * to record and responses to INVITE to answer. answer keeps the callee's To tag from a provisional
 * response and drops the entry on a final one. All entries live in one DialogTable under its
 * mutex. find_intercept_dialog picks the oldest ringing call to a group member and builds the
 * caller's From URI with a Replaces header for it.
 */
#include "proxy/dialog_tracker.h"

#include <syslog.h>

#include <ctime>

#include "core/log.h"
#include "proxy/repro_api.h"
#include "proxy/repro_runner.h"
#include "sip/proxy/request_context.h"

using sipproxy::processor_action_t;

namespace {

void record(DialogTable& table, const sipcore::Message& invite)
{
    std::string branch = invite.topBranch();
    std::string call_id = invite.callId();
    if (invite.viaCount() == 0 || call_id.empty()) {
        LOG(LOGF_GENERAL, LOG_ERR, "DialogTracker::process(): no Via header in initial INVITE!");
        return;
    }
    if (branch.empty()) {
        LOG(LOGF_GENERAL, LOG_ERR, "DialogTracker::process(): no branch in top Via header in initial INVITE!");
        return;
    }
    auto now = static_cast<int32_t>(time(nullptr));
    MutexLock g(table.mutex);
    // Pruning runs only when an INVITE is recorded, at most once per 60 s: a lastPrune of 1000
    // skips it at 1059 and runs it at 1060. A clock that went backwards also triggers it.
    if (now - table.lastPrune >= 60 || now < table.lastPrune) {
        table.lastPrune = now;
        for (auto it = table.dialogs.begin(); it != table.dialogs.end();)
            it = now - it->second.time > DialogTracker::stale_after_sec ? table.dialogs.erase(it) : std::next(it);
    }
    // A new key creates an empty entry; an existing key only gets its time refreshed below.
    auto [it, fresh] = table.dialogs.try_emplace({std::move(call_id), std::move(branch)});
    TrackedDialog& d = it->second;
    d.time = now;
    // The request and target chains both see the INVITE; the second time
    // only its time is new.
    if (!fresh)
        return;
    d.callee = invite.requestUriInPlace()->aorNoPort();
    auto from = invite.fromInPlace();
    auto to = invite.toInPlace();
    auto from_uri = from->uriInPlace();
    auto to_uri = to->uriInPlace();
    // From, its tag and To are stored only when both URIs parse. Otherwise from stays empty, and
    // find_intercept_dialog cannot build a URI from it.
    if (from_uri && to_uri) {
        d.from = from_uri->toString();
        d.fromTag = from->tag();
        d.to = to_uri->toString();
    }
}

void answer(DialogTable& table, const sipcore::Message& response)
{
    std::string call_id = response.callId();
    if (call_id.empty())
        return;
    int code = response.statusCode();
    DialogTable::key_t key{std::move(call_id), ""};
    // Each Via branch of the response is tried in turn, so the entry is found at whichever hop's
    // branch it was recorded. The lock is taken per branch.
    for (size_t i = 0; i < response.viaCount(); ++i) {
        key.second = response.viaBranch(i);
        if (key.second.empty())
            continue;
        MutexLock g(table.mutex);
        auto it = table.dialogs.find(key);
        if (it == table.dialogs.end())
            continue;
        // Any final response ends the early dialog. Provisional ones only supply the callee's tag,
        // and only when the To URI matches the stored one.
        if (code >= 200) {
            table.dialogs.erase(it);
        } else if (code >= 100) {
            // Parsed only for the provisional answers of a tracked call.
            auto to = response.toInPlace();
            auto to_uri = to->uriInPlace();
            if (to_uri && to_uri->toString() == it->second.to && !to->tag().empty())
                it->second.toTag = to->tag();
        }
    }
}

}  // namespace

processor_action_t DialogTracker::process(sipproxy::RequestContext& context)
{
    const sipcore::Message* response = context.getCurrentResponse();
    const sipcore::Message& msg = response ? *response : context.getOriginalRequest();
    if (!msg || msg.method() != "INVITE")
        return processor_action_t::Continue;
    if (msg.isResponse())
        answer(*table, msg);
    else if (msg.toTag().empty())
        record(*table, msg);
    return processor_action_t::Continue;
}

// Appends to members every user whose email field equals group, without clearing what the caller
// passed in. Only dialogs whose callee already sent a To tag can win. Returns an empty string when
// no user, dialog or parsable From URI is found.
std::string find_intercept_dialog(MyReproRunner* runner, const std::string& group, std::set<std::string>& members)
{
    auto& users = runner->stores().users;
    for (std::string key = users.getFirstKey(); !key.empty(); key = users.getNextKey(key)) {
        sipproxy::user_record_t r;
        if (users.getUserInfo(key, &r) && r.email == group)
            members.insert(key);
    }
    if (members.empty())
        return {};
    DialogTable& table = runner->dialogTable();
    MutexLock g(table.mutex);
    const DialogTable::key_t* best = nullptr;
    const TrackedDialog* winner = nullptr;
    for (const auto& [key, d] : table.dialogs) {
        if (d.toTag.empty() || !members.count(d.callee))
            continue;
        // the call ringing longest; on a tie the later one in key order
        if (!winner || d.time <= winner->time) {
            best = &key;
            winner = &d;
        }
    }
    if (!winner)
        return {};
    sipcore::Uri uri = sipcore::Uri::parse(winner->from);
    if (!uri)
        return {};
    // the tags as the caller's side sees the dialog
    uri.addEmbeddedHeader("Replaces",
                          best->first + ";to-tag=" + winner->fromTag + ";from-tag=" + winner->toTag + ";early-only");
    return uri.toString();
}

std::string repro_find_dialog(const std::string& group, std::set<std::string>& members)
{
    // Takes proxyMutex before find_intercept_dialog takes table.mutex; other code that takes both
    // must keep this order.
    MutexLock g(proxyMutex);
    if (!reproRunner || !reproRunner->running())
        return {};
    return find_intercept_dialog(reproRunner, group, members);
}
