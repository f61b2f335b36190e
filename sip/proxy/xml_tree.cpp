/*
 * Builds an XmlElement tree from a document in one of two ways and encodes text so that it reads
 * back as the same bytes. xml_parse first tries xml_parse_plain, a hand-written reader for bare
 * elements, the five entities and small character references, and on any refusal runs expat
 * through expat_run. Both readers keep text only in elements without children and refuse nesting
 * deeper than xml_max_depth. The expat callbacks share a parse_state_t: the root, a stack of open
 * elements, and the first error, which also stops the parser.
 */
#include "sip/proxy/xml_tree.h"

#include <expat.h>
#include <strings.h>

#include <array>
#include <cstring>
#include <memory>

namespace sipproxy {

bool XmlElement::is(const char* name) const
{
    // The length check settles unequal lengths before the case-insensitive comparison.
    return tag.size() == strlen(name) && strcasecmp(tag.c_str(), name) == 0;
}

namespace {

struct parse_state_t {
    XML_Parser parser;
    XmlElement root;
    // Open elements from the root down; each is the root or its parent's last child, and only the
    // top one gains children, so no reallocation of a children vector moves an element held here.
    std::vector<XmlElement*> open;
    bool seen_root = false;
    // The first failure only; empty while parsing goes well.
    std::string error;
};

void fail(parse_state_t* s, const std::string& why)
{
    if (s->error.empty())
        s->error = why;
    // Stopping without resume makes XML_Parse fail, and expat_run does not let that overwrite this
    // message.
    XML_StopParser(s->parser, XML_FALSE);
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**)
{
    auto* s = static_cast<parse_state_t*>(data);
    // After a failure further elements are ignored.
    if (!s->error.empty())
        return;
    if (s->open.empty()) {
        s->seen_root = true;
        s->root.tag = name;
        s->open.push_back(&s->root);
        return;
    }
    // The root counts as the first level, so 16 levels are accepted and a 17th fails.
    if (static_cast<int>(s->open.size()) >= xml_max_depth) {
        fail(s, "elements nested too deeply");
        return;
    }
    XmlElement* parent = s->open.back();
    // An element that gains a child drops its text so far, keeping values to childless elements.
    parent->value.clear();
    parent->has_value = false;
    parent->children.emplace_back();
    parent->children.back().tag = name;
    s->open.push_back(&parent->children.back());
}

void XMLCALL on_end(void* data, const XML_Char*)
{
    auto* s = static_cast<parse_state_t*>(data);
    if (!s->open.empty())
        s->open.pop_back();
}

void XMLCALL on_text(void* data, const XML_Char* text, int len)
{
    auto* s = static_cast<parse_state_t*>(data);
    if (s->open.empty() || len <= 0)
        return;
    XmlElement* e = s->open.back();
    if (!e->children.empty())
        return;  // text between child elements is layout
    // Expat hands over UTF-8: code points below 256 become their byte again.
    for (int i = 0; i < len; ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        // Example: byte 0xE9 read as Latin-1 arrives as C3 A9, and (3 << 6) | 0x29 gives 0xE9
        // again; lead bytes C2 and C3 cover code points 0x80 to 0xFF.
        if ((b == 0xC2 || b == 0xC3) && i + 1 < len) {
            e->value += static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
            ++i;
        } else {
            e->value += static_cast<char>(b);
        }
    }
    // Set only when some text arrived, so <a></a> keeps has_value false.
    e->has_value = true;
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int)
{
    // With parameter entity parsing also off, no declaration can define entities for the document.
    fail(static_cast<parse_state_t*>(data), "document type declarations are not accepted");
}

// Names are ASCII letters, digits, '_', '-' and '.'; any other name, such as one with a colon,
// sends the document to expat.
bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A character reference's byte, or -1 for one left to expat.
int char_reference(const std::string& t, size_t& i)
{
    // On entry i is at '&'; it moves past ';' only on success, so a refusal leaves i unchanged.
    size_t at = i + 2;  // past "&#"
    int base = 10;
    // Only a lower-case x marks hexadecimal here; "&#X" is refused and left to expat.
    if (at < t.size() && t[at] == 'x') {
        base = 16;
        ++at;
    }
    int v = 0;
    size_t digits = 0;
    for (; at < t.size() && t[at] != ';'; ++at, ++digits) {
        char c = t[at];
        int d = c >= '0' && c <= '9' ? c - '0'
                : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                      : -1;
        // A fifth digit refuses the reference, which also keeps v within 0xFFFF.
        if (d < 0 || digits >= 4)
            return -1;
        v = v * base + d;
    }
    // Example: "&#233;" gives 233 and "&#x41;" gives 65; "&#256;", "&#;" and "&#1;" give -1.
    if (at >= t.size() || digits == 0 || v > 255 || (v < 0x20 && v != '\t' && v != '\n' && v != '\r'))
        return -1;
    i = at + 1;
    return v;
}

}  // namespace

bool xml_parse_plain(const std::string& t, XmlElement* out)
{
    size_t i = 0, n = t.size();
    // An XML declaration or comment after the blanks fails name_at and goes to expat.
    while (i < n && blank(t[i]))
        ++i;
    std::vector<XmlElement*> open;
    XmlElement root;
    auto name_at = [&](size_t& at) -> bool {
        if (at >= n || !name_start(t[at]))
            return false;
        while (at < n && name_char(t[at]))
            ++at;
        // The name must end the tag at once: attributes or spaces before '>' refuse the plain
        // reading.
        return at < n && t[at] == '>';
    };
    while (i < n) {
        if (t[i] == '<') {
            if (i + 1 < n && t[i + 1] == '/') {
                size_t from = i + 2, at = from;
                // The closing tag must repeat the open tag byte for byte, case included.
                if (open.empty() || !name_at(at) || t.compare(from, at - from, open.back()->tag) != 0 ||
                    open.back()->tag.size() != at - from)
                    return false;
                open.pop_back();
                i = at + 1;
                // The document ends with the root; only blanks may follow.
                if (open.empty())
                    break;
                continue;
            }
            size_t from = i + 1, at = from;
            if (!name_at(at))
                return false;
            if (open.empty()) {
                if (!root.tag.empty())
                    return false;
                root.tag.assign(t, from, at - from);
                open.push_back(&root);
            } else {
                if (static_cast<int>(open.size()) >= xml_max_depth)
                    return false;
                XmlElement* parent = open.back();
                parent->value.clear();
                parent->has_value = false;
                parent->children.emplace_back();
                parent->children.back().tag.assign(t, from, at - from);
                open.push_back(&parent->children.back());
            }
            i = at + 1;
            continue;
        }
        // Text outside the root refuses the document.
        if (open.empty())
            return false;
        XmlElement* e = open.back();
        bool keep = e->children.empty();  // text between child elements is layout
        // a run of characters that stand for themselves, taken at once (line
        // ends too where the text is layout)
        static const auto stops = [] {
            // Row 1, for kept text, also stops at CR so it can become LF; layout text drops CR
            // with the rest. Bytes from 0x80 up are not stops and are kept as they are, as the
            // expat path gives them back.
            std::array<std::array<bool, 256>, 2> r{};
            for (int keeping = 0; keeping < 2; ++keeping)
                for (int b = 0; b < 256; ++b)
                    r[keeping][b] = b == '<' || b == '&' || b == ']' || (keeping && b == '\r') ||
                                    (b < 0x20 && b != '\t' && b != '\n' && b != '\r');
            return r;
        }();
        const auto& stop = stops[keep];
        size_t run = i;
        while (run < n && !stop[static_cast<unsigned char>(t[run])])
            ++run;
        if (run > i) {
            if (keep) {
                e->value.append(t, i, run - i);
                e->has_value = true;
            }
            i = run;
            continue;
        }
        char c = t[i];
        // Anything but the five entities and an accepted character reference, such as "&nbsp;",
        // refuses the plain reading and leaves it to expat.
        if (c == '&') {
            int v;
            if (t.compare(i, 5, "&amp;") == 0)
                v = '&', i += 5;
            else if (t.compare(i, 4, "&lt;") == 0)
                v = '<', i += 4;
            else if (t.compare(i, 4, "&gt;") == 0)
                v = '>', i += 4;
            else if (t.compare(i, 6, "&apos;") == 0)
                v = '\'', i += 6;
            else if (t.compare(i, 6, "&quot;") == 0)
                v = '"', i += 6;
            else if (t.compare(i, 2, "&#") == 0 && (v = char_reference(t, i)) >= 0)
                ;
            else
                return false;
            if (keep) {
                e->value += static_cast<char>(v);
                e->has_value = true;
            }
            continue;
        }
        auto b = static_cast<unsigned char>(c);
        // Control bytes and "]]>" may not stand in character data; a lone ']' is taken as text.
        if ((b < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c == ']' && t.compare(i, 3, "]]>") == 0))
            return false;
        ++i;
        if (c == '\r') {  // line ends read as LF
            c = '\n';
            if (i < n && t[i] == '\n')
                ++i;
        }
        if (keep) {
            e->value += c;
            e->has_value = true;
        }
    }
    // An unclosed element, or no element at all, refuses the document.
    if (!open.empty() || root.tag.empty())
        return false;
    while (i < n && blank(t[i]))
        ++i;
    if (i != n)
        return false;
    *out = std::move(root);
    return true;
}

XmlElement xml_parse(const std::string& text)
{
    // The records' writers use plain elements and the five entities: read
    // those directly, and leave everything else to expat.
    XmlElement plain;
    if (xml_parse_plain(text, &plain))
        return plain;
    return xml_parse_expat(text);
}

namespace {

// Runs expat over text into s; s.error says what went wrong, if anything.
void expat_run(const std::string& text, parse_state_t& s)
{
    // Read as Latin-1 unless the text declares otherwise, and turned back into
    // the same bytes below: every byte a record was given comes back as it
    // was, whether or not it is UTF-8.
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> p(XML_ParserCreate("ISO-8859-1"), XML_ParserFree);
    if (!p) {
        s.error = "out of memory";
        return;
    }
    // XML_Parse takes the length as an int, so a longer text cannot be passed in one call.
    if (text.size() > static_cast<size_t>(INT32_MAX)) {
        s.error = "document too large";
        return;
    }
    s.parser = p.get();
    XML_SetUserData(p.get(), &s);
    XML_SetElementHandler(p.get(), on_start, on_end);
    XML_SetCharacterDataHandler(p.get(), on_text);
    XML_SetStartDoctypeDeclHandler(p.get(), on_doctype);
    XML_SetParamEntityParsing(p.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    // The whole text goes in at once as the final piece.
    XML_Status st = XML_Parse(p.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
    // A message already set by a handler wins over expat's own error for the stop.
    if (s.error.empty() && st != XML_STATUS_OK)
        s.error = std::string(XML_ErrorString(XML_GetErrorCode(p.get()))) + " at line " +
                  std::to_string(XML_GetCurrentLineNumber(p.get()));
    if (s.error.empty() && !s.seen_root)
        s.error = "no element";
    // The parser is freed on return, so its handle is not left in s.
    s.parser = nullptr;
}

}  // namespace

XmlElement xml_parse_expat(const std::string& text)
{
    parse_state_t s;
    expat_run(text, s);
    if (!s.error.empty())
        throw XmlError(s.error);
    return std::move(s.root);
}

XmlElement xml_parse_prefix(const std::string& text, std::string* error)
{
    parse_state_t s;
    // Example: for "<r><a>1</a><b>2" cut short, r and b are open, so b is dropped and r keeps a;
    // with only the root open, every child is whole and all stay.
    expat_run(text, s);
    *error = s.error;
    // the root's child open at the fault is not whole
    if (!s.error.empty() && s.open.size() >= 2)
        s.root.children.pop_back();
    return std::move(s.root);
}

void xml_char_data_append(std::string& out, std::string_view text)
{
    // a byte table: find_first_of looks for each character in the set in turn
    static const auto special = [] {
        std::array<bool, 256> r{};
        for (unsigned char c : std::string_view("&<>'\"\r"))
            r[c] = true;
        return r;
    }();
    // Example: "a&b" and a CR become "a&amp;b&#13;", which the plain reader turns back into the
    // same bytes.
    size_t i = 0, n = text.size();
    while (i < n) {
        size_t run = i;
        while (run < n && !special[static_cast<unsigned char>(text[run])])
            ++run;
        // Copies the run of ordinary bytes up to the next special one in one append.
        out.append(text, i, run - i);
        if (run == n)
            break;
        switch (text[run]) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        default: out += "&#13;"; break;  // CR: a raw one would be read back as LF
        }
        i = run + 1;
    }
}

std::string xml_char_data_encode(std::string_view text)
{
    std::string out;
    // The input size is a lower bound for the output.
    out.reserve(text.size());
    xml_char_data_append(out, text);
    return out;
}

bool xml_has_control(const std::string& text)
{
    // These are the bytes the plain reader refuses in character data, so a caller can keep them
    // out before encoding.
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r')
            return true;
    }
    return false;
}

}  // namespace sipproxy
