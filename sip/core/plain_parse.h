// What osip_message_parse builds, for a message written plainly, without
// osip's passes over the whole text: one copy, one scan for the lines, each
// header handed to the setter osip's parser hands it to. Plain Vias and
// name-addrs (From, To, Contact, Route, Record-Route) are read by our own
// code into the structures osip's parsers build; the rest by osip's.
#pragma once

#include <cstddef>

#include <osipparser2/osip_message.h>

namespace sipcore {

enum class plain_parse_t {
    built,     // message holds what osip_message_parse builds from the text
    not_plain  // left to osip_message_parse; message holds parts and must be freed
};

// Plainly written: the start line as "METHOD SP URI SP SIP/2.0" or
// "SIP/2.0 SP code SP reason"; every line ending in CRLF, none folded, no
// NUL before the blank line; each header a name, ':' and a value not blank;
// a body only with Content-Type (not multipart) and a Content-Length it
// holds. Anything else, or anything osip refuses, is not_plain.
plain_parse_t plain_parse(osip_message_t* message, const char* buf, size_t len);

// What osip_message_set_multiple_header adds for a header of a name osip
// knows (0, or <0 when osip refuses it), the plain values read as above.
int plain_set_header(osip_message_t* message, const char* name, const char* value);

// Puts a plain Via value (one Via, read as plain_set_header reads it) first
// in the message's list; false, with the message unchanged, for any other.
bool plain_push_via(osip_message_t* message, const char* value);

}  // namespace sipcore
