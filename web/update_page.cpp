/*
 * Runs opkg for the update page and streams its output to the frame. handle_update_request checks
 * the session, the op and, for "upgrade", the right to change and the package names, then may
 * write a temporary opkg configuration whose feed addresses point at a given repository. The
 * spawned opkg's output pipe, its pid and that configuration belong to an UpdateProcessor:
 * libmicrohttpd pulls the page head, filtered output lines and the tail through readCallback, then
 * freeCallback deletes it, which closes the pipe, waits for opkg and removes the file.
 * ListProcessor turns each "a - b - c" line into an addToListUpgradable call and drops the rest.
 */
#include "web/update_page.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "core/log.h"
#include "core/pcre_re.h"
#include "platform/command.h"
#include "platform/paths.h"
#include "web/api.h"
#include "web/page_script.h"
#include "web/web_server.h"

namespace {

// The base of the feeds' addresses, up to the board's own directory.
const PcreRe& feed_base()
{
    static const PcreRe re("\\w+://.*/zr-40(?=/)");
    return re;
}

const std::string& field_of(ConnectionInfo& info, const char* name)
{
    // A static empty string, so an absent field still yields a valid reference.
    static const std::string none;
    auto it = info.fields.find(name);
    return it == info.fields.end() ? none : it->second;
}

// A repository address goes into one line of a configuration file.
bool repo_acceptable(const std::string& repo)
{
    // Spaces, control characters and DEL are refused; an empty address is accepted and means the
    // default configuration.
    for (unsigned char c : repo)
        if (c <= ' ' || c == 0x7f)
            return false;
    return true;
}

bool package_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '-';
}

// The temporary configuration for repo; "" when it cannot be made.
std::string make_opkg_config(const std::string& repo)
{
    std::string name = platform_path("/tmp/opkgtempXXXXXX");
    // mkostemp fills in the six X's of name in place.
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        LOG(LOGF_WEB, 3, "cannot create a temporary opkg configuration: %s", strerror(errno));
        return "";
    }
    std::ifstream in(platform_path("/etc/opkg/opkg.conf"));
    // When neither file opens, the text is empty and so is the written configuration.
    if (!in.is_open())
        in.open(platform_path("/etc/opkg.conf"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out = rewrite_opkg_config(text, repo);
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = write(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            LOG(LOGF_WEB, 3, "cannot write %s: %s", name.c_str(), strerror(errno));
            break;
        }
        done += size_t(n);
    }
    close(fd);
    return name;
}

}  // namespace

std::string rewrite_opkg_config(const std::string& text, const std::string& repo)
{
    // The rewrite syntax gives backslashes a meaning: the address is literal.
    std::string rewrite;
    for (char c : repo) {
        // Example: the repo text "a\b" becomes "a\\b" in the rewrite, so the Replace call puts
        // "a\b" back into the line.
        if (c == '\\')
            rewrite += '\\';
        rewrite += c;
    }
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // Each line is rewritten on its own; a last line without a newline gains one, so "x\ny"
        // becomes "x\ny\n" and "" stays "".
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        feed_base().Replace(rewrite, &line);
        out += line + "\n";
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return out;
}

bool split_package_names(const std::string& text, std::vector<std::string>& names)
{
    names.clear();
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            i++;
            continue;
        }
        size_t end = text.find(' ', i);
        if (end == std::string::npos)
            end = text.size();
        std::string name = text.substr(i, end - i);
        // A name starting with '-' would reach opkg as an option, so "foo -force" is refused as a
        // whole; runs of spaces are skipped, and an empty text gives no names and true.
        if (name[0] == '-')
            return false;
        for (char c : name)
            if (!package_char(c))
                return false;
        names.push_back(name);
        i = end;
    }
    return true;
}

UpdateProcessor::UpdateProcessor(int output, int child_, std::string tempConfig_)
    : child(child_), tempConfig(std::move(tempConfig_))
{
    if (output >= 0) {
        pipe = fdopen(output, "r");
        if (!pipe)
            close(output);
    }
}

UpdateProcessor::~UpdateProcessor()
{
    if (pipe)
        fclose(pipe);
    // The pipe is closed before the wait, so a child still writing gets an error rather than
    // blocking on a full pipe.
    if (child > 0)
        wait_child(child);
    if (!tempConfig.empty())
        unlink(tempConfig.c_str());
}

size_t UpdateProcessor::takePending(char* buffer, size_t max)
{
    // At most max bytes are handed out; the rest of the line waits for the next call.
    size_t n = std::min(max, pending.size());
    memcpy(buffer, pending.data(), n);
    pending.erase(0, n);
    return n;
}

ssize_t UpdateProcessor::read(uint64_t position, char* buffer, size_t max)
{
    // Once the tail is sent, -1 makes readCallback end the stream.
    if (end || max == 0)
        return -1;
    // Example: the head's 1167 bytes asked for in 1000-byte blocks come as 1000 bytes at position
    // 0, then 167 at position 1000.
    if (position < pageHead.size()) {
        size_t n = std::min(max, size_t(pageHead.size() - position));
        memcpy(buffer, pageHead.data() + position, n);
        return ssize_t(n);
    }
    // Whole lines, however small the blocks asked for.
    char* line = nullptr;
    size_t room = 0;
    // Lines are read until one passes the filter or the output ends; a line longer than max goes
    // out over several calls through pending.
    while (pending.empty() && pipe) {
        ssize_t n = getline(&line, &room, pipe);
        if (n <= 0)
            break;
        std::string text(line, size_t(n));
        if (filterLine(text))
            pending = std::move(text);
    }
    free(line);
    if (!pending.empty())
        return ssize_t(takePending(buffer, max));
    // The tail keeps its own offset, since the output before it is of no known length. Example:
    // 124 bytes asked for in 100-byte blocks come as 100, then 24, and set end.
    size_t n = std::min(max, size_t(pageTail.size() - tailPosition));
    memcpy(buffer, pageTail.data() + tailPosition, n);
    tailPosition += uint32_t(n);
    if (tailPosition >= pageTail.size())
        end = true;
    return ssize_t(n);
}

bool UpdateProcessor::filterLine(std::string& line)
{
    // Drops opkg's warnings about duplicate entries in its configuration.
    return line.find("opkg_conf_parse_file: Duplicate") == std::string::npos;
}

ssize_t UpdateProcessor::readCallback(void* cls, uint64_t position, char* buffer, size_t max)
{
    ssize_t n = static_cast<UpdateProcessor*>(cls)->read(position, buffer, max);
    // A negative result is passed on as end of stream.
    return n < 0 ? MHD_CONTENT_READER_END_OF_STREAM : n;
}

void UpdateProcessor::freeCallback(void* cls) { delete static_cast<UpdateProcessor*>(cls); }

bool ListProcessor::filterLine(std::string& line)
{
    // Example: "pkg - 1.0 - 1.1" gives the three arguments "pkg", "1.0" and "1.1"; the third may
    // itself hold " - ", and a line with fewer than two separators is dropped.
    std::string text = line.substr(0, line.find_first_of("\r\n"));
    size_t first = text.find(" - ");
    if (first == std::string::npos)
        return false;
    size_t second = text.find(" - ", first + 3);
    if (second == std::string::npos)
        return false;
    line = script_call("addToListUpgradable('" + js_escape(text.substr(0, first)) + "', '" +
                       js_escape(text.substr(first + 3, second - first - 3)) + "', '" +
                       js_escape(text.substr(second + 3)) + "')");
    return true;
}

MHD_Result handle_update_request(MHD_Connection* connection, ConnectionInfo& info)
{
    PageUser user;
    if (!page_session(connection, info, user))
        return send_access_denied_page(connection);
    const std::string& op = field_of(info, "op");
    // Any other op gets the error page with status 200.
    if (op != "update" && op != "list_upgradable" && op != "upgrade")
        return send_error_page(connection, 200);

    std::vector<std::string> argv{"opkg"};
    std::vector<std::string> env;
    std::vector<std::string> packages;
    if (op == "upgrade") {
        // Packages are installed as root: that changes the gateway.
        if ((user.permissions & PERM_CHANGE) == 0) {
            LOG(LOGF_WEB, 4, "'opkg upgrade' refused to %s from %s: no right to change the gateway",
                user.name.c_str(), user.address.c_str());
            return send_access_denied_page(connection);
        }
        // Names are checked only for "upgrade", the one op that passes them to opkg.
        if (!split_package_names(field_of(info, "pkgs"), packages)) {
            LOG(LOGF_WEB, 4, "'opkg upgrade' by %s from %s refused: \"pkgs\" holds more than package names",
                user.name.c_str(), user.address.c_str());
            return send_error_page(connection, 200);
        }
    }
    const std::string& repo = field_of(info, "repo");
    if (!repo_acceptable(repo)) {
        LOG(LOGF_WEB, 4, "opkg for %s from %s refused: the repository address holds blanks or controls",
            user.name.c_str(), user.address.c_str());
        return send_error_page(connection, 200);
    }
    std::string tempConfig;
    if (!repo.empty()) {
        tempConfig = make_opkg_config(repo);
        if (tempConfig.empty())
            return send_error_page(connection, 500);
        // "-f" and the file come before the subcommand.
        argv.insert(argv.end(), {"-f", tempConfig});
    }
    if (op == "upgrade") {
        LOG(LOGF_WEB, 6, "executing 'opkg upgrade' by %s from %s", user.name.c_str(), user.address.c_str());
        argv.push_back("upgrade");
        // "-force-defaults" is added only when /etc/opkg.conf exists.
        if (access(platform_path("/etc/opkg.conf").c_str(), F_OK) == 0)
            argv.push_back("-force-defaults");
        argv.insert(argv.end(), packages.begin(), packages.end());
        env.push_back("WEB_UPGRADE=1");
    } else {
        argv.push_back(op);
    }

    int output = -1;
    // opkg's error output is joined into the same pipe, so it is streamed too.
    int pid = spawn_reading("opkg", argv, env, ChildErrors::Joined, &output);
    if (pid < 0) {
        // No processor owns the file yet, so it is removed here.
        if (!tempConfig.empty())
            unlink(tempConfig.c_str());
        return send_error_page(connection, 500);
    }
    UpdateProcessor* processor = op == "list_upgradable" ? new ListProcessor(output, pid, tempConfig)
                                                         : new UpdateProcessor(output, pid, tempConfig);
    MHD_Response* response =
        streamed_response(UpdateProcessor::readCallback, processor, UpdateProcessor::freeCallback);
    if (!response) {
        // Deleting the processor closes the pipe, waits for opkg and removes the temporary file.
        delete processor;
        return MHD_NO;
    }
    return queue_html(connection, response);
}
