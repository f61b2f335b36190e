#include "web/login_throttle.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

#include "core/log.h"
#include "core/log_rate.h"
#include "web/digest.h"
#include "web/host_key.h"

namespace {

struct host_failures_t {
    unsigned count = 0;   // of every login
    long last = 0;        // time of the last failure
    // By the digest of the login: a name may be as long as a request.
    std::map<std::string, unsigned> byLogin;
};

std::mutex throttleMutex;   // guards hosts and auditRate
std::unordered_map<std::string, host_failures_t> hosts;
LogRate auditRate{"web: failed logins", LOGF_WEB, 6};

// A clock set back counts as time enough.
bool forgotten(const host_failures_t& h, long now) { return now < h.last || now - h.last >= LOGIN_FORGET_S; }

long delay_after(unsigned count)
{
    if (count < LOGIN_FREE_FAILURES)
        return 0;
    unsigned doublings = std::min(count - LOGIN_FREE_FAILURES, 6u);
    return std::min(1L << doublings, LOGIN_MAX_DELAY_S);
}

long wait_of(const host_failures_t& h, long now)
{
    long due = h.last + delay_after(h.count);
    return due > now ? due - now : 0;
}

// Room for one more host: forgotten hosts go, then the one that failed
// longest ago of those that need not wait. False, with the shortest wait,
// when every host kept must still wait.
bool make_room(long now, long& wait)
{
    for (auto it = hosts.begin(); it != hosts.end();)
        it = forgotten(it->second, now) ? hosts.erase(it) : std::next(it);
    if (hosts.size() < LOGIN_HOSTS)
        return true;
    auto oldest = hosts.end();
    long shortest = LOGIN_MAX_DELAY_S;
    for (auto it = hosts.begin(); it != hosts.end(); ++it) {
        long w = wait_of(it->second, now);
        if (w > 0)
            shortest = std::min(shortest, w);
        else if (oldest == hosts.end() || it->second.last < oldest->second.last)
            oldest = it;
    }
    if (oldest == hosts.end()) {
        wait = shortest;
        return false;
    }
    hosts.erase(oldest);
    return true;
}

}  // namespace

long login_check(const std::string& address, const std::string& login, long now,
                 const std::function<bool()>& check, bool& passed)
{
    passed = false;
    const std::string key = host_key_of_text(address);
    std::lock_guard<std::mutex> lock(throttleMutex);
    auto it = hosts.find(key);
    if (it != hosts.end() && forgotten(it->second, now)) {
        hosts.erase(it);
        it = hosts.end();
    }
    long wait = 0;
    if (it != hosts.end())
        wait = wait_of(it->second, now);
    else if (hosts.size() >= LOGIN_HOSTS && !make_room(now, wait))
        return wait;
    if (wait > 0)
        return wait;

    passed = check();
    if (passed && it == hosts.end())
        return 0;   // the common case: a session's check from a host without failures
    const std::string name = md5_hex(login);
    if (passed) {
        auto own = it->second.byLogin.find(name);
        if (own != it->second.byLogin.end()) {
            it->second.count -= own->second;
            it->second.byLogin.erase(own);
        }
        if (it->second.count == 0)
            hosts.erase(it);
        return 0;
    }
    if (it == hosts.end())
        it = hosts.emplace(key, host_failures_t{}).first;
    host_failures_t& h = it->second;
    h.count++;
    h.last = now;
    auto own = h.byLogin.find(name);
    if (own != h.byLogin.end())
        own->second++;
    else if (h.byLogin.size() < LOGIN_NAMES_PER_HOST)
        h.byLogin.emplace(name, 1);
    return 0;
}

std::string login_wait_text(long wait)
{
    return "слишком много неудачных попыток входа, повторите через " + std::to_string(wait) + " с";
}

void login_throttle_clear()
{
    std::lock_guard<std::mutex> lock(throttleMutex);
    hosts.clear();
}

bool login_audit_allowed()
{
    std::lock_guard<std::mutex> lock(throttleMutex);
    return auditRate.allow(log_rate_now_ms());
}
