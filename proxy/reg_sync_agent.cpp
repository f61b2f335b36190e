/*
 * Carries the registration-sync protocol in both directions over epoll-driven sockets. As server,
 * it answers each framed InitialSync request from a peer with every stored record and kept
 * removal, then a response spliced into the request. As client, it connects to the proxy on a
 * loopback port, sends the initial sync request and turns every reginfo message read back into
 * regDataBase updates, publishing what was stored. Both connection kinds queue text in output and
 * watch EPOLLOUT only while it has data. The client moves IDLE, CONNECTING, CONNECTED and back to
 * IDLE on drop, and only checkConnect, called from outside, starts a new attempt.
 */
#include "proxy/reg_sync_agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "core/log.h"
#include "proxy/reg_info.h"
#include "proxy/reg_sync_thread.h"
#include "sip/proxy/xml_tree.h"

using sipproxy::SyncFramer;
using sipproxy::XmlElement;

namespace {

void set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    // A failure is only logged, so the socket then stays blocking.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        LOG(LOGF_WEB, 3, "cannot set NONBLOCK socket flag: %s", strerror(errno));
}

// False on a write error; what the socket did not take stays in out.
bool write_some(int fd, std::string& out)
{
    // Only the bytes send() took are erased, so after EAGAIN the rest waits in out for the next
    // EPOLLOUT. MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE.
    while (!out.empty()) {
        ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0)
            return false;
        out.erase(0, static_cast<size_t>(n));
    }
    return true;
}

// Compares without unsigned wraparound: a=5, b=6 gives 1 and true; a=5, b=7 gives 2 and false.
bool within_a_second(uint64_t a, uint64_t b) { return a > b ? a - b <= 1 : b - a <= 1; }

bool same_contact(const stored_contact_t& a, const ContactInfo& b)
{
    // Texts must match exactly, but the times may differ by one second, since relative times in
    // the text are rounded on the way in.
    return within_a_second(a.expires, b.expires) && within_a_second(a.lastupdate, b.lastupdate) &&
           a.sameTexts(b.packedTexts());
}

bool parse_message(const std::string& message, XmlElement* root)
{
    // xml_parse throws before the assignment, so root is left as it was on failure.
    try {
        *root = sipproxy::xml_parse(message);
        return true;
    } catch (const sipproxy::XmlError& e) {
        LOG(LOGF_WEB, 4, "dropped a message that is not well-formed: %s", e.what());
        return false;
    }
}

}  // namespace

// Version 3 is also the only version handleRequest answers with data.
const char* const RegSyncAgent::initialSyncRequest =
    "<InitialSync>\r\n  <Request>\r\n    <Version>3</Version>\r\n  </Request>\r\n</InitialSync>\r\n";

void RegSyncAgent::handleRequest(ServerConnection& c, const std::string& tag, const std::string& message)
{
    XmlElement root;
    if (!parse_message(message, &root))
        return;
    if (!root.is("InitialSync")) {
        sendResponse(c, tag, message, 500, "Not implemented");
        return;
    }
    bool have = false;
    uint64_t version = 0;
    if (!root.children.empty() && root.children[0].is("request") && !root.children[0].children.empty()) {
        const XmlElement& v = root.children[0].children[0];
        if (v.is("version") && v.has_value) {
            have = true;
            // Digits are read up to the first other character: "3x" gives 3, and an empty value
            // gives 0, which gets 505.
            for (char ch : v.value) {
                if (ch < '0' || ch > '9')
                    break;
                version = version * 10 + static_cast<uint64_t>(ch - '0');
            }
        }
    }
    // Records and then removals are queued ahead of the 200 response, so the peer has all data by
    // the time it reads completion.
    if (have && version == 3) {
        std::ostringstream records;
        regDataBase.writeAll(records);
        // the proxy drops a copy older than a removal it missed
        regDataBase.writeRemovals(records);
        c.send(records.str());
        sendResponse(c, tag, message, 200, "Initial Sync Completed.");
    } else {
        sendResponse(c, tag, message, 505, "Version not supported");
    }
}

void RegSyncAgent::sendResponse(ServerConnection& c, const std::string& tag, const std::string& message, int code,
                                const char* reason)
{
    // The response goes before the last closing tag: for tag InitialSync the request is echoed
    // with a Response element inserted just before its "</InitialSync>".
    std::string closing = "</" + tag + ">";
    size_t at = message.rfind(closing);
    if (at == std::string::npos) {
        LOG(LOGF_GENERAL, 3, "RegSyncAgent::sendResponse(): error: cannot locate closing tag");
        return;
    }
    c.send(message.substr(0, at) + "  <Response>\r\n    <Result Code=\"" + std::to_string(code) + "\">" + reason +
           "</Result>\r\n  </Response>\r\n" + message.substr(at));
}

// Reads only at first; send() adds EPOLLOUT when there is something to write.
ServerConnection::ServerConnection(int socket_fd, Server* s) : server(s) { setEvents(socket_fd, EPOLLIN); }

ServerConnection::~ServerConnection()
{
    int s = fd;
    setEvents(s, 0);
    close(s);
}

void ServerConnection::send(const std::string& text)
{
    // Nothing is written here; onEvents writes when the socket is writable.
    output += text;
    setEvents(fd, EPOLLIN | EPOLLOUT);
}

void ServerConnection::onEvents(uint32_t ev)
{
    // removeConnection deletes this object, so every branch that calls it returns at once and
    // touches no member after.
    if (ev & (EPOLLERR | EPOLLHUP)) {
        server->removeConnection(this);
        return;
    }
    if (ev & EPOLLOUT) {
        if (!output.empty()) {
            if (!write_some(fd, output)) {
                LOG(LOGF_GENERAL, 3, "write error: %s", strerror(errno));
                server->removeConnection(this);
                return;
            }
        } else {
            // Once output has drained, writability stops being watched until the next send().
            setEvents(fd, EPOLLIN);
        }
    }
    if (ev & EPOLLIN) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        // Nothing read yet: wait for the next event. A read of 0 means the peer closed.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0) {
            server->removeConnection(this);
            return;
        }
        input.append(buf, static_cast<size_t>(n));
        processInput();
    }
}

void ServerConnection::processInput()
{
    std::string tag, message;
    for (;;) {
        SyncFramer::Result r = input.next(&tag, &message);
        // A partial message stays in the framer until more bytes arrive.
        if (r != SyncFramer::Result::Message)
            return;  // an overflow emptied the buffer; the connection stays
        RegSyncAgent::handleRequest(*this, tag, message);
    }
}

Server::Server(int listen_fd) { setEvents(listen_fd, EPOLLIN); }

Server::~Server()
{
    for (auto* c : connections)
        delete c;
    connections.clear();
    int s = fd;
    setEvents(s, 0);
    close(s);
}

void Server::onEvents(uint32_t)
{
    // One connection is accepted per readiness event.
    int s = accept(fd, nullptr, nullptr);
    if (s < 0) {
        LOG(LOGF_WEB, 3, "accept() error: %s", strerror(errno));
        return;
    }
    set_nonblocking(s);
    fcntl(s, F_SETFD, FD_CLOEXEC);
    connections.insert(new ServerConnection(s, this));
    // At max_connections the listening socket stops being watched, so further peers wait in the
    // backlog until removeConnection watches it again.
    if (connections.size() >= max_connections)
        setEvents(fd, 0);
}

void Server::broadcast(const std::string& text)
{
    for (auto* c : connections)
        c->send(text);
}

void Server::removeConnection(ServerConnection* c)
{
    // erase() returns 1 only for a connection still in the set, so each is deleted once.
    if (connections.erase(c))
        delete c;
    if (connections.size() < max_connections)
        setEvents(fd, EPOLLIN);
}

Client::Client(int p) : port(p) {}

Client::~Client()
{
    if (st != IDLE) {
        int s = fd;
        setEvents(s, 0);
        close(s);
    }
}

void Client::becomeIdle()
{
    st = IDLE;
    // checkConnect makes no attempt before next_attempt.
    next_attempt = std::chrono::steady_clock::now() + std::chrono::milliseconds(retry_ms);
}

void Client::drop()
{
    int s = fd;
    setEvents(s, 0);
    if (s >= 0)
        close(s);
    // fd is -1 afterwards, and the state is IDLE.
    fd = -1;
    becomeIdle();
}

void Client::becomeConnected()
{
    st = CONNECTED;
    failure_logged = false;
    LOG(LOGF_WEB, 6, "connected to repro");
}

// Attempts go on every retry_ms while the proxy is down or never started:
// only the first failure of a run is logged. why: null when unknown.
void Client::connectFailed(const char* why)
{
    if (failure_logged)
        return;
    failure_logged = true;
    if (why)
        LOG(LOGF_WEB, 3, "cannot connect to repro: %s", why);
    else
        LOG(LOGF_WEB, 3, "cannot connect to repro by reason unknown");
}

void Client::checkConnect()
{
    // Attempts start only from IDLE and not before next_attempt.
    if (st != IDLE || std::chrono::steady_clock::now() < next_attempt)
        return;
    st = CONNECTING;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        LOG(LOGF_GENERAL, 3, "cannot create socket: %s", strerror(errno));
        becomeIdle();
        return;
    }
    set_nonblocking(s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An immediate connect watches both directions so the initial request goes out; EINPROGRESS
    // waits for writability, where onEvents reads the outcome from SO_ERROR.
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        becomeConnected();
        setEvents(s, EPOLLIN | EPOLLOUT);
    } else if (errno == EINPROGRESS) {
        setEvents(s, EPOLLOUT);
    } else {
        connectFailed(strerror(errno));
        close(s);
        becomeIdle();
        return;
    }
    // Each new connection starts clean and sends InitialSync first, replacing anything left from
    // the last connection.
    input.clear();
    output = RegSyncAgent::initialSyncRequest;
}

bool Client::pendingError(int* error)
{
    socklen_t len = sizeof *error;
    // True when getsockopt worked; error then holds the pending socket error, 0 meaning the
    // connect succeeded.
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, error, &len) == 0;
}

void Client::onEvents(uint32_t ev)
{
    if (ev & EPOLLOUT) {
        // The first writable event of a pending connect decides whether it succeeded.
        if (st == CONNECTING) {
            int err = 0;
            if (!pendingError(&err)) {
                LOG(LOGF_WEB, 3, "getsockopt() error: %s", strerror(errno));
                drop();
                return;
            }
            if (err != 0) {
                connectFailed(strerror(err));
                drop();
                return;
            }
            becomeConnected();
        }
        if (st == CONNECTED) {
            if (output.empty()) {
                setEvents(fd, EPOLLIN);
                return;
            }
            if (!write_some(fd, output)) {
                LOG(LOGF_GENERAL, 3, "write error: %s", strerror(errno));
                drop();
            }
            // Returns after writing, so input reported in the same event is read on the next one.
            return;
        }
        setEvents(fd, events & ~uint32_t(EPOLLOUT));
    }
    if (ev & EPOLLIN) {
        char buf[16384];  // a batch of the proxy's changes in one read, mostly
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0) {
            drop();
            return;
        }
        input.append(buf, static_cast<size_t>(n));
        processInput();
        // processInput may have dropped the connection after an overflow, closing fd, so nothing
        // else is done with it.
        if (st == IDLE)
            return;
    }
    if (ev & (EPOLLERR | EPOLLHUP)) {
        // While connecting, a failure already logged by connectFailed is not logged again.
        if (st != CONNECTING || !failure_logged)
            LOG(LOGF_WEB, 3, "client socket error (events=0x%x)", ev);
        if (st == CONNECTING) {
            int err = 0;
            if (!pendingError(&err))
                connectFailed(nullptr);
            else if (err != 0)
                connectFailed(strerror(err));
        }
        drop();
    }
}

void Client::processInput()
{
    std::string tag, message;
    for (;;) {
        SyncFramer::Result r = input.next(&tag, &message);
        if (r == SyncFramer::Result::Overflow) {
            // Unlike the server side, an overflow drops the link; the next connection sends
            // InitialSync again, so the full set is resent.
            drop();
            return;
        }
        if (r != SyncFramer::Result::Message)
            return;
        processRegInfo(message);
    }
}

void Client::processRegInfo(const std::string& message)
{
    auto info = std::make_unique<RegInfo>();
    // The fast reader is tried first; only text it refuses is built into an element tree. Base 0
    // means times are relative to now.
    if (!info->read(message, 0)) {
        XmlElement root;
        if (!parse_message(message, &root) || !root.is("reginfo"))
            return;
        info->parse(root, 0);
    }
    if (info->aor.empty())
        return;
    // A removal is kept as a record of its own; a copy older than it is not
    // taken again.
    for (const ContactInfo& gone : info->removed)
        regDataBase.noteRemoved(info->aor, gone);
    // Removals from this same message are noted first, so contacts older than any kept removal are
    // taken out of info.
    regDataBase.dropRemoved(*info);
    if (info->contacts.empty()) {
        // Every contact was removed (a de-registration) or has expired: the
        // stored record goes too, or the next save would keep the phone.
        regDataBase.erase(info->aor);
        return;
    }
    // The proxy sends the whole record when one contact changed: the others,
    // in the same place with the same times (give or take the second the
    // relative times were rounded to), were published already.
    std::vector<char> unchanged(info->contacts.size());
    std::vector<stored_contact_t> old;
    // This is read before addRegInfo, because the views in old hold only until the record changes.
    if (regDataBase.storedContacts(info->aor, &old)) {
        for (size_t i = 0; i < unchanged.size() && i < old.size(); ++i)
            unchanged[i] = same_contact(old[i], info->contacts[i]);
    }
    // Null when the record is refused beyond max_records, and then nothing is published.
    if (auto stored = regDataBase.addRegInfo(std::move(info)))
        publish_reginfo(*stored, unchanged);
}
