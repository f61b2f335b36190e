/*
 * Keeps one rule as its original text, its compiled pattern and its rewrite: assign splits the
 * text and compiles the pattern, apply matches or rewrites a subject with them, and numberComplete
 * builds on apply.
 */
#include "core/pattern_setting.h"

void PatternSetting::split(const std::string& text, std::string* pattern, std::string* rewrite)
{
    // Example: "/0(\d+)/\1" gives pattern "0(\d+)" and rewrite "\1"; "/abc", with no closing
    // slash, falls through and is taken whole.
    if (text.size() > 1 && text[0] == '/') {
        for (size_t i = 1; i < text.size(); i++) {
            if (text[i] == '\\') {
                // The escaped character is stepped over so that "\/" stays inside the pattern; the
                // backslash itself is kept in it.
                i++;
                continue;
            }
            if (text[i] == '/') {
                *pattern = text.substr(1, i - 1);
                *rewrite = text.substr(i + 1);
                return;
            }
        }
    }
    *pattern = text;
    rewrite->clear();
}

bool PatternSetting::assign(const std::string& text)
{
    whole = text;
    std::string pattern;
    split(text, &pattern, &rewriteText);
    re = PcreRe(pattern);
    return re.ok();
}

bool PatternSetting::apply(std::string& subject) const
{
    if (!inForce())
        return false;
    if (rewriteText.empty())
        return re.PartialMatch(subject);
    return re.Replace(rewriteText, &subject);
}

bool PatternSetting::numberComplete(std::string& number, int maxDigits) const
{
    // apply runs first, so a rewrite is made even when the length alone would already complete the
    // number.
    return apply(number) || static_cast<int>(number.size()) >= maxDigits;
}
