// A SIP request or response: its text (WireText: what came in, or what we
// wrote, with the edits made since) and osip's reading of it, which the
// stack and its users decide by. Parse, build, clone, edit, print, and
// typed access to the headers our users touch.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <osipparser2/osip_message.h>

#include "sip/core/name_addr.h"
#include "sip/core/uri.h"
#include "sip/core/wire_text.h"

namespace sipcore {

// One Via entry, read out.
struct via_t {
    std::string protocol;  // "UDP", "TCP", "TLS"
    std::string host;
    int port = 0;  // 0 when absent
    std::string branch;
    std::string received;
    bool has_rport = false;
    int rport = 0;  // 0 when the parameter has no value
};

class Message {
public:
    Message() = default;
    // A message of osip's structure alone, printed by osip.
    explicit Message(osip_message_t* owned) : m(owned) {}
    ~Message();
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    Message(Message&& o) noexcept : m(std::exchange(o.m, nullptr)), w(std::move(o.w)) {}
    Message& operator=(Message&& o) noexcept;

    // Invalid Message when osip does not read the text; error says why. The
    // message keeps the text (see WireText::scan for where it ends).
    static Message parse(const char* buf, size_t len, std::string* error = nullptr);
    static Message parse(const std::string& text, std::string* error = nullptr)
    {
        return parse(text.data(), text.size(), error);
    }
    // The message a text already cut into lines is: osip's reading of it.
    static Message read(WireText text, std::string* error = nullptr);
    // A request with only the request line set; uri_text is how the URI is
    // written (as another request wrote it), uri's print when empty.
    static Message request(const std::string& method, const Uri& uri, const std::string& uri_text = "");
    // A response with only the status line set ("" takes the standard reason).
    static Message response(int code, const std::string& reason = "");

    Message clone() const;
    bool valid() const { return m != nullptr; }
    explicit operator bool() const { return valid(); }
    // osip's reading, for decisions. What changes the message goes through
    // the edits below, which change its text too: a change made here alone
    // is not in what is sent.
    osip_message_t* raw() const { return m; }
    // The message's text; null for one of osip's structure alone.
    const WireText* text() const { return w ? &*w : nullptr; }

    // The message's text as it is sent: the text it came in (or was written
    // in) with its edits, a Content-Length that is its body's; for one of
    // osip's structure alone what osip prints. "" on failure.
    std::string toString() const;
    // What toString's text measures; printed only when the message keeps no text.
    size_t printedSize() const;

    bool isRequest() const;
    bool isResponse() const { return m && !isRequest(); }
    // Request method, or the CSeq method of a response: the message's own
    // text (valid while it is unchanged), compared far more often than kept.
    std::string_view method() const;
    int statusCode() const;
    std::string reason() const;
    void setStatus(int code, const std::string& reason = "");
    Uri requestUri() const;
    // The Request-URI as the request line writes it.
    std::string requestUriText() const;
    UriInPlace requestUriInPlace() const { return UriInPlace(m ? m->req_uri : nullptr); }
    void setRequestUri(const Uri& uri);

    // The mandatory headers a request or response must carry, as osip read
    // them, and a CSeq method that matches the request line.
    bool wellFormed(std::string* why = nullptr) const;

    // Any header by name (compact forms accepted), typed or generic; each
    // entry of a comma list is one value. headers() gives them all in order.
    // These are osip's reading, printed; fieldValues() the text of each field
    // of the name as it is written (a comma list one value).
    std::string header(const std::string& name, size_t index = 0) const;
    std::vector<std::string> headers(const std::string& name) const;
    std::vector<std::string> fieldValues(const std::string& name) const;
    bool hasHeader(const std::string& name) const { return !headers(name).empty(); }
    // Appends a header; typed headers are parsed. Returns 0 or <0 on a parse error.
    int addHeader(const std::string& name, const std::string& value);
    // The same, read by osip as a header of its own kind whatever its name
    // (an Allow written as one line stays one).
    int addHeaderAsIs(const std::string& name, const std::string& value);
    // Puts the header first among headers of that name.
    int addHeaderFirst(const std::string& name, const std::string& value);
    void removeHeader(const std::string& name);
    // The header's value in place of every field of that name.
    int setHeader(const std::string& name, const std::string& value);
    // What a response repeats of its request: Via, From, To, Call-ID and
    // CSeq (and Record-Route when asked), in osip's structure and as the
    // request's text has them.
    void repeat(const Message& request, bool record_route);
    // Every field of that name in other, as written, after this message's
    // fields.
    void copyFields(const Message& other, const std::string& name);
    // The index-th entry of a Contact, Route or Record-Route list replaced
    // by value; 0, or <0 when there is no such entry or value does not read.
    int replaceEntry(const std::string& name, size_t index, const std::string& value);

    NameAddr from() const;
    NameAddr to() const;
    NameAddrInPlace fromInPlace() const { return NameAddrInPlace(m ? m->from : nullptr); }
    NameAddrInPlace toInPlace() const { return NameAddrInPlace(m ? m->to : nullptr); }
    std::string fromTag() const;
    std::string toTag() const;
    void setToTag(const std::string& tag);
    void setFromTag(const std::string& tag);
    std::string callId() const;
    unsigned cseq() const;  // 0 also when absent
    bool hasCseq() const;    // a CSeq whose number reads (0 among them)
    std::string cseqMethod() const;

    size_t viaCount() const;
    via_t via(size_t index = 0) const;  // empty via_t when absent
    std::string viaBranch(size_t index) const;  // via(index).branch, without the rest
    std::string topBranch() const { return viaBranch(0); }
    int pushVia(const std::string& value);
    void popVia();
    // RFC 3581: received when the host differs from the source or the
    // sender asked for rport, rport filled in when it did.
    void fixTopVia(const std::string& source_ip, int source_port);

    // Name-addr lists: Contact, Route, Record-Route, Path, P-Asserted-Identity,
    // Remote-Party-ID, P-Preferred-Identity, From, To, Refer-To.
    std::vector<NameAddr> nameAddrs(const std::string& header_name) const;
    // Entry index of Contact, Route or Record-Route where it is; invalid
    // when absent (and for every other header).
    NameAddrInPlace nameAddrInPlace(const std::string& header_name, size_t index = 0) const;
    void popRoute();
    void popLastRoute();

    std::string body() const;
    std::string contentType() const;
    void setBody(const std::string& content_type, const std::string& body);
    // Seconds from the Expires header, or -1.
    int expires() const;

private:
    // Removes the first (or last) entry of a Via or Route list from the text.
    void dropEntry(header_kind_t kind, bool last);

    osip_message_t* m = nullptr;
    std::unique_ptr<WireText> w;  // null for osip's structure alone
};

// A message several holders read and none changes, freed with the last of
// them: the user agent keeps a request or answer with its transaction and
// hands the same one to the events it reports, across threads, without a copy.
// Empty reads as an invalid Message.
class SharedMessage {
public:
    SharedMessage() = default;
    // Implicit both ways: a Message is taken where a shared one is kept, and
    // a shared one reads wherever a const Message& is asked for.
    SharedMessage(Message msg) : p(msg ? std::make_shared<const Message>(std::move(msg)) : nullptr) {}
    const Message& operator*() const { return p ? *p : empty(); }
    const Message* operator->() const { return &**this; }
    operator const Message&() const { return **this; }
    explicit operator bool() const { return p != nullptr; }
    Message clone() const { return (**this).clone(); }

private:
    static const Message& empty();
    std::shared_ptr<const Message> p;
};

// The number a peer's header value starts with (RSeq, RAck, CSeq, Min-SE,
// Expires, Retry-After, ...): white space, digits, then the end, white space,
// ';' or '('. -1 when there is none, something else follows, or it exceeds max.
long long header_number(const std::string& text, long long max);

// A fresh tag, branch (with the RFC 3261 magic cookie) or Call-ID.
std::string random_token(size_t chars = 10);
std::string new_branch();

}  // namespace sipcore
