/*
 * Handlers for the genComm keys, each taking the request, the key and its value. Except for
 * refusals, which write "error" into the response and return false, each returns true, whatever it
 * found. The global settings are read and written under the recursive globalConfigMutex, and SIP
 * registrations under userStatusMutex. settings_set only marks settingsChanged on the request.
 * eth2_set checks its addresses before it takes the lock, and it applies the network settings at
 * most once.
 */
#include "web/settings_keys.h"

#include <mutex>

#include "board/module.h"
#include "core/scheduler.h"
#include "mgmt/device_settings.h"
#include "mgmt/global_config.h"
#include "mgmt/network_settings.h"
#include "mgmt/sip_user_list.h"
#include "proxy/my_registrar_handler.h"

namespace {

// globalConfigMutex is held.
std::string config_text(const char* name)
{
    // A missing or non-string setting reads as "".
    const JsonValue* v = json_member(globalConfig, name, JSON_STRING);
    return v ? v->text : "";
}

bool refuse(GenCommRequest& r, const char* error)
{
    r.response["error"].setString(error);
    return false;
}

}  // namespace

bool settings_get(GenCommRequest& r, const std::string&, const JsonValue&)
{
    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    // Each member of "globalconf" becomes a top-level field of the response; without "globalconf"
    // the response is left as it is.
    if (const JsonValue* global = json_member(globalConfig, "globalconf", JSON_HASH))
        for (const auto& [name, setting] : global->members)
            r.response[name] = setting;
    return true;
}

bool settings_set(GenCommRequest& r, const std::string& key, const JsonValue& value)
{
    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    // A non-string value is stored as "", and the key is created when absent; the changed flag is
    // left for the caller to act on.
    globalConfig["globalconf"][key].setString(value.kind == JSON_STRING ? value.text : "");
    r.settingsChanged = true;
    return true;
}

bool sip_users_get(GenCommRequest& r, const std::string&, const JsonValue&)
{
    JsonValue list;
    // When the list cannot be read, no "userList" is sent, yet the key still succeeds.
    if (sip_user_list_get(list))
        r.response["userList"] = std::move(list);
    return true;
}

bool sip_users_status(GenCommRequest& r, const std::string&, const JsonValue&)
{
    // Cut to 32 bits to compare with the stored expiries.
    auto now = int32_t(sched_get_time_sec());
    JsonValue status;
    status.kind = JSON_ARRAY;
    {
        MutexLock lock(userStatusMutex);
        // The mutex is held for the whole walk, so each user's contacts are read as one state.
        for (const user_status_t* contacts : UserStatusTable.sorted()) {
            JsonValue user;
            user["name"].setString(std::string(contacts->name()));
            JsonValue& list = user["contacts"];
            list.kind = JSON_ARRAY;
            for (const auto& [contact, expiry] : *contacts) {
                // Expired contacts are left out, but their user is still listed, with an empty
                // "contacts". Example: expiry 130 at now 100 gives "expires" 30.
                if (expiry <= now)
                    continue;
                JsonValue c;
                c["contact"].setString(std::string(contact));
                c["expires"] = json_int(expiry - now);
                list.items.push_back(std::move(c));
            }
            status.items.push_back(std::move(user));
        }
    }
    r.response["userStatus"] = std::move(status);
    return true;
}

bool sip_user_add(GenCommRequest& r, const std::string&, const JsonValue& value)
{
    // Anything but a hash is refused before the list is touched.
    if (value.kind != JSON_HASH)
        return refuse(r, "'addSipUser' is not hash");
    sip_user_list_add(value);
    return true;
}

bool sip_user_delete(GenCommRequest& r, const std::string&, const JsonValue& value)
{
    // Only a name string is accepted for the deletion.
    if (value.kind != JSON_STRING)
        return refuse(r, "'delSipUser' is not string");
    sip_user_list_delete(value.text);
    return true;
}

bool dvo_get(GenCommRequest& r, const std::string&, const JsonValue& value)
{
    // A non-string value adds no "getDVO" at all.
    if (value.kind != JSON_STRING)
        return true;
    JsonValue& answer = r.response["getDVO"];
    // Reset to an empty hash, so an unknown subscriber answers {}.
    answer = JsonValue();
    answer.kind = JSON_HASH;
    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    // Both levels must be hashes; otherwise the answer stays {}.
    if (const JsonValue* dvo = json_member(globalConfig, "dvo", JSON_HASH))
        if (const JsonValue* subscriber = json_member(*dvo, value.text.c_str(), JSON_HASH))
            answer = *subscriber;
    return true;
}

bool eth2_set(GenCommRequest& r, const std::string&, const JsonValue& value)
{
    if (value.kind != JSON_HASH)
        return refuse(r, "'seteth2' is not hash");
    // An absent or non-string field is null here and leaves its setting as it is.
    const JsonValue* ipaddr = json_member(value, "ipaddr", JSON_STRING);
    const JsonValue* netmask = json_member(value, "netmask", JSON_STRING);
    const JsonValue* server = json_member(value, "server_addr", JSON_STRING);
    // These reach the interface, the relay's file and the saved configuration.
    for (const JsonValue* v : {ipaddr, netmask, server})
        if (v && !ipv4_setting_valid(v->text))
            return refuse(r, "'seteth2' holds a text that is no IPv4 address");

    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    bool changed = false;
    // Only a value that differs from the stored one counts as a change.
    if (ipaddr && ipaddr->text != config_text("ipaddr2")) {
        globalConfig["ipaddr2"].setString(ipaddr->text);
        changed = true;
    }
    if (netmask && netmask->text != config_text("netmask2")) {
        globalConfig["netmask2"].setString(netmask->text);
        changed = true;
    }
    // At most one application a request; the recursive lock is taken again inside.
    if (server && server->text != config_text("dhcp_server_addr")) {
        globalConfig["dhcp_server_addr"].setString(server->text);
        // Applied while the lock is held.
        apply_network_settings();
    } else if (!server && globalConfig.find("dhcp_server_addr")) {
        globalConfig.members.erase("dhcp_server_addr");   // the relay is switched off
        apply_network_settings();
    } else if (changed) {
        apply_network_settings();
    }
    return true;
}

bool eth2_get(GenCommRequest& r, const std::string&, const JsonValue&)
{
    JsonValue eth2;
    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    eth2["ipaddr"].setString(config_text("ipaddr2"));
    eth2["netmask"].setString(config_text("netmask2"));
    // The relay address is read from the relay's file, not from the global settings; when it is
    // empty the field is left out.
    std::string server = read_dhcp_relay_option("server_addr");
    if (!server.empty())
        eth2["server_addr"].setString(server);
    r.response["geteth2"] = std::move(eth2);
    return true;
}

bool modules_get(GenCommRequest& r, const std::string&, const JsonValue&)
{
    JsonValue& slots = r.response["modules"];
    slots = JsonValue();
    slots.kind = JSON_ARRAY;
    // One integer per slot, each loaded from its atomic.
    for (const auto& type : moduleSlotTypes)
        slots.items.push_back(json_int(type.load()));
    return true;
}

bool revision_get(GenCommRequest& r, const std::string&, const JsonValue&)
{
    r.response["revision"] = json_int(GATEWAY_REVISION);
    return true;
}
