/*
 * Wraps osip's parsed message in a Message that owns it, and optionally keeps the message's text
 * as a WireText. Every edit is made to both, so the text that goes out keeps each unchanged field
 * as the peer wrote it. Parsing first tries the plain parser and falls back to osip's. Header
 * lookups map a name, long or compact, to one of three places: a typed osip list, a single osip
 * field, or osip's list of generic headers. Printing uses the text when there is one, then the own
 * printers, and osip only last.
 */
#include "sip/core/message.h"

#include "sip/core/address.h"
#include "sip/core/grammar.h"
#include "sip/core/osip_print.h"
#include "sip/core/plain_parse.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>
#include <strings.h>

#include <osipparser2/osip_parser.h>
#include <osipparser2/headers/osip_header.h>
#include <osipparser2/osip_port.h>

namespace sipcore {

namespace {

// osip leaves absent strings null; they read as empty here.
std::string or_empty(const char* s) { return s ? s : ""; }

// Copies an osip-allocated string and frees it, so the caller holds only the std::string.
std::string take(char* s)
{
    std::string r = or_empty(s);
    osip_free(s);
    return r;
}

// These are the signatures of osip's per-type printers and freers; entry() casts them to void*
// forms so that one table can hold every list type.
template <typename T>
using to_str_fn = int (*)(const T*, char**);
template <typename T>
using free_fn = void (*)(T*);

// One typed list of osip_message_t, handled generically.
struct typed_list_t {
    // The long header name, as looked up by find_known and compared by names().
    const char* name;
    // The one-letter compact name, or null when the header has none.
    const char* compact;
    // The member of osip_message_t holding this header's entries; it is applied to a message with
    // ->*.
    osip_list_t osip_message_t::*list;
    // osip's printer returns 0 on success and puts a string allocated by osip in its second
    // argument.
    int (*to_str)(const void*, char**);
    void (*free)(void*);
    // our printer of the same text, where there is one
    bool (*own)(std::string&, const void*) = nullptr;
};

// Casts an element back to its osip type for the matching own printer. False means it could not
// print, so entry_text falls back to osip.
bool own_via(std::string& out, const void* e) { return print_via(out, static_cast<const osip_via_t*>(e)); }
bool own_contact(std::string& out, const void* e)
{
    return print_contact(out, static_cast<const osip_contact_t*>(e));
}
bool own_name_addr(std::string& out, const void* e)
{
    return print_name_addr(out, static_cast<const osip_from_t*>(e));
}

// Builds one table row. The template parameter ties the printer and the freer to the same element
// type before both are cast.
template <typename T>
typed_list_t entry(const char* name, const char* compact, osip_list_t osip_message_t::*list, to_str_fn<T> ts,
                   free_fn<T> fr, bool (*own)(std::string&, const void*) = nullptr)
{
    return {name, compact, list, reinterpret_cast<int (*)(const void*, char**)>(ts),
            reinterpret_cast<void (*)(void*)>(fr), own};
}

// Built once, on the first call. find_known keeps pointers into this vector, which stay valid
// because it never changes afterwards.
const std::vector<typed_list_t>& typed_lists()
{
    static const std::vector<typed_list_t> t = {
        entry<osip_via_t>("Via", "v", &osip_message_t::vias, osip_via_to_str, osip_via_free, own_via),
        entry<osip_contact_t>("Contact", "m", &osip_message_t::contacts, osip_contact_to_str, osip_contact_free,
                              own_contact),
        entry<osip_route_t>("Route", nullptr, &osip_message_t::routes, osip_route_to_str, osip_route_free,
                            own_name_addr),
        entry<osip_record_route_t>("Record-Route", nullptr, &osip_message_t::record_routes, osip_record_route_to_str,
                                   osip_record_route_free, own_name_addr),
        entry<osip_allow_t>("Allow", nullptr, &osip_message_t::allows, osip_allow_to_str, osip_allow_free),
        entry<osip_accept_t>("Accept", nullptr, &osip_message_t::accepts, osip_accept_to_str, osip_accept_free),
        entry<osip_authorization_t>("Authorization", nullptr, &osip_message_t::authorizations,
                                    osip_authorization_to_str, osip_authorization_free),
        entry<osip_proxy_authorization_t>("Proxy-Authorization", nullptr, &osip_message_t::proxy_authorizations,
                                          osip_authorization_to_str, osip_authorization_free),
        entry<osip_www_authenticate_t>("WWW-Authenticate", nullptr, &osip_message_t::www_authenticates,
                                       osip_www_authenticate_to_str, osip_www_authenticate_free),
        entry<osip_proxy_authenticate_t>("Proxy-Authenticate", nullptr, &osip_message_t::proxy_authenticates,
                                         osip_www_authenticate_to_str, osip_www_authenticate_free),
        entry<osip_call_info_t>("Call-Info", nullptr, &osip_message_t::call_infos, osip_call_info_to_str,
                                osip_call_info_free),
        entry<osip_alert_info_t>("Alert-Info", nullptr, &osip_message_t::alert_infos, osip_call_info_to_str,
                                 osip_call_info_free),
        entry<osip_error_info_t>("Error-Info", nullptr, &osip_message_t::error_infos, osip_call_info_to_str,
                                 osip_call_info_free),
        entry<osip_accept_encoding_t>("Accept-Encoding", nullptr, &osip_message_t::accept_encodings,
                                      osip_accept_encoding_to_str, osip_accept_encoding_free),
        entry<osip_accept_language_t>("Accept-Language", nullptr, &osip_message_t::accept_languages,
                                      osip_accept_language_to_str, osip_accept_language_free),
        entry<osip_content_encoding_t>("Content-Encoding", "e", &osip_message_t::content_encodings,
                                       osip_content_encoding_to_str, osip_content_encoding_free),
        entry<osip_authentication_info_t>("Authentication-Info", nullptr, &osip_message_t::authentication_infos,
                                          osip_authentication_info_to_str, osip_authentication_info_free),
        entry<osip_proxy_authentication_info_t>("Proxy-Authentication-Info", nullptr,
                                                &osip_message_t::proxy_authentication_infos,
                                                osip_authentication_info_to_str,
                                                osip_authentication_info_free),
    };
    return t;
}

// Compact forms of headers osip keeps as generic ones, by letter.
const char* long_name(char compact)
{
    // tolower makes "F" and "f" both read as From.
    switch (tolower(static_cast<unsigned char>(compact))) {
    case 'f': return "From";
    case 't': return "To";
    case 'i': return "Call-ID";
    case 'c': return "Content-Type";
    case 'l': return "Content-Length";
    case 'k': return "Supported";
    case 's': return "Subject";
    case 'o': return "Event";
    case 'r': return "Refer-To";
    case 'b': return "Referred-By";
    case 'x': return "Session-Expires";
    case 'u': return "Allow-Events";
    case 'v': return "Via";
    case 'm': return "Contact";
    case 'e': return "Content-Encoding";
    default: return nullptr;
    }
}

// The long form of a name; the name itself when it is not a compact form.
const char* canonical(const char* name)
{
    // Only a one-character name is tried as a compact form: "f" gives "From", while "From" and an
    // unmapped "q" come back as they are. The result is a literal or name itself, so it lives as
    // long as the caller's string.
    const char* l = name[0] && !name[1] ? long_name(name[0]) : nullptr;
    return l ? l : name;
}

bool is(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Whether a header name on the wire names the canonical name.
bool names(const char* hname, const char* name)
{
    // A compact name on the wire matches through its long form, so "m" names "Contact". A single
    // letter with no mapping falls through to the plain comparison below.
    if (hname[0] && !hname[1])
        if (const char* l = long_name(hname[0]))
            return is(l, name);
    // The first letters are compared before the full case-insensitive comparison, so most names
    // that differ are rejected at once.
    return tolower(static_cast<unsigned char>(hname[0])) == tolower(static_cast<unsigned char>(name[0])) &&
           is(hname, name);
}

// The single headers osip keeps in fields of their own.
enum class field_t { none, from, to, call_id, cseq, content_type, content_length, mime_version };

// list is set for headers held in typed lists, whose field is none. Single-field headers have a
// null list.
struct known_t {
    const char* name;
    const typed_list_t* list;  // or a field
    field_t field;
};

// The headers osip parses, by first letter: a lookup compares a few names.
const known_t* find_known(const char* name)
{
    using index_t = std::array<std::vector<known_t>, 26>;
    // 26 buckets by first letter, filled once. For example Contact, Call-ID, CSeq, Content-Type,
    // Content-Length, Content-Encoding and Call-Info all fall in the 'c' bucket.
    static const index_t index = [] {
        index_t ix;
        auto put = [&ix](known_t k) { ix[static_cast<size_t>(tolower(k.name[0]) - 'a')].push_back(k); };
        for (const auto& t : typed_lists())
            put({t.name, &t, field_t::none});
        put({"From", nullptr, field_t::from});
        put({"To", nullptr, field_t::to});
        put({"Call-ID", nullptr, field_t::call_id});
        put({"CSeq", nullptr, field_t::cseq});
        put({"Content-Type", nullptr, field_t::content_type});
        put({"Content-Length", nullptr, field_t::content_length});
        put({"Mime-Version", nullptr, field_t::mime_version});
        return ix;
    }();
    // A name that does not begin with a letter is never a known header.
    int c = tolower(static_cast<unsigned char>(name[0]));
    if (c < 'a' || c > 'z')
        return nullptr;
    for (const auto& k : index[static_cast<size_t>(c - 'a')])
        if (is(k.name, name))
            return &k;
    return nullptr;
}

// Whether the message has that field, and its text.
bool field_present(const osip_message_t* m, field_t f)
{
    // field_t::none has no field, so it reads as absent.
    switch (f) {
    case field_t::from: return m->from;
    case field_t::to: return m->to;
    case field_t::call_id: return m->call_id;
    case field_t::cseq: return m->cseq;
    case field_t::content_type: return m->content_type;
    case field_t::content_length: return m->content_length;
    case field_t::mime_version: return m->mime_version;
    case field_t::none: break;
    }
    return false;
}

// An entry of a typed list as text: by our printer where it takes it.
bool entry_text(const typed_list_t& t, const void* e, std::string* out)
{
    // The own printer is tried first. When osip's printer fails, any partial output is freed, and
    // callers skip that entry.
    if (t.own && t.own(*out, e))
        return true;
    char* s = nullptr;
    if (t.to_str(e, &s) != 0) {
        osip_free(s);
        return false;
    }
    *out = take(s);
    return true;
}

int field_to_str(const osip_message_t* m, field_t f, char** s);

// Only From, To, Call-ID and CSeq have own printers. Any other field, or a failed own print, goes
// through osip's printer, and an absent field makes that fail.
bool field_text(const osip_message_t* m, field_t f, std::string* out)
{
    bool own = false;
    switch (f) {
    case field_t::from: own = m->from && print_name_addr(*out, m->from); break;
    case field_t::to: own = m->to && print_name_addr(*out, m->to); break;
    case field_t::call_id: own = m->call_id && print_call_id(*out, m->call_id); break;
    case field_t::cseq: own = m->cseq && print_cseq(*out, m->cseq); break;
    default: break;
    }
    if (own)
        return true;
    char* s = nullptr;
    if (field_to_str(m, f, &s) != 0) {
        osip_free(s);
        return false;
    }
    *out = take(s);
    return true;
}

// Returns -1 without printing when the message lacks the field, so callers can treat absence like
// a print failure.
int field_to_str(const osip_message_t* m, field_t f, char** s)
{
    if (!field_present(m, f))
        return -1;
    switch (f) {
    case field_t::from: return osip_from_to_str(m->from, s);
    case field_t::to: return osip_to_to_str(m->to, s);
    case field_t::call_id: return osip_call_id_to_str(m->call_id, s);
    case field_t::cseq: return osip_cseq_to_str(m->cseq, s);
    case field_t::content_type: return osip_content_type_to_str(m->content_type, s);
    case field_t::content_length: return osip_content_length_to_str(m->content_length, s);
    case field_t::mime_version: return osip_content_length_to_str(m->mime_version, s);
    case field_t::none: break;
    }
    return -1;
}


}  // namespace

// Only the osip structure needs freeing by hand; the text is held by a unique_ptr.
Message::~Message()
{
    if (m)
        osip_message_free(m);
}

// The current structure is freed before the other's is taken, and o is left empty. The self-check
// keeps m from being freed and then taken back.
Message& Message::operator=(Message&& o) noexcept
{
    if (this != &o) {
        if (m)
            osip_message_free(m);
        m = std::exchange(o.m, nullptr);
        w = std::move(o.w);
    }
    return *this;
}

// buf is copied into a shared string, which the WireText splits into lines. A null or zero-length
// buffer gives an empty Message, with no structure.
Message Message::parse(const char* buf, size_t len, std::string* error)
{
    if (!buf || len == 0) {
        if (error)
            *error = "empty message";
        return {};
    }
    WireText text;
    WireText::scan(std::make_shared<const std::string>(buf, len), &text);
    return read(std::move(text), error);
}

Message Message::read(WireText text, std::string* error)
{
    // Called before osip parses anything or looks up reason phrases; every builder in this file
    // calls it first.
    parser_ready();
    auto fail = [&](const char* why) {
        if (error)
            *error = why;
        return Message();
    };
    // An empty result means the scan kept nothing to read.
    std::string_view whole = text.scanned();
    if (whole.empty())
        return fail("empty message");
    // osip takes a space for the only blank between words ("CSeq: 1<TAB>INVITE"
    // does not read) and a NUL for the end of the text (escaped in a quoted
    // string, it is legal): in the text it reads, the head has spaces for
    // both. Plain text, nearly all peers send, is read as it is.
    std::string blanked;
    // head is clamped to the text, so the search never runs past it. For example "CSeq: 1\tINVITE"
    // reaches osip as "CSeq: 1 INVITE". The WireText keeps the tab, and bytes past the head (the
    // body) are never changed.
    size_t head = std::min(text.headSize(), whole.size());
    if (memchr(whole.data(), '\t', head) || memchr(whole.data(), '\0', head)) {
        blanked.assign(whole);
        for (size_t i = 0; i < head; ++i)
            if (blanked[i] == '\t' || blanked[i] == '\0')
                blanked[i] = ' ';
        whole = blanked;
    }
    osip_message_t* p = nullptr;
    // This and the builders below have no message to return without osip's structure.
    if (osip_message_init(&p) != 0)
        return fail("out of memory");
    // msg owns p from here, so each failure below frees the structure.
    Message msg(p);
    // what peers send is nearly always plain; the rest is osip's to read
    if (plain_parse(p, whole.data(), whole.size()) != plain_parse_t::built) {
        // The old structure stays owned by msg until the move assignment below frees it.
        p = nullptr;
        if (osip_message_init(&p) != 0)
            return fail("out of memory");
        msg = Message(p);
        // osip reads up to the terminating NUL, so it gets a bounded copy
        std::string copy(whole);
        if (osip_message_parse(p, copy.c_str(), copy.size()) != 0)
            return fail("unparsable message");
        // Neither a version nor a status code means osip found no start line it could read.
        if (!p->sip_version && !p->status_code)
            return fail("no start line");
    }
    // The text is attached only on success, and from then on every edit keeps it in step with the
    // structure.
    msg.w = std::make_unique<WireText>(std::move(text));
    return msg;
}

// The start line uses uri_text when it is given, so the caller's spelling goes out. Otherwise it
// uses the Uri's printed form. setRequestUri runs before the text exists, so it sets only the
// structure.
Message Message::request(const std::string& method, const Uri& uri, const std::string& uri_text)
{
    parser_ready();
    osip_message_t* p = nullptr;
    osip_message_init(&p);
    Message msg(p);
    osip_message_set_method(p, osip_strdup(method.c_str()));
    osip_message_set_version(p, osip_strdup("SIP/2.0"));
    msg.setRequestUri(uri);
    msg.w = std::make_unique<WireText>(
        WireText::ofStartLine(method + " " + (uri_text.empty() ? uri.toString() : uri_text) + " SIP/2.0"));
    return msg;
}

// The text starts empty, and setStatus writes the same start line into it and into the structure.
Message Message::response(int code, const std::string& reason)
{
    parser_ready();
    osip_message_t* p = nullptr;
    osip_message_init(&p);
    Message msg(p);
    osip_message_set_version(p, osip_strdup("SIP/2.0"));
    msg.w = std::make_unique<WireText>();
    msg.setStatus(code, reason);
    return msg;
}

// One static empty Message, with no structure, returned by reference wherever a shared message is
// missing.
const Message& SharedMessage::empty()
{
    static const Message none;
    return none;
}

// A deep copy of the osip structure plus a copy of the text. It is empty when there is nothing to
// copy or osip's clone fails.
Message Message::clone() const
{
    osip_message_t* c = nullptr;
    if (!m || osip_message_clone(m, &c) != 0)
        return {};
    Message copy(c);
    if (w)
        copy.w = std::make_unique<WireText>(*w);
    return copy;
}

// The order is: the text when there is one, then the own printer, then osip printing a clone.
std::string Message::toString() const
{
    if (!m)
        return {};
    if (w)
        return w->print();
    std::string text;
    if (print_message(text, m))
        return text;
    // osip keeps the received text and reuses it unless told the structure
    // changed; told so on a copy, since other threads may be reading this one.
    Message copy = clone();
    if (!copy)
        return {};
    osip_message_force_update(copy.m);
    char* buf = nullptr;
    size_t len = 0;
    if (osip_message_to_str(copy.m, &buf, &len) != 0 || !buf)
        return {};
    std::string r(buf, len);
    osip_free(buf);
    return r;
}

size_t Message::printedSize() const
{
    // The text can give its size without being printed; without it the message is printed and
    // measured.
    return w ? w->printedSize() : toString().size();
}

// Only requests have a method; a response's start line has none.
bool Message::isRequest() const { return m && m->sip_method; }

std::string_view Message::method() const
{
    // A request gives its own method, and a response the method of its CSeq. The view points into
    // the structure, so it is valid only while that field lives.
    const char* s = !m ? nullptr : m->sip_method ? m->sip_method : m->cseq ? m->cseq->method : nullptr;
    return s ? std::string_view(s) : std::string_view();
}

int Message::statusCode() const { return m ? m->status_code : 0; }
std::string Message::reason() const { return m ? or_empty(m->reason_phrase) : ""; }

// An empty reason takes osip's standard phrase for the code, and "Unknown" when osip has none. For
// example 180 with "" gives the start line "SIP/2.0 180 Ringing".
void Message::setStatus(int code, const std::string& reason)
{
    if (!m)
        return;
    osip_message_set_status_code(m, code);
    const char* r = reason.empty() ? osip_message_get_reason(code) : reason.c_str();
    // The old phrase is freed before the new one replaces it.
    osip_free(m->reason_phrase);
    m->reason_phrase = osip_strdup(r ? r : "Unknown");
    if (w)
        w->setStartLine("SIP/2.0 " + std::to_string(code) + " " + m->reason_phrase);
}

// Returns a clone owned by the Uri, so the caller may change it without touching the message.
Uri Message::requestUri() const
{
    osip_uri_t* c = nullptr;
    if (!m || !m->req_uri || osip_uri_clone(m->req_uri, &c) != 0)
        return {};
    return Uri(c);
}

// The text between the first and last spaces of the start line: "INVITE sip:a@b SIP/2.0" gives
// "sip:a@b". A line with fewer than two spaces gives "".
std::string Message::requestUriText() const
{
    if (!w)
        return requestUriInPlace()->toString();
    std::string_view line = w->startLine();
    size_t sp = line.find(' '), last = line.rfind(' ');
    return sp == std::string_view::npos || last <= sp ? std::string() : std::string(line.substr(sp + 1, last - sp - 1));
}

// The text's URI is rewritten only when the new URI prints differently from the current one, so an
// unchanged URI keeps the spelling it came with.
void Message::setRequestUri(const Uri& uri)
{
    if (!m)
        return;
    if (w && m->req_uri) {
        // the text as it came while the URI is the same
        std::string next = uri.toString();
        std::string_view line = w->startLine();
        size_t sp = line.find(' '), last = line.rfind(' ');
        if (sp != std::string_view::npos && last > sp && requestUriInPlace()->toString() != next)
            w->setStartLine(std::string(line.substr(0, sp + 1)) + next + std::string(line.substr(last)));
    }
    if (m->req_uri)
        osip_uri_free(m->req_uri);
    // The structure takes ownership of a copy, and the caller keeps its own Uri.
    Uri copy(uri);
    m->req_uri = copy.release();
}

// Reads digits after leading blanks, stopping at a blank, ';', '(' or the end; anything else, or a
// value above max, gives -1. For example "  42;x" gives 42, "42a" gives -1, and "" gives -1. The
// bound is checked at each digit, so n never grows past max*10+9.
long long header_number(const std::string& text, long long max)
{
    size_t i = text.find_first_not_of(" \t");
    if (i == std::string::npos || !isdigit(static_cast<unsigned char>(text[i])))
        return -1;
    long long n = 0;
    for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
        n = n * 10 + (text[i] - '0');
        if (n > max)
            return -1;
    }
    if (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != ';' && text[i] != '(')
        return -1;
    return n;
}

// Checks the parsed structure, not the text. The first failing check sets why, in the order
// written here.
bool Message::wellFormed(std::string* why) const
{
    auto bad = [&](const char* w) {
        if (why)
            *why = w;
        return false;
    };
    if (!m)
        return bad("no message");
    if (!m->from || !m->from->url)
        return bad("missing From");
    if (!m->to || !m->to->url)
        return bad("missing To");
    if (!m->call_id || !m->call_id->number)
        return bad("missing Call-ID");
    // A CSeq needs both a number and a method to count as present.
    if (!m->cseq || !m->cseq->number || !m->cseq->method)
        return bad("missing CSeq");
    if (header_number(m->cseq->number, 0x7fffffff) < 0)
        return bad("bad CSeq number");  // must stay below 2^31
    if (osip_list_size(&m->vias) < 1)
        return bad("missing Via");
    if (isRequest()) {
        if (!m->req_uri)
            return bad("missing Request-URI");
        // The method comparison ignores case.
        if (!is(m->sip_method, m->cseq->method))
            return bad("CSeq method differs from the request method");
    } else if (m->status_code < 100 || m->status_code > 699) {
        return bad("bad status code");
    }
    return true;
}

// List headers give one string per entry, and an entry that fails to print is dropped. A field
// gives its one value. Anything else gives the stored values of generic headers whose name matches
// in long or compact form.
std::vector<std::string> Message::headers(const std::string& raw_name) const
{
    std::vector<std::string> r;
    if (!m)
        return r;
    const char* name = canonical(raw_name.c_str());
    const known_t* k = find_known(name);
    if (k && k->list) {
        const osip_list_t* l = &(m->*(k->list->list));
        for (const __node_t* n = l->node; n; n = n->next) {
            std::string s;
            if (entry_text(*k->list, n->element, &s))
                r.push_back(std::move(s));
        }
        return r;
    }
    std::string s;
    // An absent or unprintable field falls through to the generic list, where osip may have kept a
    // header of that name.
    if (k && field_text(m, k->field, &s)) {
        r.push_back(std::move(s));
        return r;
    }
    for (int i = 0; i < osip_list_size(&m->headers); ++i) {
        auto* h = static_cast<osip_header_t*>(osip_list_get(&m->headers, i));
        if (h->hname && names(h->hname, name))
            r.push_back(or_empty(h->hvalue));
    }
    return r;
}

// index counts values the same way headers() does, so header(n, i) equals headers(n)[i] for list
// headers.
std::string Message::header(const std::string& raw_name, size_t index) const
{
    if (!m)
        return {};
    const char* name = canonical(raw_name.c_str());
    const known_t* k = find_known(name);
    if (k && k->list) {
        // printed up to the entry asked for (an entry that does not print
        // counts for none, as in headers())
        const osip_list_t* l = &(m->*(k->list->list));
        for (const __node_t* n = l->node; n; n = n->next) {
            std::string s;
            // The post-decrement counts down only over entries that printed: index 1 returns the
            // second printed entry.
            if (entry_text(*k->list, n->element, &s) && index-- == 0)
                return s;
        }
        return {};
    }
    // Index 0 of a field is read directly. For other indexes, or an absent field, headers()
    // decides.
    if (k && k->field != field_t::none) {
        std::string s;
        if (index == 0 && field_text(m, k->field, &s))  // as headers() reads it, without the list
            return s;
        auto all = headers(name);
        return index < all.size() ? all[index] : std::string();
    }
    // In generic headers, index counts matching names only, in the order osip kept them.
    for (int i = 0; i < osip_list_size(&m->headers); ++i) {
        auto* h = static_cast<osip_header_t*>(osip_list_get(&m->headers, i));
        if (h->hname && names(h->hname, name) && index-- == 0)
            return or_empty(h->hvalue);
    }
    return {};
}

namespace {

// The header added to osip's structure only.
int osip_add(osip_message_t* m, const char* name, const std::string& value)
{
    const known_t* k = find_known(name);
    if (!k)
        return osip_message_set_header(m, name, value.c_str()) == 0 ? 0 : -1;
    if (field_present(m, k->field))
        return -1;
    return plain_set_header(m, name, value.c_str()) == 0 ? 0 : -1;
}

// List entries are appended, then moved to the front in their own order. For example [A,B] with
// value "C, D" becomes [A,B,C,D], then [C,A,B,D], then [C,D,A,B]. Other headers go through osip's
// top-header call.
int osip_add_first(osip_message_t* m, const char* name, const std::string& value)
{
    const known_t* k = find_known(name);
    if (!k || !k->list)
        return osip_message_set_topheader(m, name, value.c_str()) == 0 ? 0 : -1;
    osip_list_t* l = &(m->*(k->list->list));
    int before = osip_list_size(l);
    if (osip_add(m, name, value) != 0)
        return -1;
    int added = osip_list_size(l) - before;
    for (int i = 0; i < added; ++i) {
        void* e = osip_list_get(l, before + i);
        osip_list_remove(l, before + i);
        osip_list_add(l, e, i);
    }
    return 0;
}

// A typed list is emptied, freeing each entry with its table's freer. A present field is freed and
// nulled. Generic headers of the same name are then removed too.
void osip_remove(osip_message_t* m, const char* name)
{
    const known_t* k = find_known(name);
    if (k && k->list) {
        osip_list_t* l = &(m->*(k->list->list));
        while (osip_list_size(l) > 0) {
            void* e = osip_list_get(l, 0);
            osip_list_remove(l, 0);
            k->list->free(e);
        }
        return;
    }
    // A known name whose field is absent, and an unknown name, skip straight to the generic list.
    switch (k && field_present(m, k->field) ? k->field : field_t::none) {
    case field_t::content_type:
        osip_content_type_free(m->content_type);
        m->content_type = nullptr;
        break;
    case field_t::cseq:
        osip_cseq_free(m->cseq);
        m->cseq = nullptr;
        break;
    case field_t::from:
        osip_from_free(m->from);
        m->from = nullptr;
        break;
    case field_t::to:
        osip_to_free(m->to);
        m->to = nullptr;
        break;
    case field_t::call_id:
        osip_call_id_free(m->call_id);
        m->call_id = nullptr;
        break;
    case field_t::content_length:
        osip_content_length_free(m->content_length);
        m->content_length = nullptr;
        break;
    case field_t::mime_version:
    case field_t::none:
        break;
    }
    for (int i = 0; i < osip_list_size(&m->headers);) {
        auto* h = static_cast<osip_header_t*>(osip_list_get(&m->headers, i));
        if (h->hname && names(h->hname, name)) {
            osip_list_remove(&m->headers, i);
            osip_header_free(h);
        } else {
            ++i;
        }
    }
}

// Where a header of that name goes first in the text: before the first of
// its name, or first of all.
size_t first_place(const WireText& w, const char* name)
{
    int i = w.find(name);
    return i < 0 ? 0 : static_cast<size_t>(i);
}

}  // namespace

// The structure is changed first. The text gains the field, under the canonical name and at the
// end, only when osip took it.
int Message::addHeader(const std::string& raw_name, const std::string& value)
{
    if (!m)
        return -1;
    const char* name = canonical(raw_name.c_str());
    if (osip_add(m, name, value) != 0)
        return -1;
    if (w)
        w->insert(w->count(), name, value);
    return 0;
}

// The name is not made canonical and skips osip_add's single-field check. It is passed to osip as
// given, and the text records it as written.
int Message::addHeaderAsIs(const std::string& name, const std::string& value)
{
    if (!m || osip_message_set_header(m, name.c_str(), value.c_str()) != 0)
        return -1;
    if (w)
        w->insert(w->count(), name, value);
    return 0;
}

// The text field goes before the first field of the same name, matching the entry's move to the
// head of osip's list.
int Message::addHeaderFirst(const std::string& raw_name, const std::string& value)
{
    if (!m)
        return -1;
    const char* name = canonical(raw_name.c_str());
    if (osip_add_first(m, name, value) != 0)
        return -1;
    if (w)
        w->insert(first_place(*w, name), name, value);
    return 0;
}

// When the plain reader refuses the value, the general path with its lookups runs instead.
int Message::pushVia(const std::string& value)
{
    // The stack's and the proxy's own Vias are plain: read straight into the
    // list's head, without addHeaderFirst's lookups and moves.
    if (!m)
        return -1;
    if (!plain_push_via(m, value.c_str()))
        return addHeaderFirst("Via", value);
    if (w)
        w->insert(first_place(*w, "Via"), "Via", value);
    return 0;
}

// Every field of the name leaves the structure and the text; compact and long names match alike.
void Message::removeHeader(const std::string& raw_name)
{
    if (!m)
        return;
    const char* name = canonical(raw_name.c_str());
    osip_remove(m, name);
    if (w)
        for (int i = w->find(name); i >= 0; i = w->find(name, static_cast<size_t>(i)))
            w->erase(static_cast<size_t>(i));
}

// All fields of the name leave the structure, and the value is added once. In the text the first
// field keeps its spelled name, for example a compact "m", and takes the value; the later fields
// are erased. With no such field the value is appended.
int Message::setHeader(const std::string& raw_name, const std::string& value)
{
    if (!m)
        return -1;
    const char* name = canonical(raw_name.c_str());
    osip_remove(m, name);
    if (osip_add(m, name, value) != 0)
        return -1;
    if (!w)
        return 0;
    // in place of the first of the name, which keeps its name as written
    int first = w->find(name);
    if (first < 0) {
        w->insert(w->count(), name, value);
        return 0;
    }
    w->setValue(static_cast<size_t>(first), value);
    for (int i = w->find(name, static_cast<size_t>(first) + 1); i >= 0; i = w->find(name, static_cast<size_t>(i)))
        w->erase(static_cast<size_t>(i));
    return 0;
}

// Copies, so changes to the result do not reach the message.
NameAddr Message::from() const { return m ? NameAddr::copyOf(m->from) : NameAddr(); }
NameAddr Message::to() const { return m ? NameAddr::copyOf(m->to) : NameAddr(); }

// Empty when there is no From, no tag, or a tag without a value.
std::string Message::fromTag() const
{
    osip_generic_param_t* p = nullptr;
    if (!m || !m->from || osip_generic_param_get_byname(&m->from->gen_params, const_cast<char*>("tag"), &p) != 0 || !p)
        return {};
    return or_empty(p->gvalue);
}

std::string Message::toTag() const
{
    osip_generic_param_t* p = nullptr;
    if (!m || !m->to || osip_generic_param_get_byname(&m->to->gen_params, const_cast<char*>("tag"), &p) != 0 || !p)
        return {};
    return or_empty(p->gvalue);
}

namespace {

// A From or To given a tag, in osip's structure and in the text: added
// after the value as written, or the value printed anew where it had one.
void set_tag(osip_from_t* f, WireText* w, header_kind_t kind, const std::string& tag)
{
    NameAddr view(f);
    bool had = view.hasParam("tag");
    view.setParam("tag", tag);
    if (w) {
        int i = w->find(kind);
        if (i >= 0)
            w->setValue(static_cast<size_t>(i),
                        had ? view.toString() : std::string(w->value(static_cast<size_t>(i))) + ";tag=" + tag);
    }
    (void)view.release();
}

}  // namespace

namespace {

// Copies of the request's header structures: printing each one and parsing
// the text again cost a third of answering an OPTIONS.
template <typename T>
void copy_list(const osip_list_t* from, osip_list_t* to, int (*clone)(const T*, T**))
{
    // Clones are appended in order; an entry whose clone fails is skipped.
    for (int i = 0; i < osip_list_size(from); ++i) {
        T* c = nullptr;
        if (clone(static_cast<const T*>(osip_list_get(from, i)), &c) == 0)
            osip_list_add(to, c, -1);
    }
}

}  // namespace

// Copies the request's Vias, From, To, Call-ID and CSeq into this message, and its Record-Routes
// when asked. Single fields are copied only when absent here, while lists are appended.
void Message::repeat(const Message& request, bool record_route)
{
    const osip_message_t* q = request.raw();
    if (!m || !q)
        return;
    copy_list<osip_via_t>(&q->vias, &m->vias, osip_via_clone);
    if (q->from && !m->from)
        osip_from_clone(q->from, &m->from);
    if (q->to && !m->to)
        osip_to_clone(q->to, &m->to);
    if (q->call_id && !m->call_id)
        osip_call_id_clone(q->call_id, &m->call_id);
    if (q->cseq && !m->cseq)
        osip_cseq_clone(q->cseq, &m->cseq);
    if (record_route)
        copy_list<osip_record_route_t>(&q->record_routes, &m->record_routes, osip_record_route_clone);
    if (!w)
        return;
    const WireText* t = request.text();
    if (!t) {
        w.reset();  // printed by osip as the request is
        return;
    }
    using k = header_kind_t;
    // The request's fields of those kinds go to the end of this text in the request's order, and
    // keep its spelling.
    for (size_t i = 0; i < t->count(); ++i) {
        k kind = t->field(i).kind;
        if (kind == k::via || kind == k::from || kind == k::to || kind == k::call_id || kind == k::cseq ||
            (record_route && kind == k::record_route))
            w->copy(*t, i, w->count());
    }
}

// Each field of the name in the other message's text is added to the structure under the canonical
// name, and copied into this text as written. Nothing happens when the other message has no text.
void Message::copyFields(const Message& other, const std::string& name)
{
    const WireText* t = other.text();
    if (!m || !t)
        return;
    for (int i = t->find(name); i >= 0; i = t->find(name, static_cast<size_t>(i) + 1)) {
        std::string value(t->value(static_cast<size_t>(i)));
        osip_message_set_header(m, canonical(name.c_str()), value.c_str());  // the text is what goes out
        if (w)
            w->copy(*t, static_cast<size_t>(i), w->count());
    }
}

// Without a To there is nothing to tag.
void Message::setToTag(const std::string& tag)
{
    if (m && m->to)
        set_tag(m->to, w.get(), header_kind_t::to, tag);
}

void Message::setFromTag(const std::string& tag)
{
    if (m && m->from)
        set_tag(m->from, w.get(), header_kind_t::from, tag);
}

// Built here rather than printed by osip (sprintf into a fresh buffer): the
// proxy's processors and the transactions ask for it many times a request.
std::string Message::callId() const
{
    // Gives "number@host", or the number alone when osip found no host part.
    if (!m || !m->call_id || !m->call_id->number)
        return {};
    std::string id = m->call_id->number;
    if (m->call_id->host) {
        id += '@';
        id += m->call_id->host;
    }
    return id;
}

// Reads up to 0xffffffff. An absent or unreadable number gives 0, and so does "0"; hasCseq tells
// those cases apart.
unsigned Message::cseq() const
{
    long long n = m && m->cseq && m->cseq->number ? header_number(m->cseq->number, 0xffffffffLL) : 0;
    return n > 0 ? static_cast<unsigned>(n) : 0;
}

// This uses the same bound below 2^31 that wellFormed enforces.
bool Message::hasCseq() const
{
    return m && m->cseq && m->cseq->number && header_number(m->cseq->number, 0x7fffffff) >= 0;
}

std::string Message::cseqMethod() const { return m && m->cseq ? or_empty(m->cseq->method) : ""; }

size_t Message::viaCount() const { return m ? static_cast<size_t>(osip_list_size(&m->vias)) : 0; }

// An index out of range gives a default via_t. A port that port_number rejects is clamped to 0,
// and an absent port is 0. A bare rport gives has_rport true with rport 0.
via_t Message::via(size_t index) const
{
    via_t v;
    if (!m || index >= viaCount())
        return v;
    auto* h = static_cast<osip_via_t*>(osip_list_get(&m->vias, static_cast<int>(index)));
    v.protocol = or_empty(h->protocol);
    v.host = or_empty(h->host);
    v.port = h->port ? std::max(port_number(h->port), 0) : 0;
    // the first of each name, as osip's lookup by name finds it: in one walk
    bool branch = false, received = false;
    for (const __node_t* n = h->via_params.node; n; n = n->next) {
        const auto* p = static_cast<const osip_generic_param_t*>(n->element);
        if (!p || !p->gname)
            continue;
        if (!branch && is(p->gname, "branch")) {
            branch = true;
            v.branch = or_empty(p->gvalue);
        } else if (!received && is(p->gname, "received")) {
            received = true;
            v.received = or_empty(p->gvalue);
        } else if (!v.has_rport && is(p->gname, "rport")) {
            v.has_rport = true;
            v.rport = p->gvalue ? std::max(port_number(p->gvalue), 0) : 0;
        }
    }
    return v;
}

// Reads only the first branch parameter, without building a whole via_t.
std::string Message::viaBranch(size_t index) const
{
    const auto* h = m && index < viaCount() ? static_cast<const osip_via_t*>(osip_list_get(&m->vias, static_cast<int>(index)))
                                            : nullptr;
    if (!h)
        return {};
    for (const __node_t* n = h->via_params.node; n; n = n->next) {
        const auto* p = static_cast<const osip_generic_param_t*>(n->element);
        if (p && p->gname && is(p->gname, "branch"))
            return or_empty(p->gvalue);
    }
    return {};
}

// Frees the top entry, then drops the first element of the first Via field in the text.
void Message::popVia()
{
    if (!m || osip_list_size(&m->vias) < 1)
        return;
    auto* h = static_cast<osip_via_t*>(osip_list_get(&m->vias, 0));
    osip_list_remove(&m->vias, 0);
    osip_via_free(h);
    dropEntry(header_kind_t::via, false);
}

// With last false, the first field loses its first element; a limit of 2 is enough to know whether
// a second element exists and where it begins. With last true, the last field keeps only the text
// up to the end of its second-to-last element. For example "a, b, c" becomes "b, c" or "a, b", and
// a single element erases the field.
void Message::dropEntry(header_kind_t kind, bool last)
{
    if (!w)
        return;
    int i = w->find(kind);
    for (int j = i; last && j >= 0; j = w->find(kind, static_cast<size_t>(j) + 1))
        i = j;
    if (i < 0)
        return;
    auto at = static_cast<size_t>(i);
    std::string_view v = w->value(at);
    auto elements = list_elements(v, last ? SIZE_MAX : 2);
    if (elements.size() <= 1) {
        w->erase(at);
        return;
    }
    w->setValue(at, last ? v.substr(0, elements[elements.size() - 2].end) : v.substr(elements[1].begin));
}

void Message::fixTopVia(const std::string& source_ip, int source_port)
{
    if (!m || osip_list_size(&m->vias) < 1)
        return;
    auto* h = static_cast<osip_via_t*>(osip_list_get(&m->vias, 0));
    // A received= the peer wrote itself would steer our answers to a third
    // party: only the packet's source goes there.
    for (int i = 0; i < osip_list_size(&h->via_params);) {
        auto* q = static_cast<osip_generic_param_t*>(osip_list_get(&h->via_params, i));
        if (q && q->gname && osip_strcasecmp(q->gname, "received") == 0) {
            osip_list_remove(&h->via_params, i);
            osip_generic_param_free(q);
        } else {
            ++i;
        }
    }
    osip_generic_param_t* p = nullptr;
    // rport is looked up after the received parameters are removed, and any value it had is
    // replaced with the source port below.
    bool rport = osip_via_param_get_byname(h, const_cast<char*>("rport"), &p) == 0 && p;
    if (!h->host || source_ip != h->host || rport)
        osip_via_set_received(h, osip_strdup(source_ip.c_str()));
    if (rport) {
        osip_free(p->gvalue);
        p->gvalue = osip_strdup(std::to_string(source_port).c_str());
    }
    int i = w ? w->find(header_kind_t::via) : -1;
    if (i < 0)
        return;
    auto at = static_cast<size_t>(i);
    std::string_view v = w->value(at);
    // Only the first element of the first Via field is rewritten; the rest of that field is kept
    // as it came.
    auto elements = list_elements(v, 1);
    if (elements.empty())
        return;
    std::string_view top = v.substr(elements[0].begin, elements[0].end - elements[0].begin);
    std::string fixed = via_with_source(top, source_ip, source_port);
    if (fixed != top)
        w->setValue(at, fixed + std::string(v.substr(elements[0].end)));
}

namespace {

// The three typed lists whose entries are name-addrs; any other name gives null.
osip_list_t* name_addr_list(osip_message_t* m, const char* name)
{
    if (is(name, "Contact"))
        return &m->contacts;
    if (is(name, "Route"))
        return &m->routes;
    if (is(name, "Record-Route"))
        return &m->record_routes;
    return nullptr;
}

}  // namespace

// A view of the list entry, without a copy. Another name or an index out of range wraps nullptr.
NameAddrInPlace Message::nameAddrInPlace(const std::string& header_name, size_t index) const
{
    osip_list_t* l = m ? name_addr_list(m, canonical(header_name.c_str())) : nullptr;
    if (!l || index >= static_cast<size_t>(osip_list_size(l)))
        return NameAddrInPlace(nullptr);
    return NameAddrInPlace(static_cast<osip_from_t*>(osip_list_get(l, static_cast<int>(index))));
}

// From and To give at most one copy each, and the typed lists give copies of their entries.
// Generic values are split on commas outside quotes and angle brackets, so "\"Doe, J\" <sip:j@x>,
// <sip:k@y>" gives two parts. A part that does not parse is dropped.
std::vector<NameAddr> Message::nameAddrs(const std::string& raw_name) const
{
    std::vector<NameAddr> r;
    if (!m)
        return r;
    const char* name = canonical(raw_name.c_str());
    // From and To are parsed already: copied, not printed and parsed again.
    if (is(name, "From") || is(name, "To")) {
        NameAddr n = NameAddr::copyOf(is(name, "From") ? m->from : m->to);
        if (n)
            r.push_back(std::move(n));
        return r;
    }
    if (osip_list_t* l = name_addr_list(m, name)) {
        for (int i = 0; i < osip_list_size(l); ++i) {
            NameAddr n = NameAddr::copyOf(static_cast<osip_from_t*>(osip_list_get(l, i)));
            if (n)
                r.push_back(std::move(n));
        }
        return r;
    }
    for (const auto& v : headers(name)) {
        // Generic headers may carry a comma list; split outside quotes and <>.
        size_t start = 0;
        bool quoted = false;
        int angle = 0;
        // Running to i == size with a virtual comma ends the last part. A quote escaped with a
        // backslash does not toggle quoting.
        for (size_t i = 0; i <= v.size(); ++i) {
            char c = i < v.size() ? v[i] : ',';
            if (c == '"' && (i == 0 || v[i - 1] != '\\'))
                quoted = !quoted;
            else if (!quoted && c == '<')
                ++angle;
            else if (!quoted && c == '>' && angle > 0)
                --angle;
            else if (!quoted && angle == 0 && c == ',') {
                std::string part = v.substr(start, i - start);
                size_t b = part.find_first_not_of(" \t"), e = part.find_last_not_of(" \t");
                if (b != std::string::npos) {
                    NameAddr n = NameAddr::parse(part.substr(b, e - b + 1));
                    if (n)
                        r.push_back(std::move(n));
                }
                start = i + 1;
            }
        }
    }
    return r;
}

// The first Route in the structure and the first element of the first Route field in the text are
// removed together.
void Message::popRoute()
{
    if (!m || osip_list_size(&m->routes) < 1)
        return;
    auto* h = static_cast<osip_route_t*>(osip_list_get(&m->routes, 0));
    osip_list_remove(&m->routes, 0);
    osip_route_free(h);
    dropEntry(header_kind_t::route, false);
}

// The last Route in the structure and the last element of the last Route field in the text are
// removed together.
void Message::popLastRoute()
{
    int n = m ? osip_list_size(&m->routes) : 0;
    if (n < 1)
        return;
    auto* h = static_cast<osip_route_t*>(osip_list_get(&m->routes, n - 1));
    osip_list_remove(&m->routes, n - 1);
    osip_route_free(h);
    dropEntry(header_kind_t::route, true);
}

// The value is parsed into a scratch message owned by holder and must yield exactly one entry,
// which is moved into the index's place; the old entry is freed. In the text, index counts
// elements across fields of the kind: with Route fields "a, b" and "c", index 2 replaces "c".
int Message::replaceEntry(const std::string& raw_name, size_t index, const std::string& value)
{
    const char* name = canonical(raw_name.c_str());
    osip_list_t* l = m ? name_addr_list(m, name) : nullptr;
    if (!l || index >= static_cast<size_t>(osip_list_size(l)))
        return -1;
    // value read as osip reads a header of the name, into a message of its own
    osip_message_t* tmp = nullptr;
    if (osip_message_init(&tmp) != 0)
        return -1;
    Message holder(tmp);
    osip_list_t* read = name_addr_list(tmp, name);
    if (plain_set_header(tmp, name, value.c_str()) != 0 || osip_list_size(read) != 1)
        return -1;
    void* e = osip_list_get(read, 0);
    osip_list_remove(read, 0);
    void* old = osip_list_get(l, static_cast<int>(index));
    osip_list_remove(l, static_cast<int>(index));
    osip_list_add(l, e, static_cast<int>(index));
    osip_from_free(static_cast<osip_from_t*>(old));
    if (!w)
        return 0;
    header_kind_t kind = header_kind(name);
    for (int i = w->find(kind); i >= 0; i = w->find(kind, static_cast<size_t>(i) + 1)) {
        std::string_view v = w->value(static_cast<size_t>(i));
        auto elements = list_elements(v);
        if (index >= elements.size()) {
            index -= elements.size();
            continue;
        }
        w->setValue(static_cast<size_t>(i), std::string(v.substr(0, elements[index].begin)) + value +
                                                std::string(v.substr(elements[index].end)));
        break;
    }
    return 0;
}

// Reads the text as written: one string per field, with comma lists left whole. With no text it
// falls back to headers().
std::vector<std::string> Message::fieldValues(const std::string& raw_name) const
{
    if (!w)
        return headers(raw_name);
    std::vector<std::string> r;
    const char* name = canonical(raw_name.c_str());
    for (int i = w->find(name); i >= 0; i = w->find(name, static_cast<size_t>(i) + 1))
        r.emplace_back(w->value(static_cast<size_t>(i)));
    return r;
}

// Reads only the first body. The length is used instead of a terminating NUL, so binary bodies are
// kept whole.
std::string Message::body() const
{
    osip_body_t* b = nullptr;
    if (!m || osip_message_get_body(m, 0, &b) != 0 || !b || !b->body)
        return {};
    return std::string(b->body, b->length);
}

std::string Message::contentType() const
{
    char* s = nullptr;
    if (!m || !m->content_type || osip_content_type_to_str(m->content_type, &s) != 0)
        return {};
    return take(s);
}

// Existing bodies and Content-Type go first. An empty body sets no body, and an empty type adds no
// header. In the text the new Content-Type is appended.
void Message::setBody(const std::string& content_type, const std::string& body)
{
    if (!m)
        return;
    osip_list_special_free(&m->bodies, reinterpret_cast<void (*)(void*)>(osip_body_free));
    removeHeader("Content-Type");
    if (!body.empty())
        osip_message_set_body(m, body.data(), body.size());
    if (!content_type.empty())
        osip_message_set_content_type(m, content_type.c_str());
    if (w) {
        if (!content_type.empty())
            w->insert(w->count(), "Content-Type", content_type);
        w->setBody(body);
    }
}

// Only digits and blanks are accepted, so "" and "3600;x" give -1. Values beyond the int range are
// clamped to 0x7fffffff.
int Message::expires() const
{
    std::string v = header("Expires");
    if (v.empty() || v.find_first_not_of("0123456789 \t") != std::string::npos)
        return -1;
    long n = strtol(v.c_str(), nullptr, 10);
    return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
}

// Each thread seeds its own generator once. Every character is one of the 36 digits and lowercase
// letters, so chars 16 gives 16 characters.
std::string random_token(size_t chars)
{
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string r;
    for (size_t i = 0; i < chars; ++i)
        r += digits[rng() % 36];
    return r;
}

// "z9hG4bK" is RFC 3261's magic cookie, which marks a branch made under that RFC. It is followed
// by 16 random characters, 23 in all.
std::string new_branch() { return "z9hG4bK" + random_token(16); }

}  // namespace sipcore
