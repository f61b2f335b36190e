/*
 * Collects users from the configuration feed into pending_users, then on commit compares them with
 * the names committed last time and calls the store's update_user, erase_user or add_user for each
 * one. Every call uses the host's guessed IPv4 address as the domain. ua_update_user_directory
 * gathers across calls and commits only on an end that follows a clear, while
 * ua_replace_user_directory gathers and commits in one call. Every entry point holds
 * directory_mutex.
 */
#include "ua/user_directory.h"

#include <map>
#include <mutex>
#include <netinet/in.h>
#include <string_view>

#include "core/log.h"
#include "ua/user_agent.h"

namespace {

// One gathered user; delay comes from "gb" and stays 0 when that member is absent or not an
// integer.
struct DirectoryUser {
    std::string password;
    std::string intercept_group;
    int delay = 0;
};

// The management link's thread and the web server's threads both feed it.
std::mutex directory_mutex;  // guards everything below
// Keyed by name, so a name seen twice keeps only its last entry; std::less<> lets commit look
// names up by string_view without building a string.
std::map<std::string, DirectoryUser, std::less<>> pending_users;
// Set by a clear and dropped by the commit that follows, so an end alone commits nothing.
bool directory_cleared = false;
// The names committed last, in order, each after its length (7 bits a byte,
// low first): a few bytes a user rather than a string object each.
std::string committed_users;
// One line per store call made while no complete store is set; read by ua_user_store_recorded and
// emptied only by ua_user_directory_reset.
std::vector<std::string> recorded;
// Set by ua_set_user_store; if any of its three functions is empty, current_store replaces the
// whole store with the recording one.
ua_user_store_t store;

std::string describe(const std::string& what, const std::string& name, const std::string& domain,
                     const std::string& password, const std::string& ig, int delay)
{
    return what + " " + name + " " + domain + " " + password + " " + ig + " " + std::to_string(delay);
}

ua_user_store_t recording_store()
{
    ua_user_store_t s;
    s.add_user = [](const std::string& n, const std::string& d, const std::string& p, const std::string& ig, int gb) {
        recorded.push_back(describe("add", n, d, p, ig, gb));
    };
    s.update_user = [](const std::string& n, const std::string& d, const std::string& p, const std::string& ig,
                       int gb) { recorded.push_back(describe("update", n, d, p, ig, gb)); };
    s.erase_user = [](const std::string& n, const std::string& d) { recorded.push_back("erase " + n + " " + d); };
    return s;
}

const ua_user_store_t& current_store()
{
    if (!store.add_user || !store.update_user || !store.erase_user)
        store = recording_store();
    return store;
}

// Skips any item that is not a hash or lacks string "n" and "p"; the entry is rebuilt whole, so a
// repeated name drops an earlier "ig" or "gb".
void gather(const JsonValue& item)
{
    if (item.kind != JSON_HASH)
        return;
    const JsonValue* n = item.find("n");
    const JsonValue* p = item.find("p");
    if (!n || !p || n->kind != JSON_STRING || p->kind != JSON_STRING)
        return;
    DirectoryUser& u = pending_users[n->text];
    u = DirectoryUser{p->text, "", 0};
    if (const JsonValue* ig = item.find("ig"); ig && ig->kind == JSON_STRING)
        u.intercept_group = ig->text;
    if (const JsonValue* gb = item.find("gb"); gb && gb->kind == JSON_INTEGER)
        u.delay = gb->integer;
}

void append_name(std::string& packed, std::string_view name)
{
    // A length of 300 goes out as 172 (44 with the high bit set) and then 2; a length under 128,
    // zero included, takes one byte.
    for (size_t n = name.size();; n >>= 7) {
        packed += static_cast<char>((n & 127) | (n >= 128 ? 128 : 0));
        if (n < 128)
            break;
    }
    packed += name;
}

std::vector<std::string_view> unpack_names(const std::string& packed)
{
    std::vector<std::string_view> names;
    for (size_t at = 0; at < packed.size();) {
        size_t n = 0;
        for (int shift = 0; at < packed.size(); shift += 7) {
            auto byte = static_cast<unsigned char>(packed[at++]);
            n |= size_t(byte & 127) << shift;
            if (byte < 128)
                break;
        }
        // The views point into packed, so they stay valid only while committed_users is unchanged.
        names.push_back(std::string_view(packed).substr(at, n));
        at += n;
    }
    return names;
}

void commit()
{
    const ua_user_store_t& s = current_store();
    std::string domain = ua_guess_local_ip(AF_INET);
    std::vector<std::string_view> kept;
    // Each name committed last time is updated if it is still pending or erased if not; a matched
    // name leaves pending_users, so only new users remain there for add_user.
    for (std::string_view view : unpack_names(committed_users)) {
        std::string name(view);
        auto it = pending_users.find(view);
        if (it == pending_users.end()) {
            s.erase_user(name, domain);
            continue;
        }
        s.update_user(name, domain, it->second.password, it->second.intercept_group, it->second.delay);
        kept.push_back(view);
        pending_users.erase(it);
    }
    for (const auto& [name, u] : pending_users)
        s.add_user(name, domain, u.password, u.intercept_group, u.delay);
    // Both are in order: merged, the names stay in order.
    std::string now;
    auto next = pending_users.begin();
    for (std::string_view name : kept) {
        for (; next != pending_users.end() && next->first < name; ++next)
            append_name(now, next->first);
        append_name(now, name);
    }
    for (; next != pending_users.end(); ++next)
        append_name(now, next->first);
    // Assigned only after the merge, because the kept views point into the old string.
    committed_users = std::move(now);
    // The proxy's store holds them now: no second copy of every password.
    pending_users.clear();
    LOG(LOGF_GENERAL, 6, "User directory updated");
}

}  // namespace

void ua_update_user_directory(const JsonValue& list, bool clear, bool end)
{
    std::lock_guard<std::mutex> g(directory_mutex);
    if (clear) {
        directory_cleared = true;
        pending_users.clear();
    }
    if (list.kind == JSON_ARRAY)
        for (const JsonValue& item : list.items)
            gather(item);
    if (!end)
        return;
    // An end without an earlier clear leaves the gathered users pending until a later clear and
    // end.
    if (!directory_cleared) {
        LOG(LOGF_GENERAL, 3, "userlist: got 'end' without 'clear'");
        return;
    }
    directory_cleared = false;
    commit();
}

void ua_replace_user_directory(size_t count, const std::function<JsonValue(size_t)>& entry)
{
    std::lock_guard<std::mutex> g(directory_mutex);
    // Starts afresh whatever earlier update calls gathered, and drops any clear flag they left
    // set.
    pending_users.clear();
    for (size_t i = 0; i < count; ++i)
        gather(entry(i));
    directory_cleared = false;
    commit();
}

void ua_set_user_store(const ua_user_store_t& s)
{
    std::lock_guard<std::mutex> g(directory_mutex);
    store = s;
}

std::vector<std::string> ua_user_store_recorded()
{
    std::lock_guard<std::mutex> g(directory_mutex);
    return recorded;
}

// Leaves the store set by ua_set_user_store in place.
void ua_user_directory_reset()
{
    std::lock_guard<std::mutex> g(directory_mutex);
    recorded.clear();
    pending_users.clear();
    committed_users.clear();
    directory_cleared = false;
}
