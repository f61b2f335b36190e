#include "sip/proxy/packed_texts.h"

#include <cstring>
#include <string>

namespace sipproxy {

namespace {

// A length in 7-bit groups, the lowest first, each but the last with its
// high bit set.
void put_length(std::string& out, size_t n)
{
    while (n >= 0x80) {
        out += static_cast<char>((n & 0x7f) | 0x80);
        n >>= 7;
    }
    out += static_cast<char>(n);
}

size_t get_length(const char*& p)
{
    size_t n = 0;
    for (int shift = 0;; shift += 7) {
        auto b = static_cast<unsigned char>(*p++);
        n |= static_cast<size_t>(b & 0x7f) << shift;
        if (!(b & 0x80))
            return n;
    }
}

std::string_view get_text(const char*& p)
{
    size_t n = get_length(p);
    std::string_view text(p, n);
    p += n;
    return text;
}

}  // namespace

// The block: the number of fixed texts, each text, the number in the list, each of them.
PackedTexts::PackedTexts(const std::vector<std::string_view>& fixed, const std::vector<std::string_view>& list)
{
    size_t used = fixed.size();
    while (used > 0 && fixed[used - 1].empty())
        --used;  // trailing empty texts read back as empty anyway
    if (used == 0 && list.empty())
        return;
    std::string out;
    put_length(out, used);
    for (size_t i = 0; i < used; ++i) {
        put_length(out, fixed[i].size());
        out.append(fixed[i]);
    }
    put_length(out, list.size());
    for (auto t : list) {
        put_length(out, t.size());
        out.append(t);
    }
    block = std::make_unique<char[]>(out.size());
    std::memcpy(block.get(), out.data(), out.size());
}

PackedTexts::PackedTexts(const PackedTexts& o)
{
    if (size_t n = o.bytes()) {
        block = std::make_unique<char[]>(n);
        std::memcpy(block.get(), o.block.get(), n);
    }
}

PackedTexts& PackedTexts::operator=(const PackedTexts& o)
{
    if (this != &o)
        *this = PackedTexts(o);
    return *this;
}

size_t PackedTexts::bytes() const
{
    if (!block)
        return 0;
    const char* p = block.get();
    for (size_t i = 0, n = get_length(p); i < n; ++i)
        get_text(p);
    for (size_t i = 0, n = get_length(p); i < n; ++i)
        get_text(p);
    return static_cast<size_t>(p - block.get());
}

std::string_view PackedTexts::at(size_t i) const
{
    if (!block)
        return {};
    const char* p = block.get();
    size_t n = get_length(p);
    if (i >= n)
        return {};
    for (size_t k = 0; k < i; ++k)
        get_text(p);
    return get_text(p);
}

std::vector<std::string_view> PackedTexts::fixed() const
{
    std::vector<std::string_view> out;
    if (!block)
        return out;
    const char* p = block.get();
    for (size_t i = 0, n = get_length(p); i < n; ++i)
        out.push_back(get_text(p));
    return out;
}

std::vector<std::string_view> PackedTexts::list() const
{
    std::vector<std::string_view> out;
    if (!block)
        return out;
    const char* p = block.get();
    for (size_t i = 0, n = get_length(p); i < n; ++i)
        get_text(p);
    for (size_t i = 0, n = get_length(p); i < n; ++i)
        out.push_back(get_text(p));
    return out;
}

bool PackedTexts::operator==(const PackedTexts& o) const
{
    size_t n = bytes();
    return n == o.bytes() && (n == 0 || std::memcmp(block.get(), o.block.get(), n) == 0);
}

}  // namespace sipproxy
