// The texts of one stored record in a single block, each after its length
// (one byte up to 127): a record with a few short texts costs one allocation
// instead of a 32-byte string, and often a block, for each. Made once and
// read many times; a change makes a new block.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace sipproxy {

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

private:
    size_t bytes() const;
    std::unique_ptr<char[]> block;  // null while every text is empty and the list too
};

}  // namespace sipproxy
