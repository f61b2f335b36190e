#include "sip/core/osip_print.h"

#include <cstdio>
#include <cstring>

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
