/*
 * Checks a received SIP message, already split into a start line and fields, against the SIP
 * grammar, and reads the keys an answer needs from it. grammar_check checks the start line and
 * every field name, then the counts of fields that must appear once or at all, then each value by
 * the rule of its kind through header_grammatical. The rules share cursor_t, a pointer pair that
 * each reader advances over what it accepts. A failed reader may leave the cursor moved; only sep
 * and name_addr's display-name step rewind. answer_keys, tag_param and via_with_source read Via
 * and tag parameters loosely through each_via_param.
 */
#include "sip/core/grammar.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "sip/core/framing.h"
#include "sip/core/message.h"

namespace sipcore {

// The grammar's rules, apart from the names of the sources built in one unit
// with this one.
namespace abnf {

namespace {

// ---- characters ----

struct chars_t {
    // One flag per byte value, filled at compile time: letters and digits when alphanum is set,
    // plus each byte of extra.
    bool in[256] = {};
    constexpr chars_t(const char* extra, bool alphanum)
    {
        for (int c = 0; c < 256; ++c)
            in[c] = alphanum && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
        for (const char* e = extra; *e; ++e)
            in[static_cast<unsigned char>(*e)] = true;
    }
    bool operator()(char c) const { return in[static_cast<unsigned char>(c)]; }
};

constexpr chars_t token_chars("-.!%*_+`'~", true);
// word_chars is the set call_id reads: token characters plus the separators a word may hold.
constexpr chars_t word_chars("-.!%*_+`'~()<>:\\\"/[]?{}", true);
constexpr chars_t user_chars("-_.!~*'()&=+$,;?/", true);        // unreserved, user-unreserved
constexpr chars_t password_chars("-_.!~*'()&=+$,", true);
constexpr chars_t param_chars("-_.!~*'()[]/:&+$", true);        // unreserved, param-unreserved
constexpr chars_t header_chars("-_.!~*'()[]/?:+$", true);       // unreserved, hnv-unreserved
constexpr chars_t uric("-_.!~*'();/?:@&=+$,", true);            // unreserved, reserved
constexpr chars_t scheme_chars("+-.", true);
// host_chars has no ':' or brackets, so an IPv6 reference takes its own path in host.
constexpr chars_t host_chars("-.", true);

bool digit(char c) { return c >= '0' && c <= '9'; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool lws_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A name against one of lower-case letters, without case (only a letter's
// code is a letter's with 0x20 set).
template <size_t n>
bool same(std::string_view a, const char (&b)[n])
{
    // n counts the literal's terminating NUL, so "tag" gives n of 4 and needs a to be three bytes.
    if (a.size() != n - 1)
        return false;
    for (size_t i = 0; i + 1 < n; ++i)
        if ((a[i] | 0x20) != b[i])
            return false;
    return true;
}

// ---- a cursor over a value ----
// Continuation lines start with a blank (WireText::scan sees to it), so
// every line end inside a value is part of LWS.

struct cursor_t {
    const char* p;
    const char* e;

    explicit cursor_t(std::string_view v) : p(v.data()), e(v.data() + v.size()) {}
    bool end() const { return p >= e; }
    bool is(char c) const { return p < e && *p == c; }
    bool take(char c)
    {
        if (!is(c))
            return false;
        ++p;
        return true;
    }
    // Takes any run of SP, HT, CR and LF; the result says whether there was one, which the rules
    // that require a blank check.
    bool lws()
    {
        const char* b = p;
        while (p < e && lws_char(*p))
            ++p;
        return p > b;
    }
    // SWS c SWS: SEMI, COMMA, EQUAL, SLASH, COLON
    bool sep(char c)
    {
        // On a miss the cursor goes back to where it was, so an absent optional separator leaves
        // its blanks for the next reader; over " ; b" with ';' it takes " ; " and stops at 'b'.
        const char* b = p;
        lws();
        if (take(c)) {
            lws();
            return true;
        }
        p = b;
        return false;
    }
    // Returns how many bytes were taken, so zero means the set did not start here.
    size_t run(const chars_t& set)
    {
        const char* b = p;
        const char* q = p;
        while (q < e && set(*q))
            ++q;
        p = q;
        return static_cast<size_t>(q - b);
    }
    // 1*(set / escaped)
    size_t escaped_run(const chars_t& set, bool* bad)
    {
        const char* b = p;
        while (p < e) {
            if (set(*p)) {
                ++p;
            } else if (*p == '%') {
                // A malformed escape returns 0 just as an empty run does, so *bad is how callers
                // tell them apart: a trailing "%4" or "%zz" sets it.
                if (e - p < 3 || !hex(p[1]) || !hex(p[2])) {
                    *bad = true;
                    return 0;
                }
                p += 3;
            } else {
                break;
            }
        }
        return static_cast<size_t>(p - b);
    }
};

bool token(cursor_t& c, std::string_view* out = nullptr)
{
    const char* b = c.p;
    if (!c.run(token_chars))
        return false;
    if (out)
        *out = std::string_view(b, static_cast<size_t>(c.p - b));
    return true;
}

// Reads one to most digits and fails when there is none or when a digit follows the most-th. With
// most 3, "255" gives 255 but "1234" fails rather than splitting. Callers pass at most 10, so v
// fits a long long.
bool digits(cursor_t& c, size_t most, long long* value = nullptr)
{
    const char* b = c.p;
    long long v = 0;
    while (c.p < c.e && digit(*c.p) && static_cast<size_t>(c.p - b) < most)
        v = v * 10 + (*c.p++ - '0');
    if (c.p == b || (c.p < c.e && digit(*c.p)))
        return false;
    if (value)
        *value = v;
    return true;
}

// quoted-string = SWS DQUOTE *(qdtext / quoted-pair) DQUOTE
bool quoted_string(cursor_t& c)
{
    c.lws();
    if (!c.take('"'))
        return false;
    while (c.p < c.e) {
        unsigned char ch = static_cast<unsigned char>(*c.p);
        if (ch == '"') {
            ++c.p;
            return true;
        }
        if (ch == '\\') {
            // A quoted-pair escapes any byte up to 0x7f except CR and LF. qdtext below takes the
            // LWS characters and every byte from 0x21 up except DEL, bytes over 0x7f included. A
            // string with no closing quote fails.
            if (c.e - c.p < 2 || c.p[1] == '\r' || c.p[1] == '\n' || static_cast<unsigned char>(c.p[1]) > 0x7f)
                return false;
            c.p += 2;
        } else if (lws_char(static_cast<char>(ch)) || (ch >= 0x21 && ch != 0x7f)) {
            ++c.p;
        } else {
            return false;
        }
    }
    return false;
}

// ---- hosts ----

bool ipv6_text(std::string_view v)
{
    // inet_pton needs a NUL-terminated string, so the text is copied; anything as long as the
    // buffer or longer is refused before the copy.
    char buf[INET6_ADDRSTRLEN + 1];
    if (v.empty() || v.size() >= sizeof buf)
        return false;
    memcpy(buf, v.data(), v.size());
    buf[v.size()] = '\0';
    unsigned char a[16];
    return inet_pton(AF_INET6, buf, a) == 1;
}

bool ipv4_text(std::string_view v)
{
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        size_t b = i;
        while (i < v.size() && digit(v[i]) && i - b < 3)
            ++i;
        if (i == b)
            return false;
        ++parts;
        if (parts < 4) {
            if (i >= v.size() || v[i] != '.')
                return false;
            ++i;
        }
    }
    return i == v.size();
}

bool host(cursor_t& c, std::string_view* out = nullptr)
{
    const char* b = c.p;
    // A bracketed reference runs to the first ']', and what lies between must read as IPv6 text.
    if (c.take('[')) {
        const char* close = static_cast<const char*>(memchr(c.p, ']', static_cast<size_t>(c.e - c.p)));
        if (!close || !ipv6_text(std::string_view(c.p, static_cast<size_t>(close - c.p))))
            return false;
        c.p = close + 1;
    } else {
        // one pass: digits and dots alone make an IPv4 address or nothing;
        // else labels of letters, digits and inner '-', the last (before an
        // optional final '.') starting with a letter
        bool numeric = true, labels = true;
        int dots = 0;
        const char* p = c.p;
        const char* const e = c.e;
        const char* label = p;  // where the label being read starts
        char top = 0;           // first character of the last label
        for (; p < e && host_chars(*p); ++p) {
            char ch = *p;
            if (ch == '.') {
                // IPv4: four runs of one to three digits
                numeric = numeric && p > label && p - label <= 3;
                labels = labels && p > label && p[-1] != '-';
                label = p + 1;
                ++dots;
                continue;
            }
            numeric = numeric && digit(ch);
            if (p == label) {
                labels = labels && ch != '-';
                top = ch;
            }
        }
        // The cursor moves past every host character even when the name then fails; the callers
        // then refuse the whole value.
        c.p = p;
        if (p == b)
            return false;
        // A name made only of digits and dots never falls back to being a host name: "1.2.3" fails
        // on its two dots, and "1.2.3.4567" fails on its last run's length.
        if (numeric) {
            if (dots != 3 || p == label || p - label > 3)
                return false;
        } else {
            // a final '.' ends the name, not an empty label
            bool ended = p > label ? p[-1] != '-' : p - b >= 2;
            // top is the first character of the last label read, so "pc1.lan" passes on 'l' and
            // "host.1com" fails. "pc1.lan." passes with top still 'l', but "." alone is too short.
            if (!labels || !ended || !alpha(top))
                return false;
        }
    }
    if (out)
        *out = std::string_view(b, static_cast<size_t>(c.p - b));
    return true;
}

// A port the stack can send to: 1..65535, however many zeros lead it
// (port = 1*DIGIT), as a Contact's "039634" reads.
bool port(cursor_t& c)
{
    // Zeros are dropped while a digit follows them, so "039634" reads as 39634. "0" and "000" end
    // at a single 0, which fails the range, and "065536" fails too.
    while (c.e - c.p > 1 && c.p[0] == '0' && digit(c.p[1]))
        ++c.p;
    long long v = 0;
    return digits(c, 5, &v) && v >= 1 && v <= 65535;
}

// ---- URIs ----

// SIP-URI / SIPS-URI over the whole of c, the scheme already taken. port_ok
// tells whether its port is one the stack can send to.
bool sip_uri_rest(cursor_t& c, bool* port_ok)
{
    bool bad = false;
    // The first '@' anywhere after the scheme ends the userinfo, whose user part must not be
    // empty; a password after ':' may be empty.
    const char* at = static_cast<const char*>(memchr(c.p, '@', static_cast<size_t>(c.e - c.p)));
    if (at) {
        cursor_t u(std::string_view(c.p, static_cast<size_t>(at - c.p)));
        if (!u.escaped_run(user_chars, &bad) && !bad)
            return false;
        if (u.take(':'))
            u.escaped_run(password_chars, &bad);
        if (bad || !u.end())
            return false;
        c.p = at + 1;
    }
    if (!host(c))
        return false;
    // Any port of up to ten digits is grammatical. Whether it is one the stack can send to only
    // goes into *port_ok, which stays as it was when there is no port, so "sip:a@h:70000" parses
    // with *port_ok false.
    if (c.take(':')) {
        const char* b = c.p;
        if (!digits(c, 10))
            return false;
        cursor_t p(std::string_view(b, static_cast<size_t>(c.p - b)));
        *port_ok = port(p);
    }
    // URI parameters are name[=value] from param_chars. Headers after '?' each need '=', may have
    // empty values and are joined by '&'.
    while (c.take(';')) {
        if (!c.escaped_run(param_chars, &bad))
            return false;
        if (c.take('=') && !c.escaped_run(param_chars, &bad))
            return false;
    }
    if (c.take('?')) {
        do {
            if (!c.escaped_run(header_chars, &bad) || !c.take('='))
                return false;
            c.escaped_run(header_chars, &bad);
        } while (!bad && c.take('&'));
    }
    return !bad && c.end();
}

// A whole URI: SIP-URI, SIPS-URI or absoluteURI. port_ok tells whether a
// SIP URI's port is one the stack can send to.
bool uri(std::string_view text, bool* port_ok = nullptr)
{
    bool ok_port = true;
    cursor_t c(text);
    const char* b = c.p;
    // The scheme must start with a letter; empty text fails on its empty scheme.
    if (!c.end() && !alpha(*c.p))
        return false;
    c.run(scheme_chars);
    std::string_view scheme(b, static_cast<size_t>(c.p - b));
    if (scheme.empty() || !c.take(':'))
        return false;
    if (same(scheme, "sip") || same(scheme, "sips")) {
        bool r = sip_uri_rest(c, &ok_port);
        if (port_ok)
            *port_ok = ok_port;
        return r;
    }
    // Any other scheme is read only as one non-empty run of URI characters and escapes that covers
    // the rest, as in "tel:+1234".
    bool bad = false;
    return c.escaped_run(uric, &bad) && !bad && c.end();
}

// ---- name-addr, addr-spec and their parameters ----

// name-addr / addr-spec; with angle_only only a name-addr.
bool name_addr(cursor_t& c, bool angle_only)
{
    // When no '<' follows the display-name tokens, the cursor goes back to b. "sip:a@b" read as
    // tokens stops at ':' and must be read again as an addr-spec.
    const char* b = c.p;
    if (c.is('"')) {
        if (!quoted_string(c))
            return false;
        c.lws();
    } else {
        // *(token LWS) before "<"; a token right before "<" is taken too,
        // as peers write it
        while (token(c))
            c.lws();
        if (!c.is('<'))
            c.p = b;
    }
    if (c.take('<')) {
        // The URI runs to the first '>' and is checked whole; what follows is left for the
        // parameters.
        const char* close = static_cast<const char*>(memchr(c.p, '>', static_cast<size_t>(c.e - c.p)));
        if (!close || !uri(std::string_view(c.p, static_cast<size_t>(close - c.p))))
            return false;
        c.p = close + 1;
        return true;
    }
    if (angle_only)
        return false;
    // an addr-spec: up to the header parameters, which start at ';'
    const char* s = c.p;
    // An addr-spec stops at a blank, ';', ',' or '?', so in "sip:a@b;tag=1" the ";tag=1" is a
    // header parameter and not part of the URI.
    while (c.p < c.e && !lws_char(*c.p) && *c.p != ';' && *c.p != ',' && *c.p != '?')
        ++c.p;
    return c.p > s && uri(std::string_view(s, static_cast<size_t>(c.p - s)));
}

// A named parameter's own rule: not_mine for a name it does not know
// (the parameter is a generic-param), else whether its value reads.
enum class rule_t { not_mine, ok, bad };
using param_rule_t = rule_t (*)(std::string_view name, cursor_t& c, bool has_value);

// gen-value = token / host / quoted-string
bool gen_value(cursor_t& c)
{
    if (c.is('"'))
        return quoted_string(c);
    if (c.is('['))
        return host(c);
    return token(c);
}

// *(SEMI param): token [EQUAL value], the value by the rule for the name.
bool params(cursor_t& c, param_rule_t rule)
{
    // Each parameter is SWS ';' SWS name, then optionally SWS '=' SWS value, which the rule reads
    // itself from c. A name the rule disowns needs a gen-value only when '=' follows, so ";lr"
    // passes under every rule.
    while (c.sep(';')) {
        std::string_view name;
        if (!token(c, &name))
            return false;
        bool has_value = c.sep('=');
        rule_t r = rule(name, c, has_value);
        if (r == rule_t::bad || (r == rule_t::not_mine && has_value && !gen_value(c)))
            return false;
    }
    return true;
}

rule_t ok_if(bool ok) { return ok ? rule_t::ok : rule_t::bad; }

rule_t no_rule(std::string_view, cursor_t&, bool) { return rule_t::not_mine; }

// tag-param = "tag" EQUAL token
rule_t from_param(std::string_view name, cursor_t& c, bool has_value)
{
    if (!same(name, "tag"))
        return rule_t::not_mine;
    return ok_if(has_value && token(c));
}

rule_t contact_param(std::string_view name, cursor_t& c, bool has_value)
{
    if (same(name, "q")) {
        // qvalue = ("0" ["." 0*3DIGIT]) / ("1" ["." 0*3("0")])
        if (!has_value)
            return rule_t::bad;
        bool one = c.is('1');
        if (!c.take('0') && !c.take('1'))
            return rule_t::bad;
        // "0", "0.5" and "1.000" pass. "1.5" takes "1." and stops at '5', a token character, so it
        // fails, as "0.1234" does on its fourth digit.
        if (c.take('.'))
            for (int i = 0; i < 3 && c.p < c.e && (one ? *c.p == '0' : digit(*c.p)); ++i)
                ++c.p;
        return ok_if(c.end() || !token_chars(*c.p));
    }
    if (same(name, "expires"))
        return ok_if(has_value && digits(c, 10));
    return rule_t::not_mine;
}

rule_t via_param(std::string_view name, cursor_t& c, bool has_value)
{
    if (same(name, "branch"))
        return ok_if(has_value && token(c));
    if (same(name, "received")) {
        // IPv4address / IPv6address (a reference taken too)
        if (!has_value)
            return rule_t::bad;
        if (c.is('['))
            return ok_if(host(c));
        // A received value is read as the longest run of hex digits, dots and colons, which must
        // then be IPv4 or IPv6 text as a whole.
        const char* b = c.p;
        while (c.p < c.e && (hex(*c.p) || *c.p == '.' || *c.p == ':'))
            ++c.p;
        std::string_view h(b, static_cast<size_t>(c.p - b));
        return ok_if(ipv4_text(h) || ipv6_text(h));
    }
    if (same(name, "ttl")) {
        long long v = 0;
        // ttl is one to three digits and at most 255.
        return ok_if(has_value && digits(c, 3, &v) && v <= 255);
    }
    if (same(name, "maddr"))
        return ok_if(has_value && host(c));
    // response-port = "rport" [EQUAL 1*DIGIT], a port we can send to
    if (same(name, "rport"))
        return ok_if(!has_value || port(c));
    return rule_t::not_mine;
}

// ---- the headers ----

// No control character but the tab and the line ends of folding: eight
// bytes at a time, as the long values (credentials, SDP-like lists) are
// passed over.
bool text_value(std::string_view v)
{
    const char* p = v.data();
    const char* e = p + v.size();
    // Each 64-bit load tests eight bytes. The first term is non-zero just when some byte is below
    // 0x20. The second is non-zero just when some byte is 0x7f, found as a zero byte after the XOR
    // with 0x7f in every byte. Bytes from 0x80 up raise neither, since ~x clears their high bit.
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    for (; e - p >= 8; p += 8) {
        uint64_t x;
        memcpy(&x, p, 8);
        uint64_t del = x ^ (0x7f * ones);
        // a byte below 0x20 or a DEL somewhere: the bytes look at themselves
        if (((x - 0x20 * ones) & ~x & highs) || ((del - ones) & ~del & highs))
            break;
    }
    // The byte loop decides exactly, starting at the first word with a hit, since a tab or a
    // folding line end also stops the word loop but passes here.
    for (; p < e; ++p) {
        auto u = static_cast<unsigned char>(*p);
        if ((u < 0x20 && u != '\t' && u != '\r' && u != '\n') || u == 0x7f)
            return false;
    }
    return true;
}

bool via_element(cursor_t& c)
{
    // sent-protocol = protocol-name SLASH protocol-version SLASH transport
    if (!token(c) || !c.sep('/') || !token(c) || !c.sep('/') || !token(c))
        return false;
    // The three parts of sent-protocol are tokens parted by SWS '/', so "SIP / 2.0 / UDP" reads
    // too; a blank must then part it from sent-by.
    if (!c.lws())
        return false;
    // sent-by = host [COLON port]
    if (!host(c))
        return false;
    if (c.sep(':') && !port(c))
        return false;
    return params(c, via_param);
}

template <typename Element>
bool comma_list(cursor_t& c, Element element)
{
    // Elements are parted by SWS ',' and must cover the whole value; an empty value fails on its
    // first element.
    do {
        if (!element(c))
            return false;
    } while (c.sep(','));
    return c.end();
}

bool cseq(cursor_t& c, long long* number = nullptr, std::string_view* method = nullptr)
{
    long long n = 0;
    // The number has one to ten digits and is at most 0x7fffffff; a blank, then the method token,
    // must end the value.
    if (!digits(c, 10, &n) || n > 0x7fffffff || !c.lws() || !token(c, method) || !c.end())
        return false;
    if (number)
        *number = n;
    return true;
}

bool call_id(cursor_t& c)
{
    // A word, optionally '@' and a second word, and nothing else: "abc@host" passes, "a b" fails.
    if (!c.run(word_chars))
        return false;
    if (c.take('@') && !c.run(word_chars))
        return false;
    return c.end();
}

bool media_type(cursor_t& c)
{
    // type SWS '/' SWS subtype, then parameters whose values are tokens or quoted strings,
    // covering the whole value.
    if (!token(c) || !c.sep('/') || !token(c))
        return false;
    while (c.sep(';')) {
        if (!token(c) || !c.sep('='))
            return false;
        if (c.is('"') ? !quoted_string(c) : !token(c))
            return false;
    }
    return c.end();
}

bool digits_only(cursor_t& c) { return digits(c, 10) && c.end(); }

}  // namespace

}  // namespace abnf

bool header_grammatical(header_kind_t kind, std::string_view value)
{
    using namespace abnf;
    using k = header_kind_t;
    cursor_t c(value);
    // Content-Length goes through the framing's own reader, so a value the grammar passes is one
    // the framer measures. Contact may be '*' alone. Route and Record-Route need angle brackets. A
    // field of kind other only has to be free of control characters.
    switch (kind) {
    case k::via:
        return comma_list(c, via_element);
    case k::from:
    case k::to:
        return name_addr(c, false) && params(c, from_param) && c.end();
    case k::call_id:
        return call_id(c);
    case k::cseq:
        return cseq(c);
    case k::max_forwards:
        return digits_only(c);
    case k::content_length:
        return content_length_value(value) >= 0;
    case k::route:
    case k::record_route:
        return comma_list(c, [](cursor_t& e) { return name_addr(e, true) && params(e, no_rule); });
    case k::contact:
        if (c.take('*'))
            return c.end();
        return comma_list(c, [](cursor_t& e) { return name_addr(e, false) && params(e, contact_param); });
    case k::content_type:
        return media_type(c);
    case k::other:
        return text_value(value);
    }
    return false;
}

namespace abnf {
namespace {

const char* kind_name(header_kind_t kind)
{
    using k = header_kind_t;
    switch (kind) {
    case k::via: return "Via";
    case k::from: return "From";
    case k::to: return "To";
    case k::call_id: return "Call-ID";
    case k::cseq: return "CSeq";
    case k::max_forwards: return "Max-Forwards";
    case k::route: return "Route";
    case k::record_route: return "Record-Route";
    case k::contact: return "Contact";
    case k::content_length: return "Content-Length";
    case k::content_type: return "Content-Type";
    case k::other: break;
    }
    return "header";
}

// Request-Line = Method SP Request-URI SP SIP-Version; Status-Line =
// SIP-Version SP Status-Code SP Reason-Phrase. *method is the request's.
bool start_line(std::string_view line, std::string_view* method, std::string* why)
{
    // bad stores the reason and returns false, so that each failure is a single return.
    auto bad = [why](const char* w) {
        *why = w;
        return false;
    };
    auto version = [](std::string_view v) {
        cursor_t c(v);
        // "SIP/" in any case, then one to five digits, '.', and one to five digits: "SIP/2.0"
        // passes, "SIP/2" fails.
        return c.e - c.p > 4 && strncasecmp(c.p, "SIP/", 4) == 0 && (c.p += 4, digits(c, 5)) && c.take('.') &&
               digits(c, 5) && c.end();
    };
    // The first SP decides the kind: a version before it makes a status line, and anything else is
    // read as a request.
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos)
        return bad("bad start line");
    if (version(line.substr(0, sp))) {
        // A status is three digits, the first from 1 to 6, then SP. "SIP/2.0 180 " with an empty
        // reason passes, while "SIP/2.0 200" fails on length. The reason, its SP included, must be
        // text with no CR or LF.
        std::string_view rest = line.substr(sp + 1);
        // the SP before the reason is there when the reason is empty too
        if (rest.size() < 4 || !digit(rest[0]) || !digit(rest[1]) || !digit(rest[2]) || rest[0] < '1' ||
            rest[0] > '6' || rest[3] != ' ' || !text_value(rest.substr(3)) ||
            rest.find_first_of("\r\n") != std::string_view::npos)
            return bad("bad status line");
        return true;
    }
    // The Request-URI lies between the first two SPs, so it can hold no SP; the version must fill
    // the rest, so a third SP fails.
    size_t sp2 = line.find(' ', sp + 1);
    cursor_t m(line.substr(0, sp));
    bool port_ok = true;
    if (sp2 == std::string_view::npos || !token(m) || !m.end())
        return bad("bad request line");
    if (!uri(line.substr(sp + 1, sp2 - sp - 1), &port_ok))
        return bad("bad Request-URI");
    if (!port_ok)
        return bad("bad Request-URI port");
    if (!version(line.substr(sp2 + 1)))
        return bad("bad request line");
    *method = line.substr(0, sp);
    // *method is set only for a request, so an empty one tells grammar_check that it read a
    // response.
    return true;
}

}  // namespace
}  // namespace abnf

bool grammar_check(const WireText& w, const std::string& scan_fault, std::string* why)
{
    using namespace abnf;
    // why may be null, and the reasons then go to a local string.
    std::string local;
    std::string& reason = why ? *why : local;
    if (!scan_fault.empty()) {
        reason = scan_fault;
        return false;
    }
    std::string_view method;
    if (!start_line(w.startLine(), &method, &reason))
        return false;
    const bool request = !method.empty();
    using k = header_kind_t;
    int seen[12] = {};
    std::string_view cseq_method;
    std::string_view cseq_value;
    for (size_t i = 0; i < w.count(); ++i) {
        const WireText::field_t& f = w.field(i);
        cursor_t name(w.name(f));
        if (!token(name) || !name.end()) {
            reason = "bad header name";
            return false;
        }
        // seen counts fields by kind. Single-valued kinds are checked before required ones, so a
        // message with two From fields and no Via is refused for its From.
        ++seen[static_cast<int>(f.kind)];
        if (f.kind == k::cseq)
            cseq_value = w.value(f);
    }
    for (k single : {k::from, k::to, k::call_id, k::cseq, k::max_forwards, k::content_length, k::content_type})
        if (seen[static_cast<int>(single)] > 1) {
            reason = std::string("more than one ") + kind_name(single);
            return false;
        }
    for (k needed : {k::via, k::from, k::to, k::call_id, k::cseq})
        if (!seen[static_cast<int>(needed)]) {
            reason = std::string("missing ") + kind_name(needed);
            return false;
        }
    {
        // Only one CSeq can remain by now. Its method must parse, since it picks the Contact rule
        // for a response and is compared with a request's method.
        cursor_t c(cseq_value);
        long long n = 0;
        if (!cseq(c, &n, &cseq_method)) {
            reason = "bad CSeq";
            return false;
        }
    }
    const std::string_view of = request ? method : cseq_method;
    // Contact is held to its rule only in INVITE and REGISTER, whose method comes from the request
    // line or, in a response, from CSeq. Elsewhere it is checked as text, though a failure still
    // names it Contact.
    const bool contact_read = of == "INVITE" || of == "REGISTER";
    for (size_t i = 0; i < w.count(); ++i) {
        const WireText::field_t& f = w.field(i);
        k kind = f.kind == k::contact && !contact_read ? k::other : f.kind;
        if (!header_grammatical(kind, w.value(f))) {
            reason = std::string("bad ") + (f.kind == k::other ? "header " + std::string(w.name(f)) : kind_name(f.kind));
            return false;
        }
    }
    // The comparison is exact, so a request line of INVITE with CSeq "1 invite" is refused.
    if (request && cseq_method != method) {
        reason = "CSeq method differs from the request method";
        return false;
    }
    return true;
}

namespace abnf {
namespace {

// A Via element's parameters, each as written between ';' (quotes kept
// whole), read however the rest is written.
template <typename F>
void each_via_param(std::string_view element, F f)
{
    // Parameters start at the first ';', and each runs to the next ';' outside double quotes. semi
    // and next, handed to f, bound it together with its leading ';', so a caller can copy it as
    // written. Name and value are trimmed of LWS, and the last argument tells "rport" from
    // "rport=". Nothing here checks the grammar.
    size_t semi = element.find(';');
    while (semi != std::string_view::npos) {
        size_t next = semi + 1;
        bool quoted = false;
        while (next < element.size() && (quoted || element[next] != ';')) {
            if (element[next] == '"')
                quoted = !quoted;
            ++next;
        }
        std::string_view p = element.substr(semi + 1, next - semi - 1);
        size_t eq = p.find('=');
        std::string_view name = p.substr(0, eq), value = eq == std::string_view::npos ? "" : p.substr(eq + 1);
        while (!name.empty() && lws_char(name.front()))
            name.remove_prefix(1);
        while (!name.empty() && lws_char(name.back()))
            name.remove_suffix(1);
        while (!value.empty() && lws_char(value.front()))
            value.remove_prefix(1);
        while (!value.empty() && lws_char(value.back()))
            value.remove_suffix(1);
        f(semi, next, name, value, eq != std::string_view::npos);
        // A ';' as the last byte gives one more call with an empty name before the loop ends.
        semi = next < element.size() ? next : std::string_view::npos;
    }
}

// sent-protocol and sent-by of a Via element.
bool via_sent_by(std::string_view element, via_t* v)
{
    cursor_t c(element);
    std::string_view transport, h;
    // Only sent-protocol and sent-by are read. The transport is kept upper-cased, and a bracketed
    // host is kept without its brackets.
    if (!token(c) || !c.sep('/') || !token(c) || !c.sep('/') || !token(c, &transport) || !c.lws() || !host(c, &h))
        return false;
    v->protocol.assign(transport);
    for (auto& ch : v->protocol)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    v->host.assign(h.size() > 2 && h.front() == '[' ? h.substr(1, h.size() - 2) : h);
    v->port = 0;
    if (c.sep(':')) {
        const char* b = c.p;
        if (!port(c))
            return false;
        // port has already checked the digits, so atoi reads them whole: "05060" gives 5060. 0
        // stands for a port that was not written.
        v->port = atoi(std::string(b, static_cast<size_t>(c.p - b)).c_str());
    }
    return true;
}

}  // namespace
}  // namespace abnf

bool tag_param(std::string_view f, std::string_view* out)
{
    using namespace abnf;
    // among the parameters after the name-addr's ">", or of an addr-spec
    size_t gt = f.rfind('>');
    // Parameters are looked for after the last '>', or in the whole value when there is none. The
    // first tag whose value is a whole token wins, and *out then points into f.
    std::string_view after = gt == std::string_view::npos ? f : f.substr(gt + 1);
    bool tag = false;
    each_via_param(after, [&tag, out](size_t, size_t, std::string_view name, std::string_view value, bool) {
        cursor_t c(value);
        if (!tag && same(name, "tag") && token(c) && c.end()) {
            tag = true;
            if (out)
                *out = value;
        }
    });
    return tag;
}

bool answer_keys(const WireText& w, via_t* top)
{
    using namespace abnf;
    using k = header_kind_t;
    // All four fields must be present, though From's value is not read here.
    int via = w.find(k::via), from = w.find(k::from), id = w.find(k::call_id), cs = w.find(k::cseq);
    if (via < 0 || from < 0 || id < 0 || cs < 0)
        return false;
    std::string_view via_value = w.value(static_cast<size_t>(via));
    auto elements = list_elements(via_value, 1);
    if (elements.empty())
        return false;
    // elements[0] is the top Via; its sent-by must read, or no keys are given.
    std::string_view element = via_value.substr(elements[0].begin, elements[0].end - elements[0].begin);
    *top = via_t();
    if (!via_sent_by(element, top))
        return false;
    // The first branch, the first received and the first rport each win; an rport without '=' sets
    // has_rport and leaves rport at 0.
    each_via_param(element, [top](size_t, size_t, std::string_view name, std::string_view value, bool has) {
        if (same(name, "branch") && top->branch.empty())
            top->branch.assign(value);
        else if (same(name, "received") && top->received.empty())
            top->received.assign(value);
        else if (same(name, "rport") && !top->has_rport) {
            top->has_rport = true;
            top->rport = has ? atoi(std::string(value).c_str()) : 0;
        }
    });
    cursor_t c(w.value(static_cast<size_t>(cs)));
    long long n = 0;
    std::string_view m;
    // Here the CSeq number may go up to 0xffffffff, and the Call-ID only needs to be non-empty.
    bool number = digits(c, 10, &n) && n <= 0xffffffffLL && c.lws() && token(c, &m) && c.end();
    return !w.value(static_cast<size_t>(id)).empty() && number;
}

std::string via_with_source(std::string_view element, const std::string& source_ip, int source_port)
{
    using namespace abnf;
    via_t v;
    // same_host is also false when sent-by does not read, so received is then added.
    bool same_host = via_sent_by(element, &v) && v.host == source_ip;
    std::string out;
    size_t first = element.find(';');
    // The text up to the first ';', or all of it when there is none, is kept as written.
    out.assign(element.substr(0, first));
    // Each parameter is copied with its leading ';', except that received is dropped and rport is
    // rewritten with the source port.
    each_via_param(element, [&](size_t b, size_t e, std::string_view name, std::string_view, bool) {
        if (same(name, "received"))
            return;
        if (same(name, "rport")) {
            out.append(";rport=").append(std::to_string(source_port));
            return;
        }
        out.append(element.substr(b, e - b));
    });
    // with rport, received is there even when it says what sent-by does
    bool rport = false;
    each_via_param(element, [&rport](size_t, size_t, std::string_view name, std::string_view, bool) {
        rport |= same(name, "rport");
    });
    // From source_ip "s" and port 40000, "SIP/2.0/UDP pc1:5060;rport;branch=z9" becomes
    // "SIP/2.0/UDP pc1:5060;rport=40000;branch=z9;received=s", with received always going last.
    if (!same_host || rport)
        out.append(";received=").append(source_ip);
    return out;
}

}  // namespace sipcore
