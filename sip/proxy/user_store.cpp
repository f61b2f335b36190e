/*
 * Keeps user records in one vector sorted by their "user@domain" key, each packed into 40 bytes,
 * and serves every lookup under one mutex. make turns the caller's strings into a stored_t: domain
 * and realm become indexes into the shared names table, an A1 of 32 lower-case hex digits becomes
 * 16 bytes, and the other texts are packed with length prefixes into one small_text_t. Lookups
 * never build the key text: by_key views the stored user name, "@" and the domain name as three
 * pieces, and compare orders any two keys as their concatenations, so a caller's one-piece key and
 * a stored three-piece key sort alike. record, a1Of and altA1Of rebuild the caller-facing strings
 * when asked.
 */
#include "sip/proxy/user_store.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "sip/core/digest.h"

namespace sipproxy {

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;  // upper case too: the text must come back as it was
}

// 32 lower-case hex digits into 16 bytes; false for any other text.
bool from_hex(const std::string& text, std::array<uint8_t, 16>* out)
{
    // Any other length, such as an A1 given as free text, is refused here and kept as text by the
    // caller.
    if (text.size() != 32)
        return false;
    for (size_t i = 0; i < 16; ++i) {
        int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// The texts of a record, in this order, each after its length (7 bits a
// byte, low first); the empty ones at the end are left out. A user name and
// password of a few characters each stay inside the small text's own bytes.
enum text_field { USER, PASSWORD, NAME, EMAIL, TEXT_HASH, TEXT_FIELDS };

// Example: user "alice", password "pw" and the rest empty give 5 "alice" 2 "pw", 9 bytes, which
// fits inside the small text.
std::string pack(const std::string* const (&fields)[TEXT_FIELDS])
{
    int used = TEXT_FIELDS;
    // Trailing empty fields cost nothing: field_of reads a field past the end as empty.
    while (used > 0 && fields[used - 1]->empty())
        --used;
    std::string out;
    for (int i = 0; i < used; ++i) {
        for (size_t n = fields[i]->size();; n >>= 7) {
            // Length 300 is written as 172 (44 with the high bit set for more) then 2; a length
            // under 128 takes one byte.
            out += static_cast<char>((n & 127) | (n >= 128 ? 128 : 0));
            if (n < 128)
                break;
        }
        out += *fields[i];
    }
    return out;
}

// Walks the length prefixes in turn, skipping each field's bytes, until the wanted index; a field
// that pack left out gives an empty view, which points into texts.
std::string_view field_of(std::string_view texts, text_field field)
{
    size_t at = 0;
    for (int i = 0; at < texts.size(); ++i) {
        size_t n = 0;
        for (int shift = 0; at < texts.size(); shift += 7) {
            auto byte = static_cast<unsigned char>(texts[at++]);
            // Each byte adds 7 bits, low first, as pack wrote them; a byte below 128 ends the
            // length.
            n |= size_t(byte & 127) << shift;
            if (byte < 128)
                break;
        }
        if (i == field)
            return texts.substr(at, n);
        at += n;
    }
    return {};
}

std::string unpack(std::string_view texts, text_field field)
{
    return std::string(field_of(texts, field));
}

// Lower-case digits only, the one form from_hex accepts, so a hex A1 comes back byte for byte.
std::string to_hex(const std::array<uint8_t, 16>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out(32, '0');
    for (size_t i = 0; i < 16; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

// True only for a key built as user, "@", domain; a caller's one-piece key takes the general path.
bool user_at_domain(const std::string_view (&key)[3])
{
    return key[1].size() == 1 && key[1][0] == '@';
}

// Compares two keys as the concatenations of their pieces.
int compare(const std::string_view (&a)[3], const std::string_view (&b)[3])
{
    // A lookup by user and domain (every REGISTER's): the user names decide
    // unless one is the start of the other.
    if (user_at_domain(a) && user_at_domain(b)) {
        // Example: "al" and "alice" agree on their 2 common bytes and differ in length, so the
        // general path compares "al@" with "ali" and decides on '@' against 'i'.
        size_t n = std::min(a[0].size(), b[0].size());
        if (int c = std::char_traits<char>::compare(a[0].data(), b[0].data(), n))
            return c;
        if (a[0].size() == b[0].size())
            return a[2].compare(b[2]);
    }
    // Walks both keys piece by piece, skipping used-up or empty pieces, and compares the longest
    // stretch both still have in their current pieces.
    size_t ia = 0, oa = 0, ib = 0, ob = 0;
    for (;;) {
        while (ia < 3 && oa == a[ia].size())
            ++ia, oa = 0;
        while (ib < 3 && ob == b[ib].size())
            ++ib, ob = 0;
        // The key that runs out first is the smaller: -1 if a ended, 1 if b ended, 0 when both
        // did.
        if (ia == 3 || ib == 3)
            return (ia == 3 ? 0 : 1) - (ib == 3 ? 0 : 1);
        size_t n = std::min(a[ia].size() - oa, b[ib].size() - ob);
        if (int c = std::char_traits<char>::compare(a[ia].data() + oa, b[ib].data() + ob, n))
            return c;
        oa += n;
        ob += n;
    }
}

}  // namespace

UserStore::small_text_t::small_text_t(std::string_view text)
{
    // Inline form: the length sits in the last byte and is at most 15, so it never equals FAR.
    if (text.size() <= LAST) {
        std::memcpy(bytes, text.data(), text.size());
        bytes[LAST] = char(text.size());
        return;
    }
    // A longer text goes to a heap block owned by this object; its address comes first, then its
    // length as 32 bits, and FAR in the last byte marks the form.
    char* block = new char[text.size()];
    std::memcpy(block, text.data(), text.size());
    auto size = uint32_t(text.size());
    std::memcpy(bytes, &block, sizeof block);
    std::memcpy(bytes + sizeof block, &size, sizeof size);
    bytes[LAST] = FAR;
}

UserStore::small_text_t::small_text_t(small_text_t&& other) noexcept
{
    std::memcpy(bytes, other.bytes, sizeof bytes);
    // A zero length makes the source's destructor skip the block now owned here and leaves it
    // viewing as empty.
    other.bytes[LAST] = 0;
}

UserStore::small_text_t& UserStore::small_text_t::operator=(small_text_t other) noexcept
{
    // The argument is taken by value and swapped, so its destructor frees what this held before;
    // this serves both copy and move assignment.
    std::swap(bytes, other.bytes);
    return *this;
}

UserStore::small_text_t::~small_text_t()
{
    if (bytes[LAST] != FAR)
        return;
    char* block;
    std::memcpy(&block, bytes, sizeof block);
    delete[] block;
}

std::string_view UserStore::small_text_t::view() const
{
    if (bytes[LAST] != FAR)
        return {bytes, size_t(bytes[LAST])};
    const char* block;
    uint32_t size;
    std::memcpy(&block, bytes, sizeof block);
    std::memcpy(&size, bytes + sizeof block, sizeof size);
    return {block, size};
}

// The pieces view the record's texts and the shared names, so the key must not be used after
// either changes.
UserStore::key_t UserStore::by_key::keyOf(const stored_t& s) const
{
    return key_t{{field_of(s.texts.view(), USER), "@", (*names)[s.domain]}};
}

bool UserStore::by_key::operator()(const stored_t& a, const stored_t& b) const
{
    return compare(keyOf(a).piece, keyOf(b).piece) < 0;
}

bool UserStore::by_key::operator()(const stored_t& a, const key_t& b) const
{
    return compare(keyOf(a).piece, b.piece) < 0;
}

bool UserStore::by_key::operator()(const key_t& a, const stored_t& b) const
{
    return compare(a.piece, keyOf(b).piece) < 0;
}

// Linear search over every domain and realm; entries are never removed, so an index kept in a
// record stays valid.
uint32_t UserStore::intern(const std::string& text)
{
    for (uint32_t i = 0; i < names.size(); ++i)
        if (names[i] == text)
            return i;
    names.push_back(text);
    return static_cast<uint32_t>(names.size() - 1);
}

UserStore::stored_t UserStore::make(const std::string& user, const std::string& domain, const std::string& realm,
                                    const std::string& password, bool apply_hash, const std::string& name,
                                    const std::string& email)
{
    stored_t s;
    // The mask fits the index into the 30-bit domain field.
    s.domain = intern(domain) & ((1u << 30) - 1);
    s.realm = intern(realm);
    // Without apply_hash the given password is taken as the A1 itself.
    std::string a1 = apply_hash ? sipcore::digest_ha1(user, realm, password) : password;
    // A 32-digit lower-case hex A1 goes into the 16 bytes; any other A1 is packed as text under
    // TEXT_HASH.
    s.hex_hash = from_hex(a1, &s.hash);
    s.has_password = apply_hash;
    static const std::string none;
    // The password is packed only when it came in clear, and the A1 text only when it did not fit
    // the bytes.
    s.texts = small_text_t(pack({&user, apply_hash ? &password : &none, &name, &email, s.hex_hash ? &none : &a1}));
    return s;
}

std::string UserStore::a1Of(const stored_t& s) const
{
    return s.hex_hash ? to_hex(s.hash) : unpack(s.texts.view(), TEXT_HASH);
}

// Asked for only when the first form did not match: made when asked rather
// than kept for every user.
std::string UserStore::altA1Of(const stored_t& s) const
{
    // An A1 given by the caller leaves no password to hash again, so there is no other form.
    if (!s.has_password)
        return "";
    return sipcore::digest_ha1(unpack(s.texts.view(), USER) + "@" + names[s.domain], names[s.realm],
                               unpack(s.texts.view(), PASSWORD));
}

user_record_t UserStore::record(const stored_t& s) const
{
    return user_record_t{unpack(s.texts.view(), USER),
                         names[s.domain],
                         names[s.realm],
                         a1Of(s),
                         altA1Of(s),
                         unpack(s.texts.view(), NAME),
                         unpack(s.texts.view(), EMAIL)};
}

std::string UserStore::keyText(const stored_t& s) const
{
    return keyOf(unpack(s.texts.view(), USER), names[s.domain]);
}

// lower_bound gives the first record not below key; it matches only if key is not below it either.
UserStore::const_iterator UserStore::find(const key_t& key) const
{
    by_key less{&names};
    auto it = std::lower_bound(users.begin(), users.end(), key, less);
    return it != users.end() && !less(key, *it) ? it : users.end();
}

UserStore::iterator UserStore::find(const key_t& key)
{
    auto it = std::as_const(*this).find(key);
    // The const result becomes a mutable iterator by its offset from the start.
    return users.begin() + (it - users.cbegin());
}

// Its key is not there yet.
void UserStore::insert(stored_t s)
{
    by_key less{&names};
    // upper_bound places the record after any equal key; the callers have checked that there is
    // none.
    auto at = std::upper_bound(users.begin(), users.end(), s, less);
    // Grown an eighth at a time rather than doubled: ten thousand records
    // leave a few hundred free places, not thousands.
    if (users.size() == users.capacity()) {
        std::vector<stored_t> bigger;
        // Example: at 10000 records the new capacity is 10000 + 1250 + 16 = 11266; the 16 also
        // gives an empty store room to start.
        bigger.reserve(users.size() + users.size() / 8 + 16);
        // Moving the records makes at useless, so its index is kept and turned back into an
        // iterator in the new vector.
        size_t index = size_t(at - users.begin());
        std::move(users.begin(), users.end(), std::back_inserter(bigger));
        users.swap(bigger);
        at = users.begin() + ptrdiff_t(index);
    }
    // With room now free, this shifts the later records without reallocating.
    users.insert(at, std::move(s));
}

bool UserStore::addUser(const std::string& user, const std::string& domain, const std::string& realm,
                        const std::string& password, bool apply_hash, const std::string& name,
                        const std::string& email)
{
    std::lock_guard<std::mutex> g(lock);
    // A key already present makes addUser fail rather than replace.
    if (find(key_t{{user, "@", domain}}) != users.end())
        return false;
    insert(make(user, domain, realm, password, apply_hash, name, email));
    return true;
}

bool UserStore::updateUser(const std::string& original_key, const std::string& user, const std::string& domain,
                           const std::string& realm, const std::string& password, bool apply_hash,
                           const std::string& name, const std::string& email)
{
    std::lock_guard<std::mutex> g(lock);
    key_t key{{user, "@", domain}};
    // original_key stays one piece; compare treats it as the same text as a three-piece key.
    key_t original{{original_key}};
    auto taken = find(key);
    bool same = compare(key.piece, original.piece) == 0;
    // A new key held by any record other than the one being replaced is refused.
    if (taken != users.end() && !same)
        return false;
    stored_t s = make(user, domain, realm, password, apply_hash, name, email);
    if (taken != users.end()) {
        *taken = std::move(s);  // the same key: in its place
        return true;
    }
    // A changed key: the old record, if found, is removed and the new one goes to its sorted
    // place; an unknown original_key still adds the record.
    if (auto it = find(original); it != users.end())
        users.erase(it);
    insert(std::move(s));
    return true;
}

void UserStore::eraseUser(const std::string& key)
{
    std::lock_guard<std::mutex> g(lock);
    // An unknown key is ignored.
    if (auto it = find(key_t{{key}}); it != users.end())
        users.erase(it);
}

bool UserStore::getUserInfo(const std::string& key, user_record_t* out) const
{
    std::lock_guard<std::mutex> g(lock);
    auto it = find(key_t{{key}});
    // out is left untouched on a miss.
    if (it == users.end())
        return false;
    *out = record(*it);
    return true;
}

std::string UserStore::getUserPassword(const std::string& key) const
{
    std::lock_guard<std::mutex> g(lock);
    auto it = find(key_t{{key}});
    return it == users.end() ? "" : unpack(it->texts.view(), PASSWORD);
}

std::string UserStore::getUserAuthInfo(const std::string& user, const std::string& realm, bool alt) const
{
    std::lock_guard<std::mutex> g(lock);
    // The realm is looked up as the domain part of the key, and the record counts only if its
    // stored realm is the same text.
    auto it = find(key_t{{user, "@", realm}});
    if (it == users.end() || names[it->realm] != realm)
        return "";
    return alt ? altA1Of(*it) : a1Of(*it);
}

std::string UserStore::getFirstKey() const
{
    std::lock_guard<std::mutex> g(lock);
    return users.empty() ? "" : keyText(users.front());
}

std::string UserStore::getNextKey(const std::string& key) const
{
    std::lock_guard<std::mutex> g(lock);
    // upper_bound finds the first key after the given one, so a key erased since the last call
    // still leads on.
    auto it = std::upper_bound(users.begin(), users.end(), key_t{{key}}, by_key{&names});
    return it == users.end() ? "" : keyText(*it);
}

size_t UserStore::size() const
{
    std::lock_guard<std::mutex> g(lock);
    return users.size();
}

}  // namespace sipproxy
