/*
 * Builds SIP responses to a request in two forms. make_response and make_challenge build an
 * osip-backed Message. response_text and answer_text write the text directly from the request's
 * WireText fields through head_line and repeat_fields. response_text falls back to make_response
 * with added headers, printed by toString, when the request has no WireText. Each form adds a To
 * tag only for codes above 100 when the request's To has none, and copies Record-Route only for
 * 101 to 299 when asked.
 */
#include "sip/core/response.h"

#include "sip/core/grammar.h"

namespace sipcore {

namespace {

// The qop list a challenge offers: "auth", "auth-int" or both.
std::string qop_offer(const challenge_t& c)
{
    // Both flags give "auth,auth-int", and one flag gives just that word. Callers use it only when
    // at least one flag is set.
    return std::string(c.qop_auth ? "auth" : "") + (c.qop_auth && c.qop_auth_int ? "," : "") +
           (c.qop_auth_int ? "auth-int" : "");
}

}  // namespace

Message make_response(const Message& request, int code, const response_options_t& options)
{
    Message r = Message::response(code, options.reason);
    // An empty request or a failed response build returns r unchanged.
    if (!request || !r)
        return r;
    r.repeat(request, options.copy_record_route && code > 100 && code < 300);
    // A request that already carries a To tag keeps it. 100 answers never get one.
    if (code > 100 && request.toTag().empty())
        r.setToTag(options.to_tag.empty() ? random_token() : options.to_tag);
    if (!options.server.empty())
        r.addHeader("Server", options.server);
    return r;
}

// In the order osip prints the header, so that text answers read as the
// ones built as osip's structure.
std::string challenge_header_value(const challenge_t& c)
{
    std::string v;
    v.reserve(96 + c.realm.size() + c.nonce.size() + c.opaque.size());
    // Example: realm a, nonce n, stale set and only qop_auth give: Digest realm="a", nonce="n",
    // stale=true, algorithm=MD5, qop="auth".
    v.append("Digest realm=\"").append(c.realm).append("\", nonce=\"").append(c.nonce).append("\"");
    if (!c.opaque.empty())
        v.append(", opaque=\"").append(c.opaque).append("\"");
    if (c.stale)
        v.append(", stale=true");
    v.append(", algorithm=MD5");
    if (c.qop_auth || c.qop_auth_int)
        v.append(", qop=\"").append(qop_offer(c)).append("\"");
    return v;
}

namespace {

// The request's header fields an answer repeats, as they are written:
// Vias (the top one with the source's received and rport when source_ip is
// given), Record-Routes when asked for, From, To (with ";tag=" and to_tag
// when given), Call-ID and CSeq.
void repeat_fields(std::string& out, const WireText& q, bool record_route, const std::string& to_tag,
                   const std::string& source_ip = "", int source_port = 0)
{
    using k = header_kind_t;
    // Only the first Via field met gets the source's received and rport, and only when source_ip
    // is given.
    bool first_via = true;
    for (size_t i = 0; i < q.count(); ++i) {
        const WireText::field_t& f = q.field(i);
        if (f.kind != k::via && f.kind != k::from && f.kind != k::to && f.kind != k::call_id && f.kind != k::cseq &&
            !(record_route && f.kind == k::record_route))
            continue;
        if (f.kind == k::via && first_via && !source_ip.empty()) {
            first_via = false;
            std::string_view v = q.value(f);
            // Only the first element of the field's value is rewritten. The text from that
            // element's end onward is appended unchanged, so further Vias on the same line stay.
            // If no element is found, the field is copied as it stands.
            auto elements = list_elements(v, 1);
            if (!elements.empty()) {
                std::string_view top = v.substr(elements[0].begin, elements[0].end - elements[0].begin);
                out.append(q.name(f)).append(": ");
                append_crlf(out, via_with_source(top, source_ip, source_port));
                append_crlf(out, v.substr(elements[0].end));
                out.append("\r\n");
                continue;
            }
        }
        if (f.kind == k::to && !to_tag.empty()) {
            out.append(q.name(f)).append(": ");
            append_crlf(out, q.value(f));
            // The tag goes after the value as written, so the To field's other text is left
            // untouched.
            out.append(";tag=").append(to_tag).append("\r\n");
            continue;
        }
        q.appendText(out, f);
        out.append("\r\n");
    }
}

void head_line(std::string& out, int code, const std::string& reason)
{
    // An empty reason takes osip's text for the code; when that is null, "Unknown" is written.
    const char* r = reason.empty() ? osip_message_get_reason(code) : reason.c_str();
    out.append("SIP/2.0 ").append(std::to_string(code)).append(" ").append(r ? r : "Unknown").append("\r\n");
}

}  // namespace

std::string response_text(const Message& request, int code, const response_options_t& options,
                          const response_more_t& more)
{
    // Anything but a request yields an empty string.
    if (!request.isRequest())
        return {};
    std::string out;
    std::string tag;
    // The tag is chosen before the branch, so both paths write the same one.
    if (code > 100 && request.toTag().empty())
        tag = options.to_tag.empty() ? random_token() : options.to_tag;
    if (const WireText* q = request.text()) {
        out.reserve(640);
        head_line(out, code, options.reason);
        repeat_fields(out, *q, options.copy_record_route && code > 100 && code < 300, tag);
    } else {
        // osip's structure alone: make_response's answer, printed by osip
        response_options_t o = options;
        // When tag is empty, make_response adds none, since its condition matches the one above.
        o.to_tag = tag;
        Message r = make_response(request, code, o);
        for (const auto& c : more.contacts)
            r.addHeader("Contact", c);
        if (more.challenge)
            r.addHeader(code == 407 ? "Proxy-Authenticate" : "WWW-Authenticate",
                        challenge_header_value(*more.challenge));
        for (const auto& [name, value] : more.headers)
            r.addHeader(name, value);
        return r.toString();
    }
    // in the order make_challenge and the additions to it write them
    if (!options.server.empty())
        out.append("Server: ").append(options.server).append("\r\n");
    if (more.challenge)
        out.append(code == 407 ? "Proxy-Authenticate: " : "WWW-Authenticate: ")
            .append(challenge_header_value(*more.challenge))
            .append("\r\n");
    for (const auto& c : more.contacts)
        out.append("Contact: ").append(c).append("\r\n");
    for (const auto& [name, value] : more.headers)
        out.append(name).append(": ").append(value).append("\r\n");
    // No body is written, and the blank line ends the head.
    out.append("Content-Length: 0\r\n\r\n");
    return out;
}

std::string answer_text(const WireText& request, int code, const std::string& reason, const std::string& source_ip,
                        int source_port)
{
    std::string out;
    head_line(out, code, reason);
    int to = request.find(header_kind_t::to);
    std::string tag;
    // A To that fails the grammar, or already has a tag, is copied without a new tag. Record-Route
    // is never repeated here.
    if (to >= 0 && header_grammatical(header_kind_t::to, request.value(static_cast<size_t>(to))) &&
        !tag_param(request.value(static_cast<size_t>(to))))
        tag = random_token();
    repeat_fields(out, request, false, tag, source_ip, source_port);
    out.append("Content-Length: 0\r\n\r\n");
    return out;
}

Message make_challenge(const Message& request, int code, const challenge_t& challenge,
                       const response_options_t& options)
{
    Message r = make_response(request, code, options);
    // The challenge header is added only when the response was built.
    if (r)
        r.addHeader(code == 407 ? "Proxy-Authenticate" : "WWW-Authenticate", challenge_header_value(challenge));
    return r;
}

}  // namespace sipcore
