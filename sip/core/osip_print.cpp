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
[[noreturn]] void __chk_fail(void);
}

namespace sipcore {

int print_plain(char* out, size_t size, const char* format, va_list args)
{
    for (const char* f = format; *f; ++f)
        if (*f == '%' && *++f != 's')
            return -1;
    size_t n = 0;
    for (const char* f = format; *f; ++f) {
        if (*f != '%') {
            if (n + 1 >= size)
                __chk_fail();
            out[n++] = *f;
            continue;
        }
        ++f;
        const char* a = va_arg(args, const char*);
        if (!a)
            a = "(null)";
        size_t len = strlen(a);
        if (n + len >= size)
            __chk_fail();
        memmove(out + n, a, len);
        n += len;
    }
    if (size == 0)
        __chk_fail();
    out[n] = '\0';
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
    if (r >= 0)
        return r;
    va_start(ap, format);
    r = __vsprintf_chk(s, flag, slen, format, ap);
    va_end(ap);
    return r;
}
#endif
