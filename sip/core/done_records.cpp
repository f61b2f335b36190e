/*
 * Keeps records of finished exchanges by key, each with a text, an optional destination address
 * and an expiry time, so a text can be found again until it expires. Each record is one
 * allocation: a record_t header followed by the key, the destination (inline bytes, or one byte
 * numbering a shared peers entry), an optional reference pointer and the stored text. Texts of 64
 * bytes or more are delta-coded against a per-method reference, shared by count. Records sit both
 * in a chained hash table for find and in order, from which expire and the destructor free them.
 */
#include "sip/core/done_records.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "sip/core/text_delta.h"

namespace sipcore {

// Half of the records at a thousand calls a second are a client's key alone.
static_assert(sizeof(DoneRecords::record_t) == 24);

sock_addr_t DoneRecords::destination(const record_t& r, local_ip_t* source) const
{
    // The destination starts right after the key bytes. A numbered record holds only a one-byte
    // index into peers there.
    const char* way = r.chars() + r.key_len;
    size_t len = r.dest_len;
    if (r.numbered) {
        const peer_t& peer = peers[static_cast<unsigned char>(*way)];
        way = peer.bytes.data();
        len = peer.len;
    }
    // The peer's address, then the local address when there is one.
    sock_addr_t a;
    // The family in the copied bytes decides how many bytes form the address: sizeof(sockaddr_in6)
    // for IPv6, sizeof(sockaddr_in) otherwise, capped by the stored length.
    memcpy(&a.ss, way, std::min(len, sizeof a.ss));
    a.len = socklen_t(std::min(len, a.family() == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)));
    if (source) {
        *source = {};
        // A local address is taken only when exactly its size follows the address, as keep writes
        // it; otherwise source stays zeroed.
        if (len == a.len + sizeof *source)
            memcpy(source, way + a.len, sizeof *source);
    }
    return a;
}

DoneRecords::reference_t* DoneRecords::record_t::ref() const
{
    reference_t* r = nullptr;
    // The pointer sits after the key and destination with no particular alignment, hence the
    // memcpy.
    if (coded)
        memcpy(&r, chars() + key_len + dest_len, sizeof r);
    return r;
}

std::string DoneRecords::record_t::text() const
{
    if (!coded)
        return std::string(stored());
    std::string t;
    t.reserve(text_len);
    // Coded texts are rebuilt from the reference's delta. The record's hold on users keeps the
    // reference alive even after referenceFor has replaced it.
    ref()->delta->decode(stored(), &t);
    return t;
}

namespace {

// Methods a reference is kept for at once (there are few of them).
constexpr size_t max_references = 8;
// A text that codes to more than half its size is coded badly; this many in
// a row and the reference is replaced by the next text.
constexpr unsigned poor_limit = 16;
// Shorter texts are kept as they are.
constexpr size_t min_coded = 64;
// Peers held by number at once: few enough that looking one up costs little.
constexpr size_t max_peers = 16;

}  // namespace

DoneRecords::reference_t::reference_t(std::string_view m, std::string_view text)
    : method(m), delta(std::make_unique<TextDelta>(text)), users(1)
{
}

DoneRecords::reference_t::~reference_t() = default;

DoneRecords::~DoneRecords()
{
    // Every record is still in order, replaced ones included, so draining order frees them all.
    // Afterwards the table drops its own hold on each reference.
    while (!order.empty()) {
        release(order.top());
        order.pop();
    }
    for (reference_t* ref : references)
        unuse(ref);
}

void DoneRecords::unuse(reference_t* ref)
{
    if (ref && --ref->users == 0)
        delete ref;
}

int DoneRecords::peerNumber(const char* way, size_t len)
{
    int free_one = -1;
    // The search continues past a free slot so that an address already numbered is shared, not
    // stored twice. Otherwise the first free slot is reused, and when all 16 are busy the -1 sends
    // the address inline.
    for (size_t i = 0; i < peers.size(); ++i) {
        peer_t& p = peers[i];
        if (p.users == 0) {
            if (free_one < 0)
                free_one = int(i);
        } else if (p.len == len && memcmp(p.bytes.data(), way, len) == 0) {
            ++p.users;
            return int(i);
        }
    }
    if (free_one < 0) {
        if (peers.size() >= max_peers)
            return -1;
        free_one = int(peers.size());
        peers.emplace_back();
    }
    peer_t& p = peers[size_t(free_one)];
    memcpy(p.bytes.data(), way, len);
    p.len = uint8_t(len);
    p.users = 1;
    return free_one;
}

void DoneRecords::release(record_t* r)
{
    // A slot whose count reaches zero becomes free for the next new address.
    if (r->numbered)
        --peers[static_cast<unsigned char>(r->chars()[r->key_len])].users;
    unuse(r->ref());
    r->~record_t();
    ::operator delete(r);
}

// The method's current reference, made from text when it has none.
DoneRecords::reference_t* DoneRecords::referenceFor(std::string_view key, std::string_view text)
{
    // The method is the part of the key after its last '|', or the whole key: "x|INVITE" gives
    // "INVITE".
    size_t bar = key.rfind('|');
    std::string_view method = bar == std::string_view::npos ? key : key.substr(bar + 1);
    for (reference_t*& ref : references)
        if (ref->method == method) {
            // A reference that coded poorly 16 times in a row is replaced by one built from this
            // text. The old one lives on while records coded against it still hold it.
            if (ref->poor >= poor_limit) {
                unuse(ref);
                ref = new reference_t(method, text);
            }
            return ref;
        }
    // Once eight methods have references, a new method's texts are stored plain.
    if (references.size() >= max_references)
        return nullptr;
    references.push_back(new reference_t(method, text));
    return references.back();
}

DoneRecords::record_t** DoneRecords::bucket(std::string_view key) const
{
    size_t h = std::hash<std::string_view>()(key);
    // The mask works because grow keeps the bucket count a power of two (16, 32, ...).
    return const_cast<record_t**>(&buckets[h & (buckets.size() - 1)]);
}

void DoneRecords::unlink(record_t* r)
{
    for (record_t** p = bucket(r->key()); *p; p = &(*p)->next)
        if (*p == r) {
            *p = r->next;
            r->next = nullptr;
            --count;
            return;
        }
}

void DoneRecords::grow()
{
    // An empty table starts at 16 buckets and doubles after that. The existing record nodes are
    // relinked into the new vector.
    std::vector<record_t*> old(buckets.empty() ? 16 : buckets.size() * 2, nullptr);
    old.swap(buckets);
    for (record_t* r : old)
        while (r) {
            record_t* next = r->next;
            record_t** b = bucket(r->key());
            r->next = *b;
            *b = r;
            r = next;
        }
}

void DoneRecords::keep(std::string_view key, std::string_view text, const sock_addr_t* dest, int64_t until,
                       const local_ip_t& source)
{
    // Lengths are stored in 16 bits, so a longer key or text is not kept at all.
    if (key.size() > UINT16_MAX || text.size() > UINT16_MAX)
        return;
    char way[sizeof(sockaddr_in6) + sizeof source];
    // An address longer than sockaddr_in6 counts as no destination. The local address is appended
    // only when known, and its presence shows in the length.
    size_t dest_len = dest && dest->len <= sizeof(sockaddr_in6) ? dest->len : 0;
    if (dest_len) {
        memcpy(way, &dest->ss, dest_len);
        if (source.known()) {
            memcpy(way + dest_len, &source, sizeof source);
            dest_len += sizeof source;
        }
    }
    reference_t* ref = text.size() >= min_coded ? referenceFor(key, text) : nullptr;
    std::string_view stored = text;
    if (ref) {
        code.clear();
        ref->delta->encode(text, &code);
        // For example, a 200-byte text coded to 120 bytes counts as poor (over 100) but is still
        // stored coded. Coded to 90 bytes it resets the count. Coded to 200 or more it is stored
        // plain and takes no hold on the reference.
        if (code.size() > text.size() / 2)
            ++ref->poor;
        else
            ref->poor = 0;
        if (code.size() < text.size()) {
            stored = code;
            ++ref->users;
        } else {
            ref = nullptr;
        }
    }
    size_t ref_len = ref ? sizeof ref : 0;
    int peer = dest_len ? peerNumber(way, dest_len) : -1;
    size_t dest_room = peer >= 0 ? 1 : dest_len;
    // One block holds the header, key, destination, pointer and text, in that order.
    void* block = ::operator new(sizeof(record_t) + key.size() + dest_room + ref_len + stored.size());
    auto* r = new (block) record_t;
    r->until_ = until;
    r->coded = ref != nullptr;
    r->numbered = peer >= 0;
    r->key_len = uint16_t(key.size());
    r->text_len = uint16_t(text.size());
    r->stored_len = uint16_t(stored.size());
    r->dest_len = uint8_t(dest_room);
    char* chars = reinterpret_cast<char*>(r + 1);
    if (!key.empty())
        memcpy(chars, key.data(), key.size());
    if (peer >= 0)
        chars[key.size()] = char(peer);
    else if (dest_len)
        memcpy(chars + key.size(), way, dest_len);
    if (ref)
        memcpy(chars + key.size() + dest_room, &ref, ref_len);
    if (!stored.empty())
        memcpy(chars + key.size() + dest_room + ref_len, stored.data(), stored.size());
    if (code.capacity() > 4096)
        std::string().swap(code);  // not kept at the size of the longest text ever coded
    // An older record with the same key is unlinked and marked replaced, so find sees only the
    // newest. The old record stays in order until its own expiry.
    if (record_t* old = buckets.empty() ? nullptr : const_cast<record_t*>(find(key))) {
        unlink(old);
        old->replaced = true;
    }
    // Two records a bucket on average: a lookup reads one record more, the
    // table takes half the room (10,000 records at a thousand calls a second).
    if (count >= 2 * buckets.size())
        grow();
    record_t** b = bucket(r->key());
    r->next = *b;
    *b = r;
    ++count;
    // Freeing goes only through order: expire and the destructor release records there, never from
    // the table.
    order.push(r);
}

const DoneRecords::record_t* DoneRecords::find(std::string_view key) const
{
    if (buckets.empty())
        return nullptr;
    for (const record_t* r = *bucket(key); r; r = r->next)
        if (r->key() == key)
            return r;
    return nullptr;
}

void DoneRecords::expire(int64_t now)
{
    while (!order.empty() && order.top()->until_ <= now) {
        record_t* r = order.top();
        order.pop();
        // Replaced records are already out of the table, so only current ones are unlinked.
        if (!r->replaced)
            unlink(r);
        release(r);
    }
}

}  // namespace sipcore
