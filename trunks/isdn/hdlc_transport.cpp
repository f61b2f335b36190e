/*
 * Builds and reads the media processor messages that carry HDLC frames: a frame's segments, the
 * answer to a segment, the service configuration and the statistics query. HtdmTransmitter sends
 * one segment per PassThruAsync and advances only when the segment went out, so its owner calls
 * sendNext again from the completion callback until done(). HtdmReassembler copies received pieces
 * into the owner's buffer until the last one, except a frame that arrives in one piece, which is
 * checked where it lies.
 */
#include "trunks/isdn/hdlc_transport.h"

#include <algorithm>
#include <cstring>

#include "channel/comcerto_channel.h"
#include "core/json_value.h"
#include "msp/wire/function_codes.h"
#include "msp/wire/msp_protocol.h"

namespace {

constexpr uint16_t FC_HTDM_SERVICE_CONFIG = 0x9350;
constexpr int STATISTICS_ANSWER = 44;
const char* const statistics_names[8] = {"txMsg", "txBytes", "txLenErr", "rxMsg",
                                         "rxBytes", "dropped", "rxLenErr", "crcErr"};

}  // namespace

int htdm_build_segment(uint8_t (&out)[HTDM_SEGMENT_BUFFER], const uint8_t* frame, int total, int sent, int* taken)
{
    bool first = sent == 0;
    int room = first ? HTDM_FIRST_SEGMENT : HTDM_SEGMENT;
    // For example a 500-byte frame goes as 240, 244 and 16 bytes, the third as SYNCEOF. The max
    // keeps n at zero when sent is past total, and a zero total gives one SYNCEOF holding only the
    // frame header.
    int n = std::max(0, std::min(total - sent, room));
    bool last = sent + n >= total;
    int header = static_cast<int>(MSP_HEADER_SIZE) + (first ? HTDM_HEADER_SIZE : 0);
    int length = header + n;
    memset(out, 0, sizeof out);
    // The length byte holds the unpadded length; the caller sends the padded length returned
    // below.
    out[0] = static_cast<uint8_t>(length);
    out[2] = MSP_CLASS_COMMAND;
    out[3] = MSP_TYPE_CHANNEL;
    msp_put_u16(out, 4, last ? FC_SYNCEOF : FC_SYNCDAT);
    if (first)
        msp_put_u32(out, MSP_HEADER_SIZE, HTDM_FRAME_HEADER);
    if (n > 0)
        memcpy(out + header, frame + sent, static_cast<size_t>(n));
    *taken = n;
    return static_cast<int>(msp_round4(static_cast<size_t>(length)));
}

HtdmAnswer htdm_answer(const uint8_t* response, int length)
{
    HtdmAnswer a;
    // The status word is read whenever there are 10 bytes, even when the answer is not valid.
    a.valid = response && length >= 10 && response[0] > 9 && response[2] == MSP_CLASS_RESPONSE;
    if (response && length >= 10)
        a.status = msp_get_u16(response, 8);
    return a;
}

int htdm_service_config(ComcertoChannel& channel)
{
    uint8_t m[16] = {};
    m[0] = 14;
    m[2] = MSP_CLASS_COMMAND;
    m[3] = MSP_TYPE_CHANNEL;
    msp_put_u16(m, 4, FC_HTDM_SERVICE_CONFIG);
    msp_put_u16(m, 8, 22);
    msp_put_u16(m, 10, 1);
    msp_put_u16(m, 12, 1024);
    // The answer is read into this buffer and dropped; only the PassThru result is returned.
    uint8_t response[64];
    int length = sizeof response;
    return channel.PassThru(m, sizeof m, response, &length);
}

int htdm_query_statistics(ComcertoChannel& channel, uint8_t* response, int* length)
{
    uint8_t m[8] = {8, 0, MSP_CLASS_MANAGEMENT, MSP_TYPE_MANAGEMENT, 0, 0, 0, 0};
    return channel.PassThru(m, sizeof m, response, length);
}

bool htdm_statistics_from(const uint8_t* response, int length, JsonValue& out)
{
    // Eight 32-bit counters at offsets 12 through 43 need at least 44 bytes; out is untouched when
    // false is returned.
    if (!response || length < STATISTICS_ANSWER || msp_get_u32(response, 8) != 1)
        return false;
    out = JsonValue();
    out.kind = JSON_HASH;
    for (int i = 0; i < 8; i++) {
        JsonValue& v = out[statistics_names[i]];
        v.kind = JSON_INTEGER;
        v.integer = static_cast<int32_t>(msp_get_u32(response, static_cast<size_t>(12 + 4 * i)));
    }
    return true;
}

bool HtdmTransmitter::sendNext(ComcertoChannel& channel, MspCompletionCallback callback, void* userData)
{
    uint8_t segment[HTDM_SEGMENT_BUFFER];
    int taken = 0;
    int length = htdm_build_segment(segment, frame, total, sent, &taken);
    int id = channel.PassThruAsync(segment, length, callback, userData);
    // sent is not advanced on failure, so a later sendNext sends the same segment again.
    if (id < 0) {
        transaction = -1;
        return false;
    }
    transaction = id;
    sent += taken;
    return true;
}

void HtdmTransmitter::cancel()
{
    if (transaction >= 0)
        comcerto_cancel_transaction(static_cast<uint32_t>(transaction));
    transaction = -1;
}

HtdmReassembler::Result HtdmReassembler::finish(const uint8_t* bytes, int total)
{
    // Clearing fill_ here makes the next frame start from an empty buffer, whatever the result.
    fill_ = 0;
    joined = total;
    frame = nullptr;
    length = 0;
    // Only the first byte of the 4-byte header is compared with the good value.
    if (total <= minimum_ || bytes[0] != HTDM_FRAME_HEADER)
        return DROPPED;
    frame = bytes + HTDM_HEADER_SIZE;
    length = total - HTDM_HEADER_SIZE;
    return GOOD;
}

HtdmReassembler::Result HtdmReassembler::add(const uint8_t* data, int length_, bool last)
{
    if (length_ < 0)
        length_ = 0;
    // Once discarding, later pieces are ignored until the frame's last piece, which resets the
    // state and reports OVERSIZE.
    if (!discarding_ && (length_ > size_ - fill_)) {
        // Whole or in pieces, a frame larger than the buffer is refused.
        discarding_ = true;
        fill_ = 0;
    }
    if (discarding_) {
        if (!last)
            return PENDING;
        discarding_ = false;
        fill_ = 0;
        joined = 0;
        return OVERSIZE;
    }
    // A frame in one piece is not copied: frame then points into the caller's data, not the
    // buffer.
    if (fill_ == 0 && last)
        return finish(data, length_);
    if (length_ > 0)
        memcpy(buffer_ + fill_, data, static_cast<size_t>(length_));
    fill_ += length_;
    if (!last)
        return PENDING;
    return finish(buffer_, fill_);
}
