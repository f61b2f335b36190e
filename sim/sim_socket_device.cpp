/*
 * Serves SimSocketDevice connections: serve() polls the listener and every connection, passes each
 * received packet to the subclass's answer(), and sends the reply back as one packet. stop() wakes
 * and joins the thread, then closes the pipe and the listener and removes the socket file.
 * sim_unix_listen() is also used by the control socket.
 */
#include "sim/sim_socket_device.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

int sim_unix_listen(const std::string& path, int type, int backlog)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path as long as sun_path is refused.
    if (path.size() >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(a.sun_path, path.c_str());
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Removes a file left from an earlier run so that bind does not fail because the path already
    // exists; a failed unlink is ignored.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, backlog) < 0) {
        // errno is saved because close() may overwrite it.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

SimSocketDevice::~SimSocketDevice() { stop(); }

bool SimSocketDevice::listen(const std::string& path)
{
    int fd = sim_unix_listen(path, SOCK_SEQPACKET, 16);
    if (fd < 0)
        return false;
    listenFd_ = fd;
    path_ = path;
    return true;
}

void SimSocketDevice::start()
{
    // A second start() while the thread runs does nothing.
    if (listenFd_ < 0 || thread_.joinable())
        return;
    if (pipe2(wake_, O_CLOEXEC) < 0)
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    thread_ = std::thread([this] { serve(); });
}

void SimSocketDevice::stop()
{
    if (thread_.joinable()) {
        char b = 0;
        ssize_t n = write(wake_[1], &b, 1);   // written once, by stop() only
        (void)n;
        thread_.join();
    }
    // The pipe closes only after the join, and each descriptor is set to -1 so that a second
    // stop(), such as the destructor's, closes nothing twice.
    for (int& fd : wake_)
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    if (listenFd_ >= 0) {
        close(listenFd_);
        listenFd_ = -1;
        unlink(path_.c_str());
    }
}

void SimSocketDevice::serve()
{
    std::vector<std::pair<int, std::unique_ptr<Client>>> clients;
    // One buffer of maxRequest_ bytes; a longer SOCK_SEQPACKET packet arrives cut to this length.
    std::vector<uint8_t> request(maxRequest_);
    for (;;) {
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        for (const auto& c : clients)
            fds.push_back({c.first, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Any wake ends the loop at once, without reading what the clients have pending.
        if (fds[0].revents)
            break;
        // Walking backwards keeps erase(i) from shifting entries not yet visited; fds[i + 2]
        // matches clients[i] because accepts happen after this loop.
        for (size_t i = clients.size(); i-- > 0;) {
            if (!fds[i + 2].revents)
                continue;
            auto& [fd, client] = clients[i];
            ssize_t n = recv(fd, request.data(), request.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            std::vector<uint8_t> out;
            if (n > 0)
                out = answer(*client, request.data(), static_cast<size_t>(n));
            // A return of 0 means the peer closed. An empty reply from answer() is still sent as a
            // zero-length packet.
            if (n <= 0 || send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
                // The daemon's side went away: whatever it had open is closed.
                closed(*client);
                close(fd);
                clients.erase(clients.begin() + static_cast<long>(i));
            }
        }
        if (fds[1].revents & POLLIN) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                clients.emplace_back(fd, accepted());
        }
    }
    // Each remaining connection gets closed() before its descriptor closes.
    for (auto& [fd, client] : clients) {
        closed(*client);
        close(fd);
    }
}
