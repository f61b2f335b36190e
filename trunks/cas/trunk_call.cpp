/*
 * Builds the SIP side of a call from the line. trunk_accept_digits reduces a dialled number to
 * digits, and trunk_from makes the From header from the channel's active call record and its
 * "uri". trunk_place_call then dials out with that From and, for a call without a mode, writes the
 * call id and callee into the same record.
 */
#include "trunks/cas/trunk_call.h"

#include <cctype>

#include "core/log.h"
#include "sip/core/name_addr.h"

// The cast to unsigned char keeps isdigit defined for bytes above 127; for example "(555) 12-3"
// gives "555123".
std::string trunk_digits_only(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (isdigit(static_cast<unsigned char>(c)))
            out += c;
    return out;
}

bool trunk_accept_digits(std::string& number)
{
    // The number is overwritten even when nothing is left, so "abc" becomes "" and the call
    // returns false.
    number = trunk_digits_only(number);
    return !number.empty();
}

std::string trunk_from(const SIPChannel& channel)
{
    const CallRecord& call = channel.activeCall;
    std::string from = sipcore::display_name_part(call.callerName.get());
    if (from.empty())
        from = sipcore::display_name_part(channel.realName);
    std::string number;
    // Only blanks, parentheses and dashes are removed; a "+" or a letter stays in the user part.
    for (char c : call.callerNumber.get())
        if (c != ' ' && c != '(' && c != '-' && c != ')')
            number += c;
    from += "<sip:";
    if (number.empty()) {
        from += channel.uri;
    } else {
        // A "uri" without "@" is used whole as the host. For example caller number "(01) 234-5"
        // and uri "gw@host" give "<sip:012345@host>".
        size_t at = channel.uri.find('@');
        from += number + "@" + (at == std::string::npos ? channel.uri : channel.uri.substr(at + 1));
    }
    if (!call.cpc.empty())
        from += ";cpc=" + call.cpc;
    return from + ">";
}

int trunk_place_call(SIPChannel& channel, const std::string& number, const std::string& to,
                     const std::string& from, bool channelWord, const char* mode)
{
    if (channelWord)
        LOG(LOGF_GENERAL, 6, "channel %d: dialing %s", channel.timeslot, number.c_str());
    else
        LOG(LOGF_GENERAL, 6, "ts %d: dialing %s", channel.timeslot, number.c_str());
    int id = sip_channel_ua().dial_out(channel.transport, to, from, channel.proxyRoute(), channel.timeslot,
                                       channel.codecs, mode);
    if (id < 0) {
        LOG(LOGF_GENERAL, 3, "ua_dial_out() error");
        return id;
    }
    // With a mode the call is placed but the active call record is left as it was; the id is
    // returned either way.
    if (!mode) {
        channel.activeCall.callId = id;
        channel.activeCall.calleeNumber.set(to);
    }
    return id;
}
