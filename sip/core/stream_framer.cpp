#include "sip/core/stream_framer.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace sipcore {

namespace {

// End of the header block (after the blank line), or npos.
size_t header_end(const char* d, size_t len)
{
    // line by line: memchr is quicker than memmem's general search
    for (size_t i = 1; i + 2 < len;) {
        const void* lf = memchr(d + i, '\n', len - i - 2);
        if (!lf)
            break;
        i = static_cast<size_t>(static_cast<const char*>(lf) - d);
        if (d[i - 1] == '\r' && d[i + 1] == '\r' && d[i + 2] == '\n')
            return i + 3;
        ++i;
    }
    return std::string::npos;
}

}  // namespace

long header_content_length(const char* h, size_t len)
{
    long found = -1;
    size_t i = 0;
    while (i < len) {
        const void* nl = memchr(h + i, '\n', len - i);
        size_t eol = nl ? static_cast<size_t>(static_cast<const char*>(nl) - h) : len;
        size_t n = eol - i;
        const char* line = h + i;
        size_t name_len = 0;
        if (n >= 14 && (line[0] == 'C' || line[0] == 'c') && strncasecmp(line, "Content-Length", 14) == 0)
            name_len = 14;
        else if (n >= 1 && (line[0] == 'l' || line[0] == 'L') && (n == 1 || line[1] == ':' || line[1] == ' ' || line[1] == '\t'))
            name_len = 1;
        if (name_len) {
            size_t p = name_len;
            while (p < n && (line[p] == ' ' || line[p] == '\t'))
                ++p;
            if (p < n && line[p] == ':') {
                ++p;
                while (p < n && (line[p] == ' ' || line[p] == '\t'))
                    ++p;
                long v = 0;
                size_t digits = 0;
                while (p < n && isdigit(static_cast<unsigned char>(line[p]))) {
                    if (v > 100000000)
                        return -2;
                    v = v * 10 + (line[p] - '0');
                    ++p;
                    ++digits;
                }
                while (p < n && (line[p] == ' ' || line[p] == '\t' || line[p] == '\r'))
                    ++p;
                if (digits == 0 || p != n)
                    return -2;
                if (found >= 0 && found != v)
                    return -2;
                found = v;
            }
        }
        i = eol + 1;
    }
    return found;
}

StreamFramer::Result StreamFramer::next(std::string* out)
{
    // Between messages, each CRLFCRLF is one ping however it was cut into
    // reads; other CRs and LFs (pongs, stray line ends) are dropped.
    static const char ping[] = "\r\n\r\n";
    while (!buf.empty() && (buf[0] == '\r' || buf[0] == '\n')) {
        if (buf.compare(0, 4, ping) == 0) {
            buf.erase(0, 4);
            return Result::KeepAlive;
        }
        if (buf.size() < 4 && buf.compare(0, buf.size(), ping, buf.size()) == 0)
            return Result::NeedMore;
        buf.erase(0, 1);
    }
    if (buf.empty())
        return Result::NeedMore;
    size_t end = header_end(buf.data(), buf.size());
    if (end == std::string::npos)
        return buf.size() > max ? Result::Error : Result::NeedMore;
    long cl = header_content_length(buf.data(), end);
    if (cl < 0 || end + static_cast<size_t>(cl) > max)
        return Result::Error;
    if (buf.size() < end + static_cast<size_t>(cl))
        return Result::NeedMore;
    out->assign(buf, 0, end + cl);
    buf.erase(0, end + cl);
    return Result::Message;
}

}  // namespace sipcore
