// The cause tables between SIP and the trunks' Q.850 causes, and the causes
// the trunks send by name.
#pragma once

constexpr int CAUSE_CHANNEL_UNACCEPTABLE = 6;
constexpr int CAUSE_NORMAL_CLEARING = 16;
constexpr int CAUSE_OUT_OF_ORDER = 27;            // destination out of order
constexpr int CAUSE_INVALID_NUMBER_FORMAT = 28;
constexpr int CAUSE_NO_CIRCUIT = 34;              // no circuit or channel available
constexpr int CAUSE_TEMPORARY_FAILURE = 41;
constexpr int CAUSE_BEARER_NOT_IMPLEMENTED = 65;

// The Q.850 cause a SIP final status stands for: 16 (normal clearing) for 0
// and for every status outside 400..608.
int sip_status_cause(int status);

// The SIP final status an ISUP release cause stands for while the SIP call is
// not answered yet; 0 for a cause without one.
int isup_cause_status(int cause);
