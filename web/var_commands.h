// "snmpget" and "snmpset": the management variables through the same table
// rows, readers and actions the chassis controller uses.
#pragma once

#include "board/my_snmp.h"
#include "core/json_value.h"

void cmd_snmpget(JsonValue& request, JsonValue& response);
void cmd_snmpset(JsonValue& request, JsonValue& response);

// The answer entry of one read: "oid", "status" and, when read, "value"
// (a string, or with strings2data the bytes of a string; the low 32 bits of
// an integer).
JsonValue snmp_entry(const std::string& id, const MyVarValue& value, bool strings2data);
// The variable value a JSON value of "snmpset" writes; false for a kind no
// variable value is made from (bool, hash, an array of anything but bytes).
bool snmp_value(const JsonValue& json, MyVarValue& out);
