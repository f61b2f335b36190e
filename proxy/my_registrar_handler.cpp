#include "proxy/my_registrar_handler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board/var_store.h"
#include "core/json_value.h"
#include "core/scheduler.h"
#include "sip/core/name_addr.h"
#include "sip/proxy/packed_texts.h"

UserStatusMap UserStatusTable;
Mutex userStatusMutex;

namespace {

using sipproxy::get_length;
using sipproxy::length_bytes;
using sipproxy::put_length;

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

int32_t get_expiry(const char* p)
{
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A block of the given contacts, or null for none.
std::unique_ptr<char[]> make_block(const std::vector<user_contacts_t::value_type>& contacts)
{
    if (contacts.empty())
        return nullptr;
    size_t n = sizeof(uint32_t);
    for (const auto& [text, until] : contacts)
        n += sizeof(int32_t) + length_bytes(text.size()) + text.size();
    auto block = std::make_unique_for_overwrite<char[]>(n);
    auto count = static_cast<uint32_t>(contacts.size());
    std::memcpy(block.get(), &count, sizeof count);
    char* out = block.get() + sizeof count;
    for (const auto& [text, until] : contacts) {
        std::memcpy(out, &until, sizeof until);
        out = put_length(out + sizeof until, text.size());
        if (!text.empty())
            std::memcpy(out, text.data(), text.size());
        out += text.size();
    }
    return block;
}

}  // namespace

user_contacts_t::value_type user_contacts_t::iterator::operator*() const
{
    const char* p = at + sizeof(int32_t);
    size_t n = get_length(p);
    return {std::string_view(p, n), get_expiry(at)};
}

user_contacts_t::iterator& user_contacts_t::iterator::operator++()
{
    const char* p = at + sizeof(int32_t);
    size_t n = get_length(p);
    at = p + n;
    --left;
    return *this;
}

uint32_t user_contacts_t::size() const
{
    uint32_t n = 0;
    if (block)
        std::memcpy(&n, block.get(), sizeof n);
    return n;
}

user_contacts_t::iterator user_contacts_t::begin() const
{
    uint32_t n = size();
    return n ? iterator(block.get() + sizeof n, n) : end();
}

void user_contacts_t::set(std::string_view text, int32_t until)
{
    for (auto it = begin(); it != end(); ++it)
        if ((*it).first == text) {
            // the same text: only its expiry changes, where it is
            std::memcpy(block.get() + (it.at - block.get()), &until, sizeof until);
            return;
        }
    std::vector<value_type> all(begin(), end());
    all.insert(std::lower_bound(all.begin(), all.end(), text,
                                [](const value_type& c, std::string_view t) { return c.first < t; }),
               {text, until});
    block = make_block(all);
}

void user_contacts_t::dropBefore(int32_t now)
{
    std::vector<value_type> kept;
    bool dropped = false;
    for (auto c : *this) {
        if (c.second < now)
            dropped = true;
        else
            kept.push_back(c);
    }
    if (dropped)
        block = make_block(kept);
}

int32_t user_contacts_t::earliest() const
{
    int32_t e = INT32_MAX;
    for (auto c : *this)
        e = std::min(e, c.second);
    return e;
}

void UserStatusMap::store(const std::string& name, const std::string& description, int32_t until)
{
    auto user = try_emplace(name).first;
    user->second.contacts.set(description, until);
    expiries.move(&*user, user->second.contacts.earliest());
}

void UserStatusMap::prune(int32_t now, int most)
{
    for (int n = 0; n < most; ++n) {
        value_type* user = expiries.due(now);
        if (!user)
            break;
        // every expired contact goes; the user is queued again for the next
        user->second.contacts.dropBefore(now);
        if (user->second.contacts.empty()) {
            expiries.remove(user);
            base_t::erase(find(user->first));
        } else {
            expiries.move(user, user->second.contacts.earliest());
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
