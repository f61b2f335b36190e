// Records of completed transactions: one block each, found by key, dropped
// at their time, a newer record of a key taking the older one's place.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sip/core/done_records.h"
#include "sip/core/text_delta.h"

using namespace sipcore;

namespace {

std::string ok_to_bye(const std::string& branch, const std::string& tag, const std::string& call_id)
{
    return "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.2:5064;branch=z9hG4bK-" + branch +
           ";received=10.0.0.2;rport=5064\r\nFrom: <sip:alice@10.0.0.2:5064>;tag=" + tag +
           "\r\nTo: <sip:2001@10.0.0.1>;tag=4410b" + tag + "\r\nCall-ID: " + call_id +
           "\r\nCSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n";
}

// Every text comes back byte for byte, however little it resembles the
// reference; texts alike code small.
TEST(TextDelta, TextsComeBackAsTheyWere)
{
    std::string ref = ok_to_bye("7-1-3", "7a1", "1-7@10.0.0.2");
    TextDelta delta(ref);
    std::string binary;
    for (int i = 0; i < 600; ++i)
        binary.push_back(char(i * 7 + i / 256));
    struct {
        std::string text;
        size_t most;  // code bytes at most
    } cases[] = {
        {ref, 6},
        {ok_to_bye("7-2-3", "7a2", "2-7@10.0.0.2"), 40},  // same lengths
        {ok_to_bye("7-12345-3", "7a12345", "12345-7@10.0.0.2"), 80},  // longer fields
        {ok_to_bye("", "", ""), 40},
        {"", 0},
        {"SIP", 4},               // shorter than any copy
        {ref.substr(1), 6},      // starts inside the reference
        {ref + ref + ref, 20},   // longer than the reference: copies of it again
        {std::string(1000, 'z'), 1000 + 8},  // nothing alike: runs of 128 bytes
        {binary, 600 + 5},
        {std::string(ref.rbegin(), ref.rend()), ref.size() + ref.size() / 8},
    };
    for (const auto& c : cases) {
        std::string code = "kept";
        delta.encode(c.text, &code);
        EXPECT_LE(code.size() - 4, c.most) << c.text;
        std::string back = "before";
        ASSERT_TRUE(delta.decode(std::string_view(code).substr(4), &back)) << c.text;
        EXPECT_EQ(back, "before" + c.text);
    }
}

// A code cut short, pointing out of the reference or made against another
// reference comes back false and leaves the output alone.
TEST(TextDelta, RefusesWhatItDidNotMake)
{
    std::string ref = ok_to_bye("7-1-3", "7a1", "1-7@10.0.0.2");
    TextDelta delta(ref);
    std::string code;
    delta.encode(ok_to_bye("7-2-3", "7a2", "2-7@10.0.0.2"), &code);
    for (size_t cut = 1; cut < code.size(); ++cut) {
        std::string out = "x";
        std::string_view part(code.data(), cut);
        if (!delta.decode(part, &out)) {
            EXPECT_EQ(out, "x") << cut;
        }
    }
    std::string tail = "x";
    EXPECT_FALSE(delta.decode(std::string_view(code.data(), code.size() - 1), &tail));
    const std::string bad[] = {
        std::string("\x05" "ab", 3),                 // literal of 6, 2 there
        std::string("\x80\x01", 2),                    // copy without its offset's high byte
        std::string("\xff") + char(ref.size() - 130) + char((ref.size() - 130) >> 8),  // 131 bytes, 130 left
        std::string("\x80") + char(ref.size() - 3) + char((ref.size() - 3) >> 8),  // 4 bytes, 3 left
    };
    for (const auto& b : bad) {
        std::string out = "x";
        EXPECT_FALSE(delta.decode(b, &out));
        EXPECT_EQ(out, "x");
    }
    TextDelta tiny("SIP/");
    std::string out;
    EXPECT_FALSE(tiny.decode(code, &out));
    EXPECT_TRUE(out.empty());
}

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
    EXPECT_EQ(done.destination(*r).key(), "10.0.0.2:5064");
    r = done.find("S|z9hG4bK-2|[2001:db8::7]:5070|BYE");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->text(), long_text);
    EXPECT_EQ(done.destination(*r).key(), "[2001:db8::7]:5070");
    r = done.find("C|z9hG4bK-3|BYE");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->text().empty());
    EXPECT_FALSE(done.destination(*r).valid());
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

    // Many keys, some kept again (the table grows and rechains as it goes):
    // each is found with its newest record, replaced ones go at their own time.
    for (int i = 0; i < 1000; ++i)
        done.keep("S|b" + std::to_string(i % 700), std::string(size_t(i % 300), 'y'), &v4, 1000 - i);
    EXPECT_EQ(done.size(), 700u);
    for (int k = 0; k < 700; ++k) {
        int newest = k < 300 ? k + 700 : k;
        r = done.find("S|b" + std::to_string(k));
        ASSERT_NE(r, nullptr) << k;
        EXPECT_EQ(r->text().size(), size_t(newest % 300)) << k;
        EXPECT_EQ(r->until(), 1000 - newest) << k;
        EXPECT_EQ(done.destination(*r).key(), "10.0.0.2:5064");
    }
    done.expire(300);  // the newest records of b0-b299 are due
    EXPECT_EQ(done.size(), 400u);
    EXPECT_EQ(done.find("S|b0"), nullptr);
    ASSERT_NE(done.find("S|b300"), nullptr);
    EXPECT_EQ(done.find("S|b300")->until(), 700);
    ASSERT_NE(done.find("S|b699"), nullptr);
    // A key or a text no datagram could carry is not kept.
    done.keep(std::string(70000, 'k'), "SIP/2.0 200 OK\r\n\r\n", &v4, 2000);
    done.keep("S|big", std::string(70000, 't'), &v4, 2000);
    EXPECT_EQ(done.size(), 400u);
    EXPECT_EQ(done.find("S|big"), nullptr);
    // Records left at the end go with the table (the leak checker).
}

// A record goes back the way it came: to its peer's address (a link-local
// one with its interface) from the local address it came to where known,
// whether the way is among the few kept by number or in the record itself.
TEST(DoneRecords, EachRecordGoesBackTheWayItCame)
{
    DoneRecords done;
    std::vector<std::pair<sock_addr_t, local_ip_t>> ways;
    for (int i = 0; i < 40; ++i) {
        sock_addr_t to = make_addr(i % 2 ? "fe80::2" : "10.0.0.2", 5000 + i);
        if (i % 2)
            reinterpret_cast<sockaddr_in6*>(&to.ss)->sin6_scope_id = 3;
        local_ip_t from;
        if (i % 3) {
            from.family = uint32_t(to.family());
            from.addr[0] = uint8_t(i);
            from.ifindex = 3;
        }
        done.keep("S|" + std::to_string(i), "SIP/2.0 200 OK\r\n\r\n", &to, 100, from);
        ways.emplace_back(to, from);
    }
    for (int i = 0; i < 40; ++i) {
        const DoneRecords::record_t* r = done.find("S|" + std::to_string(i));
        ASSERT_NE(r, nullptr) << i;
        local_ip_t from;
        from.family = 99;
        sock_addr_t to = done.destination(*r, &from);
        ASSERT_EQ(to.len, ways[i].first.len) << i;
        EXPECT_EQ(memcmp(&to.ss, &ways[i].first.ss, to.len), 0) << i;
        EXPECT_EQ(memcmp(&from, &ways[i].second, sizeof from), 0) << i;
    }
}

// Texts are kept coded against an earlier text of their method; each comes
// back as it was, also once a run of unlike texts has made another text the
// reference while records coded against the old one are still kept.
TEST(DoneRecords, TextsOfManyKindsComeBackAsKept)
{
    DoneRecords done;
    sock_addr_t v4 = make_addr("10.0.0.2", 5064);
    std::vector<std::pair<std::string, std::string>> kept;
    auto keep = [&](const std::string& key, const std::string& text, int64_t until) {
        done.keep(key, text, &v4, until);
        kept.emplace_back(key, text);
    };
    for (int i = 0; i < 40; ++i) {
        std::string n = std::to_string(1000 + i);
        keep("S|z9hG4bK-" + n + "|10.0.0.2:5064|BYE", ok_to_bye(n, "a" + n, n + "@10.0.0.2"), 100);
        // another method's texts alongside, and from the 10th on a peer
        // whose texts are nothing like the first
        std::string reg = i < 10 ? "SIP/2.0 200 OK\r\nContact: <sip:u" + n + "@10.0.0.9>;expires=3600\r\nContent-Length: 0\r\n\r\n"
                                 : std::string(80 + i, char('a' + i % 26)) + n;
        keep("S|z9hG4bK-r" + n + "|10.0.0.9:5060|REGISTER", reg, 100 + i);
    }
    keep("S|short|BYE", "SIP/2.0 200 OK\r\n\r\n", 100);
    keep("nobar", std::string(100, 'q'), 100);
    for (const auto& [key, text] : kept) {
        const DoneRecords::record_t* r = done.find(key);
        ASSERT_NE(r, nullptr) << key;
        EXPECT_EQ(r->text(), text) << key;
    }
    done.expire(120);  // the first REGISTER reference's records gone
    for (const auto& [key, text] : kept)
        if (const DoneRecords::record_t* r = done.find(key)) {
            EXPECT_EQ(r->text(), text) << key;
        }
    done.keep("S|z9hG4bK-r0|10.0.0.9:5060|REGISTER", std::string(90, 'k'), &v4, 200);
    ASSERT_NE(done.find("S|z9hG4bK-r0|10.0.0.9:5060|REGISTER"), nullptr);
    EXPECT_EQ(done.find("S|z9hG4bK-r0|10.0.0.9:5060|REGISTER")->text(), std::string(90, 'k'));
    done.expire(300);
    EXPECT_TRUE(done.empty());
}

// Records name their peer by number while few peers are in use: each record
// goes back to its own peer, also once more peers are in use than are
// numbered, and after the peers of expired records have made room for others.
TEST(DoneRecords, EachRecordGoesBackToItsPeer)
{
    DoneRecords done;
    std::map<std::string, std::string> peer_of;  // key: peer ("" none)
    auto keep = [&](int i, int peer, int64_t until) {
        std::string key = "S|z9hG4bK-" + std::to_string(i) + "|BYE";
        std::string text = ok_to_bye(std::to_string(i), "a" + std::to_string(i), std::to_string(i) + "@x");
        sock_addr_t a = peer % 3 == 0 ? make_addr("2001:db8::" + std::to_string(peer + 1), 5060 + peer)
                                      : make_addr("10.0.1." + std::to_string(peer + 1), 5060 + peer);
        bool none = peer % 7 == 6;
        done.keep(key, text, none ? nullptr : &a, until);
        peer_of[key] = none ? "" : a.key();
    };
    auto check = [&] {
        for (const auto& [key, peer] : peer_of) {
            const DoneRecords::record_t* r = done.find(key);
            if (!r)
                continue;
            sock_addr_t a = done.destination(*r);
            EXPECT_EQ(a.valid(), !peer.empty()) << key;
            if (a.valid()) {
                EXPECT_EQ(a.key(), peer) << key;
            }
        }
    };
    for (int i = 0; i < 400; ++i)
        keep(i, i % 40, i < 200 ? 100 : 200);  // 40 peers, more than are numbered
    check();
    done.expire(100);
    EXPECT_EQ(done.size(), 200u);
    for (int i = 400; i < 600; ++i)
        keep(i, 40 + i % 25, 300);  // others take the numbers freed
    check();
    done.expire(200);
    check();
    done.expire(300);
    EXPECT_TRUE(done.empty());
}

}  // namespace
