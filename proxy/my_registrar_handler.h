// Who is registered from where: every contact of an accepted REGISTER goes
// into the user-status table (read by the web interface) and is published
// for the chassis controller as ".1.N.0". Registrations are never refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/mutex.h"
#include "proxy/expiry_queue.h"
#include "sip/proxy/registrar_handler.h"

// A user's contacts: (contact URI + " / " + User-Agent, expiry in monotonic
// seconds), in the order of their texts, one text once, all in one block (a
// user has one or a few, and there is one user for every registered phone).
// Read as a range of (text, expiry) pairs.
class user_contacts_t {
public:
    using value_type = std::pair<std::string_view, int32_t>;
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = user_contacts_t::value_type;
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
        friend class user_contacts_t;
        const char* at = nullptr;  // the expiry of the contact
        uint32_t left = 0;         // contacts from here on
    };

    user_contacts_t() = default;
    user_contacts_t(user_contacts_t&&) noexcept = default;
    user_contacts_t& operator=(user_contacts_t&&) noexcept = default;

    iterator begin() const;
    iterator end() const { return {}; }
    uint32_t size() const;
    bool empty() const { return size() == 0; }
    // The contact's expiry set; added when new.
    void set(std::string_view text, int32_t until);
    // The contacts that expired before now go.
    void dropBefore(int32_t now);
    int32_t earliest() const;  // INT32_MAX without contacts

private:
    // The count, then for each contact its expiry and its text after its length.
    std::unique_ptr<char[]> block;
};

// A user's contacts and its place in the queue of expiries.
struct user_status_t {
    user_contacts_t contacts;
    expiry_place_t queue;
    user_contacts_t::iterator begin() const { return contacts.begin(); }
    user_contacts_t::iterator end() const { return contacts.end(); }
};

// User name -> its contacts. Its own clear and erase keep the queue of
// expiries that points into it (the base class's would leave it dangling).
class UserStatusMap : public std::map<std::string, user_status_t> {
public:
    // The contact's expiry set, the user made when new.
    void store(const std::string& name, const std::string& description, int32_t until);
    // Up to `most` users with a contact expired before now lose their expired
    // contacts, and go when none is left.
    void prune(int32_t now, int most);
    void clear();
    size_t erase(const std::string& name);

private:
    using base_t = std::map<std::string, user_status_t>;
    struct place_of {
        expiry_place_t& operator()(value_type& user) const { return user.second.queue; }
    };
    // Each user by the earliest expiry of its contacts, so that pruning looks
    // only at the users that are due instead of walking every registration.
    // A user leaves the queue before the map.
    ExpiryQueue<value_type, place_of> expiries;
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
