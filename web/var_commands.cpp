/*
 * Translates between JSON and variable values for "snmpget" and "snmpset". A get reads each listed
 * id through poller_read_var and builds one entry per id with snmp_entry. A set turns each member
 * of the "varlist" hash into a value with snmp_value, writes it through poller_write_var and
 * answers a status name per id. Both answer under "result", keyed by id, so an id repeated in a
 * get yields one entry.
 */
#include "web/var_commands.h"

#include "mgmt/var_table.h"
#include "web/api.h"

JsonValue snmp_entry(const std::string& id, const MyVarValue& value, bool strings2data)
{
    JsonValue entry;
    entry["oid"].setString(id);
    entry["status"].setString(var_status_name(value.status));
    // A failed read answers only its id and status, with no "value".
    if (value.status != VAR_OK)
        return entry;
    JsonValue& v = entry["value"];
    if (value.type == MyVarValue::STRING && strings2data) {
        v.kind = JSON_ARRAY;
        for (unsigned char byte : value.text)
            v.items.push_back(json_int(byte));
    } else if (value.type == MyVarValue::STRING) {
        v.setString(value.text);
    } else {
        // Integers are cut to 32 bits and read as signed, so 4294967295 is answered as -1.
        v = json_int(static_cast<int32_t>(static_cast<uint32_t>(value.value)));
    }
    return entry;
}

bool snmp_value(const JsonValue& json, MyVarValue& out)
{
    switch (json.kind) {
    case JSON_STRING:
        out = MyVarValue(json.text);
        return true;
    case JSON_INTEGER:
        out = MyVarValue(MyVarValue::INT32, int64_t(json.integer));
        return true;
    case JSON_ARRAY: {
        std::string bytes;
        for (const JsonValue& item : json.items) {
            // The unsigned cast turns a negative item into a huge number, so -1 is refused
            // together with anything above 255.
            if (item.kind != JSON_INTEGER || unsigned(item.integer) > 255)
                return false;
            bytes += char(item.integer);
        }
        out = MyVarValue(bytes);
        return true;
    }
    default:
        return false;
    }
}

void cmd_snmpget(JsonValue& request, JsonValue& response)
{
    JsonValue* varlist = get_typed_field(request, response, "varlist", JSON_ARRAY);
    if (!varlist)
        return;
    const JsonValue* flag = json_member(request, "strings2data", JSON_BOOL);
    bool strings2data = flag && flag->boolean;
    JsonValue result;
    result.kind = JSON_HASH;
    for (const JsonValue& id : varlist->items) {
        // One non-string id aborts the whole command: no partial result is sent, only the error.
        if (id.kind != JSON_STRING) {
            response["error"].setString("all elements in 'varlist' must be string");
            return;
        }
        result.members[id.text] = snmp_entry(id.text, poller_read_var(id.text), strings2data);
    }
    response["result"] = std::move(result);
}

void cmd_snmpset(JsonValue& request, JsonValue& response)
{
    JsonValue* varlist = get_typed_field(request, response, "varlist", JSON_HASH);
    if (!varlist)
        return;
    JsonValue result;
    result.kind = JSON_HASH;
    for (const auto& [id, json] : varlist->members) {
        MyVarValue value;
        // A JSON kind that gives no value is answered with VAR_WRONG_TYPE, and no write is
        // attempted. Each id is handled on its own, so one failure does not stop the others.
        int status = snmp_value(json, value) ? poller_write_var(id, value, false) : VAR_WRONG_TYPE;
        result.members[id].setString(var_status_name(status));
    }
    response["result"] = std::move(result);
}
