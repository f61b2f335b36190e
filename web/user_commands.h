// The commands of the user accounts and the station name. Only "admin"
// lists, adds and deletes users and changes permissions.
#pragma once

#include "core/json_value.h"

void cmd_login(JsonValue& request, JsonValue& response);
void cmd_adduser(JsonValue& request, JsonValue& response);
void cmd_deluser(JsonValue& request, JsonValue& response);
void cmd_chperm(JsonValue& request, JsonValue& response);
void cmd_chpass(JsonValue& request, JsonValue& response);
void cmd_userlist(JsonValue& request, JsonValue& response);
void cmd_setName(JsonValue& request, JsonValue& response);
void cmd_getName(JsonValue& request, JsonValue& response);
