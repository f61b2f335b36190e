#include "web/connection_guard.h"

#include <sys/socket.h>

#include "core/log.h"
#include "platform/session_clock.h"
#include "web/host_key.h"

struct ConnectionGuard::Entry {
    ConnectionGuard* guard;
    std::string host;
    int fd;
    bool inHead;
    long headSince;   // the deadline clock's reading when the head began
    bool closing;     // shut down for its deadline
};

ConnectionGuard::ConnectionGuard(unsigned perHost, long headDeadlineS)
    : perHost(perHost), headDeadline(headDeadlineS),
      closedRate("web: connections closed for a slow request head", LOGF_WEB, 6), watcher([this] { watch(); })
{
}

ConnectionGuard::~ConnectionGuard()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    watcher.join();
    for (Entry* e : entries)   // none once the daemon stopped; kept safe all the same
        delete e;
}

MHD_Result ConnectionGuard::acceptPolicy(void* guard, const sockaddr* address, socklen_t)
{
    auto* g = static_cast<ConnectionGuard*>(guard);
    std::string host = host_key(address);
    // The daemon accepts on one thread, and notifyConnection counts the
    // connection on it before the next accept: no check races a count.
    std::lock_guard<std::mutex> lock(g->mutex);
    auto it = g->perHostCount.find(host);
    return it == g->perHostCount.end() || it->second < g->perHost ? MHD_YES : MHD_NO;
}

void ConnectionGuard::notifyConnection(void* guard, MHD_Connection* connection, void** socketContext,
                                       MHD_ConnectionNotificationCode code)
{
    auto* g = static_cast<ConnectionGuard*>(guard);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        const MHD_ConnectionInfo* address = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        auto* e = new Entry{g, host_key(address ? address->client_addr : nullptr), fd ? fd->connect_fd : -1, true,
                            platform_web_deadline_time(), false};
        std::lock_guard<std::mutex> lock(g->mutex);
        g->perHostCount[e->host]++;
        g->entries.insert(e);
        *socketContext = e;
        return;
    }
    auto* e = static_cast<Entry*>(*socketContext);
    if (code != MHD_CONNECTION_NOTIFY_CLOSED || !e)
        return;
    {
        // libmicrohttpd closes the descriptor after this: the watcher never
        // shuts down a number that another socket took meanwhile.
        std::lock_guard<std::mutex> lock(g->mutex);
        auto it = g->perHostCount.find(e->host);
        if (it != g->perHostCount.end() && --it->second == 0)
            g->perHostCount.erase(it);
        g->entries.erase(e);
    }
    delete e;
    *socketContext = nullptr;
}

void ConnectionGuard::headReceived(MHD_Connection* connection) { mark(connection, false); }

void ConnectionGuard::requestEnded(MHD_Connection* connection) { mark(connection, true); }

void ConnectionGuard::mark(MHD_Connection* connection, bool inHead)
{
    const MHD_ConnectionInfo* ci = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* e = ci ? static_cast<Entry*>(ci->socket_context) : nullptr;
    if (!e)
        return;
    long now = platform_web_deadline_time();
    std::lock_guard<std::mutex> lock(e->guard->mutex);
    e->inHead = inHead;
    e->headSince = now;
}

void ConnectionGuard::watch()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        wake.wait_for(lock, std::chrono::seconds(1));
        long now = platform_web_deadline_time();
        unsigned closed = 0;
        for (Entry* e : entries) {
            if (now < e->headSince)
                e->headSince = now;   // a test's clock set back
            if (!e->inHead || e->closing || now - e->headSince < headDeadline)
                continue;
            // The connection's thread reads the end of the stream and
            // closes the connection as on the client's close.
            shutdown(e->fd, SHUT_RDWR);
            e->closing = true;
            closed++;
        }
        lock.unlock();
        for (unsigned i = 0; i < closed; i++)
            if (closedRate.allow(log_rate_now_ms()))
                LOG(LOGF_WEB, 6, "connection closed: no request head within %ld s", headDeadline);
        closedRate.flush(log_rate_now_ms());
        lock.lock();
    }
}
