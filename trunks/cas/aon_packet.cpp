#include "trunks/cas/aon_packet.h"

#include <cctype>

#include "channel/channel_tones.h"
#include "trunks/cas/trunk_call.h"

namespace {

constexpr size_t AON_MIN_RAW = 11;
constexpr int AON_PERIOD = 9;
constexpr int AON_DIGITS = 7;

bool aon_digit(char c) { return isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool AonCollector::add(int n, uint32_t stamp)
{
    if (raw.empty())
        first = stamp;
    else if (stamp - last >= GAP_TICKS)
        raw += '-';
    char c = msp_dtmf_char(n);
    raw += c ? c : '?';
    last = stamp;
    return stamp - first <= WINDOW_TICKS;
}

void aon_decode(const std::string& raw, std::string* number, std::string* category)
{
    number->clear();
    category->clear();
    if (raw.size() < AON_MIN_RAW)
        return;
    // The first character may be the tail of a signal caught late: never used.
    int lastStart = -1;
    for (size_t i = 1; i < raw.size(); i++) {
        char c = raw[i];
        if (c == 'b') {
            if (lastStart >= 0 && static_cast<int>(i) - lastStart <= 8)
                return;
            lastStart = static_cast<int>(i);
            continue;
        }
        if (i >= 2 && c == raw[i - 1])
            return;
        if (c == 'c') {
            // The window closed just after a repetition code: like a first
            // signal caught late, the cut tail is never used.
            if (i + 1 == raw.size())
                break;
            c = raw[i + 1];
        }
        if (!aon_digit(c))
            return;
    }
    if (raw[1] != raw[10] || lastStart < 0)
        return;

    // Backwards from the start: the number's digits in order, then the category.
    std::string taken;
    int p = lastStart;
    for (int k = 0; k <= AON_DIGITS; k++) {
        if (--p == 0)
            p = AON_PERIOD;
        char c = raw[static_cast<size_t>(p)];
        if (c == 'c')
            c = raw[static_cast<size_t>(p) + 1];
        taken += c;
    }
    *number = taken.substr(0, AON_DIGITS);
    *category = taken.substr(AON_DIGITS);
}

std::string aon_number(const std::string& callerNumber, const std::string& fill)
{
    std::string digits = trunk_digits_only(callerNumber);
    if (digits.size() > AON_DIGITS)
        return digits.substr(digits.size() - AON_DIGITS);
    return fill.substr(0, AON_DIGITS - digits.size()) + digits;
}

std::string aon_category(const std::string& cpc, const std::string& fallback)
{
    return cpc.size() == 1 && aon_digit(cpc[0]) ? cpc : fallback;
}
