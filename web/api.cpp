#include "web/api.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "web/board_commands.h"
#include "web/gen_comm.h"
#include "web/session.h"
#include "web/system_commands.h"
#include "web/user_commands.h"
#include "web/var_commands.h"
#include "web/web_server.h"

// In dispatch order. Each family's handlers live in its own file pair; a
// new family adds its header above and its rows at its place below.
const ApiCommand commandTable[] = {
    {"login", cmd_login, 0},
    {"chpass", cmd_chpass, 0},
    {"chperm", cmd_chperm, 0},
    {"userlist", cmd_userlist, 0},
    {"adduser", cmd_adduser, 0},
    {"deluser", cmd_deluser, 0},
    {"snmpget", cmd_snmpget, 0},
    {"snmpset", cmd_snmpset, PERM_CHANGE},
    {"genComm", cmd_genComm, 0},   // each changing key checks PERM_CHANGE itself
    {"mdio_read", cmd_mdio_read, 0},
    {"mdio_write", cmd_mdio_write, PERM_CHANGE},
    {"saveall", cmd_saveall, PERM_CHANGE},
    {"restart", cmd_restart, PERM_CHANGE},
    {"setName", cmd_setName, PERM_CHANGE},
    {"getName", cmd_getName, 0},
    {"poeStatus", cmd_poeStatus, 0},
    {"resetPort", cmd_resetPort, PERM_CHANGE},
    {"testRelay", cmd_testRelay, PERM_CHANGE},
    {"readSFP", cmd_readSFP, 0},
    {nullptr, nullptr, 0},
};

namespace {

// Members whose values the log never shows: user and service passwords,
// SIP credentials, the TLS key.
bool secret_member(const std::string& name)
{
    static const char* const names[] = {"password", "current", "new", "p", "pass", "sslkey"};
    for (const char* n : names)
        if (name == n)
            return true;
    return false;
}

void redact(JsonValue& value)
{
    for (JsonValue& item : value.items)
        redact(item);
    for (auto& [name, member] : value.members) {
        if (secret_member(name))
            member = json_string("***");
        else
            redact(member);
    }
}

// The length of the UTF-8 character at s[i], or 0 when the bytes there are
// none (a stray or cut sequence, an overlong form, a surrogate, past U+10FFFF).
size_t utf8_length(const std::string& s, size_t i)
{
    auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned c = b(0);
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0)
        return 0;
    for (size_t k = 1; k < n; k++)
        if ((b(k) & 0xC0) != 0x80)
            return 0;
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F) || (c == 0xF0 && b(1) < 0x90) ||
        (c == 0xF4 && b(1) > 0x8F))
        return 0;
    return n;
}

// The compact text leaves a carriage return and the other control
// characters but \n and \t raw inside strings, which a browser's JSON.parse
// refuses: an SSH key pasted with CRLF line ends made every answer that shows
// it unreadable to the page. Texts are kept as bytes, so a configuration
// written in another encoding (a station name in CP1251) would reach a page
// that reads the answer as the UTF-8 it says it is: each byte that begins no
// UTF-8 character goes as the character of its value. Outside strings the
// compact text has neither, so each one is escaped where it stands.
std::string answer_text(const JsonValue& response)
{
    std::string compact = response.toString(0);
    std::string text;
    text.reserve(compact.size());
    for (size_t i = 0; i < compact.size();) {
        auto c = static_cast<unsigned char>(compact[i]);
        if (c >= 0x20 && c < 0x80) {
            text += compact[i++];
            continue;
        }
        if (size_t n = c >= 0x80 ? utf8_length(compact, i) : 0) {
            text.append(compact, i, n);
            i += n;
            continue;
        }
        char escape[8];
        snprintf(escape, sizeof escape, "\\u%04x", c);
        text += escape;
        i++;
    }
    return text;
}

MHD_Result send_answer(MHD_Connection* connection, const ConnectionInfo* info, const JsonValue& response)
{
    std::string text = answer_text(response);
    LOG(LOGF_WEB, 7, "Sending response: %s", log_safe_text(redacted_text(response), LOG_MESSAGE_LIMIT).c_str());
    MHD_Response* r = MHD_create_response_from_buffer(text.size(), text.data(), MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, "Content-Type", "application/json; charset=utf-8");
    // Strict: a browser sends them with no request another site's page
    // causes, a link to a command over plain HTTP included, which carries
    // neither Origin nor Sec-Fetch-Site.
    if (info)
        for (const auto& [name, value] : info->cookies)
            MHD_add_response_header(r, "Set-Cookie", (name + "=" + value + "; path=/; SameSite=Strict").c_str());
    MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return result;
}

}  // namespace

std::string redacted_text(const JsonValue& value)
{
    JsonValue copy = value;
    redact(copy);
    return copy.toString(0);
}

MHD_Result handle_api_request(MHD_Connection* connection, ConnectionInfo& info)
{
    JsonValue response;
    response["cmd"].setString("");
    // A page of another site must not act with the administrator's cookies.
    if (!same_origin_request(connection)) {
        LOG(LOGF_WEB, 5, "cross-site request from %s refused", client_address_text(connection).c_str());
        response["error"].setString("cross-site request refused");
        return send_answer(connection, nullptr, response);
    }
    const std::string& json = info.fields["json"];
    if (json.empty()) {
        response["error"].setString("No request");
        return send_answer(connection, &info, response);
    }
    JsonValue request;
    MemDataSource source(json.c_str());
    if (!request.parse(source)) {
        // Not shown: an unparsed text may hold a password.
        LOG(LOGF_WEB, 7, "Received request: %zu bytes that do not parse", json.size());
        response["error"].setString("Invalid request");
        return send_answer(connection, &info, response);
    }
    LOG(LOGF_WEB, 7, "Received request: %s", log_safe_text(redacted_text(request), LOG_MESSAGE_LIMIT).c_str());
    request["_REMOTEADDR"].setString(client_address_text(connection));
    request["_PERMISSIONS"] = json_int(0);
    request.members.erase("_USERNAME");   // only a valid session names the user
    if (check_session(info, request, response))
        dispatch_command(request, response);
    return send_answer(connection, &info, response);
}

void dispatch_command(JsonValue& request, JsonValue& response)
{
    JsonValue* cmd = get_typed_field(request, response, "cmd", JSON_STRING);
    if (!cmd)
        return;
    std::string name = cmd->text;
    response["cmd"].setString(name);
    JsonValue* permissions = get_typed_field(request, response, "_PERMISSIONS", JSON_INTEGER);
    if (!permissions)
        return;
    for (const ApiCommand* c = commandTable; c->name; c++) {
        if (name != c->name)
            continue;
        if ((c->mask & ~permissions->integer) == 0)
            c->handler(request, response);
        else
            response["error"].setString("access denied");
        return;
    }
    response["error"].setString("Unknown command");
}

JsonValue* get_typed_field(JsonValue& request, JsonValue& response, const char* name, int kind)
{
    JsonValue* member = request.find(name);
    if (!member) {
        response["error"].setString(std::string("no '") + name + "' field");
        return nullptr;
    }
    if (member->kind != kind) {
        response["error"].setString(std::string("'") + name + "' field must be " + JsonValue::typeName(kind));
        return nullptr;
    }
    return member;
}

void audit_log(int level, const JsonValue& request, const char* format, ...)
{
    char message[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    const JsonValue* user = json_member(request, "_USERNAME", JSON_STRING);
    const JsonValue* address = json_member(request, "_REMOTEADDR", JSON_STRING);
    log(LOGF_WEB, level, "%s from %s: %s", user ? log_safe_text(user->text).c_str() : "unknown",
        address ? address->text.c_str() : "unknown", message);
}
