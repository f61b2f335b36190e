// Records of one registration each, every record a single block of its own
// size (its fixed part, then its texts), found by a key text inside it and
// queued by expiry. Its slots hold only pointers, in one array probed in
// order: a record costs its block and about a dozen bytes more, where a tree
// node per record and a string or two beside it cost several times its texts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

#include "proxy/expiry_queue.h"

// Record: trivially destructible, its bytes after it in the same block, with
//   expiry_place_t queue;                 // its place among the expiries
//   std::string_view key() const;         // a view into its block
template <typename Record>
class RecordTable {
    static_assert(std::is_trivially_destructible_v<Record>);

public:
    // Frees a block made by make().
    struct free_block {
        void operator()(Record* r) const { ::operator delete(static_cast<void*>(r)); }
    };
    using block_ptr = std::unique_ptr<Record, free_block>;

    // A record of bytes in all (its fixed part included), not queued; its bytes
    // after the fixed part are for the caller to fill.
    static block_ptr make(size_t bytes)
    {
        return block_ptr(new (::operator new(std::max(bytes, sizeof(Record)))) Record{});
    }
    static char* tail(Record* r) { return reinterpret_cast<char*>(r + 1); }
    static const char* tail(const Record* r) { return reinterpret_cast<const char*>(r + 1); }

    RecordTable() = default;
    RecordTable(const RecordTable&) = delete;
    RecordTable& operator=(const RecordTable&) = delete;
    ~RecordTable() { clear(); }

    size_t size() const { return count; }
    bool empty() const { return count == 0; }

    Record* find(std::string_view key) const
    {
        if (!count)
            return nullptr;
        for (size_t i = home(key);; i = (i + 1) & mask) {
            Record* r = slots[i];
            if (!r)
                return nullptr;
            if (r->key() == key)
                return r;
        }
    }

    // Stores r, queued for at, in place of the record of the same key (which
    // is freed). The record as stored.
    Record* put(block_ptr r, int64_t at)
    {
        if ((count + 1) * 4 > (mask + 1) * 3)
            grow();
        std::string_view key = r->key();
        size_t i = home(key);
        for (; slots[i]; i = (i + 1) & mask) {
            if (slots[i]->key() == key) {
                Record* old = slots[i];
                queue.remove(old);
                free_block()(old);
                --count;
                break;
            }
        }
        slots[i] = r.release();
        ++count;
        queue.add(slots[i], at);
        return slots[i];
    }

    void requeue(Record* r, int64_t at) { queue.move(r, at); }

    // A record queued for a second before now, or null.
    Record* due(int64_t now) const { return queue.due(now); }

    // Frees r, a stored record.
    void erase(Record* r)
    {
        size_t i = home(r->key());
        while (slots[i] != r)
            i = (i + 1) & mask;
        queue.remove(r);
        free_block()(r);
        --count;
        // Moves back what follows in the run, so that no lookup stops short
        // at the hole.
        for (size_t j = (i + 1) & mask; slots[j]; j = (j + 1) & mask) {
            size_t h = home(slots[j]->key());
            // j's record may fill i when its home is not within (i, j]
            if (((j - h) & mask) >= ((j - i) & mask)) {
                slots[i] = slots[j];
                i = j;
            }
        }
        slots[i] = nullptr;
    }

    void clear()
    {
        queue.clear();
        for (size_t i = 0; count && i <= mask; ++i)
            if (slots[i]) {
                free_block()(slots[i]);
                --count;
            }
        slots.reset();
        mask = 0;
        count = 0;
    }

    // Every record, by key in byte order.
    std::vector<Record*> sorted() const
    {
        std::vector<Record*> out;
        out.reserve(count);
        for (size_t i = 0; count && i <= mask; ++i)
            if (slots[i])
                out.push_back(slots[i]);
        std::sort(out.begin(), out.end(), [](const Record* a, const Record* b) { return a->key() < b->key(); });
        return out;
    }

private:
    size_t home(std::string_view key) const { return std::hash<std::string_view>()(key) & mask; }

    void grow()
    {
        size_t size = slots ? (mask + 1) * 2 : 16;
        std::unique_ptr<Record*[]> old = std::move(slots);
        size_t old_size = old ? mask + 1 : 0;
        slots = std::make_unique<Record*[]>(size);  // nulls
        mask = size - 1;
        for (size_t k = 0; k < old_size; ++k) {
            if (Record* r = old[k]) {
                size_t i = home(r->key());
                while (slots[i])
                    i = (i + 1) & mask;
                slots[i] = r;
            }
        }
    }

    struct place_of {
        expiry_place_t& operator()(Record& r) const { return r.queue; }
    };

    std::unique_ptr<Record*[]> slots;  // null, or a power of two of them, at most 3/4 used
    size_t mask = 0;
    size_t count = 0;
    // Each record by its earliest expiry: pruning looks only at the records
    // that are due. A record leaves the queue before it is freed.
    ExpiryQueue<Record, place_of> queue;
};
