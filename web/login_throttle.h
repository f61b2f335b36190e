// Password guessing from one address is slowed: after a few failed logins
// the address's next login is checked only once a delay has passed since its
// last failure, a delay that doubles with each further failure; attempts
// before then are refused unchecked. A success takes back the failures of
// its own login only: someone who logs in with his own password between
// guesses at another's gains nothing. The refusal is answered at once, so no
// server thread waits and other addresses go on as before. Times are the web
// sessions' clock, in seconds.
#pragma once

#include <functional>
#include <string>

constexpr unsigned LOGIN_FREE_FAILURES = 5;
constexpr long LOGIN_MAX_DELAY_S = 60;
// An address without a failure for this long starts afresh.
constexpr long LOGIN_FORGET_S = 900;
// Addresses kept at most; when full, the one that failed longest ago goes.
constexpr size_t LOGIN_ADDRESSES = 1024;
// Logins whose failures an address keeps apart; the failures of more logins
// count for the address only, and no success takes them back.
constexpr size_t LOGIN_NAMES_PER_ADDRESS = 8;

// One check of login's password from address (as client_address_text shows
// it), in one step with the throttle, so checks running at once cannot pass
// it together: the seconds the address must still wait, check not run; or 0
// once check ran, with passed set to its result and the throttle updated.
long login_check(const std::string& address, const std::string& login, long now,
                 const std::function<bool()>& check, bool& passed);
// Forgets every failure (the fuzz targets start each input afresh).
void login_throttle_clear();
// Whether one more audit line of a failed or refused check may be written
// now: a few a second, the rest counted and the count logged.
bool login_audit_allowed();
