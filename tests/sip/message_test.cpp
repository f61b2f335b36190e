// Message model: parse/print/clone, typed and generic headers, URIs, responses.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sip/core/address.h"
#include "sip/core/framing.h"
#include "sip/core/grammar.h"
#include "sip/core/message.h"
#include "sip/core/osip_print.h"
#include "sip/core/response.h"
#include "sip/core/stream_framer.h"

#include <osipparser2/osip_parser.h>

using namespace sipcore;

namespace {

// Several tests below read this INVITE back field by field, so its values are fixed points for
// them: branch z9hG4bKabc, CSeq 20, Max-Forwards 70, Expires 120. It mixes compact names (f, i)
// with long ones and has two Vias, the second with no port. Contact and Route each carry two
// comma-separated entries. P-Asserted-Identity, Remote-Party-ID and Path are name-addr headers
// that osip keeps as generic lines. The 4-byte body matches its Content-Length.
const char* invite =
    "INVITE sip:bob@example.com:5070;transport=tcp SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKabc;rport\r\n"
    "Via: SIP/2.0/TCP 10.0.0.2;branch=z9hG4bKdef\r\n"
    "Max-Forwards: 70\r\n"
    "f: \"Alice\" <sip:alice@example.com>;tag=a1\r\n"
    "To: <sip:bob@example.com>\r\n"
    "i: call-1@10.0.0.1\r\n"
    "CSeq: 20 INVITE\r\n"
    "Contact: <sip:alice@10.0.0.1:5060>;expires=60, <sip:alice2@10.0.0.1>\r\n"
    "Record-Route: <sip:p1.example.com;lr>\r\n"
    "Route: <sip:p2.example.com;lr>, <sip:p3.example.com;lr>\r\n"
    "P-Asserted-Identity: \"Alice A\" <sip:+15551000@example.com;user=phone>, <tel:+15551000>\r\n"
    "Remote-Party-ID: \"Al\" <sip:100@example.com>;party=calling;privacy=off;screen=yes\r\n"
    "Path: <sip:edge.example.com;lr>, <sip:core.example.com;lr>\r\n"
    "Supported: timer\r\n"
    "Expires: 120\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 4\r\n"
    "\r\n"
    "v=0\n";

// The intake's verdict on a text: "" when it takes it, else why not.
std::string intake(const std::string& text)
{
    // A fresh WireText and two empty strings are made on each call, so each case is judged alone.
    WireText w;
    std::string fault, why;
    // The scan's return value is not checked. grammar_check gets the scanned text together with
    // whatever fault text the scan left, and its why is the one verdict the cases compare against.
    WireText::scan(std::make_shared<const std::string>(text), &w, &fault);
    return grammar_check(w, fault, &why) ? "" : why;
}

}  // namespace

// Typed accessors read the shared INVITE, including compact header names, Via parameters,
// multi-entry name-addr headers and numeric headers.
TEST(SipMessage, ParsesTypedAndGenericHeaders)
{
    std::string err;
    // This overload takes an explicit length. err is streamed into the failure message only when
    // the parse fails.
    Message m = Message::parse(invite, strlen(invite), &err);
    ASSERT_TRUE(m) << err;
    EXPECT_TRUE(m.wellFormed());
    EXPECT_TRUE(m.isRequest());
    EXPECT_EQ(m.method(), "INVITE");
    EXPECT_EQ(m.requestUri().user(), "bob");
    EXPECT_EQ(m.requestUri().port(), 5070);
    EXPECT_EQ(m.requestUri().transport(), TransportType::TCP);
    EXPECT_EQ(m.from().uri().user(), "alice");
    // The display name comes back with its quotes, as written, and not unquoted.
    EXPECT_EQ(m.from().displayName(), "\"Alice\"");
    EXPECT_EQ(m.fromTag(), "a1");
    // To carries no tag in this request, so toTag() gives an empty string rather than failing.
    EXPECT_EQ(m.toTag(), "");
    EXPECT_EQ(m.callId(), "call-1@10.0.0.1");
    EXPECT_EQ(m.cseq(), 20u);
    EXPECT_EQ(m.cseqMethod(), "INVITE");
    ASSERT_EQ(m.viaCount(), 2u);
    via_t v = m.via();
    EXPECT_EQ(v.protocol, "UDP");
    EXPECT_EQ(v.host, "10.0.0.1");
    EXPECT_EQ(v.port, 5060);
    EXPECT_EQ(v.branch, "z9hG4bKabc");
    EXPECT_TRUE(v.has_rport);
    EXPECT_EQ(m.via(1).port, 0);
    // names in any case, the first of each
    Message twice = m.clone();
    // Each of branch, rport and received appears twice here with its name in mixed case. The
    // expectations below show that the first occurrence wins whatever its case: BRANCH gives
    // z9hG4bK1, rport=7 wins over RPORT=8, and Received gives 192.0.2.1. The loop after these
    // checks also reads index viaCount(), one past the last Via, where viaBranch and via().branch
    // must still agree.
    twice.pushVia("SIP/2.0/UDP h;BRANCH=z9hG4bK1;rport=7;branch=z9hG4bK2;Received=192.0.2.1;RPORT=8;received=x");
    via_t t = twice.via();
    EXPECT_EQ(t.branch, "z9hG4bK1");
    EXPECT_EQ(t.received, "192.0.2.1");
    EXPECT_TRUE(t.has_rport);
    // The first rport carries a value, so has_rport is set and rport holds 7 from that occurrence.
    EXPECT_EQ(t.rport, 7);
    // the branch alone reads as the whole Via does, at every place
    for (size_t i = 0; i <= twice.viaCount(); ++i)
        EXPECT_EQ(twice.viaBranch(i), twice.via(i).branch) << i;
    // The Contact line's two comma-separated entries come back as two NameAddr values, and the
    // first keeps its own expires parameter.
    EXPECT_EQ(m.nameAddrs("Contact").size(), 2u);
    EXPECT_EQ(m.nameAddrs("Contact")[0].param("expires"), "60");
    EXPECT_EQ(m.nameAddrs("Route").size(), 2u);
    EXPECT_EQ(m.nameAddrs("Record-Route")[0].uri().host(), "p1.example.com");
    // read in place, as copied
    EXPECT_EQ(m.requestUriInPlace()->toString(), m.requestUri().toString());
    // The InPlace accessors give handles that are dereferenced with -> and can be tested as false.
    // Chaining them, From then its URI, must reach the same fields that the copying accessors
    // return.
    EXPECT_EQ(m.fromInPlace()->uriInPlace()->user(), "alice");
    EXPECT_EQ(m.toInPlace()->toString(), m.to().toString());
    // Index 1 picks the second entry of "p2, p3", so the host is p3.example.com.
    EXPECT_EQ(m.nameAddrInPlace("Route", 1)->uriInPlace()->host(), "p3.example.com");
    // "m" is Contact's compact name. With no index given, the first entry is read, the one
    // carrying expires=60.
    EXPECT_EQ(m.nameAddrInPlace("m")->param("expires"), "60");
    // Route has two entries, indices 0 and 1, so index 2 gives an empty handle rather than reading
    // past the end.
    EXPECT_FALSE(m.nameAddrInPlace("Route", 2));
    // Path is one of the generic lines. nameAddrInPlace finds nothing for it, even though
    // nameAddrs("Path") reads its two entries in a later test.
    EXPECT_FALSE(m.nameAddrInPlace("Path"));
    // nameAddrs also reads the typed single-valued From through its compact name, giving exactly
    // one entry that prints as from() does.
    ASSERT_EQ(m.nameAddrs("f").size(), 1u);
    EXPECT_EQ(m.nameAddrs("f")[0].toString(), m.from().toString());
    EXPECT_EQ(m.nameAddrs("To")[0].uri().user(), "bob");
    EXPECT_EQ(m.header("Supported"), "timer");
    // "k" is Supported's compact form. header() resolves it to the same single value.
    EXPECT_EQ(m.header("k"), "timer");
    EXPECT_EQ(m.header("max-forwards"), "70");
    // expires() reads the Expires header as a number, 120 here.
    EXPECT_EQ(m.expires(), 120);
    // The body is exactly the 4 bytes Content-Length names, with its bare LF kept.
    EXPECT_EQ(m.body(), "v=0\n");
    EXPECT_EQ(m.contentType(), "application/sdp");
}

namespace {

// Packs its variadic arguments into a va_list so print_plain can be called as vsnprintf would be.
// va_end runs before the result is returned.
int plain(char* out, size_t size, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    // The result follows snprintf: the full length the output would take. -1 means the format was
    // declined, as the last loop of the test shows.
    int r = print_plain(out, size, format, ap);
    va_end(ap);
    return r;
}

}  // namespace

// print_plain must match glibc's snprintf in both output and return value for plain %s formats, at
// three buffer sizes. It must refuse any other conversion without writing.
TEST(SipMessage, OsipFormatsPrintAsGlibcPrintsThem)
{
    // A null string argument for %s is one of the cases. Glibc prints it as "(null)".
    const char* null = nullptr;
    struct {
        const char* format;
        const char* a;
        const char* b;
        const char* c;
        const char* d;
    } cases[] = {
        {"%s <%s>", "\"Alice\"", "sip:alice@h", "", ""},
        {";%s=%s", "tag", "", "", ""},
        {"SIP/%s/%s [%s]:%s", "2.0", "UDP", "::1", "5060"},
        {"%s@%s", null, "h", "", ""},
        {" (%s)", "comment", "", "", ""},
        {"no conversion", "", "", "", ""},
        {"", "", "", "", ""},
    };
    for (const auto& c : cases)
        for (size_t size : {64, 5, 1}) {  // whole, cut short, room for the NUL only
            char ours[64], glibc[64];
            // At size 5, "%s <%s>" with "\"Alice\"" and "sip:alice@h" writes the 4 bytes of
            // "\"Ali" and a NUL. It still returns 21, that is 7 + 2 + 11 + 1. At size 1 only the
            // NUL fits. Extra arguments beyond a format's conversions are ignored.
            int n = plain(ours, size, c.format, c.a, c.b, c.c, c.d);
            // snprintf is handed the literal "(null)" where a is null, so the reference output
            // never rests on passing a null pointer to %s.
            int m = snprintf(glibc, size, c.format, c.a ? c.a : "(null)", c.b, c.c, c.d);
            // Both must return the untruncated length, not the number of bytes that fit.
            EXPECT_EQ(n, m) << c.format << " " << size;
            EXPECT_STREQ(ours, glibc) << c.format << " " << size;
        }
    // anything else is left to glibc, with nothing written
    for (const char* f : {"%%%02X", "%i", "%5s", "50%"}) {
        // The buffer holds a known text, so a declined format can be shown to have written
        // nothing.
        char out[8] = "keep";
        // Flags, a width, %i, and a % with no conversion letter after it all fall outside what
        // print_plain prints. Each gives -1.
        EXPECT_EQ(plain(out, sizeof out, f, 7), -1) << f;
        EXPECT_STREQ(out, "keep");
    }
}

// The process's own printers print what osip prints, or leave it to osip.
TEST(SipMessage, OwnPrintersPrintWhatOsipPrints)
{
    // These URIs cover escapes, a password, embedded headers, a bracketed IPv6 host, a tel URI,
    // valueless and case-varied parameters, and unreserved punctuation. For each, print_uri either
    // declines it or must print exactly what osip_uri_to_str prints.
    const char* uris[] = {"sip:alice@example.com",
                          "sips:bob@10.0.0.1:5061;transport=tls;lr",
                          "sip:[2001:db8::1]:5060;maddr=10.0.0.1",
                          "sip:1000@10.0.0.2:5061;user=phone;x",
                          "sip:h",
                          "sip:a%20b@h",
                          "sip:a:secret@h",
                          "sip:a@h?Subject=x",
                          "sip:a@h;p=%41",
                          "sip:+4930123;isub=1@h;user=phone",
                          "sip:a@h;x=a+b",
                          "tel:+4930123",
                          "sip:a@h;x-obr;lr",
                          "sip:a@h;X-OBP=1",
                          "sip:~a!*'()._-@h;~=!*'()"};
    const char* name_addrs[] = {"<sip:a@h>", "\"Alice\" <sip:a@h>;tag=1", "Bob <sip:b@h:5070>;expires=60;+sip.instance=\"<urn:uuid:1>\"",
                                "\"A \\\"q\\\"\" <sips:a@[::1]>;lr;x=", "<sip:a b@h>", "<tel:+1>"};
    const char* vias[] = {"SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1;rport", "SIP/2.0/TCP h;branch=z9hG4bK2;received=10.1.1.1",
                          "SIP/2.0/UDP [2001:db8::5]:5062;branch=z9hG4bK-r1;rport=5999", "SIP/2.0/TLS h:5061 (comment)",
                          "SIP/2.0/UDP h;x=\"q v\";flag"};
    // Counts the cases the own printers took. The final bound keeps the comparisons from passing
    // only because the printers declined nearly everything.
    int own = 0;
    // theirs must exist before any comparison. Because a fatal assertion inside a lambda returns
    // from the lambda only, the loop goes on with the next case. ours is compared only when the
    // own printer took the value, and theirs is always released with osip_free.
    auto check = [&own](const char* what, bool took, const std::string& ours, char* theirs) {
        ASSERT_TRUE(theirs) << what;
        if (took) {
            EXPECT_EQ(ours, theirs) << what;
            ++own;
        }
        osip_free(theirs);
    };
    for (const char* text : uris) {
        Uri u = Uri::parse(text);
        ASSERT_TRUE(u) << text;
        // ours starts as "x" so the checks can show that print_uri appends after existing text
        // instead of replacing it.
        std::string ours = "x";
        char* theirs = nullptr;
        osip_uri_to_str(u.raw(), &theirs);
        bool took = print_uri(ours, u.raw());
        check(text, took, took ? ours.substr(1) : "", theirs);
        // Whether print_uri took the URI or not, the leading x must still be the first byte. An
        // emptied string fails this too.
        EXPECT_EQ(ours.empty() ? "" : ours.substr(0, 1), "x");  // appended, or untouched
    }
    for (const char* text : name_addrs) {
        NameAddr n = NameAddr::parse(text);
        ASSERT_TRUE(n) << text;
        std::string ours;
        char* theirs = nullptr;
        osip_from_to_str(n.raw(), &theirs);
        // Here ours starts empty. A name-addr the printer declines must leave it empty, as the
        // check two lines on requires.
        bool took = print_name_addr(ours, n.raw());
        check(text, took, ours, theirs);
        EXPECT_TRUE(took || ours.empty());
    }
    for (const char* text : vias) {
        // Each Via is wrapped in a minimal REGISTER, because the raw osip_via_t is only reached
        // through a parsed message.
        std::string m = std::string("REGISTER sip:10.0.0.9 SIP/2.0\r\nVia: ") + text +
                        "\r\nFrom: <sip:bob@10.0.0.9>;tag=b1\r\nTo: <sip:bob@10.0.0.9>\r\nCall-ID: reg-1\r\n"
                        "CSeq: 7 REGISTER\r\nContent-Length: 0\r\n\r\n";
        Message msg = Message::parse(m);
        ASSERT_TRUE(msg) << m;
        // This is the first entry of osip's own Via list, the one the Via line above became.
        auto* v = static_cast<osip_via_t*>(osip_list_get(&msg.raw()->vias, 0));
        std::string ours;
        char* theirs = nullptr;
        osip_via_to_str(v, &theirs);
        check(text, print_via(ours, v), ours, theirs);
    }
    // 15 URIs, 6 name-addrs and 5 Vias make 26 cases, and at least 14 of them must be printed by
    // the own printers.
    EXPECT_GE(own, 14);
}

// print_message must either decline or print the whole message byte for byte as osip does. Header
// texts read by name must match osip's per-entry printing, both as parsed and after proxy-style
// edits.
TEST(SipMessage, OwnMessagePrinterPrintsWhatOsipPrints)
{
    // This text holds many headers osip keeps in typed lists, in an unusual order. It includes the
    // compact names m, l and v, a wildcard Contact "*", display names starting with '*', an empty
    // Subject and an upper-case MAX-FORWARDS. Its body is the 4 bytes that "l: 4" names.
    const std::string all_kinds =
        "OPTIONS sip:b@h SIP/2.0\r\nX-First: 1\r\nProxy-Authentication-Info: nextnonce=\"a\"\r\n"
        "Authentication-Info: nextnonce=\"b\"\r\nAccept-Language: en\r\nAccept-Encoding: gzip\r\n"
        "Accept: application/sdp\r\nError-Info: <sip:e@x>\r\nAlert-Info: <http://x/a>\r\nCall-Info: <http://x/c>\r\n"
        "Content-Encoding: gzip\r\nAllow: INVITE, ACK\r\nMime-Version: 1.0\r\nContent-Type: text/plain;charset=utf-8\r\n"
        "Proxy-Authorization: Digest username=\"a\", realm=\"r\"\r\nProxy-Authenticate: Digest realm=\"r\"\r\n"
        "WWW-Authenticate: Digest realm=\"r\"\r\nAuthorization: Digest username=\"a\", realm=\"r\"\r\n"
        "m: *\r\nContact: *x <sip:a@h>, \"*y\" <sip:a@h>\r\nl: 4\r\nCSeq: 1 OPTIONS\r\nCall-ID: abc\r\nTo: <sip:b@h>\r\nFrom: <sip:a@h>;tag=1\r\n"
        "Route: <sip:r@h;lr>\r\nRecord-Route: <sip:rr@h;lr>\r\nv: SIP/2.0/UDP h;branch=z9hG4bK1\r\nSubject:\r\n"
        "MAX-FORWARDS: 70\r\n\r\nabcd";
    // The text ends just after "Content-Length: ", so each length in the loop below is appended
    // and followed by that many bytes. Its Via is IPv6 with received, its From has escaped quotes
    // and an escaped user, and its To carries a password and a header.
    const std::string reply = "SIP/2.0 183 Session Progress\r\nVia: SIP/2.0/UDP [2001:db8::1]:5062;branch=z9hG4bK2;"
                              "rport=5062;received=2001:db8::1\r\nFrom: \"A \\\"q\\\"\" <sip:a%20b@h>;tag=1\r\n"
                              "To: <sip:b:pw@h?x=y>;tag=2\r\nCall-ID: 7\r\nCSeq: 2 INVITE\r\n"
                              "Content-Type: application/sdp\r\nContent-Length: ";
    // A multipart body with no From or To. This is why the From comparison below is guarded.
    const std::string multipart = "MESSAGE sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK3\r\nCall-ID: m\r\n"
                                  "CSeq: 1 MESSAGE\r\nContent-Type: multipart/mixed;boundary=xx\r\n\r\n"
                                  "--xx\r\nContent-Type: text/plain\r\n\r\nhi\r\n--xx--\r\n";
    std::vector<std::string> texts = {invite, all_kinds, multipart,
                                      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nCall-ID: x\r\n"
                                      "CSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n",
                                      "SIP/2.0 606 Whatever It Says\r\nCall-ID: x\r\n\r\n"};
    // Lengths of 1, 42, 999 and 12345 give Content-Length values of one to five digits, each with
    // a body of that many x bytes.
    for (size_t n : {1, 42, 999, 12345})
        texts.push_back(reply + std::to_string(n) + "\r\n\r\n" + std::string(n, 'x'));
    int own = 0;
    // ours starts as "x": a declined message must leave it exactly "x", and a taken one is
    // compared without that first byte.
    auto check = [&own](const std::string& what, Message& m) {
        std::string ours = "x";
        bool took = print_message(ours, m.raw());
        // This marks the message as changed, so osip_message_to_str prints it from its parsed
        // fields rather than returning the text kept from parsing. That makes the two printers
        // comparable.
        osip_message_force_update(m.raw());
        char* theirs = nullptr;
        size_t len = 0;
        // A failing osip print returns from the lambda only, so the remaining texts are still
        // checked.
        ASSERT_EQ(osip_message_to_str(m.raw(), &theirs, &len), 0) << what;
        if (took) {
            EXPECT_EQ(ours.substr(1), std::string(theirs, len)) << what;
            ++own;
        } else {
            EXPECT_EQ(ours, "x") << what;
        }
        osip_free(theirs);
    };
    // header texts read by name are what osip prints of each entry
    auto osip_texts = [](osip_list_t* l, int (*print)(void*, char**)) {
        std::vector<std::string> r;
        osip_list_iterator_t it;
        // Walks an osip list and prints each entry with the given function. An entry whose print
        // fails adds nothing, so the vectors compared can differ in length only through header().
        for (void* e = osip_list_get_first(l, &it); e; e = osip_list_get_next(&it)) {
            char* t = nullptr;
            if (print(e, &t) == 0)
                r.push_back(t);
            osip_free(t);
        }
        return r;
    };
    for (const auto& text : texts) {
        Message m = Message::parse(text);
        ASSERT_TRUE(m) << text;
        check(text, m);
        osip_message_t* r = m.raw();
        // headers("Via") must give one string per Via entry, in list order, equal to osip's text
        // for that entry. The captureless lambdas convert to the plain function pointer osip_texts
        // takes.
        EXPECT_EQ(m.headers("Via"), osip_texts(&r->vias, [](void* e, char** t) {
                      return osip_via_to_str(static_cast<osip_via_t*>(e), t);
                  })) << text;
        EXPECT_EQ(m.headers("Contact"), osip_texts(&r->contacts, [](void* e, char** t) {
                      return osip_contact_to_str(static_cast<osip_contact_t*>(e), t);
                  })) << text;
        EXPECT_EQ(m.headers("Route"), osip_texts(&r->routes, [](void* e, char** t) {
                      return osip_from_to_str(static_cast<osip_from_t*>(e), t);
                  })) << text;
        // The From comparison runs only where osip holds a From. The multipart MESSAGE has none.
        if (r->from) {
            char* t = nullptr;
            osip_from_to_str(r->from, &t);
            EXPECT_EQ(m.header("From"), t ? t : "") << text;
            osip_free(t);
        }
        // as a proxy passes it on
        Message c = m.clone();
        // The edits below are those a proxy makes before forwarding: a new top Via, a Record-Route
        // first, a lower Max-Forwards and an added header with an empty value. The printers must
        // still agree after all of them.
        c.pushVia("SIP/2.0/UDP 127.0.0.1:6060;branch=z9hG4bKnew;rport");
        c.addHeaderFirst("Record-Route", "<sip:10.0.0.1;lr>");
        c.setHeader("Max-Forwards", "69");
        c.addHeader("X-Added", "");
        check("edited " + text, c);
        // A new body is set only on requests. The check then covers a Content-Type and
        // Content-Length that differ from the parsed ones.
        if (c.isRequest()) {
            c.setBody("application/sdp", "v=0\r\n");
            check("new body " + text, c);
        }
    }
    // This message never came from text, so the printers are also compared on one built only
    // through setters.
    Message built = Message::request("BYE", Uri::parse("sip:u1@10.0.0.2:5070"));
    built.setHeader("Call-ID", "b1");
    check("built", built);
    // The 9 texts are each checked twice, plus 3 new-body checks on the requests and 1 on the
    // built message: 22 in all. At most 2 may be declined.
    EXPECT_GE(own, 20);
}

// Headers that osip leaves as generic lines still read as full name-addrs, with display names, URI
// parameters and header parameters.
TEST(SipMessage, NameAddrHeadersKeptGenericByOsip)
{
    Message m = Message::parse(invite, strlen(invite));
    ASSERT_TRUE(m);
    auto pai = m.nameAddrs("P-Asserted-Identity");
    ASSERT_EQ(pai.size(), 2u);
    // As with From, the display name keeps its quotes.
    EXPECT_EQ(pai[0].displayName(), "\"Alice A\"");
    EXPECT_EQ(pai[0].uri().user(), "+15551000");
    EXPECT_EQ(pai[0].uri().param("user"), "phone");
    // The second P-Asserted-Identity entry is a tel URI, read through the same NameAddr type.
    EXPECT_EQ(pai[1].uri().scheme(), "tel");
    auto rpid = m.nameAddrs("Remote-Party-ID");
    ASSERT_EQ(rpid.size(), 1u);
    // party and privacy come after the closing bracket, so they are parameters of the name-addr,
    // not of its URI.
    EXPECT_EQ(rpid[0].param("party"), "calling");
    EXPECT_EQ(rpid[0].param("privacy"), "off");
    auto path = m.nameAddrs("Path");
    ASSERT_EQ(path.size(), 2u);
    EXPECT_EQ(path[1].uri().host(), "core.example.com");
    // lr has no value, and hasParam still finds it inside the URI.
    EXPECT_TRUE(path[1].uri().hasParam("lr"));
}

TEST(SipMessage, PrintCloneAndEditRoundTrip)
{
    Message m = Message::parse(invite, strlen(invite));
    ASSERT_TRUE(m);
    Message c = m.clone();
    c.pushVia("SIP/2.0/UDP 127.0.0.1:6060;branch=z9hG4bKnew;rport");
    // popRoute takes off the first Route entry, p2, so one Route is left when the text is read
    // again.
    c.popRoute();
    c.setHeader("Max-Forwards", "69");
    c.addHeader("X-Secure-Transport", "yes");
    // "v=0\r\no=x\r\n" is 3 + 2 + 3 + 2 = 10 bytes, which is the Content-Length expected after
    // reparsing.
    c.setBody("application/sdp", "v=0\r\no=x\r\n");
    std::string text = c.toString();
    Message again = Message::parse(text);
    ASSERT_TRUE(again) << text;
    // The two original Vias plus the pushed one make 3.
    EXPECT_EQ(again.viaCount(), 3u);
    EXPECT_EQ(again.topBranch(), "z9hG4bKnew");
    EXPECT_EQ(again.nameAddrs("Route").size(), 1u);
    EXPECT_EQ(again.header("Max-Forwards"), "69");
    EXPECT_EQ(again.header("X-Secure-Transport"), "yes");
    EXPECT_EQ(again.body(), "v=0\r\no=x\r\n");
    EXPECT_EQ(again.header("Content-Length"), "10");
    // the original is untouched
    EXPECT_EQ(m.viaCount(), 2u);
    EXPECT_EQ(m.header("Max-Forwards"), "70");
    // Popping the pushed Via from the reparsed copy brings the original top branch back.
    again.popVia();
    EXPECT_EQ(again.topBranch(), "z9hG4bKabc");
}

// printedSize() must equal the length toString() produces. This must hold when parsed, after
// header edits, and after a body change that changes the digits of Content-Length.
TEST(SipMessage, PrintedSizeIsWhatPrintingMakes)
{
    // Content-Lengths that printing keeps, rewrites or adds; line
    // ends of either kind; then edits of every sort.
    const std::string head = "MESSAGE sip:a@example.com SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
                             "From: <sip:b@example.com>;tag=1\r\nTo: <sip:a@example.com>\r\nCall-ID: c\r\n"
                             "CSeq: 1 MESSAGE\r\n";
    // The texts have a Content-Length kept as written, a compact "l:" with leading zeros and a
    // doubled space, no Content-Length and no body, and LF-only line ends with a folded Subject.
    const std::string texts[] = {
        invite,
        head + "Content-Length: 3\r\n\r\nabc",
        head + "l:  003\r\n\r\nabc",
        head + "\r\n",
        "MESSAGE sip:a@example.com SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nFrom: <sip:b@example.com>;tag=1\n"
        "To: <sip:a@example.com>\nCall-ID: c\nCSeq: 1 MESSAGE\nSubject: a\n folded\nContent-Length: 2\n\nab",
    };
    for (const auto& text : texts) {
        Message m = Message::parse(text);
        ASSERT_TRUE(m) << text;
        // Texts whose Content-Length printing rewrites or adds must still report the size of what
        // printing makes, not of what came in.
        EXPECT_EQ(m.printedSize(), m.toString().size()) << text;
        m.pushVia("SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKnew;rport");
        m.setHeader("Max-Forwards", "69");
        m.addHeaderFirst("Record-Route", "<sip:127.0.0.1;lr>");
        // The pushed Via is popped again, so this last size check covers a push and pop that
        // cancel out alongside the other edits.
        m.popVia();
        EXPECT_EQ(m.printedSize(), m.toString().size()) << m.toString();
        // A 1000-byte body turns Content-Length into four digits, and printedSize must account for
        // them.
        m.setBody("text/plain", std::string(1000, 'x'));
        EXPECT_EQ(m.printedSize(), m.toString().size()) << m.toString();
    }
    // A request built by Message::request with no parse behind it must agree too.
    EXPECT_EQ(Message::request("OPTIONS", sipcore::Uri::parse("sip:a@b")).printedSize(),
              Message::request("OPTIONS", sipcore::Uri::parse("sip:a@b")).toString().size());
}

// pushVia and addHeaderFirst("Via", ...) are given the same Via texts. They must return the same
// code, leave the same Via count and print the same message, whether the text is valid or not.
TEST(SipMessage, PushedViaIsWhatAddingItFirstMakes)
{
    // pushVia reads a plain Via itself and hands the rest on: either way the
    // message must print as addHeaderFirst("Via", ...) leaves it.
    const Message m = Message::parse(invite, strlen(invite));
    ASSERT_TRUE(m);
    // The texts cover a plain Via, received and rport, an IPv6 host, two Vias in one value, a
    // trailing blank, a blank before ';', a quoted branch holding ';', a CRLF followed by another
    // header, a protocol with no host, and plain garbage.
    for (const char* v : {
             "SIP/2.0/UDP 127.0.0.1:6060;branch=z9hG4bKnew;rport",
             "SIP/2.0/TCP gw.example.com;branch=z9hG4bK1;received=192.0.2.1;rport=5060",
             "SIP/2.0/UDP [2001:db8::1]:5060;branch=z9hG4bK6",
             "SIP/2.0/UDP 10.0.0.9;branch=z9hG4bKa, SIP/2.0/UDP 10.0.0.8;branch=z9hG4bKb",
             "SIP/2.0/UDP 10.0.0.9;branch=z9hG4bKa ",
             "SIP/2.0/UDP 10.0.0.9 ;branch=z9hG4bKa",
             "SIP/2.0/UDP 10.0.0.9;branch=\"z9hG4bK;x\"",
             "SIP/2.0/UDP 10.0.0.9;branch=z9hG4bKa\r\nX-Injected: 1",
             "SIP/2.0/UDP",
             "garbage",
         }) {
        Message pushed = m.clone();
        Message added = m.clone();
        // Only equality is required here: for malformed input both calls must fail in the same
        // way.
        EXPECT_EQ(pushed.pushVia(v), added.addHeaderFirst("Via", v)) << v;
        EXPECT_EQ(pushed.viaCount(), added.viaCount()) << v;
        EXPECT_EQ(pushed.toString(), added.toString()) << v;
    }
    Message pushed = m.clone();
    // A return of 0 marks success. The new branch is then on top and the count goes from 2 to 3.
    ASSERT_EQ(pushed.pushVia("SIP/2.0/UDP 127.0.0.1:6060;branch=z9hG4bKnew;rport"), 0);
    EXPECT_EQ(pushed.topBranch(), "z9hG4bKnew");
    EXPECT_EQ(pushed.viaCount(), 3u);
}

// header() and headers() find every header by its long name in any case or by its compact letter
// in either case. removeHeader by any form removes every line of that header.
TEST(SipMessage, HeadersFoundByAnyFormOfTheirName)
{
    // Supported appears twice, as "k" and as "SUPPORTED", and Subject twice, as "s" and "subject".
    // "o" and "x" stand for Event and Session-Expires.
    const char* text =
        "OPTIONS sip:bob@example.com SIP/2.0\r\n"
        "v: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKx\r\n"
        "f: <sip:alice@example.com>;tag=a1\r\n"
        "t: <sip:bob@example.com>\r\n"
        "i: c9@10.0.0.1\r\n"
        "CSeq: 1 OPTIONS\r\n"
        "m: <sip:alice@10.0.0.1>\r\n"
        "k: path\r\n"
        "SUPPORTED: timer\r\n"
        "s: first\r\n"
        "subject: second\r\n"
        "o: presence\r\n"
        "X-Long-Header-Name-Of-Ours: 1\r\n"
        "x: 90\r\n"
        "Content-Length: 0\r\n\r\n";
    Message m = Message::parse(text);
    ASSERT_TRUE(m);
    struct {
        const char* name;
        std::vector<std::string> values;
    } cases[] = {
        {"Via", {"SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKx"}},
        {"v", {"SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKx"}},
        {"call-id", {"c9@10.0.0.1"}},
        {"I", {"c9@10.0.0.1"}},
        {"contact", {"<sip:alice@10.0.0.1>"}},
        {"Supported", {"path", "timer"}},
        {"K", {"path", "timer"}},
        {"Subject", {"first", "second"}},
        {"s", {"first", "second"}},
        {"Event", {"presence"}},
        {"x-long-header-name-of-ours", {"1"}},
        {"Session-Expires", {"90"}},
        {"Allow-Events", {}},
        {"", {}},
        {"1", {}},
    };
    for (const auto& c : cases) {
        // headers() returns every value of the name in the order of the lines. For Supported this
        // is "path" from the k line, then "timer".
        EXPECT_EQ(m.headers(c.name), c.values) << c.name;
        // The loop also reads one index past the last value, where header() must give "". For
        // Supported, index 2 is "". Names with no values, "" and "1", give "" at index 0.
        for (size_t i = 0; i <= c.values.size(); ++i)
            EXPECT_EQ(m.header(c.name, i), i < c.values.size() ? c.values[i] : "") << c.name << " " << i;
    }
    // Each removal is by one form of the name but must remove the lines written under the other
    // forms too: "subject" also removes the "s:" line, and "k" removes both Supported lines.
    m.removeHeader("subject");
    m.removeHeader("k");
    m.removeHeader("m");
    // Reparsing the printed text shows that the removals reached the output and not only the
    // accessors.
    Message again = Message::parse(m.toString());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again.headers("s").empty());
    EXPECT_TRUE(again.headers("Supported").empty());
    EXPECT_TRUE(again.headers("Contact").empty());
    // Event, written as "o", is left in place.
    EXPECT_EQ(again.header("o"), "presence");
}

// setHeader on From, To, CSeq and Call-ID, by long or compact name, replaces the existing value
// rather than adding a second one.
TEST(SipMessage, SetHeaderReplacesSingleValuedHeaders)
{
    struct {
        const char* name;  // long or compact form
        const char* value;
    } cases[] = {
        {"CSeq", "21 INVITE"},
        {"From", "<sip:carol@example.com>;tag=c3"},
        {"f", "<sip:carol@example.com>;tag=c3"},
        {"To", "<sip:dave@example.com>;tag=d4"},
        {"Call-ID", "call-2@10.0.0.1"},
        {"i", "call-2@10.0.0.1"},
    };
    for (const auto& c : cases) {
        Message m = Message::parse(invite, strlen(invite));
        ASSERT_TRUE(m);
        // setHeader returns 0 when it accepted the value.
        ASSERT_EQ(m.setHeader(c.name, c.value), 0) << c.name;
        Message again = Message::parse(m.toString());
        ASSERT_TRUE(again) << c.name << "\n" << m.toString();
        EXPECT_EQ(again.header(c.name), c.value) << c.name;
        // An empty second value shows that the old line is gone, not pushed behind the new one.
        EXPECT_EQ(again.header(c.name, 1), "") << c.name << ": the old value is gone";
    }
}

// Text that cannot be read at all fails to parse. Text that parses but lacks what every message
// needs parses and then fails wellFormed with a reason.
TEST(SipMessage, RejectsMalformedInput)
{
    struct {
        const char* name;
        std::string text;
        // false means Message::parse itself must fail. true means it parses and wellFormed must
        // then refuse it.
        bool parses;
    } cases[] = {
        {"empty", "", false},
        {"garbage", "hello world\r\n\r\n", false},
        {"truncated start line", "INVITE sip:a@b", false},
        {"no From", "OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nTo: <sip:a@b>\r\n"
                    "Call-ID: 1\r\nCSeq: 1 OPTIONS\r\n\r\n", true},
        {"CSeq mismatch", "OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:c@d>;tag=1\r\n"
                          "To: <sip:a@b>\r\nCall-ID: 1\r\nCSeq: 1 INVITE\r\n\r\n", true},
        {"no Via", "SIP/2.0 200 OK\r\nFrom: <sip:c@d>;tag=1\r\nTo: <sip:a@b>\r\nCall-ID: 1\r\nCSeq: 1 INVITE\r\n\r\n",
         true},
        {"CSeq not below 2^31", "OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:c@d>;tag=1\r\n"
                                "To: <sip:a@b>\r\nCall-ID: 1\r\nCSeq: 2147483648 OPTIONS\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        Message m = Message::parse(c.text);
        if (!c.parses) {
            EXPECT_FALSE(m) << c.name;
            continue;
        }
        // parsed but missing what every message needs
        ASSERT_TRUE(m) << c.name;
        std::string why;
        // why must be filled whenever wellFormed says no, so a caller can report the reason.
        EXPECT_FALSE(m.wellFormed(&why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
}

// Name-addrs osip keeps as generic headers are read by NameAddr::parse,
// which keeps only what prints as text that reads the same: the user agent
// writes them into what it sends (a Refer-To into an INVITE).
TEST(SipMessage, NameAddrsOfGenericHeadersReadBackAsPrinted)
{
    // sound values must come back as one name-addr whose printed form reads back to the same text.
    // The others must be dropped, leaving zero entries, because their printed form would read
    // differently.
    struct {
        const char* value;
        bool sound;
    } values[] = {
        {"<sip:a@b>", true},
        {"sip:a@b", true},
        {"\"A b\" <sip:a@b:5070;transport=tcp>;x=1", true},
        {"<tel:+15551000>", true},
        {"urn:service:sos", true},
        {"<th:$55>", true},
        {"th:$55", true},
        {"sip:ab", true},
        {"<sip:a;lr>", true},
        // printed between angle brackets, where osip reads no URI this short
        {"th:$5", false},
        {"sip:a", false},
        {"ab:cd", false},
        // printed back as <th: 5>
        {"th: 5", false},
        // printed back as <si:lm>>
        {"si:lm>", false},
        // a parameter's name cut at the bracket, ";>" more each time it is printed
        {"<sip:a@b;>x=1", false},
    };
    // From and To are added per case next to the tested header, so each message has all the core
    // headers.
    const std::string head = "OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nCall-ID: 1\r\n"
                             "CSeq: 1 OPTIONS\r\n";
    // The same values are tried under five header names that osip keeps as generic lines.
    for (const char* name : {"Refer-To", "Referred-By", "P-Asserted-Identity", "Path", "Reply-To"}) {
        for (const auto& v : values) {
            SCOPED_TRACE(std::string(name) + ": " + v.value);
            Message m = Message::parse(head + "From: <sip:c@d>;tag=1\r\nTo: <sip:a@b>\r\n" + name + ": " + v.value +
                                       "\r\n\r\n");
            ASSERT_TRUE(m);
            auto read = m.nameAddrs(name);
            // An unsound value yields no entry at all rather than a half-read one.
            ASSERT_EQ(read.size(), v.sound ? 1u : 0u);
            if (!v.sound)
                continue;
            // Printing, parsing and printing again must give the same text, so the printed form is
            // stable. For "<sip:a@b;>x=1" each print would add another ";>", which is why that
            // value is unsound.
            NameAddr again = NameAddr::parse(read[0].toString());
            ASSERT_TRUE(again) << read[0].toString();
            EXPECT_EQ(again.toString(), read[0].toString());
        }
    }
}

// A name from another protocol may hold any byte: its display-name part
// stays one quoted string that reads back.
TEST(SipNameAddr, DisplayNamePartKeepsOneQuotedString)
{
    // display_name_part turns any byte string into one quoted display name followed by a space.
    // Quotes and backslashes are escaped, the control bytes in these cases are dropped, and bytes
    // above 0x7f pass through. A name with nothing left gives "".
    const struct {
        std::string name;
        const char* part;
    } cases[] = {
        {"", ""},
        {"Alice", "\"Alice\" "},
        {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\" "},
        {std::string("E\0v\r\ne\t\x7f\x1b", 9), "\"Eve\" "},
        {"\r\n", ""},
        {"\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd", "\"\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd\" "},
    };
    for (const auto& c : cases) {
        // For the 9-byte name holding NUL, CR, LF, tab, DEL and ESC among its letters, only "Eve"
        // is left. "\r\n" leaves nothing, so no quotes are written.
        std::string part = display_name_part(c.name);
        EXPECT_EQ(part, c.part);
        NameAddr n = NameAddr::parse(part + "<sip:a@h>");
        ASSERT_TRUE(n) << part;
        // displayName() is the part without its trailing space, quotes and escapes included.
        EXPECT_EQ(n.displayName(), part.empty() ? "" : part.substr(0, part.size() - 1));
        // The parsed name-addr must print back exactly as it was built.
        EXPECT_EQ(n.toString(), part + "<sip:a@h>");
    }
}

// The intake takes what RFC 3261's grammar calls legal in the headers the
// stack reads and passes it on as it came, byte for byte (the proxy
// forwards what it took in); it refuses what is illegal there, whatever
// osip would make of it; other headers pass as they came. Each case one
// header of a request or an answer.
TEST(SipIntake, TakesLegalFormsAsTheyCameAndRefusesIllegalOnes)
{
    // The request has no From or To, so each case adds its own, or the line being tested in their
    // place.
    const std::string request = "INVITE sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1\r\n"
                                "Max-Forwards: 70\r\nCall-ID: 1\r\nCSeq: 1 INVITE\r\n";
    // A 401 to a REGISTER, complete with tags, to which the response cases append single header
    // lines.
    const std::string answer = "SIP/2.0 401 Unauthorized\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1\r\n"
                               "From: <sip:a@h>;tag=1\r\nTo: <sip:b@h>;tag=2\r\nCall-ID: 1\r\n"
                               "CSeq: 1 REGISTER\r\n";
    const std::string from_to = "From: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\n";
    const std::string none = "Content-Length: 0\r\n\r\n";
    const std::string sdp = "Content-Length: 3\r\n\r\nv=0";
    // a request with one header line in place of From
    auto from = [&](const std::string& line) {
        // The argument stands where From goes and may hold more than one line joined by CRLF.
        // Cases use this to add a second From or a Contact.
        return "MESSAGE sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1\r\nMax-Forwards: 70\r\n" + line +
               "\r\nTo: <sip:b@h>\r\nCall-ID: 1\r\nCSeq: 1 MESSAGE\r\n" + none;
    };
    // text with its first what made with
    auto edit = [](std::string text, const std::string& what, const std::string& with) {
        // The text is taken by value, so the caller's string stays unchanged. Only the first
        // occurrence of what is replaced, and what must be present.
        return text.replace(text.find(what), what.size(), with);
    };
    const std::string tagged = from("From: <sip:a@h>;tag=1");
    auto via = [&](const std::string& value) {
        // Builds a complete OPTIONS whose only Via is the given value, so a refusal can only come
        // from that value.
        return "OPTIONS sip:b@h SIP/2.0\r\nVia: " + value + "\r\n" + from_to + "Call-ID: 1\r\nCSeq: 1 OPTIONS\r\n" +
               none;
    };
    struct {
        std::string text;
        // The exact reason text is compared, so a case refused for a different reason fails too.
        const char* refused;  // why, or nullptr: taken
    } cases[] = {
        {request + from_to + "Content-Type: application/sdp\r\n" + sdp, nullptr},
        {request + from_to + "Content-Type: application/sdp;charset=utf-8\r\n" + sdp, nullptr},
        {request + from_to + "Content-Type: application/sdp ; x = \"a;b\"\r\n" + sdp, nullptr},
        // a media type's parameter without a value
        {request + from_to + "Content-Type: application/sdp;x\r\n" + sdp, "bad Content-Type"},
        {request + from_to + "Content-Type: text\r\n" + sdp, "bad Content-Type"},
        // a body without a Content-Type passes as it came
        {request + from_to + sdp, nullptr},
        {request + "From: <sip:a@h>;tag=1\r\nTo: tel:+15551000\r\n" + none, nullptr},
        // no '>' in a URI of another scheme
        {request + "From: <sip:a@h>;tag=1\r\nTo: si:lm>\r\n" + none, "bad To"},
        {request + "From: si:lm>;tag=1\r\nTo: <sip:b@h>\r\n" + none, "bad From"},
        // a quote inside <...> is no character of a SIP URI
        {request + "From: \"A\" <sip:a@h;x=\"y>;%ag=1\r\nTo: <sip:b@h>\r\n" + none, "bad From"},
        {request + "From: \"A%\" <sip:a@h>;tag=1;x=\"%zz\"\r\nTo: <sip:b@h>\r\n" + none, nullptr},
        {answer.substr(0, answer.find("From")) + "Record-Route: <sip:10.0.0.1;lr>)\"<sip:10.0.0.9;lr;ftag=x%\r\n" +
             answer.substr(answer.find("From")) + none,
         "bad Record-Route"},
        // header names that are no token; CRs that end no line
        {"SIP/2.0 401 Unauthorized\n\r :x: y\r\n" + answer.substr(answer.find("Via")) + none, "bare CR in the headers"},
        {request + from_to + "Via: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bK2\rh=z: 1\r\n" + none, "bare CR in the headers"},
        {request + from_to + "Subject: a\re: x, <y>\r\n" + none, "bare CR in the headers"},
        {"\n\n" + answer.substr(0, 4) + "\r" + answer.substr(4) + none, "bare CR in the headers"},
        {request + from_to + "X@Tag: 1\r\n" + none, "bad header name"},
        {request + from_to + "X Tag: 1\r\n" + none, "a header line without a colon"},
        {request + from_to + "X-Tag 1\r\n" + none, "a header line without a colon"},
        {request + from_to + "X-Tag: 1\r\n" + none, nullptr},
        {answer + "Contact: <sip:b@10.0.0.3:5080; >\r\n" + none, "bad Contact"},
        {answer + "Contact: <sip:b@10.0.0.3:5080;lr>\r\n" + none, nullptr},
        // a Contact the stack does not read (of a MESSAGE) passes as it came
        {from("From: <sip:a@h>;tag=1\r\nContact: <sip:b@10.0.0.3: >"), nullptr},
        {answer + "Record-Route: <sip:10.0.0.1;lr>;x=60.3:5080>,ip:10.0.0.9\r\n" + none, "bad Record-Route"},
        {answer + "Record-Route: <sip:10.0.0.1;lr>;x=\"a,<b>\"\r\n" + none, nullptr},
        {answer + "Record-Route: sip:10.0.0.1;lr\r\n" + none, "bad Record-Route"},
        // lines ended by LF alone, and a bare CR in the body, are taken
        {"INVITE sip:b@h SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1\nMax-Forwards: 70\nCall-ID: 1\n"
         "CSeq: 1 INVITE\nFrom: <sip:a@h>;tag=1\nTo: <sip:b@h>\nContent-Type: text/plain\nContent-Length: 3\n\na\rb",
         nullptr},
        {"INVITE sip:b@h SIP/2.0\r\nVia: SIPx=\"/2.0 10.0.0.2, SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1\r\n"
         "Max-Forwards: 70\r\nCall-ID: 1\r\nCSeq: 1 INVITE\r\n" + from_to + none, "bad Via"},
        {"INVITE sip:b\r\n\r\nx@h SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1\r\nCall-ID: 1\r\n"
         "CSeq: 1 INVITE\r\n" + from_to + none, "bad request line"},
        // status lines: a reason of any text (RFC 4475's unreason), an empty
        // one after its SP (noreason); none without it (osip reads the next
        // line for the reason)
        {"SIP/2.0 200 = 2**3 * 5**2 \xd0\xbd\xd0\xbe \xd1\x81\xd1\x82\xd0\xbe\r\n" + answer.substr(answer.find("Via")) + none,
         nullptr},
        {"SIP/2.0 100 \r\n" + answer.substr(answer.find("Via")) + none, nullptr},
        {"SIP/2.0 401\r\n" + answer.substr(answer.find("Via")) + none, "bad status line"},
        // challenges the stack does not read pass as they came
        {answer + "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n" + none, nullptr},
        {answer + "WWW-Authenticate: =\"r\", qop=\"auth\"\r\n" + none, nullptr},
        {answer + "Proxy-Authenticate: Digest real>m=\"r\r\n" + none, nullptr},
        {request + from_to + "Authorization: NoOneKnowsThisScheme opaque-data=here\r\n" + none, nullptr},
        // % is a token's character; an escape in a URI is two hex digits
        {from("From: <sip:a@h>;tag=a%b"), nullptr},
        {from("From: Alice% <sip:a@h>;tag=1"), nullptr},
        {from("From: <sip:a%0g@h>;tag=1"), "bad From"},
        {from("From: <sip:%61%00x@h>;tag=1"), nullptr},
        {from("From: <sip:a@h;x=%4>;tag=1"), "bad From"},
        // CSeq numbers below 2^31, 0 among them
        {edit(tagged, "CSeq: 1 ", "CSeq: 0 "), nullptr},
        {edit(tagged, "CSeq: 1 ", "CSeq: 2147483647 "), nullptr},
        {edit(tagged, "CSeq: 1 ", "CSeq: 2147483648 "), "bad CSeq"},
        {edit(tagged, "CSeq: 1 MESSAGE", "CSeq: 1 INVITE"), "CSeq method differs from the request method"},
        // name-addrs: display names, blanks, hosts, parameters
        {from("From: \"Al \\\"i\\\\ce\"<sip:a@h>;tag=1"), nullptr},
        {from("From: caller<sip:a@h>;tag=1"), nullptr},
        {from("f:sip:a@h;tag=1;x;y=\"1 2\";z=[::1]"), nullptr},
        {from("From: \"A\"\r\n <sip:a@[2001:db8::1]:5070>\r\n\t;tag=1"), nullptr},
        {from("From: \"Alice <sip:a@h>;tag=1"), "bad From"},
        {from("From: \"Al\x01ice\" <sip:a@h>;tag=1"), "bad From"},
        {from("From: \"Al\\\x01ice\" <sip:a@h>;tag=1"), nullptr},
        {from("From: Al\x7fice <sip:a@h>;tag=1"), "bad From"},
        {from("From: <sip:alice@\t27.0.0.1>;tag=1"), "bad From"},
        {from("From: <sip:al ice@h>;tag=1"), "bad From"},
        {from("From: <sip:a@h>>;tag=1"), "bad From"},
        {from("From: <sip:a@h>;tag=a@b"), "bad From"},
        {from("From: <sip:a@a_b>;tag=1"), "bad From"},
        {from("From: <sip:a@h: >;tag=1"), "bad From"},
        {from("From: <sip:a@h>;tag=1\r\nFrom: <sip:c@h>;tag=2"), "more than one From"},
        {from("X-From: <sip:a@h>;tag=1"), "missing From"},
        {edit(tagged, "\r\nTo:", std::string("\r\nSubject: a") + '\0' + "z\r\nTo:"), "bad header Subject"},
        // Vias
        {via("SIP / 2.0 / UDP  10.0.0.1 : 5060 ;\r\n branch = z9hG4bK1 ; rport ; received=10.0.0.9"), nullptr},
        {via("SIP/2.0/udp 10.0.0.1;branch=z9hG4bK-.!%*_+`'~;ttl=1;maddr=h.example;x=\"y,z\", SIP/2.0/TCP [::1]"), nullptr},
        {via("SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK-a=b"), "bad Via"},
        {via("SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK\"x"), "bad Via"},
        {via("SIP/2.0/UDP 10.0.0.1;received=h.example;branch=z9hG4bK1"), "bad Via"},
        {via("SIP/2.0/UDP 10.0.0.1;rport=70000;branch=z9hG4bK1"), "bad Via"},
        {via("SIP/2.0/UDP 10.0.0.1:0;branch=z9hG4bK1"), "bad Via"},
        {via("SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1, SIP/2.0/UDP  ;branch=z9hG4bK2"), "bad Via"},
        {via("SIP/2.0/UDP10.0.0.1;branch=z9hG4bK1"), "bad Via"},
        // Request-URIs; a port of 1*DIGIT, zeros leading it or not
        {"OPTIONS sip:b@h:70000 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1\r\n" + from_to +
             "Call-ID: 1\r\nCSeq: 1 OPTIONS\r\n" + none,
         "bad Request-URI port"},
        {"OPTIONS sip:b@h:039634 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1:0005060;branch=z9hG4bK1;rport=000005070\r\n" +
             from_to + "Call-ID: 1\r\nCSeq: 1 OPTIONS\r\n" + none,
         nullptr},
        {"OPTIONS sip:b@h:000000 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1\r\n" + from_to +
             "Call-ID: 1\r\nCSeq: 1 OPTIONS\r\n" + none,
         "bad Request-URI port"},
        {"OPTIONS sip:[x]]@[[]]] SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1\r\n" + from_to +
             "Call-ID: 1\r\nCSeq: 1 OPTIONS\r\n" + none,
         "bad Request-URI"},
        {"OPTIONS sip:null-%00-null@h;x=%41?y=%20 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1\r\n" +
             from_to + "Call-ID: 1\r\nCSeq: 1 OPTIONS\r\n" + none,
         nullptr},
        {"OPTIONS  sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1\r\n" + from_to +
             "Call-ID: 1\r\nCSeq: 1 OPTIONS\r\n" + none,
         "bad Request-URI"},
        // Call-ID, Max-Forwards, Content-Length
        {edit(tagged, "Call-ID: 1", "Call-ID: w%(<>)\"/[]?{}@x:y\\"), nullptr},
        {edit(tagged, "Call-ID: 1", "Call-ID: a b"), "bad Call-ID"},
        {edit(tagged, "Max-Forwards: 70", "Max-Forwards: 7a"), "bad Max-Forwards"},
        {edit(tagged, "Content-Length: 0", "Content-Length: 0x"), "bad Content-Length"},
        {edit(tagged, "Content-Length: 0", "Content-Length: 5"), "body shorter than Content-Length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // intake returns "" for a taken text or the reason for a refused one.
        std::string why = intake(c.text);
        if (c.refused) {
            // A refused text is not parsed further.
            EXPECT_EQ(why, c.refused);
            continue;
        }
        ASSERT_EQ(why, "");
        Message m = Message::parse(c.text);
        ASSERT_TRUE(m);
        // Only texts containing CRLFCRLF are compared byte for byte. This leaves out the taken
        // text whose lines end in LF alone.
        if (c.text.find("\r\n\r\n") != std::string::npos) {
            EXPECT_EQ(m.toString(), c.text) << "passed on otherwise";
        }
    }
}

TEST(SipMessage, FixTopViaAddsReceivedAndRport)
{
    struct {
        const char* via;
        const char* expect;
    } cases[] = {
        {"SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1;rport", "received=192.0.2.7;rport=4444"},
        // with rport, received even where it says what sent-by does
        {"SIP/2.0/UDP 192.0.2.7:5060;branch=z9hG4bK1;rport", "received=192.0.2.7;rport=4444"},
        {"SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1", "received=192.0.2.7"},
        {"SIP/2.0/UDP 192.0.2.7;branch=z9hG4bK1", ""},
        // received= written by the peer itself never survives
        {"SIP/2.0/UDP 192.0.2.7;branch=z9hG4bK1;received=198.51.100.9", ""},
        {"SIP/2.0/UDP 10.0.0.1;received=198.51.100.9;branch=z9hG4bK1;received=198.51.100.8", "received=192.0.2.7"},
    };
    for (const auto& c : cases) {
        Message m = Message::request("OPTIONS", Uri::parse("sip:x@y"));
        m.addHeader("Via", c.via);
        // The source address and port are given here. The Via added above is the only one, so it
        // is the top Via.
        m.fixTopVia("192.0.2.7", 4444);
        std::string v = m.header("Via");
        EXPECT_EQ(v.find("received=192.0.2.7") != std::string::npos,
                  std::string(c.expect).find("received") != std::string::npos)
            << v;
        EXPECT_EQ(v.find("rport=4444") != std::string::npos, std::string(c.expect).find("rport") != std::string::npos)
            << v;
        // Neither received value the peer wrote may remain, including the second one in the last
        // case.
        EXPECT_EQ(v.find("198.51.100."), std::string::npos) << v;
        EXPECT_EQ(m.via().received, std::string(c.expect).find("received") != std::string::npos ? "192.0.2.7" : "")
            << v;
    }
}

// aorAsUri drops a port that is the default for the given transport and drops the transport
// parameter. aorNoPort also drops the scheme, the port and the IPv6 brackets.
TEST(SipUri, AddressOfRecordAndEmbeddedHeaders)
{
    struct {
        const char* uri;
        TransportType t;
        const char* aor;
        const char* noport;
    } cases[] = {
        {"sip:alice@example.com:5060;transport=udp", TransportType::UDP, "sip:alice@example.com", "alice@example.com"},
        {"sip:alice@example.com:5070", TransportType::UDP, "sip:alice@example.com:5070", "alice@example.com"},
        {"sips:alice@example.com:5061", TransportType::TLS, "sips:alice@example.com", "alice@example.com"},
        {"sip:alice@example.com:5061", TransportType::TLS, "sip:alice@example.com", "alice@example.com"},
        {"sip:example.com", TransportType::UDP, "sip:example.com", "example.com"},
        {"sip:bob@[::1]:5062", TransportType::UDP, "sip:bob@[::1]:5062", "bob@::1"},
    };
    for (const auto& c : cases) {
        Uri u = Uri::parse(c.uri);
        ASSERT_TRUE(u) << c.uri;
        // 5060 is dropped under UDP and 5061 under TLS for both sip: and sips:, while 5070 under
        // UDP is kept.
        EXPECT_EQ(u.aorAsUri(c.t), c.aor) << c.uri;
        // The IPv6 case gives "bob@::1", with no brackets.
        EXPECT_EQ(u.aorNoPort(), c.noport) << c.uri;
    }

    Uri r = Uri::parse("sip:carol@example.com");
    // The value's '@', ';' and '=' must be escaped in the printed URI, and the search below looks
    // for their escapes.
    r.addEmbeddedHeader("Replaces", "abc@h;to-tag=1;from-tag=2");
    std::string text = r.toString();
    EXPECT_NE(text.find("?Replaces=abc%40h%3Bto-tag%3D1%3Bfrom-tag%3D2"), std::string::npos) << text;
    Uri back = Uri::parse(text);
    ASSERT_EQ(back.embeddedHeaders().size(), 1u);
    EXPECT_EQ(back.embeddedHeaders()[0].first, "Replaces");
    // The embedded header's name is read back plainly, and its value is read back escaped.
    // uri_unescape then restores the text that was added.
    EXPECT_EQ(uri_unescape(back.embeddedHeaders()[0].second), "abc@h;to-tag=1;from-tag=2");
    EXPECT_EQ(uri_escape_header_value("a@b;c=d"), "a%40b%3Bc%3Dd");
    EXPECT_FALSE(Uri::parse("not a uri"));
}

// header_number accepts leading blanks and then decimal digits only. It may be followed by a ';',
// a blank or a '('. It returns -1 for anything else or for a value above max, however long the
// digit run.
TEST(SipMessage, HeaderNumbersAreRangeChecked)
{
    struct {
        const char* text;
        // The upper bound. 0x7fffffff / 1000 is 2147483, so "2147484" is one over it and gives -1.
        long long max;
        long long expect;
    } cases[] = {
        {"3600", 0x7fffffff, 3600},
        {"  90;refresher=uac", 0x7fffffff, 90},
        {"776656 1 INVITE", 0x7fffffff, 776656},        // RAck
        {"120 (in a meeting)", 0x7fffffff, 120},         // Retry-After
        {"120(busy)", 0x7fffffff, 120},
        {"0", 0x7fffffff, 0},
        {"2147483647", 0x7fffffff, 2147483647},
        {"2147483648", 0x7fffffff, -1},                  // atoi made it negative
        {"4294967297", 0x7fffffff, -1},                  // atoi made it 1
        {"99999999999999999999999", 0x7fffffff, -1},    // no overflow on the way
        {"2147484", 0x7fffffff / 1000, -1},
        {"", 100, -1},
        {" ", 100, -1},
        {"-5", 100, -1},
        {"+5", 100, -1},
        {"5x", 100, -1},
        {"5.0", 100, -1},
        {"0x10", 100, -1},
        {"x5", 100, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(header_number(c.text, c.max), c.expect) << "[" << c.text << "]";

    // ports: digits only, 1..65535
    struct {
        const char* text;
        int expect;
    } ports[] = {{"5060", 5060}, {"1", 1}, {"65535", 65535}, {"65536", -1}, {"70000", -1}, {"0", -1},
                 {"5x", -1},     {"-1", -1}, {"+5", -1},       {"", -1},      {" ", -1}, {"99999999999999999999", -1}};
    // port_number accepts digits only, in 1..65535. Uri::parse and NameAddr::parse must accept a
    // URI exactly when port_number accepts its port.
    for (const auto& c : ports) {
        EXPECT_EQ(port_number(c.text), c.expect) << "[" << c.text << "]";
        std::string uri = std::string("sip:b@h:") + c.text;
        EXPECT_EQ(bool(Uri::parse(uri)), c.expect > 0) << uri;
        EXPECT_EQ(bool(NameAddr::parse("<" + uri + ">;tag=1")), c.expect > 0) << uri;
        if (c.expect > 0) {
            EXPECT_EQ(Uri::parse(uri).port(), c.expect);
        }
    }
    std::string vias(invite);
    // Inserting at the first "Via: " with a length of 0 adds a new top Via with port 70000 and
    // rport 65541, both out of range.
    vias.replace(vias.find("Via: "), 0, "Via: SIP/2.0/UDP h:70000;rport=65541;branch=z9hG4bKv\r\n");
    Message m = Message::parse(vias);
    ASSERT_TRUE(m);
    EXPECT_EQ(m.via(0).port, 0);  // atoi and a 16-bit cut made it 4464
    EXPECT_EQ(m.via(0).rport, 0);
    // Parsing kept the message, but the intake refuses the same text for its Via.
    EXPECT_EQ(intake(vias), "bad Via");

    // a CSeq number past 32 bits no longer wraps
    std::string text(invite);
    // "CSeq: 20 " is 9 bytes. It becomes 4294967297, which is 2^32 + 1.
    Message big = Message::parse(text.replace(text.find("CSeq: 20 "), 9, "CSeq: 4294967297 "));
    ASSERT_TRUE(big);
    // The number reads as 0, not as the 1 a 32-bit cut would give.
    EXPECT_EQ(big.cseq(), 0u);
}

TEST(SipUri, EscapesThatReadAsNulAreRefused)
{
    // osip would read each of these as a user cut short at a NUL: a URI we
    // parse from text to write into a message is none of them
    for (const char* bad : {"sip:alice%00x@h", "sip:%[lice@h", "sip:alice@h;user=%0", "sip:alice@h?X=%"}) {
        EXPECT_FALSE(Uri::parse(bad)) << bad;
        EXPECT_FALSE(NameAddr::parse(std::string("<") + bad + ">")) << bad;
    }
    // %69 reads as 'i' and %25 as '%', so the user is "alice%".
    Uri u = Uri::parse("sip:al%69ce%25@h");
    ASSERT_TRUE(u);
    EXPECT_EQ(u.user(), "alice%");
    // The '%' characters here are inside a quoted display name, so the parse does not read them as
    // escapes.
    NameAddr n = NameAddr::parse("\"50% \\\" off%\" <sip:bob@h>;tag=1");
    ASSERT_TRUE(n) << "a % in a display name is no escape";
    EXPECT_EQ(n.uri().user(), "bob");

}

// Hosts are checked against the grammar by both Uri::parse and NameAddr::parse. An accepted host
// must print to text whose host reads the same again.
TEST(SipUri, HostsFollowTheGrammar)
{
    struct {
        const char* host;
        bool ok;
    } cases[] = {
        {"example.com", true}, {"Example.COM.", true}, {"a-b.c9", true}, {"123.example.com", true},
        {"localhost", true}, {"1.2.3.4", true}, {"255.255.255.255", true}, {"[::1]", true},
        {"[2001:db8::1]:5070", true}, {"[::ffff:1.2.3.4]", true},
        // brackets, blanks and bytes no host has; a printed form that no
        // longer reads as what was parsed
        {"[[]]]", false}, {"[]]", false}, {"]]", false}, {"[::1", false}, {"\xff", false},
        {"a\xff" "b.com", false}, {"foo_bar", false}, {"a b", false},
        // labels and addresses out of shape
        {"-a.com", false}, {"a-.com", false}, {"a..com", false}, {".com", false}, {"com.9", false},
        {"256.1.1.1", false}, {"1.2.3", false}, {"1.2.3.4.", false}, {"0001.2.3.4", false},
    };
    for (const auto& c : cases) {
        std::string uri = std::string("sip:u@") + c.host;
        Uri u = Uri::parse(uri);
        EXPECT_EQ(u.valid(), c.ok) << uri;
        EXPECT_EQ(NameAddr::parse("<" + uri + ">").valid(), c.ok) << uri;
        if (u) {
            // The round trip guards against a host whose printed form would be read as a different
            // host.
            EXPECT_EQ(Uri::parse(u.toString()).host(), u.host()) << uri;
        }
    }
    // the host part of a URI without a user
    EXPECT_FALSE(Uri::parse("sip:[[]]]"));
    // Brackets in the user part and the host are refused too, not only in a bare host.
    EXPECT_FALSE(Uri::parse("sip:[x]]@[[]]]"));
    EXPECT_TRUE(Uri::parse("tel:+4930123"));
}

// uri_equivalent follows the comparison rules for URIs. A scheme, user, password, host or port
// that differ count as different. A transport, user, ttl or maddr parameter on one side only
// counts as different, and so does a differing value on both sides. Other parameters count only
// when both sides have them. Embedded headers must match as a set.
TEST(SipUri, EquivalenceAsRfc3261ComparesUris)
{
    struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        // RFC 3261's own examples
        {"sip:%61lice@atlanta.com;transport=TCP", "sip:alice@AtLanTa.CoM;Transport=tcp", true},
        {"sip:carol@chicago.com", "sip:carol@chicago.com;newparam=5", true},
        {"sip:carol@chicago.com", "sip:carol@chicago.com;security=on", true},
        {"sip:carol@chicago.com;newparam=5", "sip:carol@chicago.com;security=on", true},
        {"sip:biloxi.com;transport=tcp;method=REGISTER?to=sip:bob%40biloxi.com",
         "sip:biloxi.com;method=REGISTER;transport=tcp?to=sip:bob%40biloxi.com", true},
        {"sip:alice@atlanta.com?subject=project%20x&priority=urgent",
         "sip:alice@atlanta.com?priority=urgent&subject=project%20x", true},
        {"SIP:ALICE@AtLanTa.CoM;Transport=udp", "sip:alice@AtLanTa.CoM;Transport=UDP", false},
        {"sip:bob@biloxi.com", "sip:bob@biloxi.com:5060", false},
        {"sip:bob@biloxi.com", "sip:bob@biloxi.com;transport=udp", false},
        {"sip:bob@biloxi.com", "sip:bob@biloxi.com:6000;transport=tcp", false},
        {"sip:carol@chicago.com", "sip:carol@chicago.com?Subject=next%20meeting", false},
        {"sip:bob@phone21.boxesbybob.com", "sip:bob@192.0.2.4", false},
        {"sip:carol@chicago.com;security=on", "sip:carol@chicago.com;security=off", false},
        // the rest of the rules
        {"sip:9202@10.0.0.1", "sip:7202@10.0.0.1", false},
        {"sip:9202@10.0.0.1", "sips:9202@10.0.0.1", false},
        {"sip:10.0.0.1", "sip:201@10.0.0.1", false},
        {"sip:a:pw@h", "sip:a@h", false},
        {"sip:a@h;maddr=1.2.3.4", "sip:a@h", false},
        {"sip:a@h;user=phone", "sip:a@h", false},
        {"sip:a@h;ttl=1", "sip:a@h;TTL=1", true},
        {"sip:a@h;lr", "sip:a@h;lr=on", false},
        {"sip:a@[2001:db8::1]:5070", "sip:a@[2001:DB8:0::1]:5070", true},
        {"sip:a@h?x=1", "sip:a@h?x=2", false},
        {"tel:+4930123", "tel:+4930123", true},
        {"tel:+4930123", "tel:+4930124", false},
    };
    for (const auto& c : cases) {
        Uri a = Uri::parse(c.a), b = Uri::parse(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        // Each pair is compared in both orders, and through uri_text_equivalent, which starts from
        // the texts.
        EXPECT_EQ(uri_equivalent(a, b), c.same) << c.a << " " << c.b;
        EXPECT_EQ(uri_equivalent(b, a), c.same) << c.b << " " << c.a;
        EXPECT_EQ(uri_text_equivalent(c.a, c.b), c.same) << c.a << " " << c.b;
    }
    // A default-made Uri is never equivalent to a parsed one.
    EXPECT_FALSE(uri_equivalent(Uri(), Uri::parse("sip:a@h")));
    // as written: an escaped reserved character is not the character
    struct {
        const char* a;
        const char* b;
        bool same;
    } written[] = {
        {"sip:a%3Bb@h", "sip:a;b@h", false},
        {"sip:a%3bb@h", "sip:a%3Bb@h", true},
        {"sip:a%2Fb@h", "sip:a/b@h", false},
        {"sip:a%26b@h", "sip:a&b@h", false},
        {"sip:%61%6c%69ce@h", "sip:alice@h", true},
        {"sip:a%2Db@h", "sip:a-b@h", true},
        {"sip:a@h;x=%3B", "sip:a@h;x=%3b", true},
        {"sip:a@h;transport=%75dp", "sip:a@h;transport=udp", true},
    };
    // An escaped unreserved character equals the plain one, as %2D does '-'. An escaped reserved
    // character such as %3B does not equal ';', although the hex case of an escape does not
    // matter.
    for (const auto& c : written) {
        EXPECT_EQ(uri_text_equivalent(c.a, c.b), c.same) << c.a << " " << c.b;
        EXPECT_EQ(uri_text_equivalent(c.b, c.a), c.same) << c.b << " " << c.a;
    }
}

// make_response copies Via, From, Call-ID and CSeq from the request. It adds a To tag and a Server
// header when asked, and copies Record-Route only when copy_record_route is set.
TEST(SipResponse, CopiesDialogHeadersAndAddsTagAndServer)
{
    Message req = Message::parse(invite, strlen(invite));
    ASSERT_TRUE(req);
    // Without options, a 100 gets no To tag.
    Message trying = make_response(req, 100);
    EXPECT_EQ(trying.toTag(), "");
    // An empty reason gives the default phrase for the code, "OK" for 200.
    Message ok = make_response(req, 200, {.reason = "", .to_tag = "t9", .server = "test/1", .copy_record_route = true});
    EXPECT_EQ(ok.statusCode(), 200);
    EXPECT_EQ(ok.reason(), "OK");
    EXPECT_EQ(ok.toTag(), "t9");
    EXPECT_EQ(ok.header("Server"), "test/1");
    EXPECT_EQ(ok.viaCount(), 2u);
    EXPECT_EQ(ok.callId(), req.callId());
    EXPECT_EQ(ok.cseqMethod(), "INVITE");
    // The INVITE's one Record-Route is copied because copy_record_route is true.
    EXPECT_EQ(ok.headers("Record-Route").size(), 1u);
    EXPECT_EQ(ok.headers("Via"), req.headers("Via"));
    EXPECT_EQ(ok.header("From"), req.header("From"));
    EXPECT_EQ(ok.header("CSeq"), req.header("CSeq"));
    // Setting the response's To tag left the request's To untouched.
    EXPECT_EQ(req.toTag(), "");  // the response's copies are its own
    EXPECT_TRUE(ok.wellFormed());
    // A 486 with default options still gets a generated To tag but no Record-Route.
    Message busy = make_response(req, 486);
    EXPECT_FALSE(busy.toTag().empty());
    EXPECT_TRUE(busy.headers("Record-Route").empty());
    Message text = Message::parse(ok.toString());
    EXPECT_TRUE(text.wellFormed());
}

// response_text prints a response straight from the request. It must equal the text of the
// response built by make_response or make_challenge after the same Contacts and headers are added
// to it.
TEST(SipResponse, TextPrintedFromTheRequestIsWhatTheCopyPrints)
{
    const char* reg =
        "REGISTER sip:10.0.0.9 SIP/2.0\r\n"
        "v: SIP/2.0/UDP [2001:db8::5]:5062;branch=z9hG4bK-r1;rport\r\n"
        "From: \"Bob \\\"B\\\"\" <sip:bob@10.0.0.9;user=phone>;tag=b1;x=\"q v\"\r\n"
        "t: <sip:bob@10.0.0.9>;lr\r\n"
        "Call-ID: reg-1\r\n"
        "CSeq: 7 REGISTER\r\n"
        "Contact: <sip:bob@10.0.0.5:5062;transport=udp>;+sip.instance=\"<urn:uuid:1>\"\r\n"
        "Path: <sip:edge.example.com;lr>\r\n"
        "Content-Length: 0\r\n\r\n";
    const char* in_dialog =
        "BYE sip:alice@10.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/TCP 10.0.0.2;branch=z9hG4bKdef\r\n"
        "From: <sip:bob@example.com>;tag=b2\r\n"
        "To: \"Alice\" <sip:alice@example.com>;tag=a1\r\n"
        "Call-ID: call-2\r\n"
        "CSeq: 21 BYE\r\n"
        "Content-Length: 0\r\n\r\n";
    // Every challenge option is set, so the printed challenge carries realm, nonce, opaque, both
    // qop values and stale.
    challenge_t challenge{.realm = "example.com", .nonce = "5f.abc", .opaque = "op", .qop_auth = true,
                          .qop_auth_int = true, .stale = true};
    struct case_t {
        const char* request;
        int code;
        response_options_t options;
        std::vector<std::string> contacts;
        bool challenged;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    const case_t cases[] = {
        {invite, 100, {}, {}, false, {}},
        {invite, 180, {.reason = "", .to_tag = "t9", .server = "", .copy_record_route = true}, {}, false, {}},
        {invite, 486, {.reason = "Busy Here Now", .to_tag = "t9", .server = "test/1", .copy_record_route = true},
         {}, false, {}},
        {reg, 401, {.reason = "", .to_tag = "t1", .server = "test/1", .copy_record_route = false}, {}, true, {}},
        {reg, 407, {.reason = "", .to_tag = "t1", .server = "", .copy_record_route = false}, {}, true, {}},
        {reg, 200, {.reason = "", .to_tag = "t2", .server = "test/1", .copy_record_route = false},
         {"<sip:bob@10.0.0.5:5062;transport=udp>;+sip.instance=\"<urn:uuid:1>\";expires=60",
          "\"Bob\" <sip:bob@[2001:db8::6]>;expires=3600"},
         false, {{"Path", "<sip:edge.example.com;lr>"}, {"Path", "<sip:core.example.com;lr>"}}},
        {in_dialog, 200, {.reason = "", .to_tag = "", .server = "test/1", .copy_record_route = false}, {}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.request).substr(0, 8) + std::to_string(c.code));
        Message req = Message::parse(c.request, strlen(c.request));
        ASSERT_TRUE(req);
        // The top Via is fixed first, so received and rport in the copied Via are part of what
        // both ways must print.
        req.fixTopVia("192.0.2.7", 5999);
        Message copy = c.challenged ? make_challenge(req, c.code, challenge, c.options)
                                    : make_response(req, c.code, c.options);
        for (const auto& contact : c.contacts)
            ASSERT_EQ(copy.addHeader("Contact", contact), 0);
        for (const auto& [name, value] : c.headers)
            ASSERT_EQ(copy.addHeader(name, value), 0);
        // The same Contacts, challenge and headers that were added to the copy are handed to
        // response_text.
        response_more_t more{.contacts = c.contacts, .challenge = c.challenged ? &challenge : nullptr,
                             .headers = c.headers};
        // Equality holds for each case, including the tags and the optional Server header.
        EXPECT_EQ(response_text(req, c.code, c.options, more), copy.toString());
    }
    // a fresh tag for each answer that needs one
    Message reg_req = Message::parse(reg, strlen(reg));
    // Two 401s to the same request must carry different To tags.
    Message a = Message::parse(response_text(reg_req, 401));
    Message b = Message::parse(response_text(reg_req, 401));
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a.toTag().empty());
    EXPECT_NE(a.toTag(), b.toTag());
    // a is a response, so response_text returns an empty string instead of an answer.
    EXPECT_EQ(response_text(a, 200), "");  // not a request
}

// make_addr accepts numeric IPv4 and IPv6 hosts, bracketed or not, with ports 0..65535. It refuses
// names, port 70000 and empty hosts. key() prints IPv6 in brackets, such as "[::1]:1".
TEST(SipAddress, NumericAddressesAndLocalGuess)
{
    struct {
        const char* host;
        int port;
        const char* key;
    } cases[] = {{"127.0.0.1", 5060, "127.0.0.1:5060"},
                 {"0.0.0.0", 0, "0.0.0.0:0"},
                 {"255.255.255.255", 65535, "255.255.255.255:65535"},
                 {"10.99.100.109", 5060, "10.99.100.109:5060"},
                 {"[::1]", 5061, "[::1]:5061"},
                 {"::1", 1, "[::1]:1"},
                 {"example.com", 5060, ""},
                 {"127.0.0.1", 70000, ""},
                 {"", 5060, ""}};
    // An address that is not valid is given the key "" here, so every case compares one string.
    for (const auto& c : cases)
        EXPECT_EQ(make_addr(c.host, c.port).valid() ? make_addr(c.host, c.port).key() : "", c.key) << c.host;
    // The guessed address must itself be numeric, as make_addr shows.
    std::string ip = guess_local_ip(AF_INET);
    EXPECT_TRUE(make_addr(ip, 0).valid()) << ip;
    set_local_ip_override("192.0.2.44");
    EXPECT_EQ(guess_local_ip(AF_INET), "192.0.2.44");
    // An empty override clears the earlier one, and the guess goes back to what it was before.
    set_local_ip_override("");
    EXPECT_EQ(guess_local_ip(AF_INET), ip);
}

// The stream framer and the datagram's reader take one message for the same
// bytes: where the head ends, how long the body is.
TEST(SipFraming, StreamAndDatagramReadersAgree)
{
    // The head has no empty line of its own. Each case adds its Content-Length and the empty line
    // that ends the head.
    const std::string head = "OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bK1\r\nCall-ID: 1\r\n";
    struct {
        std::string text;
        // content_length_beyond marks a length that is too large to read. Both it and 1000000000
        // exceed the 5 bytes present.
        long long length;  // the framer's Content-Length: -1 none, -2 unreadable
        size_t body;       // the body the datagram's reader takes (what it has, when short)
    } cases[] = {
        {head + "Content-Length: 5\r\n\r\nhelloMORE", 5, 5},
        {head + "Content-Length: 0000000005\r\n\r\nhelloMORE", 5, 5},
        {head + "l:\t 05 \r\n\r\nhelloMORE", 5, 5},
        {head + "Content-Length:\r\n 5\r\n\r\nhelloMORE", 5, 5},
        {head + "content-length : 2\r\nSubject: x\r\n\r\nhelloMORE", 2, 2},
        // lines ended by LF alone; the head ends at the first empty line
        {"OPTIONS sip:a@b SIP/2.0\nCall-ID: 1\nContent-Length: 3\n\nhelloMORE", 3, 3},
        {"OPTIONS sip:a@b SIP/2.0\r\nContent-Length: 3\n\r\nhelloMORE", 3, 3},
        // past what a message holds: the guard, not an overflow
        {head + "Content-Length: 99999999999999999999999999\r\n\r\nhello", content_length_beyond, 5},
        {head + "Content-Length: 1000000000\r\n\r\nhello", 1000000000, 5},
        {head + "Content-Length: 5x\r\n\r\nhello", -2, 5},
        {head + "Content-Length: 2\r\nl: 3\r\n\r\nhello", -2, 5},
        {head + "\r\nhello", -1, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        head_t h;
        // h.end is the offset just past the empty line that ends the head.
        ASSERT_TRUE(read_head(c.text.data(), c.text.size(), &h));
        EXPECT_EQ(h.content_length, c.length);
        head_t cut;
        // One byte short of the head's end, the head is not yet complete, and read_head must not
        // report it.
        EXPECT_FALSE(read_head(c.text.data(), h.end - 1, &cut));
        WireText w;
        // The scan takes Content-Length from the head the same way, so only the two over-large
        // lengths fail it. A bad or missing Content-Length still yields a message with the 5 bytes
        // present as its body.
        bool whole = WireText::scan(std::make_shared<const std::string>(c.text), &w);
        // a body shorter than Content-Length makes no message
        EXPECT_EQ(whole, c.length < 1000000000);
        EXPECT_EQ(w.body().size(), c.body);
        StreamFramer f;
        f.feed(c.text.data(), c.text.size());
        std::string out;
        auto r = f.next(&out);
        // The framer gives a message only when the length is known and the bytes are present. The
        // message is the head plus that many body bytes: for "helloMORE" with length 5, "MORE" is
        // left out. A missing, unreadable or too large length is an error.
        if (c.length >= 0 && c.length <= 5) {
            EXPECT_EQ(r, StreamFramer::Result::Message);
            EXPECT_EQ(out.size(), h.end + static_cast<size_t>(c.length));
        } else {
            EXPECT_EQ(r, StreamFramer::Result::Error);
        }
    }
}

// Pings and messages come out the same whatever the segmentation: one
// KeepAlive per CRLFCRLF, stray line ends dropped.
TEST(SipStreamFramer, SameFramesAndOnePongPerPingUnderAnySegmentation)
{
    const std::string msg = "OPTIONS sip:a@b SIP/2.0\r\nContent-Length: 2\r\n\r\nhi";
    // The stream begins with CRLFCRLF, giving a ping, and then a message. Then come two CRLFCRLFs,
    // giving two pings, and a message. A single CRLF is dropped, then another message, and a final
    // CRLFCRLF gives a ping: 7 frames in all.
    const std::string stream = "\r\n\r\n" + msg + "\r\n\r\n\r\n\r\n" + msg + "\r\n" + msg + "\r\n\r\n";
    const std::vector<std::string> expect = {"ping", msg, "ping", "ping", msg, msg, "ping"};
    // Feeds the stream in pieces ending at each cut and drains every complete frame after each
    // piece. It stops at the first error.
    auto run = [&](const std::vector<size_t>& cuts) {
        StreamFramer f;
        std::vector<std::string> got;
        size_t at = 0;
        for (size_t i = 0; i <= cuts.size(); ++i) {
            size_t end = i < cuts.size() ? cuts[i] : stream.size();
            f.feed(stream.data() + at, end - at);
            at = end;
            for (;;) {
                std::string out;
                auto r = f.next(&out);
                // NeedMore means the buffered bytes do not yet form a frame, so the next piece is
                // fed.
                if (r == StreamFramer::Result::NeedMore)
                    break;
                EXPECT_NE(r, StreamFramer::Result::Error);
                // The error was already reported by the line above. Returning keeps the frames
                // read so far for the comparison.
                if (r == StreamFramer::Result::Error)
                    return got;
                got.push_back(r == StreamFramer::Result::KeepAlive ? "ping" : out);
            }
        }
        // Every byte fed must end up in a frame or in a dropped line end, with none left buffered.
        EXPECT_EQ(f.buffered(), 0u);
        return got;
    };
    EXPECT_EQ(run({}), expect);
    std::vector<size_t> each_byte;
    for (size_t i = 1; i < stream.size(); ++i)
        each_byte.push_back(i);
    // Cutting between every pair of bytes splits each CRLF and each CRLFCRLF in every possible
    // place.
    EXPECT_EQ(run(each_byte), expect);
    // Every first cut, with second cuts 7 bytes apart after it, covers splits that land inside a
    // message head, its body and the pings around it.
    for (size_t a = 1; a < stream.size(); ++a)
        for (size_t b = a; b < stream.size(); b += 7)
            ASSERT_EQ(run({a, b}), expect) << "cut at " << a << ", " << b;
}
