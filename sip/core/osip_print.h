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
#include <string>

#include <osipparser2/osip_message.h>

namespace sipcore {

// What snprintf does for a format of plain text and %s conversions (a null
// argument reads "(null)"): at most size - 1 characters and a NUL written,
// the length of the whole result returned. -1 for any other format, with
// nothing written.
int print_plain(char* out, size_t size, const char* format, va_list args);

// Whether osip's sprintf calls come to print_plain in this build; naming it
// links the entry points in.
bool osip_print_fast();

// What osip_uri_to_str, osip_from_to_str (Contact, Route, From, To) and
// osip_via_to_str print, appended to out without the allocation of every
// part and escape osip makes. Only for the parts osip prints as they are
// (URI parts of letters, digits and marks, no password, no embedded
// headers): false, out untouched, for anything else, which osip prints.
bool print_uri(std::string& out, const osip_uri_t* uri);
bool print_name_addr(std::string& out, const osip_from_t* name_addr);
// A Contact as osip_contact_to_str prints it (which differs from a name-addr for a
// name starting with '*').
bool print_contact(std::string& out, const osip_contact_t* contact);
bool print_via(std::string& out, const osip_via_t* via);
bool print_call_id(std::string& out, const osip_call_id_t* call_id);
bool print_cseq(std::string& out, const osip_cseq_t* cseq);

// What osip_message_to_str prints of the message after
// osip_message_force_update, appended to out: each header by the printers
// above where they take it, by osip's own otherwise. False, out untouched,
// for what this does not print (a multipart body, a body osip would not
// print as it is), which osip prints.
bool print_message(std::string& out, const osip_message_t* message);

}  // namespace sipcore
