/*
 * Handles the JSON commands for logging in, for the web user accounts and for the station name.
 * Each command reads its fields with get_typed_field, and a missing field just ends the command.
 * Account changes go to the in-memory userList first and then to its file through save_users, and
 * are audited. A failed save leaves the change in memory and only adds an error to the response.
 * "_USERNAME" is read as the caller's name.
 */
#include "web/user_commands.h"

#include <mutex>
#include <syslog.h>

#include "core/log.h"
#include "mgmt/device_settings.h"
#include "mgmt/global_config.h"
#include "web/api.h"
#include "web/login_throttle.h"
#include "web/session.h"
#include "web/user_list.h"

namespace {

// Only an exact match of "admin" passes. Anyone else gets "access denied" in the response.
bool admin_only(const JsonValue& user, JsonValue& response)
{
    if (user.text == "admin")
        return true;
    response["error"].setString("access denied");
    return false;
}

// The file mirrors the list; a change it could not take is reported.
bool save_users(JsonValue& response)
{
    if (userList.save())
        return true;
    response["error"].setString("cannot save the users file");
    return false;
}

// True, with the problem set as the error, when a *_problem check gave a reason. A null problem
// means the text may be stored.
bool refused(const char* problem, JsonValue& response)
{
    if (!problem)
        return false;
    response["error"].setString(problem);
    return true;
}

}  // namespace

void cmd_login(JsonValue& request, JsonValue& response)
{
    JsonValue* login = get_typed_field(request, response, "login", JSON_STRING);
    if (!login)
        return;
    JsonValue* password = get_typed_field(request, response, "password", JSON_STRING);
    if (!password)
        return;
    const JsonValue* address = json_member(request, "_REMOTEADDR", JSON_STRING);
    // After a few failures from this address its password is not even
    // checked until its delay has passed.
    bool passed;
    // The callback compares the stored plain-text password with the given one, so an unknown name
    // fails the same way as a wrong password. A request without an address is handed over as an
    // empty string.
    long wait = login_check(address ? address->text : "", login->text, session_now(), [&] {
        WebUser user;
        return userList.find(login->text, user) && user.password == password->text;
    }, passed);
    // A passed login returns with the response untouched.
    if (passed)
        return;
    request["_USERNAME"].setString(login->text);   // the audit names who tried
    // A nonzero wait gets its own message, from login_wait_text, instead of the wrong-password
    // one.
    if (wait) {
        if (login_audit_allowed())
            audit_log(LOG_INFO, request, "login refused unchecked, %ld s to wait", wait);
        response["error2"].setString(login_wait_text(wait));
        return;
    }
    if (login_audit_allowed())
        audit_log(LOG_INFO, request, "incorrect login attempt");
    response["error2"].setString("неверное имя или пароль");
}

void cmd_adduser(JsonValue& request, JsonValue& response)
{
    // The fields are fetched in a chain, each read only when the one before it was there. So only
    // the first missing field is reported, and a non-null comment means all five were found.
    JsonValue* self = get_typed_field(request, response, "_USERNAME", JSON_STRING);
    JsonValue* login = self ? get_typed_field(request, response, "login", JSON_STRING) : nullptr;
    JsonValue* password = login ? get_typed_field(request, response, "password", JSON_STRING) : nullptr;
    JsonValue* permissions = password ? get_typed_field(request, response, "permissions", JSON_INTEGER) : nullptr;
    JsonValue* comment = permissions ? get_typed_field(request, response, "comment", JSON_STRING) : nullptr;
    if (!comment || !admin_only(*self, response))
        return;
    // The name, password and comment are checked in that order, and the first problem is the one
    // reported. Permissions are stored as given.
    if (refused(user_name_problem(login->text), response) || refused(password_problem(password->text), response) ||
        refused(comment_problem(comment->text), response))
        return;
    // add replaces an existing entry, so adding a known login overwrites its password, permissions
    // and comment.
    userList.add(login->text, WebUser{password->text, permissions->integer, comment->text});
    // The audit runs even when the save failed; the response then carries the save error.
    save_users(response);
    audit_log(LOG_INFO, request, "added user %s", log_safe_text(login->text).c_str());
}

void cmd_deluser(JsonValue& request, JsonValue& response)
{
    JsonValue* self = get_typed_field(request, response, "_USERNAME", JSON_STRING);
    JsonValue* login = self ? get_typed_field(request, response, "login", JSON_STRING) : nullptr;
    if (!login)
        return;
    // The "admin" account can never be deleted by anyone. This is tested before the caller's
    // rights.
    if (login->text == "admin") {
        response["error"].setString("access denied");
        return;
    }
    if (!admin_only(*self, response))
        return;
    // Removing an unknown login changes nothing, but the list is still saved and the removal
    // audited.
    userList.remove(login->text);
    save_users(response);
    audit_log(LOG_INFO, request, "user %s deleted", log_safe_text(login->text).c_str());
}

void cmd_chperm(JsonValue& request, JsonValue& response)
{
    JsonValue* self = get_typed_field(request, response, "_USERNAME", JSON_STRING);
    if (!self || !admin_only(*self, response))
        return;
    JsonValue* login = get_typed_field(request, response, "login", JSON_STRING);
    JsonValue* permissions = login ? get_typed_field(request, response, "permissions", JSON_INTEGER) : nullptr;
    if (!permissions)
        return;
    WebUser user;
    // find copies the entry, so the password and comment are kept when it is added back with new
    // permissions.
    if (!userList.find(login->text, user)) {
        response["error"].setString("no such user");
        return;
    }
    user.permissions = permissions->integer;
    userList.add(login->text, user);
    save_users(response);
    audit_log(LOG_INFO, request, "changed permissions for %s", log_safe_text(login->text).c_str());
}

void cmd_chpass(JsonValue& request, JsonValue& response)
{
    // Works only on the caller's own account. The current password must match before the new one
    // is checked.
    JsonValue* current = get_typed_field(request, response, "current", JSON_STRING);
    JsonValue* fresh = current ? get_typed_field(request, response, "new", JSON_STRING) : nullptr;
    JsonValue* self = fresh ? get_typed_field(request, response, "_USERNAME", JSON_STRING) : nullptr;
    if (!self)
        return;
    WebUser user;
    if (!userList.find(self->text, user)) {
        response["error"].setString("no such user");
        return;
    }
    if (user.password != current->text) {
        response["error"].setString("неверный текущий пароль");
        return;
    }
    if (refused(password_problem(fresh->text), response))
        return;
    user.password = fresh->text;
    userList.add(self->text, user);
    save_users(response);
    audit_log(LOG_INFO, request, "password changed");
}

void cmd_userlist(JsonValue& request, JsonValue& response)
{
    JsonValue* self = get_typed_field(request, response, "_USERNAME", JSON_STRING);
    if (!self || !admin_only(*self, response))
        return;
    // The file as it is now, lines added by hand included.
    WebUserMap users;
    // The result of read_users_file is not checked, so an unreadable file gives an empty list
    // rather than an error. Entries only in memory do not appear.
    read_users_file(userList.path(), users);
    JsonValue& list = response["list"];
    // The kind is set first, so a file without users still answers with an empty array.
    list.kind = JSON_ARRAY;
    for (const auto& [name, user] : users) {
        JsonValue entry;
        entry["login"].setString(name);
        entry["comment"].setString(user.comment);
        entry["permissions"] = json_int(user.permissions);
        list.items.push_back(std::move(entry));
    }
}

void cmd_setName(JsonValue& request, JsonValue& response)
{
    JsonValue* name = get_typed_field(request, response, "name", JSON_STRING);
    if (!name)
        return;
    // set_station_name applies the name at once. globalConfig only records the same text, under
    // its lock.
    set_station_name(name->text);
    // Saved to the file only by "saveall".
    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    globalConfig["stName"].setString(name->text);
}

void cmd_getName(JsonValue& request, JsonValue& response)
{
    response["name"].setString(station_name());
}
