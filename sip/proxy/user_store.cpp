#include "sip/proxy/user_store.h"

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

}  // namespace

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
    s.user = user;
    s.name = name;
    s.email = email;
    s.domain = intern(domain);
    s.realm = intern(realm);
    std::string a1 = apply_hash ? sipcore::digest_ha1(user, realm, password) : password;
    s.hex_hash = from_hex(a1, &s.hash);
    if (!s.hex_hash)
        s.text_hash = a1;
    if (apply_hash)
        s.has_alt = from_hex(sipcore::digest_ha1(user + "@" + domain, realm, password), &s.alt);
    return s;
}

user_record_t UserStore::record(const stored_t& s) const
{
    return user_record_t{s.user,
                         names[s.domain],
                         names[s.realm],
                         s.hex_hash ? to_hex(s.hash) : s.text_hash,
                         s.has_alt ? to_hex(s.alt) : "",
                         s.name,
                         s.email};
}

bool UserStore::addUser(const std::string& user, const std::string& domain, const std::string& realm,
                        const std::string& password, bool apply_hash, const std::string& name,
                        const std::string& email)
{
    std::lock_guard<std::mutex> g(lock);
    std::string key = keyOf(user, domain);
    if (users.count(key))
        return false;
    users.emplace(std::move(key), make(user, domain, realm, password, apply_hash, name, email));
    return true;
}

bool UserStore::updateUser(const std::string& original_key, const std::string& user, const std::string& domain,
                           const std::string& realm, const std::string& password, bool apply_hash,
                           const std::string& name, const std::string& email)
{
    std::lock_guard<std::mutex> g(lock);
    std::string key = keyOf(user, domain);
    if (key != original_key && users.count(key))
        return false;
    users.erase(original_key);
    users[key] = make(user, domain, realm, password, apply_hash, name, email);
    return true;
}

void UserStore::eraseUser(const std::string& key)
{
    std::lock_guard<std::mutex> g(lock);
    users.erase(key);
}

bool UserStore::getUserInfo(const std::string& key, user_record_t* out) const
{
    std::lock_guard<std::mutex> g(lock);
    auto it = users.find(key);
    if (it == users.end())
        return false;
    *out = record(it->second);
    return true;
}

std::string UserStore::getUserAuthInfo(const std::string& user, const std::string& realm, bool alt) const
{
    std::lock_guard<std::mutex> g(lock);
    auto it = users.find(keyOf(user, realm));
    if (it == users.end() || names[it->second.realm] != realm)
        return "";
    const stored_t& s = it->second;
    if (alt)
        return s.has_alt ? to_hex(s.alt) : "";
    return s.hex_hash ? to_hex(s.hash) : s.text_hash;
}

std::string UserStore::getFirstKey() const
{
    std::lock_guard<std::mutex> g(lock);
    return users.empty() ? "" : users.begin()->first;
}

std::string UserStore::getNextKey(const std::string& key) const
{
    std::lock_guard<std::mutex> g(lock);
    auto it = users.upper_bound(key);
    return it == users.end() ? "" : it->first;
}

size_t UserStore::size() const
{
    std::lock_guard<std::mutex> g(lock);
    return users.size();
}

}  // namespace sipproxy
