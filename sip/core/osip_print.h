// osip prints every part of a message with sprintf and snprintf, in formats
// of plain text and %s only (";%s=%s", "%s <%s>", "SIP/%s/%s %s:%s"). glibc's
// printf machinery costs several times the copying itself, and a proxy
// prints every message it passes on; the process's own sprintf and snprintf
// (the fortified entries osip calls) copy such formats themselves and hand
// any other to glibc. Not in sanitizer builds, whose runtimes check these
// calls themselves.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace sipcore {

// What snprintf does for a format of plain text and %s conversions (a null
// argument reads "(null)"): at most size - 1 characters and a NUL written,
// the length of the whole result returned. -1 for any other format, with
// nothing written.
int print_plain(char* out, size_t size, const char* format, va_list args);

// Whether osip's sprintf calls come to print_plain in this build; naming it
// links the entry points in.
bool osip_print_fast();

}  // namespace sipcore
