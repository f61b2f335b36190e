#include "proxy/my_registrar_handler.h"

#include <algorithm>
#include <cstdlib>

#include "board/var_store.h"
#include "core/json_value.h"
#include "core/scheduler.h"
#include "sip/core/name_addr.h"

UserStatusMap UserStatusTable;
Mutex userStatusMutex;

namespace {

int publications = 0;  // only the registrar's thread counts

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

int32_t earliest(const user_contacts_t& contacts)
{
    int32_t e = INT32_MAX;
    for (const auto& c : contacts)
        e = std::min(e, c.second);
    return e;
}

}  // namespace

void UserStatusMap::store(const std::string& name, const std::string& description, int32_t until)
{
    auto user = try_emplace(name).first;
    user_contacts_t& contacts = user->second.contacts;
    auto it = std::lower_bound(contacts.begin(), contacts.end(), description,
                               [](const auto& c, const std::string& d) { return c.first < d; });
    if (it == contacts.end() || it->first != description)
        contacts.emplace(it, description, until);
    else
        it->second = until;
    expiries.move(&*user, earliest(contacts));
}

void UserStatusMap::prune(int32_t now, int most)
{
    for (int n = 0; n < most; ++n) {
        value_type* user = expiries.due(now);
        if (!user)
            break;
        // every expired contact goes; the user is queued again for the next
        std::erase_if(user->second.contacts, [&](const auto& c) { return c.second < now; });
        if (user->second.contacts.empty()) {
            expiries.remove(user);
            base_t::erase(user->first);
        } else {
            expiries.move(user, earliest(user->second.contacts));
        }
    }
}

void UserStatusMap::clear()
{
    expiries.clear();
    base_t::clear();
}

size_t UserStatusMap::erase(const std::string& name)
{
    auto user = find(name);
    if (user == end())
        return 0;
    expiries.remove(&*user);
    base_t::erase(user);
    return 1;
}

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
            UserStatusTable.store(name, description, until > INT32_MAX ? INT32_MAX : static_cast<int32_t>(until));
            UserStatusTable.prune(now, prune_per_pass);
        }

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
