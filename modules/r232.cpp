/*
 * Bridges a serial module's FPGA FIFOs to one TCP connection, either listening as a server or
 * resolving a host and connecting as a client. Each poll() runs under requestMutex: it drives the
 * c-ares lookups, advances the state (accept, finish connecting, serve, retry after error), then
 * reads the line's bytes into a buffer and sends it now or after the tx time-out. The
 * channel-facing methods take the same mutex and restart the state machine when the mode, port or
 * client host changes. setState keeps the LEDs, listen socket and endpoint strings in step with
 * the state and publishes the status on each real change.
 */
#include "modules/r232.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include "board/fpga.h"
#include "board/var_store.h"
#include "core/log.h"
#include "core/main_loop.h"
#include "core/resolver_channel.h"

namespace {

// Adds O_NONBLOCK to the descriptor's existing flags; false when either fcntl call fails, which
// callers only log.
bool r232_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Turns off Nagle's algorithm so small serial chunks leave at once; a failure is ignored.
void r232_nodelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// "address:service" of a socket's end, numeric; false with the error text.
bool r232_endpoint(int fd, bool local, std::string& out, std::string& error)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int r = local ? getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)
                  : getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (r < 0) {
        error = strerror(errno);
        return false;
    }
    char host[NI_MAXHOST], service[NI_MAXSERV];
    int g = getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, service, sizeof service,
                        NI_NUMERICHOST | NI_NUMERICSERV);
    if (g != 0) {
        error = gai_strerror(g);
        return false;
    }
    out = std::string(host) + ":" + service;
    return true;
}

// Port 0 and values above 65535 are refused before bind or connect, which are then reported as
// failing with EINVAL.
bool r232_port_valid(int port) { return port > 0 && port <= 65535; }

}  // namespace

// A zeroed storage holding only the family and the raw address bytes (4 for IPv4, 16 for IPv6),
// with port 0; connect() sets the port later. Any other family gives an all-zero storage.
sockaddr_storage makeSocketAddress(int family, const void* address)
{
    sockaddr_storage a{};
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&a);
        in->sin_family = AF_INET;
        memcpy(&in->sin_addr, address, 4);
    } else if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
        in6->sin6_family = AF_INET6;
        memcpy(&in6->sin6_addr, address, 16);
    }
    return a;
}

// Orders by family first, then by raw address bytes; ports are not compared, so two storages with
// the same family and address are equivalent, and unknown families always compare equal.
bool socketAddressLess(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return a.ss_family < b.ss_family;
    if (a.ss_family == AF_INET)
        return memcmp(&reinterpret_cast<const sockaddr_in&>(a).sin_addr,
                      &reinterpret_cast<const sockaddr_in&>(b).sin_addr, 4) < 0;
    if (a.ss_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                      &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, 16) < 0;
    return false;
}

R232::R232(int slot) : Module(slot), green(slot + 1, "g"), yellow(slot + 1, "y")
{
    LOG(LOGF_MODULE, 6, "module %d: R232/R422 created at base address 0x%04x", number, base);
    fpga_write_reg(base + REG_MODE, 0);
    fpga_write_reg(base + REG_SPEED, 6);
    fpga_write_reg(base + 4, 1);
    // Without library set-up no channel is made; resolverReady stays false and startLookup then
    // counts both lookups as failed at once.
    int r = ares_library_ready ? resolver_channel_init(&resolver) : ARES_ENOTINITIALIZED;
    if (r == ARES_SUCCESS)
        resolverReady = true;
    else
        LOG(LOGF_BOARD, 3, "c-ares channel initialization error: %s", ares_strerror(r));
    setLed("1");
}

R232::~R232()
{
    // Holding requestMutex keeps poll and the channel calls out while the sockets and the resolver
    // are torn down.
    std::lock_guard<std::mutex> lock(requestMutex);
    setLed("0");
    closeConnection();
    if (listenSocket >= 0)
        close(listenSocket);
    listenSocket = -1;
    // Its pending lookups report their end here; nothing acts on them.
    if (resolverReady)
        ares_destroy(resolver);
    resolverReady = false;
}

const char* R232::stateName(int s)
{
    switch (s) {
    case R232_INITIAL: return "Initial";
    case R232_LISTEN: return "Listen";
    case R232_RESOLVING: return "Resolving";
    case R232_CONNECTING: return "Connecting";
    case R232_CONNECTED: return "Connected";
    case R232_ERROR: return "Error";
    default: return "Unknown";
    }
}

// ---- from the channel ----

void R232::setLine(int modeBit0, int modeField, int speedCode, int bit25)
{
    std::lock_guard<std::mutex> lock(requestMutex);
    // Mode field 0 stays 0, 2 becomes 3, any other value becomes 1, placed above modeBit0; e.g.
    // modeBit0 1 with modeField 2 writes 1 | 3 << 1 = 7.
    int field = modeField == 0 ? 0 : modeField == 2 ? 3 : 1;
    fpga_write_reg(base + REG_MODE, (modeBit0 & 1) | field << 1);
    fpga_write_reg(base + REG_SPEED, speedCode & 0xF);
    // Written inverted: a set bit25 writes 0, a clear one writes 1.
    fpga_write_reg(base + REG_14, bit25 ? 0 : 1);
}

void R232::configure(bool server, const std::string& newHost, int newPort, int newKeepalive, int newTxTimeout)
{
    std::lock_guard<std::mutex> lock(requestMutex);
    bool oldServer = serverMode;
    int oldKeepalive = keepalive;
    // The host counts only when the new mode is client; keepalive and tx time-out changes never
    // restart.
    bool restart = server != oldServer || newPort != port || (!server && newHost != host);
    serverMode = server;
    host = newHost;
    port = newPort;
    keepalive = newKeepalive;
    // A negative time-out would never send the buffer.
    txTimeout = newTxTimeout > 0 ? newTxTimeout : 0;

    if (restart) {
        // A lookup of the old host must not report into the new set-up.
        cancelLookups();
        if (serverMode) {
            // INITIAL first, so the LISTEN transition is not skipped as a no-op when already
            // listening; it then reopens the listener on the new port.
            setState(R232_INITIAL);
            setState(R232_LISTEN);
            closeConnection();
            return;
        }
        // Any connection is closed before the state drops; an empty host leaves the port idle in
        // INITIAL.
        closeConnection();
        setState(R232_INITIAL);
        if (!host.empty())
            startLookup();
    }
    // Only a live connection is updated; switchOff is true, so a keepalive of 0 or less clears
    // SO_KEEPALIVE on it.
    if (keepalive != oldKeepalive && connectionSocket >= 0)
        applyKeepalive(connectionSocket, true);
}

void R232::setInactivityPeriod(int passes)
{
    std::lock_guard<std::mutex> lock(requestMutex);
    if (passes == inactivityPeriod)
        return;
    // A countdown of 0 means serveConnection never times the connection out.
    if (passes <= 0) {
        inactivityPeriod = 0;
        inactivityCountdown = 0;
        return;
    }
    // The time already used is kept: period 100 with 40 passes left becomes period 150 with 90
    // left; period 100 with 10 left and a new period 20 gives -70, raised to 1, so it expires on
    // the next serving pass.
    int countdown = passes + inactivityCountdown - inactivityPeriod;
    inactivityCountdown = countdown < 1 ? 1 : countdown;
    inactivityPeriod = passes;
}

void R232::getStatus(JsonValue& out)
{
    std::lock_guard<std::mutex> lock(requestMutex);
    statusLocked(out);
}

int R232::getState()
{
    std::lock_guard<std::mutex> lock(requestMutex);
    return state;
}

size_t R232::buffered()
{
    std::lock_guard<std::mutex> lock(requestMutex);
    return buffer.size();
}

// The caller must hold requestMutex; caller and callee are cleared whenever CONNECTED is left.
void R232::statusLocked(JsonValue& out) const
{
    out = JsonValue();
    out.kind = JSON_HASH;
    out["state"] = json_string(stateName(state));
    out["caller"] = json_string(caller);
    out["callee"] = json_string(callee);
}

void R232::publishStatus() const
{
    JsonValue status;
    statusLocked(status);
    char id[32];
    // The id carries the module number plus 254; module 0 publishes under ".10.254.3.0".
    snprintf(id, sizeof id, ".10.%d.3.0", number + 254);
    poller_publish_var(id, MyVarValue(status.toString(0, 0)));
}

// ---- states ----

void R232::setState(int next)
{
    // A repeated state is a no-op, so LEDs, sockets and the published status change only on real
    // transitions.
    if (next == state)
        return;
    if (next == R232_LISTEN) {
        // Stays on when the socket fails: the port shows it meant to listen.
        yellow.setOn(true);
        // With no countdown, a server whose listener fails stays in ERROR; poll retries only
        // clients, so only configure restarts it.
        retryCountdown = 0;
        if (!openListener()) {
            // The nested call runs the leave-steps for the old state and publishes ERROR; this
            // call must then stop.
            setState(R232_ERROR);
            return;
        }
    }
    // Leaving LISTEN for any state turns the yellow LED off and drops the listener.
    if (state == R232_LISTEN) {
        yellow.setOn(false);
        if (listenSocket >= 0)
            close(listenSocket);
        listenSocket = -1;
    }
    // Entering CONNECTED restarts the inactivity countdown and records both ends; an end that
    // cannot be read is left empty rather than stale.
    if (next == R232_CONNECTED) {
        green.setOn(true);
        inactivityCountdown = inactivityPeriod;
        std::string error;
        if (!r232_endpoint(connectionSocket, true, caller, error)) {
            LOG(LOGF_MODULE, 3, "module %d: getsockname() error: %s", number, error.c_str());
            caller.clear();
        }
        if (!r232_endpoint(connectionSocket, false, callee, error)) {
            LOG(LOGF_MODULE, 3, "module %d: getpeername() error: %s", number, error.c_str());
            callee.clear();
        }
    }
    if (state == R232_CONNECTED) {
        green.setOn(false);
        caller.clear();
        callee.clear();
    }
    state = next;
    publishStatus();
}

bool R232::openListener()
{
    // One dual-stack IPv6 socket bound to any address serves both families; backlog 1 since only
    // one client is served.
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG(LOGF_MODULE, 3, "module %d: не могу создать сокет: %s", number, strerror(errno));
        return false;
    }
    int one = 1, zero = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
        LOG(LOGF_MODULE, 3, "module %d: cannot set server_socket option: %s", number, strerror(errno));
    // IPv4 clients come in as mapped addresses.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) < 0)
        LOG(LOGF_MODULE, 3, "module %d: cannot set server_socket option: %s", number, strerror(errno));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    // An invalid port is made to fail like bind with EINVAL, so the same log and close run.
    int bound = r232_port_valid(port) ? bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) : (errno = EINVAL, -1);
    if (bound < 0) {
        LOG(LOGF_MODULE, 3, "module %d: cannot bind server_socket: %s", number, strerror(errno));
        close(fd);
        return false;
    }
    if (listen(fd, 1) < 0) {
        LOG(LOGF_MODULE, 3, "module %d: cannot listen server_socket: %s", number, strerror(errno));
        close(fd);
        return false;
    }
    if (!r232_nonblocking(fd))
        LOG(LOGF_MODULE, 3, "module %d: cannot set NONBLOCK server_socket flag: %s", number, strerror(errno));
    listenSocket = fd;
    LOG(LOGF_MODULE, 6, "module %d: waiting for incoming connection...", number);
    return true;
}

void R232::applyKeepalive(int fd, bool switchOff) const
{
    // Idle seconds before probing come from keepalive, then a probe every 2 s, giving up after 4;
    // keepalive 30 notices a dead peer after about 30 + 4 * 2 = 38 s. switchOff decides whether a
    // value of 0 or less actively clears SO_KEEPALIVE.
    if (keepalive > 0) {
        int one = 1, interval = 2, count = 4;
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive, sizeof keepalive);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    } else if (switchOff) {
        int zero = 0;
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &zero, sizeof zero);
    }
}

// Closes only the descriptor; state, LEDs and endpoints are left to setState.
void R232::closeConnection()
{
    if (connectionSocket >= 0)
        close(connectionSocket);
    connectionSocket = -1;
}

// After a lost connection servers listen again, clients with a host resolve it afresh for new
// addresses, and others fall back to INITIAL.
void R232::endConnection()
{
    closeConnection();
    if (serverMode)
        setState(R232_LISTEN);
    else if (!host.empty())
        startLookup();
    else
        setState(R232_INITIAL);
}

// ---- client: lookup and connect ----

void R232::hostCallback(void* self, int status, int, hostent* entry)
{
    // The void pointer is the R232 handed to ares_gethostbyname.
    static_cast<R232*>(self)->onResolved(status, entry);
}

void R232::cancelLookups()
{
    // The count is zeroed first, so any callback that arrives during ares_cancel is dropped by
    // onResolved's pending check.
    lookupsPending = 0;
    lookupWait = 0;
    // The cancelled lookups report at once, and are ignored.
    if (resolverReady)
        ares_cancel(resolver);
}

void R232::startLookup()
{
    LOG(LOGF_MODULE, 6, "module %d: looking up %s...", number, host.c_str());
    cancelLookups();
    addresses.clear();
    setState(R232_RESOLVING);
    // Failures are counted per attempt, so only both families failing ends it in ERROR.
    lookupFailures = 0;
    in6_addr numeric;
    // A literal address lets onResolved connect on its first success instead of waiting for the
    // other family.
    numericHost = inet_pton(AF_INET, host.c_str(), &numeric) == 1 || inet_pton(AF_INET6, host.c_str(), &numeric) == 1;
    if (!resolverReady) {
        // Without a resolver no lookup can succeed: both count as failed.
        lookupsPending = 2;
        onResolved(ARES_ENOTINITIALIZED, nullptr);
        onResolved(ARES_ENOTINITIALIZED, nullptr);
        return;
    }
    lookupsPending = 2;
    // Answers from the hosts file come back inside these calls.
    ares_gethostbyname(resolver, host.c_str(), AF_INET6, &R232::hostCallback, this);
    ares_gethostbyname(resolver, host.c_str(), AF_INET, &R232::hostCallback, this);
}

void R232::onResolved(int status, hostent* entry)
{
    // Each lookup reports here once; cancelled or destroyed lookups, and reports after the count
    // is spent, change nothing.
    if (status == ARES_ECANCELLED || status == ARES_EDESTRUCTION || lookupsPending <= 0)
        return;
    lookupsPending--;
    if (status != ARES_SUCCESS || !entry) {
        // The second failed family gives ERROR and a client retry RETRY_PASSES polls later.
        if (++lookupFailures >= 2) {
            LOG(LOGF_MODULE, 3, "error resolving %s", host.c_str());
            lookupWait = 0;
            setState(R232_ERROR);
            retryCountdown = RETRY_PASSES;
        } else if (lookupsPending == 0 && state == R232_RESOLVING) {
            connect();   // the other family answered and waited for this one
        }
        return;
    }
    // Only entries whose address length matches their family are used; any other answer adds no
    // address but still counts as reported.
    int length = entry->h_addrtype == AF_INET ? 4 : entry->h_addrtype == AF_INET6 ? 16 : 0;
    if (length && entry->h_length == length && entry->h_addr_list)
        for (char** a = entry->h_addr_list; *a; a++)
            addresses.insert(makeSocketAddress(entry->h_addrtype, *a));
    // Once connecting has begun, a late answer only adds addresses that connect() may try after
    // the current one fails.
    if (state != R232_RESOLVING)
        return;
    // A first success with the other family still out opens a LOOKUP_WAIT_PASSES grace period;
    // e.g. IPv6 answers, lookupWait is set, IPv4 answers two polls later, the count reaches 0 and
    // both families' addresses are tried now.
    if (lookupsPending == 0 || numericHost) {
        lookupWait = 0;
        connect();
    } else if (lookupWait == 0) {
        lookupWait = LOOKUP_WAIT_PASSES;
    }
}

void R232::connect()
{
    // Addresses are taken in set order and removed as tried; immediate failures loop to the next
    // one, EINPROGRESS leaves completeConnect to finish, and an empty set means ERROR with a
    // client retry.
    for (;;) {
        if (addresses.empty()) {
            setState(R232_ERROR);
            retryCountdown = RETRY_PASSES;
            return;
        }
        sockaddr_storage a = *addresses.begin();
        addresses.erase(addresses.begin());
        int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A socket failure ends the whole attempt instead of trying the next address.
        if (fd < 0) {
            LOG(LOGF_MODULE, 3, "module %d: cannot create socket: %s", number, strerror(errno));
            setState(R232_ERROR);
            retryCountdown = RETRY_PASSES;
            return;
        }
        if (!r232_nonblocking(fd))
            LOG(LOGF_MODULE, 3, "module %d: cannot set NONBLOCK socket flag: %s", number, strerror(errno));
        r232_nodelay(fd);
        // switchOff false: a fresh socket has no keepalive to clear.
        applyKeepalive(fd, false);

        char text[INET6_ADDRSTRLEN] = "";
        socklen_t length;
        if (a.ss_family == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(a);
            inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
            in.sin_port = htons(static_cast<uint16_t>(port));
            length = sizeof in;
        } else {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
            inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
            in6.sin6_port = htons(static_cast<uint16_t>(port));
            length = sizeof in6;
        }
        LOG(LOGF_MODULE, 6, "module %d: connecting to %s port %d...", number, text, port);
        // The socket is stored and CONNECTING entered before connecting, so an immediate success
        // can read both endpoints through setState.
        connectionSocket = fd;
        setState(R232_CONNECTING);
        // An invalid port fails every address this way, ending in ERROR once the set is empty.
        int r = r232_port_valid(port) ? ::connect(fd, reinterpret_cast<sockaddr*>(&a), length) : (errno = EINVAL, -1);
        if (r == 0) {
            LOG(LOGF_BOARD, 3, "module %d: connected to server", number);
            setState(R232_CONNECTED);
            return;
        }
        if (errno == EINPROGRESS)
            return;
        LOG(LOGF_MODULE, 3, "module %d: cannot connect: %s", number, strerror(errno));
        closeConnection();
    }
}

// ---- one pass ----

void R232::poll()
{
    std::lock_guard<std::mutex> lock(requestMutex);
    // Blink timers count passes: BLINK_PASSES polls after the last transfer the LED stops
    // blinking.
    if (greenBlink > 0 && --greenBlink == 0)
        green.setBlink(false);
    if (yellowBlink > 0 && --yellowBlink == 0)
        yellow.setBlink(false);
    // The resolver runs first, so a connect it starts this pass is checked by the switch below.
    driveResolver();
    switch (state) {
    case R232_LISTEN:
        acceptClient();
        break;
    case R232_CONNECTING:
        completeConnect();
        break;
    case R232_CONNECTED:
        serveConnection();
        break;
    case R232_ERROR:
        // Only a client with a host retries, and only once a countdown was set.
        if (retryCountdown > 0 && --retryCountdown == 0 && !serverMode && !host.empty())
            startLookup();
        break;
    default:
        break;
    }
    // Serial input is read every pass whatever the state, keeping the module's FIFO drained.
    readSerial();
    sendBuffer();
}

void R232::driveResolver()
{
    // Only while a lookup is pending; ares_getsock gives its sockets with read and write interest
    // bits.
    if (!resolverReady || lookupsPending <= 0)
        return;
    // Descriptors by poll(): select's sets end at FD_SETSIZE.
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(resolver, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    int nfds = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
        short events = short((ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) | (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0));
        if (events)
            fds[nfds++] = pollfd{socks[i], events, 0};
    }
    bool processed = false;
    // A zero time-out: the pass never waits here.
    if (nfds > 0 && ::poll(fds, nfds_t(nfds), 0) > 0) {
        // Stops as soon as both lookups have reported, since a callback may have ended them
        // partway through.
        for (int i = 0; i < nfds && lookupsPending > 0; i++) {
            short r = fds[i].revents;
            if (!r)
                continue;
            processed = true;
            // Errors and hang-ups are passed as readable so c-ares sees the failure; POLLERR is
            // also passed as writable.
            ares_process_fd(resolver, r & (POLLIN | POLLERR | POLLHUP) ? fds[i].fd : ARES_SOCKET_BAD,
                            r & (POLLOUT | POLLERR) ? fds[i].fd : ARES_SOCKET_BAD);
        }
    }
    // A server that never answers: c-ares ends the lookup by its time-outs,
    // which only run when it is called.
    if (!processed && lookupsPending > 0)
        ares_process_fd(resolver, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    // When the grace period runs out, connect with what one family gave; an empty set keeps
    // waiting for the other lookup.
    if (lookupWait > 0 && --lookupWait == 0 && state == R232_RESOLVING && !addresses.empty())
        connect();
}

void R232::acceptClient()
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        // EAGAIN on the non-blocking listener just means no client this pass.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            LOG(LOGF_MODULE, 3, "module %d: accelt(): %s", number, strerror(errno));
        return;
    }
    char address[NI_MAXHOST] = "", service[NI_MAXSERV] = "";
    // The peer appears only in the log; a failed getnameinfo leaves empty strings.
    getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, address, sizeof address, service, sizeof service,
                NI_NUMERICHOST | NI_NUMERICSERV);
    LOG(LOGF_MODULE, 6, "module %d: connect from %s:%s", number, address, service);
    if (!r232_nonblocking(fd))
        LOG(LOGF_MODULE, 3, "module %d: cannot set NONBLOCK socket flag: %s", number, strerror(errno));
    r232_nodelay(fd);
    // switchOff true: with keepalive off, SO_KEEPALIVE is cleared on the accepted socket.
    applyKeepalive(fd, true);
    connectionSocket = fd;
    // Closes the listening socket: one client at a time.
    setState(R232_CONNECTED);
}

void R232::completeConnect()
{
    // The connecting socket turning writable ends the non-blocking connect; SO_ERROR then tells
    // success from failure.
    pollfd p{connectionSocket, POLLOUT, 0};
    int r = ::poll(&p, 1, 0);
    if (r < 0) {
        LOG(LOGF_BOARD, 3, "module %d: select() error: %s", number, strerror(errno));
        // A poll error keeps the connect pending; the next pass checks again.
        return;
    }
    if (r == 0)
        return;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(connectionSocket, SOL_SOCKET, SO_ERROR, &error, &length) < 0) {
        LOG(LOGF_BOARD, 3, "module %d: getsockopt() error: %s", number, strerror(errno));
    } else if (error != 0) {
        LOG(LOGF_BOARD, 3, "module %d: cannot connect: %s", number, strerror(error));
    } else {
        LOG(LOGF_BOARD, 3, "module %d: connected to server", number);
        setState(R232_CONNECTED);
        return;
    }
    closeConnection();
    connect();   // the next address, or the error state when none is left
}

bool R232::writeBuffer(int nextCountdown)
{
    // One send of the whole buffer; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    ssize_t n = send(connectionSocket, buffer.data(), buffer.size(), MSG_NOSIGNAL);
    if (n >= 0) {
        green.setBlink(true);
        greenBlink = BLINK_PASSES;
        // Sent bytes leave the front; if some remain, the next try comes nextCountdown passes
        // later.
        buffer.erase(0, static_cast<size_t>(n));
        if (!buffer.empty())
            txCountdown = nextCountdown;
        return true;
    }
    // A full socket counts as success with nothing sent; any other error returns false so the
    // caller ends the connection.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return true;
    LOG(LOGF_MODULE, 3, "module %d: write() error: %s", number, strerror(errno));
    return false;
}

void R232::serveConnection()
{
    // The timed send fires when the countdown reaches 0; a partial send re-arms after txTimeout
    // passes, or 1 when the time-out is 0.
    if (txCountdown > 0 && --txCountdown == 0 && !buffer.empty()) {
        if (!writeBuffer(txTimeout > 0 ? txTimeout : 1)) {
            endConnection();
            return;
        }
    }
    // Only bytes from the network reset this countdown; the line's bytes do not.
    if (inactivityCountdown != 0 && --inactivityCountdown == 0) {
        LOG(LOGF_MODULE, 3, "module %d: inactivity timeout", number);
        endConnection();
        return;
    }
    int queued = fpga_read_reg16(base + REG_OUT_COUNT);
    if (queued < 0)
        return;
    // The fill level is in the low 9 bits (a reading of 0x205 counts as 5); only what fits is
    // read, so TCP holds the rest back.
    int room = FIFO_SIZE - (queued & 0x1FF);
    if (room <= 0)
        return;
    // room never exceeds FIFO_SIZE, since the masked count is not negative.
    uint8_t data[FIFO_SIZE];
    ssize_t n = read(connectionSocket, data, static_cast<size_t>(room));
    if (n > 0) {
        yellow.setBlink(true);
        yellowBlink = BLINK_PASSES;
        inactivityCountdown = inactivityPeriod;
        fpga_write_fifo(base + REG_FIFO, data, static_cast<int>(n));
    } else if (n == 0) {
        LOG(LOGF_MODULE, 6, "module %d: connection closed by remote host", number);
        endConnection();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        LOG(LOGF_MODULE, 3, "module %d: read() error: %s", number, strerror(errno));
        endConnection();
    }
}

void R232::readSerial()
{
    // A full buffer leaves the bytes in the module, which holds the line back.
    if (buffer.size() >= READ_STOP)
        return;
    int waiting = fpga_read_reg16(base + REG_IN_COUNT);
    if (waiting < 0)
        return;
    // The low 9 bits give 0 to 511 waiting bytes, which fit data.
    int n = waiting & 0x1FF;
    if (n == 0)
        return;
    uint8_t data[512];
    if (fpga_read_fifo(base + REG_FIFO, data, n) < 0)
        return;
    // Nobody to send them to: the line's bytes are dropped.
    if (state == R232_CONNECTED && connectionSocket >= 0)
        buffer.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
}

// With tx time-out 0 each pass sends at once; otherwise this only arms the countdown
// serveConnection acts on, so with time-out 5 the first bytes go out on the fifth serving pass
// after them.
void R232::sendBuffer()
{
    if (buffer.empty())
        return;
    if (txTimeout == 0) {
        if (state != R232_CONNECTED || connectionSocket < 0)
            return;
        if (!writeBuffer(1))
            endConnection();
        return;
    }
    // Armed only when idle, so later bytes never push the send back.
    if (txCountdown == 0)
        txCountdown = txTimeout;
    // A count of 1 makes the next serving pass send, since serveConnection runs before this in
    // poll.
    if (buffer.size() > SEND_AT_ONCE)
        txCountdown = 1;
}
