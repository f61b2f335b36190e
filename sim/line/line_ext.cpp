/*
 * Keeps one nonblocking stream connection for a far end. send queues JSON lines in out_ while a
 * client is connected, or in a bounded backlog while none is. service, called after a poll over
 * pollSet's descriptors, reads newline-ended commands, accepts a new client and flushes output. A
 * second client gets a busy line and is closed. Losing the client clears both buffers, so unsent
 * output is lost rather than backlogged.
 */
#include "sim/line/line_ext.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/sim_socket_device.h"

LineExtSocket::LineExtSocket(std::string path) : path_(std::move(path))
{
    listen_ = sim_unix_listen(path_, SOCK_STREAM | SOCK_NONBLOCK, 4);
    if (listen_ < 0)
        throw std::runtime_error("cannot listen on " + path_ + ": " + strerror(errno));
    // The inode of the socket file is kept so the destructor can tell whether the file at path_ is
    // still its own.
    struct stat st {};
    if (stat(path_.c_str(), &st) == 0)
        inode_ = st.st_ino;
}

LineExtSocket::~LineExtSocket()
{
    drop();
    if (listen_ < 0)
        return;
    close(listen_);
    // A far end wired again at the same path has its own socket file there now.
    struct stat st {};
    if (stat(path_.c_str(), &st) == 0 && st.st_ino == inode_)
        unlink(path_.c_str());
}

void LineExtSocket::drop()
{
    if (client_ >= 0)
        close(client_);
    client_ = -1;
    in_.clear();
    out_.clear();
}

void LineExtSocket::send(const nlohmann::json& line)
{
    std::string text = line.dump() + "\n";
    if (client_ >= 0) {
        out_ += text;
        flush();
        return;
    }
    // When the backlog is full the oldest waiting line gives way, so a late client sees the newest
    // BACKLOG lines.
    if (backlog_.size() >= BACKLOG)
        backlog_.pop_front();
    backlog_.push_back(std::move(text));
}

void LineExtSocket::flush()
{
    while (client_ >= 0 && !out_.empty()) {
        ssize_t n = ::send(client_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            // EAGAIN or EINTR leaves the rest in out_ for a later flush; any other error drops the
            // client.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                drop();
            return;
        }
        out_.erase(0, static_cast<size_t>(n));
    }
}

void LineExtSocket::pollSet(std::vector<pollfd>& fds) const
{
    fds.push_back({listen_, POLLIN, 0});
    if (client_ >= 0)
        fds.push_back({client_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0});
}

std::vector<std::string> LineExtSocket::service(const std::vector<pollfd>& fds)
{
    std::vector<std::string> lines;
    bool readable = false, listening = false;
    for (const auto& p : fds) {
        if (p.fd == listen_ && p.revents)
            listening = true;
        if (client_ >= 0 && p.fd == client_ && p.revents)
            readable = true;
    }
    if (readable) {
        char chunk[4096];
        ssize_t n = read(client_, chunk, sizeof chunk);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            drop();
        } else if (n > 0) {
            in_.append(chunk, static_cast<size_t>(n));
            size_t eol;
            while ((eol = in_.find('\n')) != std::string::npos) {
                lines.push_back(in_.substr(0, eol));
                in_.erase(0, eol + 1);
            }
            // A partial line longer than MAX_LINE with no newline drops the client instead of
            // letting in_ grow.
            if (in_.size() > MAX_LINE)
                drop();
        }
    }
    if (listening) {
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0 && client_ >= 0) {
            // The timeslot has one far end.
            static const char busy[] = "{\"ok\":false,\"error\":\"another far end is connected\"}\n";
            ssize_t n = ::send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)n;
            close(fd);
        } else if (fd >= 0) {
            client_ = fd;
            // The backlog goes out ahead of anything else on the new connection.
            for (auto& l : backlog_)
                out_ += l;
            backlog_.clear();
        }
    }
    flush();
    return lines;
}
