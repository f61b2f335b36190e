// Small operations on an existing call: hang-up, binding to the channel that
// claimed it, its identity, REFER (blind and attended) and the transfer NOTIFY.
#include "core/channel_table.h"
#include "core/log.h"
#include "ua/call_data.h"
#include "ua/ua_context.h"
#include "ua/user_agent.h"

using sipcore::Message;

int ua_hangup(int call_id, const std::string& reason)
{
    UaOutbox out;
    UaLock lock;
    CallData* call = lock.ctx ? ua_call_data(call_id) : nullptr;
    if (!call)
        return -1;
    // UaOutbox is declared before UaLock, so its destructor runs after the lock is released and
    // the disconnect event is queued only then.
    int r = lock.ctx->callTerminate(call_id, call->did, reason);
    // A wrong-state refusal is not reported as an error: the call is flagged terminate_later and
    // the caller gets 0.
    if (r == UA_WRONG_STATE) {
        call->terminate_later = true;
        r = 0;
    } else if (r < 0) {
        LOG(LOGF_GENERAL, 3, "eXosip_call_terminate(%d, %d) error %d", call_id, call->did, r);
    }
    // The disconnect event is posted whenever call data exists, even after a negative terminate
    // result, so the channel learns of the hang-up it asked for.
    out.post(call, new disconnect_event_t(-1, call_id));
    return r;
}

// Binds a call to a channel number; a negative call id is ignored, and an unknown channel number
// sets ts but leaves endpoint_type as it was.
void ua_call_set_ts(int call_id, int channel)
{
    if (call_id < 0)
        return;
    UaLock lock;
    CallData* call = lock.ctx ? ua_call_data(call_id) : nullptr;
    if (!call) {
        // Released before logging so the log write happens without the context mutex or the
        // layer's lock.
        lock.release();
        LOG(LOGF_GENERAL, 3, "ua_call_set_ts(%d, %d): no call data", call_id, channel);
        return;
    }
    call->ts = channel;
    if (AbstractChannel* bound = channel_by_number(channel)) {
        const char* type = bound->getTypeName();
        call->endpoint_type = type ? type : "";
    }
    LOG(LOGF_GENERAL, 6, "Call %d routed to TS %d", call_id, channel);
}

void ua_call_set_identity(int call_id, const std::string& identity)
{
    UaLock lock;
    CallData* call = lock.ctx ? ua_call_data(call_id) : nullptr;
    if (!call) {
        lock.release();
        LOG(LOGF_GENERAL, 3, "ua_call_set_identity(%d): no call data", call_id);
        return;
    }
    // Later sent as Referred-By by ua_send_refer.
    call->identity = identity;
}

int ua_send_refer(int call_id, const std::string& refer_to)
{
    UaLock lock;
    CallData* call = lock.ctx ? ua_call_data(call_id) : nullptr;
    if (!call)
        return -1;
    Message refer;
    // A bare URI with headers (Replaces) or parameters must travel as a
    // name-addr, or the far end reads them as the Refer-To's own.
    std::string target = refer_to.find('<') == std::string::npos ? "<" + refer_to + ">" : refer_to;
    // The layer builds the REFER inside the call's dialog; on failure its negative code is
    // returned unchanged.
    int r = lock.ctx->callBuildRefer(call->did, target, &refer);
    if (r < 0) {
        LOG(LOGF_GENERAL, 3, "eXosip_call_build_refer(did=%d, referto=%s) error: %d", call->did,
            log_safe_text(refer_to).c_str(), r);
        return r;
    }
    // Rewrites the first Contact's host and port to the listen address and port.
    ua_fix_contact(refer, false);
    if (!call->identity.empty())
        refer.addHeader("Referred-By", call->identity);
    r = lock.ctx->callSendRequest(call->did, std::move(refer));
    if (r < 0)
        LOG(LOGF_GENERAL, 3, "eXosip_call_send_request() error: %d", r);
    // Returns 0 on success or the layer's negative code; no event is posted for a REFER.
    return r < 0 ? r : 0;
}

// Attended transfer: the Refer-To the layer derives from the replaced call's dialog is sent as a
// REFER on call_id, optionally with an escaped early-only parameter.
int ua_refer(int call_id, int replaced_call_id, bool early_only)
{
    constexpr size_t REFER_TO_SIZE = 256;  // with its terminating byte
    std::string refer_to;
    {
        UaLock lock;
        CallData* replaced = lock.ctx ? ua_call_data(replaced_call_id) : nullptr;
        if (!replaced) {
            lock.release();
            LOG(LOGF_GENERAL, 3, "ua_refer(%d, %d): no call data", call_id, replaced_call_id);
            return -1;
        }
        int r = lock.ctx->callGetReferTo(replaced->did, &refer_to);
        // Released before ua_send_refer, which takes its own UaLock; ua_context_mutex is a plain
        // std::mutex, so taking it again in the same thread would deadlock.
        lock.release();
        if (r < 0) {
            LOG(LOGF_GENERAL, 3, "eXosip_call_get_referto() error: %d", r);
            return r;
        }
    }
    // Kept within 255 characters. For example, a 250-character Refer-To plus the 13-character
    // early-only suffix is 263 long and is cut back to 255.
    if (refer_to.size() > REFER_TO_SIZE - 1)
        refer_to.resize(REFER_TO_SIZE - 1);
    if (early_only) {
        refer_to += "%3Bearly-only";
        if (refer_to.size() > REFER_TO_SIZE - 1)
            refer_to.resize(REFER_TO_SIZE - 1);
    }
    return ua_send_refer(call_id, refer_to);
}

// Only a build failure returns a negative code; a failed send is logged, and the function still
// returns 0.
int ua_send_refer_notify(sipagent::Agent& ctx, int did, sipagent::SubscriptionState state, const std::string& body)
{
    Message notify;
    int r = ctx.callBuildNotify(did, state, &notify);
    if (r < 0) {
        LOG(LOGF_GENERAL, 3, "eXosip_call_build_notify(): error %d", r);
        return r;
    }
    ua_fix_contact(notify, false);
    notify.setHeader("Event", "refer");  // the layer may have set it already
    notify.setBody("message/sipfrag;version=2.0", body);
    r = ctx.callSendRequest(did, std::move(notify));
    if (r < 0)
        LOG(LOGF_GENERAL, 3, "eXosip_call_send_request(): error %d", r);
    return 0;
}

int ua_notify_refer(int dialog_id, const std::string& body)
{
    UaLock lock;
    if (!lock.ctx)
        return -1;
    // Sends the final NOTIFY with the subscription Terminated; -1 means either there is no layer
    // or the NOTIFY could not be built.
    return ua_send_refer_notify(*lock.ctx, dialog_id, sipagent::SubscriptionState::Terminated, body) < 0 ? -1 : 0;
}
