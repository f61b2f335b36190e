/*
 * Turns request paths into the forms the server uses for routing, HTML output and links. A path is
 * rebuilt segment by segment, text is escaped character by character, and a path is
 * percent-encoded byte by byte.
 */
#include "web/url_path.h"

std::string normalise_url_path(const std::string& url)
{
    std::string out;
    size_t i = 0;
    // Each pass takes the text up to the next "/". For "/a//./b/" the segments are "", "a", "",
    // ".", "b" and "", and out becomes "/a/b". A path without a leading "/", such as "a", still
    // gives "/a".
    while (i < url.size()) {
        size_t end = url.find('/', i);
        if (end == std::string::npos)
            end = url.size();
        std::string segment = url.substr(i, end - i);
        if (!segment.empty() && segment != ".")
            out += "/" + segment;
        i = end + 1;
    }
    return out.empty() ? "/" : out;
}

std::string html_escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string url_escape_path(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += char(c);
        } else {
            out += '%';
            // The high nibble comes first, then the low one, so the byte 0x20 becomes "%20".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
