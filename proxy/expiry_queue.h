// Entries by the second they are due, in one vector per second: queueing,
// moving and removing an entry costs the same however many are queued, and
// an entry takes a pointer in a vector instead of a tree node (a queue of
// every registration's expiry is one of the larger tables the proxy keeps).
// Each entry keeps its own place (an expiry_place_t reached through Place),
// which the queue updates when it moves another entry into it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

// Seconds are kept in 32 bits (until 2106, the wall clock's too): the place
// takes 8 bytes in every record. Earlier ones are queued as 0, later ones as
// the last second.
struct expiry_place_t {
    static constexpr uint32_t none = UINT32_MAX;
    uint32_t at = 0;        // the second it is queued for
    uint32_t index = none;  // in that second's vector; none while not queued
    bool queued() const { return index != none; }
};

// Place: a function object giving an entry's expiry_place_t.
template <typename T, typename Place>
class ExpiryQueue {
public:
    // e is not queued.
    void add(T* e, int64_t second)
    {
        auto at = static_cast<uint32_t>(std::clamp<int64_t>(second, 0, UINT32_MAX));
        std::vector<T*>& v = seconds[at];
        expiry_place_t& p = Place()(*e);
        p.at = at;
        p.index = static_cast<uint32_t>(v.size());
        v.push_back(e);
    }

    // Whether e is queued or not.
    void remove(T* e)
    {
        expiry_place_t& p = Place()(*e);
        if (!p.queued())
            return;
        auto second = seconds.find(p.at);  // a queued entry's second is there
        std::vector<T*>& v = second->second;
        T* last = v.back();
        v[p.index] = last;
        Place()(*last).index = p.index;
        v.pop_back();
        if (v.empty())
            seconds.erase(second);
        p.index = expiry_place_t::none;
    }

    void move(T* e, int64_t second)
    {
        const expiry_place_t& p = Place()(*e);
        if (p.queued() && p.at == std::clamp<int64_t>(second, 0, UINT32_MAX))
            return;
        remove(e);
        add(e, second);
    }

    // An entry queued for a second before now, or null.
    T* due(int64_t now) const
    {
        if (seconds.empty() || int64_t(seconds.begin()->first) >= now)
            return nullptr;
        return seconds.begin()->second.back();
    }

    bool empty() const { return seconds.empty(); }
    void clear() { seconds.clear(); }

private:
    std::map<uint32_t, std::vector<T*>> seconds;
};
