// Whether a message carries an SDP body: the call files keep a dialog's
// offers and answers by it (see call_sdp.cpp).
#pragma once

#include <algorithm>
#include <cctype>
#include <string>

#include "sip/agent/dialog.h"

namespace sipagent {

// Local to each source that includes it: the daemon's text order
// (daemon/text_order.txt) names it so.
namespace {

inline bool is_sdp(const Message& m)
{
    std::string ct = m.contentType();
    std::transform(ct.begin(), ct.end(), ct.begin(), ::tolower);
    return ct.rfind("application/sdp", 0) == 0 && !m.body().empty();
}

}  // namespace

}  // namespace sipagent
