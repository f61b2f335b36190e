// Registered contacts by address of record. Each record has its own lock
// (lockRecord/unlockRecord, or RecordLock) so that a registration and a
// lookup of one AOR seldom wait for another AOR: the locks are shared out
// from a fixed set by the record's address (a few bytes per record instead
// of two mutexes), so a thread holds at most one record lock at a time. Change handlers hear of
// every change with the "came from sync" flag, so that a change that arrived
// through registration sync is never sent back there. What peers can store
// is bounded: contacts per AOR and AORs with contacts (limits below); a
// record that holds no contact goes once nobody uses it. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sip/core/name_addr.h"
#include "sip/proxy/packed_texts.h"

namespace sipproxy {

struct contact_record_t {
    sipcore::NameAddr contact;
    int64_t reg_expires = 0;   // absolute, wall-clock seconds
    int64_t last_updated = 0;  // wall-clock seconds
    std::string received_from;   // transport:ip:port the REGISTER came from
    std::string public_address;  // our address it reached
    std::vector<std::string> sip_path;
    std::string instance;  // +sip.instance
    uint32_t reg_id = 0;
    std::string user_agent;
    bool sync_contact = false;  // came through registration sync
};

// A stored contact as a visit sees it: its texts where they are stored, good
// for the visit only. The Contact is kept as it was printed when stored, so
// a visit hands it on without parsing or printing it.
struct contact_view_t {
    std::string_view contact;  // the Contact as contact_record_t::contact prints it
    std::string_view uri;      // its URI as printed
    int64_t reg_expires = 0;
    int64_t last_updated = 0;
    std::string_view received_from;
    std::string_view public_address;
    std::string_view instance;
    uint32_t reg_id = 0;
    std::string_view user_agent;
    bool sync_contact = false;
    const char* path_list = nullptr;  // where the Path list is stored
    std::vector<std::string_view> sipPath() const;
};

class LocationHandler {
public:
    virtual ~LocationHandler() = default;
    // removed: the contact is gone; came_from_sync: the change arrived through sync.
    virtual void onContactChanged(const std::string& aor, const contact_record_t& contact, bool removed,
                                  bool came_from_sync) = 0;
};

// Removed contacts that still linger and expired ones count as stored until
// they are dropped, which happens first when room is needed.
struct location_limits_t {
    size_t contacts_per_aor = 16;
    size_t records = 20000;  // AORs with stored contacts
};

class LocationDb {
public:
    // Refused: the contact would exceed a limit, and is not stored.
    enum class Update { Created, Updated, Refused };
    using clock_fn = std::function<int64_t()>;  // wall-clock seconds
    explicit LocationDb(clock_fn clock = {});
    ~LocationDb();
    LocationDb(const LocationDb&) = delete;
    LocationDb& operator=(const LocationDb&) = delete;

    // Removed contacts stay this long with expiry 0 (for sync peers to see).
    // Any thread.
    void setLinger(int seconds) { linger_s.store(seconds, std::memory_order_relaxed); }
    int64_t now() const { return clock(); }
    // Before the database is first used: the clock is not guarded.
    void setClock(clock_fn c) { clock = std::move(c); }
    // Before the database is first used.
    void setLimits(const location_limits_t& l) { limits = l; }
    const location_limits_t& getLimits() const { return limits; }

    void lockRecord(const std::string& aor);
    void unlockRecord(const std::string& aor);

    // The live contacts (expired ones are dropped on the way).
    std::vector<contact_record_t> getContacts(const std::string& aor);
    // Every stored contact, the removed ones still lingering (expiry 0) included.
    std::vector<contact_record_t> getAllContacts(const std::string& aor);
    // fn with each live contact of aor, as getContacts gives them but without
    // copies or parsing, under the record's data lock: fn must not use the
    // database. With lingering, every stored contact that getAllContacts gives instead.
    void forEachContact(const std::string& aor, const std::function<void(const contact_view_t&)>& fn,
                        bool lingering = false);
    // Every stored contact, also the expired ones not yet dropped.
    std::vector<contact_record_t> getStoredContacts(const std::string& aor);
    // Matching contact: same instance and reg-id, else same instance, else same URI.
    Update updateContact(const std::string& aor, const contact_record_t& contact);
    // Whether aor can take `added` more live contacts (after dropping what
    // may go); a later update may still be refused when others fill the
    // room meanwhile.
    enum class Room { Yes, TooManyContacts, TooManyRecords };
    Room room(const std::string& aor, size_t added);
    void removeContact(const std::string& aor, const contact_record_t& contact);
    void removeAor(const std::string& aor);
    bool aorExists(const std::string& aor);
    std::vector<std::string> getAors() const;
    // The same, only those for which which(aor) holds (called under the
    // database's locks: it must not use the database).
    std::vector<std::string> getAors(const std::function<bool(std::string_view)>& which) const;
    // Whether aor has a record (it holds contacts, or a call that takes its
    // lock or reads it is under way). Makes none: lookups for numbers nobody
    // registered must not grow the database.
    bool hasRecord(const std::string& aor) const;
    size_t recordCount() const;
    size_t contactCount() const;

    // Same instance and reg-id (a zero reg-id matches any), else same URI.
    static bool sameContact(const contact_record_t& a, const contact_record_t& b);
    // The same, each URI printed at most once into its text (empty until then)
    // when one record is compared with many.
    static bool sameContact(const contact_record_t& a, std::string& a_uri, const contact_record_t& b,
                            std::string& b_uri);
    static bool sameContact(const contact_view_t& a, const contact_record_t& b, std::string& b_uri);

    void addHandler(LocationHandler* h);
    // Returns once no call to h is under way; never call it from a handler.
    void removeHandler(LocationHandler* h);

private:
    // A contact as stored: one block, these fields and then every text (the
    // Contact as printed, a few dozen bytes instead of osip's parse in a
    // handful of blocks; a lookup parses it again). Its URI is a piece of
    // that text.
    struct stored_t {
        int64_t reg_expires;
        int64_t last_updated;
        uint32_t reg_id;
        uint16_t uri_at;            // where the URI is in the contact text
        uint16_t uri_size : 15;     // no_uri: not in it, but a text of its own
        uint16_t sync_contact : 1;
        static constexpr uint16_t no_uri = 0x7fff;
        // After the fields: contact, received_from, instance, public_address,
        // user_agent (these two as SharedTexts tells), the Path list (its
        // length, then each), the URI when not in the contact's text; each
        // text after its length.
        const char* texts() const { return reinterpret_cast<const char*>(this + 1); }
        std::string_view contact() const;
        std::string_view instance() const;
        std::string_view uri() const;
    };
    static_assert(sizeof(stored_t) == 24);
    // Texts that many contacts have alike (our own addresses, the phones'
    // User-Agent) are kept once, and a contact holds their number: one byte
    // instead of a few dozen. They are never dropped, so their number and
    // size are bounded; any other text is kept in the contact.
    class SharedTexts {
    public:
        static constexpr unsigned most = 63;  // numbers 1..63: one byte in a contact
        static constexpr size_t longest = 64;
        // The number of text, kept now when there is room; 0 when it is not kept.
        unsigned find(std::string_view text);
        // Read without the lock: a number is handed out once its text is set.
        std::string_view at(unsigned k) const { return texts[k - 1]; }

    private:
        std::mutex lock;  // guards index and the texts' count
        std::unordered_map<std::string_view, unsigned> index;  // texts that are kept, by text
        std::string texts[most];
    };
    // uri: the contact's URI as printed, when the caller has it already;
    // like: the contact it replaces, whose shared texts it may have too.
    stored_t* pack(const contact_record_t& c, std::string_view uri = {}, const stored_t* like = nullptr);
    static void drop(stored_t* s) { ::operator delete(s); }
    void view(const stored_t& s, contact_view_t& v) const;
    contact_record_t unpack(const stored_t& s) const;
    static bool sameContact(const stored_t& a, const contact_record_t& b, std::string& b_uri);

    // A record's contacts in the order they came. Most records have one,
    // held as it is; more are in an array of their own.
    class contact_list_t {
    public:
        bool empty() const { return !first; }
        size_t size() const;
        stored_t** begin() { return many() ? many()->at() : &first; }
        stored_t** end() { return begin() + size(); }
        const stored_t* const* begin() const { return const_cast<contact_list_t*>(this)->begin(); }
        const stored_t* const* end() const { return const_cast<contact_list_t*>(this)->end(); }
        void append(stored_t* c);
        // Drops the contact at and takes it out: pointers into the list go stale.
        void erase(stored_t** at);
        void clear();

    private:
        struct many_t {
            uint32_t size, capacity;
            stored_t** at() { return reinterpret_cast<stored_t**>(this + 1); }  // the array follows
        };
        many_t* many() const;
        stored_t* first = nullptr;  // the only contact, or the array's address with the low bit set
    };

    // Its locks: heldLock (between lockRecord and unlockRecord) and dataLock
    // (guards contacts). One block with the AOR after the fields (its length
    // first), in its bucket's list; it stays where it is while it lives.
    struct record_t {
        record_t* next;
        contact_list_t contacts;
        uint32_t users;  // calls under way and lock holders (map_lock): the record stays meanwhile
        char text[4];    // the AOR's length and text start here and run on past the record
        std::string_view aor() const;
        static record_t* make(std::string_view aor);
        static void destroy(record_t* r);
    };
    // Drops the contacts for which gone(contact) holds.
    template <typename Gone>
    static void eraseIf(record_t& r, Gone gone);
    static constexpr size_t lock_count = 256;
    static size_t lockIndex(const record_t& r);
    std::mutex& heldLock(const record_t& r) { return held_locks[lockIndex(r)]; }
    std::mutex& dataLock(const record_t& r) const { return data_locks[lockIndex(r)]; }
    class Use;
    // The record of aor, made when there is none, kept until unuse.
    record_t& use(const std::string& aor);
    // Drops the record when nobody uses it and it holds no contact.
    void unuse(const std::string& aor);
    // Where the link to aor's record is (null there when there is none); map_lock held.
    record_t** find(std::string_view aor) const;
    bool kept(const stored_t& c, int64_t t) const;
    // Makes room in r (data held) for one more contact; false when all are live.
    bool roomInRecord(record_t& r, int64_t t);
    // Whether another record may take contacts: drops what may go when the
    // records are at their limit. map_lock not held.
    bool roomForRecord();
    void notify(const std::string& aor, const contact_record_t& c, bool removed);

    clock_fn clock;
    std::atomic<int> linger_s{0};
    location_limits_t limits;
    int64_t full_since = -1;  // when a sweep last found no room for a record (map_lock)
    mutable std::mutex map_lock;  // guards the table (each record guards its contacts), users and handlers
    // Held shared while handlers are told of a change: removeHandler waits
    // for those calls, so a removed handler is never called again.
    std::shared_mutex notifying;
    // The records by AOR: a power of two of buckets, each a list; no more
    // records than buckets. A node of std::unordered_map and its string
    // would take twice the bytes of a record.
    std::unique_ptr<record_t*[]> buckets;
    size_t bucket_count = 0;
    size_t record_total = 0;
    SharedTexts shared;
    std::mutex held_locks[lock_count];
    mutable std::mutex data_locks[lock_count];
    std::vector<LocationHandler*> handlers;
};

// Holds one AOR's record lock for a scope.
class RecordLock {
public:
    RecordLock(LocationDb& db, std::string aor) : db(db), aor(std::move(aor)) { db.lockRecord(this->aor); }
    ~RecordLock() { db.unlockRecord(aor); }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    LocationDb& db;
    std::string aor;
};

}  // namespace sipproxy
