// The SIP side every trunk family shares: the digits of a received number,
// and placing the SIP call for a call from the line (To, From with the
// caller's name, number and category, Route).
#pragma once

#include <string>

#include "channel/sip_channel.h"
#include "core/channel_event.h"

// Removes every character that is not a decimal digit.
std::string trunk_digits_only(const std::string& text);
// A dialled number kept as its digits alone; false when none is left.
bool trunk_accept_digits(std::string& number);

// The From of a call from the line: the caller's name (else "realname")
// quoted, "<sip:" caller number (blanks, "(", "-", ")" removed) "@" the
// host part of "uri", ";cpc=" category when there is one, ">"; without a
// caller number "<sip:" "uri" ">".
std::string trunk_from(const SIPChannel& channel);

// Places the SIP call of the active call record: logs "ts %d: dialing %s"
// (or "channel %d: dialing %s" with channelWord), calls the user agent
// with the channel's transport, Route and codecs and, on success, records
// the call id and the callee. The call id, or the negative failure after
// logging "ua_dial_out() error".
int trunk_place_call(SIPChannel& channel, const std::string& number, const std::string& to,
                     const std::string& from, bool channelWord, const char* mode = nullptr);
