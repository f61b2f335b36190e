// The calling party's category and number that the decadic trunks ("1IND",
// "R1.5") exchange as automatic number identification: a cyclic packet of
// 2-of-6 MF signals. The receiving side collects the signals the media
// processor detects and decodes the packet; the sending side prepares the
// seven digits and the category the tone engine plays.
//
// Received signals become characters: 0-9 "0"-"9", 10 "*", 11 "#", 12-15
// "a"-"d". "b" begins a packet, "c" stands for the character after it, and
// "-" marks a gap between signals.
#pragma once

#include <cstdint>
#include <string>

// The signals of one request, with the time stamps of the media processor
// (8 per millisecond).
struct AonCollector {
    std::string raw;
    uint32_t first = 0;   // stamp of the first signal
    uint32_t last = 0;    // stamp of the last one

    // A gap of this many ticks or more between two signals is marked "-".
    static constexpr uint32_t GAP_TICKS = 480;
    // Signals are taken for this many ticks after the first one.
    static constexpr uint32_t WINDOW_TICKS = 9000;

    void clear() { raw.clear(); }
    // Adds signal n (0-15; "?" for any other) stamped stamp; false once the
    // stamp lies beyond the window, when the packet is to be decoded at once.
    bool add(int n, uint32_t stamp);
};

// Decodes a collected packet: the seven digits of the calling number into
// *number and its category into *category, both empty when the packet fails
// its checks (too short, equal neighbours, a start closer than a period,
// anything but digits between the starts, no period of 9).
void aon_decode(const std::string& raw, std::string* number, std::string* category);

// The seven digits sent for a caller's number: its last seven decimal
// digits, or, with fewer, as many leading characters of fill as make seven.
std::string aon_number(const std::string& callerNumber, const std::string& fill);
// The category sent: the call's when it is one decimal digit, else fallback.
std::string aon_category(const std::string& cpc, const std::string& fallback);
