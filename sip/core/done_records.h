// Completed transactions over datagrams, by match key, until their time: a
// server transaction's final response as sent and where it went (answered
// again to a retransmitted request), nothing for a client transaction (its
// retransmitted responses are dropped). Thousands linger at a thousand calls
// a second, so a record is one block: the peer's address, the key and the
// text; the table keeps a pointer to it.
#pragma once

#include <cstdint>
#include <queue>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sip/core/address.h"

namespace sipcore {

class DoneRecords {
public:
    class record_t {
    public:
        int64_t until() const { return until_; }
        std::string_view key() const { return {chars(), key_len}; }
        std::string_view text() const { return {chars() + key_len, text_len}; }
        sock_addr_t destination() const;

    private:
        friend class DoneRecords;
        const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
        int64_t until_ = 0;
        uint32_t key_len = 0;
        uint32_t text_len = 0;
        // Datagram peers are IPv4 or IPv6: the room they need, not a
        // sockaddr_storage.
        union {
            sockaddr_in v4;
            sockaddr_in6 v6;
        } dest{};
        uint8_t dest_len = 0;
        bool replaced = false;  // out of the table, still in the time queue
    };

    DoneRecords() = default;
    ~DoneRecords();
    DoneRecords(const DoneRecords&) = delete;
    DoneRecords& operator=(const DoneRecords&) = delete;

    // Takes the place of any record of the key. dest may be null (no text).
    void keep(std::string_view key, std::string_view text, const sock_addr_t* dest, int64_t until);
    // The key's record, also one whose time has passed but that expire has
    // not dropped yet; null when none.
    const record_t* find(std::string_view key) const;
    // Drops the records whose time is at or before now.
    void expire(int64_t now);
    size_t size() const { return table.size(); }
    bool empty() const { return order.empty(); }  // nothing left to expire

private:
    struct hash_t {
        using is_transparent = void;
        size_t operator()(std::string_view k) const { return std::hash<std::string_view>()(k); }
        size_t operator()(const record_t* r) const { return (*this)(r->key()); }
    };
    struct equal_t {
        using is_transparent = void;
        static std::string_view of(std::string_view k) { return k; }
        static std::string_view of(const record_t* r) { return r->key(); }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const
        {
            return of(a) == of(b);
        }
    };
    struct later_t {
        bool operator()(const record_t* a, const record_t* b) const { return a->until_ > b->until_; }
    };
    static void release(record_t* r);

    std::unordered_set<record_t*, hash_t, equal_t> table;
    // Every record once, earliest time first; a replaced one is freed when
    // its time comes.
    std::priority_queue<record_t*, std::vector<record_t*>, later_t> order;
};

}  // namespace sipcore
