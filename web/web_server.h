// The management web server: plain HTTP on port 80 and HTTPS on port 443
// (only with the TLS files), one thread per connection. Static files come
// from "/www/", "/config.js" only with a valid session, and the dynamic
// routes from the route map.
#pragma once

#include <cstdint>
#include <map>
#include <microhttpd.h>
#include <string>
#include <vector>

// The state of one request, from the access handler's first call until
// libmicrohttpd completes the request. Used by the request's thread only.
class ConnectionInfo {
public:
    ConnectionInfo() = default;
    ConnectionInfo(const ConnectionInfo&) = delete;
    ConnectionInfo& operator=(const ConnectionInfo&) = delete;
    // Frees an unqueued response and the post processor; closes and deletes
    // the upload files this request still owns.
    virtual ~ConnectionInfo();

    MHD_Response* response = nullptr;          // prepared, queued on the last call
    MHD_PostProcessor* postProcessor = nullptr;
    std::map<std::string, std::string> cookies;   // as received; the session check adds those to send
    std::map<std::string, std::string> fields;    // GET arguments, form fields, upload file names
    uint32_t postedBytes = 0;                  // form data accepted so far (uploads excluded)
    bool upload = false;                       // the route takes file uploads

    std::string path;                          // the URL, normalised
    std::string client;                        // client_address_text of the connection
    unsigned responseStatus = 200;             // of the prepared response
    // Upload files this request created, by field name, with their open
    // descriptors; a handler that keeps a file takes it out of here.
    std::map<std::string, std::pair<std::string, int>> uploads;
};

// A dynamic route. Handlers run once the whole request has been read.
struct Route {
    bool upload = false;
    MHD_Result (*handler)(MHD_Connection* connection, ConnectionInfo& info) = nullptr;
    // For an upload route: the page (status 200, text/html) that refuses a
    // request without a valid session or from another site, before a byte
    // of its body is read or a file made.
    std::string refusal;
};

// Idempotent: while a daemon runs, a second call changes nothing. Builds
// the route map, loads the users, makes the session secret, starts HTTP,
// then HTTPS. Called on the poller thread.
void start_http_server();
void stop_http_servers();
void start_https_server();
void stop_https_server();

// Enters or replaces a route; the routes of start_http_server are entered
// there, each time.
void web_add_route(const std::string& path, const Route& route);

// Queues the fixed page of the status as text/html; MHD_NO when the
// response cannot be made.
MHD_Result send_error_page(MHD_Connection* connection, unsigned status);
void set_content_type(MHD_Response* response, const std::string& url);
// "[address]" of the client, or "[unknown]".
std::string client_address_text(MHD_Connection* connection);
// The whole file, or "" when it cannot be opened. The path is taken as given.
std::string read_whole_file(const std::string& path);

// False when the request comes from a page of another site: an Origin
// whose host and port are not the Host header's, or Sec-Fetch-Site
// "cross-site". Requests with neither header (curl, scripts) pass.
bool same_origin_request(MHD_Connection* connection);

// Collects the request's cookies into info.cookies.
void collect_cookies(MHD_Connection* connection, ConnectionInfo& info);

// Static files (static_files.cpp): prepares or queues the answer for the
// normalised path; the result of the access handler's first call.
MHD_Result serve_static_file(MHD_Connection* connection, ConnectionInfo& info);
