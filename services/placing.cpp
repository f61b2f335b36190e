// What the manager does with an unbound event none of its channels took:
// the global settings, DVO records towards the proxy, and incoming calls
// that no line took (the conference factory, the service codes, and the
// announcement of a number nobody has).
#include <atomic>

#include "core/log.h"
#include "proxy/repro_api.h"
#include "services/dvo_announce183.h"
#include "services/dvo_record.h"
#include "services/global_settings.h"
#include "services/service_codes.h"
#include "services/virtual_channel_manager.h"

namespace {

std::atomic<ssp_configure_fn> ssp_configure{nullptr};

constexpr const char* UNKNOWN_NUMBER_PROMPT = "/usr/share/linegw/sounds/vm-doesnt_exist.raw";
constexpr const char* CONFERENCE_FACTORY = "conference-factory";

}  // namespace

void vcm_set_ssp_configure(ssp_configure_fn fn) { ssp_configure.store(fn); }

void VirtualChannelManager::applyGlobalSettings(const JsonValue& settings)
{
    global_settings_apply(settings);
    repro_set_options(settings);
    if (ssp_configure_fn fn = ssp_configure.load())
        fn(settings);
}

void VirtualChannelManager::handOverRecord(channel_event_t* event)
{
    auto* dvo = dynamic_cast<DVOEvent_t*>(event);
    if (!dvo || dvo->value.kind != JSON_HASH)
        return;
    JsonValue& record = dvo->value;
    // No line answered: a registered phone's group is the proxy's to tell.
    if (JsonValue* group = record.find("getInterceptGroup"); group && group->kind == JSON_BOOL) {
        std::string text;
        if (repro_get_user_info(dvo->subscriber, text))
            group->setString(text);
    }
    // A question holds answers (a password among them) for its asker only:
    // it is no service record to keep or publish.
    if (dvo_is_question(record))
        return;
    repro_set_user_options(dvo_user_part(dvo_subscriber_key(dvo->subscriber)), record);
}

void VirtualChannelManager::placeIncomingCall(call_event_t* call)
{
    LOG(LOGF_GENERAL, 6, "---> VirtualChannelManager: %s, ts=%d, flags=%04x, data=%d", eventName(call->code),
        call->channel, call->flags, call->data);
    if ((call->flags & EVF_PASS1) && call->called == CONFERENCE_FACTORY && conferenceFactoryMaker) {
        call->flags |= EVF_MATCHED;
        place(conferenceFactoryMaker(CONFERENCE_FACTORY, *call), call);
        return;
    }
    if (!sip_channel_ua().check_codec(call->data, PLACING_CODECS)) {
        call->status = 488;
        return;
    }
    if (call->flags & EVF_PASS1) {
        const char* key = nullptr;
        if (const service_code_row_t* row = service_code_find(call->called, &key)) {
            call->flags |= EVF_MATCHED;
            place(row->make(key, *call), call);
        }
        return;
    }
    if ((call->flags & EVF_PASS2) && call->status == 404)
        place(std::make_unique<DVOAnnounce183>(UNKNOWN_NUMBER_PROMPT, 404, ""), call);
}
