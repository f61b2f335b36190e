// Password guessing from one host is slowed: after a few failed logins the
// host's next login is checked only once a delay has passed since its last
// failure, a delay that doubles with each further failure; attempts before
// then are refused unchecked. A host is an IPv4 address or an IPv6 /64
// (web/host_key.h), so the addresses of one /64 share one budget. A success
// takes back the failures of its own login only: someone who logs in with
// his own password between guesses at another's gains nothing. The refusal
// is answered at once, so no server thread waits and other hosts go on as
// before. Times are the web sessions' clock, in seconds.
#pragma once

#include <functional>
#include <string>

constexpr unsigned LOGIN_FREE_FAILURES = 5;
constexpr long LOGIN_MAX_DELAY_S = 60;
// A host without a failure for this long starts afresh.
constexpr long LOGIN_FORGET_S = 900;
// Hosts kept at most. When full, the one that failed longest ago of those
// that need not wait goes; a host that must wait is never dropped, so while
// every host kept must, a new one waits too.
constexpr size_t LOGIN_HOSTS = 1024;
// Logins whose failures a host keeps apart; the failures of more logins
// count for the host only, and no success takes them back.
constexpr size_t LOGIN_NAMES_PER_HOST = 8;

// One check of login's password from address (as client_address_text shows
// it), in one step with the throttle, so checks running at once cannot pass
// it together: the seconds the host must still wait, check not run; or 0
// once check ran, with passed set to its result and the throttle updated.
long login_check(const std::string& address, const std::string& login, long now,
                 const std::function<bool()>& check, bool& passed);
// The refusal's text for a wait of that many seconds.
std::string login_wait_text(long wait);
// Forgets every failure (the fuzz targets start each input afresh).
void login_throttle_clear();
// Whether one more audit line of a failed or refused check may be written
// now: a few a second, the rest counted and the count logged.
bool login_audit_allowed();
