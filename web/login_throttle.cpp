#include "web/login_throttle.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

#include "core/log.h"
#include "core/log_rate.h"
#include "web/digest.h"

namespace {

struct login_failures_t {
    unsigned count = 0;   // of every login
    long last = 0;        // time of the last failure
    // By the digest of the login: a name may be as long as a request.
    std::map<std::string, unsigned> byLogin;
};

std::mutex throttleMutex;   // guards failures and auditRate
std::unordered_map<std::string, login_failures_t> failures;
LogRate auditRate{"web: failed logins", LOGF_WEB, 6};

// A clock set back counts as time enough.
bool forgotten(const login_failures_t& f, long now) { return now < f.last || now - f.last >= LOGIN_FORGET_S; }

long delay_after(unsigned count)
{
    if (count < LOGIN_FREE_FAILURES)
        return 0;
    unsigned doublings = std::min(count - LOGIN_FREE_FAILURES, 6u);
    return std::min(1L << doublings, LOGIN_MAX_DELAY_S);
}

void make_room(long now)
{
    for (auto it = failures.begin(); it != failures.end();)
        it = forgotten(it->second, now) ? failures.erase(it) : std::next(it);
    if (failures.size() < LOGIN_ADDRESSES)
        return;
    auto oldest = std::min_element(failures.begin(), failures.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    failures.erase(oldest);
}

}  // namespace

long login_check(const std::string& address, const std::string& login, long now,
                 const std::function<bool()>& check, bool& passed)
{
    passed = false;
    std::lock_guard<std::mutex> lock(throttleMutex);
    auto it = failures.find(address);
    if (it != failures.end() && forgotten(it->second, now)) {
        failures.erase(it);
        it = failures.end();
    }
    if (it != failures.end()) {
        long due = it->second.last + delay_after(it->second.count);
        if (due > now)
            return due - now;
    }
    passed = check();
    const std::string name = md5_hex(login);
    if (passed) {
        if (it == failures.end())
            return 0;
        auto own = it->second.byLogin.find(name);
        if (own != it->second.byLogin.end()) {
            it->second.count -= own->second;
            it->second.byLogin.erase(own);
        }
        if (it->second.count == 0)
            failures.erase(it);
        return 0;
    }
    if (it == failures.end()) {
        if (failures.size() >= LOGIN_ADDRESSES)
            make_room(now);
        it = failures.emplace(address, login_failures_t{}).first;
    }
    login_failures_t& f = it->second;
    f.count++;
    f.last = now;
    auto own = f.byLogin.find(name);
    if (own != f.byLogin.end())
        own->second++;
    else if (f.byLogin.size() < LOGIN_NAMES_PER_ADDRESS)
        f.byLogin.emplace(name, 1);
    return 0;
}

void login_throttle_clear()
{
    std::lock_guard<std::mutex> lock(throttleMutex);
    failures.clear();
}

bool login_audit_allowed()
{
    std::lock_guard<std::mutex> lock(throttleMutex);
    return auditRate.allow(log_rate_now_ms());
}
