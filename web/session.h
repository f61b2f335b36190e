// Web sessions without a session table: four cookies issued at login and
// checked on every protected request. "nonce" ties the issue time and the
// login to the server's secret, so nobody's cookies serve to make another
// login's; "password" ties them to the user's stored password, so a
// restart, a new password or a deleted user ends the session. The check of
// "password" is a check of the password: the login throttle holds it as it
// holds a login.
#pragma once

#include <string>

#include "core/json_value.h"

class ConnectionInfo;

// A valid session is re-issued with the current time once it is older than
// this, and refused once older than the limit.
constexpr long SESSION_REFRESH_SECONDS = 20;
constexpr long SESSION_LIMIT_SECONDS = 86400;

// Made anew by start_http_server before the daemons start, only read while
// they run.
extern std::string sessionSecret;
// 20 bytes from /dev/urandom (or the kernel's random source when the device
// cannot be opened). On the simulated board a test may fix it.
void make_session_secret();

// The session clock: seconds since the epoch.
long session_now();

// A keyed hash of the time text and the login, 32 hexadecimal digits.
std::string make_nonce(const std::string& timeText, const std::string& login);
// Sets the four cookies in info.cookies for the current time.
void issue_session_cookies(ConnectionInfo& info, const std::string& login, const std::string& password);

// For a command other than "login": true with the request's "_USERNAME" and
// "_PERMISSIONS" set when the cookies hold a valid session, else false with
// the reason in the response. For "login": runs the login and returns false.
bool check_session(ConnectionInfo& info, JsonValue& request, JsonValue& response);
