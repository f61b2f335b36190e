/*
 * Builds the small HTML and script pieces that the streamed management pages send. script_call
 * wraps a call on the top window, and the escaping functions turn arbitrary text into a
 * single-quoted JavaScript string. page_session checks a page request's origin and session before
 * returning who made it. streamed_response and queue_html give the pages' callback responses a
 * common block size, content type and status.
 */
#include "web/page_script.h"

#include "web/session.h"
#include "web/web_server.h"

const std::string pageHead = std::string("<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>") +
                             "    <meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">" +
                             "    <link rel=\"stylesheet\" type=\"text/css\" href=\"text.css\">" +
                             "    <title>opkg update result</title>" + "    <style>" + std::string(913, ' ') +
                             "</style></head><body><pre>\n";

const std::string pageTail = "</pre><script language=\"javascript\" type=\"text/javascript\">\n<!--\n"
                             "window.top.window.stopUpdate();\n-->\n</script></body></html>";

namespace {

constexpr size_t BODY_BLOCK = 32768;

void escape_into(std::string& out, const std::string& text, size_t from, size_t to)
{
    static const char hex[] = "0123456789abcdef";
    for (size_t i = from; i < to; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A backslash or quote would end or alter a single-quoted string, so each gets a backslash
        // before it.
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += char(c);
        } else if (c == '<' || c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
}

}  // namespace

std::string script_call(const std::string& call)
{
    return "<script language=\"javascript\" type=\"text/javascript\">\n<!--\nwindow.top.window." + call +
           ";\n-->\n</script>\n";
}

std::string js_escape(const std::string& text)
{
    std::string out;
    escape_into(out, text, 0, text.size());
    return out;
}

std::string js_escape_output(const std::string& text)
{
    // Markup is escaped first so the text shows literally in the page, then each newline becomes
    // <br>: "a<b\nc" gives "a&lt;b<br>c".
    std::string html;
    for (char c : text) {
        switch (c) {
        case '&': html += "&amp;"; break;
        case '<': html += "&lt;"; break;
        case '>': html += "&gt;"; break;
        default: html += c; break;
        }
    }
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t nl = html.find('\n', start);
        escape_into(out, html, start, nl == std::string::npos ? html.size() : nl);
        if (nl == std::string::npos)
            return out;
        out += "<br>";
        start = nl + 1;
    }
}

bool page_session(MHD_Connection* connection, ConnectionInfo& info, PageUser& user)
{
    // A page of another site must not make the browser run these with the
    // administrator's cookies.
    if (!same_origin_request(connection))
        return false;
    JsonValue request, response;
    request["cmd"].setString("");
    // the check re-issues old cookies into the map; the pages never send them
    ConnectionInfo scratch;
    scratch.cookies = info.cookies;
    scratch.client = info.client;
    if (!check_session(scratch, request, response))
        return false;
    user.name = json_member(request, "_USERNAME", JSON_STRING)->text;
    user.permissions = json_member(request, "_PERMISSIONS", JSON_INTEGER)->integer;
    user.address = client_address_text(connection);
    return true;
}

MHD_Response* streamed_response(MHD_ContentReaderCallback reader, void* cls, MHD_ContentReaderFreeCallback done)
{
    // With an unknown size, microhttpd sends the body chunked and asks the reader for at most
    // BODY_BLOCK bytes per call.
    return MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, BODY_BLOCK, reader, cls, done);
}

MHD_Result queue_html(MHD_Connection* connection, MHD_Response* response)
{
    MHD_add_response_header(response, "Content-Type", "text/html; charset=utf-8");
    MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    // Queuing takes its own reference, so destroying ours here leaves the response alive until it
    // is sent.
    MHD_destroy_response(response);
    return result;
}

MHD_Result send_access_denied_page(MHD_Connection* connection)
{
    static const char body[] = "<html><body><h1>Access denied</h1></body></html>\r\n";
    // With MHD_RESPMEM_PERSISTENT, microhttpd uses the static buffer without copying or freeing
    // it.
    MHD_Response* r = MHD_create_response_from_buffer(sizeof body - 1, const_cast<char*>(body),
                                                      MHD_RESPMEM_PERSISTENT);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, "Content-Type", "text/html");
    MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return result;
}
