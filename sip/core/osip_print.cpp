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
