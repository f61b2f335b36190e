// The management web server on its own port 80, as a browser or a script
// meets it: each message of the input is one HTTP request over a fresh
// connection, to the JSON command API, the pages behind a session or the
// static files, against a scratch root with two users: "admin", who may
// change the gateway, and "bob", who may not.
//
// The input is messages split by "~~~": a request line without its version
// ("POST /api.php"), header lines, an empty line and the body. The harness
// adds "Host" (unless the message has one), "Connection: close", the body's
// length and, to a POST without a content type, the form one; the message's
// own framing headers are dropped. $ADMIN and $BOB stand for the cookies a
// login of that user would have issued now, $JAR for those the last answer
// set, as a browser sends them.
//
// Oracles: every answer of the command API is one JSON object, standard JSON
// with nothing after it, naming the command asked; a request without a
// session changes no file, posts nothing, touches nothing of the board and
// never shows the file only a session may read; a user who may not change the
// gateway changes nothing but his own password; what a command stored reads
// back through the API as it was given (the station name, users, their
// permissions and passwords, settings, SIP users, SSH keys, eth2's addresses),
// and a login's cookies make a session; no upload file outlives its request;
// no log line (the log at its debug level) holds a line break or another
// control character.
//
// In a network namespace of its own with only lo up.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/hex_digit.h"
#include "core/log.h"
#include "fuzz_board.h"
#include "fuzz_management.h"
#include "fuzz_netns.h"
#include "mgmt/device_settings.h"
#include "mgmt/global_config.h"
#include "mgmt/poller.h"
#include "mgmt/var_table.h"
#include "web/api.h"
#include "web/board_commands.h"
#include "web/digest.h"
#include "web/gen_comm.h"
#include "web/login_throttle.h"
#include "web/session.h"
#include "web/settings_keys.h"
#include "web/url_path.h"
#include "web/user_list.h"
#include "web/web_server.h"

namespace {

std::string inputLog;   // the log lines of the input so far, shown with a finding

void check(bool ok, const char* what, const std::string& detail = "")
{
    fuzz::check(ok, what, detail + "\n--- the input's log:\n" + inputLog);
}

const char* const USERS = "admin:adminpw:1:the administrator\nbob:bobpw:0:reads only\n";
// What only a session may read.
const char* const CONFIG_MARK = "var secret = 'only with a session';\n";

// ---- the log

std::mutex logLock;
std::vector<std::string> logLines;   // guarded by logLock

void capture(int, const char* text)
{
    std::lock_guard<std::mutex> g(logLock);
    logLines.push_back(text);
}

void check_log()
{
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> g(logLock);
        lines.swap(logLines);
    }
    for (const std::string& line : lines) {
        for (unsigned char c : line)
            check(c >= 0x20 || c == '\t', "a log line holds a control character", line);
        inputLog += line + "\n";
    }
}

// ---- standard JSON

class StrictJson {
public:
    explicit StrictJson(const std::string& text) : s(text) {}

    // One object and nothing after it but blanks.
    bool oneObject()
    {
        blanks();
        if (i >= s.size() || s[i] != '{' || !value(0))
            return false;
        blanks();
        return i == s.size();
    }

private:
    const std::string& s;
    size_t i = 0;

    void blanks()
    {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
            i++;
    }
    bool eat(char c)
    {
        blanks();
        if (i < s.size() && s[i] == c) {
            i++;
            return true;
        }
        return false;
    }
    bool literal(const char* word)
    {
        size_t n = strlen(word);
        if (s.compare(i, n, word) != 0)
            return false;
        i += n;
        return true;
    }
    bool string()
    {
        if (i >= s.size() || s[i] != '"')
            return false;
        for (i++; i < s.size(); i++) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                i++;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c != '\\')
                continue;
            if (++i >= s.size())
                return false;
            if (s[i] == 'u') {
                for (int k = 0; k < 4; k++)
                    if (++i >= s.size() || !isxdigit(static_cast<unsigned char>(s[i])))
                        return false;
            } else if (!strchr("\"\\/bfnrt", s[i])) {
                return false;
            }
        }
        return false;
    }
    bool number()
    {
        size_t start = i;
        if (i < s.size() && s[i] == '-')
            i++;
        if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i])))
            return false;
        if (s[i] == '0' && i + 1 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1])))
            return false;
        while (i < s.size() && isdigit(static_cast<unsigned char>(s[i])))
            i++;
        return i > start;
    }
    bool value(int depth)
    {
        blanks();
        if (i >= s.size() || depth > 100)
            return false;
        switch (s[i]) {
        case '{':
            i++;
            if (eat('}'))
                return true;
            do {
                blanks();
                if (!string() || !eat(':') || !value(depth + 1))
                    return false;
            } while (eat(','));
            return eat('}');
        case '[':
            i++;
            if (eat(']'))
                return true;
            do {
                if (!value(depth + 1))
                    return false;
            } while (eat(','));
            return eat(']');
        case '"':
            return string();
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }
};

JsonValue parsed(const std::string& text)
{
    JsonValue v;
    MemDataSource source(text.c_str());
    if (!v.parse(source))
        v = JsonValue();
    return v;
}

// ---- HTTP

struct Reply {
    int status = 0;   // 0: closed without an answer
    std::map<std::string, std::string> headers;   // lower-case names; the last of a name
    std::vector<std::string> cookies;             // "name=value" of each Set-Cookie
    std::string body;
    JsonValue json;                               // of an answer of the command API
    std::string path;                             // as the server routes it
    std::string who;                              // the session's user: "" none, "?" several
};

std::string lower(std::string text)
{
    for (char& c : text)
        c = char(tolower(static_cast<unsigned char>(c)));
    return text;
}

// A text as an answer gives it back: the answers are UTF-8, so each byte
// that begins no UTF-8 character comes as the character of its value.
std::string answered(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        bool whole = n > 0 && i + n <= text.size();
        for (size_t k = 1; whole && k < n; k++)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (whole && n > 1) {
            auto d = static_cast<unsigned char>(text[i + 1]);
            whole = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d > 0x9F) && !(c == 0xF0 && d < 0x90) &&
                    !(c == 0xF4 && d > 0x8F);
        }
        if (whole) {
            out.append(text, i, n);
            i += n;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
            i++;
        }
    }
    return out;
}

// The same for every text and member name of a value.
JsonValue answered(const JsonValue& value)
{
    JsonValue out = value;
    if (out.kind == JSON_STRING)
        out.text = answered(value.text);
    for (JsonValue& item : out.items)
        item = answered(item);
    if (out.kind == JSON_HASH) {
        out.members.clear();
        for (const auto& [name, member] : value.members)
            out[answered(name)] = answered(member);
    }
    return out;
}

std::string trimmed(const std::string& text)
{
    size_t a = text.find_first_not_of(" \t");
    size_t b = text.find_last_not_of(" \t");
    return a == std::string::npos ? "" : text.substr(a, b - a + 1);
}

Reply parse_reply(const std::string& raw)
{
    Reply r;
    size_t end = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
        return r;
    r.status = atoi(raw.c_str() + 9);
    size_t at = raw.find("\r\n") + 2;
    while (at < end) {
        size_t eol = raw.find("\r\n", at);
        std::string line = raw.substr(at, eol - at);
        at = eol + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = lower(line.substr(0, colon));
        std::string value = trimmed(line.substr(colon + 1));
        r.headers[name] = value;
        if (name == "set-cookie")
            r.cookies.push_back(value.substr(0, value.find(';')));
    }
    std::string body = raw.substr(end + 4);
    if (lower(r.headers["transfer-encoding"]) == "chunked") {
        size_t p = 0;
        for (;;) {
            size_t eol = body.find("\r\n", p);
            if (eol == std::string::npos)
                break;
            size_t n = strtoul(body.c_str() + p, nullptr, 16);
            if (n == 0 || eol + 2 + n > body.size())
                break;
            r.body += body.substr(eol + 2, n);
            p = eol + 2 + n + 2;
        }
    } else if (r.headers.count("content-length")) {
        r.body = body.substr(0, strtoul(r.headers["content-length"].c_str(), nullptr, 10));
    } else {
        r.body = body;
    }
    return r;
}

// The request on a fresh connection to port 80; what came back until the
// server closed it.
std::string exchange(const std::string& request)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket", strerror(errno));
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0, "the server takes no connection",
          strerror(errno));
    for (size_t sent = 0; sent < request.size();) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;   // it may answer and close before the whole body
        sent += size_t(n);
    }
    std::string raw;
    char buffer[16384];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        check(n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK), "the server neither answered nor closed within 20 s",
              request);
        if (n <= 0)
            break;   // a reset: it closed with part of the request unread
        raw.append(buffer, size_t(n));
    }
    close(fd);
    return raw;
}

// MHD's own answers to what is no HTTP it takes.
bool protocol_refusal(int status)
{
    return status == 400 || status == 413 || status == 414 || status == 417 || status == 431 || status == 505;
}

// The path the server routes: %XX decoded (a NUL ends it), then normalised.
std::string routed_path(const std::string& target)
{
    std::string raw = target.substr(0, target.find('?')), path;
    for (size_t i = 0; i < raw.size(); i++) {
        int h, l;
        if (raw[i] == '%' && i + 2 < raw.size() && (h = hex_digit(raw[i + 1])) >= 0 &&
            (l = hex_digit(raw[i + 2])) >= 0) {
            path += char(h * 16 + l);
            i += 2;
        } else {
            path += raw[i];
        }
    }
    path = normalise_url_path(path.substr(0, path.find('\0')));
    return path == "/" ? "/index.html" : path;
}

// ---- what a request may change

std::map<std::string, std::string> root_files()
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    const std::string root = platform_root();
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::string name = it->path().string().substr(root.size());
        struct stat st;
        if (lstat(it->path().c_str(), &st) != 0)
            continue;
        std::string& entry = out[name];
        entry = std::to_string(st.st_mode) + " ";
        if (S_ISREG(st.st_mode))
            entry += read_whole_file(it->path());
    }
    return out;
}

struct State {
    std::map<std::string, std::string> files;
    std::string config, station;
    std::vector<std::string> events, board;

    static State now()
    {
        State s;
        s.files = root_files();
        s.config = global_config_text(0);
        s.station = station_name();
        s.events = fuzz::drain_events();
        s.board = fuzz::RecordingBoard::get().take();
        return s;
    }
};

std::string differences(const State& a, const State& b, bool tmp_files)
{
    std::string out;
    std::set<std::string> names;
    for (const auto& [name, entry] : a.files)
        names.insert(name);
    for (const auto& [name, entry] : b.files)
        names.insert(name);
    for (const std::string& name : names) {
        if (!tmp_files && name.rfind("/tmp/", 0) == 0 && name.rfind("/tmp/ssl", 0) != 0)
            continue;
        auto x = a.files.find(name), y = b.files.find(name);
        if (x == a.files.end() || y == b.files.end() || x->second != y->second)
            out += "file " + name + "\n";
    }
    if (a.config != b.config)
        out += "configuration " + a.config + " -> " + b.config + "\n";
    if (a.station != b.station)
        out += "station name " + a.station + " -> " + b.station + "\n";
    for (const auto& e : b.events)
        out += "event " + e + "\n";
    // A read selects its register with a write of one byte.
    for (const auto& w : b.board)
        if (w.rfind("i2c ", 0) != 0 || std::count(w.begin(), w.end(), ' ') != 2)
            out += w + "\n";
    return out;
}

// Upload files and the install's and update's own, which end with their
// request: waited for until they are gone.
void settle()
{
    const std::string tmp = platform_path("/tmp");
    for (int tries = 0;; tries++) {
        std::string left;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(tmp, ec)) {
            std::string name = e.path().filename().string();
            bool upload = name.size() == 10 && (name.compare(6, 4, ".ipk") == 0 || name.compare(6, 4, ".sig") == 0);
            if (upload || name.rfind("gpghome", 0) == 0 || name.rfind("opkgtemp", 0) == 0)
                left += name + "\n";
        }
        if (left.empty())
            return;
        check(tries < 500, "a request's own file outlived it", left);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The users file with the password of one user left out.
std::string without_password(const std::string& text, const std::string& who)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        size_t first = line.find(':');
        size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (first == who.size() && line.compare(0, first, who) == 0 && second != std::string::npos)
            line.erase(first + 1, second - first - 1);
        out += line + "\n";
    }
    return out;
}

// ---- the harness

struct Harness {
    // Session hashes the harness made or saw issued, with their user.
    std::map<std::string, std::string> sessions;
    std::vector<std::string> jar;   // "name=value" of the last answer's cookies

    std::string cookies_of(const std::string& login)
    {
        WebUser user;
        userList.find(login, user);
        std::string t = std::to_string(session_now());
        std::string nonce = make_nonce(t, login);
        std::string password = md5_hex(login + user.password + t + nonce);
        sessions[password] = login;
        return "login=" + login + "; time=" + t + "; nonce=" + nonce + "; password=" + password;
    }

    static std::string joined(const std::vector<std::string>& cookies)
    {
        std::string out;
        for (const std::string& c : cookies)
            out += (out.empty() ? "" : "; ") + c;
        return out;
    }

    // The session user whose hash the text holds: "" for none, "?" for more
    // than one.
    std::string session_in(const std::string& text)
    {
        std::string who;
        for (const auto& [hash, login] : sessions)
            if (text.find(hash) != std::string::npos)
                who = who.empty() || who == login ? login : "?";
        return who;
    }

    // Remembers the answer's cookies; a session among them is known from
    // now on.
    void keep_cookies(const Reply& r)
    {
        if (r.cookies.empty())
            return;
        jar = r.cookies;
        std::map<std::string, std::string> c;
        for (const std::string& cookie : r.cookies) {
            size_t eq = cookie.find('=');
            c[cookie.substr(0, eq)] = eq == std::string::npos ? "" : cookie.substr(eq + 1);
        }
        WebUser user;
        if (!c["password"].empty() && userList.find(c["login"], user) && c["nonce"] == make_nonce(c["time"], c["login"]) &&
            c["password"] == md5_hex(c["login"] + user.password + c["time"] + c["nonce"]))
            sessions[c["password"]] = c["login"];
    }

    // One request as the message gives it, its placeholders replaced: every
    // oracle but the read-back.
    Reply send(const std::string& text)
    {
        size_t eol = text.find('\n');
        std::string line = text.substr(0, eol);
        size_t blank = eol == std::string::npos ? eol : text.find("\n\n", eol);
        std::string head = eol == std::string::npos ? "" : text.substr(eol + 1, blank - eol - 1);
        std::string body = blank == std::string::npos ? "" : text.substr(blank + 2);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t space = line.find(' ');
        std::string method = line.substr(0, space);
        std::string target = space == std::string::npos ? "/api.php" : line.substr(space + 1);
        if (method.empty() || target.empty() || line.find('\r') != std::string::npos)
            return Reply();

        std::string headers;
        bool host = false, type = false;
        for (size_t at = 0; at < head.size();) {
            size_t end = head.find('\n', at);
            std::string h = head.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? head.size() : end + 1;
            if (!h.empty() && h.back() == '\r')
                h.pop_back();
            if (headers.empty())
                h = trimmed(h);   // folded into the request line otherwise
            if (h.empty() || h.find('\r') != std::string::npos)
                continue;
            std::string name = lower(trimmed(h.substr(0, h.find(':'))));
            if (name == "content-length" || name == "transfer-encoding" || name == "connection" || name == "expect")
                continue;
            host = host || name == "host";
            type = type || name == "content-type";
            headers += h + "\r\n";
        }
        bool post = strcasecmp(method.c_str(), "POST") == 0;
        bool get = strcasecmp(method.c_str(), "GET") == 0;
        // The message's lines first: one that begins with a blank continues
        // the line before it, which must not be one of the framing headers.
        std::string request = method + " " + target + " HTTP/1.1\r\n" + headers +
                              (host ? "" : "Host: 127.0.0.1\r\n") + "Connection: close\r\n";
        if (post && !type)
            request += "Content-Type: application/x-www-form-urlencoded\r\n";
        if (post || !body.empty())
            request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        request += "\r\n" + body;

        std::string path = routed_path(target);
        bool api = path == "/api.php" || path == "/login.php";
        std::string who = session_in(request);

        // What the administrator changes is not looked at (his user
        // commands ask for no right); what a user without the right does is.
        WebUser user;
        bool restricted = who != "admin" && userList.find(who, user) && !(user.permissions & PERM_CHANGE);
        bool watched = who.empty() || restricted;
        settle();
        State before = watched ? State::now() : State();
        std::string users = read_whole_file(platform_path(USERS_FILE));
        Reply r = parse_reply(exchange(request));
        r.path = path;
        r.who = who;
        settle();
        fuzz::reap_children();
        check_log();

        if (r.headers.count("content-type") && r.headers["content-type"].rfind("application/json", 0) == 0)
            check(StrictJson(r.body).oneObject(), "an answer that is not one JSON object", request + "\n->\n" + r.body);
        if (api && (get || post)) {
            check(r.status == 0 || r.status == 200 || protocol_refusal(r.status),
                  "the command API answered with another status", request + "\n-> " + std::to_string(r.status));
            if (r.status == 200) {
                check(StrictJson(r.body).oneObject(), "an answer that is not one JSON object",
                      request + "\n->\n" + r.body);
                r.json = parsed(r.body);
                check(json_member(r.json, "cmd", JSON_STRING) != nullptr, "an answer without its command",
                      request + "\n->\n" + r.body);
            }
        }
        // Only a session may read it, through any spelling of its path.
        check(!who.empty() || r.body.find(CONFIG_MARK) == std::string::npos, "the session's file shown without one",
              request);

        State after = watched ? State::now() : State();
        if (who.empty()) {
            std::string changed = differences(before, after, true);
            check(changed.empty(), "a request without a session changed something", request + "\n->\n" + changed);
        } else if (restricted) {
            // his own password is all he may change
            std::string changed = differences(before, after, false);
            if (changed == "file " + std::string(USERS_FILE) + "\n" &&
                without_password(users, who) == without_password(read_whole_file(platform_path(USERS_FILE)), who))
                changed.clear();
            check(changed.empty(), "a user without the right to change changed something",
                  request + "\n->\n" + changed);
        }
        keep_cookies(r);
        return r;
    }

    // A command as the page sends it, with admin's session unless told.
    JsonValue command(const JsonValue& json, const std::string& cookies = "")
    {
        // A read-back asks what was kept, not whether the input's wrong
        // guesses made this address wait (its session's check waits too).
        login_throttle_clear();
        std::string message = "POST /api.php\nCookie: " + (cookies.empty() ? cookies_of("admin") : cookies) +
                               "\n\njson=" + url_escape_path(json.toString(0));
        Reply r = send(message);
        check(r.status == 200, "a read-back not answered", message);
        return r.json;
    }

    JsonValue command(const char* cmd)
    {
        JsonValue j;
        j["cmd"].setString(cmd);
        return command(j);
    }

    JsonValue login(const std::string& name, const std::string& password)
    {
        JsonValue j;
        j["cmd"].setString("login");
        j["login"].setString(name);
        j["password"].setString(password);
        return command(j, "x=1");   // no session
    }

    void logs_in(const std::string& name, const std::string& password, const std::string& what)
    {
        JsonValue a = login(name, password);
        check(!a.find("error") && !a.find("error2"), "a stored password does not log in", what + a.toString(0));
    }

    const JsonValue* user_entry(const JsonValue& list, const std::string& name)
    {
        if (const JsonValue* l = json_member(list, "list", JSON_ARRAY))
            for (const JsonValue& u : l->items)
                if (const JsonValue* n = json_member(u, "login", JSON_STRING); n && n->text == name)
                    return &u;
        return nullptr;
    }

    static std::string text_of(const JsonValue* v) { return v && v->kind == JSON_STRING ? v->text : ""; }

    // What the command stored, read back through the API.
    void read_back(const JsonValue& request, const Reply& reply)
    {
        const std::string& who = reply.who;
        if (reply.json.find("error") || reply.json.find("error2"))
            return;
        const JsonValue* cmd = json_member(request, "cmd", JSON_STRING);
        if (!cmd)
            return;
        const std::string& c = cmd->text;
        std::string what = request.toString(0) + "\n";
        auto member = [&](const char* name, int kind) { return json_member(request, name, kind); };

        if (c == "setName" && member("name", JSON_STRING)) {
            JsonValue a = command("getName");
            check(text_of(a.find("name")) == answered(member("name", JSON_STRING)->text),
                  "the station name reads back otherwise",
                  what + a.toString(0));
        } else if (c == "adduser" || c == "chperm") {
            const JsonValue* name = member("login", JSON_STRING);
            const JsonValue* permissions = member("permissions", JSON_INTEGER);
            if (!name || !permissions)
                return;
            JsonValue list = command("userlist");
            const JsonValue* u = user_entry(list, answered(name->text));
            check(u && json_member(*u, "permissions", JSON_INTEGER) &&
                      json_member(*u, "permissions", JSON_INTEGER)->integer == permissions->integer,
                  "a user's permissions read back otherwise", what + list.toString(0));
            if (c == "adduser") {
                const JsonValue* comment = member("comment", JSON_STRING);
                check(comment && text_of(u->find("comment")) == answered(comment->text),
                      "a user's comment reads back otherwise",
                      what + list.toString(0));
                logs_in(name->text, text_of(request.find("password")), what);
            }
        } else if (c == "deluser" && member("login", JSON_STRING)) {
            JsonValue list = command("userlist");
            check(!user_entry(list, answered(member("login", JSON_STRING)->text)), "a deleted user is still listed",
                  what + list.toString(0));
        } else if (c == "chpass" && member("new", JSON_STRING) && !who.empty() && who != "?") {
            logs_in(who, member("new", JSON_STRING)->text, what);
        } else if (c == "login" && !reply.cookies.empty()) {
            JsonValue j;
            j["cmd"].setString("getName");
            JsonValue a = command(j, joined(reply.cookies));
            check(!a.find("error"), "a login's cookies make no session", what + joined(reply.cookies) + "\n" +
                  a.toString(0));
        } else if (c == "genComm") {
            read_back_settings(request, what);
        }
    }

    void read_back_settings(const JsonValue& request, const std::string& what)
    {
        JsonValue ask;
        ask["cmd"].setString("genComm");
        for (const char* key : {"getSettings", "get_ssh_keys", "geteth2", "getUserList"})
            ask[key] = json_int(1);
        JsonValue a;
        bool asked = false;
        auto answer = [&]() -> const JsonValue& {
            if (!asked)
                a = command(ask);
            asked = true;
            return a;
        };
        for (size_t k = 0; k < genCommKeyCount; k++) {
            const GenCommKey& key = genCommKeys[k];
            const JsonValue* value = request.find(key.name);
            if (!value)
                continue;
            if (key.run == settings_set) {
                std::string expected = value->kind == JSON_STRING ? answered(value->text) : "";
                check(text_of(answer().find(key.name)) == expected, "a setting reads back otherwise",
                      what + answer().toString(0));
            } else if (key.run == eth2_set) {
                // the relay runs, and shows its server, only while eth2 has an address
                const JsonValue* eth2 = answer().find("geteth2");
                bool relay = eth2 && !text_of(eth2->find("ipaddr")).empty();
                for (const char* field : {"ipaddr", "netmask", "server_addr"})
                    if (const JsonValue* set = json_member(*value, field, JSON_STRING); set && (relay || field[0] != 's'))
                        check(eth2 && text_of(eth2->find(field)) == answered(set->text), "eth2 reads back otherwise",
                              what + answer().toString(0));
            } else if (std::string(key.name) == "ssh_keys" && value->kind == JSON_STRING) {
                check(text_of(answer().find("ssh_keys")) == answered(value->text), "the SSH keys read back otherwise",
                      what + answer().toString(0));
            } else if (key.run == sip_user_add && !request.find("delSipUser")) {
                bool found = false;
                if (const JsonValue* list = json_member(answer(), "userList", JSON_ARRAY))
                    for (const JsonValue& u : list->items)
                        found = found || u.toString(0) == answered(*value).toString(0);
                check(found, "an added SIP user is not listed", what + answer().toString(0));
            } else if (key.run == sip_user_delete && value->kind == JSON_STRING) {
                if (const JsonValue* list = json_member(answer(), "userList", JSON_ARRAY))
                    for (const JsonValue& u : list->items)
                        check(text_of(u.find("n")) != answered(value->text), "a deleted SIP user is still listed",
                              what + answer().toString(0));
            }
        }
    }

    // The command the server saw, when the request leaves no doubt about it:
    // one "json" field of the form type, written without escapes.
    static bool plain_command(const std::string& message, JsonValue& out)
    {
        size_t eol = message.find('\n');
        std::string line = message.substr(0, eol);
        size_t blank = message.find("\n\n");
        if (line.rfind("POST ", 0) != 0 || blank == std::string::npos ||
            lower(message.substr(0, blank)).find("content-type") != std::string::npos)
            return false;
        std::string body = message.substr(blank + 2);
        std::string json;
        int fields = 0;
        for (size_t at = 0; at <= body.size();) {
            size_t end = body.find('&', at);
            std::string field = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (field.rfind("json=", 0) == 0 || field == "json") {
                fields++;
                json = field.size() > 5 ? field.substr(5) : "";
            }
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        if (fields != 1 || json.empty() || json.find_first_of("%+") != std::string::npos)
            return false;
        MemDataSource source(json.c_str());
        return out.parse(source) && out.kind == JSON_HASH;
    }

    void message(std::string text)
    {
        fuzz::replace_all(&text, "$ADMIN", cookies_of("admin"));
        fuzz::replace_all(&text, "$BOB", cookies_of("bob"));
        fuzz::replace_all(&text, "$JAR", joined(jar));
        Reply r = send(text);
        JsonValue request;
        if (r.status != 200 || (r.path != "/api.php" && r.path != "/login.php") || !plain_command(text, request))
            return;
        const JsonValue* cmd = json_member(request, "cmd", JSON_STRING);
        // refused before it was read, it names none
        std::string named = text_of(r.json.find("cmd"));
        check(!cmd || named == answered(cmd->text) || (named.empty() && r.json.find("error")),
              "an answer names another command",
              text + "\n->\n" + r.body);
        read_back(request, r);
    }
};

void fresh()
{
    settle();
    fuzz::clear_root();
    const std::string root = platform_root();
    std::filesystem::create_directories(root + "/www/css");
    std::filesystem::create_directories(root + "/tmp/ssl");
    std::filesystem::create_directories(root + "/etc/config");
    std::filesystem::create_directories(root + "/usr/share/linegw");
    auto spill = [&](const std::string& name, const std::string& text) {
        FILE* f = fopen((root + name).c_str(), "w");
        check(f != nullptr, "cannot write the fixture", name);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    };
    spill("/www/index.html", "<html><body>index</body></html>\n");
    spill("/www/config.js", CONFIG_MARK);
    spill("/www/css/text.css", "body { color: black; }\n");
    spill("/www/css/text.css.gz", "not really gzip\n");
    spill(USERS_FILE, USERS);
    userList.clear();
    userList.load();
    login_throttle_clear();   // an input's guesses must not slow the next input's logins
    fuzz::reset_management(true);
    check_log();
    inputLog.clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_netns("web_api_fuzz");
    log_set_sink(capture);
    log_level.store(7);
    fuzz::scratch_root("web-api-fuzz");
    fuzz::RecordingBoard::install();
    fuzz::make_event_queue();
    poller_set_sleep([](int) {});
    board_commands_set_wait([] {});
    var_table_init();
    fresh();
    start_http_server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fresh();
    Harness h;
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (int i = 0; i < 8 && start <= input.size(); ++i) {
        size_t end = input.find("~~~", start);
        h.message(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 3;
    }
    return 0;
}
