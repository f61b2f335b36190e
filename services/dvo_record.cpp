/*
 * Builds and reads DVO record keys and change records.
 */
#include "services/dvo_record.h"

#include <strings.h>

// Must keep table order and end with nullptr; global_settings_apply walks it up to the null.
const char* const serviceCodeKeys[] = {
    "dvoMyNumber",  "dvoCurrentTime", "dvoKeys",     "dvoDNDon",    "dvoDNDoff",   "dvoCWon",
    "dvoCWoff",     "dvoFWon",        "dvoFWoff",    "dvoFWBon",    "dvoFWBoff",   "dvoFWNAon",
    "dvoFWNAoff",   "dvoPWDon",       "dvoPWDoff",   "dvoFWTMon",   "dvoFWTMoff",  "dvoDNDTMon",
    "dvoDNDTMoff",  "dvoCancelAll",   "noServ",      "dvoInt",      nullptr,
};

std::string dvo_subscriber_key(const std::string& callerAddress)
{
    // Only the exact four-letter prefix is cut: "SIP:a@b" gives "a@b"; "sipa@b" stays as it is.
    if (callerAddress.size() >= 4 && strncasecmp(callerAddress.c_str(), "sip:", 4) == 0)
        return callerAddress.substr(4);
    return callerAddress;
}

// Without "@", find gives npos and the whole key is kept: "alice@host" gives "alice"; "alice"
// stays "alice".
std::string dvo_user_part(const std::string& key) { return key.substr(0, key.find('@')); }

DVOEvent_t* dvo_change_record(const std::string& callerAddress, JsonValue members)
{
    std::string key = dvo_subscriber_key(callerAddress);
    // Members that are not a hash are discarded before "uri" is set.
    if (members.kind != JSON_HASH)
        members = JsonValue();
    members["uri"].setString(key);
    return new DVOEvent_t(key, std::move(members));
}

bool dvo_is_question(const JsonValue& record) { return record.kind == JSON_HASH && record.find("sender"); }
