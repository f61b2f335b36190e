// The process-wide stores and the configuration file.
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "sip/core/digest.h"
#include "sip/proxy/acl_store.h"
#include "sip/proxy/config_parse.h"
#include "sip/proxy/route_store.h"
#include "sip/proxy/user_store.h"

namespace {

using namespace sipproxy;
using sipcore::Message;

TEST(ConfigParse, SyntaxAndLookups)
{
    ConfigParse c;
    std::string err;
    // Leading blanks, blanks around '=' and '#' lines are skipped, and names are matched whatever
    // their case. A value that is not a whole number ("12x") is stored, but getConfigInt then
    // falls back to its default. getConfigBool reads "on" as true and "disable" as false.
    ASSERT_EQ(c.parseText("# comment\n  ServerText = my proxy  \nTimerC=60\nDisableAuth = on\nQValue = disable\n"
                          "Transport2Interface = 1.2.3.4:5060\nTransport10Type = TCP\nTransport1Interface = x:1\n"
                          "Bad = 12x\n",
                          "t", &err),
              0)
        << err;
    EXPECT_EQ(c.getConfigData("servertext", ""), "my proxy  ");  // the rest of the line
    EXPECT_EQ(c.getConfigInt("TIMERC", 180), 60);
    EXPECT_EQ(c.getConfigInt("Bad", 7), 7);
    EXPECT_EQ(c.getConfigInt("Missing", 7), 7);
    EXPECT_TRUE(c.getConfigBool("DisableAuth", false));
    EXPECT_FALSE(c.getConfigBool("QValue", true));
    // Keys come back lowercased and in string order, not numeric order: "transport1" <
    // "transport10" because it is a prefix, and "transport10" < "transport2" because '1' < '2'.
    EXPECT_EQ(c.getConfigIndexKeys("Transport"), (std::vector<std::string>{"transport1", "transport10", "transport2"}));

    // Each text must make parseText fail with -1, with an error that contains the phrase. "A" then
    // "a" counts as the same name set twice, because names ignore case.
    struct bad_t {
        const char* text;
        const char* why;
    } bad[] = {
        {"A = 1\na = 2\n", "set twice"},
        {"just words\n", "expected Name = value"},
        {" = 3\n", "no name"},
        {"include /nonexistent/file\n", "cannot read"},
    };
    for (const auto& b : bad) {
        // A fresh parser for each case, so names stored by an earlier text cannot cause or hide
        // the expected failure.
        ConfigParse p;
        std::string e;
        EXPECT_EQ(p.parseText(b.text, "bad", &e), -1) << b.text;
        EXPECT_NE(e.find(b.why), std::string::npos) << e;
    }
}

TEST(ConfigParse, IncludeIsRelativeToTheFile)
{
    char dir[] = "/tmp/proxy-config-XXXXXX";
    // mkdtemp fills in the XXXXXX of the array in place and returns null on failure; nothing below
    // can be written without the directory.
    ASSERT_TRUE(mkdtemp(dir));
    std::string d = dir;
    std::ofstream(d + "/main.config") << "A = 1\ninclude more.config\n";
    std::ofstream(d + "/more.config") << "B = 2\n";
    ConfigParse c;
    std::string e;
    EXPECT_EQ(c.parseFile(d + "/main.config", &e), 0) << e;
    EXPECT_EQ(c.getConfigInt("b", 0), 2);
    // The included file now sets "a" while main.config already set "A", so a fresh parser must
    // reject the whole file as a name set twice.
    std::ofstream(d + "/more.config") << "a = 2\n";
    ConfigParse dup;
    EXPECT_EQ(dup.parseFile(d + "/main.config", &e), -1);
    // The files go first, because rmdir only removes an empty directory.
    unlink((d + "/main.config").c_str());
    unlink((d + "/more.config").c_str());
    rmdir(dir);
}

// A minimal request whose To header repeats the Request-URI. The extra headers go in before
// Content-Length, so they stay inside the header block.
Message request(const std::string& method, const std::string& ruri, const std::string& from,
                const std::string& extra = "")
{
    return Message::parse(method + " " + ruri +
                          " SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1\r\nFrom: <" + from +
                          ">;tag=1\r\nTo: <" + ruri + ">\r\nCall-ID: c\r\nCSeq: 1 " + method + "\r\n" + extra +
                          "Content-Length: 0\r\n\r\n");
}

// Turns the targets into text so that whole lists, order included, can be compared.
std::vector<std::string> texts(const std::vector<sipcore::Uri>& v)
{
    std::vector<std::string> out;
    for (const auto& u : v)
        out.push_back(u.toString());
    return out;
}

TEST(RouteStore, MatchRewriteAndOrder)
{
    RouteStore r;
    // The arguments are method, event, a Request-URI pattern, a From pattern, the target and the
    // order; an empty method, event or From pattern leaves that part unchecked.
    EXPECT_TRUE(r.addRoute("", "", "^sip:9([0-9]+)@", "", "sip:$1@gw.example.com", 5));
    EXPECT_TRUE(r.addRoute("INVITE", "", "^sip:9", "", "sip:first@example.com", 1));
    EXPECT_TRUE(r.addRoute("", "", "^sip:9", "^sip:boss@", "sip:boss-line@example.com", 0));
    EXPECT_TRUE(r.addRoute("SUBSCRIBE", "presence", "^sip:9", "", "sip:pres@example.com", 0));
    EXPECT_TRUE(r.addRoute("", "", "^sip:8(.*)@", "", "$1.example.com", 0));  // no scheme: "sip:" goes in front
    EXPECT_TRUE(r.addRoute("", "", "([", "", "sip:never@example.com", 0));   // does not compile: ignored
    // Refused because it has the same method, event and patterns as the first route; the target
    // and the order are not part of the key.
    EXPECT_FALSE(r.addRoute("", "", "^sip:9([0-9]+)@", "", "sip:dup@example.com", 9));

    // The first and second routes match, but the boss route needs a boss From and the presence
    // route needs SUBSCRIBE. Targets are sorted by order: "first" (1), then the gateway (5), where
    // $1 is "123".
    EXPECT_EQ(texts(r.process(request("INVITE", "sip:9123@10.0.0.5", "sip:201@10.0.0.5"))),
              (std::vector<std::string>{"sip:first@example.com", "sip:123@gw.example.com"}));
    // The INVITE-only route drops out and the boss route (order 0) comes first.
    EXPECT_EQ(texts(r.process(request("MESSAGE", "sip:9123@10.0.0.5", "sip:boss@10.0.0.5"))),
              (std::vector<std::string>{"sip:boss-line@example.com", "sip:123@gw.example.com"}));
    // "sip:9@" has no digit between 9 and '@', so only the presence route matches; the ";id=1"
    // parameter does not stop the event from matching.
    EXPECT_EQ(texts(r.process(request("SUBSCRIBE", "sip:9@10.0.0.5", "sip:201@10.0.0.5", "Event: presence;id=1\r\n"))),
              (std::vector<std::string>{"sip:pres@example.com"}));
    // $1 is "host", giving "host.example.com", and "sip:" is put in front of it.
    EXPECT_EQ(texts(r.process(request("MESSAGE", "sip:8host@10.0.0.5", "sip:201@10.0.0.5"))),
              (std::vector<std::string>{"sip:host.example.com"}));

    // Keys walk in order and survive an update that renames.
    std::string k = RouteStore::keyOf("", "", "^sip:9([0-9]+)@", "");
    route_record_t rec;
    ASSERT_TRUE(r.getRouteRecord(k, &rec));
    EXPECT_EQ(rec.order, 5);
    // The new pattern gives a new key, so the record is found only under that key afterwards.
    EXPECT_TRUE(r.updateRoute(k, "", "", "^sip:7([0-9]+)@", "", "sip:$1@gw2", 2));
    EXPECT_FALSE(r.getRouteRecord(k, &rec));
    int n = 0;
    for (std::string key = r.getFirstKey(); !key.empty(); key = r.getNextKey(key))
        ++n;
    // The six routes that were added, the one that does not compile included; the refused
    // duplicate adds none, and the update replaced a route rather than adding one.
    EXPECT_EQ(n, 6);
}

TEST(UserStore, HashesAndKeys)
{
    UserStore u;
    EXPECT_TRUE(u.addUser("201", "10.0.0.5", "10.0.0.5", "secret", true, "", "grp"));
    // Same user and domain as the line above, so refused even with another password.
    EXPECT_FALSE(u.addUser("201", "10.0.0.5", "10.0.0.5", "other", true, "", ""));
    EXPECT_EQ(u.getUserAuthInfo("201", "10.0.0.5"), sipcore::digest_ha1("201", "10.0.0.5", "secret"));
    // With the third argument true, the hash uses "user@domain" as the user name.
    EXPECT_EQ(u.getUserAuthInfo("201", "10.0.0.5", true), sipcore::digest_ha1("201@10.0.0.5", "10.0.0.5", "secret"));
    EXPECT_EQ(u.getUserAuthInfo("202", "10.0.0.5"), "");
    // Renamed by an update (an address change), keeping the given hash.
    std::string a1 = u.getUserAuthInfo("201", "10.0.0.5");
    // false takes the text as an A1 hash rather than a password.
    EXPECT_TRUE(u.updateUser("201@10.0.0.5", "201", "10.0.0.7", "10.0.0.7", a1, false, "", ""));
    user_record_t rec;
    EXPECT_FALSE(u.getUserInfo("201@10.0.0.5", &rec));
    ASSERT_TRUE(u.getUserInfo("201@10.0.0.7", &rec));
    EXPECT_EQ(rec.passwordHash, a1);
    EXPECT_EQ(u.getFirstKey(), "201@10.0.0.7");
    EXPECT_EQ(u.getNextKey("201@10.0.0.7"), "");
    // An A1 given as text comes back as it was given, whatever it looks like.
    for (const char* given : {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde", "x", ""}) {
        ASSERT_TRUE(u.updateUser("201@10.0.0.7", "201", "10.0.0.7", "realm2", given, false, "n", "grp"));
        EXPECT_EQ(u.getUserAuthInfo("201", "10.0.0.7"), "") << given;  // another realm
        ASSERT_TRUE(u.getUserInfo("201@10.0.0.7", &rec));
        EXPECT_EQ(rec.passwordHash, given);
        EXPECT_EQ(rec.passwordHashAlt, "");
        EXPECT_EQ(rec.realm, "realm2");
        EXPECT_EQ(rec.domain, "10.0.0.7");
        EXPECT_EQ(rec.name, "n");
        EXPECT_EQ(rec.email, "grp");
    }
}

// Records are kept without their key: the walk and the lookups must still
// follow the byte order of "user@domain", '@' in a user name included, and
// every text must come back whole, long or empty.
TEST(UserStore, KeyOrderAndTextsOfRecordsKeptWithoutTheirKey)
{
    UserStore u;
    std::vector<std::string> keys;
    // User names with '@', empty, 0xff and '~' test the ordering, with eight users times three
    // domains giving 24 keys. std::string compares bytes as unsigned, so "\xff@..." sorts last.
    for (const char* user : {"a", "a.b", "a@x", "a@", "b", "", "\xff", "a~"})
        for (const char* domain : {"d", "d.e", "c"}) {
            ASSERT_TRUE(u.addUser(user, domain, "r", std::string("pw-") + user, true, "", "")) << user << domain;
            keys.push_back(UserStore::keyOf(user, domain));
        }
    // "a@x" with "d" makes the key "a@x@d", which already exists.
    EXPECT_FALSE(u.addUser("a@x", "d", "r", "", true, "", ""));
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> walked;
    for (std::string key = u.getFirstKey(); !key.empty(); key = u.getNextKey(key))
        walked.push_back(key);
    EXPECT_EQ(walked, keys);
    // "a@x" is a prefix of "a@x@c", so "a@x@c" is the smallest key above it.
    EXPECT_EQ(u.getNextKey("a@x"), "a@x@c");   // a key that is no record's
    user_record_t rec;
    ASSERT_TRUE(u.getUserInfo("a@x@d", &rec));
    // The user name comes from the record, not from splitting the key at its first '@'.
    EXPECT_EQ(rec.user, "a@x");
    EXPECT_EQ(u.getUserPassword("a@x@d"), "pw-a@x");
    EXPECT_EQ(u.getUserPassword("a@x@q"), "");

    std::string long_text(300, 'n');
    ASSERT_TRUE(u.updateUser("a@d", "a", "d", "r", long_text + "p", true, long_text, "g"));
    ASSERT_TRUE(u.getUserInfo("a@d", &rec));
    EXPECT_EQ(rec.name, long_text);
    EXPECT_EQ(rec.email, "g");
    EXPECT_EQ(u.getUserPassword("a@d"), long_text + "p");
    EXPECT_EQ(rec.passwordHash, sipcore::digest_ha1("a", "r", long_text + "p"));
    // A rename keeps the password with the record; an A1 given has none.
    ASSERT_TRUE(u.updateUser("a@d", "a", "z", "r", long_text + "p", true, "", ""));
    EXPECT_EQ(u.getUserPassword("a@d"), "");
    EXPECT_EQ(u.getUserPassword("a@z"), long_text + "p");
    ASSERT_TRUE(u.getUserInfo("a@z", &rec));
    EXPECT_EQ(rec.passwordHashAlt, sipcore::digest_ha1("a@z", "r", long_text + "p"));   // the new domain's
    // Refused because "b@d" is already a record.
    EXPECT_FALSE(u.updateUser("a@z", "b", "d", "r", "x", true, "", ""));   // taken
    // Every field is replaced, not merged: the stored password is dropped, the name becomes empty
    // and the email becomes the long text.
    ASSERT_TRUE(u.updateUser("a@z", "a", "z", "r", rec.passwordHash, false, "", long_text));
    EXPECT_EQ(u.getUserPassword("a@z"), "");
    ASSERT_TRUE(u.getUserInfo("a@z", &rec));
    EXPECT_EQ(rec.email, long_text);
    EXPECT_EQ(rec.name, "");
    u.eraseUser("a@z");
    EXPECT_FALSE(u.getUserInfo("a@z", &rec));
    // 24 records with one erased.
    EXPECT_EQ(u.size(), keys.size() - 1);
}

// Records move as others are inserted and erased in any order: each is
// still found with its own texts, short (kept in the record) or not, and
// the walk stays in key order.
TEST(UserStore, ManyUsersInAnyOrder)
{
    UserStore u;
    std::vector<std::string> names;
    for (int i = 0; i < 2000; ++i)
        names.push_back(std::to_string(i * 7919 % 2000));
    // The length follows the last digit: "1919" gives "pw1919" followed by nine 'x'.
    auto password = [](const std::string& n) { return "pw" + n + std::string(n.back() - '0', 'x'); };
    for (const std::string& n : names)
        ASSERT_TRUE(u.addUser(n, "d", "d", password(n), true, "", n.size() > 2 ? "" : "g" + n));
    std::vector<std::string> kept;
    // Even positions are erased and odd ones kept, so the erasures are scattered across the key
    // order.
    for (size_t i = 0; i < names.size(); ++i)
        if (i % 2)
            kept.push_back(names[i] + "@d");
        else
            u.eraseUser(names[i] + "@d");
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> walked;
    for (std::string key = u.getFirstKey(); !key.empty(); key = u.getNextKey(key))
        walked.push_back(key);
    EXPECT_EQ(walked, kept);
    for (size_t i = 0; i < names.size(); ++i) {
        user_record_t rec;
        ASSERT_EQ(u.getUserInfo(names[i] + "@d", &rec), i % 2 == 1) << names[i];
        if (i % 2) {
            EXPECT_EQ(rec.email, names[i].size() > 2 ? "" : "g" + names[i]);
            EXPECT_EQ(u.getUserPassword(names[i] + "@d"), password(names[i]));
        }
        // An erased user gives an empty hash.
        EXPECT_EQ(u.getUserAuthInfo(names[i], "d"), i % 2 ? sipcore::digest_ha1(names[i], "d", password(names[i])) : "");
    }
}

TEST(AclStore, AddressMaskPortTransport)
{
    AclStore a;
    // Port 0 accepts any port, and "localhost" covers all of 127/8 and ::1 but not other IPv6
    // addresses; the transport must still match.
    EXPECT_TRUE(a.addAcl("localhost", 0, sipcore::TransportType::UDP));
    EXPECT_TRUE(a.addAcl("10.1.0.0/16", 5070, sipcore::TransportType::TCP));
    EXPECT_FALSE(a.addAcl("not-an-address", 0, sipcore::TransportType::UDP));
    // A mask over 32 bits is refused for an IPv4 address.
    EXPECT_FALSE(a.addAcl("10.0.0.0/40", 0, sipcore::TransportType::UDP));
    struct case_t {
        const char* ip;
        int port;
        sipcore::TransportType t;
        bool trusted;
    } cases[] = {
        {"127.0.0.1", 5060, sipcore::TransportType::UDP, true},
        {"127.9.9.9", 1, sipcore::TransportType::UDP, true},
        {"127.0.0.1", 5060, sipcore::TransportType::TCP, false},
        {"::1", 5060, sipcore::TransportType::UDP, true},
        {"fe80::1", 5060, sipcore::TransportType::UDP, false},
        {"fe80::2", 5060, sipcore::TransportType::UDP, false},
        {"10.1.200.3", 5070, sipcore::TransportType::TCP, true},
        {"10.1.200.3", 5071, sipcore::TransportType::TCP, false},
        {"10.2.0.1", 5070, sipcore::TransportType::TCP, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(a.isTrusted(sipcore::make_addr(c.ip, c.port), c.t), c.trusted) << c.ip << ":" << c.port;
    // The entry is named by its address, mask, port and transport, as given when it was added.
    a.eraseAcl("10.1.0.0", 16, 5070, sipcore::TransportType::TCP);
    EXPECT_FALSE(a.isTrusted(sipcore::make_addr("10.1.200.3", 5070), sipcore::TransportType::TCP));
}

}  // namespace
