/*
 * Runs the registration-sync agent's thread and turns stored records into published contact
 * variables. start spawns a thread whose run creates the epoll instance, signals readiness, loads
 * the database and then loops. Each pass polls, saves on request, lets the client reconnect and
 * merges any batch that other threads swapped into pending under mutex. merge rebuilds each record
 * from the batch's JSON, stores it in regDataBase and broadcasts its XML text to the server's
 * connections. publish_reginfo names each contact's variable from a CRC-16 of the AOR and the
 * contact's place.
 */
#include "proxy/reg_sync_thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "board/var_store.h"
#include "core/crc.h"
#include "core/epoller.h"
#include "core/log.h"
#include "proxy/reg_sync_agent.h"
#include "proxy/regdb.h"
#include "sip/proxy/xml_tree.h"

RegSyncThread* regSyncThread = nullptr;

namespace {

// Null when the key is missing or holds another kind, so the caller leaves that field unset
// instead of storing a wrong value.
const std::string* text_of(const JsonValue& o, const char* key)
{
    const JsonValue* v = o.find(key);
    return v && v->kind == JSON_STRING ? &v->text : nullptr;
}

// Returns the value itself rather than its number, so that a missing or non-integer member can be
// told apart from a zero.
const JsonValue* integer_of(const JsonValue& o, const char* key)
{
    const JsonValue* v = o.find(key);
    return v && v->kind == JSON_INTEGER ? v : nullptr;
}

// The variable's JSON text written directly, as a JsonValue of these members
// would write it (names in byte order): a refresh publishes one per contact.
void publish_contact(const std::string& aor, const ContactInfo& c, int h, int l, int i, uint64_t now)
{
    std::string text;
    text.reserve(128 + aor.size() + c.contacturi().size());
    auto member = [&text](const char* name, std::string_view value) {
        text += name;
        JsonValue::writeString(text, value);
    };
    // Cut to 32 bits and read as signed, so a wrapped difference prints as negative: expires 100
    // with now 130 gives 2^64-30, written as -30.
    auto number = [&text](const char* name, uint64_t value) {
        text += name;
        text += std::to_string(static_cast<int32_t>(static_cast<uint32_t>(value)));
    };
    member("{\"aor\":", aor);
    member(",\"co\":", c.contacturi());
    // Both times are written relative to now, seconds left and seconds since the last update;
    // merge turns them back into absolute times the same way.
    number(",\"ex\":", c.expires - now);
    if (!c.receivedfrom().empty())
        member(",\"fr\":", c.receivedfrom());
    if (!c.regid().empty())
        member(",\"id\":", c.regid());
    if (!c.instance().empty())
        member(",\"in\":", c.instance());
    number(",\"lu\":", now - c.lastupdate);
    if (!c.publicaddress().empty())
        member(",\"pa\":", c.publicaddress());
    // The path member is left out entirely when there is no path, rather than written as an empty
    // array.
    if (std::vector<std::string_view> sippath = c.sippath(); !sippath.empty()) {
        const char* sep = ",\"path\":[";
        for (auto p : sippath) {
            text += sep;
            JsonValue::writeString(text, p);
            sep = ",";
        }
        text += ']';
    }
    text += '}';
    // For example h 18, l 52 and the second contact give the name ".3.18.52.2.0".
    poller_publish_var(".3." + std::to_string(h) + "." + std::to_string(l) + "." + std::to_string(i) + ".0",
                       MyVarValue(std::move(text)));
}

// Texts with control characters could not be written into the records' XML
// (the database file would no longer load).
bool storable(const std::string& aor, const JsonValue& contacts)
{
    // The AOR is checked first. A contacts value that is not an array holds no texts, so it
    // passes, and merge then stores the record with no contacts.
    if (sipproxy::xml_has_control(aor))
        return false;
    if (contacts.kind != JSON_ARRAY)
        return true;
    // The same string members that merge copies are checked; path items that are not strings are
    // skipped here as merge skips them.
    for (const auto& o : contacts.items) {
        for (const char* key : {"co", "id", "in", "pa", "fr"})
            if (const std::string* t = text_of(o, key); t && sipproxy::xml_has_control(*t))
                return false;
        if (const JsonValue* p = o.find("path"); p && p->kind == JSON_ARRAY)
            for (const auto& e : p->items)
                if (e.kind == JSON_STRING && sipproxy::xml_has_control(e.text))
                    return false;
    }
    return true;
}

int listen_socket(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        LOG(LOGF_GENERAL, 3, "cannot create socket: %s", strerror(errno));
        return -1;
    }
    int one = 1;
    // Lets the port be bound again at once after a restart while old connections linger; a failure
    // is only logged and the socket is still used.
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        LOG(LOGF_WEB, 3, "cannot set socket option: %s", strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Bound to the loopback address only, so only local processes can connect.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        LOG(LOGF_GENERAL, 3, "cannot bind socket: %s", strerror(errno));
        close(s);
        return -1;
    }
    // Every failure closes the socket and returns -1, which run takes as no server.
    if (listen(s, 5) != 0) {
        LOG(LOGF_GENERAL, 3, "cannot listen socket: %s", strerror(errno));
        close(s);
        return -1;
    }
    return s;
}

}  // namespace

void publish_reginfo(const RegInfo& record, const std::vector<char>& unchanged)
{
    // A standalone board publishes nothing: no texts to build for it.
    if (standaloneMode.load(std::memory_order_acquire))
        return;
    uint64_t now = reg_now();
    int h = 255, l = 255;
    if (!record.aor.empty()) {
        // CRC-16 of the AOR's bytes, seeded with 0xFFFF. A zero byte becomes 1 so that no name
        // part is 0, e.g. 0x00AB gives h 1, l 171; an empty AOR uses 255.255.
        uint16_t crc = 0xFFFF;
        for (unsigned char ch : record.aor)
            crc = crc16_update(crc, ch);
        h = crc >> 8 ? crc >> 8 : 1;
        l = crc & 0xFF ? crc & 0xFF : 1;
    }
    int i = 0;
    for (const auto& c : record.contacts) {
        // i counts from 1, and only the first 255 contacts get a variable.
        if (++i > 255)
            break;
        // A vector shorter than the contact list leaves the contacts past its end published.
        if (static_cast<size_t>(i) <= unchanged.size() && unchanged[i - 1])
            continue;
        publish_contact(record.aor, c, h, l, i, now);
    }
}

void RegSyncThread::start(int p)
{
    running = true;
    save = false;
    port = p;
    pending = JsonValue();
    ready = false;
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err)
        LOG(LOGF_GENERAL, 3, "pthread_attr_init() error: %d", err);
    if (!err && (err = pthread_attr_setstacksize(&attr, 1024 * 1024)) != 0)
        LOG(LOGF_GENERAL, 3, "pthread_attr_setstacksize() error: %d", err);
    err = pthread_create(&thread, &attr, &RegSyncThread::entry, this);
    pthread_attr_destroy(&attr);
    if (err) {
        LOG(LOGF_GENERAL, 3, "cannot create RegSyncServer thread: error %d", err);
        running = false;
        return;
    }
    // Marks the thread as joinable for stop; the target is registered only once the thread exists.
    started = true;
    regsync_set_target(this);
    std::unique_lock<std::mutex> g(ready_lock);
    // Blocks until run sets ready, right after epoller_init and before the database loads.
    ready_cv.wait(g, [this] { return ready; });
}

void RegSyncThread::stop()
{
    // The target is cleared first so that no new batch reaches the thread; the loop then ends
    // within one poll pass and the join waits for it.
    regsync_set_target(nullptr);
    running = false;
    if (started)
        pthread_join(thread, nullptr);
    started = false;
    MutexLock g(mutex);
    pending = JsonValue();
}

void RegSyncThread::requestSave() { save = true; }

void RegSyncThread::postRegistrations(JsonValue& batch)
{
    MutexLock g(mutex);
    pending.swap(batch);
}

void* RegSyncThread::entry(void* self)
{
    pthread_setname_np(pthread_self(), "reg-sync");
    static_cast<RegSyncThread*>(self)->run();
    return nullptr;
}

void RegSyncThread::run()
{
    // The loop exists before ready is set, and the database load runs after start has returned.
    epoller_init();
    {
        std::lock_guard<std::mutex> g(ready_lock);
        ready = true;
    }
    ready_cv.notify_all();
    regdb_load();

    // Without its server the agent still runs the loop: the media proxy is
    // served on it too.
    std::unique_ptr<Server> srv;
    if (int s = listen_socket(port); s >= 0)
        srv = std::make_unique<Server>(s);
    auto client = std::make_unique<Client>(clientPort);
    // merge broadcasts through this pointer; it stays null when the listen socket failed.
    server = srv.get();
    while (running) {
        // Shorter passes while the client waits to connect again.
        epoller_poll(client->state() == Client::CONNECTED ? 500 : Client::retry_ms);
        // Cleared before the save: a request made while it runs saves again.
        if (save.exchange(false))
            regdb_save();
        client->checkConnect();
        // Held across the merge, so a thread posting a batch waits until it finishes.
        MutexLock g(mutex);
        // An empty hash is what a merged batch leaves behind, so idle passes skip merge; any other
        // kind goes to merge, which ignores all but hashes.
        if (pending.kind != JSON_HASH || !pending.members.empty()) {
            merge(pending);
            pending = JsonValue();
            pending.kind = JSON_HASH;
        }
    }
    // The pointer is cleared before the server goes, and epoller_done runs only after every poller
    // has been destroyed.
    server = nullptr;
    client.reset();
    srv.reset();
    epoller_done();
}

void RegSyncThread::merge(const JsonValue& batch)
{
    if (batch.kind != JSON_HASH)
        return;
    uint64_t now = reg_now();
    for (const auto& [aor, contacts] : batch.members) {
        // Each batch member maps an AOR to an array of contact objects.
        auto info = std::make_unique<RegInfo>();
        info->aor = aor;
        if (!storable(aor, contacts)) {
            LOG(LOGF_WEB, 4, "registrations: a record with control characters refused");
            continue;
        }
        if (contacts.kind == JSON_ARRAY) {
            for (const auto& o : contacts.items) {
                ContactInfo c;
                if (const std::string* t = text_of(o, "co"))
                    c.set(ContactInfo::ContactUri, *t);
                if (const JsonValue* v = integer_of(o, "ex"))
                    c.expires = now + static_cast<uint64_t>(static_cast<int64_t>(v->integer));
                if (const JsonValue* v = integer_of(o, "lu"))
                    c.lastupdate = now - static_cast<uint64_t>(static_cast<int64_t>(v->integer));
                if (const std::string* t = text_of(o, "id"))
                    c.set(ContactInfo::RegId, *t);
                if (const std::string* t = text_of(o, "in"))
                    c.set(ContactInfo::Instance, *t);
                if (const std::string* t = text_of(o, "pa"))
                    c.set(ContactInfo::PublicAddress, *t);
                if (const std::string* t = text_of(o, "fr"))
                    c.set(ContactInfo::ReceivedFrom, *t);
                if (const JsonValue* p = o.find("path"); p && p->kind == JSON_ARRAY)
                    for (const auto& e : p->items)
                        if (e.kind == JSON_STRING)
                            c.addSipPath(e.text);
                info->contacts.push_back(std::move(c));
            }
        }
        regDataBase.dropRemoved(*info);
        // The XML text is written before the record is moved into the database.
        std::ostringstream text;
        info->write(text);
        regDataBase.addRegInfo(std::move(info));
        if (server)
            server->broadcast(text.str());
    }
}
