/*
 * Runs one listening TCP or TLS socket and its connections on the stack thread. open binds and
 * watches the listener; accept_ready and send make connections through admit and add_conn, and
 * event passes readiness on to handshake, read_ready and flush. Bytes read go through each
 * connection's StreamFramer to deliver, which hands messages to the host; answers are queued by
 * enqueue and written by flush. Every change in what a connection's buffers hold goes to the
 * shared StreamBudget, and close_conn gives it back. Each change of state is followed by rewatch,
 * and housekeeping drops connections that are late, stalled or idle.
 */
#include "sip/core/tcp_transport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/log.h"

namespace sipcore {

namespace {

// Ids are counted across every transport in the process, so one id names one connection wherever
// it is looked up. The first id given is 1, which leaves 0 for send's "no connection given".
std::atomic<int> next_connection{0};
// Read in a pass from one connection at most, each read handled before
// the next.
const size_t read_per_pass = 32 * 1024;

// Returns the text of the oldest queued OpenSSL error and empties the queue, so a later failure is
// not reported with a stale reason. With nothing queued it gives a fixed text.
std::string ssl_error()
{
    char buf[256] = "";
    unsigned long e = ERR_get_error();
    if (e)
        ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf[0] ? buf : "unknown TLS error";
}

// Optional client certificates: the handshake goes on whatever the result,
// and the result is read afterwards.
int accept_any(int, X509_STORE_CTX*) { return 1; }

}  // namespace

// State of one connection. It is owned by conns under its id, and by_addr maps its remote address
// key to that id.
struct TcpTransport::conn_t {
    int id = 0;
    int fd = -1;
    sock_addr_t remote;
    SSL* ssl = nullptr;
    bool outgoing = false;
    // A non-blocking connect still under way. event reads SO_ERROR once the socket reports.
    bool connecting = false;
    bool ready = false;  // connected, and TLS handshake done
    // OpenSSL asked to write during a handshake or a read, so POLLOUT stays watched even while out
    // is empty.
    bool want_write = false;
    std::string out;
    StreamFramer framer;
    // Time of the last event or send on the connection, used to close idle connections.
    int64_t last = 0;
    int64_t opened = 0;     // accepted, or its connect begun
    int64_t out_moved = 0;  // what waits in out last moved, or began to wait
    size_t held = 0;        // its buffers' bytes, as counted in the budget
    size_t held_in = 0;     // of which the framer's, as its last read left it
    // Set by handshake only when the peer showed a certificate that verified. It and subject go
    // with every message in peer_t.
    bool verified = false;
    std::string subject;
};

// Refuses UDP and non-numeric addresses, builds the TLS context when asked, then binds and
// listens. On any failure it frees what it made, sets *error to a negative errno and returns null.
std::unique_ptr<TcpTransport> TcpTransport::open(TransportHost* host, TransportType type, const std::string& ip,
                                                 int port, const tls_options_t* tls, StreamBudget* budget, int* error,
                                                 int64_t idle_ms)
{
    const char* name = transport_name(type);
    sock_addr_t a = make_addr(ip, port);
    if (!a.valid() || type == TransportType::UDP) {
        LOG(LOGF_GENERAL, LOG_ERR, "%s transport: \"%s\" is not a numeric address", name, ip.c_str());
        *error = -EINVAL;
        return nullptr;
    }
    SSL_CTX* ctx = nullptr;
    if (type == TransportType::TLS) {
        if (!tls) {
            LOG(LOGF_GENERAL, LOG_ERR, "TLS transport: no certificate given");
            *error = -EINVAL;
            return nullptr;
        }
        ctx = SSL_CTX_new(TLS_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        bool ok = ctx != nullptr;
        if (ok && !tls->cert_file.empty() && SSL_CTX_use_certificate_chain_file(ctx, tls->cert_file.c_str()) != 1) {
            LOG(LOGF_GENERAL, LOG_ERR, "TLS transport: certificate %s: %s", tls->cert_file.c_str(), ssl_error().c_str());
            ok = false;
        }
        // Without a pass phrase OpenSSL would ask for one on the terminal.
        if (ok)
            SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char*>(tls->key_password.c_str()));
        // The key is read while the pass phrase is set as callback data, and check_private_key
        // makes sure it matches the certificate loaded before.
        if (ok && !tls->key_file.empty() &&
            (SSL_CTX_use_PrivateKey_file(ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_check_private_key(ctx) != 1)) {
            LOG(LOGF_GENERAL, LOG_ERR, "TLS transport: key %s: %s", tls->key_file.c_str(), ssl_error().c_str());
            ok = false;
        }
        if (ctx)
            SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);   // points into tls
        if (ok && !tls->ca_file.empty() && SSL_CTX_load_verify_locations(ctx, tls->ca_file.c_str(), nullptr) != 1) {
            LOG(LOGF_GENERAL, LOG_ERR, "TLS transport: CA file %s: %s", tls->ca_file.c_str(), ssl_error().c_str());
            ok = false;
        }
        if (!ok) {
            SSL_CTX_free(ctx);
            *error = -EINVAL;
            return nullptr;
        }
        // With Optional, a certificate is asked for but accept_any lets the handshake finish even
        // when it does not verify; handshake reads the result later. With Mandatory, a missing or
        // failing certificate ends the handshake.
        int mode = SSL_VERIFY_NONE;
        if (tls->client_verify == tls_options_t::Verify::Optional)
            mode = SSL_VERIFY_PEER;
        else if (tls->client_verify == tls_options_t::Verify::Mandatory)
            mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        SSL_CTX_set_verify(ctx, mode, tls->client_verify == tls_options_t::Verify::Optional ? accept_any : nullptr);
        // Idle connections give their record buffers back; a write that
        // waited is retried from the output as it is then, grown or moved.
        SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_ENABLE_PARTIAL_WRITE);
        // Remembered for outgoing connections.
        SSL_CTX_set_ex_data(ctx, 0, reinterpret_cast<void*>(static_cast<intptr_t>(tls->verify_server)));
    }
    int fd = socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = -errno;
        SSL_CTX_free(ctx);
        return nullptr;
    }
    int one = 1;
    // SO_REUSEADDR lets the port be bound again while old connections on it are still in
    // TIME_WAIT. IPV6_V6ONLY keeps an IPv6 listener to IPv6, so an IPv4 listener can take the same
    // port.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a.family() == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, a.sa(), a.len) != 0 || listen(fd, 128) != 0) {
        *error = -errno;
        LOG(LOGF_GENERAL, LOG_ERR, "%s transport: listen on %s failed: %s", name, a.key().c_str(), strerror(errno));
        close(fd);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    std::unique_ptr<TcpTransport> t(new TcpTransport(host, fd, ctx, budget, idle_ms));
    // Records the address actually bound, including the port the kernel picks when port is 0. Its
    // family later limits which destinations send may connect to.
    t->local_addr.len = sizeof t->local_addr.ss;
    getsockname(fd, t->local_addr.sa(), &t->local_addr.len);
    TcpTransport* self = t.get();
    // The raw pointer in the callback stays valid because the destructor unwatches the listener
    // before the object goes.
    host->watch(fd, POLLIN, [self](short) { self->accept_ready(); });
    *error = 0;
    return t;
}

TcpTransport::TcpTransport(TransportHost* h, int fd, SSL_CTX* ctx, StreamBudget* b, int64_t idle)
    : host(h), listener(fd), tls_ctx(ctx), budget(b), idle_ms(idle)
{
}

// Closes every connection first, each with error 0 so no failure is reported, and each gives back
// its budget before the listener and context are freed.
TcpTransport::~TcpTransport()
{
    while (!conns.empty())
        close_conn(conns.begin()->first, 0);
    host->unwatch(listener);
    close(listener);
    SSL_CTX_free(tls_ctx);
}

// Creates the record and its SSL object and enters it in both maps. It does not count the
// connection in the budget, so the caller must already have done that through admit. A newer
// connection to the same address key replaces the older one in by_addr, while the older stays in
// conns.
TcpTransport::conn_t* TcpTransport::add_conn(int fd, const sock_addr_t& remote, bool outgoing)
{
    auto c = std::make_unique<conn_t>();
    c->id = ++next_connection;
    c->fd = fd;
    c->remote = remote;
    c->outgoing = outgoing;
    c->last = c->opened = host->nowMs();
    // The framer takes its limits from the shared budget; a max_head of 0 falls back to
    // max_message.
    c->framer = StreamFramer(budget->limits().max_message, budget->limits().max_head);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (tls_ctx) {
        c->ssl = SSL_new(tls_ctx);
        SSL_set_fd(c->ssl, fd);
        if (outgoing) {
            SSL_set_connect_state(c->ssl);
            // An outgoing connection checks the server only when open stored a non-zero
            // verify_server flag in the context.
            bool verify = SSL_CTX_get_ex_data(tls_ctx, 0) != nullptr;
            SSL_set_verify(c->ssl, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
        } else {
            SSL_set_accept_state(c->ssl);
        }
    }
    conn_t* raw = c.get();
    by_addr[remote.key()] = c->id;
    conns[c->id] = std::move(c);
    return raw;
}

// Takes at most 16 connections per readiness event, so a burst of connects cannot hold the stack
// thread; the listener stays readable, and the rest are taken on a later pass. Each connection is
// counted in the budget before it is kept, and one that is refused is closed at once.
void TcpTransport::accept_ready()
{
    for (int i = 0; i < 16; ++i) {
        sock_addr_t remote;
        remote.len = sizeof remote.ss;
        int fd = accept4(listener, remote.sa(), &remote.len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (!admit(remote, "refused")) {
            close(fd);
            continue;
        }
        conn_t* c = add_conn(fd, remote, false);
        // Plain TCP is ready at once. TLS starts its handshake here, which may already move on if
        // the client's hello has arrived.
        c->ready = !c->ssl;
        rewatch(*c);
        if (c->ssl)
            handshake(*c);
    }
}

// Counts a connection with remote in the budget, or logs why not.
bool TcpTransport::admit(const sock_addr_t& remote, const char* what)
{
    StreamBudget::Admit a = budget->admit(remote);
    if (a == StreamBudget::Admit::Yes)
        return true;
    // refused_log bounds how often refusals are logged; the connection is refused either way.
    if (refused_log.allow(host->nowMs()))
        LOG(LOGF_GENERAL, LOG_WARNING, "%s transport: %s %s, too many connections%s", transport_name(type()), what,
            remote.key().c_str(), a == StreamBudget::Admit::PeerFull ? " with its address" : "");
    return false;
}

// While its answers wait unread, a connection's requests wait in the
// kernel, and the sender meets a closed window.
bool TcpTransport::paused(const conn_t& c) const
{
    // Only a ready connection pauses, so a handshake is never held up. For example, with
    // pause_output at 64 KiB, 70000 bytes waiting stop the reads until flush brings the output
    // below the limit.
    return c.ready && c.out.size() >= budget->limits().pause_output;
}

void TcpTransport::rewatch(conn_t& c)
{
    // POLLOUT is wanted while connecting, when OpenSSL asked to write, or when output waits and
    // can be written. TLS output waits until the handshake is done, because flush writes nothing
    // before ready.
    short ev = paused(c) ? 0 : POLLIN;
    if (c.connecting || c.want_write || (!c.ssl && !c.out.empty()) || (c.ssl && c.ready && !c.out.empty()))
        ev |= POLLOUT;
    int id = c.id;
    // The callback carries the id and not a pointer, so an event for a closed connection finds
    // nothing in conns and is ignored.
    host->watch(c.fd, ev, [this, id](short revents) { event(id, revents); });
}

// Handles one poll result in this order: a finished connect, then an unfinished handshake, then
// reads, then writes.
void TcpTransport::event(int id, short revents)
{
    auto it = conns.find(id);
    if (it == conns.end())
        return;
    conn_t& c = *it->second;
    c.last = host->nowMs();
    if (c.connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        // SO_ERROR gives the result of the non-blocking connect. A hang-up without an error code
        // is reported as ECONNREFUSED.
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err || (revents & (POLLERR | POLLHUP))) {
            if (connect_log.allow(host->nowMs()))
                LOG(LOGF_GENERAL, LOG_WARNING, "%s transport: connect to %s failed: %s", transport_name(type()),
                    c.remote.key().c_str(), strerror(err ? err : ECONNREFUSED));
            close_conn(id, -(err ? err : ECONNREFUSED));
            return;
        }
        // No error and not writable yet, so the connect is still under way.
        if (!(revents & POLLOUT))
            return;
        c.connecting = false;
        c.ready = !c.ssl;
    }
    if (c.ssl && !c.ready) {
        handshake(c);
        return;
    }
    if (revents & (POLLIN | POLLERR | POLLHUP)) {
        read_ready(c, (revents & (POLLERR | POLLHUP)) != 0);
        // Reading may close the connection through deliver or the host, and c must not be used
        // after that.
        if (conns.find(id) == conns.end())
            return;
    }
    if (revents & POLLOUT)
        flush(c);
}

// Moves the TLS handshake one step. On success it records the peer's certificate, sends what was
// queued meanwhile and reads what came with it. On WANT_READ or WANT_WRITE it watches for the
// needed direction, and any other result closes with ECONNABORTED.
void TcpTransport::handshake(conn_t& c)
{
    int id = c.id;
    ERR_clear_error();
    int rc = SSL_do_handshake(c.ssl);
    if (rc == 1) {
        c.ready = true;
        c.want_write = false;
        X509* cert = SSL_get1_peer_certificate(c.ssl);
        if (cert) {
            // With Optional, a certificate that fails its check still finishes the handshake here
            // and leaves verified false.
            c.verified = SSL_get_verify_result(c.ssl) == X509_V_OK;
            char buf[512];
            X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
            c.subject = buf;
            X509_free(cert);
        }
        flush(c);
        // flush may have closed the connection, so c is used again only if its id is still in
        // conns.
        if (conns.count(id))
            read_ready(c);  // data may have come with the last handshake record
        return;
    }
    int e = SSL_get_error(c.ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        c.want_write = e == SSL_ERROR_WANT_WRITE;
        rewatch(c);
        return;
    }
    std::string why = ssl_error();  // takes the error off OpenSSL's queue, logged or not
    if (handshake_log.allow(host->nowMs()))
        LOG(LOGF_GENERAL, LOG_WARNING, "TLS transport: handshake with %s failed: %s", c.remote.key().c_str(),
            why.c_str());
    close_conn(id, -ECONNABORTED);
}

// Reads up to the connection's share of the pass and frames what it read. For example, with 10
// descriptors in a pass, the share is min(32 KiB, 65536 / 10) = 6553 bytes.
void TcpTransport::read_ready(conn_t& c, bool hangup)
{
    int id = c.id;
    peer_t from;
    from.transport = type();
    from.addr = c.remote;
    from.transport_id = Transport::id();
    from.connection_id = id;
    from.tls_verified = c.verified;
    from.tls_subject = c.subject;
    char buf[16384];
    bool closed = false;
    // The connection's share of the pass, each read handled before the next:
    // what the stack has not taken yet waits in the kernel, and TCP slows
    // the sender to the stack's pace. A TLS read takes a whole record (what
    // OpenSSL kept back would wake no one).
    size_t share = std::min(read_per_pass, budget->passShare());
    // The loop stops early once answers queued by deliver pause the connection. After a hang-up it
    // reads on anyway, until the end of the stream shows.
    for (size_t got = 0; got < share && (hangup || !paused(c));) {
        ssize_t n;
        if (c.ssl) {
            ERR_clear_error();
            n = SSL_read(c.ssl, buf, sizeof buf);
            if (n <= 0) {
                int e = SSL_get_error(c.ssl, static_cast<int>(n));
                if (e == SSL_ERROR_WANT_READ)
                    break;
                if (e == SSL_ERROR_WANT_WRITE) {
                    c.want_write = true;
                    break;
                }
                closed = true;
                break;
            }
        } else {
            // A plain read asks only for what is left of the share. A recv result of 0 means the
            // peer closed its side.
            n = recv(c.fd, buf, std::min(sizeof buf, share - got), 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                break;
            if (n <= 0) {
                closed = true;
                break;
            }
        }
        // A read that returns fewer bytes than were asked means the kernel had no more. TLS reads
        // always ask for the whole buffer so that a record is read whole.
        size_t asked = c.ssl ? sizeof buf : std::min(sizeof buf, share - got);
        got += static_cast<size_t>(n);
        c.framer.feed(buf, static_cast<size_t>(n));
        // Messages are handed on after each read, not after the loop, so the answers they cause
        // count toward pausing before the next read.
        if (!deliver(c, from))
            return;
        if (!c.ssl && static_cast<size_t>(n) < asked)
            break;  // the kernel had no more
    }
    // Transactions waiting on this connection learn that it is gone.
    if (closed) {
        close_conn(id, -ECONNRESET);
        return;
    }
    // The budget is checked once per call, after trim, so a message read and delivered in this
    // pass no longer counts. What stays counted is a partial message plus the output buffer.
    c.framer.trim();
    size_t now_holds = c.framer.held() + c.out.capacity();
    // Only bytes past the allowance draw on the pool. For example, going from 20 KiB to 100 KiB
    // with a 32 KiB allowance asks the pool for 68 KiB; if that does not fit, the connection is
    // closed.
    if (!budget->fits(c.held, now_holds)) {
        if (dropped_log.allow(host->nowMs()))
            LOG(LOGF_GENERAL, LOG_WARNING, "%s transport: no room for the rest of a message from %s (%zu bytes), closing",
                transport_name(type()), c.remote.key().c_str(), c.framer.buffered());
        close_conn(id, -ENOBUFS);
        return;
    }
    budget->hold(c.held, now_holds);
    c.held = now_holds;
    // held_in keeps the framer's part apart, so account can recount the output alone between
    // reads.
    c.held_in = c.framer.held();
    rewatch(c);
}

// Takes every whole message out of the framer, answers pings, and closes on data it cannot frame.
// Any handler may close this connection, so its id is checked after each call.
bool TcpTransport::deliver(conn_t& c, const peer_t& from)
{
    int id = c.id;
    for (;;) {
        std::string msg;
        auto r = c.framer.next(&msg);
        if (r == StreamFramer::Result::NeedMore)
            return true;
        if (r == StreamFramer::Result::KeepAlive) {
            // RFC 5626 pong
            enqueue(c, "\r\n");
            flush(c);
            if (!conns.count(id))
                return false;
            continue;
        }
        if (r == StreamFramer::Result::Error) {
            if (unframeable_log.allow(host->nowMs()))
                LOG(LOGF_GENERAL, LOG_WARNING, "%s transport: unframeable data from %s, closing",
                    transport_name(type()), c.remote.key().c_str());
            // a request without a readable Content-Length hears why (a short
            // answer leaves at once) before the connection closes
            if (!msg.empty())
                host->unframed(msg.data(), msg.size(), "no readable Content-Length", from);
            // Closing with EPROTO tells the host which transactions on this connection fail, after
            // any answer to the unframed head has been sent.
            close_conn(id, -EPROTO);
            return false;
        }
        host->received(msg.data(), msg.size(), from);
        if (!conns.count(id))
            return false;
    }
}

// The stall clock starts only when output goes from empty to waiting, so appending more does not
// hide a peer that reads nothing.
void TcpTransport::enqueue(conn_t& c, const std::string& data)
{
    if (c.out.empty())
        c.out_moved = host->nowMs();
    c.out += data;
}

// What a message being read takes meanwhile is counted once it is read.
void TcpTransport::account(conn_t& c)
{
    // hold does not check the pool, so send checks fits before it queues data and calls this.
    size_t now_holds = c.held_in + c.out.capacity();
    budget->hold(c.held, now_holds);
    c.held = now_holds;
}

// Writes as much waiting output as the socket takes. Before the connect or handshake is done, it
// only rewatches and leaves the bytes queued.
void TcpTransport::flush(conn_t& c)
{
    if (c.connecting || !c.ready) {
        rewatch(c);
        return;
    }
    while (!c.out.empty()) {
        ssize_t n;
        if (c.ssl) {
            ERR_clear_error();
            // SSL_write may take only part of out, and a retry after WANT_WRITE may pass a longer
            // or moved buffer; the context's modes allow both.
            n = SSL_write(c.ssl, c.out.data(), static_cast<int>(c.out.size()));
            if (n <= 0) {
                int e = SSL_get_error(c.ssl, static_cast<int>(n));
                if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ)
                    break;
                close_conn(c.id, -EPIPE);
                return;
            }
        } else {
            // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising
            // SIGPIPE.
            n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    break;
                int e = errno;
                close_conn(c.id, -e);
                return;
            }
        }
        // Each bit of progress restarts the stall clock that housekeeping checks.
        c.out.erase(0, static_cast<size_t>(n));
        c.out_moved = host->nowMs();
    }
    // The buffer keeps the size of the most that waited in it.
    if (c.out.empty())
        std::string().swap(c.out);
    else if (c.out.capacity() > 4 * c.out.size() + 16384)
        c.out.shrink_to_fit();
    account(c);
    // Cleared after each write pass; a later SSL_read that needs to write sets it again.
    c.want_write = false;
    rewatch(c);
}

// Takes the connection out of both maps before anything else, so callbacks run from
// connectionFailed find it gone. by_addr is erased only if it still points at this id, because a
// newer connection may hold that key. The budget gets back its count and every byte held. An error
// of 0 closes quietly; any other error is reported to the host.
void TcpTransport::close_conn(int id, int error)
{
    auto it = conns.find(id);
    if (it == conns.end())
        return;
    std::unique_ptr<conn_t> c = std::move(it->second);
    conns.erase(it);
    auto a = by_addr.find(c->remote.key());
    if (a != by_addr.end() && a->second == id)
        by_addr.erase(a);
    host->unwatch(c->fd);
    budget->release(c->remote);
    budget->hold(c->held, 0);
    if (c->ssl) {
        // A close_notify is sent only after a finished handshake, and no answer is waited for.
        if (c->ready)
            SSL_shutdown(c->ssl);
        SSL_free(c->ssl);
    }
    close(c->fd);
    if (error)
        host->connectionFailed(id, error);
}

// A connection's local address is the one its peer connected to, or the
// kernel's choice for one we open: source is not used.
int TcpTransport::send(const std::string& data, const sock_addr_t& dest, const local_ip_t&, int connection_id,
                       int* used_connection)
{
    // Uses the given connection if it still exists, else one to dest's address key, else opens a
    // new one.
    conn_t* c = nullptr;
    auto it = conns.find(connection_id);
    if (connection_id && it != conns.end())
        c = it->second.get();
    if (!c) {
        auto a = by_addr.find(dest.key());
        if (a != by_addr.end())
            c = conns[a->second].get();
    }
    if (!c) {
        // A new connection binds to the listener's address, so dest must be of the same family.
        if (!dest.valid() || dest.family() != local_addr.family())
            return -EAFNOSUPPORT;
        // -EMFILE reports that the budget refused, whichever of its limits was reached.
        if (!admit(dest, "no connection to"))
            return -EMFILE;
        int fd = socket(dest.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            int e = errno;
            // The slot counted by admit has to be released on every failure that comes before
            // add_conn takes it over.
            budget->release(dest);
            return -e;
        }
        // Leave from the listening address so peers can answer on the table entry.
        sock_addr_t src = make_addr(local_addr.ip(), 0);
        if (local_addr.ip() != "0.0.0.0" && local_addr.ip() != "::")
            bind(fd, src.sa(), src.len);
        int rc = connect(fd, dest.sa(), dest.len);
        if (rc != 0 && errno != EINPROGRESS) {
            int e = errno;
            if (connect_log.allow(host->nowMs()))
                LOG(LOGF_GENERAL, LOG_WARNING, "%s transport: connect to %s failed: %s", transport_name(type()),
                    dest.key().c_str(), strerror(e));
            close(fd);
            budget->release(dest);
            return -e;
        }
        c = add_conn(fd, dest, true);
        // A non-blocking connect usually returns EINPROGRESS. If it finished at once, a plain
        // connection is ready, and a TLS one starts its handshake below.
        c->connecting = rc != 0;
        c->ready = !c->connecting && !c->ssl;
    }
    // What waits to leave is bounded per connection and, past each one's
    // allowance, for all together.
    size_t need = c->out.size() + data.size();
    size_t cap = c->out.capacity();
    // This assumes the buffer at least doubles when it must grow. For example, 10 KiB waiting in a
    // 16 KiB buffer plus 8 KiB of data needs 18 KiB, and the check counts 32 KiB.
    size_t grown = need > cap ? std::max(need, 2 * cap) : cap;
    // max_output bounds one connection's waiting bytes, and fits guards the pool shared by all. On
    // -ENOBUFS the connection is left as it was.
    if (need > budget->limits().max_output || !budget->fits(c->held, c->held_in + grown))
        return -ENOBUFS;
    enqueue(*c, data);
    account(*c);
    c->last = host->nowMs();
    if (used_connection)
        *used_connection = c->id;
    int id = c->id;
    if (c->ssl && !c->connecting && !c->ready)
        handshake(*c);
    else
        flush(*c);
    // A send that closed the connection while flushing reports -EPIPE. A return of 0 means the
    // data was queued, not that it was written.
    return conns.count(id) ? 0 : -EPIPE;
}

// Flushes the rate-limited logs first. It then puts each connection into at most one of late,
// stalled or idle, and closes them in that order.
void TcpTransport::housekeeping(int64_t now_ms)
{
    refused_log.flush(now_ms);
    handshake_log.flush(now_ms);
    unframeable_log.flush(now_ms);
    connect_log.flush(now_ms);
    dropped_log.flush(now_ms);
    const stream_limits_t& lim = budget->limits();
    std::vector<int> idle, late, stalled;
    // A connection counts as idle only with nothing waiting to leave. One with waiting output is
    // either moving or counted as stalled.
    for (const auto& [id, c] : conns) {
        if (!c->ready && now_ms - c->opened >= lim.ready_ms)
            late.push_back(id);  // a connect or TLS handshake that never ends
        else if (!c->out.empty() && now_ms - c->out_moved >= lim.stalled_send_ms)
            stalled.push_back(id);  // a peer that reads nothing we send
        else if (now_ms - c->last >= idle_ms && c->out.empty())
            idle.push_back(id);
    }
    // What a closed connection's transactions do may close others.
    for (int id : late) {
        auto it = conns.find(id);
        if (it == conns.end())
            continue;
        const conn_t& c = *it->second;
        // A late connection is logged as a connect while connecting is still set, and otherwise as
        // a handshake.
        if (c.connecting ? connect_log.allow(now_ms) : handshake_log.allow(now_ms))
            LOG(LOGF_GENERAL, LOG_WARNING, "%s transport: %s %s not done in %lld s, closing", transport_name(type()),
                c.connecting ? "connect to" : "handshake with", c.remote.key().c_str(),
                static_cast<long long>(lim.ready_ms / 1000));
        // Late and stalled closes report ETIMEDOUT to the host; idle closes pass 0 and report
        // nothing.
        close_conn(id, -ETIMEDOUT);
    }
    for (int id : stalled) {
        auto it = conns.find(id);
        if (it == conns.end())
            continue;
        const conn_t& c = *it->second;
        if (dropped_log.allow(now_ms))
            LOG(LOGF_GENERAL, LOG_WARNING, "%s transport: %s took none of %zu bytes in %lld s, closing",
                transport_name(type()), c.remote.key().c_str(), c.out.size(),
                static_cast<long long>(lim.stalled_send_ms / 1000));
        close_conn(id, -ETIMEDOUT);
    }
    for (int id : idle) {
        auto it = conns.find(id);
        if (it == conns.end())
            continue;
        LOG(LOGF_GENERAL, LOG_DEBUG, "%s transport: closing idle connection to %s", transport_name(type()),
            it->second->remote.key().c_str());
        close_conn(id, 0);
    }
}

// Sets SO_RCVBUF on the listener only, so connections already open keep their size. A size of 0 or
// less gives -EINVAL, and a failed setsockopt gives its -errno.
int TcpTransport::setReceiveBuffer(int bytes)
{
    // Accepted connections inherit the listener's size.
    if (bytes <= 0 || setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
        return bytes <= 0 ? -EINVAL : -errno;
    return 0;
}

}  // namespace sipcore
