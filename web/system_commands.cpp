/*
 * Command handlers that read typed fields from the JSON request and write any result, error or
 * warning into the response. The MDIO commands pass integer fields to the media processor's
 * register access; saving writes the global configuration; restart runs the init script detached
 * and leaves its reaping for later.
 */
#include "web/system_commands.h"

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "mgmt/global_config.h"
#include "mgmt/network_settings.h"
#include "msp/comcerto_device.h"
#include "platform/command.h"
#include "web/api.h"

namespace {

constexpr const char* INIT_SCRIPT = "/etc/init.d/linegw.sh";

}  // namespace

void cmd_mdio_read(JsonValue& request, JsonValue& response)
{
    JsonValue* phy = get_typed_field(request, response, "phy", JSON_INTEGER);
    // Each field is fetched only after the one before it was found, so a request is stopped at its
    // first missing or mistyped field.
    JsonValue* reg = phy ? get_typed_field(request, response, "reg", JSON_INTEGER) : nullptr;
    if (!reg)
        return;
    // The register's contents are answered as an integer "value".
    response["value"] = json_int(MDOI_read(phy->integer, reg->integer));
}

void cmd_mdio_write(JsonValue& request, JsonValue& response)
{
    JsonValue* phy = get_typed_field(request, response, "phy", JSON_INTEGER);
    JsonValue* reg = phy ? get_typed_field(request, response, "reg", JSON_INTEGER) : nullptr;
    JsonValue* value = reg ? get_typed_field(request, response, "value", JSON_INTEGER) : nullptr;
    if (!value)
        return;
    // A successful write adds nothing to the response.
    MDOI_write(phy->integer, reg->integer, value->integer);
}

void cmd_saveall(JsonValue&, JsonValue& response)
{
    // Through "<file>.tmp" and a rename: the file is whole, old or new.
    std::string kept;
    // A negative result is an error; a non-empty name is the copy kept of a file that could not be
    // read at start-up.
    if (global_config_save(&kept) < 0)
        response["error"].setString("cannot save the configuration");
    else if (!kept.empty())
        response["warning"].setString(std::string(CONFIG_FILE) + " could not be read at start-up: kept as " + kept);
}

void cmd_restart(JsonValue&, JsonValue& response)
{
    // A session of its own, nothing of the daemon's open, so the script
    // outlives the daemon it stops.
    int pid = spawn_detached(INIT_SCRIPT, {"linegw.sh", "restart"}, {"QUIET=1"});
    if (pid < 0) {
        LOG(LOGF_WEB, 3, "cannot run %s: %s", INIT_SCRIPT, strerror(errno));
        response["error"].setString("fork() error");
        return;
    }
    // The response stays empty on success.
    reap_child_later(pid);
}
