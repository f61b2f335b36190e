// The texts of one stored record in a single block, each after its length
// (one byte up to 127): a record with a few short texts costs one allocation
// instead of a 32-byte string, and often a block, for each. Made once and
// read many times; a change makes a new block.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace sipproxy {

// A length in 7-bit groups, the lowest first, each but the last with its high
// bit set: the bytes it takes, writing it (returns the end), reading it (p
// moves past it).
inline size_t length_bytes(size_t n)
{
    size_t b = 1;
    for (; n >= 0x80; n >>= 7)
        ++b;
    return b;
}

inline char* put_length(char* out, size_t n)
{
    while (n >= 0x80) {
        *out++ = static_cast<char>((n & 0x7f) | 0x80);
        n >>= 7;
    }
    *out++ = static_cast<char>(n);
    return out;
}

inline size_t get_length(const char*& p)
{
    size_t n = 0;
    for (int shift = 0;; shift += 7) {
        auto b = static_cast<unsigned char>(*p++);
        n |= static_cast<size_t>(b & 0x7f) << shift;
        if (!(b & 0x80))
            return n;
    }
}

// A text after its length: writing it (returns the end), reading it (p moves past it).
inline char* put_text(char* out, std::string_view text)
{
    out = put_length(out, text.size());
    if (!text.empty())  // an empty view may have no data pointer
        std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

inline std::string_view get_text(const char*& p)
{
    size_t n = get_length(p);
    std::string_view text(p, n);
    p += n;
    return text;
}

class PackedTexts {
public:
    PackedTexts() = default;
    // fixed: the record's texts in their order; list: a list of any length after them.
    PackedTexts(std::span<const std::string_view> fixed, std::span<const std::string_view> list);
    PackedTexts(const PackedTexts& o);
    PackedTexts& operator=(const PackedTexts& o);
    PackedTexts(PackedTexts&&) noexcept = default;
    PackedTexts& operator=(PackedTexts&&) noexcept = default;

    // Fixed text i; empty beyond those given.
    std::string_view at(size_t i) const;
    std::vector<std::string_view> fixed() const;
    // The first n fixed texts into out (empty ones beyond those given), without allocating.
    void fixed(std::string_view* out, size_t n) const;
    std::vector<std::string_view> list() const;
    // Same texts in the same places.
    bool operator==(const PackedTexts& o) const;

    // The block's bytes (none while it has none), and texts made from such bytes.
    std::string_view raw() const { return {block.get(), bytes()}; }
    static PackedTexts fromRaw(std::string_view bytes);

private:
    size_t bytes() const;
    std::unique_ptr<char[]> block;  // null while every text is empty and the list too
};

}  // namespace sipproxy
