/*
 * Keeps registrations in memory: a hash table of records, one per address of record, each holding
 * its contacts as packed single allocations. Calls for one address first pin its record through
 * Use, or through lockRecord until unlockRecord, which counts users so the record is neither freed
 * nor swept meanwhile. map_lock guards the table, the counts and the handler list. A lock chosen
 * from the record's address guards its contacts, and in this file it is taken after map_lock,
 * never before it. Contacts are packed on store and viewed or unpacked on read, and a removed one
 * may linger with expiry 0 for linger_s seconds.
 */
#include "sip/proxy/location_db.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <new>

namespace sipproxy {

LocationDb::LocationDb(clock_fn c) : clock(std::move(c))
{
    // An empty clock is replaced by time(), so expiries and linger_s are compared in seconds.
    if (!clock)
        clock = [] { return static_cast<int64_t>(time(nullptr)); };
}

namespace {

size_t text_bytes(std::string_view text) { return length_bytes(text.size()) + text.size(); }

// A text of a stored contact that may be shared: its number k as 2k+1, or
// the text after its length n as 2n.
size_t shared_bytes(unsigned k, std::string_view text)
{
    // A shared text takes one byte, its number's code; an inline text takes its length code and
    // then its bytes. Number 3 is written as 7, and the text "abc" as 6 followed by its three
    // bytes.
    return k ? 1 : length_bytes(text.size() * 2) + text.size();
}

char* put_shared(char* out, unsigned k, std::string_view text)
{
    if (k)
        return put_length(out, k * 2 + 1);
    out = put_length(out, text.size() * 2);
    if (!text.empty())
        std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// The number of a shared text (0 when the text is in the contact); p moves past it.
unsigned get_shared(const char*& p, std::string_view& text)
{
    // An odd code is a shared number and leaves text untouched. An even code is a length, and text
    // is set to point into the stored bytes.
    size_t v = get_length(p);
    if (v & 1)
        return static_cast<unsigned>(v >> 1);
    text = {p, v >> 1};
    p += v >> 1;
    return 0;
}

}  // namespace

unsigned LocationDb::SharedTexts::find(std::string_view text)
{
    // 0 means the text stays inline. That is the case for an empty text, a text longer than
    // longest, and any new text once most texts are numbered.
    if (text.empty() || text.size() > longest)
        return 0;
    std::lock_guard<std::mutex> g(lock);
    if (auto it = index.find(text); it != index.end())
        return it->second;
    if (index.size() == most)
        return 0;
    // Numbers start at 1, so 0 can mean none. The index key is made from the table's entry, not
    // from the caller's text.
    auto k = static_cast<unsigned>(index.size() + 1);
    texts[k - 1] = text;
    index.emplace(texts[k - 1], k);
    return k;
}

std::vector<std::string_view> contact_view_t::sipPath() const
{
    std::vector<std::string_view> out;
    // With no path_list there is no path. Otherwise the list is a count followed by that many
    // texts.
    if (!path_list)
        return out;
    const char* p = path_list;
    for (size_t i = 0, n = get_length(p); i < n; ++i)
        out.push_back(get_text(p));
    return out;
}

LocationDb::~LocationDb()
{
    // Every record is unlinked and freed, whatever its user count.
    for (size_t b = 0; b < bucket_count; ++b)
        while (record_t* r = buckets[b]) {
            buckets[b] = r->next;
            record_t::destroy(r);
        }
}

std::string_view LocationDb::stored_t::contact() const
{
    const char* p = texts();
    return get_text(p);
}

std::string_view LocationDb::stored_t::instance() const
{
    const char* p = texts();
    get_text(p);
    get_text(p);
    return get_text(p);
}

std::string_view LocationDb::stored_t::uri() const
{
    const char* p = texts();
    // Inside the contact text, the URI is a slice of it. Otherwise it is the trailing text, read
    // after the three texts, the two shared codes and the path.
    if (uri_size != no_uri)
        return get_text(p).substr(uri_at, uri_size);
    std::string_view skipped;
    for (int i = 0; i < 3; ++i)
        get_text(p);
    for (int i = 0; i < 2; ++i)
        get_shared(p, skipped);
    for (size_t i = 0, n = get_length(p); i < n; ++i)
        get_text(p);
    return get_text(p);
}

LocationDb::stored_t* LocationDb::pack(const contact_record_t& c, std::string_view uri, const stored_t* like)
{
    std::string contact = c.contact.toString();
    std::string printed;
    if (uri.empty() && c.contact.uriInPlace()) {
        printed = c.contact.uriInPlace()->toString();
        uri = printed;
    }
    // The URI is printed inside the contact's text: only where it is is kept.
    size_t at = uri.empty() ? std::string::npos : contact.find(uri);
    // Offset and size must fit uint16_t, with no_uri reserved as the marker. A URI not found in
    // the text, or starting 65536 or more bytes in, is stored after the path.
    bool inside = at != std::string::npos && at < 0x10000 && uri.size() < stored_t::no_uri;
    const std::string_view texts[] = {contact, c.received_from, c.instance};
    const std::string_view alike[] = {c.public_address, c.user_agent};
    unsigned k[2] = {0, 0};
    if (like) {
        // A refresh has the texts it had: their numbers without a search.
        const char* p = like->texts();
        for (int i = 0; i < 3; ++i)
            get_text(p);
        for (int i = 0; i < 2; ++i) {
            std::string_view text;
            unsigned was = get_shared(p, text);
            // The old number is reused only while the table still holds the same text under it.
            // Otherwise the text is looked up, or numbered, again.
            k[i] = was && shared.at(was) == alike[i] ? was : shared.find(alike[i]);
        }
    } else {
        for (int i = 0; i < 2; ++i)
            k[i] = shared.find(alike[i]);
    }
    // n adds up the same pieces the writes below put, in the same order, so the writes fill the
    // allocation.
    size_t n = sizeof(stored_t) + length_bytes(c.sip_path.size()) + (inside ? 0 : text_bytes(uri));
    for (auto t : texts)
        n += text_bytes(t);
    for (int i = 0; i < 2; ++i)
        n += shared_bytes(k[i], alike[i]);
    for (const auto& t : c.sip_path)
        n += text_bytes(t);
    // One raw allocation holds the header and, right after it at s + 1, all of the texts.
    auto* s = static_cast<stored_t*>(::operator new(n));
    s->reg_expires = c.reg_expires;
    s->last_updated = c.last_updated;
    s->reg_id = c.reg_id;
    s->uri_at = inside ? static_cast<uint16_t>(at) : 0;
    s->uri_size = inside ? static_cast<uint16_t>(uri.size()) : stored_t::no_uri;
    s->sync_contact = c.sync_contact;
    char* out = reinterpret_cast<char*>(s + 1);
    for (auto t : texts)
        out = put_text(out, t);
    for (int i = 0; i < 2; ++i)
        out = put_shared(out, k[i], alike[i]);
    out = put_length(out, c.sip_path.size());
    for (const auto& t : c.sip_path)
        out = put_text(out, t);
    if (!inside)
        put_text(out, uri);
    return s;
}

void LocationDb::view(const stored_t& s, contact_view_t& v) const
{
    const char* p = s.texts();
    v.contact = get_text(p);
    v.received_from = get_text(p);
    v.instance = get_text(p);
    // A shared code takes the text from the table; for an inline one get_shared has already set
    // it.
    if (unsigned k = get_shared(p, v.public_address))
        v.public_address = shared.at(k);
    if (unsigned k = get_shared(p, v.user_agent))
        v.user_agent = shared.at(k);
    // Every view points into s or the shared table, so it holds only as long as s is neither
    // replaced nor dropped.
    v.path_list = p;
    v.uri = s.uri_size != stored_t::no_uri ? v.contact.substr(s.uri_at, s.uri_size) : s.uri();
    v.reg_expires = s.reg_expires;
    v.last_updated = s.last_updated;
    v.reg_id = s.reg_id;
    v.sync_contact = s.sync_contact;
}

contact_record_t LocationDb::unpack(const stored_t& s) const
{
    contact_view_t v;
    view(s, v);
    contact_record_t c;
    // The contact is parsed again from its stored text, so the returned record owns copies of
    // everything.
    c.contact = sipcore::NameAddr::parse(std::string(v.contact));
    c.reg_expires = s.reg_expires;
    c.last_updated = s.last_updated;
    c.received_from = v.received_from;
    c.public_address = v.public_address;
    for (auto p : v.sipPath())
        c.sip_path.emplace_back(p);
    c.instance = v.instance;
    c.reg_id = s.reg_id;
    c.user_agent = v.user_agent;
    c.sync_contact = s.sync_contact;
    return c;
}

std::string_view LocationDb::record_t::aor() const
{
    // The AoR is stored length-prefixed from the text member onwards, and runs past the struct's
    // end when it is longer.
    const char* p = reinterpret_cast<const char*>(this) + offsetof(record_t, text);
    size_t n = get_length(p);
    return {p, n};
}

LocationDb::record_t* LocationDb::record_t::make(std::string_view aor)
{
    // At least sizeof(record_t), so a short AoR still leaves every member inside the allocation.
    size_t n = std::max(sizeof(record_t), offsetof(record_t, text) + text_bytes(aor));
    // The members are built by placement new, and the AoR bytes are written over text afterwards.
    auto* r = new (::operator new(n)) record_t{nullptr, {}, 0, {}};
    put_text(reinterpret_cast<char*>(r) + offsetof(record_t, text), aor);
    return r;
}

void LocationDb::record_t::destroy(record_t* r)
{
    // Each stored contact is dropped first; then the record is destroyed and its raw allocation
    // freed, matching make.
    r->contacts.clear();
    r->~record_t();
    ::operator delete(r);
}

LocationDb::contact_list_t::many_t* LocationDb::contact_list_t::many() const
{
    // first holds either the single contact or the block of many, tagged by its low bit.
    // Allocations from operator new are aligned, so a contact's pointer has that bit clear.
    auto bits = reinterpret_cast<uintptr_t>(first);
    return bits & 1 ? reinterpret_cast<many_t*>(bits - 1) : nullptr;
}

size_t LocationDb::contact_list_t::size() const
{
    if (many_t* m = many())
        return m->size;
    return first ? 1 : 0;
}

void LocationDb::contact_list_t::append(stored_t* c)
{
    if (!first) {
        first = c;
        return;
    }
    many_t* m = many();
    // A block is made when the second contact arrives and doubled when it is full: one contact
    // becomes capacity 2, and two contacts in a full block become capacity 4.
    if (!m || m->size == m->capacity) {
        uint32_t size = m ? m->size : 1;
        auto* grown = static_cast<many_t*>(::operator new(sizeof(many_t) + sizeof(stored_t*) * size * 2));
        grown->size = size;
        grown->capacity = size * 2;
        // Coming from a single contact, the pointer to copy is first itself, still untagged.
        std::memcpy(grown->at(), m ? m->at() : &first, sizeof(stored_t*) * size);
        ::operator delete(m);
        m = grown;
        first = reinterpret_cast<stored_t*>(reinterpret_cast<uintptr_t>(m) | 1);
    }
    m->at()[m->size++] = c;
}

void LocationDb::contact_list_t::erase(stored_t** at)
{
    drop(*at);
    many_t* m = many();
    if (!m) {
        first = nullptr;
        return;
    }
    // at must point into the block. The pointers after it move down one place.
    std::memmove(at, at + 1, sizeof(stored_t*) * static_cast<size_t>(m->at() + m->size - at - 1));
    // When one contact is left, first holds it untagged and the block is freed, so no block is
    // left holding a single contact.
    if (--m->size == 1) {
        first = m->at()[0];
        ::operator delete(m);
    }
}

void LocationDb::contact_list_t::clear()
{
    for (stored_t* c : *this)
        drop(c);
    ::operator delete(many());
    first = nullptr;
}

template <typename Gone>
void LocationDb::eraseIf(record_t& r, Gone gone)
{
    // Indexes are used rather than pointers, because an erase shifts the rest down and may swap
    // the block for first, so begin() is taken again at each step.
    for (size_t i = 0; i < r.contacts.size();)
        if (gone(*r.contacts.begin()[i]))
            r.contacts.erase(r.contacts.begin() + i);
        else
            ++i;
}

bool LocationDb::kept(const stored_t& c, int64_t t) const
{
    // A removed contact has expiry 0 and lingers from its removal.
    int64_t gone = c.reg_expires > 0 ? c.reg_expires : c.last_updated;
    // With linger_s 30, a contact that expired at 100 is kept until t reaches 130. One removed at
    // 100, with expiry 0 and last_updated 100, is kept just as long.
    return c.reg_expires > t || gone + linger_s > t;
}

// Holds a record for one call: it is not dropped meanwhile.
class LocationDb::Use {
public:
    // use() counts a user and returns a record whose address stays fixed until unuse. Growing the
    // table moves only the links.
    Use(LocationDb& db, const std::string& aor) : db(db), aor(aor), r(db.use(aor)) {}
    ~Use() { db.unuse(aor); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

private:
    LocationDb& db;
    // A reference to the caller's string, so that string must outlive the Use.
    const std::string& aor;

public:
    record_t& r;
};

LocationDb::record_t** LocationDb::find(std::string_view aor) const
{
    if (bucket_count == 0)
        return nullptr;
    // bucket_count is a power of two, so the mask picks a bucket. The result is the link holding
    // the record, or the null link at the end of the list where it would go; it is null only when
    // there is no table yet.
    record_t** at = &buckets[std::hash<std::string_view>()(aor) & (bucket_count - 1)];
    while (*at && (*at)->aor() != aor)
        at = &(*at)->next;
    return at;
}

LocationDb::record_t& LocationDb::use(const std::string& aor)
{
    std::lock_guard<std::mutex> g(map_lock);
    record_t** at = find(aor);
    if (!at || !*at) {
        // The table doubles once the records reach the bucket count, which keeps at most one
        // record per bucket on average; the first table has 16 buckets.
        if (record_total >= bucket_count) {
            // Twice the buckets: each list splits in two.
            size_t n = bucket_count ? bucket_count * 2 : 16;
            auto grown = std::make_unique<record_t*[]>(n);
            for (size_t b = 0; b < bucket_count; ++b)
                while (record_t* r = buckets[b]) {
                    buckets[b] = r->next;
                    record_t*& head = grown[std::hash<std::string_view>()(r->aor()) & (n - 1)];
                    r->next = head;
                    head = r;
                }
            buckets = std::move(grown);
            bucket_count = n;
            // at pointed into the old table, so it has to be found again.
            at = find(aor);
        }
        *at = record_t::make(aor);
        ++record_total;
    }
    record_t& r = **at;
    ++r.users;
    return r;  // it stays until unuse
}

void LocationDb::unuse(const std::string& aor)
{
    std::lock_guard<std::mutex> g(map_lock);
    record_t** at = find(aor);
    // Only the last user frees the record, and only when it has no contacts, so an address that
    // gained no contacts leaves nothing behind.
    if (!at || !*at || --(*at)->users > 0)
        return;
    record_t* r = *at;
    bool empty;
    {
        // The data lock is taken under map_lock, the same order the sweeps use.
        std::lock_guard<std::mutex> d(dataLock(*r));
        empty = r->contacts.empty();
    }
    if (empty) {
        *at = r->next;
        record_t::destroy(r);
        --record_total;
    }
}

size_t LocationDb::lockIndex(const record_t& r)
{
    // Records are apart by 16 bytes at least: drop the low bits that are
    // always the same, then spread the rest.
    auto a = reinterpret_cast<uintptr_t>(&r) >> 4;
    // The top 8 bits of the product give 0 to 255 before the modulo.
    return static_cast<size_t>((a * 0x9E3779B97F4A7C15ull) >> 56) % lock_count;
}

// Pins the record until unlockRecord, which must be called with the same aor.
void LocationDb::lockRecord(const std::string& aor) { heldLock(use(aor)).lock(); }

void LocationDb::unlockRecord(const std::string& aor)
{
    record_t* r;
    {
        std::lock_guard<std::mutex> g(map_lock);
        r = *find(aor);  // used since lockRecord
    }
    // The lock is let go before unuse, so the record is still pinned while its lock is released.
    heldLock(*r).unlock();
    unuse(aor);
}

bool LocationDb::roomInRecord(record_t& r, int64_t t)
{
    // When the record is full, contacts past their linger go first, then the non-live one with the
    // earliest expiry or removal; live contacts are never evicted. With a limit of 3, three live
    // contacts give false, while two live and one lingering lose the lingering one.
    if (r.contacts.size() < limits.contacts_per_aor)
        return true;
    eraseIf(r, [&](const stored_t& c) { return !kept(c, t); });
    // then the removed or expired contact that went first
    auto gone_at = [](const stored_t& c) { return c.reg_expires > 0 ? c.reg_expires : c.last_updated; };
    while (r.contacts.size() >= limits.contacts_per_aor) {
        stored_t** oldest = nullptr;
        for (stored_t** at = r.contacts.begin(); at != r.contacts.end(); ++at)
            if ((*at)->reg_expires <= t && (!oldest || gone_at(**at) < gone_at(**oldest)))
                oldest = at;
        if (!oldest)
            return false;
        r.contacts.erase(oldest);
    }
    return true;
}

bool LocationDb::roomForRecord()
{
    std::lock_guard<std::mutex> g(map_lock);
    // A record just made by the caller's Use is already counted here.
    if (record_total <= limits.records)
        return true;
    // full_since is -1 while there is room. With the default clock, a refusal stands for the rest
    // of its second.
    int64_t t = clock();
    // A sweep that found no room is not repeated for every request of a flood.
    if (full_since >= 0 && t - full_since < 1)
        return false;
    // First what is gone for good, then records that hold no live contact.
    for (int pass = 0; pass < 2 && record_total > limits.records; ++pass) {
        for (size_t b = 0; b < bucket_count && record_total > limits.records; ++b) {
            for (record_t** at = &buckets[b]; *at && record_total > limits.records;) {
                record_t* r = *at;
                bool drop = false;
                // Records in use are skipped, the caller's own included, so no pinned record is
                // freed.
                if (r->users == 0) {
                    std::lock_guard<std::mutex> d(dataLock(*r));
                    // Pass 0 removes contacts past their linger. Pass 1 also removes lingering
                    // ones, so only live contacts remain.
                    eraseIf(*r, [&](const stored_t& c) { return pass == 0 ? !kept(c, t) : c.reg_expires <= t; });
                    drop = r->contacts.empty();
                }
                if (drop) {
                    *at = r->next;
                    record_t::destroy(r);
                    --record_total;
                } else {
                    at = &r->next;
                }
            }
        }
    }
    bool room = record_total <= limits.records;
    full_since = room ? -1 : t;
    return room;
}

namespace {

// Every shape of a contact matches alike: a_uri gives side a's URI as printed.
template <typename AUri>
bool same_contact(std::string_view a_instance, uint32_t a_reg_id, AUri a_uri, const contact_record_t& b,
                  std::string& b_uri)
{
    // An instance on either side decides on its own: both instances must be equal, and the reg-ids
    // must match unless either is 0.
    if (!a_instance.empty() || !b.instance.empty()) {
        if (a_instance != b.instance)
            return false;
        return a_reg_id == b.reg_id || a_reg_id == 0 || b.reg_id == 0;
    }
    // printed where they are: a copy of each URI costs more than the print
    if (b_uri.empty())
        b_uri = b.contact.uriInPlace()->toString();
    // Without an instance, the printed URIs decide. b_uri stays filled for the caller's next
    // comparison, so a loop over many stored contacts prints the new URI only once.
    return a_uri() == b_uri;
}

}  // namespace

bool LocationDb::sameContact(const stored_t& a, const contact_record_t& b, std::string& b_uri)
{
    // A stored contact's URI comes from its slice or from its trailing text, never from printing
    // it again.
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
    // Use is declared before the lock, so it is destroyed after it: unuse then takes map_lock with
    // the data lock already released.
    Use u(*this, aor);
    record_t& r = u.r;
    int64_t t = clock();
    std::lock_guard<std::mutex> g(dataLock(r));
    // Reading purges contacts past their linger. Lingering ones stay stored but are not returned.
    eraseIf(r, [&](const stored_t& c) { return !kept(c, t); });
    std::vector<contact_record_t> out;
    for (const stored_t* c : r.contacts)
        if (c->reg_expires > t)
            out.push_back(unpack(*c));
    return out;
}

void LocationDb::forEachContact(const std::string& aor, const std::function<void(const contact_view_t&)>& fn,
                                bool lingering)
{
    Use u(*this, aor);
    record_t& r = u.r;
    int64_t t = clock();
    std::lock_guard<std::mutex> g(dataLock(r));
    // One view is reused for every contact. Its texts point into the stored contacts, so fn should
    // copy whatever it needs to keep.
    contact_view_t seen;
    if (!lingering)
        eraseIf(r, [&](const stored_t& c) { return !kept(c, t); });
    for (const stored_t* c : r.contacts)
        if (lingering ? kept(*c, t) : c->reg_expires > t) {
            view(*c, seen);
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
    // Lingering contacts are included, and nothing is purged.
    for (const stored_t* c : r.contacts)
        if (kept(*c, t))
            out.push_back(unpack(*c));
    return out;
}

std::vector<contact_record_t> LocationDb::getStoredContacts(const std::string& aor)
{
    Use u(*this, aor);
    record_t& r = u.r;
    std::lock_guard<std::mutex> g(dataLock(r));
    std::vector<contact_record_t> out;
    out.reserve(r.contacts.size());
    // Everything stored is returned, including contacts past their linger.
    for (const stored_t* c : r.contacts)
        out.push_back(unpack(*c));
    return out;
}

LocationDb::Update LocationDb::updateContact(const std::string& aor, const contact_record_t& contact)
{
    Use u(*this, aor);
    record_t& r = u.r;
    bool first;
    {
        // The lock is let go before roomForRecord, which takes map_lock and then the record locks.
        std::lock_guard<std::mutex> g(dataLock(r));
        first = r.contacts.empty();
    }
    // Only an address with no stored contact needs room for a record.
    if (first && !roomForRecord())
        return Update::Refused;
    Update result = Update::Created;
    {
        std::lock_guard<std::mutex> g(dataLock(r));
        int64_t t = clock();
        std::string wanted;
        stored_t** at = r.contacts.begin();
        // wanted receives the new contact's printed URI when the comparison needs it, and pack
        // reuses it instead of printing again.
        while (at != r.contacts.end() && !sameContact(**at, contact, wanted))
            ++at;
        if (at != r.contacts.end()) {
            // Replacing a contact that had expired or was lingering counts as Created.
            result = (*at)->reg_expires > t ? Update::Updated : Update::Created;
            // The new contact is packed with the old one as a guide for shared numbers, then
            // swapped into the same place in the list.
            stored_t* s = pack(contact, wanted, *at);
            drop(*at);
            *at = s;
        } else if (roomInRecord(r, t)) {
            r.contacts.append(pack(contact, wanted));
        } else {
            return Update::Refused;
        }
    }
    // Handlers are called after the record's lock has been released.
    notify(aor, contact, false);
    return result;
}

LocationDb::Room LocationDb::room(const std::string& aor, size_t added)
{
    // Adding nothing needs no record, so no Use is made.
    if (added == 0)
        return Room::Yes;
    Use u(*this, aor);
    bool first;
    {
        std::lock_guard<std::mutex> g(dataLock(u.r));
        int64_t t = clock();
        first = u.r.contacts.empty();
        size_t live = 0;
        for (const stored_t* c : u.r.contacts)
            live += c->reg_expires > t;
        if (live + added > limits.contacts_per_aor)
            return Room::TooManyContacts;
    }
    // An address that already has contacts needs no new record.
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
        for (stored_t** at = r.contacts.begin(); at != r.contacts.end(); ++at) {
            if (!sameContact(**at, contact, uri))
                continue;
            found = true;
            // The report carries the stored contact, with the caller's sync_contact and expiry 0.
            gone = unpack(**at);
            gone.sync_contact = contact.sync_contact;
            // With lingering, the contact stays stored, marked as removed now with expiry 0, so
            // kept holds it for linger_s more seconds. Otherwise it is freed at once.
            if (linger_s > 0) {
                (*at)->reg_expires = 0;
                (*at)->last_updated = clock();
            } else {
                r.contacts.erase(at);
            }
            // Only the first match is removed.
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
        // Every stored contact is reported as removed, lingering and already expired ones
        // included.
        for (const stored_t* c : r.contacts)
            gone.push_back(unpack(*c));
        if (linger_s > 0)
            for (stored_t* c : r.contacts) {
                c->reg_expires = 0;
                c->last_updated = clock();
            }
        else
            r.contacts.clear();
    }
    for (auto& c : gone) {
        c.reg_expires = 0;
        notify(aor, c, true);
    }
}

// True only when there is a live contact. As a side effect it purges contacts past their linger,
// as getContacts does.
bool LocationDb::aorExists(const std::string& aor) { return !getContacts(aor).empty(); }

bool LocationDb::hasRecord(const std::string& aor) const
{
    std::lock_guard<std::mutex> g(map_lock);
    record_t** at = find(aor);
    // Also true for a record with no contacts while it is pinned.
    return at && *at;
}

size_t LocationDb::recordCount() const
{
    std::lock_guard<std::mutex> g(map_lock);
    return record_total;
}

std::vector<std::string> LocationDb::getAors() const
{
    return getAors([](std::string_view) { return true; });
}

std::vector<std::string> LocationDb::getAors(const std::function<bool(std::string_view)>& which) const
{
    std::lock_guard<std::mutex> g(map_lock);
    std::vector<std::string> out;
    for (size_t b = 0; b < bucket_count; ++b)
        for (const record_t* r = buckets[b]; r; r = r->next) {
            std::lock_guard<std::mutex> d(dataLock(*r));
            // Addresses with any stored contact, lingering or expired ones too, returned sorted.
            if (!r->contacts.empty() && which(r->aor()))
                out.emplace_back(r->aor());
        }
    std::sort(out.begin(), out.end());
    return out;
}

size_t LocationDb::contactCount() const
{
    std::lock_guard<std::mutex> g(map_lock);
    size_t n = 0;
    for (size_t b = 0; b < bucket_count; ++b)
        for (const record_t* r = buckets[b]; r; r = r->next) {
            std::lock_guard<std::mutex> d(dataLock(*r));
            // Counts every stored contact, lingering and expired ones included.
            n += r->contacts.size();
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
    // The exclusive lock waits for running notify calls, so once removeHandler returns, h is not
    // being called.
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
        // The list is copied so that handlers run without map_lock held.
        hs = handlers;
    }
    for (auto* h : hs)
        h->onContactChanged(aor, c, removed, c.sync_contact);
}

}  // namespace sipproxy
