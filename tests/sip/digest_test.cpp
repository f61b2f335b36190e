// Digest: the RFC 2617 example, client answers and server checks, nonces.
#include <gtest/gtest.h>

#include "sip/core/digest.h"
#include "sip/core/response.h"

using namespace sipcore;

// Parses the challenge of the RFC 2617 example and answers it with nonce count 1 and cnonce
// "0a4f113b". The third credential field is left empty, so the answer is computed from the
// password, and the example's response value must appear in it.
TEST(SipDigest, Rfc2617Example)
{
    digest_challenge_t c;
    ASSERT_EQ(digest_parse_challenge("Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                     "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                                     "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
                                     &c),
              0);
    std::string v = digest_authorization(c, {"Mufasa", "Circle Of Life", ""}, "GET", "/dir/index.html", 1, "0a4f113b");
    EXPECT_NE(v.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << v;
    // The nonce count 1 goes out as eight hex digits.
    EXPECT_NE(v.find("nc=00000001"), std::string::npos);
    EXPECT_NE(v.find("qop=auth"), std::string::npos);
    EXPECT_NE(v.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos);

    digest_response_t r;
    // The header text just built must parse back. Verify then recomputes the response from the HA1
    // and the method, so changing either the method or the password gives a false result.
    ASSERT_EQ(digest_parse_response(v, &r), 0);
    std::string ha1 = digest_ha1("Mufasa", "testrealm@host.com", "Circle Of Life");
    EXPECT_TRUE(digest_verify(r, "GET", ha1));
    EXPECT_FALSE(digest_verify(r, "POST", ha1));
    EXPECT_FALSE(digest_verify(r, "GET", digest_ha1("Mufasa", "testrealm@host.com", "wrong")));
}

// qop=auth-int signs the body as well (RFC 2617 3.2.2.3).
TEST(SipDigest, AuthIntChecksTheBody)
{
    // An answer with qop auth-int, built by hand. Verify hashes the body into it, so these fields
    // check only against the body they were made for.
    digest_response_t r;
    r.username = "alice";
    r.realm = "example.com";
    r.nonce = "abc";
    r.uri = "sip:bob@example.com";
    r.nc = "00000001";
    r.cnonce = "0a4f113b";
    r.qop = "auth-int";
    r.response = "849d5b3bfb53da31b2a81f41d1706de6";
    std::string ha1 = digest_ha1("alice", "example.com", "pw");
    std::string body = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\n";
    std::string other = "v=0\r\no=- 1 1 IN IP4 192.0.2.66\r\n";
    EXPECT_TRUE(digest_verify(r, "INVITE", ha1, &body));
    EXPECT_FALSE(digest_verify(r, "INVITE", ha1, &other));
    EXPECT_FALSE(digest_verify(r, "INVITE", ha1));  // no body to check
    EXPECT_FALSE(digest_verify(r, "INVITE", digest_ha1("alice", "example.com", "wrong"), &body));
    // The cnonce is part of what is hashed under a qop, so clearing it alone makes the same
    // response fail.
    r.cnonce.clear();
    EXPECT_FALSE(digest_verify(r, "INVITE", ha1, &body));
}

TEST(SipDigest, ClientAnswersAndServerVerifies)
{
    // The maker's clock reads now through the lambda's reference, so moving now moves the maker's
    // time. A nonce made under this setup is Valid when fresh and Stale 3001 later, as the nonce
    // test below shows.
    int64_t now = 1000000;
    NonceMaker nonces("secret", 3000, [&] { return now; });
    Message req = Message::parse(std::string("REGISTER sip:example.com SIP/2.0\r\n"
                                             "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1\r\n"
                                             "From: <sip:alice@example.com>;tag=1\r\nTo: <sip:alice@example.com>\r\n"
                                             "Call-ID: r1\r\nCSeq: 1 REGISTER\r\n\r\n"));
    ASSERT_TRUE(req);
    // A 401 with qop is answered in Authorization, and a 407 without qop in Proxy-Authorization.
    // The flag decides whether the parsed answer carries a qop.
    struct {
        int code;
        bool qop;
        const char* header;
    } cases[] = {{401, true, "Authorization"}, {407, false, "Proxy-Authorization"}};
    for (const auto& c : cases) {
        // The challenge carries a fresh nonce from the maker, so checking it back must give Valid.
        Message challenge = make_challenge(req, c.code, {"example.com", nonces.make(), "op", c.qop, false, false});
        // The answer is written into a clone so that req stays free of credentials for the second
        // retry.
        Message retry = req.clone();
        ASSERT_EQ(digest_answer(retry, challenge, {"alice", "pw", ""}, 1, "cn1"), 0);
        digest_response_t r;
        ASSERT_EQ(digest_parse_response(retry.header(c.header), &r), 0) << retry.header(c.header);
        // The uri in the answer is the request-URI of the request.
        EXPECT_EQ(r.uri, "sip:example.com");
        EXPECT_EQ(r.opaque, "op");
        EXPECT_EQ(r.qop.empty(), !c.qop);
        EXPECT_EQ(nonces.check(r.nonce), NonceMaker::Check::Valid);
        EXPECT_TRUE(digest_verify(r, "REGISTER", digest_ha1("alice", "example.com", "pw")));
        // a stored A1 answers as well as the password
        Message retry2 = req.clone();
        // This uses an empty password with the stored HA1 of the same user, realm and password.
        // With the same nonce count and cnonce, the header text must match the first answer
        // exactly.
        ASSERT_EQ(digest_answer(retry2, challenge, {"alice", "", digest_ha1("alice", "example.com", "pw")}, 1, "cn1"),
                  0);
        EXPECT_EQ(retry2.header(c.header), retry.header(c.header));
    }
    // A 403 carries no challenge, so the answer fails with a negative code.
    Message not_challenge = make_response(req, 403);
    Message retry = req.clone();
    EXPECT_LT(digest_answer(retry, not_challenge, {"alice", "pw", ""}, 1, "c"), 0);
}

// The challenge goes in as osip's structure: it reads and prints as its text
// form parsed by osip would, and a client finds every value in it.
TEST(SipDigest, ChallengeReadsAsItsTextForm)
{
    Message req = Message::parse(std::string("INVITE sip:bob@example.com SIP/2.0\r\n"
                                             "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK2\r\n"
                                             "From: <sip:alice@example.com>;tag=1\r\nTo: <sip:bob@example.com>\r\n"
                                             "Call-ID: c2\r\nCSeq: 1 INVITE\r\n\r\n"));
    ASSERT_TRUE(req);
    // In each case the expected qop follows the first two flags: auth, none, both, or auth-int
    // alone. The parsed stale must equal the challenge's own.
    struct {
        int code;
        challenge_t c;
        const char* qop;
    } cases[] = {
        {401, {"example.com", "1.ab", "", true, false, false}, "auth"},
        {407, {"example.com", "2.cd", "op", false, false, true}, ""},
        {401, {"gw", "3.ef", "", true, true, false}, "auth,auth-int"},
        {407, {"gw", "4.01", "x", false, true, true}, "auth-int"},
    };
    for (const auto& c : cases) {
        const char* name = c.code == 407 ? "Proxy-Authenticate" : "WWW-Authenticate";
        // The challenge built as a structure must print the same header as the one added from
        // challenge_header_value's text.
        Message built = make_challenge(req, c.code, c.c);
        Message from_text = make_response(req, c.code);
        ASSERT_EQ(from_text.addHeader(name, challenge_header_value(c.c)), 0);
        EXPECT_EQ(built.header(name), from_text.header(name));
        // After printing and reparsing, the client-side parser finds every value, with MD5 as the
        // algorithm in every case.
        Message got = Message::parse(built.toString());
        ASSERT_TRUE(got);
        digest_challenge_t d;
        ASSERT_EQ(digest_parse_challenge(got.header(name), &d), 0) << got.header(name);
        EXPECT_EQ(d.realm, c.c.realm);
        EXPECT_EQ(d.nonce, c.c.nonce);
        EXPECT_EQ(d.opaque, c.c.opaque);
        EXPECT_EQ(d.qop, c.qop);
        EXPECT_EQ(d.stale, c.c.stale);
        EXPECT_EQ(d.algorithm, "MD5");
    }
}

TEST(SipDigest, NoncesAgeAndForgery)
{
    int64_t now = 5000;
    NonceMaker nonces("k", 3000, [&] { return now; });
    // A nonce is Valid when just made and Stale 3001 later. One made under another secret is
    // Invalid.
    std::string n = nonces.make();
    EXPECT_EQ(nonces.check(n), NonceMaker::Check::Valid);
    now += 3001;
    EXPECT_EQ(nonces.check(n), NonceMaker::Check::Stale);
    NonceMaker other("other", 3000, [&] { return now; });
    EXPECT_EQ(nonces.check(other.make()), NonceMaker::Check::Invalid);
    // Malformed nonces are Invalid, not Stale.
    for (const char* bad : {"", ".", "zz.abc", "1388", "1388.", "1388.00"})
        EXPECT_EQ(nonces.check(bad), NonceMaker::Check::Invalid) << bad;
    // MACs are kept per second: a known second with a wrong MAC is still
    // forged, and nonces of more seconds than are kept all still check.
    std::string fresh = nonces.make();
    std::string forged = fresh;
    // The forged nonce differs from a fresh one only in its last character.
    forged.back() = forged.back() == '0' ? '1' : '0';
    EXPECT_EQ(nonces.check(forged), NonceMaker::Check::Invalid);
    std::vector<std::string> made;
    // Six nonces are made one second apart and all are checked in two rounds. Per the comment
    // above, they must all stay Valid even where their seconds outnumber those kept.
    for (int i = 0; i < 6; ++i, ++now)
        made.push_back(nonces.make());
    for (int round = 0; round < 2; ++round)
        for (const auto& m : made)
            EXPECT_EQ(nonces.check(m), NonceMaker::Check::Valid) << m;
}

TEST(SipDigest, ParamParserRefusesBrokenLists)
{
    std::map<std::string, std::string> p;
    // A backslash escapes the quote inside a quoted value, and the unquoted nc is kept as written.
    EXPECT_EQ(digest_parse_params("Digest realm=\"a\\\"b\", nc=00000001", &p), 0);
    EXPECT_EQ(p["realm"], "a\"b");
    EXPECT_EQ(p["nc"], "00000001");
    // Refused here: another scheme, an unclosed quote, an empty key, no space after Digest, and
    // empty input.
    for (const char* bad : {"Basic abc", "Digest realm=\"open", "Digest =x", "Digestrealm=1", ""})
        EXPECT_LT(digest_parse_params(bad, &p), 0) << bad;
    digest_response_t r;
    // A username alone is refused as a response.
    EXPECT_LT(digest_parse_response("Digest username=\"a\"", &r), 0);
    // Keys in any case, unknown ones skipped, the last of a repeated one kept.
    ASSERT_EQ(digest_parse_response("Digest USERNAME=\"u\", Realm=r, x-extra=\"q\", NONCE=n1, nonce=n2, "
                                    "URI=\"sip:h\", Response=\"abc\", NC=00000002, CNonce=c, QOP=auth, "
                                    "Opaque=\"o\", Algorithm=MD5",
                                    &r),
              0);
    using D = digest_response_t;
    // Member pointers pair each field with the value expected. NONCE=n1 gives way to the later
    // nonce=n2, and x-extra leaves no trace.
    struct {
        std::string D::*field;
        const char* value;
    } fields[] = {{&D::username, "u"}, {&D::realm, "r"}, {&D::nonce, "n2"},    {&D::uri, "sip:h"},
                  {&D::response, "abc"}, {&D::nc, "00000002"}, {&D::cnonce, "c"}, {&D::qop, "auth"},
                  {&D::opaque, "o"},    {&D::algorithm, "MD5"}};
    for (const auto& f : fields)
        EXPECT_EQ(r.*f.field, f.value) << f.value;
}

// Answers read where osip parsed them are what their printed text parses to.
TEST(SipDigest, AnswersReadInPlaceAsTheirText)
{
    // The values tried are a plain answer, mixed-case keys with an unknown one, escapes and commas
    // inside quotes, no uri, an empty username, and a Basic one.
    const char* values[] = {
        "Digest username=\"1000\",realm=\"10.0.0.9\",uri=\"sip:10.0.0.9:5060\",nonce=\"5f.ab\",response="
        "\"0123456789abcdef0123456789abcdef\",algorithm=MD5",
        "Digest USERNAME=\"u\", Realm=r, x-extra=\"q\", NONCE=n1, URI=\"sip:h\", Response=\"abc\", NC=00000002, "
        "CNonce=c, QOP=auth, Opaque=\"o\", Algorithm=MD5",
        "Digest username=\"al\\\"ice\\\\\", realm=\"a, b\", nonce=\"n\", uri=\"sip:x\", response=\"r\", qop=\"auth\", "
        "nc=\"00000001\", cnonce=\"c n\"",
        "Digest username=\"u\", realm=\"r\", nonce=\"n\", response=\"r\"",  // no uri
        "Digest username=\"\", realm=\"r\", nonce=\"n\", uri=\"sip:x\", response=\"r\"",
        "Basic dXNlcjpwYXNz",
    };
    for (bool proxy : {false, true}) {
        const char* name = proxy ? "Proxy-Authorization" : "Authorization";
        for (const char* v : values) {
            SCOPED_TRACE(v);
            // Each request carries a decoy header with realm other first and the tested value
            // second, both under the same name.
            std::string text = std::string("REGISTER sip:10.0.0.9 SIP/2.0\r\n"
                                           "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1\r\n"
                                           "From: <sip:1000@10.0.0.9>;tag=1\r\nTo: <sip:1000@10.0.0.9>\r\n"
                                           "Call-ID: c1\r\nCSeq: 1 REGISTER\r\n") +
                               name + ": Digest username=\"o\", realm=\"other\", nonce=\"n\", uri=\"sip:x\", "
                                      "response=\"r\"\r\n" +
                               name + ": " + v + "\r\nContent-Length: 0\r\n\r\n";
            Message req = Message::parse(text);
            ASSERT_TRUE(req);
            digest_response_t want, got;
            // The expected fields come from parsing the text of the second header.
            bool parsed = digest_parse_response(req.header(name, 1), &want) == 0;
            // The finder, which skips the decoy by its realm, must accept exactly the values the
            // text parser accepts and yield the same fields.
            bool found = digest_find_response(req, proxy, &got,
                                              [](const digest_response_t& d) { return d.realm != "other"; });
            ASSERT_EQ(found, parsed);
            if (!found)
                continue;
            using D = digest_response_t;
            for (auto f : {&D::username, &D::realm, &D::nonce, &D::uri, &D::response, &D::algorithm, &D::cnonce,
                           &D::nc, &D::qop, &D::opaque})
                EXPECT_EQ(got.*f, want.*f);
        }
    }
}

// Values from the challenge and our username go back escaped: the answer
// parses again to the same values, and a nonce cannot replace our response.
TEST(SipDigest, AnswerEscapesQuotedValuesAndRoundTrips)
{
    // The second case's nonce holds an escaped quote and a whole response parameter. Escaped on
    // the way back, it stays inside the nonce, and the real response still verifies.
    struct {
        const char* challenge;
        const char* user;
        const char* realm;
        const char* nonce;
        const char* opaque;
    } cases[] = {
        {"Digest realm=\"a\\\"b\", nonce=\"n1\"", "alice", "a\"b", "n1", ""},
        {"Digest realm=\"r\", nonce=\"x\\\", response=\\\"00000000000000000000000000000000\", qop=auth",
         "alice", "r", "x\", response=\"00000000000000000000000000000000", ""},
        {"Digest realm=\"back\\\\slash\", nonce=\"n\\\\\", opaque=\"o\\\"\\\\\"", "al\"ice\\", "back\\slash", "n\\",
         "o\"\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.challenge);
        digest_challenge_t ch;
        ASSERT_EQ(digest_parse_challenge(c.challenge, &ch), 0);
        EXPECT_EQ(ch.realm, c.realm);
        EXPECT_EQ(ch.nonce, c.nonce);
        // The cnonce has a quote too, so every quoted value in the answer must be escaped for the
        // parameter list to parse.
        std::string v = digest_authorization(ch, {c.user, "pw", ""}, "INVITE", "sip:bob@example.com", 1, "cn\"1");
        std::map<std::string, std::string> p;
        ASSERT_EQ(digest_parse_params(v, &p), 0) << v;
        digest_response_t r;
        ASSERT_EQ(digest_parse_response(v, &r), 0) << v;
        EXPECT_EQ(r.username, c.user);
        // Realm, nonce and opaque read back unescaped, the same as when parsed from the challenge.
        EXPECT_EQ(r.realm, c.realm);
        EXPECT_EQ(r.nonce, c.nonce);
        EXPECT_EQ(r.opaque, c.opaque);
        EXPECT_EQ(r.uri, "sip:bob@example.com");
        EXPECT_TRUE(digest_verify(r, "INVITE", digest_ha1(c.user, c.realm, "pw"))) << v;
    }
}
