// Users who may register and call through the proxy, keyed "user@domain",
// with their digest A1 hashes. One store for the whole process: it outlives
// every proxy run. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sipproxy {

struct user_record_t {
    std::string user, domain, realm;
    std::string passwordHash;     // MD5(user:realm:password)
    std::string passwordHashAlt;  // MD5(user@domain:realm:password)
    std::string name, email;
};

class UserStore {
public:
    // apply_hash: password is the clear text, kept to hash it again for
    // another realm; otherwise it is already the A1. False when the key exists.
    bool addUser(const std::string& user, const std::string& domain, const std::string& realm,
                 const std::string& password, bool apply_hash, const std::string& name, const std::string& email);
    // Replaces the record under original_key by the new one (whose key may differ).
    bool updateUser(const std::string& original_key, const std::string& user, const std::string& domain,
                    const std::string& realm, const std::string& password, bool apply_hash, const std::string& name,
                    const std::string& email);
    void eraseUser(const std::string& key);
    bool getUserInfo(const std::string& key, user_record_t* out) const;
    // The clear password the record of key was made from; "" when unknown or
    // when it was given as an A1.
    std::string getUserPassword(const std::string& key) const;
    // A1 for a digest answer: the record of user@realm-domain whose realm
    // matches; "" when unknown. alt: the user@domain form of the hash.
    std::string getUserAuthInfo(const std::string& user, const std::string& realm, bool alt = false) const;
    // Keys in order; "" after the last. Next is by key, so it survives edits.
    std::string getFirstKey() const;
    std::string getNextKey(const std::string& key) const;
    size_t size() const;

    static std::string keyOf(const std::string& user, const std::string& domain) { return user + "@" + domain; }

private:
    // A text of up to 15 bytes kept inside its own 16 (a std::string takes
    // 32 for as much), a longer one in a block of its own.
    class small_text_t {
    public:
        small_text_t() { bytes[LAST] = 0; }
        explicit small_text_t(std::string_view text);
        small_text_t(const small_text_t& other) : small_text_t(other.view()) {}
        small_text_t(small_text_t&& other) noexcept;
        small_text_t& operator=(small_text_t other) noexcept;
        ~small_text_t();
        std::string_view view() const;

    private:
        static constexpr size_t LAST = 15;     // the length of a text inside, FAR for one outside
        static constexpr char FAR = char(0xff);
        alignas(8) char bytes[16];             // a text outside: its block's address and length
    };
    // A record as stored, 40 bytes side by side in one vector (tens of
    // thousands of them): the key is not kept beside user and domain, domains
    // and realms are shared, an A1 in hex takes 16 bytes, the user@domain
    // form of the A1 is made from the password when asked for, and the
    // texts, mostly short or empty, share one small text.
    struct stored_t {
        small_text_t texts;             // user, password, name, email, A1 given as other text (see pack)
        uint32_t domain : 30 = 0;       // in names
        uint32_t hex_hash : 1 = 0;      // hash holds the A1
        uint32_t has_password : 1 = 0;  // made from the clear password
        uint32_t realm = 0;             // in names
        std::array<uint8_t, 16> hash{};
    };
    static_assert(sizeof(stored_t) == 40);
    // A key "user@domain" in up to three pieces, compared as their concatenation.
    struct key_t {
        std::string_view piece[3];
    };
    struct by_key {
        using is_transparent = void;
        const std::vector<std::string>* names;
        bool operator()(const stored_t& a, const stored_t& b) const;
        bool operator()(const stored_t& a, const key_t& b) const;
        bool operator()(const key_t& a, const stored_t& b) const;
        key_t keyOf(const stored_t& s) const;
    };
    uint32_t intern(const std::string& text);
    stored_t make(const std::string& user, const std::string& domain, const std::string& realm,
                  const std::string& password, bool apply_hash, const std::string& name, const std::string& email);
    user_record_t record(const stored_t& s) const;
    std::string a1Of(const stored_t& s) const;
    std::string altA1Of(const stored_t& s) const;
    std::string keyText(const stored_t& s) const;

    using iterator = std::vector<stored_t>::iterator;
    using const_iterator = std::vector<stored_t>::const_iterator;
    const_iterator find(const key_t& key) const;
    iterator find(const key_t& key);
    void insert(stored_t s);

    mutable std::mutex lock;           // guards users and names
    std::vector<std::string> names;    // domains and realms, never shrinks
    // Sorted by key: a binary search finds a user as the tree did, without
    // a tree node beside every record. Users come in about in key order
    // (the directory feeds them by name), so an insert moves few records.
    std::vector<stored_t> users;
};

}  // namespace sipproxy
