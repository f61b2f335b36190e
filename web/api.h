// The JSON command API: one command object in the form field "json" of
// "/api.php" or "/login.php", one JSON object back, always with status 200.
#pragma once

#include <microhttpd.h>

#include "core/json_value.h"

class ConnectionInfo;

using api_handler_t = void (*)(JsonValue& request, JsonValue& response);

// A command with mask m runs for permissions p when (m & ~p) == 0; bit 0
// (PERM_CHANGE) is the right to change the gateway.
struct ApiCommand {
    const char* name;
    api_handler_t handler;
    int mask;
};
constexpr int PERM_CHANGE = 1;

// In dispatch order, ended by a row whose name is null.
extern const ApiCommand commandTable[];

// The route handler of "/api.php" and "/login.php".
MHD_Result handle_api_request(MHD_Connection* connection, ConnectionInfo& info);

// Runs the command named by the request's "cmd" when the request's
// "_PERMISSIONS" cover its mask.
void dispatch_command(JsonValue& request, JsonValue& response);

// The member name of the request when it exists with the kind; otherwise
// null, with the reason in the response's "error".
JsonValue* get_typed_field(JsonValue& request, JsonValue& response, const char* name, int kind);

// One user-action line: "<user> from <address>: <message>", no source prefix.
void audit_log(int level, const JsonValue& request, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The value's compact text with every password, credential and key
// replaced by "***": what the log may show of requests and answers.
std::string redacted_text(const JsonValue& value);
