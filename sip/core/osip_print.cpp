#include "sip/core/osip_print.h"

#include <cstdio>
#include <cctype>
#include <cstring>
#include <strings.h>

#include <osipparser2/osip_port.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LG_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LG_SANITIZED 1
#endif
#endif

// glibc's fortified entry points, declared as its headers do.
extern "C" {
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
    for (const char* f = format; *f; ++f)
        if (*f == '%' && *++f != 's')
            return -1;
    // n counts the whole result; what fits before the last byte is written
    size_t n = 0;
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

// Letters, digits and the marks: what osip never escapes in a URI.
bool unescaped(const char* s)
{
    if (!s || !*s)
        return false;
    for (; *s; ++s) {
        char c = *s;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')'))
            return false;
    }
    return true;
}

// ";name" or ";name=value" for each, as osip prints generic parameters.
void print_params(std::string& out, const osip_list_t* params)
{
    osip_list_iterator_t it;
    for (void* e = osip_list_get_first(const_cast<osip_list_t*>(params), &it); e; e = osip_list_get_next(&it)) {
        const auto* p = static_cast<const osip_generic_param_t*>(e);
        out += ';';
        out.append(p->gname);
        if (p->gvalue)
            out.append("=").append(p->gvalue);
    }
}

bool params_printable(const osip_list_t* params, bool uri)
{
    osip_list_iterator_t it;
    for (void* e = osip_list_get_first(const_cast<osip_list_t*>(params), &it); e; e = osip_list_get_next(&it)) {
        const auto* p = static_cast<const osip_generic_param_t*>(e);
        if (!p->gname || (uri && (!unescaped(p->gname) || (p->gvalue && !unescaped(p->gvalue)))))
            return false;
    }
    return true;
}

void print_host(std::string& out, const char* host)
{
    if (strchr(host, ':'))
        out.append("[").append(host).append("]");
    else
        out.append(host);
}

}  // namespace

bool print_uri(std::string& out, const osip_uri_t* u)
{
    if (!u || !u->scheme || u->string || u->password || !u->host || !*u->host || (u->port && !*u->port) ||
        (u->username && !unescaped(u->username)) || osip_list_size(&u->url_headers) > 0 ||
        !params_printable(&u->url_params, true))
        return false;
    out.append(u->scheme).append(":");
    if (u->username)
        out.append(u->username).append("@");
    print_host(out, u->host);
    if (u->port)
        out.append(":").append(u->port);
    print_params(out, &u->url_params);
    return true;
}

bool print_name_addr(std::string& out, const osip_from_t* f)
{
    if (!f || !params_printable(&f->gen_params, false))
        return false;
    size_t at = out.size();
    if (f->displayname)
        out.append(f->displayname).append(" ");
    out += '<';
    if (!print_uri(out, f->url)) {
        out.resize(at);
        return false;
    }
    out += '>';
    print_params(out, &f->gen_params);
    return true;
}

bool print_via(std::string& out, const osip_via_t* v)
{
    if (!v || !v->version || !v->protocol || !v->host || v->comment || !params_printable(&v->via_params, false))
        return false;
    out.append("SIP/").append(v->version).append("/").append(v->protocol).append(" ");
    print_host(out, v->host);
    if (v->port)
        out.append(":").append(v->port);
    print_params(out, &v->via_params);
    return true;
}

bool print_call_id(std::string& out, const osip_call_id_t* c)
{
    if (!c || !c->number)
        return false;
    out.append(c->number);
    if (c->host)
        out.append("@").append(c->host);
    return true;
}

bool print_cseq(std::string& out, const osip_cseq_t* c)
{
    if (!c || !c->number || !c->method)
        return false;
    out.append(c->number).append(" ").append(c->method);
    return true;
}

namespace {

// "Name: value\r\n" by our printer where it takes the header, else by osip's.
template <typename T>
bool header_line(std::string& out, const char* name, const T* header, int (*theirs)(const T*, char**),
                bool (*ours)(std::string&, const T*) = nullptr)
{
    size_t at = out.size();
    out.append(name).append(": ");
    if (ours && ours(out, header)) {
        out.append("\r\n");
        return true;
    }
    out.resize(at + strlen(name) + 2);
    char* text = nullptr;
    if (theirs(header, &text) != 0 || !text) {
        osip_free(text);
        return false;
    }
    out.append(text).append("\r\n");
    osip_free(text);
    return true;
}

template <typename T>
bool header_lines(std::string& out, const char* name, const osip_list_t* list, int (*theirs)(const T*, char**),
                 bool (*ours)(std::string&, const T*) = nullptr)
{
    osip_list_iterator_t it;
    for (void* e = osip_list_get_first(const_cast<osip_list_t*>(list), &it); e; e = osip_list_get_next(&it))
        if (!header_line(out, name, static_cast<const T*>(e), theirs, ours))
            return false;
    return true;
}

bool print_content_type(std::string& out, const osip_content_type_t* c)
{
    if (!c->type || !c->subtype || osip_list_size(&c->gen_params) > 0)
        return false;
    out.append(c->type).append("/").append(c->subtype);
    return true;
}

// The one body of a message that is not multipart, as osip keeps it.
const osip_body_t* single_body(const osip_message_t* m, bool* ok)
{
    *ok = true;
    int n = osip_list_size(&m->bodies);
    if (n == 0)
        return nullptr;
    auto* b = static_cast<const osip_body_t*>(osip_list_get(&m->bodies, 0));
    const osip_content_type_t* t = m->content_type;
    *ok = n == 1 && b && b->body && !b->content_type && (!b->headers || osip_list_size(b->headers) == 0) && t &&
          t->type && strcasecmp(t->type, "multipart") != 0 && b->length < 100000;
    return b;
}

}  // namespace

bool print_message(std::string& out, const osip_message_t* m)
{
    if (!m || !m->sip_version)
        return false;
    bool body_ok = true;
    const osip_body_t* body = single_body(m, &body_ok);
    if (!body_ok)
        return false;
    size_t at = out.size();
    auto fail = [&out, at]() {
        out.resize(at);
        return false;
    };
    if (m->sip_method) {
        if (!m->req_uri)
            return false;
        out.append(m->sip_method).append(" ");
        if (!print_uri(out, m->req_uri)) {
            char* u = nullptr;
            if (osip_uri_to_str(m->req_uri, &u) != 0 || !u) {
                osip_free(u);
                return fail();
            }
            out.append(u);
            osip_free(u);
        }
        out.append(" ").append(m->sip_version).append("\r\n");
    } else {
        if (!m->reason_phrase || m->status_code < 100 || m->status_code > 699)
            return false;
        char code[4] = {char('0' + m->status_code / 100), char('0' + m->status_code / 10 % 10),
                        char('0' + m->status_code % 10), 0};
        out.append(m->sip_version).append(" ").append(code).append(" ").append(m->reason_phrase).append("\r\n");
    }
    // in the order osip prints them
    bool ok = header_lines<osip_via_t>(out, "Via", &m->vias, osip_via_to_str, print_via) &&
              header_lines<osip_record_route_t>(out, "Record-Route", &m->record_routes, osip_record_route_to_str,
                                               print_name_addr) &&
              header_lines<osip_route_t>(out, "Route", &m->routes, osip_route_to_str, print_name_addr) &&
              (!m->from || header_line<osip_from_t>(out, "From", m->from, osip_from_to_str, print_name_addr)) &&
              (!m->to || header_line<osip_to_t>(out, "To", m->to, osip_to_to_str, print_name_addr)) &&
              (!m->call_id || header_line<osip_call_id_t>(out, "Call-ID", m->call_id, osip_call_id_to_str,
                                                         print_call_id)) &&
              (!m->cseq || header_line<osip_cseq_t>(out, "CSeq", m->cseq, osip_cseq_to_str, print_cseq)) &&
              header_lines<osip_contact_t>(out, "Contact", &m->contacts, osip_contact_to_str, print_name_addr) &&
              header_lines<osip_authorization_t>(out, "Authorization", &m->authorizations,
                                                osip_authorization_to_str) &&
              header_lines<osip_www_authenticate_t>(out, "WWW-Authenticate", &m->www_authenticates,
                                                   osip_www_authenticate_to_str) &&
              header_lines<osip_proxy_authenticate_t>(out, "Proxy-Authenticate", &m->proxy_authenticates,
                                                     osip_www_authenticate_to_str) &&
              header_lines<osip_proxy_authorization_t>(out, "Proxy-Authorization", &m->proxy_authorizations,
                                                      osip_authorization_to_str) &&
              header_lines<osip_call_info_t>(out, "Call-Info", &m->call_infos, osip_call_info_to_str) &&
              (!m->content_type || header_line<osip_content_type_t>(out, "Content-Type", m->content_type,
                                                                   osip_content_type_to_str, print_content_type)) &&
              (!m->mime_version || header_line<osip_mime_version_t>(out, "Mime-Version", m->mime_version,
                                                                   osip_content_length_to_str)) &&
              header_lines<osip_allow_t>(out, "Allow", &m->allows, osip_allow_to_str) &&
              header_lines<osip_content_encoding_t>(out, "Content-Encoding", &m->content_encodings,
                                                   osip_content_encoding_to_str) &&
              header_lines<osip_alert_info_t>(out, "Alert-Info", &m->alert_infos, osip_call_info_to_str) &&
              header_lines<osip_error_info_t>(out, "Error-Info", &m->error_infos, osip_call_info_to_str) &&
              header_lines<osip_accept_t>(out, "Accept", &m->accepts, osip_accept_to_str) &&
              header_lines<osip_accept_encoding_t>(out, "Accept-Encoding", &m->accept_encodings,
                                                  osip_accept_encoding_to_str) &&
              header_lines<osip_accept_language_t>(out, "Accept-Language", &m->accept_languages,
                                                  osip_accept_language_to_str) &&
              header_lines<osip_authentication_info_t>(out, "Authentication-Info", &m->authentication_infos,
                                                      osip_authentication_info_to_str) &&
              header_lines<osip_proxy_authentication_info_t>(out, "Proxy-Authentication-Info",
                                                            &m->proxy_authentication_infos,
                                                            osip_authentication_info_to_str);
    if (!ok)
        return fail();
    // the other headers: the name's first letter in capitals, as stored otherwise
    osip_list_iterator_t it;
    for (void* e = osip_list_get_first(const_cast<osip_list_t*>(&m->headers), &it); e; e = osip_list_get_next(&it)) {
        const auto* h = static_cast<const osip_header_t*>(e);
        if (!h->hname || !*h->hname)
            return fail();
        out += static_cast<char>(toupper(static_cast<unsigned char>(h->hname[0])));
        out.append(h->hname + 1).append(": ");
        if (h->hvalue)
            out.append(h->hvalue);
        out.append("\r\n");
    }
    if (!body) {
        out.append("Content-Length: 0\r\n\r\n");
        return true;
    }
    // osip leaves six places for the length after the colon
    char len[8];
    size_t n = body->length;
    int i = 6;
    len[i] = 0;
    do {
        len[--i] = char('0' + n % 10);
        n /= 10;
    } while (n);
    while (i > 0)
        len[--i] = ' ';
    out.append("Content-Length:").append(len).append("\r\n\r\n").append(body->body, body->length);
    return true;
}

#ifdef LG_SANITIZED
bool osip_print_fast() { return false; }
#else
bool osip_print_fast() { return true; }
#endif

}  // namespace sipcore

#ifndef LG_SANITIZED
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
    va_start(ap, format);
    r = __vsprintf_chk(s, flag, slen, format, ap);
    va_end(ap);
    return r;
}

extern "C" int __snprintf_chk(char* __restrict s, size_t maxlen, int flag, size_t slen,
                              const char* __restrict format, ...) noexcept
{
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
