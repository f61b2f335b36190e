/*
 * Keeps a SIP message as offsets into the received text rather than copies. scan splits that text
 * into a start line, header fields and a body span, recording the first fault while still filling
 * in what it can. Edits never touch the received text: new or changed lines are appended to mine,
 * and a field's own flag says which buffer its offsets index, so views into mine go stale whenever
 * it grows. print and printedSize walk the fields by the same rules and must stay in step, both
 * fixing Content-Length to the body's size and ending each line with CRLF. Fields are looked up by
 * name without case, compact forms included, and list_elements splits a value at its top-level
 * commas.
 */
#include "sip/core/wire_text.h"

#include <cstring>
#include <strings.h>

#include "sip/core/framing.h"

namespace sipcore {

namespace {

// CR and LF count as whitespace, so the line ends of a folded value are trimmed from its ends.
bool lws_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_lws(std::string_view v)
{
    while (!v.empty() && lws_char(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && lws_char(v.back()))
        v.remove_suffix(1);
    return v;
}

// Names of ASCII letters, digits and marks, compared without case: every
// field of every message is looked up by them.
bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    const char* p = a.data();
    const char* q = b.data();
    for (const char* e = p + a.size(); p < e; ++p, ++q)
        if (*p != *q) {
            // only letters differ in case: their codes differ by 0x20 alone
            char l = static_cast<char>(*p | 0x20);
            // Both are folded to lower case and must give the same letter: 'V' and 'v' match,
            // while '[' and '{', which also differ by 0x20 alone, do not.
            if (l != (*q | 0x20) || l < 'a' || l > 'z')
                return false;
        }
    return true;
}

// The long form of a compact name the stack does not read itself; the
// name itself otherwise.
std::string_view long_form(std::string_view name)
{
    // The compact forms of the kinds header_kind knows (v, f, t, i, m, l, c) are resolved there;
    // these are the others, so find matches "o" with "Event" in either direction.
    if (name.size() != 1)
        return name;
    switch (name[0] | 0x20) {
    case 's': return "Subject";
    case 'k': return "Supported";
    case 'o': return "Event";
    case 'r': return "Refer-To";
    case 'b': return "Referred-By";
    case 'x': return "Session-Expires";
    case 'u': return "Allow-Events";
    case 'e': return "Content-Encoding";
    default: return name;
    }
}

}  // namespace

header_kind_t header_kind(std::string_view name)
{
    using k = header_kind_t;
    // Or-ing 0x20 lowers a letter, so "V" and "v" both give via.
    if (name.size() == 1) {
        switch (name[0] | 0x20) {
        case 'v': return k::via;
        case 'f': return k::from;
        case 't': return k::to;
        case 'i': return k::call_id;
        case 'm': return k::contact;
        case 'l': return k::content_length;
        case 'c': return k::content_type;
        default: return k::other;
        }
    }
    // by length first: every field of every message is looked up
    switch (name.size()) {
    case 2: return same_name(name, "To") ? k::to : k::other;
    case 3: return same_name(name, "Via") ? k::via : k::other;
    case 4: return same_name(name, "From") ? k::from : same_name(name, "CSeq") ? k::cseq : k::other;
    case 5: return same_name(name, "Route") ? k::route : k::other;
    case 7:
        return same_name(name, "Call-ID") ? k::call_id : same_name(name, "Contact") ? k::contact : k::other;
    case 12:
        return same_name(name, "Max-Forwards")   ? k::max_forwards
               : same_name(name, "Record-Route") ? k::record_route
               : same_name(name, "Content-Type") ? k::content_type
                                                 : k::other;
    case 14: return same_name(name, "Content-Length") ? k::content_length : k::other;
    default: return k::other;
    }
}

bool WireText::scan(std::shared_ptr<const std::string> text, WireText* out, std::string* why)
{
    WireText& w = *out;
    // The output is reset first, so nothing of an earlier scan survives, even on failure.
    w = WireText();
    w.received = std::move(text);
    const char* b = w.received->data();
    const size_t n = w.received->size();
    const char* fault = nullptr;
    // Only the first fault reaches why; scanning goes on so the fields are filled in as far as the
    // text allows.
    auto fail = [&fault](const char* what) {
        if (!fault)
            fault = what;
    };
    auto line_at = [b, n](size_t at, size_t* content_end, size_t* next) { *next = line_end(b, n, at, content_end); };

    size_t p = 0;
    // line ends before the start line (keep-alives) are not the message's
    while (p < n && (b[p] == '\r' || b[p] == '\n'))
        ++p;
    size_t end = 0, next = 0;
    if (p == n) {
        fail("no start line");
    } else {
        line_at(p, &end, &next);
        // The start line's len covers its line end, whose size (0, 1 or 2) is kept in eol.
        w.start = {static_cast<uint32_t>(p), static_cast<uint32_t>(next - p), 0, 0,
                   static_cast<uint8_t>(next - end), false, header_kind_t::other};
        // The start line ran to the end of the text without a line end.
        if (next == n && end == n)
            fail("no end of the start line");
    }
    size_t headers_end = n;
    bool head_ended = false;
    // lines ended by CRLF: every other CR in the head is a bare one
    size_t crlf = next - end == 2;
    w.fields.reserve(24);
    for (size_t q = next; q < n; q = next) {
        line_at(q, &end, &next);
        crlf += next - end == 2;
        // A line with no content ends the head; headers_end points past it, where the body starts.
        if (end == q) {
            headers_end = next;  // the empty line
            head_ended = true;
            break;
        }
        // A line starting with a space or tab continues the previous field: len is stretched over
        // it, eol becomes this line's, and bare_lf keeps an LF-only end of either line.
        if (b[q] == ' ' || b[q] == '\t') {
            if (w.fields.empty()) {
                fail("continuation line before the first header");
                continue;
            }
            field_t& last = w.fields.back();
            last.bare_lf |= last.eol == 1;
            last.len = static_cast<uint32_t>(next - last.at);
            last.eol = static_cast<uint8_t>(next - end);
            last.bare_lf |= last.eol == 1;
            continue;
        }
        field_t f;
        f.at = static_cast<uint32_t>(q);
        f.len = static_cast<uint32_t>(next - q);
        f.eol = static_cast<uint8_t>(next - end);
        f.bare_lf = f.eol == 1;
        size_t c = q;
        // The name ends at the colon or the first blank, so "Via : x" gives name "Via"; name_len
        // is capped to fit its 16 bits.
        while (c < end && b[c] != ':' && b[c] != ' ' && b[c] != '\t')
            ++c;
        f.name_len = static_cast<uint16_t>(std::min<size_t>(c - q, UINT16_MAX));
        while (c < end && (b[c] == ' ' || b[c] == '\t'))
            ++c;
        if (c == end || b[c] != ':') {
            fail("a header line without a colon");
            // Without a colon the value offset is the line's end, so value() reads empty and the
            // kind stays other.
            f.value = static_cast<uint32_t>(end - q);
        } else {
            f.value = static_cast<uint32_t>(c + 1 - q);
            f.kind = header_kind(std::string_view(b + q, f.name_len));
        }
        w.fields.push_back(f);
    }
    // a CR stands only before LF in the head: as many as the lines CRLF ends
    size_t crs = 0;
    // The only CRs expected here are one per CRLF-ended line; any other count means a CR stood
    // elsewhere.
    for (const char* cr = b + w.start.at; (cr = static_cast<const char*>(memchr(cr, '\r', b + headers_end - cr)));
         ++cr)
        ++crs;
    if (crs != crlf)
        fail("bare CR in the headers");
    size_t body_len = n - headers_end;
    // Content-Length read as the stream framer reads it: one reader for both
    if (head_ended) {
        length_reader_t length;
        for (const field_t& f : w.fields)
            if (f.kind == header_kind_t::content_length)
                length.take(std::string_view(b + f.at + f.value, f.len - f.value));
        // A Content-Length beyond the received body fails; a smaller one shortens the body,
        // leaving later bytes out of body_span. A negative value keeps everything after the head.
        // When no empty line ended the head, body_len is already 0.
        if (length.value > static_cast<long long>(body_len))
            fail("body shorter than Content-Length");
        else if (length.value >= 0)
            body_len = static_cast<size_t>(length.value);
    }
    w.body_span = {static_cast<uint32_t>(headers_end), static_cast<uint32_t>(body_len), 0, 0, 0, false,
                   header_kind_t::other};
    if (fault && why)
        *why = fault;
    return !fault;
}

WireText WireText::ofStartLine(std::string_view line)
{
    WireText w;
    w.setStartLine(line);
    return w;
}

std::string_view WireText::view(const field_t& f, bool with_eol) const
{
    // own picks the buffer; a WireText built only from edits has no received text and its unowned
    // spans read empty.
    const std::string* s = f.own ? &mine : received.get();
    if (!s)
        return {};
    return std::string_view(s->data() + f.at, with_eol ? f.len : f.len - f.eol);
}

std::string_view WireText::scanned() const
{
    if (!received)
        return {};
    // Leading keep-alive line ends and bytes past the Content-Length body are left out; a start of
    // length 0 counts from the text's beginning.
    size_t from = start.len ? start.at : 0;
    size_t to = std::min<size_t>(body_span.at + body_span.len, received->size());
    return std::string_view(*received).substr(from, to > from ? to - from : 0);
}

std::string_view WireText::value(const field_t& f) const
{
    std::string_view t = view(f, false);
    // The min guards a value offset past the view's end; trimming removes blanks and line ends
    // around the value, not those inside a folded one.
    return trim_lws(t.substr(std::min<size_t>(f.value, t.size())));
}

void append_crlf(std::string& out, std::string_view text)
{
    size_t at = 0;
    for (size_t lf; (lf = text.find('\n', at)) != std::string_view::npos; at = lf + 1) {
        out.append(text.substr(at, lf - at));
        // Only an LF without a CR before it gains one: "a\nb\r\nc" gives "a\r\nb\r\nc".
        out.append(lf > 0 && text[lf - 1] == '\r' ? "\n" : "\r\n");
    }
    out.append(text.substr(at));
}

void WireText::appendText(std::string& out, const field_t& f) const
{
    if (f.bare_lf)
        append_crlf(out, text(f));
    else
        out.append(text(f));
}

int WireText::find(header_kind_t kind, size_t from) const
{
    for (size_t i = from; i < fields.size(); ++i)
        if (fields[i].kind == kind)
            return static_cast<int>(i);
    return -1;
}

int WireText::find(std::string_view name, size_t from) const
{
    header_kind_t kind = header_kind(name);
    if (kind != header_kind_t::other)
        return find(kind, from);
    // Known kinds are found by kind, so "v" and "Via" find the same fields; other names go through
    // long_form on both sides.
    name = long_form(name);
    for (size_t i = from; i < fields.size(); ++i)
        if (fields[i].kind == header_kind_t::other && same_name(long_form(this->name(fields[i])), name))
            return static_cast<int>(i);
    return -1;
}

void WireText::own(field_t& f, std::string_view name, std::string_view value)
{
    // Reserved on first use so a few edits rarely reallocate; each reallocation invalidates
    // earlier views into mine.
    if (mine.empty())
        mine.reserve(256);  // room for a message's few edits at once
    f.at = static_cast<uint32_t>(mine.size());
    f.own = true;
    f.name_len = static_cast<uint16_t>(name.size());
    // The value offset includes the space after the colon, which value() trims.
    f.value = static_cast<uint32_t>(name.size() + 2);
    f.eol = 2;
    mine.append(name).append(": ").append(value).append("\r\n");
    f.len = static_cast<uint32_t>(mine.size() - f.at);
}

void WireText::setStartLine(std::string_view line)
{
    if (mine.empty())
        mine.reserve(256);
    start.at = static_cast<uint32_t>(mine.size());
    start.own = true;
    start.eol = 2;
    mine.append(line).append("\r\n");
    start.len = static_cast<uint32_t>(mine.size() - start.at);
}

// Only the entry goes; its bytes stay in mine or the received text.
void WireText::erase(size_t i) { fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(i)); }

void WireText::insert(size_t pos, std::string_view name, std::string_view value)
{
    field_t f;
    f.kind = header_kind(name);
    own(f, name, value);
    // A pos past the end appends.
    fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(std::min(pos, fields.size())), f);
}

void WireText::setValue(size_t i, std::string_view value)
{
    // the name may be in mine, which grows
    std::string name(this->name(fields[i]));
    // The value may also view into mine, so it is copied before own appends.
    std::string v(value);
    own(fields[i], name, v);
}

void WireText::setText(size_t i, std::string_view text)
{
    // Copied because text may point into mine, which the append below can move.
    std::string t(text);
    size_t colon = t.find(':');
    field_t& f = fields[i];
    f.at = static_cast<uint32_t>(mine.size());
    f.own = true;
    f.eol = 2;
    // The name is what precedes the colon, minus trailing blanks: "Subject : hi" gives "Subject"
    // and value "hi". Without a colon the whole text is the name and the value reads empty.
    size_t name_end = colon == std::string::npos ? t.size() : colon;
    while (name_end > 0 && (t[name_end - 1] == ' ' || t[name_end - 1] == '\t'))
        --name_end;
    f.name_len = static_cast<uint16_t>(name_end);
    f.value = static_cast<uint32_t>(colon == std::string::npos ? t.size() : colon + 1);
    mine.append(t).append("\r\n");
    f.len = static_cast<uint32_t>(mine.size() - f.at);
}

void WireText::copy(const WireText& from, size_t i, size_t pos)
{
    field_t f = from.fields[i];
    // A received field copied into an object with no received text makes this share from's buffer,
    // so the offsets stay valid and no bytes move.
    if (!f.own && !received)
        received = from.received;
    // Otherwise a field whose bytes are not in this object's received buffer is copied, line end
    // included, into mine and repointed there.
    if (f.own || received != from.received) {
        std::string_view t = from.view(f, true);
        std::string copy(t);  // from may be this
        f.at = static_cast<uint32_t>(mine.size());
        f.own = true;
        mine.append(copy);
    }
    fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(std::min(pos, fields.size())), f);
}

void WireText::setBody(std::string_view body)
{
    // Copied because body may view into mine.
    std::string b(body);
    body_span.at = static_cast<uint32_t>(mine.size());
    body_span.len = static_cast<uint32_t>(b.size());
    body_span.own = true;
    body_span.eol = 0;
    mine.append(b);
}

void WireText::print(std::string& out) const
{
    std::string_view body = this->body();
    // The reserve is an estimate: 2 per field covers a CRLF added to a field without one, and 40 a
    // Content-Length field that may be added.
    size_t size = start.len + body.size() + 40;
    for (const auto& f : fields)
        size += f.len + 2;
    out.reserve(out.size() + size);
    // The start line always ends in CRLF, whatever it had.
    out.append(view(start, false)).append("\r\n");
    bool length = false;
    for (const auto& f : fields) {
        if (f.kind == header_kind_t::content_length) {
            if (length)
                continue;  // one is enough
            length = true;
            // A Content-Length that disagrees with the body is rewritten under its own name, so a
            // compact "l" stays "l"; later Content-Length fields are dropped.
            if (content_length_value(value(f)) != static_cast<long long>(body.size())) {
                out.append(name(f)).append(": ").append(std::to_string(body.size())).append("\r\n");
                continue;
            }
        }
        // Fields already ending in CRLF with no LF-only line inside are copied byte for byte; the
        // others get their bare LFs widened and a CRLF appended.
        if (f.eol == 2 && !f.bare_lf) {
            out.append(view(f, true));
            continue;
        }
        appendText(out, f);
        out.append("\r\n");
    }
    // A message without Content-Length gets one, so exactly one is always written.
    if (!length)
        out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    out.append("\r\n");
    out.append(body);
}

size_t WireText::printedSize() const
{
    const size_t body = this->body().size();
    // For a 120-byte body: 3 digits plus 4 gives 7, so an added "Content-Length: 120\r\n" counts
    // 14 + 7 = 21 bytes.
    const size_t length_field = std::to_string(body).size() + 4;  // ": " digits CRLF
    size_t size = view(start, false).size() + 2 + 2 + body;       // start line, blank line, body
    bool length = false;
    for (const auto& f : fields) {
        if (f.kind == header_kind_t::content_length) {
            if (length)
                continue;
            length = true;
            if (content_length_value(value(f)) != static_cast<long long>(body)) {
                size += f.name_len + length_field;
                continue;
            }
        }
        if (f.eol == 2 && !f.bare_lf) {
            size += f.len;
            continue;
        }
        std::string_view t = text(f);
        size += t.size() + 2;
        if (f.bare_lf)  // each gets its CR
            for (size_t i = 0; i < t.size(); ++i)
                size += t[i] == '\n' && (i == 0 || t[i - 1] != '\r');
    }
    if (!length)
        size += sizeof "Content-Length" - 1 + length_field;
    return size;
}

std::vector<list_element_t> list_elements(std::string_view v, size_t most)
{
    std::vector<list_element_t> out;
    auto push = [&out, v](size_t b, size_t e) {
        while (b < e && lws_char(v[b]))
            ++b;
        while (e > b && lws_char(v[e - 1]))
            --e;
        if (b < e)
            out.push_back({b, e});
    };
    // A value with no comma is one trimmed element; a blank value gives none.
    if (!memchr(v.data(), ',', v.size())) {
        push(0, v.size());  // one element, as nearly every Via and Route is
        return out;
    }
    // only quotes, escapes in them, angle brackets and commas matter
    static const struct special_t {
        bool in[256] = {};
        constexpr special_t()
        {
            for (char c : {'"', '\\', '<', '>', ','})
                in[static_cast<unsigned char>(c)] = true;
        }
    } special;
    size_t begin = 0;
    bool quoted = false;
    int angle = 0;
    const char* const b = v.data();
    const char* const e = b + v.size();
    for (const char* p = b; p < e; ++p) {
        char c = *p;
        if (!special.in[static_cast<unsigned char>(c)])
            continue;
        if (quoted) {
            if (c == '\\')
                ++p;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            // A quote opens a quoted string only outside angle brackets, where it is not the URI's
            // own character.
            quoted = angle == 0;
        } else if (c == '<') {
            ++angle;
        } else if (c == '>') {
            // A '>' without a matching '<' leaves the depth at zero.
            angle -= angle > 0;
        } else if (c == ',' && angle == 0) {
            // Only commas outside quotes and brackets split: `"B, C" <sip:b;x=1,2>, <sip:c>` gives
            // two elements. Each is trimmed and empty ones dropped, so "a,,b" also gives two.
            push(begin, static_cast<size_t>(p - b));
            begin = static_cast<size_t>(p - b) + 1;
            // Once most elements are taken, the rest of the value is dropped, not joined to the
            // last element.
            if (out.size() >= most)
                return out;
        }
    }
    // The text after the last comma is the final element, when room remains.
    if (out.size() < most)
        push(begin, v.size());
    return out;
}

}  // namespace sipcore
