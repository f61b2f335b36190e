#include "services/global_settings.h"

#include <cstdlib>

#include "core/global_flags.h"
#include "services/dvo_record.h"

std::map<std::string, std::string> serviceCodes;
std::string confFactory;
unsigned confLimit = 3;
std::string dvoKeys = "01234";
std::string timeZone;
std::string defaultBlex;

namespace {

constexpr unsigned MIN_CONF_LIMIT = 3;

const std::string* string_member(const JsonValue& settings, const char* name)
{
    const JsonValue* v = json_member(settings, name, JSON_STRING);
    return v ? &v->text : nullptr;
}

}  // namespace

void global_settings_apply(const JsonValue& settings)
{
    if (settings.kind != JSON_HASH)
        return;
    if (const std::string* v = string_member(settings, "confFactory"))
        confFactory = *v;
    if (const std::string* v = string_member(settings, "confLimit")) {
        // Stored unsigned: a negative number is a very large limit, and
        // below 3 (text that is no number too) a conference is no conference.
        unsigned limit = static_cast<unsigned>(strtol(v->c_str(), nullptr, 10));
        confLimit = limit < MIN_CONF_LIMIT ? MIN_CONF_LIMIT : limit;
    }
    for (const char* const* key = serviceCodeKeys; *key; key++)
        if (const std::string* v = string_member(settings, *key))
            serviceCodes[*key] = *v;
    if (const std::string* v = string_member(settings, "dvoKeys"))
        dvoKeys = *v;
    if (const std::string* v = string_member(settings, "tz"))
        timeZone = v->empty() ? DEFAULT_TIME_ZONE : *v;
    // The flags are a decimal text; any other kind reads as no text, so 0
    // (the default configuration's integer 0 among them).
    if (const JsonValue* v = settings.find("flags"))
        globalFlags = v->kind == JSON_STRING ? static_cast<uint32_t>(strtoul(v->text.c_str(), nullptr, 10)) : 0;
    if (const std::string* v = string_member(settings, "blex"))
        defaultBlex = *v;
}

void global_settings_reset()
{
    serviceCodes.clear();
    confFactory.clear();
    confLimit = MIN_CONF_LIMIT;
    dvoKeys = "01234";
    timeZone.clear();
    globalFlags = 0;
    defaultBlex.clear();
}
