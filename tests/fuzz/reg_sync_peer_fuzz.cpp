// A registration-sync peer's bytes past the framer, into both sides of the
// sync: the proxy library's (its server answers requests from the location
// database, its client merges the records it receives into it) and the
// daemon's agent (its server answers from the agent's database, its client
// stores the records it receives), the agent's over loopback sockets on its
// epoll loop. The first byte cuts the stream into pieces and picks the
// library database's linger.
// Oracles: both databases stay within their limits; every answer frames into
// XML that parses; a database dumped through an initial sync and merged into
// an empty one comes out as it was.
#include <algorithm>
#include <cstdint>
#include <map>
#include <netinet/tcp.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <tuple>
#include <vector>

#include "board/var_store.h"
#include "core/epoller.h"
#include "fuzz_netns.h"
#include "proxy/reg_info.h"
#include "proxy/reg_sync_agent.h"
#include "sip/proxy/reg_sync_peer.h"
#include "sip/proxy/sync_framer.h"
#include "sip/proxy/xml_tree.h"

using namespace sipproxy;
using fuzz::check;

namespace {

constexpr int64_t NOW = 1700000000;
// Small, so that inputs reach them.
constexpr location_limits_t LIMITS{.contacts_per_aor = 4, .records = 6};

// The messages of a stream fed in pieces.
std::vector<std::string> framed(const std::string& stream, size_t piece, bool* overflow = nullptr)
{
    SyncFramer f;
    std::vector<std::string> out;
    for (size_t at = 0; at < stream.size(); at += piece) {
        f.append(stream.data() + at, std::min(piece, stream.size() - at));
        std::string tag, msg;
        for (SyncFramer::Result r; (r = f.next(&tag, &msg)) != SyncFramer::Result::NeedMore;) {
            if (r == SyncFramer::Result::Overflow && overflow)
                *overflow = true;
            if (r == SyncFramer::Result::Message)
                out.push_back(msg);
        }
    }
    return out;
}

bool parses(const std::string& text)
{
    try {
        xml_parse(text);
        return true;
    } catch (const XmlError&) {
        return false;
    }
}

void answers_parse(const std::string& answers, const char* side)
{
    for (const auto& m : framed(answers, answers.size() + 1))
        check(parses(m), "an answer that does not parse", std::string(side) + ": " + m);
}

// ---- the library's side ----

void within_limits(LocationDb& db)
{
    check(db.recordCount() <= LIMITS.records, "more records than the limit", std::to_string(db.recordCount()));
    for (const auto& aor : db.getAors())
        check(db.getStoredContacts(aor).size() <= LIMITS.contacts_per_aor, "more contacts than the limit", std::string(aor));
}

using contact_key_t = std::tuple<std::string, int64_t, std::string, uint32_t, std::vector<std::string>, std::string,
                                 std::string>;

// The live contacts of every record as the sync carries them. A contact
// another of its record matches (an instance's flow beside the instance
// without reg-id) takes that one's place when merged: it is left out, as is
// one whose URI the SIP parser does not read back.
std::map<std::string, std::set<contact_key_t>> live(LocationDb& db)
{
    std::map<std::string, std::set<contact_key_t>> out;
    for (const auto& aor : db.getAors()) {
        std::vector<contact_record_t> cs = db.getContacts(aor);
        for (size_t i = 0; i < cs.size(); ++i) {
            const contact_record_t& c = cs[i];
            bool shadowed = false;
            for (size_t j = 0; j < cs.size(); ++j)
                shadowed |= j != i && LocationDb::sameContact(cs[j], c);
            if (shadowed || !sipcore::NameAddr::parse(c.contact.toString()))
                continue;
            out[aor].insert({c.contact.toString(), c.reg_expires, c.instance, c.reg_id, c.sip_path, c.received_from,
                             c.public_address});
        }
    }
    return out;
}

contact_record_t ours(const std::string& uri, int64_t expires, const std::string& instance = "", uint32_t reg_id = 0)
{
    contact_record_t c;
    c.contact = sipcore::NameAddr::parse(uri);
    c.reg_expires = NOW + expires;
    c.last_updated = NOW - 10;
    c.received_from = "UDP:127.0.0.1:5062";
    c.instance = instance;
    c.reg_id = reg_id;
    return c;
}

void library_side(const std::vector<std::string>& messages, bool linger)
{
    LocationDb db([] { return NOW; });
    db.setLimits(LIMITS);
    db.setLinger(linger ? 86400 : 0);
    db.updateContact("sip:201@10.0.0.1", ours("<sip:201@10.0.0.7:5062>", 600));
    db.updateContact("sip:202@10.0.0.1", ours("<sip:202@10.0.0.8>", 60, "<urn:uuid:1>", 1));
    db.removeContact("sip:202@10.0.0.1", ours("<sip:202@10.0.0.8>", 0, "<urn:uuid:1>", 1));

    std::string answers;
    for (const auto& m : messages) {
        reg_sync_merged_t done = reg_sync_merge(db, m);
        (void)done;
        answers += reg_sync_answer(db, m);
        within_limits(db);
    }
    answers_parse(answers, "library");

    // the whole database through an initial sync into an empty one
    std::string dump = reg_sync_answer(db, reg_sync_initial_request(3));
    LocationDb copy([] { return NOW; });
    copy.setLimits(LIMITS);
    reg_sync_merged_t total;
    for (const auto& m : framed(dump, dump.size() + 1)) {
        reg_sync_merged_t done = reg_sync_merge(copy, m);
        total.refused += done.refused;
    }
    check(total.refused == 0, "a dump refused by a database of the same limits");
    auto before = live(db), after = live(copy);
    for (const auto& [aor, contacts] : before)
        for (const auto& c : contacts)
            check(after[aor].count(c) == 1, "a contact lost or changed on its way through an initial sync",
                  aor + " " + std::get<0>(c));
}

// ---- the daemon's agent ----

struct Agent {
    int server_port = 0;    // the agent's server
    int peer_listener = -1;  // where the agent's client connects
    int peer_port = 0;
    Server* server = nullptr;
} agent;

void poll_agent(int rounds = 3)
{
    for (int i = 0; i < rounds; ++i)
        epoller_poll(0);
}

std::string drain(int fd)
{
    std::string got;
    char buf[8192];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

// Each piece leaves at once, not held back until the last is acknowledged.
void no_delay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    no_delay(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "connect to the agent",
          strerror(errno));
    return fd;
}

void close_reset(int fd)
{
    linger l{1, 0};  // no TIME_WAIT piles up over millions of inputs
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

void agent_within_limits()
{
    check(regDataBase.size() <= regDataBase.max_records, "agent: more records than the limit");
    for (const RegInfo& r : regDataBase.records()) {
        check(!r.aor.empty() && regDataBase.count(r.aor) == 1 && !r.contacts.empty(),
              "agent: a record without AOR or contacts", r.aor);
        check(r.contacts.size() <= regDataBase.max_contacts, "agent: more contacts than the limit", r.aor);
    }
}

std::string agent_records()
{
    std::ostringstream o;
    regDataBase.writeAll(o);
    return o.str();
}

void agent_side(const std::string& stream, size_t piece)
{
    regDataBase.clear();
    {
        MutexLock g(varStore.mutex);
        varStore.reset();
    }

    // its client: the records a library peer sends it
    {
        Client client(agent.peer_port);
        client.checkConnect();  // the first attempt goes at once
        int peer = -1;
        for (int i = 0; i < 100 && peer < 0; ++i) {
            poll_agent(1);
            peer = accept4(agent.peer_listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
        check(peer >= 0, "the agent's client did not connect");
        no_delay(peer);
        poll_agent();
        check(drain(peer) == RegSyncAgent::initialSyncRequest, "the agent's client asked no initial sync");
        for (size_t at = 0; at < stream.size() && client.state() == Client::CONNECTED; at += piece) {
            (void)!send(peer, stream.data() + at, std::min(piece, stream.size() - at), MSG_NOSIGNAL);
            // until it has read what was sent
            for (int n = 1, i = 0; i < 50 && n > 0 && client.state() == Client::CONNECTED; ++i) {
                poll_agent(1);
                n = 0;
                ioctl(client.getFd(), FIONREAD, &n);
            }
        }
        close_reset(peer);
        poll_agent(1);
    }
    agent_within_limits();

    // its server: the requests of a library client
    int fd = connect_to(agent.server_port);
    poll_agent(1);
    std::string answers;
    for (size_t at = 0; at < stream.size(); at += piece) {
        (void)!send(fd, stream.data() + at, std::min(piece, stream.size() - at), MSG_NOSIGNAL);
        poll_agent();
        answers += drain(fd);
    }
    answers_parse(answers, "agent");

    close_reset(fd);

    // what it stored comes back through an initial sync (on a connection of
    // its own: the fuzzed one may wait for a closing tag), and is stored as it was
    std::string records = agent_records();
    fd = connect_to(agent.server_port);
    poll_agent(1);
    (void)!send(fd, RegSyncAgent::initialSyncRequest, strlen(RegSyncAgent::initialSyncRequest), MSG_NOSIGNAL);
    std::string dump;
    for (int i = 0; i < 100 && dump.find("</InitialSync>") == std::string::npos; ++i) {
        poll_agent(1);
        dump += drain(fd);
    }
    close_reset(fd);
    for (int i = 0; i < 100 && agent.server->connectionCount() > 0; ++i)
        poll_agent(1);
    check(agent.server->connectionCount() == 0, "agent: a closed connection stays",
          std::to_string(agent.server->connectionCount()));
    check(dump.compare(0, records.size(), records) == 0, "agent: the initial sync does not carry its records",
          records + "\n----\n" + dump);
    regDataBase.clear();
    Client reader(agent.peer_port);
    for (const auto& m : framed(records, records.size() + 1))
        reader.processRegInfo(m);
    check(agent_records() == records, "agent: records change on their way through an initial sync",
          records + "\n----\n" + agent_records());
}

time_t fixed_clock() { return static_cast<time_t>(NOW); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_netns("reg_sync_peer_fuzz");
    reg_set_clock(fixed_clock);
    check(epoller_init(), "epoll");
    int listener = fuzz::loopback_socket(SOCK_STREAM, &agent.server_port);
    agent.server = new Server(listener);
    agent.peer_listener = fuzz::loopback_socket(SOCK_STREAM, &agent.peer_port);
    regDataBase.max_records = LIMITS.records;
    regDataBase.max_contacts = LIMITS.contacts_per_aor;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    size_t piece = 1 + data[0] % 64;
    bool linger = data[0] & 0x40;
    std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    bool overflow = false;
    std::vector<std::string> messages = framed(stream, piece, &overflow);
    library_side(messages, linger);
    agent_side(stream, piece);
    return 0;
}
