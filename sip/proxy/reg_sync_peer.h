// Registration sync of the location database with a peer over TCP on the
// loopback interface, both roles on one thread of its own:
// - server (127.0.0.1 only): answers an initial-sync request (version 3)
//   with every registration, then sends every local change to every peer
//   (gathered for gather_ms);
// - client: connects to the peer's server, asks for an initial sync, and
//   merges the records it receives (a contact replaces ours only when it was
//   updated more than a second later); it reconnects after a failure within retry_ms and sends
//   a keep-alive after keepalive_ms of silence.
// A removed contact travels with expiry 0 and the time of its removal.
// Changes that arrived through sync are never sent on, so two peers never
// echo a change back and forth.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/log_rate.h"
#include "sip/proxy/location_db.h"
#include "sip/proxy/sync_framer.h"
#include "sip/proxy/xml_tree.h"

namespace sipproxy {

struct reg_sync_options_t {
    int server_port = -1;  // -1: no server; 0: any free port
    int client_port = -1;  // -1: no client
    int retry_ms = 1000;
    int keepalive_ms = 30000;
    // Changes are sent this long after the first of them, together with the
    // ones made meanwhile: a burst of registrations costs one send and one
    // wake-up of each peer instead of one per registration.
    int gather_ms = 10;
};

// "<InitialSync>" request of the given version, lines ending in CR LF.
std::string reg_sync_initial_request(int version = 3);
// One "<reginfo>" record of aor with times relative to now.
std::string reg_sync_record(const std::string& aor, const std::vector<contact_record_t>& contacts, int64_t now);
// The contacts of a "<reginfo>" element with absolute times (base: the time
// it was written); contacts that were removed come with expiry 0. False
// without exactly one non-empty <aor>.
bool reg_sync_parse_record(const XmlElement& e, int64_t base, std::string* aor, std::vector<contact_record_t>* contacts);

// The server's answer to one message of a peer: every record and the
// answer for an initial sync, else an error answer; "" for a message that is
// not XML.
std::string reg_sync_answer(LocationDb& db, const std::string& message);

// What merging one message of the peer's server did to the database.
struct reg_sync_merged_t {
    size_t stored = 0;   // contacts taken (new, or newer than ours)
    size_t removed = 0;  // ours removed because the peer's copy is
    size_t refused = 0;  // not taken: the database's limits left no room
    bool answer = false;  // the message answered our initial-sync request
};
// Merges a record the peer's server sent (a contact replaces ours only when
// it was updated more than a second later); anything else is ignored.
reg_sync_merged_t reg_sync_merge(LocationDb& db, const std::string& message);

class RegSyncPeer : private LocationHandler {
public:
    RegSyncPeer(LocationDb& db, const reg_sync_options_t& options);
    ~RegSyncPeer() override;
    RegSyncPeer(const RegSyncPeer&) = delete;
    RegSyncPeer& operator=(const RegSyncPeer&) = delete;

    // Binds the server and starts the thread; false (nothing started) when
    // the server cannot listen.
    bool start(std::string* error = nullptr);
    // Sends the changes not yet sent to the peers, then closes everything.
    void stop();
    // Waits until the client's first initial sync is over: answered (its
    // records merged) or failed. False when ms ran out first.
    bool waitFirstSync(int ms);

    int serverPort() const { return bound_port; }
    bool clientConnected() const { return connected; }

private:
    struct conn_t {
        int fd = -1;
        SyncFramer in;
        std::string out;
    };

    void onContactChanged(const std::string& aor, const contact_record_t& contact, bool removed,
                          bool came_from_sync) override;
    void run();
    // The thread wakes after ms (0: at once).
    void wakeIn(int ms);
    void acceptPeer();
    void mergeRecord(const std::string& message);
    void sendChanges();
    // When the changes waiting are due to be sent; -1 with none waiting.
    int64_t changesDue();
    void clientConnect(int64_t now_ms);
    void clientDrop(int64_t now_ms);
    void firstSyncOver();
    static bool flush(conn_t& c);

    LocationDb& db;
    reg_sync_options_t opt;
    int listen_fd = -1;
    int bound_port = 0;
    // A timer the proxy's thread sets when a batch begins (and stop() to
    // end the thread): the thread sleeps until the batch is due, and wakes
    // once for it.
    int wake_fd = -1;
    std::vector<conn_t> peers;
    conn_t client;
    bool client_connecting = false;
    std::atomic<bool> connected{false};
    int64_t retry_at_ms = 0;
    int64_t last_sent_ms = 0;
    std::atomic<bool> running{false};
    std::thread thread;
    std::mutex changed_lock;  // guards changed, removed and first_change_ms
    std::vector<std::string> changed;  // AORs changed since the last send, in any order, repeated
    std::vector<std::string> sending;  // the thread's: the batch it sends
    // Contacts removed since the last send, by AOR: sent with expiry 0, so
    // that peers learn of a removal also when the database keeps nothing of it.
    std::map<std::string, std::vector<contact_record_t>> removed;
    int64_t first_change_ms = 0;
    std::mutex first_sync_lock;  // guards first_sync_over
    std::condition_variable first_sync_cv;
    bool first_sync_over = false;
    LogRate refused_log{"registration sync: contacts refused for want of room", LOGF_GENERAL, 4};
};

}  // namespace sipproxy
