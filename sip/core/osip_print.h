// osip prints every part of a message with sprintf, in formats of plain text
// and %s only (";%s=%s", "%s <%s>", "SIP/%s/%s %s:%s"). glibc's printf
// machinery costs several times the copying itself, and a proxy prints every
// message it passes on; the process's own sprintf (the fortified entry osip
// calls) copies such formats itself and hands any other to glibc. Not in
// sanitizer builds, whose runtimes check these calls themselves.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace sipcore {

// What sprintf writes for a format of plain text and %s conversions (a null
// argument reads "(null)"); -1 for any other format, with nothing written.
// Aborts as the fortified sprintf does when the result and its NUL exceed
// size bytes.
int print_plain(char* out, size_t size, const char* format, va_list args);

// Whether osip's sprintf calls come to print_plain in this build; naming it
// links the entry point in.
bool osip_print_fast();

}  // namespace sipcore
