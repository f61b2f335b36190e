/*
 * Cuts one whole message, one CRLFCRLF ping or one error at a time from the front of the bytes fed
 * in, and each result consumes what it reports. trim then gives back the capacity left over from a
 * large message.
 */
#include "sip/core/stream_framer.h"

#include "sip/core/framing.h"

namespace sipcore {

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
        // A short buffer that begins like CRLFCRLF, such as "\r\n", may be a ping cut across two
        // reads, so it waits for more bytes instead of being dropped byte by byte.
        if (buf.size() < 4 && buf.compare(0, buf.size(), ping, buf.size()) == 0)
            return Result::NeedMore;
        buf.erase(0, 1);
    }
    if (buf.empty())
        return Result::NeedMore;
    head_t head;
    if (!read_head(buf.data(), buf.size(), &head))
        return buf.size() > head_max ? Result::Error : Result::NeedMore;
    size_t end = head.end;
    long long cl = head.content_length;
    if (cl < 0) {
        out->assign(buf, 0, end);
        buf.clear();
        return Result::Error;
    }
    // The whole size is checked before the body arrives, so an oversized Content-Length fails at
    // once instead of being buffered first.
    if (end + static_cast<unsigned long long>(cl) > max)
        return Result::Error;
    if (buf.size() < end + static_cast<size_t>(cl))
        return Result::NeedMore;
    out->assign(buf, 0, end + static_cast<size_t>(cl));
    buf.erase(0, end + static_cast<size_t>(cl));
    return Result::Message;
}

void StreamFramer::trim()
{
    if (buf.empty())
        std::string().swap(buf);
    else if (buf.capacity() > 2 * buf.size() + 16384)
        buf.shrink_to_fit();
}

}  // namespace sipcore
