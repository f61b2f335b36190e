// A number rule of the channel settings ("dial-regexp", "call-regexp",
// "cid-replace"): "/pattern/rewrite" or a bare pattern.
//
// A text longer than one character that begins with "/" is read from its
// second character: a backslash keeps the next character in the pattern as
// it is, and the first other "/" ends the pattern; everything after it is
// the rewrite (possibly empty). Any other text, or one without that second
// "/", is the pattern as a whole, a leading "/" included, with no rewrite.
// The pattern is compiled with default options; an empty one is not in
// force. A rewrite names the match as \0 and its groups as \1 to \9.
#pragma once

#include <string>

#include "core/pcre_re.h"

class PatternSetting {
public:
    PatternSetting() = default;
    explicit PatternSetting(const std::string& text) { assign(text); }

    // Splits and compiles text. False when the pattern does not compile:
    // the rule is then not in force and error() says why.
    bool assign(const std::string& text);

    // The setting as given, which getSettings writes back.
    const std::string& text() const { return whole; }
    const std::string& pattern() const { return re.pattern(); }
    const std::string& rewrite() const { return rewriteText; }
    const std::string& error() const { return re.error(); }
    // A non-empty pattern that compiled.
    bool inForce() const { return !re.pattern().empty() && re.ok(); }

    // Applies the rule to subject. With a rewrite the first match is
    // replaced in place and the rule holds when that was done; without one
    // it holds when the pattern matches anywhere. A rule not in force never
    // holds and changes nothing.
    bool apply(std::string& subject) const;
    // A dialled or received number is complete when the rule holds on it
    // (a rewrite changes it in place), or else when it has maxDigits
    // characters.
    bool numberComplete(std::string& number, int maxDigits) const;

    static void split(const std::string& text, std::string* pattern, std::string* rewrite);

private:
    std::string whole;
    PcreRe re;
    std::string rewriteText;
};
