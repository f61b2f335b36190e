/*
 * Keeps location databases in step over loopback TCP: registrations travel as XML "<reginfo>"
 * records whose times are relative to the moment of writing, and are turned back into absolute
 * times on reading. One thread polls a wake-up timer, the listening socket, the accepted peers and
 * the outgoing client connection. Peers get answers to initial-sync requests and batches of local
 * changes. The client asks for an initial sync and merges what comes back. The thread that changes
 * the database only queues changed AORs under changed_lock and arms the timer; the poll thread
 * later builds and sends the batch. The waitFirstSync condition is released when the client's
 * first sync is answered or its connection fails.
 */
#include "sip/proxy/reg_sync_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/log.h"

namespace sipproxy {

namespace {

// Steady-clock milliseconds, used for batching, retries and keep-alives; record times come from
// db.now() instead.
int64_t mono_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Value of the leading decimal digits only: "12s" gives 12, while "" and "-5" give 0.
uint64_t digits(const std::string& text)
{
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// Inserts the response element before the request's last closing tag.
std::string answer(const std::string& tag, const std::string& request, int code, const char* reason)
{
    // rfind picks the last closing tag, so the response lands just before the end of the request's
    // root element. Without that tag the result is "".
    std::string closing = "</" + tag + ">";
    size_t at = request.rfind(closing);
    if (at == std::string::npos)
        return {};
    return request.substr(0, at) + "  <Response>\r\n    <Result Code=\"" + std::to_string(code) + "\">" + reason +
           "</Result>\r\n  </Response>\r\n" + request.substr(at);
}

// Reads what the peer sent and hands each whole message to handle; false
// when the peer closed or the connection failed, or, with overflow_ends, when
// the peer sent more than a message may hold (the framer dropped it).
template <typename Handle>
bool read_messages(int fd, SyncFramer& in, bool overflow_ends, Handle handle)
{
    // One recv per call. EAGAIN and EINTR keep the connection, while 0 (closed) or any other error
    // ends it. The loop then hands on every whole message already framed and stops at the first
    // result that is neither a message nor an overflow.
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    if (n <= 0)
        return false;
    in.append(buf, static_cast<size_t>(n));
    std::string tag, message;
    for (;;) {
        SyncFramer::Result r = in.next(&tag, &message);
        if (r == SyncFramer::Result::Overflow)
            return !overflow_ends;
        if (r != SyncFramer::Result::Message)
            return true;
        handle(message);
    }
}

}  // namespace

std::string reg_sync_initial_request(int version)
{
    return "<InitialSync>\r\n  <Request>\r\n    <Version>" + std::to_string(version) +
           "</Version>\r\n  </Request>\r\n</InitialSync>\r\n";
}

namespace {

// One <contactinfo>, from a record or from a stored contact where it is.
template <typename Contact>
void append_contact(std::string& out, const Contact& c, std::string_view contact, const std::vector<std::string_view>& paths,
                    int64_t now)
{
    // Both are clamped at 0, so an expired contact is written with expires 0 and reads back as
    // removed. Example: now 940, reg_expires 1000 and last_updated 900 give 60 and 40.
    int64_t left = c.reg_expires > now ? c.reg_expires - now : 0;
    int64_t since = now > c.last_updated ? now - c.last_updated : 0;
    // appended piece by piece: a batch writes one for every REGISTER
    auto element = [&out](const char* open, const char* close, std::string_view value) {
        out.append(open);
        xml_char_data_append(out, value);
        out.append(close);
    };
    element("  <contactinfo>\r\n    <contacturi>", "</contacturi>\r\n", contact);
    out.append("    <expires>").append(std::to_string(left)).append("</expires>\r\n");
    out.append("    <lastupdate>").append(std::to_string(since)).append("</lastupdate>\r\n");
    if (!c.received_from.empty())
        element("    <receivedfrom>", "</receivedfrom>\r\n", c.received_from);
    if (!c.public_address.empty())
        element("    <publicaddress>", "</publicaddress>\r\n", c.public_address);
    // Empty paths are skipped; an AOR's paths are written in their stored order.
    for (auto p : paths)
        if (!p.empty())
            element("    <sippath>", "</sippath>\r\n", p);
    if (!c.instance.empty())
        element("    <instance>", "</instance>\r\n", c.instance);
    // A reg_id of 0 writes no element, and parsing then leaves it unset.
    if (c.reg_id)
        out.append("    <regid>").append(std::to_string(c.reg_id)).append("</regid>\r\n");
    out.append("  </contactinfo>\r\n");
}

void append_contact(std::string& out, const contact_record_t& c, int64_t now)
{
    // The path views point into c.sip_path and live only for this call.
    append_contact(out, c, c.contact.toString(), std::vector<std::string_view>(c.sip_path.begin(), c.sip_path.end()),
                   now);
}

void append_contact(std::string& out, const contact_view_t& c, int64_t now)
{
    append_contact(out, c, c.contact, c.sipPath(), now);
}

void append_record_head(std::string& out, const std::string& aor)
{
    out.append("<reginfo>\r\n  <aor>");
    xml_char_data_append(out, aor);
    out.append("</aor>\r\n");
}

// Closes the element that append_record_head opens.
const char record_tail[] = "</reginfo>\r\n";

}  // namespace

// Example: now 5000 and a contact expiring at 5060 write expires 60.
std::string reg_sync_record(const std::string& aor, const std::vector<contact_record_t>& contacts, int64_t now)
{
    std::string out;
    append_record_head(out, aor);
    for (const auto& c : contacts)
        append_contact(out, c, now);
    return out + record_tail;
}

// Fields without a value are skipped and unknown tags are ignored. Example: with base 5000,
// expires "60" and lastupdate "10" give reg_expires 5060 and last_updated 4990, while expires "0"
// gives reg_expires 0. Returns true even when no contact survives.
bool reg_sync_parse_record(const XmlElement& e, int64_t base, std::string* aor, std::vector<contact_record_t>* contacts)
{
    aor->clear();
    int aors = 0;
    // Every <aor> is counted, so a second one fails the record rather than replacing the first.
    for (const auto& c : e.children)
        if (c.is("aor")) {
            ++aors;
            *aor = c.value;
        }
    if (aors != 1 || aor->empty())
        return false;
    for (const auto& ci : e.children) {
        if (!ci.is("contactinfo"))
            continue;
        contact_record_t r;
        uint64_t left = 0, since = 0;
        for (const auto& f : ci.children) {
            if (!f.has_value)
                continue;
            if (f.is("contacturi"))
                r.contact = sipcore::NameAddr::parse(f.value);
            else if (f.is("expires"))
                left = digits(f.value);
            else if (f.is("lastupdate"))
                since = digits(f.value);
            else if (f.is("receivedfrom"))
                r.received_from = f.value;
            else if (f.is("publicaddress"))
                r.public_address = f.value;
            else if (f.is("sippath"))
                r.sip_path.push_back(f.value);
            else if (f.is("instance"))
                r.instance = f.value;
            else if (f.is("regid"))
                r.reg_id = static_cast<uint32_t>(digits(f.value));
        }
        // A contact without a parsable URI is dropped; the rest of the record still counts.
        if (!r.contact || !r.contact.uri())
            continue;
        // Ten years bound both so that no sum below can overflow.
        constexpr uint64_t bound = 10ull * 366 * 86400;
        // Example: an expires of 10^12 is cut to 316224000 seconds.
        r.reg_expires = left ? base + static_cast<int64_t>(std::min(left, bound)) : 0;
        r.last_updated = base - static_cast<int64_t>(std::min(since, bound));
        r.sync_contact = true;
        contacts->push_back(std::move(r));
    }
    return true;
}

RegSyncPeer::RegSyncPeer(LocationDb& d, const reg_sync_options_t& o) : db(d), opt(o) {}

RegSyncPeer::~RegSyncPeer() { stop(); }

bool RegSyncPeer::start(std::string* error)
{
    // A second start first ends the running thread and closes its sockets.
    stop();
    if (opt.server_port >= 0) {
        listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        sockaddr_in a = loopback(opt.server_port);
        socklen_t len = sizeof a;
        // With server_port 0 the kernel picks a port, and getsockname reads it back into
        // bound_port.
        if (listen_fd < 0 || setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd, 5) != 0 ||
            getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::string why = "registration sync cannot listen on 127.0.0.1:" + std::to_string(opt.server_port) + ": " +
                              strerror(errno);
            LOG(LOGF_GENERAL, LOG_ERR, "%s", why.c_str());
            if (error)
                *error = why;
            if (listen_fd >= 0)
                close(listen_fd);
            listen_fd = -1;
            return false;
        }
        bound_port = ntohs(a.sin_port);
    }
    wake_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (wake_fd < 0) {
        if (error)
            *error = std::string("registration sync: timerfd: ") + strerror(errno);
        if (listen_fd >= 0)
            close(listen_fd);
        listen_fd = -1;
        return false;
    }
    // The run loop then connects on its first pass.
    retry_at_ms = 0;  // the first attempt at once
    {
        std::lock_guard<std::mutex> g(first_sync_lock);
        // Without a client role there is nothing to wait for, so waitFirstSync returns at once.
        first_sync_over = opt.client_port < 0;
    }
    running = true;
    // The handler is registered before the thread exists; changes made meanwhile wait in changed.
    db.addHandler(this);
    thread = std::thread([this] { run(); });
    return true;
}

void RegSyncPeer::stop()
{
    // Also returns here when start failed or never ran, so wake_fd is only closed while valid.
    if (!thread.joinable())
        return;
    db.removeHandler(this);
    // running is cleared before the timer fires, so the woken poll sees it and leaves the loop
    // instead of waiting up to a second.
    running = false;
    wakeIn(0);
    thread.join();
    // A change made just before a restart still reaches the peer, which
    // refills the next proxy.
    sendChanges();
    for (auto& p : peers)
        close(p.fd);
    peers.clear();
    if (client.fd >= 0)
        close(client.fd);
    client = conn_t();
    connected = false;
    client_connecting = false;
    if (listen_fd >= 0)
        close(listen_fd);
    listen_fd = -1;
    close(wake_fd);
    wake_fd = -1;
}

bool RegSyncPeer::waitFirstSync(int ms)
{
    std::unique_lock<std::mutex> g(first_sync_lock);
    // The predicate makes a wait that begins after the first sync ended return true at once.
    return first_sync_cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return first_sync_over; });
}

void RegSyncPeer::firstSyncOver()
{
    {
        std::lock_guard<std::mutex> g(first_sync_lock);
        // The flag is set under the lock so that a waiter between checking it and sleeping cannot
        // miss the notification.
        first_sync_over = true;
    }
    first_sync_cv.notify_all();
}

void RegSyncPeer::wakeIn(int ms)
{
    itimerspec t{};
    // A one-shot timer; each call replaces the previous setting. Example: ms 10 gives 0 s and
    // 10000001 ns.
    t.it_value.tv_sec = ms / 1000;
    t.it_value.tv_nsec = ms % 1000 * 1000000L + 1;  // all zero would disarm it
    if (timerfd_settime(wake_fd, 0, &t, nullptr) != 0)
        LOG(LOGF_GENERAL, LOG_ERR, "registration sync: timerfd_settime: %s", strerror(errno));
}

void RegSyncPeer::onContactChanged(const std::string& aor, const contact_record_t& contact, bool was_removed,
                                   bool came_from_sync)
{
    // Changes the sync itself made are not queued, so they are never sent on.
    if (came_from_sync)
        return;
    bool first;
    {
        std::lock_guard<std::mutex> g(changed_lock);
        // first_change_ms marks when the batch began; changesDue adds gather_ms to it.
        first = changed.empty();
        if (first)
            first_change_ms = mono_ms();
        changed.push_back(aor);
        if (was_removed) {
            contact_record_t gone = contact;
            gone.reg_expires = 0;
            // Stamped with the removal time so that peers treat the removal as newer than their
            // copy.
            gone.last_updated = db.now();
            removed[aor].push_back(std::move(gone));
        }
    }
    // One wake-up per batch, when it is due: the rest of the batch joins it meanwhile.
    if (first)
        wakeIn(opt.gather_ms);
}

bool RegSyncPeer::flush(conn_t& c)
{
    // Sends until the buffer is empty or the socket is full. On EAGAIN the rest stays in c.out for
    // a later POLLOUT, and true is returned; a send of 0 or any other error gives false.
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    while (!c.out.empty()) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0)
            return false;
        c.out.erase(0, static_cast<size_t>(n));
    }
    return true;
}

void RegSyncPeer::run()
{
    pthread_setname_np(pthread_self(), "reg-peer");
    std::vector<pollfd> fds;
    while (running) {
        int64_t now = mono_ms();
        // A failed attempt goes through clientDrop, which moves retry_at_ms retry_ms ahead.
        if (opt.client_port >= 0 && client.fd < 0 && now >= retry_at_ms)
            clientConnect(now);
        // Only when nothing else is queued, since any flush counts as traffic.
        if (connected && client.out.empty() && now - last_sent_ms >= opt.keepalive_ms)
            client.out = "\r\n\r\n";

        fds.clear();
        // Fixed order: the timer at 0, then the listener at 1 when there is one, then the peers,
        // then the client last.
        fds.push_back({wake_fd, POLLIN, 0});
        if (listen_fd >= 0)
            fds.push_back({listen_fd, POLLIN, 0});
        // Kept as indices because the peer list changes after the poll; peers accepted in this
        // pass are polled from the next pass on.
        size_t first_peer = fds.size();
        for (auto& p : peers)
            fds.push_back({p.fd, static_cast<short>(POLLIN | (p.out.empty() ? 0 : POLLOUT)), 0});
        size_t client_at = fds.size();
        if (client.fd >= 0)
            fds.push_back({client.fd,
                           static_cast<short>(client_connecting ? POLLOUT : POLLIN | (client.out.empty() ? 0 : POLLOUT)),
                           0});
        // At most a second, shortened to the next retry, keep-alive or due batch. Example: a retry
        // 500 ms away and a batch due in 7 ms give 7.
        int timeout = 1000;
        if (opt.client_port >= 0 && client.fd < 0)
            timeout = static_cast<int>(std::clamp<int64_t>(retry_at_ms - now, 0, 1000));
        else if (connected)
            timeout = static_cast<int>(std::clamp<int64_t>(last_sent_ms + opt.keepalive_ms - now, 0, 1000));
        if (int64_t due = changesDue(); due >= 0)
            timeout = std::min(timeout, static_cast<int>(std::clamp<int64_t>(due - now, 0, 1000)));
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            LOG(LOGF_GENERAL, LOG_ERR, "registration sync: poll: %s", strerror(errno));
            usleep(10000);
            continue;
        }
        if (fds[0].revents) {
            uint64_t expired;
            // Reading clears the timer, which would otherwise keep poll returning at once.
            ssize_t n = read(wake_fd, &expired, sizeof expired);
            (void)n;  // nothing to read: another pass disarmed it meanwhile
        }
        if (!running)
            break;
        now = mono_ms();

        // Handled only when the client's entry was polled in this pass and reported an event.
        if (client.fd >= 0 && fds.size() > client_at && fds[client_at].fd == client.fd && fds[client_at].revents) {
            short ev = fds[client_at].revents;
            bool ok = true;
            if (client_connecting) {
                int err = 0;
                socklen_t len = sizeof err;
                // SO_ERROR gives the outcome of the non-blocking connect; on success the queued
                // initial request is flushed below.
                if (getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                    ok = false;
                } else {
                    client_connecting = false;
                    connected = true;
                    last_sent_ms = now;
                    LOG(LOGF_GENERAL, LOG_INFO, "registration sync: connected to 127.0.0.1:%d", opt.client_port);
                }
            } else {
                if (ok && (ev & POLLIN))
                    ok = read_messages(client.fd, client.in, true,
                                       [this](const std::string& m) { mergeRecord(m); });
                // A hang-up that still has data waiting is left to recv, which then reports the
                // close.
                if (ok && (ev & (POLLERR | POLLHUP)) && !(ev & POLLIN))
                    ok = false;
            }
            if (ok && connected && !client.out.empty()) {
                ok = flush(client);
                // Any flush attempt postpones the next keep-alive.
                last_sent_ms = now;
            }
            if (!ok)
                clientDrop(now);
        }

        for (size_t i = 0; i < peers.size() && first_peer + i < client_at; ++i) {
            short ev = fds[first_peer + i].revents;
            conn_t& p = peers[i];
            bool ok = true;
            if (ev & POLLIN)
                ok = read_messages(p.fd, p.in, false, [&](const std::string& m) { p.out += reg_sync_answer(db, m); });
            else if (ev & (POLLERR | POLLHUP))
                ok = false;
            if (ok && !p.out.empty())
                ok = flush(p);
            // Closed peers are only marked here and erased after the loop, so the indices into fds
            // stay aligned.
            if (!ok) {
                close(p.fd);
                p.fd = -1;
            }
        }
        std::erase_if(peers, [](const conn_t& p) { return p.fd < 0; });

        if (listen_fd >= 0 && (fds[1].revents & POLLIN))
            acceptPeer();
        // The clock is read again because handling the events may have taken time.
        if (int64_t due = changesDue(); due >= 0 && due <= mono_ms())
            sendChanges();
    }
}

int64_t RegSyncPeer::changesDue()
{
    std::lock_guard<std::mutex> g(changed_lock);
    return changed.empty() ? -1 : first_change_ms + opt.gather_ms;
}

void RegSyncPeer::acceptPeer()
{
    for (;;) {
        // Accepts until the backlog is empty or accept fails.
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // Past ten peers, each new connection is closed at once.
        if (peers.size() >= 10) {  // a peer or two is all this ever serves
            close(fd);
            continue;
        }
        conn_t c;
        c.fd = fd;
        peers.push_back(std::move(c));
    }
}

std::string reg_sync_answer(LocationDb& db, const std::string& message)
{
    XmlElement root;
    try {
        root = xml_parse(message);
    } catch (const XmlError& e) {
        LOG(LOGF_GENERAL, LOG_WARNING, "registration sync: dropped a malformed message: %s", e.what());
        return {};
    }
    if (!root.is("InitialSync"))
        return answer(root.tag, message, 400, "Unknown method");
    uint64_t version = 0;
    bool have = false;
    // The version must be the first child of a first child named Request.
    if (!root.children.empty() && root.children[0].is("Request") && !root.children[0].children.empty()) {
        const XmlElement& v = root.children[0].children[0];
        if (v.is("Version") && v.has_value) {
            version = digits(v.value);
            have = true;
        }
    }
    // Anything but version 3, or no version at all, gets 505.
    if (!have || version != 3)
        return answer(root.tag, message, 505, "Version not supported");
    std::string out;
    int64_t now = db.now();
    for (const auto& aor : db.getAors()) {
        size_t record_at = out.size();
        append_record_head(out, aor);
        size_t body_at = out.size();
        db.forEachContact(aor, [&](const contact_view_t& c) { append_contact(out, c, now); }, true);
        // Example: a head appended from 100 to 130 with no contact after it cuts the text back to
        // 100.
        if (out.size() == body_at)
            out.resize(record_at);  // no contact: no record
        else
            out += record_tail;
    }
    // The records come first and the 200 answer last, which the client takes as the end of its
    // initial sync.
    return out + answer(root.tag, message, 200, "Initial Sync Completed.");
}

void RegSyncPeer::sendChanges()
{
    std::map<std::string, std::vector<contact_record_t>> gone;
    {
        std::lock_guard<std::mutex> g(changed_lock);
        // The swap gives the proxy's thread the empty vector of the last batch along with its
        // capacity, and holds the lock only for the swap.
        sending.swap(changed);
        gone.swap(removed);
    }
    if (sending.empty())
        return;
    // Each AOR once, in order (a std::set would cost the proxy's thread a
    // node for every change).
    std::sort(sending.begin(), sending.end());
    sending.erase(std::unique(sending.begin(), sending.end()), sending.end());
    int64_t now = db.now();
    std::string text;
    // What a visit of the stored contacts needs, behind one pointer: the
    // visitor then fits std::function without a block of its own.
    struct visit_t {
        std::string& text;
        int64_t now;
        std::vector<contact_record_t>* removed_here = nullptr;
        std::vector<char> back;
        std::vector<std::string> uris;
    } visit{text, now, nullptr, {}, {}};
    std::vector<contact_record_t> none;
    for (const auto& aor : sending) {
        // Written from the stored contacts where they are: no copy of them.
        size_t record_at = text.size();
        append_record_head(text, aor);
        size_t body_at = text.size();
        auto removed_it = gone.find(aor);
        visit.removed_here = removed_it != gone.end() ? &removed_it->second : &none;
        // none stands in for an AOR with no removals, so the loops below need no special case.
        std::vector<contact_record_t>& removed_here = *visit.removed_here;
        visit.back.assign(removed_here.size(), 0);
        visit.uris.assign(removed_here.size(), std::string());
        db.forEachContact(
            aor,
            [v = &visit](const contact_view_t& c) {
                append_contact(v->text, c, v->now);
                for (size_t i = 0; i < v->removed_here->size(); ++i)
                    if (!v->back[i] && LocationDb::sameContact(c, (*v->removed_here)[i], v->uris[i]))
                        v->back[i] = 1;
            },
            true);
        // Unless the contact is back, lingers in the database already, or
        // was removed twice in the batch.
        std::vector<char>& back = visit.back;
        std::vector<std::string>& uris = visit.uris;
        for (size_t i = 0; i < removed_here.size(); ++i) {
            // Of several matching removals in one batch, only the first is written.
            for (size_t j = 0; j < i && !back[i]; ++j)
                if (!back[j] && LocationDb::sameContact(removed_here[j], uris[j], removed_here[i], uris[i]))
                    back[i] = 1;
            if (!back[i])
                append_contact(text, removed_here[i], now);
        }
        if (text.size() == body_at)
            text.resize(record_at);  // no contact: no record
        else
            text.append(record_tail);
    }
    sending.clear();  // its room serves the next batch
    if (text.empty())
        return;
    // The same batch is queued for every peer; any peer whose flush fails is closed and dropped.
    for (auto& p : peers) {
        p.out += text;
        if (!flush(p)) {
            close(p.fd);
            p.fd = -1;
        }
    }
    std::erase_if(peers, [](const conn_t& p) { return p.fd < 0; });
}

void RegSyncPeer::clientConnect(int64_t now)
{
    // A fresh conn_t drops any leftover framing state and queued output.
    client = conn_t();
    client.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client.fd < 0) {
        clientDrop(now);
        return;
    }
    sockaddr_in a = loopback(opt.client_port);
    // A loopback connect may complete at once; otherwise poll reports its end through POLLOUT.
    if (connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        client_connecting = false;
        connected = true;
        last_sent_ms = now;
    } else if (errno == EINPROGRESS) {
        client_connecting = true;
    } else {
        clientDrop(now);
        return;
    }
    // Queued in both cases; it goes out once the connection is up.
    client.out = reg_sync_initial_request(3);
}

void RegSyncPeer::clientDrop(int64_t now)
{
    if (client.fd >= 0)
        close(client.fd);
    // Logged only for a connection that was up, so repeated failed attempts stay quiet.
    if (connected)
        LOG(LOGF_GENERAL, LOG_INFO, "registration sync: lost 127.0.0.1:%d, reconnecting", opt.client_port);
    client = conn_t();
    client_connecting = false;
    connected = false;
    // Example: now 1000 and retry_ms 1000 give the next attempt at 2000.
    retry_at_ms = now + opt.retry_ms;
    // Every drop ends the first-sync wait, so a peer that cannot be reached does not hold
    // waitFirstSync for its whole timeout.
    firstSyncOver();
}

reg_sync_merged_t reg_sync_merge(LocationDb& db, const std::string& message)
{
    reg_sync_merged_t done;
    XmlElement root;
    try {
        root = xml_parse(message);
    } catch (const XmlError& e) {
        LOG(LOGF_GENERAL, LOG_WARNING, "registration sync: dropped a malformed message: %s", e.what());
        return done;
    }
    if (!root.is("reginfo")) {
        // Any root other than reginfo counts as the answer, and is not checked further.
        done.answer = true;  // the answer to our initial-sync request, after its records
        return done;
    }
    std::string aor;
    std::vector<contact_record_t> incoming;
    int64_t now = db.now();
    if (!reg_sync_parse_record(root, now, &aor, &incoming))
        return done;
    // The lock is held until the merge returns, so the comparison and the update below see the
    // same contacts.
    RecordLock hold(db, aor);
    // What matching needs of ours, copied: the stored contacts are not parsed.
    struct ours_t {
        std::string instance, uri;
        uint32_t reg_id;
        int64_t last_updated;
    };
    std::vector<ours_t> ours;
    db.forEachContact(
        aor,
        [&](const contact_view_t& c) {
            ours.push_back({std::string(c.instance), std::string(c.uri), c.reg_id, c.last_updated});
        },
        true);
    for (const auto& in : incoming) {
        std::string in_uri;
        // in_uri is filled by sameContact and reused across the stored contacts for one incoming
        // contact.
        auto it = std::find_if(ours.begin(), ours.end(), [&](const ours_t& c) {
            contact_view_t v;
            v.instance = c.instance;
            v.uri = c.uri;
            v.reg_id = c.reg_id;
            return LocationDb::sameContact(v, in, in_uri);
        });
        // Times travel in whole seconds relative to the moment of sending, so
        // one copy read back may come out a second later than the original.
        if (it != ours.end() && in.last_updated <= it->last_updated + 1)
            continue;  // ours is as new or newer
        // An expired incoming contact only removes a match of ours; with no match it is ignored.
        if (in.reg_expires > now) {
            if (db.updateContact(aor, in) == LocationDb::Update::Refused)
                ++done.refused;
            else
                ++done.stored;
        } else if (it != ours.end()) {
            db.removeContact(aor, in);
            ++done.removed;
        }
    }
    return done;
}

void RegSyncPeer::mergeRecord(const std::string& message)
{
    // Runs on the poll thread once for each message from the peer's server.
    reg_sync_merged_t done = reg_sync_merge(db, message);
    if (done.answer)
        firstSyncOver();
    // The warning goes through refused_log's allow check on the steady clock, so not every refusal
    // is logged.
    if (done.refused && refused_log.allow(mono_ms()))
        LOG(LOGF_GENERAL, LOG_WARNING, "registration sync: %zu contact(s) refused: no room in the location database",
            done.refused);
}

}  // namespace sipproxy
