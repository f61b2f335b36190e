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

// An expiry in the lengths' 7-bit groups (2 or 3 bytes for most, not 4).
int32_t get_expiry(const char*& p) { return static_cast<int32_t>(static_cast<uint32_t>(get_length(p))); }
size_t expiry_bytes(int32_t until) { return length_bytes(static_cast<uint32_t>(until)); }
char* put_expiry(char* out, int32_t until) { return put_length(out, static_cast<uint32_t>(until)); }

using user_table_t = RecordTable<user_status_t>;

// After a user's fixed part: its name after its length, the number of its
// contacts, and for each its expiry and its text after its length.
user_table_t::block_ptr make_user(std::string_view name, const std::vector<user_status_t::value_type>& contacts)
{
    size_t n = sizeof(user_status_t) + length_bytes(name.size()) + name.size() + length_bytes(contacts.size());
    for (const auto& [text, until] : contacts)
        n += expiry_bytes(until) + length_bytes(text.size()) + text.size();
    user_table_t::block_ptr user = user_table_t::make(n);
    char* out = put_length(user_table_t::tail(user.get()), name.size());
    if (!name.empty())
        std::memcpy(out, name.data(), name.size());
    out = put_length(out + name.size(), contacts.size());
    for (const auto& [text, until] : contacts) {
        out = put_length(put_expiry(out, until), text.size());
        if (!text.empty())
            std::memcpy(out, text.data(), text.size());
        out += text.size();
    }
    return user;
}

int32_t earliest_of(const std::vector<user_status_t::value_type>& contacts)
{
    int32_t e = INT32_MAX;
    for (const auto& c : contacts)
        e = std::min(e, c.second);
    return e;
}

// The user's first contact; n set to the number of them.
const char* first_user_contact(const user_status_t* user, uint32_t* n)
{
    const char* p = user_table_t::tail(user);
    p += get_length(p);
    *n = static_cast<uint32_t>(get_length(p));
    return p;
}

}  // namespace

user_status_t::value_type user_status_t::iterator::operator*() const
{
    const char* p = at;
    int32_t until = get_expiry(p);
    size_t n = get_length(p);
    return {std::string_view(p, n), until};
}

user_status_t::iterator& user_status_t::iterator::operator++()
{
    const char* p = at;
    get_expiry(p);
    size_t n = get_length(p);
    at = p + n;
    --left;
    return *this;
}

std::string_view user_status_t::name() const
{
    const char* p = user_table_t::tail(this);
    size_t n = get_length(p);
    return {p, n};
}

uint32_t user_status_t::size() const
{
    uint32_t n = 0;
    first_user_contact(this, &n);
    return n;
}

user_status_t::iterator user_status_t::begin() const
{
    uint32_t n = 0;
    const char* p = first_user_contact(this, &n);
    return n ? iterator(p, n) : end();
}

int32_t user_status_t::earliest() const
{
    int32_t e = INT32_MAX;
    for (auto c : *this)
        e = std::min(e, c.second);
    return e;
}

void UserStatusMap::store(std::string_view name, std::string_view description, int32_t until)
{
    std::vector<user_status_t::value_type> all;
    if (user_status_t* user = table.find(name)) {
        for (auto it = user->begin(); it != user->end(); ++it) {
            auto [text, was] = *it;
            if (text == description && expiry_bytes(was) == expiry_bytes(until)) {
                // the same text: only its expiry changes, where it is
                put_expiry(user_table_t::tail(user) + (it.at - user_table_t::tail(user)), until);
                table.requeue(user, user->earliest());
                return;
            }
        }
        for (auto c : *user)
            if (c.first != description)
                all.push_back(c);
    }
    all.insert(std::lower_bound(all.begin(), all.end(), description,
                                [](const user_status_t::value_type& c, std::string_view t) { return c.first < t; }),
               {description, until});
    // made before the old block goes: the texts above view it
    table.put(make_user(name, all), earliest_of(all));
}

void UserStatusMap::prune(int32_t now, int most)
{
    for (int n = 0; n < most; ++n) {
        user_status_t* user = table.due(now);
        if (!user)
            break;
        // every expired contact goes; the user is queued again for the next
        std::vector<user_status_t::value_type> kept;
        for (auto c : *user)
            if (c.second >= now)
                kept.push_back(c);
        if (kept.empty())
            table.erase(user);
        else if (kept.size() != user->size())
            table.put(make_user(user->name(), kept), earliest_of(kept));
        else
            table.requeue(user, user->earliest());
    }
}

size_t UserStatusMap::erase(std::string_view name)
{
    user_status_t* user = table.find(name);
    if (!user)
        return 0;
    table.erase(user);
    return 1;
}

std::vector<const user_status_t*> UserStatusMap::sorted() const
{
    std::vector<user_status_t*> all = table.sorted();
    return {all.begin(), all.end()};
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
