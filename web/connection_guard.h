// What one daemon of the web server holds its connections to beyond
// libmicrohttpd's own limits: at most so many connections of one host (an
// IPv4 address or an IPv6 /64, web/host_key.h), and a request's head within
// a deadline of the connection's start or of its last request's end,
// however slowly its bytes come (each byte renews the idle timeout), so
// that one host cannot hold every connection. A TLS handshake counts as
// part of the first head.
#pragma once

#include <condition_variable>
#include <map>
#include <microhttpd.h>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/log_rate.h"

class ConnectionGuard {
public:
    // A thread watches the deadlines from construction on.
    ConnectionGuard(unsigned perHost, long headDeadlineS);
    // Only once the daemon stopped: its connections are closed.
    ~ConnectionGuard();
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    // The daemon's accept policy and its MHD_OPTION_NOTIFY_CONNECTION
    // callback, with the guard as closure.
    static MHD_Result acceptPolicy(void* guard, const sockaddr* address, socklen_t length);
    static void notifyConnection(void* guard, MHD_Connection* connection, void** socketContext,
                                 MHD_ConnectionNotificationCode code);
    // The access handler's first call: the request's head is in.
    static void headReceived(MHD_Connection* connection);
    // A request ended: the next one's head may follow on the connection.
    static void requestEnded(MHD_Connection* connection);

private:
    struct Entry;
    void watch();
    static void mark(MHD_Connection* connection, bool inHead);

    const unsigned perHost;
    const long headDeadline;
    std::mutex mutex;   // guards everything below, and each entry
    std::condition_variable wake;
    bool stopping = false;
    std::map<std::string, unsigned> perHostCount;
    std::set<Entry*> entries;
    LogRate closedRate;
    std::thread watcher;   // last: it starts once the rest is made
};
