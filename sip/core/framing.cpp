/*
 * Finds line ends, reads Content-Length values and walks a message head up to its empty line, so
 * that every reader frames a message the same way. read_head calls line_end for each line. It
 * gathers a Content-Length value across its continuation lines and hands each finished value to a
 * length_reader_t, which folds all of the head's Content-Length fields into one verdict.
 */
#include "sip/core/framing.h"

#include <cstring>

#include "sip/core/wire_text.h"

namespace sipcore {

size_t line_end(const char* b, size_t n, size_t at, size_t* content_end)
{
    const void* lf = memchr(b + at, '\n', n - at);
    // For "ab\r\ncd" from 0 the LF is at 3, so *content_end is 2 and the next line starts at 4. An
    // unended line keeps a final CR, since a CR is only stripped before an LF.
    size_t e = lf ? static_cast<size_t>(static_cast<const char*>(lf) - b) : n;
    *content_end = e > at && e < n && b[e - 1] == '\r' ? e - 1 : e;
    return e < n ? e + 1 : n;
}

long long content_length_value(std::string_view v)
{
    auto lws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!v.empty() && lws(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && lws(v.back()))
        v.remove_suffix(1);
    if (v.empty())
        return -1;
    // n saturates: once it reaches content_length_beyond (1 << 40) it stays there, so any number
    // of digits fits a long long. Below the guard, n * 10 + 9 still fits, and the final clamp
    // brings one overshoot back. "0005" reads 5, while "+5" and "" read -1.
    long long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return -1;
        // past the guard the digits still count for the grammar, not the value
        n = n >= content_length_beyond ? content_length_beyond : n * 10 + (c - '0');
    }
    return n > content_length_beyond ? content_length_beyond : n;
}

void length_reader_t::take(std::string_view field_value)
{
    long long v = content_length_value(field_value);
    // -2 sticks: a bad value, or one that differs from an earlier field, marks the head, while
    // equal repeats such as "5" then "05" keep 5.
    if (v < 0 || (value >= 0 && value != v))
        value = -2;
    else if (value != -2)
        value = v;
}

bool read_head(const char* b, size_t n, head_t* out)
{
    *out = head_t();
    size_t end = 0;
    size_t next = line_end(b, n, 0, &end);
    // The start line is skipped unread, but a buffer whose first line has no LF yet (or that is
    // empty) cannot hold a head.
    if (next == n && (n == 0 || b[n - 1] != '\n'))
        return false;
    // the value of the Content-Length field being read, continuation lines and all
    size_t value_at = 0, value_end = 0;
    bool in_length = false;
    length_reader_t length;
    auto take = [&] {
        if (!in_length)
            return;
        in_length = false;
        length.take(std::string_view(b + value_at, value_end - value_at));
        out->content_length = length.value;
    };
    // Each line is one of three things: the empty line that ends the head, a continuation that
    // lengthens the Content-Length value being gathered, or a new field, which first hands any
    // gathered value to the reader. A Content-Length name may have blanks before its colon.
    for (size_t at = next; at < n; at = next) {
        next = line_end(b, n, at, &end);
        if (next == n && b[n - 1] != '\n')
            return false;  // a line not yet ended
        if (end == at) {
            take();
            out->end = next;
            return true;
        }
        if (b[at] == ' ' || b[at] == '\t') {
            if (in_length)
                value_end = end;
            continue;
        }
        take();
        size_t c = at;
        while (c < end && b[c] != ':' && b[c] != ' ' && b[c] != '\t')
            ++c;
        size_t name_end = c;
        while (c < end && (b[c] == ' ' || b[c] == '\t'))
            ++c;
        if (c < end && b[c] == ':' &&
            header_kind(std::string_view(b + at, name_end - at)) == header_kind_t::content_length) {
            in_length = true;
            value_at = c + 1;
            value_end = end;
        }
    }
    // n was reached on an ended line with no empty line yet, so more bytes are needed.
    return false;
}

}  // namespace sipcore
