// Our reading of plainly written messages against osip's own parser: the
// same osip_message_t for what it takes, osip's for all it leaves.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sstream>

#include "sip/core/message.h"
#include "sip/core/plain_parse.h"
#include "support/osip_dump.h"

using namespace sipcore;

namespace plain_parse_test {

std::string crlf(const std::string& s)
{
    std::string o;
    for (char c : s)
        o += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return o;
}

// What plain_parse makes of the text, "" when it leaves it to osip.
std::string plain_alone(const std::string& text)
{
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    bool built = plain_parse(m, text.data(), text.size()) == plain_parse_t::built;
    std::string out = built ? osip_dump::dump(m) : "";
    osip_message_free(m);
    return out;
}

const std::string sdp =
    "v=0\r\no=alice 1 1 IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\nm=audio 6000 RTP/AVP 0\r\n";

// Messages as phones, proxies and SIPp write them: read by plain_parse.
const std::vector<std::string>& plain_messages()
{
    static const std::vector<std::string> t = {
        crlf("REGISTER sip:10.0.0.1 SIP/2.0\n"
             "Via: SIP/2.0/UDP 10.0.0.2:5070;branch=z9hG4bK-31245-17-0\n"
             "From: <sip:user0017@10.0.0.1>;tag=31245r17\n"
             "To: <sip:user0017@10.0.0.1>\n"
             "Call-ID: 17-31245@10.0.0.2\n"
             "CSeq: 1 REGISTER\n"
             "Contact: <sip:user0017@10.0.0.3:5080>\n"
             "Expires: 3600\n"
             "User-Agent: bench-phone\n"
             "Max-Forwards: 70\n"
             "Content-Length: 0\n\n"),
        crlf("REGISTER sip:10.0.0.1 SIP/2.0\n"
             "Via: SIP/2.0/TCP 10.0.0.2:5070;branch=z9hG4bK-31245-17-2;rport\n"
             "From: \"User 17\" <sip:user0017@10.0.0.1>;tag=31245r17\n"
             "To: <sip:user0017@10.0.0.1>\n"
             "Call-ID: 17-31245@10.0.0.2\n"
             "CSeq: 2 REGISTER\n"
             "Contact: <sip:user0017@10.0.0.3:5080;transport=tcp>;expires=600;+sip.instance=\"<urn:uuid:1>\"\n"
             "Authorization: Digest username=\"user0017\",realm=\"10.0.0.1\",cnonce=\"6b8b4567\",nc=00000001,"
             "qop=auth,uri=\"sip:10.0.0.1:5060\",nonce=\"5f1c2a3b\",response=\"01234567\",algorithm=MD5\n"
             "Max-Forwards: 70\n"
             "Content-Length: 0\n\n"),
        crlf("INVITE sip:user0017@10.0.0.1 SIP/2.0\n"
             "Via: SIP/2.0/UDP 10.0.0.2:5071;branch=z9hG4bK-31300-5-0\n"
             "From: <sip:alice@10.0.0.2:5071>;tag=31300a5\n"
             "To: <sip:user0017@10.0.0.1>\n"
             "Call-ID: 5-31300@10.0.0.2\n"
             "CSeq: 1 INVITE\n"
             "Contact: <sip:alice@10.0.0.2:5071>\n"
             "Max-Forwards: 70\n"
             "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS\n"
             "Supported: replaces, timer\n"
             "Session-Expires: 1800;refresher=uac\n"
             "P-Asserted-Identity: \"Smith, Al\" <sip:+15551000@example.com;user=phone>, <tel:+15551000>\n"
             "Content-Type: application/sdp\n"
             "Content-Length: " +
             std::to_string(sdp.size()) + "\n\n") +
            sdp,
        crlf("SIP/2.0 200 OK\n"
             "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK7f3a9c2e1b.1;rport=5060\n"
             "Via: SIP/2.0/UDP 10.0.0.2:5071;branch=z9hG4bK-31300-5-0;received=10.0.0.2;rport=5071\n"
             "Record-Route: <sip:10.0.0.1;lr>\n"
             "From: <sip:alice@10.0.0.2:5071>;tag=31300a5\n"
             "To: <sip:user0017@10.0.0.1>;tag=31400b5\n"
             "Call-ID: 5-31300@10.0.0.2\n"
             "CSeq: 1 INVITE\n"
             "Contact: <sip:uas@10.0.0.3:5080>\n"
             "Content-Type: application/sdp\n"
             "Content-Length: " +
             std::to_string(sdp.size()) + "\n\n") +
            sdp,
        crlf("ACK sip:uas@10.0.0.3:5080 SIP/2.0\n"
             "Via: SIP/2.0/UDP 10.0.0.2:5071;branch=z9hG4bK-31300-5-4\n"
             "Route: <sip:10.0.0.1;lr>, <sip:10.0.0.9;lr;ftag=x>\n"
             "From: <sip:alice@10.0.0.2:5071>;tag=31300a5\n"
             "To: <sip:user0017@10.0.0.1>;tag=31400b5\n"
             "Call-ID: 5-31300@10.0.0.2\n"
             "CSeq: 1 ACK\n"
             "Max-Forwards: 70\n"
             "Content-Type: application/sdp\n"
             "Content-Length: 0\n\n"),
        crlf("SIP/2.0 401 Unauthorized\n"
             "Via: SIP/2.0/UDP 10.0.0.2:5070;branch=z9hG4bK-31245-17-0;received=10.0.0.2\n"
             "From: <sip:user0017@10.0.0.1>;tag=31245r17\n"
             "To: <sip:user0017@10.0.0.1>;tag=9a8b\n"
             "Call-ID: 17-31245@10.0.0.2\n"
             "CSeq: 1 REGISTER\n"
             "WWW-Authenticate: Digest realm=\"10.0.0.1\", nonce=\"5f1c2a3b\", qop=\"auth\", algorithm=MD5\n"
             "SERVER: linegw\n"
             "Content-Length: 0\n\n"),
        // name-addrs and Vias of every plain shape, and some just past it
        crlf("BYE sips:+15551000@gw.example.com:5061;user=phone;transport=tls SIP/2.0\n"
             "Via: SIP/2.0/TLS gw.example.com:5061;branch=z9hG4bK.a_b~c;received=10.0.0.7;rport=5061\n"
             "Via: SIP/2.0/UDP 10.0.0.8\n"
             "Via: SIP/2.0/UDP 10.0.0.9:0;branch=z9hG4bK1\n"
             "Via: SIP/2.0/UDP 10.0.0.9:65536;branch=z9hG4bK1\n"
             "Via: SIP/2.0/UDP host.example.com;branch=z9hG4bK1;x=\"quoted\"\n"
             "Via: SIP/2.0/UDP [2001:db8::9]:5060;branch=z9hG4bK2\n"
             "Via: SIP/2.0/UDP  10.0.0.9;branch=z9hG4bK3\n"
             "From: \"A; b: c@d (e)\" <sips:+15551000@gw.example.com>;tag=x.y-z;epid=1\n"
             "To: \"Bob\"<sip:bob@example.com;user=phone>;tag=2\n"
             "Call-ID: 5-31300@10.0.0.2\n"
             "CSeq: 2 BYE\n"
             "Route: <sip:10.0.0.1:5060;lr>\n"
             "Route: <sip:p1.example.com;lr;transport=udp>\n"
             "Route: <sip:p2.example.com;lr=on>;x\n"
             "Route: <sip:p3.example.com;maddr=>\n"
             "Route: <sip:user:pw@p4.example.com>\n"
             "Route: <SIP:p5.example.com>\n"
             "Route: <sip:p6.example.com?subject=x>\n"
             "Route: <sip:%41@p7.example.com>\n"
             "Route: sip:p8.example.com;lr\n"
             "Route: Proxy <sip:p9.example.com>\n"
             "Route: <tel:+15551000>\n"
             "Record-Route: <sip:10.0.0.1;lr>;tag\n"
             "Contact: *\n"
             "Contact: <sip:a@[2001:db8::1]>\n"
             "Contact: <sip:a@10.0.0.1:5060>;expires=0\n"
             "Contact: <sip:ab>\n"
             "Content-Length: 0\n\n"),
        // Call-IDs, CSeqs and request URIs of every plain shape, and some just past it
        crlf("MESSAGE sip:bob@example.com;transport=udp SIP/2.0\n"
             "Via: SIP/2.0/UDP 10.0.0.8;branch=z9hG4bK1\n"
             "From: <sip:a@b>;tag=1\n"
             "To: <sip:bob@example.com>\n"
             "Call-ID: a84b4c76e66710/x:y%z\n"
             "CSeq: 4294967295 MESSAGE\n"
             "Subject: Call-ID: 1@2@3\n"
             "Content-Length: 0\n\n"),
        crlf("OPTIONS sip:10.0.0.1:5060 SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.8\nCall-ID: 1@2@3\nCSeq: 1  OPTIONS\n\n"),
        crlf("OPTIONS sip:%41@h SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.8\nCall-ID: 1@\nCSeq: 01 OPTIONS\n\n"),
        crlf("OPTIONS tel:+15551000 SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.8\nCall-ID: x y\nCSeq: x OPTIONS\n\n"),
        crlf("OPTIONS sip:h?x=y SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.8\nCall-ID: \x01\nCSeq: 12345678901 OPTIONS\n\n"),
        crlf("OPTIONS sip:u:p@h:99999 SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.8\nCall-ID: \xc3\xa9@h\nCSeq: 1 OPT/IONS\n\n"),
        crlf("OPTIONS sip:h;x=%41 SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.8\nCall-ID: i\nCSeq: +1 OPTIONS\n\n"),
        // credentials of every plain shape, and some just past it
        crlf("INVITE sip:bob@example.com SIP/2.0\n"
             "Via: SIP/2.0/UDP 10.0.0.8;branch=z9hG4bK1\n"
             "Call-ID: c1\n"
             "CSeq: 2 INVITE\n"
             "Proxy-Authorization: Digest nc=00000002, qop=auth-int, opaque=\"x=,y\", response=\"0a\", "
             "uri=\"sip:bob@example.com\", nonce=\"n==\",  realm=\"Realm A\", username=\"alice\", "
             "cnonce=\"c\", digest=\"d\", algorithm=MD5-sess\n"
             "Authorization: Digest username=\"a\",realm=\"r\",nonce=\"n\",uri=\"sip:h\",response=\"x\",nc=1\n"
             "Authorization: Digest username=\"a\",realm=\"r\",x=\"y\",nonce=\"n\"\n"
             "Authorization: Digest username=\"a\",username=\"b\",realm=\"r\"\n"
             "Authorization: Digest username=\"a\",qop=\"auth\",realm=\"r\"\n"
             "Authorization: Digest username=\"\",realm=\"r\"\n"
             "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\n"
             "Content-Length: 0\n\n"),
        // comma lists as SIPp echoes a request's headers, cut where osip cuts
        // them (blanks trimmed, commas in quotes or brackets left to osip)
        crlf("SIP/2.0 200 OK\n"
             "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK7f3a9c2e1b.1;rport=5060, SIP/2.0/UDP "
             "10.0.0.2:5071;branch=z9hG4bK-31300-5-0;received=10.0.0.2;rport=5071\n"
             "Via: SIP/2.0/UDP 10.0.0.7,SIP/2.0/TCP 10.0.0.8:5062 ,  SIP/2.0/UDP gw.example.com;x=\"a,b\"\n"
             "Via: SIP/2.0/UDP 10.0.0.9, SIP/2.0/UDP 10.0.0.10:0\n"
             "Record-Route: <sip:10.0.0.1;lr>, <sip:10.0.0.9;lr;ftag=x>,<sip:p.example.com;lr>;x\n"
             "Record-Route: <sip:10.0.0.1;lr>, Proxy <sip:10.0.0.9;lr>\n"
             "Record-Route: <sip:10.0.0.1;lr>, \"P, Q\" <sip:10.0.0.9;lr>\n"
             "From: <sip:alice@10.0.0.2:5071>;tag=31300a5\n"
             "To: <sip:user0017@10.0.0.1>;tag=31400b5\n"
             "Call-ID: 5-31300@10.0.0.2\n"
             "CSeq: 1 INVITE\n"
             "Contact: <sip:uas@10.0.0.3:5080>, <sip:uas@10.0.0.4:5080>;expires=60\n"
             "Contact: <sip:a@h;x=1>,<sip:b@h>;q=0.5, <tel:+15551000>\n"
             "Content-Length: 0\n\n"),
        crlf("BYE sip:uas@10.0.0.3:5080 SIP/2.0\n"
             "Via: SIP/2.0/UDP 10.0.0.2:5071;branch=z9hG4bK-1, SIP/2.0/UDP 10.0.0.3;branch=z9hG4bK-2\n"
             "Via: SIP/2.0/UDP 10.0.0.2,,SIP/2.0/UDP 10.0.0.3\n"
             "Route: <sip:10.0.0.1;lr>, <sip:10.0.0.9;lr>, <sip:10.0.0.8;lr>\n"
             "Route: <sip:10.0.0.1;lr>,\n"
             "Route: <sip:a,b@10.0.0.1;lr>, <sip:10.0.0.9>\n"
             "From: <sip:alice@10.0.0.2:5071>;tag=31300a5\n"
             "To: <sip:user0017@10.0.0.1>;tag=31400b5\n"
             "Call-ID: 5-31300@10.0.0.2\n"
             "CSeq: 2 BYE\n"
             "Content-Length: 0\n\n"),
        // no Content-Length: osip adds one
        crlf("SIP/2.0 100 Trying\n"
             "Via: SIP/2.0/UDP 10.0.0.2:5071;branch=z9hG4bK-31300-5-0\n"
             "From: <sip:alice@10.0.0.2:5071>;tag=31300a5\n"
             "To: <sip:user0017@10.0.0.1>\n"
             "Call-ID: 5-31300@10.0.0.2\n"
             "CSeq: 1 INVITE\n\n"),
        // compact forms, odd case, spacing osip trims, a value with a comma
        // that is not split, a trailing byte past the body it ignores
        crlf("OPTIONS sip:[2001:db8::1]:5060 SIP/2.0\n"
             "v: SIP/2.0/UDP [2001:db8::2]:5060;branch=z9hG4bKx, SIP/2.0/UDP 10.0.0.5;branch=z9hG4bKy\n"
             "f:   <sip:a@b>;tag=1  \n"
             "t:\t<sip:c@d>\n"
             "i: abc\n"
             "cseq: 7 OPTIONS\n"
             "X-Note: one, two\n"
             "Subject: Hi\n"
             "c: text/plain\n"
             "l: 3\n\n"
             "abcd"),
    };
    return t;
}

TEST(PlainParse, BuildsWhatOsipBuildsForPlainMessages)
{
    for (const auto& text : plain_messages()) {
        std::string theirs = osip_dump::osip_alone(text);
        ASSERT_FALSE(theirs.empty()) << text;
        EXPECT_EQ(plain_alone(text), theirs) << text;
        Message m = Message::parse(text);
        ASSERT_TRUE(m) << text;
        EXPECT_EQ(osip_dump::dump(m.raw()), theirs);
    }
}

// What plain_parse leaves to osip, and Message::parse still reads as osip does.
TEST(PlainParse, LeavesTheRestToOsip)
{
    std::string head = "INVITE sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nCall-ID: 1\r\n";
    struct case_t {
        const char* why;
        std::string text;
    };
    const case_t cases[] = {
        {"folded line", head + "Subject: a\r\n b\r\n\r\n"},
        {"folded with a tab", head + "Subject: a\r\n\tb\r\n\r\n"},
        {"bare LF", "INVITE sip:b@h SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nCall-ID: 1\n\n"},
        {"bare CR", head + "Subject: a\rb\r\n\r\n"},
        {"leading empty line", "\r\n" + head + "\r\n"},
        {"NUL in a header", head + std::string("Subject: a\0b\r\n\r\n", 16)},
        {"blank value", head + "Subject: \r\n\r\n"},
        {"space before the colon", head + "Subject : a\r\n\r\n"},
        {"no colon", head + "Subject a\r\n\r\n"},
        {"Call-ID without a number", "OPTIONS sip:h SIP/2.0\r\nCall-ID: @h\r\n\r\n"},
        {"a name-addr URI osip finds too short", head + "Contact: <sip:a>\r\n\r\n"},
        {"a header osip drops", head + "Authorization: Digest Username=\"a\",realm=r\r\n\r\n"},
        {"no headers", "INVITE sip:b@h SIP/2.0\r\n\r\n"},
        {"no blank line", head},
        {"two spaces in the request line", "INVITE  sip:b@h SIP/2.0\r\nCall-ID: 1\r\n\r\n"},
        {"tab before the version", "INVITE sip:b@h\tSIP/2.0\r\nCall-ID: 1\r\n\r\n"},
        {"other version", "INVITE sip:b@h SIP/3.0\r\nCall-ID: 1\r\n\r\n"},
        {"status of two digits", "SIP/2.0 20 OK\r\nCall-ID: 1\r\n\r\n"},
        {"status 000", "SIP/2.0 000 OK\r\nCall-ID: 1\r\n\r\n"},
        {"no reason", "SIP/2.0 200 \r\nCall-ID: 1\r\n\r\n"},
        {"unparsable request URI", "INVITE :: SIP/2.0\r\nCall-ID: 1\r\n\r\n"},
        {"unparsable Via", head + "Via: nonsense\r\n\r\n"},
        {"body without Content-Type", head + "Content-Length: 3\r\n\r\nabc"},
        {"body without Content-Length", head + "Content-Type: application/sdp\r\n\r\nv=0\r\n"},
        {"body shorter than Content-Length", head + "Content-Type: text/plain\r\nContent-Length: 9\r\n\r\nabc"},
        {"Content-Length past the end", head + "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\n"},
        {"Content-Length 0 before bytes", head + "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\nabc"},
        {"Content-Length not a number", head + "Content-Type: text/plain\r\nContent-Length: 3x\r\n\r\nabc"},
        {"multipart body",
         head + "Content-Type: multipart/mixed;boundary=b\r\nContent-Length: 35\r\n\r\n"
                "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--"},
        {"body starting with NUL",
         head + "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n" + std::string("\0a", 2)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plain_alone(c.text), "") << c.why;
        // osip gets the message cut at its Content-Length, a NUL or tab in
        // its head (which it would read as the end, or not as a blank) a space
        WireText w;
        WireText::scan(std::make_shared<const std::string>(c.text), &w);
        std::string given(w.scanned());
        size_t head = given.find("\r\n\r\n");
        for (size_t i = 0; i < std::min(head, given.size()); ++i)
            if (given[i] == '\0' || given[i] == '\t')
                given[i] = ' ';
        Message m = Message::parse(c.text);
        EXPECT_EQ(m ? osip_dump::dump(m.raw()) : "", osip_dump::osip_alone(given)) << c.why;
    }
}

// A header added to a message holds what osip's own setter makes of it.
TEST(PlainParse, AddedHeadersAreWhatOsipAdds)
{
    struct case_t {
        const char* name;
        std::string value;
    };
    const case_t cases[] = {
        {"Via", "SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1.1;rport"},
        {"Via", "SIP/2.0/UDP 10.0.0.1, SIP/2.0/TCP 10.0.0.2:5062;branch=z9hG4bK2"},
        {"Via", " SIP/2.0/UDP 10.0.0.1 "},
        {"Via", "SIP/2.0/UDP 10.0.0.1;x=\"a,b\", SIP/2.0/UDP 10.0.0.2"},
        {"Via", "SIP/2.0/UDP 10.0.0.1,,SIP/2.0/UDP 10.0.0.2"},
        {"Via", "SIP/2.0/UDP 10.0.0.1\r\nX: y"},
        {"Via", "nonsense"},
        {"Via", ""},
        {"Record-Route", "<sip:10.0.0.1;lr>"},
        {"Record-Route", "<sip:10.0.0.1;lr>, <sip:10.0.0.9;lr>"},
        {"Route", "<sip:10.0.0.1;lr>,<sip:a,b@10.0.0.9;lr>"},
        {"Route", "\"A, B\" <sip:10.0.0.1;lr>"},
        {"Contact", "<sip:a@10.0.0.3:5080>;expires=60, <sip:b@10.0.0.4>"},
        {"Contact", "*"},
        {"From", "<sip:a@h>;tag=1, <sip:b@h>"},
        {"Call-ID", "abc@h"},
        {"CSeq", "1 INVITE"},
        {"Authorization", "Digest username=\"a\",realm=\"r\",nonce=\"n\",uri=\"sip:h\",response=\"x\""},
    };
    const std::string text = "OPTIONS sip:h SIP/2.0\r\nContent-Length: 0\r\n\r\n";
    for (const auto& c : cases) {
        Message ours = Message::parse(text);
        ASSERT_TRUE(ours);
        int rc = ours.addHeader(c.name, c.value);
        osip_message_t* theirs = nullptr;
        osip_message_init(&theirs);
        ASSERT_EQ(osip_message_parse(theirs, text.data(), text.size()), 0);
        std::string name = c.name, value = c.value;
        int their_rc = osip_message_set_multiple_header(theirs, name.data(), value.data());
        EXPECT_EQ(rc == 0, their_rc == 0) << c.name << ": " << c.value;
        EXPECT_EQ(osip_dump::dump(ours.raw()), osip_dump::dump(theirs)) << c.name << ": " << c.value;
        osip_message_free(theirs);
    }
}

// The fuzz targets' seeds: what plain_parse builds, osip builds the same.
TEST(PlainParse, AgreesWithOsipOnTheFuzzSeeds)
{
    size_t built = 0;
    size_t seen = 0;
    for (const char* dir : {"sip_seeds", "proxy_seeds", "tx_seeds", "agent_seeds", "gateway_proxy_seeds"}) {
        std::string path = std::string(LINEGW_FUZZ_DIR) + "/" + dir;
        DIR* d = opendir(path.c_str());
        ASSERT_NE(d, nullptr) << path;
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream f(path + "/" + e->d_name, std::ios::binary);
            std::stringstream ss;
            ss << f.rdbuf();
            std::string text = ss.str();
            ++seen;
            std::string ours = plain_alone(text);
            if (ours.empty())
                continue;
            ++built;
            EXPECT_EQ(ours, osip_dump::osip_alone(text)) << dir << "/" << e->d_name;
        }
        closedir(d);
    }
    EXPECT_GT(seen, 1000u);
    EXPECT_GT(built, seen / 10);  // the seeds do reach the plain reading
}

}  // namespace plain_parse_test
