// How a SIP message is framed, read in one place for every reader of it
// (the intake's grammar check, the wire text, the stream framer), so that
// no two of them take one message for two different ones: where a line
// ends, where the head ends, what Content-Length says.
#pragma once

#include <cstddef>
#include <string_view>

namespace sipcore {

// A line starting at at ends at the next LF, with the CR before it if there
// is one: *content_end is where its text ends, the result where the next
// line starts (n when no LF follows).
size_t line_end(const char* b, size_t n, size_t at, size_t* content_end);

// Content-Length's value (linear white space around it): 1*DIGIT, leading
// zeros and all; a number past what any message holds reads as
// content_length_beyond. -1 when it is no number.
constexpr long long content_length_beyond = 1LL << 40;
long long content_length_value(std::string_view value);

// The Content-Length fields of one head, taken in order: -1 while there is
// none, -2 once one is no number or two say different lengths.
struct length_reader_t {
    long long value = -1;
    void take(std::string_view field_value);
};

struct head_t {
    size_t end = 0;                // after the empty line
    long long content_length = -1;  // -1 absent, -2 not a number or two values
};

// The head of the message whose start line begins at b: false while no
// empty line ends it within n bytes.
bool read_head(const char* b, size_t n, head_t* out);

}  // namespace sipcore
