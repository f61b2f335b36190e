// A SIP message as its text: the start line, each header field as written
// (its name, its value with any continuation lines, its line end) and the
// body. A received message keeps the bytes it came in; an edit (a line set,
// a field added, removed or given a new value) is kept beside them, so that
// the text written out is what came in but for the edits. Messages made
// here are the same, with every line their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sipcore {

// The headers the stack reads, by name; compact forms are the same kind.
enum class header_kind_t : uint8_t {
    other,
    via,
    from,
    to,
    call_id,
    cseq,
    max_forwards,
    route,
    record_route,
    contact,
    content_length,
    content_type,
};

header_kind_t header_kind(std::string_view name);

class WireText {
public:
    struct field_t {
        uint32_t at = 0;    // first byte, in the received text or the own one
        uint32_t len = 0;   // with the line end that closes it
        uint32_t value = 0; // where the value starts, from at
        uint16_t name_len = 0;
        uint8_t eol = 0;    // the closing line end's length (2 CRLF, 1 LF)
        bool own = false;
        header_kind_t kind = header_kind_t::other;
        bool bare_lf = false;  // a line of it (continuations too) ends in LF alone
    };

    WireText() = default;

    // Cuts text (one message; a datagram may run on past its body) into its
    // lines. False, with why, for text that is no message or whose lines are
    // not header fields: no start line, a CR without LF or a line without
    // ':' among the headers, continuation lines before the first field, a
    // body shorter than Content-Length. What could be read is kept either
    // way: an answer to a malformed request is made from it.
    static bool scan(std::shared_ptr<const std::string> text, WireText* out, std::string* why = nullptr);

    // A message of our own, of its start line only.
    static WireText ofStartLine(std::string_view line);

    std::string_view startLine() const { return view(start, false); }
    // The received bytes scan took for the message: its start line to the
    // end of its body.
    std::string_view scanned() const;
    // How much of scanned() is the head, its empty line included.
    size_t headSize() const { return body_span.at - (start.len ? start.at : 0); }
    size_t count() const { return fields.size(); }
    const field_t& field(size_t i) const { return fields[i]; }
    // The whole field, without its line end; its name as written; its value
    // (blanks after ':' and at the end left out, continuation lines kept).
    std::string_view text(const field_t& f) const { return view(f, false); }
    // The same appended to out with each line end in it CRLF, as every line
    // we send ends.
    void appendText(std::string& out, const field_t& f) const;
    std::string_view name(const field_t& f) const { return view(f, false).substr(0, f.name_len); }
    std::string_view value(const field_t& f) const;
    std::string_view value(size_t i) const { return value(fields[i]); }
    // The first field of a kind (or of a name, compact forms included) from
    // index from on; -1 when there is none.
    int find(header_kind_t kind, size_t from = 0) const;
    int find(std::string_view name, size_t from = 0) const;
    std::string_view body() const { return view(body_span, false); }
    bool hasBody() const { return body_span.len > 0; }

    void setStartLine(std::string_view line);
    void erase(size_t i);
    // A field "name: value" before field pos (count() appends it).
    void insert(size_t pos, std::string_view name, std::string_view value);
    // Field i's value replaced, its name kept as written.
    void setValue(size_t i, std::string_view value);
    // Field i's text (name, ':', value) replaced whole; its line end is ours.
    void setText(size_t i, std::string_view text);
    // Field i of another message's text, before field pos of this one.
    void copy(const WireText& from, size_t i, size_t pos);
    void setBody(std::string_view body);

    // The message's text: every line as received or as edited, each ended
    // by CRLF, with a Content-Length that is the body's (the received field
    // where it already says so, a field of ours otherwise).
    void print(std::string& out) const;
    std::string print() const
    {
        std::string out;
        print(out);
        return out;
    }
    // The length print would give, without printing.
    size_t printedSize() const;

private:
    std::string_view view(const field_t& f, bool with_eol) const;
    void own(field_t& f, std::string_view name, std::string_view value);

    std::shared_ptr<const std::string> received;
    std::string mine;  // every edited line and our own fields, one after the other
    field_t start;     // the start line
    std::vector<field_t> fields;
    field_t body_span;
};

// text appended to out with every LF that has no CR before it as CRLF: a
// peer's lines ended by LF alone are read, and passed on as ours are written.
void append_crlf(std::string& out, std::string_view text);

// The elements of a comma list (Via, Route, Record-Route, Contact): where
// each starts and ends in the value, commas inside quotes and <...> apart;
// the first most of them.
struct list_element_t {
    size_t begin;
    size_t end;
};
std::vector<list_element_t> list_elements(std::string_view value, size_t most = SIZE_MAX);

}  // namespace sipcore
