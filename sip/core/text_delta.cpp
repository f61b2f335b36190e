#include "sip/core/text_delta.h"

#include <algorithm>
#include <cstring>

namespace sipcore {

// The code is a run of pieces, each starting with one byte b:
//   b < 0x80:  b + 1 bytes of the text follow as they are;
//   b >= 0x80: (b & 0x7f) + 4 bytes of the reference, from the offset in
//              the next two bytes (low byte first).
namespace {

constexpr size_t min_copy = 4;
constexpr size_t max_copy = 0x7f + min_copy;
constexpr size_t max_literal = 0x80;

}  // namespace

namespace {

uint32_t load4(const char* p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// How many bytes a and b have alike from the start, at most n.
size_t alike(const char* a, const char* b, size_t n)
{
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        uint64_t x, y;
        memcpy(&x, a + k, 8);
        memcpy(&y, b + k, 8);
        if (x != y)
            return k + size_t(__builtin_ctzll(x ^ y) / 8);
    }
    while (k < n && a[k] == b[k])
        ++k;
    return k;
}

}  // namespace

uint32_t TextDelta::hash(const char* p) { return (load4(p) * 2654435761u) >> (32 - hash_bits); }

TextDelta::TextDelta(std::string_view reference)
    : ref(reference.substr(0, max_reference)), first(size_t(1) << hash_bits, 0)
{
    for (size_t i = 0; i + min_copy <= ref.size(); ++i) {
        uint16_t& f = first[hash(ref.data() + i)];
        if (!f)
            f = uint16_t(i + 1);
    }
}

void TextDelta::encode(std::string_view text, std::string* out) const
{
    const char* t = text.data();
    size_t n = text.size();
    size_t literal = 0;  // first byte not coded yet
    auto flush = [&](size_t end) {
        while (literal < end) {
            size_t k = std::min(end - literal, max_literal);
            out->push_back(char(k - 1));
            out->append(t + literal, k);
            literal += k;
        }
    };
    // Texts alike differ mostly in fields of the same length: after a copy,
    // the reference's next match is most likely as far on as the text's.
    size_t text_end = 0, ref_end = 0;
    bool copied = false;
    size_t i = 0;
    while (i + min_copy <= n) {
        uint32_t here = load4(t + i);
        size_t m = SIZE_MAX;
        if (copied) {
            size_t c = ref_end + (i - text_end);
            if (c + min_copy <= ref.size() && load4(ref.data() + c) == here)
                m = c;
        }
        if (m == SIZE_MAX) {
            size_t f = first[hash(t + i)];
            if (f && load4(ref.data() + f - 1) == here)
                m = f - 1;
        }
        if (m == SIZE_MAX) {
            ++i;
            continue;
        }
        size_t len = min_copy + alike(ref.data() + m + min_copy, t + i + min_copy,
                                      std::min(n - i, ref.size() - m) - min_copy);
        flush(i);
        for (size_t at = m, left = len; left;) {
            size_t k = std::min(left, max_copy);
            if (left > k && left - k < min_copy)
                k = left - min_copy;
            out->push_back(char(0x80 | (k - min_copy)));
            out->push_back(char(at & 0xff));
            out->push_back(char(at >> 8));
            at += k;
            left -= k;
        }
        i += len;
        literal = i;
        text_end = i;
        ref_end = m + len;
        copied = true;
    }
    flush(n);
}

bool TextDelta::decode(std::string_view code, std::string* out) const
{
    size_t start = out->size();
    for (size_t i = 0; i < code.size();) {
        auto b = uint8_t(code[i++]);
        size_t k = b < 0x80 ? size_t(b) + 1 : size_t(b & 0x7f) + min_copy;
        if (b < 0x80) {
            if (code.size() - i < k)
                break;
            out->append(code.data() + i, k);
            i += k;
        } else {
            if (code.size() - i < 2)
                break;
            size_t at = uint8_t(code[i]) | size_t(uint8_t(code[i + 1])) << 8;
            i += 2;
            if (at > ref.size() || ref.size() - at < k)
                break;
            out->append(ref.data() + at, k);
        }
        if (i == code.size())
            return true;
    }
    if (code.empty())
        return true;
    out->resize(start);
    return false;
}

}  // namespace sipcore
