#include "platform/sim_socket.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

int sim_socket_connect(const char* socket_path)
{
    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    if (strlen(socket_path) >= sizeof peer.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(peer.sun_path, socket_path);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval timeout{2, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

SimConnection::~SimConnection() { ::close(fd_); }

namespace {

// One answer, waited for as long as the socket's receive time-out allows.
ssize_t receive(int fd, uint8_t* answer, size_t capacity)
{
    ssize_t n;
    do
        n = recv(fd, answer, capacity, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        errno = ETIMEDOUT;
    if (n == 0) {
        errno = ECONNRESET;
        return -1;
    }
    return n;
}

}  // namespace

ssize_t SimConnection::exchange(const uint8_t* request, size_t length, uint8_t* answer, size_t capacity)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken for ours, a late answer would put every later exchange one
    // answer behind its request.
    for (; late_ > 0; late_--) {
        uint8_t dropped[1];   // the rest of the packet goes with it
        if (receive(fd_, dropped, sizeof dropped) < 0)
            return -1;
    }
    if (send(fd_, request, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length))
        return -1;
    ssize_t n = receive(fd_, answer, capacity);
    if (n < 0) {
        if (errno == ETIMEDOUT)
            late_++;
        return -1;
    }
    if (answer[0] != 0) {
        errno = answer[0];
        return -1;
    }
    return n;
}
