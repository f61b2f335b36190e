// Completed transactions over datagrams, by match key, until their time: a
// server transaction's final response as sent and where it went (answered
// again to a retransmitted request), nothing for a client transaction (its
// retransmitted responses are dropped). Thousands linger at a thousand calls
// a second, so a record is one block: the key, the peer's address (or its
// number: they go to a few peers) and the text, chained in its hash bucket
// through a pointer of its own. The text is
// kept as its differences from an earlier text of the same method, which it
// mostly repeats.
#pragma once

#include <cstdint>
#include <memory>
#include <array>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "sip/core/address.h"

namespace sipcore {

class TextDelta;

class DoneRecords {
    struct reference_t;

public:
    class record_t {
    public:
        int64_t until() const { return until_; }
        std::string_view key() const { return {chars(), key_len}; }
        std::string text() const;  // where it goes: DoneRecords::destination

    private:
        friend class DoneRecords;
        const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
        // After the key and the peer's address: the reference a coded text
        // needs (a record without one, as most of a client's are, has no
        // room for it), then the code or the text as it is.
        reference_t* ref() const;
        std::string_view stored() const
        {
            return {chars() + key_len + dest_len + (coded ? sizeof(reference_t*) : 0), stored_len};
        }
        int64_t until_ = 0;
        record_t* next = nullptr;  // in its bucket
        uint16_t text_len = 0;
        uint16_t stored_len = 0;  // of the code, or of the text as it is
        uint16_t key_len = 0;
        // The way back: the peer's address (the room an IPv4 or IPv6 one
        // needs) and the local address its text leaves from, where known;
        // one byte for its number, none without one.
        uint8_t dest_len = 0;
        bool replaced : 1 = false;  // out of the table, still in the time queue
        bool coded : 1 = false;
        bool numbered : 1 = false;  // the peer's address is a number in peers
    };

    DoneRecords() = default;
    ~DoneRecords();
    DoneRecords(const DoneRecords&) = delete;
    DoneRecords& operator=(const DoneRecords&) = delete;

    // Takes the place of any record of the key. dest may be null (no text);
    // source is the local address the text leaves from, where known. A key
    // or text longer than any datagram's is not kept.
    void keep(std::string_view key, std::string_view text, const sock_addr_t* dest, int64_t until,
              const local_ip_t& source = {});
    // The key's record, also one whose time has passed but that expire has
    // not dropped yet; null when none.
    const record_t* find(std::string_view key) const;
    // Where the record's text goes (not valid without one), and from where.
    sock_addr_t destination(const record_t& r, local_ip_t* source = nullptr) const;
    // Drops the records whose time is at or before now.
    void expire(int64_t now);
    size_t size() const { return count; }
    bool empty() const { return order.empty(); }  // nothing left to expire

private:
    struct later_t {
        bool operator()(const record_t* a, const record_t* b) const { return a->until_ > b->until_; }
    };
    // The reference a text is coded against; a text unlike the current one
    // of its method, time after time, becomes the next one.
    struct reference_t {
        explicit reference_t(std::string_view method, std::string_view text);
        ~reference_t();
        std::string method;
        std::unique_ptr<TextDelta> delta;
        size_t users = 0;  // records, and the table while it is current
        unsigned poor = 0;  // texts in a row it coded badly
    };
    // A way back the records go (a peer's address, and the local address
    // they leave from) and how many of them do (none: free).
    struct peer_t {
        std::array<char, sizeof(sockaddr_in6) + sizeof(local_ip_t)> bytes;
        uint8_t len = 0;
        size_t users = 0;
    };
    reference_t* referenceFor(std::string_view key, std::string_view text);
    static void unuse(reference_t* ref);
    // The number of the way back (counted as used once more); -1 when
    // there is no room for one more.
    int peerNumber(const char* way, size_t len);
    void release(record_t* r);
    record_t** bucket(std::string_view key) const;
    void unlink(record_t* r);
    void grow();

    // Chained through the records themselves: a pointer a record, not a
    // node of its own.
    std::vector<record_t*> buckets;
    size_t count = 0;
    // Every record once, earliest time first; a replaced one is freed when
    // its time comes.
    std::priority_queue<record_t*, std::vector<record_t*>, later_t> order;
    std::vector<reference_t*> references;  // the current one of each method
    std::vector<peer_t> peers;
    std::string code;  // keep's, reused
};

}  // namespace sipcore
