// Cuts SIP messages out of a byte stream by Content-Length (TCP, TLS). A
// datagram's is WireText::scan's to cut.
#pragma once

#include <cstddef>
#include <string>

namespace sipcore {

class StreamFramer {
public:
    // max_head: an unfinished head longer than this is an error (0: max_message).
    explicit StreamFramer(size_t max_message = 256 * 1024, size_t max_head = 0)
        : max(max_message), head_max(max_head ? max_head : max_message) {}

    void feed(const char* data, size_t len) { buf.append(data, len); }
    enum class Result { Message, NeedMore, KeepAlive, Error };
    // Message: out holds one whole message. KeepAlive: a CRLFCRLF ping was
    // consumed. Error: the stream cannot be framed (no or bad Content-Length,
    // oversized); the connection should be closed. A head without a readable
    // Content-Length is left in out, to be answered first.
    Result next(std::string* out);
    size_t buffered() const { return buf.size(); }
    // What the buffer takes, and giving back what it took for a larger message.
    size_t held() const { return buf.capacity(); }
    void trim();

private:
    std::string buf;
    size_t max;
    size_t head_max;
};

}  // namespace sipcore
