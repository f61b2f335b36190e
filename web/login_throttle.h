// Password guessing from one address is slowed: after a few failed logins
// the address's next login is checked only once a delay has passed since its
// last failure, a delay that doubles with each further failure; attempts
// before then are refused unchecked. The refusal is answered at once, so no
// server thread waits and other addresses go on as before. Times are the
// web sessions' clock, in seconds.
#pragma once

#include <string>

constexpr unsigned LOGIN_FREE_FAILURES = 5;
constexpr long LOGIN_MAX_DELAY_S = 60;
// An address without a failure for this long starts afresh.
constexpr long LOGIN_FORGET_S = 900;
// Addresses kept at most; when full, the one that failed longest ago goes.
constexpr size_t LOGIN_ADDRESSES = 1024;

// Seconds the address still has to wait; 0 when its login may be checked.
long login_wait(const std::string& address, long now);
void login_failed(const std::string& address, long now);
void login_succeeded(const std::string& address);
// Whether one more audit line of a failed or refused login may be written
// now: a few a second, the rest counted and the count logged.
bool login_audit_allowed();
