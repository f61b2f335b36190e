// The HDLC transport's segments and reassembly, as the media processor sees
// and hands them.
#include <gtest/gtest.h>

#include <vector>

#include "core/json_value.h"
#include "msp/wire/function_codes.h"
#include "msp/wire/msp_protocol.h"
#include "trunks/isdn/hdlc_transport.h"

namespace {

// Each byte is i*7+1 cut to eight bits, so neighbouring bytes differ. A segment that was joined
// out of order, or shifted by one, would then not compare equal to the frame.
std::vector<uint8_t> pattern(int n)
{
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        v[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 1);
    return v;
}

// One built segment as the test reads it back: the function code, the length byte, the length
// htdm_build_segment returned after padding, and how many frame bytes the segment carried.
struct Segment {
    uint16_t fc;
    int messageLength;   // the length byte
    int padded;
    int bytes;
};

// Builds segments from offset sent until the whole frame is covered, and checks each message's
// framing along the way. It appends the carried bytes to joined so the caller can compare them
// with the frame. The do-while means even an empty frame yields one segment.
std::vector<Segment> segments_of(const std::vector<uint8_t>& frame, std::vector<uint8_t>* joined)
{
    std::vector<Segment> out;
    int sent = 0;
    do {
        uint8_t m[HTDM_SEGMENT_BUFFER];
        int taken = 0;
        int padded = htdm_build_segment(m, frame.data(), static_cast<int>(frame.size()), sent, &taken);
        // The first segment also holds the frame header word at offset 8, so its payload starts at
        // 12. Later segments start their payload at 8.
        int header = sent == 0 ? 12 : 8;
        if (sent == 0) {
            EXPECT_EQ(msp_get_u32(m, 8), HTDM_FRAME_HEADER);
        }
        EXPECT_EQ(m[2], MSP_CLASS_COMMAND);
        EXPECT_EQ(m[3], MSP_TYPE_CHANNEL);
        // Every byte from the length byte up to the padded length must be zero. For example, a
        // 9-byte message padded to 12 leaves bytes 9 to 11 zero.
        for (int i = m[0]; i < padded; i++)
            EXPECT_EQ(m[i], 0) << "padding";
        joined->insert(joined->end(), m + header, m + header + taken);
        out.push_back({msp_message_fc(m), m[0], padded, taken});
        sent += taken;
    } while (sent < static_cast<int>(frame.size()));
    return out;
}

// A first segment holds at most 240 bytes and each later one 244, so every full message is 252
// bytes before padding. For example, 1020 splits as 240 + 3 × 244 + 48. Only the last segment
// carries FC_SYNCEOF.
TEST(HdlcSegments, FramesAreCutIntoSegmentsOfTheirSizes)
{
    struct {
        int size;
        std::vector<int> pieces;
    } cases[] = {
        {1, {1}},
        {240, {240}},
        {241, {240, 1}},
        {484, {240, 244}},
        {485, {240, 244, 1}},
        {1020, {240, 244, 244, 244, 48}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<uint8_t> frame = pattern(c.size), joined;
        std::vector<Segment> s = segments_of(frame, &joined);
        ASSERT_EQ(s.size(), c.pieces.size());
        for (size_t i = 0; i < s.size(); i++) {
            bool last = i + 1 == s.size();
            EXPECT_EQ(s[i].bytes, c.pieces[i]);
            EXPECT_EQ(s[i].fc, last ? FC_SYNCEOF : FC_SYNCDAT);
            EXPECT_EQ(s[i].messageLength, (i == 0 ? 12 : 8) + c.pieces[i]);
            EXPECT_EQ(s[i].padded, static_cast<int>(msp_round4(static_cast<size_t>(s[i].messageLength))));
        }
        EXPECT_EQ(joined, frame);
    }
    // The edge cases by their message lengths: 252 in one, then 9 sent as 12.
    std::vector<uint8_t> joined;
    // Here joined keeps growing across both calls and is never compared; only the lengths are
    // checked.
    EXPECT_EQ(segments_of(pattern(240), &joined)[0].messageLength, 252);
    std::vector<Segment> two = segments_of(pattern(241), &joined);
    EXPECT_EQ(two[1].messageLength, 9);
    EXPECT_EQ(two[1].padded, 12);
}

// Feeds pieces of a frame (the joined bytes, header included).
HtdmReassembler::Result feed(HtdmReassembler& r, const std::vector<uint8_t>& bytes, std::vector<int> pieces)
{
    HtdmReassembler::Result last = HtdmReassembler::PENDING;
    size_t at = 0;
    for (size_t i = 0; i < pieces.size(); i++) {
        size_t n = static_cast<size_t>(pieces[i]);
        // Only the last piece is flagged as ending the frame. Each add overwrites last, so only
        // the final result is returned, and PENDING is returned when pieces is empty.
        last = r.add(bytes.data() + at, static_cast<int>(n), i + 1 == pieces.size());
        at += n;
    }
    return last;
}

// Prepends a 4-byte header whose first byte is first. On success the reassembler reports a length
// that excludes these 4 bytes.
std::vector<uint8_t> with_header(int payload, uint8_t first = 5)
{
    std::vector<uint8_t> v = pattern(payload);
    v.insert(v.begin(), {first, 0, 0, 0});
    return v;
}

TEST(HdlcReassembly, GoodShortBadAndOversizeFrames)
{
    using R = HtdmReassembler;
    // size is the reassembler's buffer and minimum the total byte count at or below which a frame
    // is dropped. With minimum 4, 4 gathered bytes are dropped while 5 give a 1-byte payload. 4096
    // gathered bytes still fit a 4096 buffer, but 4097 overflow.
    struct {
        const char* what;
        int size, minimum;
        std::vector<uint8_t> bytes;
        std::vector<int> pieces;
        R::Result result;
        int payload;   // of a good frame
    } cases[] = {
        {"one piece", 4096, 4, with_header(100), {104}, R::GOOD, 100},
        {"pieces, header split", 4096, 4, with_header(500), {1, 247, 100, 3, 153}, R::GOOD, 500},
        {"exactly the minimum (PRI, TAP)", 4096, 4, with_header(0), {4}, R::DROPPED, 0},
        {"one byte more", 4096, 4, with_header(1), {5}, R::GOOD, 1},
        {"exactly the minimum (SS7)", 284, 6, with_header(2), {6}, R::DROPPED, 0},
        {"seven bytes (SS7)", 284, 6, with_header(3), {3, 4}, R::GOOD, 3},
        {"no header byte", 4096, 4, with_header(20, 0x0F), {24}, R::DROPPED, 0},
        {"nothing at all", 4096, 4, {}, {0}, R::DROPPED, 0},
        {"4097 gathered bytes", 4096, 4, with_header(4093), {247, 247, 3603}, R::OVERSIZE, 0},
        {"4096 gathered bytes", 4096, 4, with_header(4092), {247, 3849}, R::GOOD, 4092},
        {"a whole piece larger than the buffer", 1024, 4, with_header(1100), {1104}, R::OVERSIZE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buffer(static_cast<size_t>(c.size));
        R r(buffer.data(), c.size, c.minimum);
        ASSERT_EQ(feed(r, c.bytes, c.pieces), c.result);
        if (c.result == R::GOOD) {
            // r.frame points past the 4 header bytes, which is why the comparison starts at
            // begin() + 4.
            ASSERT_EQ(r.length, c.payload);
            EXPECT_TRUE(std::equal(c.bytes.begin() + 4, c.bytes.end(), r.frame));
        }
        // Once the frame's last piece is added, the fill is zero whatever the result: good,
        // dropped or oversize.
        EXPECT_EQ(r.fill(), 0);
        // Whatever came before, the next frame is gathered from an empty buffer.
        std::vector<uint8_t> next = with_header(30);
        ASSERT_EQ(feed(r, next, {10, 24}), R::GOOD);
        EXPECT_EQ(r.length, 30);
        EXPECT_TRUE(std::equal(next.begin() + 4, next.end(), r.frame));
    }
}

// Once a frame passes the buffer size, the reassembler discards every further piece of it until
// the piece flagged as last. That piece reports OVERSIZE, and the frame after it is gathered
// normally.
TEST(HdlcReassembly, PiecesAfterAnOversizeOneAreDroppedUntilTheFrameEnds)
{
    std::vector<uint8_t> buffer(284);
    HtdmReassembler r(buffer.data(), 284, 6);
    std::vector<uint8_t> big = with_header(400);
    EXPECT_EQ(r.add(big.data(), 200, false), HtdmReassembler::PENDING);
    EXPECT_EQ(r.add(big.data() + 200, 100, false), HtdmReassembler::PENDING);   // past 284: discarded
    EXPECT_EQ(r.add(big.data() + 300, 4, false), HtdmReassembler::PENDING);     // would fit, still dropped
    EXPECT_EQ(r.add(big.data() + 304, 100, true), HtdmReassembler::OVERSIZE);
    std::vector<uint8_t> good = with_header(10);
    EXPECT_EQ(r.add(good.data(), 14, true), HtdmReassembler::GOOD);
}

// The answer needs 44 bytes: a header with 1 at offset 8, then eight 32-bit counters from offset
// 12. Counter i holds 100 + i, so the expected text pairs txMsg with the first counter and crcErr
// with the eighth, and lists the keys sorted by name.
TEST(HdlcStatistics, AnswerBecomesTheEightCounters)
{
    std::vector<uint8_t> answer(44, 0);
    msp_put_u32(answer.data(), 8, 1);
    for (int i = 0; i < 8; i++)
        msp_put_u32(answer.data(), static_cast<size_t>(12 + 4 * i), static_cast<uint32_t>(100 + i));
    JsonValue stats;
    ASSERT_TRUE(htdm_statistics_from(answer.data(), 44, stats));
    EXPECT_EQ(stats.toString(0, 0),
              "{\"crcErr\":107,\"dropped\":105,\"rxBytes\":104,\"rxLenErr\":106,\"rxMsg\":103,\"txBytes\":101,"
              "\"txLenErr\":102,\"txMsg\":100}");
    // Conversion fails when the answer is one byte short of 44, or when offset 8 holds a value
    // other than 1.
    EXPECT_FALSE(htdm_statistics_from(answer.data(), 43, stats));
    msp_put_u32(answer.data(), 8, 2);
    EXPECT_FALSE(htdm_statistics_from(answer.data(), 44, stats));
}

TEST(HdlcAnswer, ValidityAndStatus)
{
    // The status comes from bytes 8 and 9, so 0x21 followed by 0x00 reads as 0x21. The answer is
    // invalid when only 9 bytes are passed, when the length byte is 9, or when the class is not
    // the response class.
    uint8_t ok[12] = {12, 0, MSP_CLASS_RESPONSE, 2, 0x03, 0x94, 0, 0, 0, 0};
    EXPECT_TRUE(htdm_answer(ok, 12).valid);
    EXPECT_EQ(htdm_answer(ok, 12).status, 0);
    uint8_t refused[12] = {12, 0, MSP_CLASS_RESPONSE, 2, 0x03, 0x94, 0, 0, 0x21, 0x00};
    EXPECT_EQ(htdm_answer(refused, 12).status, 0x21);
    EXPECT_FALSE(htdm_answer(ok, 9).valid);
    uint8_t shortLength[12] = {9, 0, MSP_CLASS_RESPONSE, 2};
    EXPECT_FALSE(htdm_answer(shortLength, 12).valid);
    uint8_t otherClass[12] = {12, 0, MSP_CLASS_INDICATION, 2};
    EXPECT_FALSE(htdm_answer(otherClass, 12).valid);
}

}  // namespace
