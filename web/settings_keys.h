// The keys of "genComm" beyond the TLS and SSH files: the global settings,
// the SIP users of the proxy and their registrations, a subscriber's
// service settings, eth2 with its DHCP relay, the module slots and the
// revision. Each is a gen_comm_key_t.
#pragma once

#include "web/gen_comm.h"

bool settings_get(GenCommRequest& r, const std::string& key, const JsonValue& value);
// One of the setting keys: stored as a string in the global settings.
bool settings_set(GenCommRequest& r, const std::string& key, const JsonValue& value);
bool sip_users_get(GenCommRequest& r, const std::string& key, const JsonValue& value);
bool sip_users_status(GenCommRequest& r, const std::string& key, const JsonValue& value);
bool sip_user_add(GenCommRequest& r, const std::string& key, const JsonValue& value);
bool sip_user_delete(GenCommRequest& r, const std::string& key, const JsonValue& value);
bool dvo_get(GenCommRequest& r, const std::string& key, const JsonValue& value);
bool eth2_set(GenCommRequest& r, const std::string& key, const JsonValue& value);
bool eth2_get(GenCommRequest& r, const std::string& key, const JsonValue& value);
bool modules_get(GenCommRequest& r, const std::string& key, const JsonValue& value);
bool revision_get(GenCommRequest& r, const std::string& key, const JsonValue& value);

// The firmware revision "revision" answers.
constexpr int GATEWAY_REVISION = 2059;
