#include "sip/core/plain_parse.h"

#include "sip/core/uri.h"

#include <cstring>
#include <memory>
#include <strings.h>

#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

namespace sipcore {

namespace {

// What may stand in a header name or a method.
struct token_chars_t {
    bool ok[256] = {};
    constexpr token_chars_t()
    {
        for (int c = 0; c < 256; ++c)
            ok[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '!' || c == '%' || c == '*' || c == '_' || c == '+' || c == '`' ||
                    c == '\'' || c == '~';
    }
};
constexpr token_chars_t token_chars;

bool token_char(char c) { return token_chars.ok[static_cast<unsigned char>(c)]; }
bool blank_char(char c) { return c == ' ' || c == '\t'; }

using setter_t = int (*)(osip_message_t*, const char*);

// The headers osip's parser hands to these setters (the generic ones to
// osip_message_set_header under the lower-case name) when the value holds
// no comma; the authentication headers, never split, with commas too.
struct direct_t {
    const char* name;
    setter_t set;
    bool commas;
    size_t len = strlen(name);
};

const direct_t* direct_setter(const char* name, size_t n)
{
    static const direct_t table[] = {
        {"via", osip_message_set_via, false},
        {"from", osip_message_set_from, false},
        {"to", osip_message_set_to, false},
        {"call-id", osip_message_set_call_id, false},
        {"cseq", osip_message_set_cseq, false},
        {"contact", osip_message_set_contact, false},
        {"route", osip_message_set_route, false},
        {"record-route", osip_message_set_record_route, false},
        {"content-length", osip_message_set_content_length, false},
        {"content-type", osip_message_set_content_type, false},
        {"authorization", osip_message_set_authorization, true},
        {"proxy-authorization", osip_message_set_proxy_authorization, true},
        {"www-authenticate", osip_message_set_www_authenticate, true},
        {"proxy-authenticate", osip_message_set_proxy_authenticate, true},
        {"max-forwards", nullptr, false},
        {"expires", nullptr, false},
        {"user-agent", nullptr, false},
        {"server", nullptr, false},
    };
    char c = static_cast<char>(name[0] | 0x20);
    for (const auto& d : table)
        if (d.len == n && d.name[0] == c && strncasecmp(d.name, name, n) == 0)
            return &d;
    return nullptr;
}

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
        return m->sip_version && m->reason_phrase;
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
    if (ue == uri || static_cast<size_t>(eol - ue) != vlen + 1 || memcmp(ue + 1, version, vlen) != 0)
        return false;
    m->sip_method = dup_range(s, sp);
    m->sip_version = dup_range(ue + 1, eol);
    if (!m->sip_method || !m->sip_version || osip_uri_init(&m->req_uri) != 0)
        return false;
    *ue = '\0';
    return osip_uri_parse(m->req_uri, uri) == 0;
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
        const direct_t* d = direct_setter(line, static_cast<size_t>(colon - line));
        int rc;
        if (d && (d->commas || !memchr(v, ',', static_cast<size_t>(ve - v))))
            rc = d->set ? d->set(m, v) : osip_message_set_header(m, d->name, v);
        else
            rc = osip_message_set_multiple_header(m, line, v);
        if (rc != 0)
            return plain_parse_t::not_plain;
        line = cr + 2;
    }
    if (line[1] != '\n')
        return plain_parse_t::not_plain;

    auto body_at = static_cast<size_t>(line + 2 - s);
    size_t rest = len - body_at;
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

}  // namespace sipcore
