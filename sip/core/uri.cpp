/*
 * Wraps osip's parsed URI in an owning value type that frees, clones and moves the osip_uri_t it
 * holds, with accessors and setters that read empty or do nothing on an invalid Uri. Parsing first
 * makes sure osip's tables exist through parser_ready. It then rejects text osip would accept but
 * misread: bad escapes, ports that are not numbers, malformed hosts. uri_equivalent compares the
 * parsed parts through the file-local helpers same_part, same_host, params_agree and
 * headers_agree. uri_text_equivalent first rewrites escapes with escapes_apart, so that osip's
 * unescaping cannot merge an escaped reserved character with the literal one.
 */
#include "sip/core/uri.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include "sip/core/block_cache.h"
#include "sip/core/osip_print.h"

namespace sipcore {

namespace {

// A null part reads as "", so the getters below give "" for absent parts.
std::string str(const char* s) { return s ? s : ""; }

}  // namespace

// The comma expression runs the three calls in order, once, on the first call from any thread,
// since a static local is initialized once; done holds parser_init's result and is not read.
void parser_ready()
{
    // osip's parser tables are built once per process; its blocks come from
    // the per-thread cache from the start, and it prints through our sprintf.
    static const int done = (block_cache_install(), osip_print_fast(), parser_init());
    (void)done;
}

const char* transport_name(TransportType t)
{
    switch (t) {
    case TransportType::UDP: return "UDP";
    case TransportType::TCP: return "TCP";
    case TransportType::TLS: return "TLS";
    }
    // Reached only for a value outside the three enumerators, which reads as UDP.
    return "UDP";
}

bool transport_from_name(const std::string& name, TransportType* out)
{
    static const struct {
        const char* name;
        TransportType t;
    } names[] = {{"udp", TransportType::UDP}, {"tcp", TransportType::TCP}, {"tls", TransportType::TLS}};
    // On no match *out is left as it was; Uri::transport relies on that to keep its default.
    for (const auto& n : names)
        if (strcasecmp(name.c_str(), n.name) == 0) {
            *out = n.t;
            return true;
        }
    return false;
}

int transport_default_port(TransportType t) { return t == TransportType::TLS ? 5061 : 5060; }

// Leading zeros are accepted ("05060" gives 5060). The bound is tested after each digit, so n
// never passes 655359 and "70000" fails at its fifth digit; "0" gives -1 like any other non-port.
int port_number(const char* text)
{
    if (!text || !*text)
        return -1;
    int n = 0;
    for (; *text; ++text) {
        if (!isdigit(static_cast<unsigned char>(*text)))
            return -1;
        n = n * 10 + (*text - '0');
        if (n > 65535)
            return -1;
    }
    return n > 0 ? n : -1;
}

Uri::~Uri()
{
    if (u)
        osip_uri_free(u);
}

Uri::Uri(const Uri& o)
{
    if (o.u)
        osip_uri_clone(o.u, &u);
}

Uri& Uri::operator=(const Uri& o)
{
    if (this != &o) {
        // Copy-and-swap: the clone is made first, and the old osip_uri_t is freed by copy's
        // destructor after the swap.
        Uri copy(o);
        std::swap(u, copy.u);
    }
    return *this;
}

Uri& Uri::operator=(Uri&& o) noexcept
{
    if (this != &o) {
        // This URI's own osip_uri_t is freed before it takes o's, and o is left invalid.
        if (u)
            osip_uri_free(u);
        u = std::exchange(o.u, nullptr);
    }
    return *this;
}

Uri Uri::parse(const std::string& text)
{
    parser_ready();
    osip_uri_t* p = nullptr;
    if (osip_uri_init(&p) != 0)
        return {};
    // osip takes any text after the colon as the port ("5x", "-1", "70000"),
    // and whatever stands between '@' and ':' as the host ("[]]")
    if (text.empty() || !uri_escapes_sound(text.data(), text.size()) || osip_uri_parse(p, text.c_str()) != 0 ||
        (p->port && port_number(p->port) < 0) || (p->host && !uri_host_sound(p->host))) {
        // Reached for empty text, a bad escape, an osip parse error, a port port_number rejects
        // (":5x") or a host uri_host_sound rejects; the half-filled URI is freed and an invalid
        // Uri returned.
        osip_uri_free(p);
        return {};
    }
    return Uri(p);
}

std::string Uri::toString() const
{
    if (!u)
        return {};
    std::string r;
    // print_uri is tried first; osip's printer, whose string must be released with osip_free, is
    // only the fallback.
    if (print_uri(r, u))
        return r;
    char* s = nullptr;
    if (osip_uri_to_str(u, &s) != 0 || !s)
        return {};
    r = s;
    osip_free(s);
    return r;
}

std::string Uri::scheme() const { return u ? str(u->scheme) : ""; }
std::string Uri::user() const { return u ? str(u->username) : ""; }
std::string Uri::host() const { return u ? str(u->host) : ""; }
// An absent port reads 0; a written one goes through port_number, so text that is no port reads
// -1.
int Uri::port() const { return u && u->port ? port_number(u->port) : 0; }
bool Uri::isSecure() const { return u && u->scheme && strcasecmp(u->scheme, "sips") == 0; }

void Uri::setUser(const std::string& user)
{
    if (!u)
        return;
    osip_free(u->username);
    // An empty user removes the user part, so aorAsUri and aorNoPort then print no "@".
    u->username = user.empty() ? nullptr : osip_strdup(user.c_str());
}

void Uri::setHost(const std::string& host)
{
    if (!u)
        return;
    osip_free(u->host);
    // Unlike setUser, an empty host is kept as an empty string rather than removed.
    u->host = osip_strdup(host.c_str());
}

void Uri::setPort(int port)
{
    if (!u)
        return;
    osip_free(u->port);
    // Zero or a negative value removes the port.
    u->port = port > 0 ? osip_strdup(std::to_string(port).c_str()) : nullptr;
}

bool Uri::hasParam(const std::string& name) const
{
    osip_uri_param_t* p = nullptr;
    // A parameter written without a value, such as "lr", still counts as present.
    return u && osip_uri_param_get_byname(&u->url_params, const_cast<char*>(name.c_str()), &p) == 0 && p;
}

std::string Uri::param(const std::string& name) const
{
    osip_uri_param_t* p = nullptr;
    if (!u || osip_uri_param_get_byname(&u->url_params, const_cast<char*>(name.c_str()), &p) != 0 || !p)
        return {};
    return str(p->gvalue);
}

void Uri::removeParam(const std::string& name)
{
    if (!u)
        return;
    // Every parameter of that name is removed, compared without case; i advances only when nothing
    // was removed, since a removal shifts the later entries down.
    for (int i = 0; i < osip_list_size(&u->url_params);) {
        auto* p = static_cast<osip_uri_param_t*>(osip_list_get(&u->url_params, i));
        if (p->gname && strcasecmp(p->gname, name.c_str()) == 0) {
            osip_list_remove(&u->url_params, i);
            osip_uri_param_free(p);
        } else {
            ++i;
        }
    }
}

void Uri::setParam(const std::string& name, const std::string& value)
{
    if (!u)
        return;
    // Removing first leaves a single parameter of that name; an empty value adds it bare, as
    // ";lr".
    removeParam(name);
    osip_uri_param_add(&u->url_params, osip_strdup(name.c_str()), value.empty() ? nullptr : osip_strdup(value.c_str()));
}

TransportType Uri::transport() const
{
    // A sips URI is always TLS and its transport parameter is ignored; an unknown name leaves UDP,
    // because transport_from_name then writes nothing.
    TransportType t = isSecure() ? TransportType::TLS : TransportType::UDP;
    std::string p = param("transport");
    if (!p.empty() && !isSecure())
        transport_from_name(p, &t);
    return t;
}

std::vector<std::pair<std::string, std::string>> Uri::embeddedHeaders() const
{
    std::vector<std::pair<std::string, std::string>> r;
    if (!u)
        return r;
    for (int i = 0; i < osip_list_size(&u->url_headers); ++i) {
        auto* h = static_cast<osip_uri_header_t*>(osip_list_get(&u->url_headers, i));
        r.emplace_back(str(h->gname), str(h->gvalue));
    }
    return r;
}

void Uri::addEmbeddedHeader(const std::string& name, const std::string& value)
{
    if (u)
        osip_uri_uheader_add(u, osip_strdup(name.c_str()), osip_strdup(value.c_str()));
}

void Uri::clearEmbeddedHeaders()
{
    if (u)
        osip_uri_header_freelist(&u->url_headers);
}

std::string Uri::aorAsUri(TransportType t) const
{
    if (!u)
        return {};
    std::string r = scheme().empty() ? "sip" : scheme();
    r += ':';
    if (u->username)
        r += user() + "@";
    std::string h = host();
    // osip keeps an IPv6 host without brackets; they are put back so the port's colon stays apart,
    // e.g. host ::1 with port 5070 gives "sip:[::1]:5070".
    if (h.find(':') != std::string::npos && h.front() != '[')
        h = "[" + h + "]";
    r += h;
    int p = port();
    // sips always compares with 5061, other schemes with the given transport's default:
    // sip:a@h:5060 gives "sip:a@h" for UDP or TCP but keeps ":5060" for TLS. An unreadable port
    // (-1) is never printed.
    int def = isSecure() ? 5061 : transport_default_port(t);
    if (p > 0 && p != def) {
        r += ':';
        r += std::to_string(p);
    }
    return r;
}

std::string Uri::aorNoPort() const
{
    if (!u)
        return {};
    return u->username ? user() + "@" + host() : host();
}

std::string uri_escape_header_value(const std::string& value)
{
    // hnv-unreserved and unreserved characters stay as they are.
    static const char* keep = "-_.!~*'()[]/?:+$";
    std::string r;
    for (unsigned char c : value) {
        // The c test keeps NUL away from strchr, which would match the terminator; every other
        // byte becomes an upper-case escape, so a space gives "%20" and ';' gives "%3B".
        if (isalnum(c) || (c && strchr(keep, c))) {
            r += static_cast<char>(c);
        } else {
            char buf[4];
            snprintf(buf, sizeof buf, "%%%02X", c);
            r += buf;
        }
    }
    return r;
}

namespace {

// ASCII classes of a host name's characters, without the locale lookups of
// <cctype> (one per character of every host of every message).
struct host_class_t {
    // Class 0 ends a label: '.', ':', '[' and NUL all read 0, and only ASCII letters are alpha.
    enum : unsigned char { digit = 1, alpha = 2, dash = 4 };
    unsigned char of[256] = {};
    constexpr host_class_t()
    {
        for (int c = '0'; c <= '9'; ++c)
            of[c] = digit;
        for (int c = 'a'; c <= 'z'; ++c)
            of[c] = of[c - 'a' + 'A'] = alpha;
        of[static_cast<unsigned char>('-')] = dash;
    }
};
constexpr host_class_t host_class;

}  // namespace

bool uri_host_sound(const char* host)
{
    if (!host || !*host)
        return false;
    // labels: letters, digits and '-' inside; one pass over the name
    size_t labels = 0, digit_labels = 0;
    bool top_alpha = false, small_numbers = true;
    const auto* p = reinterpret_cast<const unsigned char*>(host);
    // Each turn reads one label up to the first character of class 0, which must be a '.' or the
    // end; anything else sends the whole host to the IPv6 test.
    for (;;) {
        const unsigned char* start = p;
        unsigned char seen = 0;
        unsigned number = 0;  // read only for labels of up to three digits
        for (unsigned char k; (k = host_class.of[*p]) != 0; ++p) {
            seen |= k;
            // For letters this sum means nothing, but it is only used with the
            // at-most-three-characters test, and unsigned arithmetic wraps rather than
            // overflowing.
            number = number * 10 + (*p - '0');
        }
        if (*p != '.' && *p != '\0') {
            // a character no host name has: an IPv6 address holds a ':'
            in6_addr a;
            // A ':' must follow and the whole host must read as IPv6: "::1" passes, "h:5060" does
            // not.
            return strchr(reinterpret_cast<const char*>(p), ':') && inet_pton(AF_INET6, host, &a) == 1;
        }
        size_t len = static_cast<size_t>(p - start);
        if (len == 0 || *start == '-' || p[-1] == '-')
            return false;
        ++labels;
        bool digits = seen == host_class_t::digit;
        digit_labels += digits;
        small_numbers = small_numbers && len <= 3 && number <= 255;
        // Overwritten on each label, so it ends up describing the last: "a.example.com" passes,
        // "example.1" does not.
        top_alpha = host_class.of[*start] == host_class_t::alpha;
        if (*p == '\0' || *++p == '\0')
            break;  // a final '.' ends a host name
    }
    bool ipv4 = labels == 4 && digit_labels == 4 && small_numbers && p[-1] != '.';
    return ipv4 || top_alpha;
}

bool sip_token(const char* text)
{
    // strspn counts the leading token characters; the text is a token only when they reach its
    // end, so "" and "a b" fail.
    size_t n = strspn(text, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.!%*_+`'~");
    return n > 0 && text[n] == '\0';
}

bool uri_escapes_sound(const char* text, size_t len, bool skip_quoted)
{
    auto hex = [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; };
    bool in_uri = false;   // between < and >, where a quote is the URI's own character
    for (size_t i = 0; i < len; ++i) {
        if (skip_quoted && text[i] == '<') {
            in_uri = true;
        } else if (skip_quoted && text[i] == '>') {
            in_uri = false;
        } else if (skip_quoted && !in_uri && text[i] == '"') {
            // Inside quotes a backslash skips the next character, so an escaped quote does not end
            // the string; an unclosed quote runs to len.
            for (++i; i < len && text[i] != '"'; ++i)
                if (text[i] == '\\')
                    ++i;
        } else if (text[i] == '%') {
            // "%4" at the end, "%zz" and "%00" are rejected; "%41" passes and the loop resumes
            // after its digits.
            if (i + 2 >= len || !hex(text[i + 1]) || !hex(text[i + 2]) || (text[i + 1] == '0' && text[i + 2] == '0'))
                return false;
            i += 2;
        }
    }
    return true;
}

namespace {

// osip reads a part's escapes into the characters they stand for; absent
// and empty differ.
bool same_part(const char* a, const char* b, bool exact)
{
    // Both absent match; absent against empty does not.
    if (!a || !b)
        return !a && !b;
    return exact ? strcmp(a, b) == 0 : strcasecmp(a, b) == 0;
}

bool same_host(const char* a, const char* b)
{
    in6_addr x, y;
    // IPv6 addresses compare as binary, so "::1" and "0:0:0:0:0:0:0:1" match; other hosts compare
    // as text without case.
    if (a && b && inet_pton(AF_INET6, a, &x) == 1 && inet_pton(AF_INET6, b, &y) == 1)
        return memcmp(&x, &y, sizeof x) == 0;
    return same_part(a, b, false);
}

const osip_uri_param_t* find_param(const osip_list_t* list, const char* name)
{
    osip_list_iterator_t it;
    for (void* e = osip_list_get_first(const_cast<osip_list_t*>(list), &it); e; e = osip_list_get_next(&it)) {
        auto* p = static_cast<const osip_uri_param_t*>(e);
        if (p->gname && strcasecmp(p->gname, name) == 0)
            return p;
    }
    return nullptr;
}

// Every parameter of a that b has too must match; one that b lacks makes
// them differ when it is one of those whose absence means a default.
bool params_agree(const osip_list_t* a, const osip_list_t* b)
{
    static const char* const never_alone[] = {"user", "ttl", "method", "maddr", "transport"};
    osip_list_iterator_t it;
    for (void* e = osip_list_get_first(const_cast<osip_list_t*>(a), &it); e; e = osip_list_get_next(&it)) {
        auto* p = static_cast<const osip_uri_param_t*>(e);
        if (!p->gname)
            continue;
        // Values are compared without case. With ;transport=tcp in a only they differ; with ;lr in
        // a only it is ignored. uri_equivalent calls this both ways.
        if (const osip_uri_param_t* q = find_param(b, p->gname)) {
            if (!same_part(p->gvalue, q->gvalue, false))
                return false;
            continue;
        }
        for (const char* name : never_alone)
            if (strcasecmp(p->gname, name) == 0)
                return false;
    }
    return true;
}

bool headers_agree(const osip_list_t* a, const osip_list_t* b)
{
    // Headers must pair one for one: the same count, and each name in a found in b with exactly
    // the same value.
    if (osip_list_size(a) != osip_list_size(b))
        return false;
    osip_list_iterator_t it;
    for (void* e = osip_list_get_first(const_cast<osip_list_t*>(a), &it); e; e = osip_list_get_next(&it)) {
        auto* h = static_cast<const osip_uri_header_t*>(e);
        const osip_uri_param_t* other = h->gname ? find_param(b, h->gname) : nullptr;
        if (!other || !same_part(h->gvalue, other->gvalue, true))
            return false;
    }
    return true;
}

}  // namespace

bool uri_equivalent(const Uri& a, const Uri& b)
{
    const osip_uri_t* x = a.raw();
    const osip_uri_t* y = b.raw();
    // An invalid URI on either side is never equivalent, not even to another invalid one.
    if (!x || !y || !same_part(x->scheme, y->scheme, false))
        return false;
    // Schemes other than sip and sips compare by their printed text.
    if (!a.isSecure() && strcasecmp(x->scheme, "sip") != 0)
        return a.toString() == b.toString();
    // A port on one side only differs, since an absent port reads 0: "sip:a@h" and "sip:a@h:5060"
    // are not equivalent.
    return same_part(x->username, y->username, true) && same_part(x->password, y->password, true) &&
           same_host(x->host, y->host) && a.port() == b.port() && params_agree(&x->url_params, &y->url_params) &&
           params_agree(&y->url_params, &x->url_params) && headers_agree(&x->url_headers, &y->url_headers);
}

namespace {

// The text with each escape of an unreserved character as the character and
// each other escape as an escaped "%" before its two (upper case) digits, so
// that osip, which reads every escape into its character, keeps it apart
// from the character it stands for.
std::string escapes_apart(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        // A % not followed by two hex digits is copied as it stands.
        if (text[i] != '%' || i + 2 >= text.size() || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += text[i];
            continue;
        }
        // "%3B" (';', reserved) becomes "%253B", which osip reads back as the three characters
        // "%3B", while "%61" becomes "a". "%3b" and "%3B" both become "%253B", so hex case does
        // not matter even where parts compare exactly.
        auto c = static_cast<unsigned char>(strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
        if (isalnum(c) || (c && strchr("-_.!~*'()", c)))
            out += static_cast<char>(c);
        else
            out.append("%25").append(1, hex[c >> 4]).append(1, hex[c & 15]);
        i += 2;
    }
    return out;
}

}  // namespace

bool uri_text_equivalent(std::string_view a, std::string_view b)
{
    // Text that fails to parse makes the pair not equivalent.
    return uri_equivalent(Uri::parse(escapes_apart(a)), Uri::parse(escapes_apart(b)));
}

std::string uri_unescape(const std::string& value)
{
    std::string r;
    for (size_t i = 0; i < value.size(); ++i) {
        // Malformed escapes are kept as written; "%00" yields a NUL byte in the result.
        if (value[i] == '%' && i + 2 < value.size() && isxdigit(static_cast<unsigned char>(value[i + 1])) &&
            isxdigit(static_cast<unsigned char>(value[i + 2]))) {
            r += static_cast<char>(strtol(value.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            r += value[i];
        }
    }
    return r;
}

}  // namespace sipcore
