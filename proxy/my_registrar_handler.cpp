#include "proxy/my_registrar_handler.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "board/var_store.h"
#include "core/json_value.h"
#include "core/scheduler.h"
#include "sip/core/name_addr.h"

std::map<std::string, std::map<std::string, int32_t>> UserStatusTable;
Mutex userStatusMutex;

namespace {

int publications = 0;  // only the registrar's thread counts

// The table's users by the expiries of their contacts, so that pruning
// looks only at the users that are due instead of walking every
// registration. An entry holds the name alone (the contact's text is in the
// table already); when its turn comes the user's expired contacts go, and
// an entry whose contacts changed or were cleared by someone else meanwhile
// just goes. userStatusMutex.
std::set<std::pair<int32_t, std::string>> expiries;
// Entries looked at per REGISTER: more than one REGISTER adds, so the
// queue keeps up, and a burst of expiries costs no single REGISTER much.
constexpr int prune_per_pass = 64;

// The contact's own expires parameter when it is a number, else fallback.
int contact_expires(const sipcore::NameAddr& c, int fallback)
{
    if (!c.hasParam("expires"))
        return fallback;
    std::string p = c.param("expires");
    char* end = nullptr;
    long v = strtol(p.c_str(), &end, 10);
    if (end == p.c_str() || *end != '\0' || v < 0)
        return fallback;
    return v > 0x7fffffff ? 0x7fffffff : static_cast<int>(v);
}

// userStatusMutex held.
void store(const std::string& name, const std::string& description, int32_t until)
{
    std::map<std::string, int32_t>& contacts = UserStatusTable[name];
    auto [it, created] = contacts.try_emplace(description, until);
    if (!created && it->second != until) {
        int32_t before = it->second;
        it->second = until;
        // the old expiry stays queued while another contact of the user has it
        if (std::none_of(contacts.begin(), contacts.end(), [before](const auto& c) { return c.second == before; }))
            expiries.erase({before, name});
    }
    expiries.emplace(until, name);
}

void prune(int32_t now)
{
    MutexLock g(userStatusMutex);
    for (int n = 0; n < prune_per_pass && !expiries.empty(); ++n) {
        auto due = expiries.begin();
        const auto& [until, name] = *due;
        if (until >= now)
            break;
        if (auto user = UserStatusTable.find(name); user != UserStatusTable.end()) {
            auto& contacts = user->second;
            for (auto c = contacts.begin(); c != contacts.end();)
                c = c->second < now ? contacts.erase(c) : std::next(c);
            if (contacts.empty())
                UserStatusTable.erase(user);
        }
        expiries.erase(due);
    }
}

}  // namespace

bool MyRegistrarHandler::onAdd(const sipcore::Message& reg, const std::string&)
{
    // Read where they are in the request: the registrar has checked them.
    std::string name = reg.toInPlace()->uriInPlace()->user();
    int default_expires = reg.expires();
    if (default_expires < 0)
        default_expires = 3600;
    std::string agent = reg.header("User-Agent");
    for (size_t i = 0;; ++i) {
        sipcore::NameAddrInPlace c = reg.nameAddrInPlace("Contact", i);
        if (!c)
            break;
        sipcore::UriInPlace uri = c->uriInPlace();
        if (!uri)
            continue;
        int expires = contact_expires(*c, default_expires);
        std::string description = uri->toString() + " / " + agent;
        auto now = static_cast<int32_t>(sched_get_time_sec());
        {
            MutexLock g(userStatusMutex);
            // saturate: a huge expires must not wrap into the past
            int64_t until = static_cast<int64_t>(now) + expires;
            store(name, description, until > INT32_MAX ? INT32_MAX : static_cast<int32_t>(until));
        }
        prune(now);

        int n = ++publications;
        if (publications == 255)
            publications = 0;
        // A standalone board publishes nothing: no text to build for it.
        if (standaloneMode.load(std::memory_order_acquire))
            continue;
        JsonValue v;
        v["name"].setString(name);
        JsonValue& exp = v["exp"];
        exp.kind = JSON_INTEGER;
        exp.integer = expires;
        v["cont"].setString(description);
        poller_publish_var(".1." + std::to_string(n) + ".0", MyVarValue(v.toString(0)));
    }
    return true;
}
