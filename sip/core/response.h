// Responses built from a request, and digest challenges.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sip/core/message.h"

namespace sipcore {

// Copies Via, From, To, Call-ID and CSeq (and Record-Route for 101-299 on
// dialog-creating requests when asked), as the request's text has them. A To
// tag is added to responses above 100 when the request's To has none:
// to_tag, or a fresh one when empty. A non-empty server adds a Server header.
struct response_options_t {
    std::string reason;  // "" = standard phrase
    std::string to_tag;
    std::string server;
    bool copy_record_route = false;
};
Message make_response(const Message& request, int code, const response_options_t& options = {});

// 401 (WWW-Authenticate) or 407 (Proxy-Authenticate) with
// Digest realm, nonce, algorithm=MD5[, qop="auth"][, opaque][, stale=true].
struct challenge_t {
    std::string realm;
    std::string nonce;
    std::string opaque;
    bool qop_auth = true;
    bool qop_auth_int = false;
    bool stale = false;
};
Message make_challenge(const Message& request, int code, const challenge_t& challenge,
                       const response_options_t& options = {});
std::string challenge_header_value(const challenge_t& challenge);

// What a response built by make_response (or make_challenge) and given these
// headers prints as, written straight from the request's text: a server
// that answers without a transaction (REGISTER) needs only the text, not
// osip's copy of the headers it repeats. Headers follow Server. "" when
// request is not a request.
struct response_more_t {
    std::vector<std::string> contacts;
    const challenge_t* challenge = nullptr;
    std::vector<std::pair<std::string, std::string>> headers;
};
std::string response_text(const Message& request, int code, const response_options_t& options = {},
                          const response_more_t& more = {});

// The answer to a request the stack could not take, from its text alone:
// its Vias (the top one given the source's received and rport), From, To
// (a tag added when it reads and has none), Call-ID and CSeq as they came.
std::string answer_text(const WireText& request, int code, const std::string& reason, const std::string& source_ip,
                        int source_port);

}  // namespace sipcore
