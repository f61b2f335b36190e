/*
 * Issues and checks the four session cookies against a process-wide secret. make_session_secret
 * fills sessionSecret once, from a platform hook, /dev/urandom or getrandom, and ends the process
 * when none gives 20 bytes. make_nonce keys an HMAC-MD5 with that secret, and
 * issue_session_cookies writes login, time, nonce and an MD5 digest of login, password, time and
 * nonce. check_session hands "login" to log_in, which issues cookies only after the dispatched
 * login left no error; any other command has its cookies checked in order: nonce, presence, age,
 * then the password digest under the login throttle.
 */
#include "web/session.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <syslog.h>
#include <sys/random.h>
#include <unistd.h>

#include "core/log.h"
#include "platform/paths.h"
#include "platform/session_clock.h"
#include "web/api.h"
#include "web/digest.h"
#include "web/fd_io.h"
#include "web/login_throttle.h"
#include "web/user_list.h"
#include "web/web_server.h"

std::string sessionSecret;

namespace {
constexpr size_t SECRET_BYTES = 20;
}  // namespace

void make_session_secret()
{
    // When the platform hook supplies the secret, nothing is read here.
    if (platform_session_secret(sessionSecret))
        return;
    char bytes[SECRET_BYTES];
    int fd = open(platform_path("/dev/urandom").c_str(), O_RDONLY | O_CLOEXEC);
    // Only a full read of all 20 bytes is used; otherwise the descriptor is closed below and the
    // kernel's source is tried instead.
    if (fd >= 0 && read_fully(fd, bytes, sizeof bytes)) {
        close(fd);
        sessionSecret.assign(bytes, sizeof bytes);
        return;
    }
    if (fd < 0)
        LOG(LOGF_WEB, 3, "cannot open /dev/urandom");
    else
        close(fd);
    // Never a guessable number: a known secret would forge every session.
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may return fewer bytes than asked, so the loop adds up what it gets until all
        // 20 are filled, retrying on EINTR.
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            LOG(LOGF_WEB, 2, "no random source for the session secret");
            // Zero bytes or any error other than EINTR ends the process here.
            abort();
        }
        got += size_t(n);
    }
    sessionSecret.assign(bytes, sizeof bytes);
}

long session_now() { return platform_session_time(); }

// A login has no ':', so no other time and login give the same text.
std::string make_nonce(const std::string& timeText, const std::string& login)
{
    // Example: time "1000" and login "ann" are hashed as "1000:ann", giving 32 hexadecimal digits.
    return hmac_md5_hex(sessionSecret, timeText + ":" + login);
}

void issue_session_cookies(ConnectionInfo& info, const std::string& login, const std::string& password)
{
    std::string time = std::to_string(session_now());
    std::string nonce = make_nonce(time, login);
    info.cookies["login"] = login;
    info.cookies["time"] = time;
    info.cookies["nonce"] = nonce;
    // Only this digest is stored, never the password itself; check_session recomputes it from the
    // stored password, so a changed password no longer matches.
    info.cookies["password"] = md5_hex(login + password + time + nonce);
}

namespace {

void refuse(JsonValue& response, const char* reason)
{
    response["error"].setString("not logged in");
    response["error2"].setString(reason);
}

bool log_in(ConnectionInfo& info, JsonValue& request, JsonValue& response)
{
    // dispatch_command performs the login; cookies follow only when it left neither "error" nor
    // "error2" in the response.
    dispatch_command(request, response);
    if (response.find("error") || response.find("error2"))
        return false;
    const JsonValue* login = json_member(request, "login", JSON_STRING);
    const JsonValue* password = json_member(request, "password", JSON_STRING);
    const JsonValue* address = json_member(request, "_REMOTEADDR", JSON_STRING);
    if (!login || !password)
        return false;
    issue_session_cookies(info, login->text, password->text);
    LOG(LOGF_WEB, 6, "user %s from %s authenticated", log_safe_text(login->text).c_str(),
        address ? address->text.c_str() : "");
    // Returns false on success too, as the header states for "login"; the cookies set above are
    // what a login yields.
    return false;
}

}  // namespace

bool check_session(ConnectionInfo& info, JsonValue& request, JsonValue& response)
{
    const JsonValue* cmd = request.find("cmd");
    if (!cmd) {
        response["error"].setString("no \"cmd\" field");
        return false;
    }
    // The command is echoed back; a non-string "cmd" is echoed as "".
    response["cmd"].setString(cmd->kind == JSON_STRING ? cmd->text : "");
    if (cmd->kind == JSON_STRING && cmd->text == "login")
        return log_in(info, request, response);

    std::string login = info.cookies["login"];
    std::string time = info.cookies["time"];
    std::string nonce = info.cookies["nonce"];
    std::string password = info.cookies["password"];
    // Checked first: with no cookies the empty nonce never equals the 32-digit hash, so the
    // refusal is "invalid nonce".
    if (nonce != make_nonce(time, login)) {
        refuse(response, "invalid nonce");
        return false;
    }
    if (time.empty() || nonce.empty() || password.empty()) {
        refuse(response, "нет данных аутентификации");
        return false;
    }
    // The time passed the nonce check, so it is text this server issued.
    long t = strtol(time.c_str(), nullptr, 10);
    long now = session_now();
    // Compared without a subtraction that any cookie text could overflow.
    if (now < t || t < now - SESSION_LIMIT_SECONDS) {
        refuse(response, "данные аутентификации устарели");
        return false;
    }
    WebUser user;
    bool passed;
    // login_check runs the lambda only when the throttle allows it; the lambda passes when the
    // user exists and the digest matches the stored password.
    long wait = login_check(info.client, login, now, [&] {
        return userList.find(login, user) && password == md5_hex(login + user.password + time + nonce);
    }, passed);
    if (!passed) {
        JsonValue who;   // what the audit line names
        who["_USERNAME"].setString(login);
        who["_REMOTEADDR"].setString(info.client);
        if (wait) {
            if (login_audit_allowed())
                audit_log(LOG_INFO, who, "session refused unchecked, %ld s to wait", wait);
            refuse(response, login_wait_text(wait).c_str());
            return false;
        }
        if (login_audit_allowed())
            audit_log(LOG_INFO, who, "incorrect session password");
        refuse(response, "неверное имя или пароль");
        return false;
    }
    // Example: cookies issued at 1000 are re-issued at 1021 (1000 < 1001) but kept at 1020; the
    // stored password is used, as in the check.
    if (t < now - SESSION_REFRESH_SECONDS)
        issue_session_cookies(info, login, user.password);
    // These two fields carry the checked user and its rights to the command that follows.
    request["_USERNAME"].setString(login);
    request["_PERMISSIONS"] = json_int(user.permissions);
    return true;
}
