// The event an answer to our INVITE (not a success), or any answer to our
// request inside a call (in_call_message), is reported as.
#pragma once

#include "sip/agent/event.h"

namespace sipagent {

inline EventType failure_type(int code, bool in_call_message)
{
    if (in_call_message)
        return code < 200   ? EventType::CallMessageProceeding
               : code < 300 ? EventType::CallMessageAnswered
               : code < 400 ? EventType::CallMessageRedirected
               : code < 500 ? EventType::CallMessageRequestFailure
               : code < 600 ? EventType::CallMessageServerFailure
                            : EventType::CallMessageGlobalFailure;
    return code < 400 ? EventType::CallRedirected
           : code < 500 ? EventType::CallRequestFailure
           : code < 600 ? EventType::CallServerFailure
                        : EventType::CallGlobalFailure;
}

}  // namespace sipagent
