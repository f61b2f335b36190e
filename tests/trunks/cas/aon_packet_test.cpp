// The AON packet of the decadic trunks: what the decoder makes of collected
// signals, how the collector marks gaps and closes its window, and the
// digits and category a caller is sent with.
#include <gtest/gtest.h>

#include "trunks/cas/aon_packet.h"

namespace {

// 0000301, category 1, as the far exchange repeats it: after the start "b"
// the category and the number backwards, "c" standing for its successor.
const std::string PACKET = "bc103c0c0";

TEST(AonPacketTest, DecodesOnlyWhatPassesEveryCheck)
{
    struct Case {
        const char* name;
        std::string raw;
        const char* number;
        const char* category;
    } cases[] = {
        {"three periods after a stray first signal", "5" + PACKET + PACKET + PACKET, "0000301", "1"},
        {"eleven characters: the period is just there", "0" + PACKET + "b", "0000301", "1"},
        {"caught in the middle of a period", "3c0c0" + PACKET + "bc1", "0000301", "1"},
        {"cut just after a repetition code", PACKET + "bc103c", "0000301", "1"},
        {"ten characters are too few", "0" + PACKET, "", ""},
        {"two equal neighbours", "0bc1003c0c0bc1003c0c0b", "", ""},
        {"the repetition code twice in a row", "0bcc03c0c0bcc03c0c0b", "", ""},
        {"a repetition code before the start", "0bc103c0cbbc103c0cb", "", ""},
        {"a start closer than a period", "0bc103c0bc103c0b", "", ""},
        {"a gap in the packet", "0bc10-3c0c0bc10-3c0c0b", "", ""},
        {"no start at all", "0c103c0c01c103c0c01", "", ""},
        {"no period of 9", "0bc103c0c01bc103c0c0", "", ""},
        {"a start only as the unused first character", "b12345678912", "", ""},
        // 5553210, category 1, as a 1IND far exchange sends it.
        {"ten characters, starting with b", "b101235c5b", "", ""},
        {"eleven characters, starting with b", "b101235c5b1", "5553210", "1"},
        {"begun inside a packet: back through 9 to 1", "535c5b10123", "5553210", "1"},
        {"a stray signal, then a period and a half", "3b101235c5b1012", "5553210", "1"},
        {"equal neighbours without the repetition code", "b10123555b1", "", ""},
        {"the repetition code twice, starting with b", "b101235cc5b1", "", ""},
        {"another signal where the period ends", "b101235c5b2", "", ""},
        {"a gap, starting with b", "b1012-5c5b1", "", ""},
        {"a start too soon after the last", "b1012b5c5b1", "", ""},
        {"no start in eleven signals", "12121212121", "", ""},
        {"cut after a repetition code, starting with b", "b101235c5b10123c", "5553210", "1"},
        {"category 7, alternating digits", "b70707070b7", "0707070", "7"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string number = "x", category = "x";
        aon_decode(k.raw, &number, &category);
        EXPECT_EQ(number, k.number);
        EXPECT_EQ(category, k.category);
    }
}

TEST(AonPacketTest, CollectorMarksGapsAndClosesItsWindow)
{
    AonCollector c;
    const uint32_t t0 = 4294960000u;   // the media processor's stamps wrap
    EXPECT_TRUE(c.add(13, t0));
    EXPECT_TRUE(c.add(14, t0 + 320));
    EXPECT_TRUE(c.add(1, t0 + 320 + 479));          // no gap yet
    EXPECT_TRUE(c.add(0, t0 + 320 + 479 + 480));    // a gap
    EXPECT_EQ(c.raw, "bc1-0");
    EXPECT_TRUE(c.add(11, t0 + 9000));              // the window's last tick
    EXPECT_FALSE(c.add(10, t0 + 9001));
    EXPECT_EQ(c.raw, "bc1-0-#*");
    c.clear();
    EXPECT_TRUE(c.add(15, 7));
    EXPECT_TRUE(c.add(16, 8));                      // no signal 0-15
    EXPECT_EQ(c.raw, "d?");
}

TEST(AonPacketTest, SentNumberIsSevenDigitsAndTheCategoryOneDigit)
{
    struct Case {
        const char* caller;
        const char* fill;
        const char* number;
    } cases[] = {
        {"123456789", "0000000", "3456789"},   // nine digits: the last seven
        {"12345", "7654321", "7612345"},       // five: two of the fill first
        {"+7 (495) 12", "0000000", "0749512"}, // what is no digit is left out
        {"", "0000000", "0000000"},
        {"12345", "9", "912345"},              // a short fill gives what it has
    };
    for (const Case& k : cases)
        EXPECT_EQ(aon_number(k.caller, k.fill), k.number) << k.caller;
    EXPECT_EQ(aon_category("3", "1"), "3");
    EXPECT_EQ(aon_category("", "1"), "1");
    EXPECT_EQ(aon_category("10", "1"), "1");
    EXPECT_EQ(aon_category("x", "2"), "2");
}

}  // namespace
