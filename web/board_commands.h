// The commands that test and read the board's own hardware: the bell relay,
// the PoE controller of the two Ethernet ports, and the SFP module.
#pragma once

#include "core/json_value.h"

void cmd_testRelay(JsonValue& request, JsonValue& response);
void cmd_resetPort(JsonValue& request, JsonValue& response);
void cmd_readSFP(JsonValue& request, JsonValue& response);
void cmd_poeStatus(JsonValue& request, JsonValue& response);

// The second the relay test and the port reset wait between their writes;
// tests shorten it. Null restores the real second.
void board_commands_set_wait(void (*wait)());
