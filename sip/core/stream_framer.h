// Cuts SIP messages out of a byte stream by Content-Length (TCP, TLS). A
// datagram's is WireText::scan's to cut.
#pragma once

#include <cstddef>
#include <string>

namespace sipcore {

class StreamFramer {
public:
    explicit StreamFramer(size_t max_message = 256 * 1024) : max(max_message) {}

    void feed(const char* data, size_t len) { buf.append(data, len); }
    enum class Result { Message, NeedMore, KeepAlive, Error };
    // Message: out holds one whole message. KeepAlive: a CRLFCRLF ping was
    // consumed. Error: the stream cannot be framed (no or bad Content-Length,
    // oversized); the connection should be closed. A head without a readable
    // Content-Length is left in out, to be answered first.
    Result next(std::string* out);
    size_t buffered() const { return buf.size(); }

private:
    std::string buf;
    size_t max;
};

}  // namespace sipcore
