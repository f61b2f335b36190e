// The speaking of a number from the digit files, two digits a group from the
// left (a lone first digit when the count is odd): 12345 is 1, 20, 3, 40, 5.
#pragma once

#include <string>

class DigitSpeaker {
public:
    // The digits of number to speak; prefix and suffix go around the
    // groups that carry them, and feminine gives the lone digits 1 and 2
    // their feminine forms ("1f", "2f") where neither is given.
    void start(const std::string& number, std::string prefix = "", std::string suffix = "", bool feminine = false);
    bool done() const { return digits.empty(); }
    // The sound file of the next group ("" when none is left); its digits
    // are used up.
    std::string next();

private:
    std::string digits;
    std::string prefix, suffix;
    bool feminine = false;
};
