// The commands below the configuration: a PHY register on the media
// processor's MDIO bus, saving the running configuration, and a restart of
// the daemon through its init script.
#pragma once

#include "core/json_value.h"

void cmd_mdio_read(JsonValue& request, JsonValue& response);
void cmd_mdio_write(JsonValue& request, JsonValue& response);
void cmd_saveall(JsonValue& request, JsonValue& response);
void cmd_restart(JsonValue& request, JsonValue& response);
