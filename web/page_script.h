// What the update and install pages share: they run in a frame of the
// management page and report through script blocks that call functions of
// its top window, and they serve only a logged-in user of the gateway's own
// pages.
#pragma once

#include <cstddef>
#include <microhttpd.h>
#include <string>

#include "core/json_value.h"

class ConnectionInfo;

// The head of the update page (1167 bytes) and its tail (124 bytes), which
// calls stopUpdate().
extern const std::string pageHead;
extern const std::string pageTail;

// "<script ...>\n<!--\nwindow.top.window." + call + ";\n-->\n</script>\n".
std::string script_call(const std::string& call);

// Text made safe inside a single-quoted script string: a backslash before
// every quote and backslash; "<" and control characters as \xNN escapes, so
// that no text can end the script block or the string.
std::string js_escape(const std::string& text);
// Command output for a script string that the page shows as HTML: each
// line's text as HTML text ("&", "<", ">" as entities; gpg names keys
// "<mail>"), then escaped as above, the lines joined by "<br>".
std::string js_escape_output(const std::string& text);

// Who asks for a page.
struct PageUser {
    std::string name;
    std::string address;   // "[address]"
    int permissions = 0;
};
// The session check of a page (a scratch request, cookies re-issued by the
// check are not sent): false for a request of another site or without a
// valid session.
bool page_session(MHD_Connection* connection, ConnectionInfo& info, PageUser& user);

// A streamed body of unknown size in 32 KiB blocks; null when it cannot be made.
MHD_Response* streamed_response(MHD_ContentReaderCallback reader, void* cls, MHD_ContentReaderFreeCallback done);
// Queues a response with status 200 and "text/html; charset=utf-8".
MHD_Result queue_html(MHD_Connection* connection, MHD_Response* response);

// The refusal of "/update.php" and "/logs.php": status 200, text/html,
// "<html><body><h1>Access denied</h1></body></html>\r\n".
MHD_Result send_access_denied_page(MHD_Connection* connection);
