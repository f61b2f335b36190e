/*
 * Prints osip's parsed headers and messages back to SIP text by appending straight into a
 * std::string, and, outside sanitizer builds, takes over glibc's fortified sprintf and snprintf
 * entries so that formats of plain text and %s are copied by print_plain. Each printer writes
 * through an Out, a cursor into room grown ahead in the string. A printer that meets a part it
 * does not reproduce returns false, and its caller cuts the string back to where that part began.
 * put_message drives the other printers in osip's header order and falls back to osip's own
 * *_to_str where they refuse. print_with wraps each public entry so a false result leaves the
 * caller's string as it was.
 */
#include "sip/core/osip_print.h"

#include <cstdio>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>

#include <osipparser2/osip_port.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces sanitizers with these macros, clang through __has_feature; either way the
// fortified entries below are not defined.
#define LG_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LG_SANITIZED 1
#endif
#endif

// glibc's fortified entry points, declared as its headers do.
extern "C" {
// Declared with glibc's signatures so the definitions further down replace them. __vsprintf_chk
// and __vsnprintf_chk get no definition here, so the calls to them still reach glibc's.
int __sprintf_chk(char* __restrict s, int flag, size_t slen, const char* __restrict format, ...) noexcept;
int __vsprintf_chk(char* __restrict s, int flag, size_t slen, const char* __restrict format, va_list ap) noexcept;
int __snprintf_chk(char* __restrict s, size_t maxlen, int flag, size_t slen, const char* __restrict format,
                   ...) noexcept;
int __vsnprintf_chk(char* __restrict s, size_t maxlen, int flag, size_t slen, const char* __restrict format,
                    va_list ap) noexcept;
[[noreturn]] void __chk_fail(void);
}

namespace sipcore {

int print_plain(char* out, size_t size, const char* format, va_list args)
{
    // A first pass rejects the format before any argument is read: a '%' followed by anything but
    // 's' (including "%%" or a '%' at the end, where the next byte is the NUL) gives -1 with
    // nothing written.
    for (const char* f = format; *f; ++f)
        if (*f == '%' && *++f != 's')
            return -1;
    // n counts the whole result; what fits before the last byte is written
    size_t n = 0;
    // With size 0 nothing at all is written, not even the NUL, but n still counts the full length.
    size_t room = size ? size - 1 : 0;
    for (const char* f = format; *f; ++f) {
        if (*f != '%') {
            if (n < room)
                out[n] = *f;
            ++n;
            continue;
        }
        ++f;
        const char* a = va_arg(args, const char*);
        if (!a)
            a = "(null)";
        size_t len = strlen(a);
        if (n < room)
            memmove(out + n, a, n + len <= room ? len : room - n);
        n += len;
    }
    if (size)
        out[n < room ? n : room] = '\0';
    return static_cast<int>(n);
}

namespace {

// Text appended through a pointer into the string, grown ahead: a message
// is a hundred pieces of a few bytes, and std::string::append costs a call,
// a length count and a capacity check for each.
class Out {
public:
    // The string is resized by ahead at once, so writes go through p_ into room already owned by
    // the string; the destructor shrinks it back to what was written.
    Out(std::string& s, size_t ahead) : s_(s)
    {
        size_t n = s_.size();
        s_.resize(n + ahead);
        at(n);
    }
    ~Out() { s_.resize(size()); }
    // Copying is deleted because two cursors on one string would each resize it and leave the
    // other's pointers dangling.
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    size_t size() const { return static_cast<size_t>(p_ - s_.data()); }
    // Moves the write position back to n; the bytes after it are overwritten later or dropped by
    // the destructor's resize.
    void cut(size_t n) { at(n); }
    void put(char c)
    {
        if (p_ == end_)
            grow(1);
        *p_++ = c;
    }
    void put(const char* p, size_t k)
    {
        if (k > static_cast<size_t>(end_ - p_))
            grow(k);
        memcpy(p_, p, k);
        p_ += k;
    }
    void put(const char* z) { put(z, strlen(z)); }
    template <size_t N>
    void lit(const char (&z)[N])
    {
        put(z, N - 1);
    }
    // z when it is all letters, digits and marks (what osip never escapes in
    // a URI) and not empty; false otherwise, with what was copied of it left
    // for the caller to cut.
    bool plain(const char* z);

private:
    // Every resize can move the string's buffer, so both pointers are rebuilt from its data after
    // each one.
    void at(size_t n)
    {
        p_ = s_.data() + n;
        end_ = s_.data() + s_.size();
    }
    void grow(size_t k)
    {
        size_t n = size();
        // At least doubles, or makes room for k plus 256 more: with a size of 96, 90 bytes written
        // and 20 to put, the new size is max(192, 366) = 366.
        s_.resize(std::max(2 * s_.size(), n + k + 256));
        at(n);
    }
    std::string& s_;
    // the next byte to write and the end of the room made ahead
    char* p_ = nullptr;
    char* end_ = nullptr;
};

// Built at compile time and indexed by unsigned char; NUL is not in the set, so a scan always
// stops at a string's end.
struct plain_chars_t {
    bool ok[256] = {};
    constexpr plain_chars_t()
    {
        for (int c = 0; c < 256; ++c)
            ok[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
    }
};
constexpr plain_chars_t plain_chars;

bool Out::plain(const char* z)
{
    if (!z || !*z)
        return false;
    const char* e = z;
    // Scans the whole string before copying any of it, so a false return from here has written
    // nothing of z; only the ';' or '=' put before the call remains.
    while (plain_chars.ok[static_cast<unsigned char>(*e)])
        ++e;
    if (*e)
        return false;
    put(z, static_cast<size_t>(e - z));
    return true;
}

// ";name" or ";name=value" for each, as osip prints generic parameters; in a
// URI only plain names and values, and none osip leaves out (x-obr, x-obp).
// False when osip would print one otherwise.
bool put_params(Out& o, const osip_list_t* params, bool uri)
{
    for (const __node_t* n = params->node; n; n = n->next) {
        const auto* p = static_cast<const osip_generic_param_t*>(n->element);
        // A null entry or name makes the whole list refuse, as does x-obr or x-obp in a URI; the
        // cheap first-letter test skips both strcasecmp calls for most names.
        if (!p || !p->gname ||
            (uri && (p->gname[0] | 0x20) == 'x' &&
             (strcasecmp(p->gname, "x-obr") == 0 || strcasecmp(p->gname, "x-obp") == 0)))
            return false;
        o.put(';');
        if (!uri) {
            // Outside a URI, names and values are copied as stored, with no check of their
            // characters.
            o.put(p->gname);
            if (p->gvalue) {
                o.put('=');
                o.put(p->gvalue);
            }
        } else if (!o.plain(p->gname) || (p->gvalue && (o.put('='), !o.plain(p->gvalue)))) {
            return false;
        }
    }
    return true;
}

void put_host(Out& o, const char* host)
{
    size_t len = strlen(host);
    // A host holding a colon is wrapped in brackets.
    if (memchr(host, ':', len)) {
        o.put('[');
        o.put(host, len);
        o.put(']');
    } else {
        o.put(host, len);
    }
}

bool put_uri(Out& o, const osip_uri_t* u)
{
    // Refuses what it does not print as osip does: an unparsed URI kept as text, a password, an
    // empty host or port, or URI headers. Scheme and host are copied without a character check.
    if (!u || !u->scheme || u->string || u->password || !u->host || !*u->host || (u->port && !*u->port) ||
        osip_list_size(&u->url_headers) > 0)
        return false;
    // Where the URI began, so a user or parameter that is not plain cuts off everything this call
    // wrote.
    size_t at = o.size();
    o.put(u->scheme);
    o.put(':');
    if (u->username) {
        if (!o.plain(u->username)) {
            o.cut(at);
            return false;
        }
        o.put('@');
    }
    put_host(o, u->host);
    if (u->port) {
        o.put(':');
        o.put(u->port);
    }
    if (!put_params(o, &u->url_params, true)) {
        o.cut(at);
        return false;
    }
    return true;
}

bool put_name_addr(Out& o, const osip_from_t* f)
{
    if (!f)
        return false;
    size_t at = o.size();
    if (f->displayname) {
        // The display name is copied as stored, quotes and all, and the URI always gets angle
        // brackets.
        o.put(f->displayname);
        o.put(' ');
    }
    o.put('<');
    if (!put_uri(o, f->url)) {
        o.cut(at);
        return false;
    }
    o.put('>');
    if (!put_params(o, &f->gen_params, false)) {
        o.cut(at);
        return false;
    }
    return true;
}

// osip prints a Contact whose name starts with '*' as "*" alone.
bool put_contact(Out& o, const osip_contact_t* c)
{
    // Refusing here sends a Contact whose name starts with '*' to osip's printer, which prints it
    // as "*".
    return c && !(c->displayname && c->displayname[0] == '*') && put_name_addr(o, c);
}

bool put_via(Out& o, const osip_via_t* v)
{
    // A Via comment is not printed here, so such a Via goes to osip's printer.
    if (!v || !v->version || !v->protocol || !v->host || v->comment)
        return false;
    size_t at = o.size();
    o.lit("SIP/");
    o.put(v->version);
    o.put('/');
    o.put(v->protocol);
    o.put(' ');
    put_host(o, v->host);
    if (v->port) {
        o.put(':');
        o.put(v->port);
    }
    if (!put_params(o, &v->via_params, false)) {
        o.cut(at);
        return false;
    }
    return true;
}

bool put_call_id(Out& o, const osip_call_id_t* c)
{
    if (!c || !c->number)
        return false;
    o.put(c->number);
    if (c->host) {
        o.put('@');
        o.put(c->host);
    }
    return true;
}

bool put_cseq(Out& o, const osip_cseq_t* c)
{
    if (!c || !c->number || !c->method)
        return false;
    o.put(c->number);
    o.put(' ');
    o.put(c->method);
    return true;
}

bool put_content_type(Out& o, const osip_content_type_t* c)
{
    // Only a bare type/subtype; a Content-Type with parameters is printed by osip. header_line is
    // called only with a non-null Content-Type, which this relies on.
    if (!c->type || !c->subtype || osip_list_size(&c->gen_params) > 0)
        return false;
    o.put(c->type);
    o.put('/');
    o.put(c->subtype);
    return true;
}

// "Name: value\r\n" by our printer where it takes the header, else by osip's.
template <typename T, size_t N>
bool header_line(Out& o, const char (&name)[N], const T* header, int (*theirs)(const T*, char**),
                 bool (*ours)(Out&, const T*) = nullptr)
{
    // The name and ": " are written before either printer runs; on false, nothing is cut here, so
    // the caller must cut back.
    o.lit(name);
    o.lit(": ");
    if (!ours || !ours(o, header)) {
        char* text = nullptr;
        // osip's printer may have allocated text even when it fails, so it is freed on both paths.
        if (theirs(header, &text) != 0 || !text) {
            osip_free(text);
            return false;
        }
        o.put(text);
        osip_free(text);
    }
    o.lit("\r\n");
    return true;
}

template <typename T, size_t N>
bool header_lines(Out& o, const char (&name)[N], const osip_list_t* list, int (*theirs)(const T*, char**),
                  bool (*ours)(Out&, const T*) = nullptr)
{
    for (const __node_t* n = list->node; n; n = n->next)
        if (!header_line(o, name, static_cast<const T*>(n->element), theirs, ours))
            return false;
    return true;
}

// The one body of a message that is not multipart, as osip keeps it.
const osip_body_t* single_body(const osip_message_t* m, bool* ok)
{
    *ok = true;
    // ok is set true first so a message with no body returns null without failing. Otherwise only
    // one body, not multipart, with no headers or type of its own, under a Content-Type, and under
    // 100000 bytes passes; that bound keeps its length within the six places of Content-Length.
    int n = osip_list_size(&m->bodies);
    if (n == 0)
        return nullptr;
    auto* b = static_cast<const osip_body_t*>(osip_list_get(&m->bodies, 0));
    const osip_content_type_t* t = m->content_type;
    *ok = n == 1 && b && b->body && !b->content_type && (!b->headers || osip_list_size(b->headers) == 0) && t &&
          t->type && strcasecmp(t->type, "multipart") != 0 && b->length < 100000;
    return b;
}

bool put_message(Out& o, const osip_message_t* m)
{
    if (!m || !m->sip_version)
        return false;
    bool body_ok = true;
    const osip_body_t* body = single_body(m, &body_ok);
    if (!body_ok)
        return false;
    if (m->sip_method) {
        if (!m->req_uri)
            return false;
        o.put(m->sip_method);
        o.put(' ');
        // A request URI these printers refuse is printed by osip instead of failing the message.
        if (!put_uri(o, m->req_uri)) {
            char* u = nullptr;
            if (osip_uri_to_str(m->req_uri, &u) != 0 || !u) {
                osip_free(u);
                return false;
            }
            o.put(u);
            osip_free(u);
        }
        o.put(' ');
        o.put(m->sip_version);
    } else {
        // The bound keeps the code to exactly three digits: 180 becomes " 180 ", one blank on each
        // side.
        if (!m->reason_phrase || m->status_code < 100 || m->status_code > 699)
            return false;
        char code[5] = {' ', char('0' + m->status_code / 100), char('0' + m->status_code / 10 % 10),
                        char('0' + m->status_code % 10), ' '};
        o.put(m->sip_version);
        o.put(code, 5);
        o.put(m->reason_phrase);
    }
    o.lit("\r\n");
    // in the order osip prints them
    bool ok = header_lines<osip_via_t>(o, "Via", &m->vias, osip_via_to_str, put_via) &&
              header_lines<osip_record_route_t>(o, "Record-Route", &m->record_routes, osip_record_route_to_str,
                                                put_name_addr) &&
              header_lines<osip_route_t>(o, "Route", &m->routes, osip_route_to_str, put_name_addr) &&
              (!m->from || header_line<osip_from_t>(o, "From", m->from, osip_from_to_str, put_name_addr)) &&
              (!m->to || header_line<osip_to_t>(o, "To", m->to, osip_to_to_str, put_name_addr)) &&
              (!m->call_id ||
               header_line<osip_call_id_t>(o, "Call-ID", m->call_id, osip_call_id_to_str, put_call_id)) &&
              (!m->cseq || header_line<osip_cseq_t>(o, "CSeq", m->cseq, osip_cseq_to_str, put_cseq)) &&
              header_lines<osip_contact_t>(o, "Contact", &m->contacts, osip_contact_to_str, put_contact) &&
              header_lines<osip_authorization_t>(o, "Authorization", &m->authorizations, osip_authorization_to_str) &&
              header_lines<osip_www_authenticate_t>(o, "WWW-Authenticate", &m->www_authenticates,
                                                    osip_www_authenticate_to_str) &&
              header_lines<osip_proxy_authenticate_t>(o, "Proxy-Authenticate", &m->proxy_authenticates,
                                                      osip_www_authenticate_to_str) &&
              header_lines<osip_proxy_authorization_t>(o, "Proxy-Authorization", &m->proxy_authorizations,
                                                       osip_authorization_to_str) &&
              header_lines<osip_call_info_t>(o, "Call-Info", &m->call_infos, osip_call_info_to_str) &&
              (!m->content_type || header_line<osip_content_type_t>(o, "Content-Type", m->content_type,
                                                                    osip_content_type_to_str, put_content_type)) &&
              (!m->mime_version || header_line<osip_mime_version_t>(o, "Mime-Version", m->mime_version,
                                                                    osip_content_length_to_str)) &&
              header_lines<osip_allow_t>(o, "Allow", &m->allows, osip_allow_to_str) &&
              header_lines<osip_content_encoding_t>(o, "Content-Encoding", &m->content_encodings,
                                                    osip_content_encoding_to_str) &&
              header_lines<osip_alert_info_t>(o, "Alert-Info", &m->alert_infos, osip_call_info_to_str) &&
              header_lines<osip_error_info_t>(o, "Error-Info", &m->error_infos, osip_call_info_to_str) &&
              header_lines<osip_accept_t>(o, "Accept", &m->accepts, osip_accept_to_str) &&
              header_lines<osip_accept_encoding_t>(o, "Accept-Encoding", &m->accept_encodings,
                                                   osip_accept_encoding_to_str) &&
              header_lines<osip_accept_language_t>(o, "Accept-Language", &m->accept_languages,
                                                   osip_accept_language_to_str) &&
              header_lines<osip_authentication_info_t>(o, "Authentication-Info", &m->authentication_infos,
                                                       osip_authentication_info_to_str) &&
              header_lines<osip_proxy_authentication_info_t>(o, "Proxy-Authentication-Info",
                                                             &m->proxy_authentication_infos,
                                                             osip_authentication_info_to_str);
    // Any header line that failed leaves partial text behind; print_with cuts the whole message
    // back.
    if (!ok)
        return false;
    // the other headers: the name's first letter in capitals, as stored otherwise
    for (const __node_t* n = m->headers.node; n; n = n->next) {
        const auto* h = static_cast<const osip_header_t*>(n->element);
        if (!h || !h->hname || !*h->hname)
            return false;
        // An empty or null name fails the message; a null value prints the name, ": " and nothing
        // after it.
        o.put(static_cast<char>(toupper(static_cast<unsigned char>(h->hname[0]))));
        o.put(h->hname + 1);
        o.lit(": ");
        if (h->hvalue)
            o.put(h->hvalue);
        o.lit("\r\n");
    }
    if (!body) {
        // With no body the length line is written without padding and the blank line ends the
        // message.
        o.lit("Content-Length: 0\r\n\r\n");
        return true;
    }
    // osip leaves six places for the length after the colon
    char len[6];
    size_t n = body->length;
    int i = 6;
    // Right-aligned in six places: a body of 42 bytes gives "    42". Bodies under 100000 bytes
    // take at most five digits, so at least one blank precedes them.
    do {
        len[--i] = char('0' + n % 10);
        n /= 10;
    } while (n);
    while (i > 0)
        len[--i] = ' ';
    o.lit("Content-Length:");
    o.put(len, 6);
    o.lit("\r\n\r\n");
    o.put(body->body, body->length);
    return true;
}

// A line that does not print is left out, the rest go on.
template <typename T, size_t N>
bool line_or_none(Out& o, const char (&name)[N], const T* header, int (*theirs)(const T*, char**),
                  bool (*ours)(Out&, const T*))
{
    // A null header, or one neither printer takes, leaves nothing behind: the partly written line
    // is cut.
    size_t at = o.size();
    if (header && header_line(o, name, header, theirs, ours))
        return true;
    o.cut(at);
    return false;
}

template <typename T, size_t N>
void lines_or_none(Out& o, const char (&name)[N], const osip_list_t* list, int (*theirs)(const T*, char**),
                   bool (*ours)(Out&, const T*))
{
    for (const __node_t* n = list->node; n; n = n->next)
        line_or_none(o, name, static_cast<const T*>(n->element), theirs, ours);
}

// Runs one of the printers above on the end of out: out untouched when it
// does not print.
template <typename T>
bool print_with(std::string& out, const T* what, bool (*put)(Out&, const T*), size_t ahead = 96)
{
    // Where the appended text starts; on false the Out cuts back to it, and its destructor trims
    // the room made ahead.
    size_t at = out.size();
    Out o(out, ahead);
    if (put(o, what))
        return true;
    o.cut(at);
    return false;
}

}  // namespace

bool print_uri(std::string& out, const osip_uri_t* uri) { return print_with(out, uri, put_uri); }
bool print_name_addr(std::string& out, const osip_from_t* name_addr)
{
    return print_with(out, name_addr, put_name_addr);
}
bool print_contact(std::string& out, const osip_contact_t* contact)
{
    return print_with(out, contact, put_contact);
}
bool print_via(std::string& out, const osip_via_t* via) { return print_with(out, via, put_via); }
bool print_call_id(std::string& out, const osip_call_id_t* call_id) { return print_with(out, call_id, put_call_id); }
bool print_cseq(std::string& out, const osip_cseq_t* cseq) { return print_with(out, cseq, put_cseq); }

bool print_message(std::string& out, const osip_message_t* message)
{
    // More room ahead for a whole message than the 96 bytes of a single header.
    return print_with(out, message, put_message, 1024);
}

#ifdef LG_SANITIZED
bool osip_print_fast() { return false; }
#else
bool osip_print_fast() { return true; }
#endif

}  // namespace sipcore

#ifndef LG_SANITIZED
// slen is the size of the destination as the compiler knows it. print_plain writes at most slen -
// 1 bytes and a NUL, so a result that needed slen or more did not fit and the call ends in
// __chk_fail, as glibc's does.
extern "C" int __sprintf_chk(char* __restrict s, int flag, size_t slen, const char* __restrict format, ...) noexcept
{
    va_list ap;
    va_start(ap, format);
    int r = sipcore::print_plain(s, slen, format, ap);
    va_end(ap);
    if (r >= 0) {
        if (static_cast<size_t>(r) >= slen)
            __chk_fail();  // it ran past the buffer the compiler knows of
        return r;
    }
    // A format print_plain refused reads no argument; the list is started again for glibc's own
    // check-and-print.
    va_start(ap, format);
    r = __vsprintf_chk(s, flag, slen, format, ap);
    va_end(ap);
    return r;
}

extern "C" int __snprintf_chk(char* __restrict s, size_t maxlen, int flag, size_t slen,
                              const char* __restrict format, ...) noexcept
{
    // A maximum larger than the known destination would let a write run past it, so the call stops
    // here. Otherwise the text is truncated to maxlen as snprintf does, and the full length is
    // returned.
    if (slen < maxlen)
        __chk_fail();
    va_list ap;
    va_start(ap, format);
    int r = sipcore::print_plain(s, maxlen, format, ap);
    va_end(ap);
    if (r >= 0)
        return r;
    va_start(ap, format);
    r = __vsnprintf_chk(s, maxlen, flag, slen, format, ap);
    va_end(ap);
    return r;
}
#endif
