#include "sip/proxy/location_db.h"

#include <algorithm>
#include <ctime>

namespace sipproxy {

LocationDb::LocationDb(clock_fn c) : clock(std::move(c))
{
    if (!clock)
        clock = [] { return static_cast<int64_t>(time(nullptr)); };
}

std::vector<std::string_view> contact_view_t::sipPath() const
{
    return texts ? texts->list() : std::vector<std::string_view>();
}

std::string_view LocationDb::stored_t::uri() const
{
    if (uri_size == no_uri)
        return texts.at(5);
    return contact().substr(uri_at, uri_size);
}

LocationDb::stored_t LocationDb::pack(const contact_record_t& c, std::string_view uri)
{
    stored_t s;
    s.reg_expires = c.reg_expires;
    s.last_updated = c.last_updated;
    s.reg_id = c.reg_id;
    s.sync_contact = c.sync_contact;
    std::string contact = c.contact.toString();
    std::string printed;
    if (uri.empty() && c.contact.uriInPlace()) {
        printed = c.contact.uriInPlace()->toString();
        uri = printed;
    }
    // The URI is printed inside the contact's text: only where it is is kept.
    size_t at = uri.empty() ? std::string::npos : contact.find(uri);
    std::string_view own_uri;
    if (at != std::string::npos && at < stored_t::no_uri && uri.size() < stored_t::no_uri) {
        s.uri_at = static_cast<uint16_t>(at);
        s.uri_size = static_cast<uint16_t>(uri.size());
    } else {
        s.uri_size = stored_t::no_uri;
        own_uri = uri;
    }
    const std::string_view texts[] = {contact, c.received_from, c.public_address, c.instance, c.user_agent, own_uri};
    std::vector<std::string_view> paths(c.sip_path.begin(), c.sip_path.end());
    s.texts = PackedTexts(texts, paths);
    return s;
}

void LocationDb::view(const stored_t& s, contact_view_t& v)
{
    std::string_view texts[5];
    s.texts.fixed(texts, 5);
    v.contact = texts[0];
    v.uri = s.uri();
    v.reg_expires = s.reg_expires;
    v.last_updated = s.last_updated;
    v.received_from = texts[1];
    v.public_address = texts[2];
    v.instance = texts[3];
    v.reg_id = s.reg_id;
    v.user_agent = texts[4];
    v.sync_contact = s.sync_contact;
    v.texts = &s.texts;
}

contact_record_t LocationDb::unpack(const stored_t& s)
{
    contact_view_t v;
    view(s, v);
    contact_record_t c;
    c.contact = sipcore::NameAddr::parse(std::string(v.contact));
    c.reg_expires = s.reg_expires;
    c.last_updated = s.last_updated;
    c.received_from = v.received_from;
    c.public_address = v.public_address;
    for (auto p : s.texts.list())
        c.sip_path.emplace_back(p);
    c.instance = v.instance;
    c.reg_id = s.reg_id;
    c.user_agent = v.user_agent;
    c.sync_contact = s.sync_contact;
    return c;
}

bool LocationDb::kept(const stored_t& c, int64_t t) const
{
    // A removed contact has expiry 0 and lingers from its removal.
    int64_t gone = c.reg_expires > 0 ? c.reg_expires : c.last_updated;
    return c.reg_expires > t || gone + linger_s > t;
}

// Holds a record for one call: it is not dropped meanwhile.
class LocationDb::Use {
public:
    Use(LocationDb& db, const std::string& aor) : db(db), aor(aor), r(db.use(aor)) {}
    ~Use() { db.unuse(aor); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

private:
    LocationDb& db;
    const std::string& aor;

public:
    record_t& r;
};

LocationDb::record_t& LocationDb::use(const std::string& aor)
{
    std::lock_guard<std::mutex> g(map_lock);
    record_t& r = records[aor];
    ++r.users;
    return r;  // it stays until unuse
}

void LocationDb::unuse(const std::string& aor)
{
    std::lock_guard<std::mutex> g(map_lock);
    auto it = records.find(aor);
    if (it == records.end() || --it->second.users > 0)
        return;
    bool empty;
    {
        std::lock_guard<std::mutex> d(dataLock(it->second));
        empty = it->second.contacts.empty();
    }
    if (empty)
        records.erase(it);
}

size_t LocationDb::lockIndex(const record_t& r)
{
    // Records are apart by their node's size at least: drop the low bits
    // that are always the same, then spread the rest.
    auto a = reinterpret_cast<uintptr_t>(&r) >> 4;
    return static_cast<size_t>((a * 0x9E3779B97F4A7C15ull) >> 56) % lock_count;
}

void LocationDb::lockRecord(const std::string& aor) { heldLock(use(aor)).lock(); }

void LocationDb::unlockRecord(const std::string& aor)
{
    record_t* r;
    {
        std::lock_guard<std::mutex> g(map_lock);
        r = &records.at(aor);  // used since lockRecord
    }
    heldLock(*r).unlock();
    unuse(aor);
}

bool LocationDb::roomInRecord(record_t& r, int64_t t)
{
    auto& v = r.contacts;
    if (v.size() < limits.contacts_per_aor)
        return true;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const stored_t& c) { return !kept(c, t); }), v.end());
    // then the removed or expired contact that went first
    auto gone_at = [](const stored_t& c) { return c.reg_expires > 0 ? c.reg_expires : c.last_updated; };
    while (v.size() >= limits.contacts_per_aor) {
        auto oldest = v.end();
        for (auto it = v.begin(); it != v.end(); ++it)
            if (it->reg_expires <= t && (oldest == v.end() || gone_at(*it) < gone_at(*oldest)))
                oldest = it;
        if (oldest == v.end())
            return false;
        v.erase(oldest);
    }
    return true;
}

bool LocationDb::roomForRecord()
{
    std::lock_guard<std::mutex> g(map_lock);
    if (records.size() <= limits.records)
        return true;
    int64_t t = clock();
    // A sweep that found no room is not repeated for every request of a flood.
    if (full_since >= 0 && t - full_since < 1)
        return false;
    // First what is gone for good, then records that hold no live contact.
    for (int pass = 0; pass < 2 && records.size() > limits.records; ++pass) {
        for (auto it = records.begin(); it != records.end() && records.size() > limits.records;) {
            record_t& r = it->second;
            bool drop = false;
            if (r.users == 0) {
                std::lock_guard<std::mutex> d(dataLock(r));
                auto& v = r.contacts;
                v.erase(std::remove_if(v.begin(), v.end(),
                                       [&](const stored_t& c) {
                                           return pass == 0 ? !kept(c, t) : c.reg_expires <= t;
                                       }),
                        v.end());
                drop = v.empty();
            }
            it = drop ? records.erase(it) : std::next(it);
        }
    }
    bool room = records.size() <= limits.records;
    full_since = room ? -1 : t;
    return room;
}

namespace {

// Every shape of a contact matches alike: a_uri gives side a's URI as printed.
template <typename AUri>
bool same_contact(std::string_view a_instance, uint32_t a_reg_id, AUri a_uri, const contact_record_t& b,
                  std::string& b_uri)
{
    if (!a_instance.empty() || !b.instance.empty()) {
        if (a_instance != b.instance)
            return false;
        return a_reg_id == b.reg_id || a_reg_id == 0 || b.reg_id == 0;
    }
    // printed where they are: a copy of each URI costs more than the print
    if (b_uri.empty())
        b_uri = b.contact.uriInPlace()->toString();
    return a_uri() == b_uri;
}

}  // namespace

bool LocationDb::sameContact(const stored_t& a, const contact_record_t& b, std::string& b_uri)
{
    return same_contact(a.instance(), a.reg_id, [&a] { return a.uri(); }, b, b_uri);
}

bool LocationDb::sameContact(const contact_view_t& a, const contact_record_t& b, std::string& b_uri)
{
    return same_contact(a.instance, a.reg_id, [&a] { return a.uri; }, b, b_uri);
}

bool LocationDb::sameContact(const contact_record_t& a, const contact_record_t& b)
{
    std::string a_uri, b_uri;
    return sameContact(a, a_uri, b, b_uri);
}

bool LocationDb::sameContact(const contact_record_t& a, std::string& a_uri, const contact_record_t& b,
                             std::string& b_uri)
{
    return same_contact(
        a.instance, a.reg_id,
        [&]() -> const std::string& {
            if (a_uri.empty())
                a_uri = a.contact.uriInPlace()->toString();
            return a_uri;
        },
        b, b_uri);
}

std::vector<contact_record_t> LocationDb::getContacts(const std::string& aor)
{
    Use u(*this, aor);
    record_t& r = u.r;
    int64_t t = clock();
    std::lock_guard<std::mutex> g(dataLock(r));
    auto& v = r.contacts;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const stored_t& c) { return !kept(c, t); }), v.end());
    std::vector<contact_record_t> out;
    for (const auto& c : v)
        if (c.reg_expires > t)
            out.push_back(unpack(c));
    return out;
}

void LocationDb::forEachContact(const std::string& aor, const std::function<void(const contact_view_t&)>& fn,
                                bool lingering)
{
    Use u(*this, aor);
    record_t& r = u.r;
    int64_t t = clock();
    std::lock_guard<std::mutex> g(dataLock(r));
    auto& v = r.contacts;
    contact_view_t seen;
    if (!lingering)
        v.erase(std::remove_if(v.begin(), v.end(), [&](const stored_t& c) { return !kept(c, t); }), v.end());
    for (const auto& c : v)
        if (lingering ? kept(c, t) : c.reg_expires > t) {
            view(c, seen);
            fn(seen);
        }
}

std::vector<contact_record_t> LocationDb::getAllContacts(const std::string& aor)
{
    Use u(*this, aor);
    record_t& r = u.r;
    int64_t t = clock();
    std::lock_guard<std::mutex> g(dataLock(r));
    std::vector<contact_record_t> out;
    for (const auto& c : r.contacts)
        if (kept(c, t))
            out.push_back(unpack(c));
    return out;
}

std::vector<contact_record_t> LocationDb::getStoredContacts(const std::string& aor)
{
    Use u(*this, aor);
    record_t& r = u.r;
    std::lock_guard<std::mutex> g(dataLock(r));
    std::vector<contact_record_t> out;
    out.reserve(r.contacts.size());
    for (const auto& c : r.contacts)
        out.push_back(unpack(c));
    return out;
}

LocationDb::Update LocationDb::updateContact(const std::string& aor, const contact_record_t& contact)
{
    Use u(*this, aor);
    record_t& r = u.r;
    bool first;
    {
        std::lock_guard<std::mutex> g(dataLock(r));
        first = r.contacts.empty();
    }
    if (first && !roomForRecord())
        return Update::Refused;
    Update result = Update::Created;
    {
        std::lock_guard<std::mutex> g(dataLock(r));
        int64_t t = clock();
        std::string wanted;
        auto it = std::find_if(r.contacts.begin(), r.contacts.end(),
                               [&](const stored_t& c) { return sameContact(c, contact, wanted); });
        if (it != r.contacts.end()) {
            result = it->reg_expires > t ? Update::Updated : Update::Created;
            *it = pack(contact, wanted);
        } else if (roomInRecord(r, t)) {
            r.contacts.push_back(pack(contact, wanted));
        } else {
            return Update::Refused;
        }
    }
    notify(aor, contact, false);
    return result;
}

LocationDb::Room LocationDb::room(const std::string& aor, size_t added)
{
    if (added == 0)
        return Room::Yes;
    Use u(*this, aor);
    bool first;
    {
        std::lock_guard<std::mutex> g(dataLock(u.r));
        int64_t t = clock();
        first = u.r.contacts.empty();
        size_t live = static_cast<size_t>(std::count_if(u.r.contacts.begin(), u.r.contacts.end(),
                                                        [&](const stored_t& c) { return c.reg_expires > t; }));
        if (live + added > limits.contacts_per_aor)
            return Room::TooManyContacts;
    }
    return !first || roomForRecord() ? Room::Yes : Room::TooManyRecords;
}

void LocationDb::removeContact(const std::string& aor, const contact_record_t& contact)
{
    Use u(*this, aor);
    record_t& r = u.r;
    contact_record_t gone = contact;
    bool found = false;
    {
        std::lock_guard<std::mutex> g(dataLock(r));
        std::string uri;
        for (auto it = r.contacts.begin(); it != r.contacts.end(); ++it) {
            if (!sameContact(*it, contact, uri))
                continue;
            found = true;
            gone = unpack(*it);
            gone.sync_contact = contact.sync_contact;
            if (linger_s > 0) {
                it->reg_expires = 0;
                it->last_updated = clock();
            } else {
                r.contacts.erase(it);
            }
            break;
        }
    }
    if (found) {
        gone.reg_expires = 0;
        notify(aor, gone, true);
    }
}

void LocationDb::removeAor(const std::string& aor)
{
    Use u(*this, aor);
    record_t& r = u.r;
    std::vector<contact_record_t> gone;
    {
        std::lock_guard<std::mutex> g(dataLock(r));
        for (const auto& c : r.contacts)
            gone.push_back(unpack(c));
        if (linger_s > 0)
            for (auto& c : r.contacts) {
                c.reg_expires = 0;
                c.last_updated = clock();
            }
        else
            r.contacts.clear();
    }
    for (auto& c : gone) {
        c.reg_expires = 0;
        notify(aor, c, true);
    }
}

bool LocationDb::aorExists(const std::string& aor) { return !getContacts(aor).empty(); }

bool LocationDb::hasRecord(const std::string& aor) const
{
    std::lock_guard<std::mutex> g(map_lock);
    return records.count(aor) > 0;
}

size_t LocationDb::recordCount() const
{
    std::lock_guard<std::mutex> g(map_lock);
    return records.size();
}

std::vector<std::string> LocationDb::getAors() const
{
    std::lock_guard<std::mutex> g(map_lock);
    std::vector<std::string> out;
    for (const auto& [aor, r] : records) {
        std::lock_guard<std::mutex> d(dataLock(r));
        if (!r.contacts.empty())
            out.push_back(aor);
    }
    std::sort(out.begin(), out.end());
    return out;
}

size_t LocationDb::contactCount() const
{
    std::lock_guard<std::mutex> g(map_lock);
    size_t n = 0;
    for (const auto& [aor, r] : records) {
        std::lock_guard<std::mutex> d(dataLock(r));
        n += r.contacts.size();
    }
    return n;
}

void LocationDb::addHandler(LocationHandler* h)
{
    std::lock_guard<std::mutex> g(map_lock);
    handlers.push_back(h);
}

void LocationDb::removeHandler(LocationHandler* h)
{
    std::unique_lock<std::shared_mutex> calls(notifying);
    std::lock_guard<std::mutex> g(map_lock);
    handlers.erase(std::remove(handlers.begin(), handlers.end(), h), handlers.end());
}

void LocationDb::notify(const std::string& aor, const contact_record_t& c, bool removed)
{
    std::shared_lock<std::shared_mutex> calls(notifying);
    std::vector<LocationHandler*> hs;
    {
        std::lock_guard<std::mutex> g(map_lock);
        hs = handlers;
    }
    for (auto* h : hs)
        h->onContactChanged(aor, c, removed, c.sync_contact);
}

}  // namespace sipproxy
