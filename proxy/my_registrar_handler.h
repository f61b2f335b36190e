// Who is registered from where: every contact of an accepted REGISTER goes
// into the user-status table (read by the web interface) and is published
// for the chassis controller as ".1.N.0". Registrations are never refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "proxy/expiry_queue.h"
#include "proxy/record_table.h"
#include "sip/proxy/registrar_handler.h"

// A user: its name and its contacts (contact URI + " / " + User-Agent,
// expiry in monotonic seconds) in the order of their texts, one text once,
// all in one block after this (a user has one or a few, and there is one
// user for every registered phone). Read as a range of (text, expiry) pairs.
struct user_status_t {
    using value_type = std::pair<std::string_view, int32_t>;
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = user_status_t::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = value_type;
        iterator() = default;
        iterator(const char* at, uint32_t left) : at(at), left(left) {}
        value_type operator*() const;
        iterator& operator++();
        iterator operator++(int)
        {
            iterator was = *this;
            ++*this;
            return was;
        }
        bool operator==(const iterator& o) const { return left == o.left; }

    private:
        friend struct user_status_t;
        friend class UserStatusMap;
        const char* at = nullptr;  // the contact's expiry, its text after it
        uint32_t left = 0;         // contacts from here on
    };

    expiry_place_t queue;

    std::string_view name() const;
    std::string_view key() const { return name(); }
    iterator begin() const;
    iterator end() const { return {}; }
    uint32_t size() const;
    bool empty() const { return size() == 0; }
    int32_t earliest() const;  // INT32_MAX without contacts
};

// User name -> its contacts, each user one block.
class UserStatusMap {
public:
    // The contact's expiry set, the user made when new.
    void store(std::string_view name, std::string_view description, int32_t until);
    // Up to `most` users with a contact expired before now lose their expired
    // contacts, and go when none is left.
    void prune(int32_t now, int most);
    void clear() { table.clear(); }
    size_t erase(std::string_view name);
    size_t size() const { return table.size(); }
    size_t count(std::string_view name) const { return table.find(name) ? 1 : 0; }
    // Every user, by name in byte order.
    std::vector<const user_status_t*> sorted() const;

private:
    // Each user queued by the earliest expiry of its contacts, so that
    // pruning looks only at the users that are due instead of walking every
    // registration.
    RecordTable<user_status_t> table;
};

// Outlives every proxy run; never saved.
extern UserStatusMap UserStatusTable;
// Guards UserStatusTable. Recursive.
extern Mutex userStatusMutex;

class MyRegistrarHandler : public sipproxy::RegistrarHandler {
public:
    bool onAdd(const sipcore::Message& reg, const std::string& aor) override;
    // Refreshes and removals update the table the same way: a removed
    // contact gets the current time as expiry and is pruned later.
    bool onRefresh(const sipcore::Message& reg, const std::string& aor) override { return onAdd(reg, aor); }
    bool onRemove(const sipcore::Message& reg, const std::string& aor) override { return onAdd(reg, aor); }
    bool onRemoveAll(const sipcore::Message& reg, const std::string& aor) override { return onAdd(reg, aor); }
    bool onQuery(const sipcore::Message&, const std::string&) override { return true; }
};
