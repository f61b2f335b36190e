// Records of completed transactions: one block each, found by key, dropped
// at their time, a newer record of a key taking the older one's place.
#include <gtest/gtest.h>

#include <string>

#include "sip/core/done_records.h"

using namespace sipcore;

namespace {

TEST(DoneRecords, KeptFoundReplacedAndExpiredInTimeOrder)
{
    DoneRecords done;
    sock_addr_t v4 = make_addr("10.0.0.2", 5064);
    sock_addr_t v6 = make_addr("2001:db8::7", 5070);
    std::string long_text(3000, 'x');
    done.keep("S|z9hG4bK-1|10.0.0.2:5064|BYE", "SIP/2.0 200 OK\r\n\r\n", &v4, 300);
    done.keep("S|z9hG4bK-2|[2001:db8::7]:5070|BYE", long_text, &v6, 100);
    done.keep("C|z9hG4bK-3|BYE", "", nullptr, 200);
    done.keep("", "", nullptr, 250);  // an empty key is a key too
    EXPECT_EQ(done.size(), 4u);

    std::string key = std::string("S|z9hG4bK-1|") + "10.0.0.2:5064|BYE";  // not the kept text's storage
    const DoneRecords::record_t* r = done.find(key);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->key(), key);
    EXPECT_EQ(r->text(), "SIP/2.0 200 OK\r\n\r\n");
    EXPECT_EQ(r->until(), 300);
    EXPECT_EQ(r->destination().key(), "10.0.0.2:5064");
    r = done.find("S|z9hG4bK-2|[2001:db8::7]:5070|BYE");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->text(), long_text);
    EXPECT_EQ(r->destination().key(), "[2001:db8::7]:5070");
    r = done.find("C|z9hG4bK-3|BYE");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->text().empty());
    EXPECT_FALSE(r->destination().valid());
    EXPECT_EQ(done.find("C|z9hG4bK-3|INVITE"), nullptr);
    EXPECT_EQ(done.find("C|z9hG4bK-3|BY"), nullptr);

    // A newer record of a key: found instead of the older one, which goes at
    // its own time without taking the newer one along.
    done.keep("C|z9hG4bK-3|BYE", "SIP/2.0 481 Gone\r\n\r\n", &v4, 400);
    EXPECT_EQ(done.size(), 4u);
    r = done.find("C|z9hG4bK-3|BYE");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->text(), "SIP/2.0 481 Gone\r\n\r\n");
    EXPECT_EQ(r->until(), 400);

    done.expire(99);
    EXPECT_EQ(done.size(), 4u);
    done.expire(100);  // earliest first, whatever the order they came in
    EXPECT_EQ(done.find("S|z9hG4bK-2|[2001:db8::7]:5070|BYE"), nullptr);
    EXPECT_EQ(done.size(), 3u);
    done.expire(260);  // the replaced record's time (200) and the empty key's (250)
    EXPECT_EQ(done.size(), 2u);
    EXPECT_EQ(done.find(""), nullptr);
    ASSERT_NE(done.find("C|z9hG4bK-3|BYE"), nullptr);
    EXPECT_EQ(done.find("C|z9hG4bK-3|BYE")->until(), 400);
    done.expire(300);
    EXPECT_EQ(done.find(key), nullptr);
    EXPECT_FALSE(done.empty());
    done.expire(400);
    EXPECT_EQ(done.size(), 0u);
    EXPECT_TRUE(done.empty());

    // Records left at the end go with the table (the leak checker).
    for (int i = 0; i < 1000; ++i)
        done.keep("S|b" + std::to_string(i % 700), std::string(size_t(i % 300), 'y'), &v4, 1000 - i);
    EXPECT_EQ(done.size(), 700u);
}

}  // namespace
