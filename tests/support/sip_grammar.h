// What a test's peer holds the stack or the proxy to in what it sends: the
// grammar the stack holds its peers to, a 400 apart (it repeats what the
// request wrote, however that was written).
#pragma once

#include <memory>
#include <string>

#include "sip/core/grammar.h"

namespace testsupport {

inline bool sent_soundly(const std::string& text, std::string* why = nullptr)
{
    if (text.rfind("SIP/2.0 400 ", 0) == 0)
        return true;
    sipcore::WireText w;
    std::string fault, local;
    sipcore::WireText::scan(std::make_shared<const std::string>(text), &w, &fault);
    return sipcore::grammar_check(w, fault, why ? why : &local);
}

}  // namespace testsupport
