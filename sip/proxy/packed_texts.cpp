/*
 * Builds and reads the single block of PackedTexts: the count of fixed texts, each text after its
 * length, then the list's count and texts. The block's size is not stored, so each reader walks it
 * from the front with get_length and get_text. bytes() repeats that walk to find the size, which
 * copying, comparison and raw() depend on.
 */
#include "sip/proxy/packed_texts.h"

#include <algorithm>
#include <cstring>

namespace sipproxy {

// The block: the number of fixed texts, each text, the number in the list, each of them.
PackedTexts::PackedTexts(std::span<const std::string_view> fixed, std::span<const std::string_view> list)
{
    size_t used = fixed.size();
    // For example, fixed {"a","",""} stores a count of 1, and at(2) still reads back empty through
    // the count check.
    while (used > 0 && fixed[used - 1].empty())
        --used;  // trailing empty texts read back as empty anyway
    // Nothing non-empty to keep, so block stays null and every reader returns empty.
    if (used == 0 && list.empty())
        return;
    // The exact size is summed first so one allocation holds everything. For example, fixed
    // {"abc"} with an empty list needs 1 + 1 + (1 + 3) = 6 bytes.
    size_t n = length_bytes(used) + length_bytes(list.size());
    for (size_t i = 0; i < used; ++i)
        n += length_bytes(fixed[i].size()) + fixed[i].size();
    for (auto t : list)
        n += length_bytes(t.size()) + t.size();
    // The bytes are left uninitialised; the writes below fill exactly the n bytes counted above.
    block = std::make_unique_for_overwrite<char[]>(n);
    char* out = put_length(block.get(), used);
    for (size_t i = 0; i < used; ++i)
        out = put_text(out, fixed[i]);
    out = put_length(out, list.size());
    for (auto t : list)
        out = put_text(out, t);
}

PackedTexts::PackedTexts(const PackedTexts& o)
{
    // A source without a block reports 0 bytes, so the copy keeps a null block too.
    if (size_t n = o.bytes()) {
        block = std::make_unique<char[]>(n);
        std::memcpy(block.get(), o.block.get(), n);
    }
}

PackedTexts& PackedTexts::operator=(const PackedTexts& o)
{
    // Copies into a temporary and moves it in, so an exception in the copy leaves this object
    // unchanged.
    if (this != &o)
        *this = PackedTexts(o);
    return *this;
}

PackedTexts PackedTexts::fromRaw(std::string_view bytes)
{
    PackedTexts t;
    if (!bytes.empty()) {
        // The bytes are taken as they are and must already follow the block layout, as raw()
        // returns it.
        t.block = std::make_unique_for_overwrite<char[]>(bytes.size());
        std::memcpy(t.block.get(), bytes.data(), bytes.size());
    }
    return t;
}

size_t PackedTexts::bytes() const
{
    if (!block)
        return 0;
    const char* p = block.get();
    // Skips every fixed text and every list text; the distance walked is the block's size.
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
    // An index past the stored count reads as empty, which covers trailing empty texts dropped at
    // construction.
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

void PackedTexts::fixed(std::string_view* out, size_t n) const
{
    size_t given = 0;
    if (block) {
        const char* p = block.get();
        given = std::min(get_length(p), n);
        for (size_t i = 0; i < given; ++i)
            out[i] = get_text(p);
    }
    for (size_t i = given; i < n; ++i)
        out[i] = {};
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
    // Compares bytes, not texts. Since trailing empty fixed texts are dropped, {"a",""} equals
    // {"a"}. With no bytes, memcmp is skipped, so null blocks are never passed to it.
    return n == o.bytes() && (n == 0 || std::memcmp(block.get(), o.block.get(), n) == 0);
}

}  // namespace sipproxy
