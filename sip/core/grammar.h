// RFC 3261's grammar (section 25) for what the stack and the proxy read of a
// message: the start line, Via, From, To, Call-ID, CSeq, Max-Forwards,
// Route, Record-Route, the Contact of INVITE and REGISTER, Content-Length
// and Content-Type. Any other header passes as it came, as long as it is a
// header (a name that is a token, a value of text): the next hop reads it.
#pragma once

#include <string>
#include <string_view>

#include "sip/core/wire_text.h"

namespace sipcore {

struct via_t;

// Whether a header's value (continuation lines kept) follows the grammar of
// its kind; for other the value is text: no control character but tabs.
bool header_grammatical(header_kind_t kind, std::string_view value);

// The check every message passes when it comes in: its lines (see
// WireText::scan: scan_fault is what that said, "" when nothing), then
// the grammar of its start line and of the headers above, each of the
// single ones at most once, the mandatory ones there, and a request's CSeq
// method its own. False, with why, for a message to refuse.
bool grammar_check(const WireText& text, const std::string& scan_fault, std::string* why);

// What a request needs for an answer, read however the rest of it is
// written: its top Via's transport, sent-by, received and rport (into
// *top_via), a From (repeated as it came, with or without a tag), a
// Call-ID and a CSeq number and method. False when one of them cannot be
// read: the request cannot be answered.
bool answer_keys(const WireText& text, via_t* top_via);

// The tag parameter of a From or To value, however the value is written:
// false when it has none.
bool tag_param(std::string_view value, std::string_view* tag = nullptr);

// The value of a Via element (as list_elements gives it) with the
// parameters the receiving stack sets: no received= of the sender's own,
// received=source_ip unless the sent-by is that address and the sender did
// not ask for rport, and rport given the source port when it did.
std::string via_with_source(std::string_view element, const std::string& source_ip, int source_port);

}  // namespace sipcore
