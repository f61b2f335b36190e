// LINEGW_SANITIZED: this build runs under AddressSanitizer or
// ThreadSanitizer, whose malloc, new and delete are their own.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LINEGW_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LINEGW_SANITIZED 1
#endif
#endif
