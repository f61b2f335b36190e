/*
 * Runs the management web server on libmicrohttpd: a daemon on port 80 and, when a certificate and
 * key are found, another on 443. Each daemon uses a thread per connection and a ConnectionGuard
 * that limits connections. access_handler is called several times per request. The first call
 * creates the ConnectionInfo and routes by the normalised path in first_call, later calls feed the
 * body to the post processor, and the last call queues a response prepared earlier or runs the
 * route's handler. request_completed frees the ConnectionInfo, and with it any upload files. The
 * route table is filled before the daemons start.
 */
#include "web/web_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include "core/log.h"
#include "core/mutex.h"
#include "platform/paths.h"
#include "proxy/repro_api.h"
#include "web/api.h"
#include "web/connection_guard.h"
#include "web/fd_io.h"
#include "web/ipk_install.h"
#include "web/logs_page.h"
#include "web/session.h"
#include "web/update_page.h"
#include "web/url_path.h"
#include "web/user_list.h"

namespace {

constexpr unsigned HTTP_PORT = 80;
constexpr unsigned HTTPS_PORT = 443;
// Stack size of each connection thread: 1 MiB.
constexpr size_t THREAD_STACK = 1024 * 1024;
// Seconds of idleness after which the library closes a connection.
constexpr unsigned CONNECTION_TIMEOUT = 180;
// Connections each daemon accepts at once, over all hosts.
constexpr unsigned CONNECTION_LIMIT = 70;
// Per host: an IPv4 address or an IPv6 /64.
constexpr unsigned PER_HOST_LIMIT = 15;
// A request's head must be in within this, however slowly it comes.
constexpr long HEAD_DEADLINE_S = 30;
// Bytes of ordinary form fields one request may post in all (1 MiB). Upload parts written to files
// are not counted.
constexpr uint64_t FORM_LIMIT = 1048576;
constexpr unsigned POST_BUFFER = 1024;
// GnuTLS's defaults less the versions before TLS 1.2, the floor of the SIP
// port's TLS too.
constexpr const char* TLS_PRIORITIES = "NORMAL:-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1";

std::mutex httpMutex;           // guards httpDaemon, httpGuard and the start sequence
MHD_Daemon* httpDaemon = nullptr;
std::unique_ptr<ConnectionGuard> httpGuard;
Mutex httpsMutex;               // guards httpsDaemon and httpsGuard
MHD_Daemon* httpsDaemon = nullptr;
std::unique_ptr<ConnectionGuard> httpsGuard;
// Filled by start_http_server before the daemons start, only read while
// they run (and by web_add_route, which tests call before the start).
std::map<std::string, Route> routeMap;

// A repeated cookie name keeps the last value. A null value is stored as an empty string.
MHD_Result cookie_iterator(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    if (key)
        static_cast<ConnectionInfo*>(cls)->cookies[key] = value ? value : "";
    return MHD_YES;
}

MHD_Result get_argument_iterator(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    if (key)
        static_cast<ConnectionInfo*>(cls)->fields[key] = value ? value : "";
    return MHD_YES;
}

// An upload is a pair of a file name and a descriptor. A descriptor of -1 was closed after a write
// error, but the file is still removed here.
void drop_upload(ConnectionInfo& info, const std::string& key)
{
    auto it = info.uploads.find(key);
    if (it == info.uploads.end())
        return;
    if (it->second.second >= 0)
        close(it->second.second);
    unlink(it->second.first.c_str());
    info.uploads.erase(it);
}

// A file upload's chunk: a part's first chunk makes a new file, created
// exclusively, which only this request knows.
void upload_chunk(ConnectionInfo& info, const std::string& key, const char* data, uint64_t offset, size_t size)
{
    if (offset == 0) {
        drop_upload(info, key);   // a second part of the same name replaces the first
        // The part name becomes a suffix after the six template characters, so mkostemps gets its
        // length plus one for the dot. For "ipk" the template ends in "XXXXXX.ipk" and 4 is
        // passed.
        std::string name = platform_path("/tmp/XXXXXX") + "." + key;
        int fd = mkostemps(name.data(), int(key.size() + 1), O_CLOEXEC | O_APPEND);
        if (fd < 0) {
            LOG(LOGF_WEB, 3, "cannot create an upload file for %s: %s", key.c_str(), strerror(errno));
            return;
        }
        info.uploads[key] = {name, fd};
        // The part's form field holds the temporary file's path, not the content.
        info.fields[key] = name;
    }
    auto it = info.uploads.find(key);
    if (it == info.uploads.end() || it->second.second < 0)
        return;
    if (!write_fully(it->second.second, data, size)) {
        LOG(LOGF_WEB, 3, "cannot write %s: %s", it->second.first.c_str(), strerror(errno));
        close(it->second.second);
        it->second.second = -1;   // the rest of this part is dropped
    }
}

MHD_Result post_iterator(void* cls, MHD_ValueKind, const char* key, const char*, const char*, const char*,
                         const char* data, uint64_t offset, size_t size)
{
    auto& info = *static_cast<ConnectionInfo*>(cls);
    // Empty chunks and data without a key are accepted and ignored.
    if (size == 0 || !key)
        return MHD_YES;
    // Only the "ipk" and "sig" parts of an upload route go to files. Every other field, on any
    // route, counts against FORM_LIMIT.
    if (info.upload && (strcmp(key, "ipk") == 0 || strcmp(key, "sig") == 0)) {
        upload_chunk(info, key, data, offset, size);
        return MHD_YES;
    }
    // The sum is checked before it is added, so a chunk that would cross FORM_LIMIT is refused
    // whole.
    if (info.postedBytes + uint64_t(size) > FORM_LIMIT)
        return MHD_NO;
    info.postedBytes += uint32_t(size);
    std::string& field = info.fields[key];
    // A chunk is appended only where the field's text ends. A later field of the same name,
    // starting again at offset 0, is dropped, and the first value is kept.
    if (offset == field.size())
        field.append(data, size);
    return MHD_YES;
}

MHD_Result queue_page(MHD_Connection* connection, unsigned status, const std::string& body, const char* type)
{
    // With MUST_COPY the library keeps its own copy of the body. The response is destroyed right
    // after queueing because the queue holds its own reference.
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, "Content-Type", type);
    MHD_Result result = MHD_queue_response(connection, status, r);
    MHD_destroy_response(r);
    return result;
}

MHD_Result first_call(MHD_Connection* connection, ConnectionInfo& info, const char* url, const char* method)
{
    // Only GET and POST are served, and method names are compared without regard to case.
    bool get = strcasecmp(method, "GET") == 0;
    if (!get && strcasecmp(method, "POST") != 0)
        return send_error_page(connection, 501);
    info.path = normalise_url_path(url ? url : "");
    if (info.path == "/")
        info.path = "/index.html";
    // "/config.js" is the only static file that needs a session. Its cookies are checked with an
    // empty command before the file is served.
    if (info.path == "/config.js") {
        collect_cookies(connection, info);
        JsonValue request, response;
        request["cmd"].setString("");
        if (!check_session(info, request, response))
            return send_error_page(connection, 403);
        return serve_static_file(connection, info);
    }
    auto route = routeMap.find(info.path);
    // Any path without a route is a static file, for GET and POST alike.
    if (route == routeMap.end())
        return serve_static_file(connection, info);
    // A GET to a route only collects its query arguments into fields; the handler runs on a later
    // call.
    if (get) {
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, get_argument_iterator, &info);
        return MHD_YES;
    }
    if (route->second.upload) {
        // Refused before a byte of the body is read or a file made.
        collect_cookies(connection, info);
        JsonValue request, response;
        request["cmd"].setString("");
        if (!same_origin_request(connection) || !check_session(info, request, response))
            return queue_page(connection, 200, route->second.refusal, "text/html; charset=utf-8");
        // From here on, post_iterator writes the "ipk" and "sig" parts to files.
        info.upload = true;
    }
    info.postProcessor = MHD_create_post_processor(connection, POST_BUFFER, post_iterator, &info);
    // Without a post processor (for example, for a body encoding the library does not parse) the
    // request ends.
    return info.postProcessor ? MHD_YES : MHD_NO;
}

MHD_Result access_handler(void*, MHD_Connection* connection, const char* url, const char* method, const char*,
                          const char* upload_data, size_t* upload_data_size, void** context)
{
    // The library keeps *context between the calls of one request, so null marks the first call,
    // when the head is in but no body has been read.
    auto* info = static_cast<ConnectionInfo*>(*context);
    if (!info) {
        info = new ConnectionInfo;
        *context = info;
        info->client = client_address_text(connection);
        ConnectionGuard::headReceived(connection);
        return first_call(connection, *info, url, method);
    }
    // The library passes each body chunk with a nonzero size and expects the size to be set to 0
    // once the chunk is consumed. The final call comes with size 0.
    if (*upload_data_size != 0) {
        size_t size = *upload_data_size;
        *upload_data_size = 0;
        // The body of a static file's request is read and ignored; form data
        // over the limit ends the request.
        if (info->postProcessor)
            return MHD_post_process(info->postProcessor, upload_data, size);
        return MHD_YES;
    }
    // A response a handler stored on an earlier call is queued now and released, and the handler
    // is not run again.
    if (info->response) {
        MHD_Result result = MHD_queue_response(connection, info->responseStatus, info->response);
        MHD_destroy_response(info->response);
        info->response = nullptr;
        return result;
    }
    // Cookies are collected here because first_call does so only for "/config.js" and upload
    // routes.
    collect_cookies(connection, *info);
    auto route = routeMap.find(info->path);
    // A route without a handler ends the connection.
    if (route == routeMap.end() || !route->second.handler)
        return MHD_NO;
    return route->second.handler(connection, *info);
}

void request_completed(void*, MHD_Connection* connection, void** context, MHD_RequestTerminationCode)
{
    // Runs once for each request that got a context, however it ended. The destructor removes any
    // uploads still left.
    delete static_cast<ConnectionInfo*>(*context);
    *context = nullptr;
    ConnectionGuard::requestEnded(connection);
}

// The guard must outlive the daemon.
MHD_Daemon* start_daemon(unsigned flags, unsigned port, const std::string* key, const std::string* cert,
                         ConnectionGuard* guard)
{
    // poll(), not select(): a descriptor past 1023 (the SIP transports may
    // hold many) cannot go into an fd_set, and the connection was dropped.
    flags |= MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_DUAL_STACK;
    // With a key, the daemon speaks TLS using the in-memory key and certificate. Both branches
    // install the same callbacks and limits.
    if (key)
        return MHD_start_daemon(flags | MHD_USE_TLS, uint16_t(port), ConnectionGuard::acceptPolicy, guard,
                                access_handler, nullptr,
                                MHD_OPTION_HTTPS_MEM_KEY, key->c_str(), MHD_OPTION_HTTPS_MEM_CERT, cert->c_str(),
                                MHD_OPTION_HTTPS_KEY_PASSWORD, TLS_KEY_PASSPHRASE,
                                MHD_OPTION_HTTPS_PRIORITIES, TLS_PRIORITIES,
                                MHD_OPTION_NOTIFY_COMPLETED, request_completed, nullptr,
                                MHD_OPTION_NOTIFY_CONNECTION, ConnectionGuard::notifyConnection, guard,
                                MHD_OPTION_THREAD_STACK_SIZE, THREAD_STACK, MHD_OPTION_CONNECTION_TIMEOUT,
                                CONNECTION_TIMEOUT, MHD_OPTION_CONNECTION_LIMIT, CONNECTION_LIMIT, MHD_OPTION_END);
    return MHD_start_daemon(flags, uint16_t(port), ConnectionGuard::acceptPolicy, guard, access_handler, nullptr,
                            MHD_OPTION_NOTIFY_COMPLETED, request_completed, nullptr,
                            MHD_OPTION_NOTIFY_CONNECTION, ConnectionGuard::notifyConnection, guard,
                            MHD_OPTION_THREAD_STACK_SIZE, THREAD_STACK, MHD_OPTION_CONNECTION_TIMEOUT,
                            CONNECTION_TIMEOUT, MHD_OPTION_CONNECTION_LIMIT, CONNECTION_LIMIT, MHD_OPTION_END);
}

// "host[:port]" or "[v6]:port" into a lower-case host and a port (dflt
// when none); false when it is neither.
bool split_host_port(const std::string& text, unsigned dflt, std::string& host, unsigned& port)
{
    size_t colon;
    // A bracketed IPv6 host keeps its brackets: "[::1]:8080" gives "[::1]" and 8080. Anything
    // after "]" other than ":" is refused.
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        host = text.substr(0, close + 1);
        colon = close + 1 < text.size() ? close + 1 : std::string::npos;
        if (colon != std::string::npos && text[colon] != ':')
            return false;
    } else {
        // Without brackets the first colon ends the host. A bare "fe80::1" therefore leaves ":1"
        // as the port text and is refused.
        colon = text.find(':');
        host = text.substr(0, colon);
    }
    if (host.empty())
        return false;
    for (char& c : host)
        c = char(tolower(static_cast<unsigned char>(c)));
    port = dflt;
    if (colon == std::string::npos)
        return true;
    std::string digits = text.substr(colon + 1);
    // With at most five digits, stoul can neither throw nor overflow.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = unsigned(std::stoul(digits));
    return true;
}

bool tls_connection(MHD_Connection* connection)
{
    // The library gives protocol information only for TLS connections, so a non-null result means
    // HTTPS.
    return MHD_get_connection_info(connection, MHD_CONNECTION_INFO_PROTOCOL) != nullptr;
}

}  // namespace

// Frees whatever a request left behind: an unqueued response, the post processor, and every upload
// file, each closed and unlinked.
ConnectionInfo::~ConnectionInfo()
{
    if (response)
        MHD_destroy_response(response);
    if (postProcessor)
        MHD_destroy_post_processor(postProcessor);
    while (!uploads.empty())
        drop_upload(*this, uploads.begin()->first);
}

// A second route for the same path replaces the first.
void web_add_route(const std::string& path, const Route& route) { routeMap[path] = route; }

void collect_cookies(MHD_Connection* connection, ConnectionInfo& info)
{
    MHD_get_connection_values(connection, MHD_COOKIE_KIND, cookie_iterator, &info);
}

MHD_Result send_error_page(MHD_Connection* connection, unsigned status)
{
    const char* body;
    switch (status) {
    case 403: body = "<html><body><h1>Forbidden</h1></body></html>\r\n"; break;
    case 404: body = "<html><body><h1>Document not found</h1></body></html>\r\n"; break;
    case 500: body = "<html><body><h1>Internal server error</h1></body></html>\r\n"; break;
    case 501: body = "<html><body><h1>Method not implemented</h1></body></html>\r\n"; break;
    default: body = "<html><body><h1>Error</h1></body></html>\r\n"; break;
    }
    return queue_page(connection, status, body, "text/html");
}

void set_content_type(MHD_Response* response, const std::string& url)
{
    static const struct {
        const char* extension;
        const char* type;
    } types[] = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".png", "image/png"},
        {".js", "application/javascript; charset=utf-8"},
    };
    const char* type = "application/octet-stream";
    // Only the text from the last dot is compared, with case: "a.min.js" is JavaScript, "x.PNG" is
    // octet-stream.
    size_t dot = url.rfind('.');
    if (dot != std::string::npos)
        for (const auto& t : types)
            if (url.compare(dot, std::string::npos, t.extension) == 0)
                type = t.type;
    MHD_add_response_header(response, "Content-Type", type);
}

std::string client_address_text(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* ci = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!ci || !ci->client_addr)
        return "[unknown]";
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr* sa = ci->client_addr;
    const char* ok = nullptr;
    if (sa->sa_family == AF_INET)
        ok = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    else if (sa->sa_family == AF_INET6)
        ok = inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
    if (!ok)
        return "[unknown]";
    return std::string("[") + text + "]";
}

// Empty both for a missing file and for an empty one. A read error ends the loop and keeps what
// was read so far.
std::string read_whole_file(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buffer, size_t(n));
    }
    close(fd);
    return out;
}

bool same_origin_request(MHD_Connection* connection)
{
    // A browser's "cross-site" mark refuses the request at once. A request without Origin passes,
    // and one with Origin but no Host is refused.
    const char* site = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Sec-Fetch-Site");
    if (site && strcasecmp(site, "cross-site") == 0)
        return false;
    const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
    if (!origin)
        return true;
    const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
    if (!host)
        return false;
    std::string o = origin;
    unsigned originDefault;
    if (strncasecmp(o.c_str(), "http://", 7) == 0) {
        o.erase(0, 7);
        originDefault = 80;
    } else if (strncasecmp(o.c_str(), "https://", 8) == 0) {
        o.erase(0, 8);
        originDefault = 443;
    } else {
        return false;   // "null" and other schemes
    }
    std::string originHost, hostHost;
    unsigned originPort, hostPort;
    return split_host_port(o, originDefault, originHost, originPort) &&
           split_host_port(host, tls_connection(connection) ? 443 : 80, hostHost, hostPort) &&
           originHost == hostHost && originPort == hostPort;
}

void start_http_server()
{
    std::lock_guard<std::mutex> lock(httpMutex);
    {
        MutexLock https(httpsMutex);
        // Both locks are taken, httpMutex before httpsMutex, the same order that
        // start_https_server follows when called below.
        if (httpDaemon || httpsDaemon)
            return;   // a second entry into standalone mode: the servers run
    }
    web_add_route("/api.php", Route{false, handle_api_request, ""});
    web_add_route("/login.php", Route{false, handle_api_request, ""});
    web_add_route("/logs.php", Route{false, handle_logs_request, ""});
    web_add_route("/update.php", Route{false, handle_update_request, ""});
    // Only the ipk install route takes uploads. Its refusal page answers a cross-site or
    // sessionless post.
    web_add_route("/ipkInstall.php", Route{true, handle_ipk_install, ipk_refusal_page()});
    userList.setPath(platform_path(USERS_FILE));
    // The users are loaded and the session secret made before any daemon can take a request.
    userList.load();
    make_session_secret();
    httpGuard = std::make_unique<ConnectionGuard>(PER_HOST_LIMIT, HEAD_DEADLINE_S);
    httpDaemon = start_daemon(0, HTTP_PORT, nullptr, nullptr, httpGuard.get());
    // A guard without a daemon is released. HTTPS is still tried when HTTP failed.
    if (!httpDaemon)
        httpGuard.reset();
    if (httpDaemon)
        LOG(LOGF_WEB, 6, "HTTP daemon started");
    else
        LOG(LOGF_WEB, 3, "cannot start HTTP daemon");
    // Called with httpMutex held, so the lock order here is httpMutex, then httpsMutex.
    start_https_server();
}

void stop_http_servers()
{
    {
        std::lock_guard<std::mutex> lock(httpMutex);
        if (httpDaemon) {
            MHD_stop_daemon(httpDaemon);
            httpDaemon = nullptr;
            // The guard is released after MHD_stop_daemon, which has ended the connections that
            // use it.
            httpGuard.reset();
        }
    }
    // HTTPS is stopped after httpMutex is released; stop_https_server takes only httpsMutex.
    stop_https_server();
}

void start_https_server()
{
    MutexLock lock(httpsMutex);
    // The certificate and key are read again on every call, so a new start of HTTPS picks up
    // changed files.
    std::string cert = read_whole_file(platform_path("/tmp/ssl/sslcert"));
    std::string key = read_whole_file(platform_path("/tmp/ssl/sslkey"));
    if (!cert.empty() && !key.empty()) {
        // A second start while the daemon runs only logs. A missing or empty file leaves HTTPS
        // off.
        if (httpsDaemon)
            LOG(LOGF_WEB, 3, "HTTPS IPv4 daemon already started");
        else {
            httpsGuard = std::make_unique<ConnectionGuard>(PER_HOST_LIMIT, HEAD_DEADLINE_S);
            httpsDaemon = start_daemon(0, HTTPS_PORT, &key, &cert, httpsGuard.get());
            if (!httpsDaemon)
                httpsGuard.reset();
        }
    }
    // The success line is logged also when the daemon was already running.
    if (httpsDaemon)
        LOG(LOGF_WEB, 6, "HTTPS IPv4 daemon started");
    else
        LOG(LOGF_WEB, 3, "cannot start HTTPS IPv4 daemon");
}

void stop_https_server()
{
    MutexLock lock(httpsMutex);
    // Does nothing when HTTPS never started or is already stopped.
    if (httpsDaemon) {
        MHD_stop_daemon(httpsDaemon);
        httpsDaemon = nullptr;
        httpsGuard.reset();
    }
}
