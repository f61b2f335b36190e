// HDLC frames over one E1 timeslot through the media processor, shared by
// the PRI D-channel, the SS7 signalling links and the TAP channel. The media
// processor does the framing and the frame check sequence; the daemon sends
// a frame as SYNCDAT segments and a last SYNCEOF, and gets the frames it
// receives as the same indications, whose joined bytes begin with a 4-byte
// frame header (5 for a good frame). Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "msp/msp_transaction.h"

class ComcertoChannel;
class JsonValue;

constexpr uint32_t HTDM_FRAME_HEADER = 5;
constexpr int HTDM_HEADER_SIZE = 4;
constexpr int HTDM_FIRST_SEGMENT = 240;   // frame bytes in a frame's first segment
constexpr int HTDM_SEGMENT = 244;         // in each later one
constexpr int HTDM_SEGMENT_BUFFER = 256;  // the largest segment message, padded
// An asynchronous segment's answer not heard of by then is given up.
constexpr int HTDM_ANSWER_TIMEOUT_MS = 800;

// The segment of a frame of total bytes that begins at byte sent: written
// into out as a whole message (header, frame header in the first segment,
// the bytes, zero padding), SYNCEOF when it carries the frame's last byte.
// Returns the padded length to send; *taken is the frame bytes it carries.
int htdm_build_segment(uint8_t (&out)[HTDM_SEGMENT_BUFFER], const uint8_t* frame, int total, int sent, int* taken);

// The answer to an asynchronous segment: valid is false for an answer too
// short or of another class; status is its status word (0 accepted).
struct HtdmAnswer {
    bool valid = false;
    uint16_t status = 0;
};
HtdmAnswer htdm_answer(const uint8_t* response, int length);

// HTDMOPT, the service configuration the SS7 links and the TAP channel send
// before they enable HDLC: the PassThru result.
int htdm_service_config(ComcertoChannel& channel);

// The link statistics: the query's answer made a hash of its eight counters
// ("txMsg" ... "crcErr"); false for an answer that is no usable one.
int htdm_query_statistics(ComcertoChannel& channel, uint8_t* response, int* length);
bool htdm_statistics_from(const uint8_t* response, int length, JsonValue& out);

// One frame being sent as asynchronous segments, one in flight at a time.
struct HtdmTransmitter {
    const uint8_t* frame = nullptr;   // the owner's buffer
    int total = 0;
    int sent = 0;
    int transaction = -1;             // the segment in flight, -1 none

    bool inFlight() const { return transaction >= 0; }
    bool done() const { return sent >= total; }
    // Sends the next segment with PassThruAsync: true when it went out (its
    // transaction is then in flight).
    bool sendNext(ComcertoChannel& channel, MspCompletionCallback callback, void* userData);
    // Forgets the segment in flight, cancelling it so that its answer never
    // reaches the owner.
    void cancel();
};

// Gathers the pieces of received frames into a fixed buffer of the owner.
// A frame must be longer than minimum bytes (header included) and begin
// with the good header; a frame that outgrows the buffer is discarded whole,
// its later pieces too, and the next frame starts from an empty buffer.
class HtdmReassembler {
public:
    enum Result {
        PENDING,    // more pieces of the frame to come
        OVERSIZE,   // the frame outgrew the buffer and was discarded
        DROPPED,    // too short or a bad header
        GOOD,       // frame and length hold the frame proper (after the header)
    };

    HtdmReassembler(uint8_t* buffer, int size, int minimum) : buffer_(buffer), size_(size), minimum_(minimum) {}

    Result add(const uint8_t* data, int length, bool last);

    // Of the last GOOD result: the frame proper and its length, and of every
    // completed frame its joined length, header included.
    const uint8_t* frame = nullptr;
    int length = 0;
    int joined = 0;
    int fill() const { return fill_; }

private:
    Result finish(const uint8_t* bytes, int total);

    uint8_t* buffer_;
    int size_;
    int minimum_;
    int fill_ = 0;
    bool discarding_ = false;
};
