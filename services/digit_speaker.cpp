/*
 * Splits a number into spoken groups from the left and turns each group into the path of its digit
 * file.
 */
#include "services/digit_speaker.h"

#include <cctype>

void DigitSpeaker::start(const std::string& number, std::string prefix_, std::string suffix_, bool feminine_)
{
    digits.clear();
    for (char c : number)
        if (std::isdigit(static_cast<unsigned char>(c)))
            digits += c;
    prefix = std::move(prefix_);
    suffix = std::move(suffix_);
    feminine = feminine_;
}

std::string DigitSpeaker::next()
{
    if (digits.empty())
        return "";
    std::string group;
    size_t used = 1;
    char d = digits[0];
    // An odd count takes a lone digit: for 345 that is 3, with prefix and suffix, which leaves 45.
    if (digits.size() % 2) {
        group = prefix + d + suffix;
        if (feminine && prefix.empty() && suffix.empty() && (d == '1' || d == '2'))
            group += 'f';
    } else if (d == '0') {
        group = "0";
    } else if (d == '1') {
        group = prefix + "1" + digits[1] + suffix;
        used = 2;
    } else if (digits[1] == '0') {
        group = prefix + d + "0" + suffix;
        used = 2;
    } else {
        // For 45 this gives 40 now; the 5 that is left is an odd count and comes next as a lone
        // digit.
        group = std::string(1, d) + "0";   // the tens alone; the unit comes next
    }
    digits.erase(0, used);
    return SERVICE_SOUND("digits/") + group + ".raw";
}
