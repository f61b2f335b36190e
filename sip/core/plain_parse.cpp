#include "sip/core/plain_parse.h"

#include "sip/core/uri.h"

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

namespace sipcore {

namespace {

// A set of characters: letters, digits or not, and the extra ones.
struct char_class_t {
    bool ok[256] = {};
    constexpr char_class_t(const char* extra, bool digits, bool letters)
    {
        for (int c = 0; c < 256; ++c)
            ok[c] = (digits && c >= '0' && c <= '9') ||
                    (letters && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')));
        for (const char* e = extra; *e; ++e)
            ok[static_cast<unsigned char>(*e)] = true;
    }
    const char* scan(const char* p) const
    {
        while (ok[static_cast<unsigned char>(*p)])
            ++p;
        return p;
    }
};

// What may stand in a header name or a method.
constexpr char_class_t token_chars("-.!%*_+`'~", true, true);

bool token_char(char c) { return token_chars.ok[static_cast<unsigned char>(c)]; }
bool blank_char(char c) { return c == ' ' || c == '\t'; }

char* dup_range(const char* b, const char* e)
{
    auto n = static_cast<size_t>(e - b);
    auto* d = static_cast<char*>(osip_malloc(n + 1));
    if (d) {
        memcpy(d, b, n);
        d[n] = '\0';
    }
    return d;
}

// The characters of the plain Vias and name-addrs we read ourselves:
// nothing osip would unescape, unquote, trim or take for a separator.
constexpr char_class_t word_chars("-_.!~*'+", true, true);  // users, parameter names and values
constexpr char_class_t host_chars("-.", true, true);
constexpr char_class_t digit_chars("", true, false);
constexpr char_class_t alpha_chars("", false, true);
constexpr char_class_t quoted_chars(" -_.!~*'+,:;@/()?=&$#", true, true);  // inside a display name's quotes

struct span_t {
    const char* b = nullptr;
    const char* e = nullptr;
    char* dup() const { return b ? dup_range(b, e) : nullptr; }
};

constexpr int max_params = 8;

struct params_t {
    span_t name[max_params];
    span_t value[max_params];
    int n = 0;
};

// ";name" or ";name=value", each plain, from p; p is left after them.
bool scan_params(const char*& p, params_t& ps)
{
    while (*p == ';') {
        const char* nb = p + 1;
        const char* ne = word_chars.scan(nb);
        if (ne == nb || ps.n == max_params)
            return false;
        span_t value;
        p = ne;
        if (*p == '=') {
            value.b = p + 1;
            value.e = word_chars.scan(value.b);
            if (value.e == value.b)
                return false;
            p = value.e;
        }
        ps.name[ps.n] = {nb, ne};
        ps.value[ps.n] = value;
        ++ps.n;
    }
    return true;
}

// As osip_uri_param_add adds them, without its trimming of what has no
// white space.
bool add_params(osip_list_t* list, const params_t& ps)
{
    for (int i = 0; i < ps.n; ++i) {
        auto* p = static_cast<osip_uri_param_t*>(osip_malloc(sizeof(osip_uri_param_t)));
        if (!p)
            return false;
        p->gname = ps.name[i].dup();
        p->gvalue = ps.value[i].dup();
        if (!p->gname || (ps.value[i].b && !p->gvalue) || osip_list_add(list, p, -1) < 0) {
            osip_uri_param_free(p);
            return false;
        }
    }
    return true;
}

// A port osip keeps as it is.
bool scan_port(const char*& p, span_t& port)
{
    if (*p != ':')
        return true;
    const char* b = p + 1;
    const char* e = digit_chars.scan(b);
    if (e == b || e - b > 5 || *b == '0')
        return false;
    int n = 0;
    for (const char* d = b; d < e; ++d)
        n = n * 10 + (*d - '0');
    if (n > 65535)
        return false;
    port = {b, e};
    p = e;
    return true;
}

// "sip:" or "sips:", a user and '@' or not, a host name or IPv4 address, a
// port or not, then parameters.
struct uri_spans_t {
    span_t scheme;
    span_t user;
    span_t host;
    span_t port;
    params_t params;
};

bool scan_uri(const char*& p, uri_spans_t& u)
{
    const char* c = alpha_chars.scan(p);
    if (*c != ':' || !((c - p == 3 && memcmp(p, "sip", 3) == 0) || (c - p == 4 && memcmp(p, "sips", 4) == 0)))
        return false;
    u.scheme = {p, c};
    p = c + 1;
    const char* at = word_chars.scan(p);
    if (*at == '@') {
        if (at == p)
            return false;
        u.user = {p, at};
        p = at + 1;
    }
    const char* h = host_chars.scan(p);
    if (h == p)
        return false;
    u.host = {p, h};
    p = h;
    return scan_port(p, u.port) && scan_params(p, u.params);
}

osip_uri_t* build_uri(const uri_spans_t& u)
{
    osip_uri_t* url = nullptr;
    if (osip_uri_init(&url) != 0)
        return nullptr;
    url->scheme = u.scheme.dup();
    url->username = u.user.dup();
    url->host = u.host.dup();
    url->port = u.port.dup();
    if (!url->scheme || (u.user.b && !url->username) || !url->host || (u.port.b && !url->port) ||
        !add_params(&url->url_params, u.params)) {
        osip_uri_free(url);
        return nullptr;
    }
    return url;
}

// What osip_from_parse makes of a plain name-addr: a quoted display name or
// none, "<" URI ">", parameters; nullptr for anything else.
osip_from_t* plain_name_addr(const char* v)
{
    const char* p = v;
    span_t display;
    if (*p == '"') {
        const char* q = quoted_chars.scan(p + 1);
        if (*q != '"' || q == p + 1)
            return nullptr;
        display = {p, q + 1};
        p = q + 1;
        while (blank_char(*p))
            ++p;
    }
    if (*p != '<')
        return nullptr;
    const char* uri = ++p;
    uri_spans_t u;
    // osip refuses a URI of less than 6 characters there ("sip:a")
    if (!scan_uri(p, u) || *p != '>' || p - uri < 6)
        return nullptr;
    ++p;
    params_t ps;
    if (!scan_params(p, ps) || *p != '\0')
        return nullptr;
    osip_from_t* f = nullptr;
    if (osip_from_init(&f) != 0)
        return nullptr;
    f->displayname = display.dup();
    f->url = build_uri(u);
    if ((display.b && !f->displayname) || !f->url || !add_params(&f->gen_params, ps)) {
        osip_from_free(f);
        return nullptr;
    }
    return f;
}

// What osip_via_parse makes of a plain Via: "SIP/2.0/" protocol, one space,
// a host name or IPv4 address, a port or not, parameters.
osip_via_t* plain_via(const char* v)
{
    if (memcmp(v, "SIP/2.0/", 8) != 0)
        return nullptr;
    const char* p = v + 8;
    span_t protocol{p, alpha_chars.scan(p)};
    if (protocol.e == p || *protocol.e != ' ')
        return nullptr;
    p = protocol.e + 1;
    span_t host{p, host_chars.scan(p)};
    if (host.e == p)
        return nullptr;
    p = host.e;
    span_t port;
    params_t ps;
    if (!scan_port(p, port) || !scan_params(p, ps) || *p != '\0')
        return nullptr;
    osip_via_t* via = nullptr;
    if (osip_via_init(&via) != 0)
        return nullptr;
    via->version = dup_range(v + 4, v + 7);
    via->protocol = protocol.dup();
    via->host = host.dup();
    via->port = port.dup();
    if (!via->version || !via->protocol || !via->host || (port.b && !via->port) ||
        !add_params(&via->via_params, ps)) {
        osip_via_free(via);
        return nullptr;
    }
    return via;
}

// The setters of the headers read above: ours for a plain value, osip's
// for any other.
int set_via(osip_message_t* m, const char* v)
{
    osip_via_t* via = plain_via(v);
    if (!via)
        return osip_message_set_via(m, v);
    m->message_property = 2;
    return osip_list_add(&m->vias, via, -1) < 0 ? -1 : 0;
}

int set_name_addr(osip_message_t* m, const char* v, osip_from_t** field, int (*theirs)(osip_message_t*, const char*))
{
    osip_from_t* f = *field ? nullptr : plain_name_addr(v);
    if (!f)
        return theirs(m, v);
    m->message_property = 2;
    *field = f;
    return 0;
}

int set_name_addrs(osip_message_t* m, const char* v, osip_list_t* list, int (*theirs)(osip_message_t*, const char*))
{
    osip_from_t* f = plain_name_addr(v);
    if (!f)
        return theirs(m, v);
    m->message_property = 2;
    return osip_list_add(list, f, -1) < 0 ? -1 : 0;
}

// What osip_cseq_parse makes of digits, a space and a method.
int set_cseq(osip_message_t* m, const char* v)
{
    const char* n = digit_chars.scan(v);
    if (m->cseq || n == v || n - v > 10 || *n != ' ')
        return osip_message_set_cseq(m, v);
    const char* method = n + 1;
    const char* e = method;
    while (token_char(*e))
        ++e;
    if (e == method || *e != '\0')
        return osip_message_set_cseq(m, v);
    osip_cseq_t* c = nullptr;
    if (osip_cseq_init(&c) != 0)
        return -1;
    c->number = dup_range(v, n);
    c->method = dup_range(method, e);
    m->cseq = c;
    m->message_property = 2;
    return c->number && c->method ? 0 : -1;
}

// What osip_call_id_parse makes of a Call-ID of visible characters with
// one '@' or none.
int set_call_id(osip_message_t* m, const char* v)
{
    auto id_char = [](char c) { return c > ' ' && c < 0x7f && c != '@'; };
    const char* at = v;
    while (id_char(*at))
        ++at;
    const char* e = at;
    if (*at == '@')
        for (e = at + 1; id_char(*e);)
            ++e;
    if (m->call_id || at == v || *e != '\0' || (*at == '@' && e == at + 1))
        return osip_message_set_call_id(m, v);
    osip_call_id_t* c = nullptr;
    if (osip_call_id_init(&c) != 0)
        return -1;
    c->number = dup_range(v, at);
    c->host = *at == '@' ? dup_range(at + 1, e) : nullptr;
    m->call_id = c;
    m->message_property = 2;
    return c->number && (*at != '@' || c->host) ? 0 : -1;
}

// What osip_message_set_header adds, for a lower-case name and a value
// with nothing to trim.
int set_generic(osip_message_t* m, const char* name, const char* v)
{
    osip_header_t* h = nullptr;
    if (osip_header_init(&h) != 0)
        return -1;
    h->hname = osip_strdup(name);
    h->hvalue = osip_strdup(v);
    if (!h->hname || !h->hvalue || osip_list_add(&m->headers, h, -1) < 0) {
        osip_header_free(h);
        return -1;
    }
    m->message_property = 2;
    return 0;
}

// What osip_authorization_parse makes of "Digest " and comma-separated
// parameters it knows, each once and in the form it expects (a quoted
// string, or a token), the last of at least 6 characters (osip stops
// short of a shorter one).
osip_authorization_t* plain_authorization(const char* v)
{
    using field_t = char* osip_authorization_t::*;
    struct known_t {
        const char* name;
        bool quoted;
        field_t field;
        size_t len = strlen(name);
    };
    static const known_t known[] = {
        {"username", true, &osip_authorization_t::username},
        {"realm", true, &osip_authorization_t::realm},
        {"nonce", true, &osip_authorization_t::nonce},
        {"uri", true, &osip_authorization_t::uri},
        {"response", true, &osip_authorization_t::response},
        {"digest", true, &osip_authorization_t::digest},
        {"algorithm", false, &osip_authorization_t::algorithm},
        {"cnonce", true, &osip_authorization_t::cnonce},
        {"opaque", true, &osip_authorization_t::opaque},
        {"qop", false, &osip_authorization_t::message_qop},
        {"nc", false, &osip_authorization_t::nonce_count},
    };
    constexpr size_t count = sizeof known / sizeof known[0];
    if (memcmp(v, "Digest ", 7) != 0)
        return nullptr;
    span_t values[count];
    const char* p = v + 7;
    while (blank_char(*p))
        ++p;
    for (;;) {
        const char* nb = p;
        while ((*p >= 'a' && *p <= 'z') || *p == '-')
            ++p;
        if (*p != '=')
            return nullptr;
        auto n = static_cast<size_t>(p - nb);
        size_t k = 0;
        while (k < count && !(known[k].len == n && memcmp(known[k].name, nb, n) == 0))
            ++k;
        if (k == count || values[k].b)
            return nullptr;
        const char* vb = ++p;
        if (known[k].quoted) {
            if (*p != '"')
                return nullptr;
            ++p;
            while (*p >= ' ' && *p < 0x7f && *p != '"' && *p != '\\')
                ++p;
            if (*p != '"' || p == vb + 1)
                return nullptr;
            ++p;
        } else {
            while (token_char(*p))
                ++p;
            if (p == vb)
                return nullptr;
        }
        values[k] = {vb, p};
        if (*p == '\0') {
            if (p - nb < 6)
                return nullptr;
            break;
        }
        if (*p != ',')
            return nullptr;
        ++p;
        while (blank_char(*p))
            ++p;
    }
    osip_authorization_t* a = nullptr;
    if (osip_authorization_init(&a) != 0)
        return nullptr;
    a->auth_type = dup_range(v, v + 6);
    bool ok = a->auth_type != nullptr;
    for (size_t k = 0; k < count; ++k)
        if (values[k].b)
            ok = (a->*known[k].field = values[k].dup()) != nullptr && ok;
    if (!ok) {
        osip_authorization_free(a);
        return nullptr;
    }
    return a;
}

int set_authorizations(osip_message_t* m, const char* v, osip_list_t* list,
                       int (*theirs)(osip_message_t*, const char*))
{
    osip_authorization_t* a = plain_authorization(v);
    if (!a)
        return theirs(m, v);
    m->message_property = 2;
    return osip_list_add(list, a, -1) < 0 ? -1 : 0;
}

int set_authorization(osip_message_t* m, const char* v)
{
    return set_authorizations(m, v, &m->authorizations, osip_message_set_authorization);
}
int set_proxy_authorization(osip_message_t* m, const char* v)
{
    return set_authorizations(m, v, &m->proxy_authorizations, osip_message_set_proxy_authorization);
}

int set_from(osip_message_t* m, const char* v) { return set_name_addr(m, v, &m->from, osip_message_set_from); }
int set_to(osip_message_t* m, const char* v) { return set_name_addr(m, v, &m->to, osip_message_set_to); }
int set_contact(osip_message_t* m, const char* v)
{
    return set_name_addrs(m, v, &m->contacts, osip_message_set_contact);
}
int set_route(osip_message_t* m, const char* v) { return set_name_addrs(m, v, &m->routes, osip_message_set_route); }
int set_record_route(osip_message_t* m, const char* v)
{
    return set_name_addrs(m, v, &m->record_routes, osip_message_set_record_route);
}

using setter_t = int (*)(osip_message_t*, const char*);

// The headers osip's parser hands to these setters, or to osip's of the
// same header (the generic ones to osip_message_set_header under the
// lower-case name), when the value holds no comma; the authentication
// headers, never split, with commas too.
struct direct_t {
    const char* name;
    setter_t set;
    bool commas;
    bool list = false;  // entries osip cuts at commas, read one by one here too
    size_t len = strlen(name);
};

const direct_t* direct_setter(const char* name, size_t n)
{
    static const direct_t table[] = {
        {"via", set_via, false, true},
        {"from", set_from, false},
        {"to", set_to, false},
        {"call-id", set_call_id, false},
        {"cseq", set_cseq, false},
        {"contact", set_contact, false, true},
        {"route", set_route, false, true},
        {"record-route", set_record_route, false, true},
        {"content-length", osip_message_set_content_length, false},
        {"content-type", osip_message_set_content_type, false},
        {"authorization", set_authorization, true},
        {"proxy-authorization", set_proxy_authorization, true},
        {"www-authenticate", osip_message_set_www_authenticate, true},
        {"proxy-authenticate", osip_message_set_proxy_authenticate, true},
        {"max-forwards", nullptr, false},
        {"expires", nullptr, false},
        {"user-agent", nullptr, false},
        {"server", nullptr, false},
    };
    // a name of token characters matches a lower-case one with its
    // capitals folded by setting the 0x20 bit
    auto same = [name, n](const char* lower) {
        for (size_t i = 0; i < n; ++i)
            if ((name[i] | 0x20) != lower[i])
                return false;
        return true;
    };
    // the names by their length: a lookup compares one to three of them
    using row_t = std::array<const direct_t*, 4>;
    static_assert(sizeof table / sizeof table[0] == 18, "check the rows' room when adding a name");
    static const std::array<row_t, 20> by_len = [] {
        std::array<row_t, 20> ix{};
        for (const auto& d : table) {
            row_t& row = ix[d.len];
            size_t i = 0;
            while (row[i])
                ++i;  // at most three names of one length: row keeps a null after them
            row[i] = &d;
        }
        return ix;
    }();
    if (n >= by_len.size())
        return nullptr;
    for (const direct_t* d : by_len[n]) {
        if (!d)
            break;
        if (same(d->name))
            return d;
    }
    return nullptr;
}

// A list value cut at every comma by osip (no quotes or escapes, no comma
// inside angle brackets), cut here in place into its entries, each trimmed
// and handed to the setter as osip_message_set_multiple_header hands them.
// 1 when the value is not of that kind: nothing done, osip's to cut.
int set_entries(osip_message_t* m, setter_t set, char* v, char* ve)
{
    constexpr int most = 16;
    char* b[most];
    char* e[most];
    int n = 0;
    bool bracket = false;
    char* start = v;
    for (char* p = v;; ++p) {
        if (p < ve) {
            char c = *p;
            if (c == '"' || c == '\\' || c == '\r' || c == '\n' || (c == '<' && bracket) || (c == '>' && !bracket) ||
                (c == ',' && bracket))
                return 1;
            if (c == '<' || c == '>')
                bracket = c == '<';
            if (c != ',')
                continue;
        } else if (bracket) {
            return 1;
        }
        char* pb = start;
        char* pe = p;
        while (pb < pe && blank_char(*pb))
            ++pb;
        while (pe > pb && blank_char(pe[-1]))
            --pe;
        if (pb == pe || n == most)
            return 1;
        b[n] = pb;
        e[n] = pe;
        ++n;
        if (p == ve)
            break;
        start = p + 1;
    }
    for (int i = 0; i < n; ++i) {
        *e[i] = '\0';
        if (int rc = set(m, b[i]); rc != 0)
            return rc < 0 ? rc : -1;
    }
    return 0;
}

// One header line's name and value (trimmed, not blank, cut in place) into
// the message, as osip's parser adds it.
int set_line(osip_message_t* m, char* name, size_t name_len, char* v, char* ve)
{
    const direct_t* d = direct_setter(name, name_len);
    bool commas = d && !d->commas && memchr(v, ',', static_cast<size_t>(ve - v));
    if (d && !commas)
        return d->set ? d->set(m, v) : set_generic(m, d->name, v);
    if (commas && d->list) {
        int rc = set_entries(m, d->set, v, ve);
        if (rc != 1)
            return rc;
    }
    return osip_message_set_multiple_header(m, name, v);
}

// The start line from s to eol (its CR), as osip reads it.
bool start_line(osip_message_t* m, char* s, char* eol)
{
    static const char version[] = "SIP/2.0";
    const size_t vlen = sizeof version - 1;
    if (eol - s > 8 && memcmp(s, "SIP/2.0 ", 8) == 0) {
        const char* c = s + 8;
        if (eol - c < 5 || c[0] < '0' || c[0] > '9' || c[1] < '0' || c[1] > '9' || c[2] < '0' || c[2] > '9' ||
            c[3] != ' ')
            return false;
        m->sip_version = dup_range(s, s + vlen);
        m->status_code = (c[0] - '0') * 100 + (c[1] - '0') * 10 + (c[2] - '0');
        m->reason_phrase = dup_range(c + 4, eol);
        // osip refuses a status of 0
        return m->sip_version && m->reason_phrase && m->status_code != 0;
    }
    char* sp = s;
    while (sp < eol && token_char(*sp))
        ++sp;
    if (sp == s || sp == eol || *sp != ' ')
        return false;
    char* uri = sp + 1;
    char* ue = uri;
    while (ue < eol && !blank_char(*ue))
        ++ue;
    if (ue == uri || *ue != ' ' || static_cast<size_t>(eol - ue) != vlen + 1 || memcmp(ue + 1, version, vlen) != 0)
        return false;
    m->sip_method = dup_range(s, sp);
    m->sip_version = dup_range(ue + 1, eol);
    if (!m->sip_method || !m->sip_version)
        return false;
    *ue = '\0';
    const char* p = uri;
    uri_spans_t u;
    if (scan_uri(p, u) && p == ue) {
        m->req_uri = build_uri(u);
        return m->req_uri != nullptr;
    }
    return osip_uri_init(&m->req_uri) == 0 && osip_uri_parse(m->req_uri, uri) == 0;
}

}  // namespace

plain_parse_t plain_parse(osip_message_t* m, const char* buf, size_t len)
{
    parser_ready();
    if (len == 0 || blank_char(buf[0]))
        return plain_parse_t::not_plain;
    // one copy, cut in place into the NUL-ended strings osip's setters take
    char local[4096];
    std::unique_ptr<char[]> big;
    char* s = local;
    if (len + 1 > sizeof local) {
        big.reset(new char[len + 1]);
        s = big.get();
    }
    memcpy(s, buf, len);
    s[len] = '\0';

    // Each line must end in CRLF, with no NUL before it (osip stops reading
    // there) and no white space after it (a folded line, which osip joins).
    auto line_end = [](char* p) -> char* {
        char* cr = p + strcspn(p, "\r\n");
        return cr[0] == '\r' && cr[1] == '\n' && !blank_char(cr[2]) ? cr : nullptr;
    };
    char* eol = line_end(s);
    if (!eol || eol[2] == '\r' || !start_line(m, s, eol))
        return plain_parse_t::not_plain;
    char* line = eol + 2;
    while (line[0] != '\r') {
        char* cr = line_end(line);
        if (!cr)
            return plain_parse_t::not_plain;
        char* colon = line;
        while (token_char(*colon))
            ++colon;
        if (colon == line || *colon != ':')
            return plain_parse_t::not_plain;
        char* v = colon + 1;
        while (blank_char(*v))
            ++v;
        char* ve = cr;
        while (ve > v && blank_char(ve[-1]))
            --ve;
        if (ve == v)
            return plain_parse_t::not_plain;
        *colon = '\0';
        *ve = '\0';
        if (set_line(m, line, static_cast<size_t>(colon - line), v, ve) != 0)
            return plain_parse_t::not_plain;
        line = cr + 2;
    }
    if (line[1] != '\n')
        return plain_parse_t::not_plain;

    auto body_at = static_cast<size_t>(line + 2 - s);
    size_t rest = len - body_at;
    // osip looks for a body promised by a Content-Type and Content-Length
    // even where the text ends
    if (rest == 0 && m->content_type &&
        !(m->content_length && m->content_length->value && strcmp(m->content_length->value, "0") == 0))
        return plain_parse_t::not_plain;
    if (rest > 0) {
        // osip takes a body of Content-Length bytes, for a Content-Type
        const osip_content_type_t* ct = m->content_type;
        if (!ct || !ct->type || !ct->subtype || strcasecmp(ct->type, "multipart") == 0 || !m->content_length ||
            !m->content_length->value || s[body_at] == '\0')
            return plain_parse_t::not_plain;
        const char* v = m->content_length->value;
        size_t n = 0;
        size_t k = 0;
        for (; k < 9 && v[k] >= '0' && v[k] <= '9'; ++k)
            n = n * 10 + static_cast<size_t>(v[k] - '0');
        if (k == 0 || v[k] != '\0' || n == 0 || n > rest)
            return plain_parse_t::not_plain;
        s[body_at + n] = '\0';
        if (osip_message_set_body(m, s + body_at, n) != 0)
            return plain_parse_t::not_plain;
    }
    if (!m->content_length && osip_message_set_content_length(m, "0") != 0)
        return plain_parse_t::not_plain;
    return plain_parse_t::built;
}

int plain_set_header(osip_message_t* message, const char* name, const char* value)
{
    size_t name_len = strlen(name);
    size_t len = strlen(value);
    auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::string n(name, name_len);
    std::string v(value, len);
    if (len == 0 || trimmed(value[0]) || trimmed(value[len - 1]) || memchr(value, '\r', len) ||
        memchr(value, '\n', len))
        return osip_message_set_multiple_header(message, n.data(), v.data());
    return set_line(message, n.data(), name_len, v.data(), v.data() + len);
}

bool plain_push_via(osip_message_t* message, const char* value)
{
    // what plain_set_header and set_line hand on elsewhere: a blank end, a
    // line break, or a comma (several Vias)
    size_t len = strlen(value);
    if (len == 0 || strpbrk(value, ",\r\n") || value[len - 1] == ' ' || value[len - 1] == '\t')
        return false;
    osip_via_t* via = plain_via(value);
    if (!via)
        return false;
    if (osip_list_add(&message->vias, via, 0) < 0) {
        osip_via_free(via);
        return false;
    }
    message->message_property = 2;
    return true;
}

}  // namespace sipcore
