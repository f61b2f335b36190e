// Texts coded as their differences from a reference text they resemble.
// Responses kept for retransmissions mostly repeat one another (the same
// header names, addresses and layout; other tags, branches and Call-IDs of
// the same length): against one of them as reference, one such text codes
// to a fifth of its size or less.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sipcore {

class TextDelta {
public:
    // Longer references are cut: the code's offsets have 16 bits.
    static constexpr size_t max_reference = 65535;

    explicit TextDelta(std::string_view reference);

    // Appends text's code to out. Any text codes, the worse the less it
    // resembles the reference; at most one byte in 128 longer than text.
    void encode(std::string_view text, std::string* out) const;
    // Appends the text a code of encode stands for to out; false (out as it
    // was) for anything encode did not make against this reference.
    bool decode(std::string_view code, std::string* out) const;

    std::string_view reference() const { return ref; }

private:
    static constexpr int hash_bits = 11;
    static uint32_t hash(const char* p);

    std::string ref;
    // Where each 4-byte run first appears in the reference, plus one; 0: nowhere.
    std::vector<uint16_t> first;
};

}  // namespace sipcore
