// The cause tables between SIP and the trunks' Q.850 causes.
#pragma once

// The Q.850 cause a SIP final status stands for: 16 (normal clearing) for 0
// and for every status outside 400..608.
int sip_status_cause(int status);

// The SIP final status an ISUP release cause stands for while the SIP call is
// not answered yet; 0 for a cause without one.
int isup_cause_status(int cause);
