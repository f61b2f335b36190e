// A small element tree for the registration-sync messages and the saved
// registration records, parsed with expat. Character data is decoded once
// by the parser; attributes are not kept (nothing reads them).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sipproxy {

struct XmlElement {
    std::string tag;
    // The decoded character data of an element without child elements.
    std::string value;
    bool has_value = false;
    std::vector<XmlElement> children;

    // Tag comparison without regard to case, as the records' readers do.
    bool is(const char* name) const;
};

class XmlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Deeper documents are refused: peer text must not exhaust the stack.
constexpr int xml_max_depth = 16;

// One well-formed element (a document type declaration is refused);
// throws XmlError otherwise. Values are the bytes that were encoded.
XmlElement xml_parse(const std::string& text);

// The same tree as xml_parse for a document of plain elements (no
// attributes, comments, declarations or entities but the five and character
// references); false, out untouched, for anything else.
bool xml_parse_plain(const std::string& text, XmlElement* out);
// xml_parse through expat alone.
XmlElement xml_parse_expat(const std::string& text);
// What a text that is not well-formed holds before its first fault: the
// root with the children that were whole before it (a document cut short
// keeps every element it still has whole). The fault is given in error
// ("" when there is none); the root's tag is empty when no element began.
XmlElement xml_parse_prefix(const std::string& text, std::string* error);

// & < > ' " as their entities, CR as a character reference. Other control
// characters cannot be carried by XML: callers keep them out.
std::string xml_char_data_encode(std::string_view text);
// The same, appended to out.
void xml_char_data_append(std::string& out, std::string_view text);

// True when text holds a control character other than tab, LF and CR.
bool xml_has_control(const std::string& text);

}  // namespace sipproxy
