/*
 * Serves the simulator's one control socket, a stream Unix socket on which each client sends one
 * JSON request per newline-ended line and gets one JSON reply line back. Each request goes by its
 * "device" key to a registered SimDevice. listen() binds the socket, start() starts a thread
 * running run(), and stop() clears running under m and writes to the wake pipe so that the blocked
 * poll returns. handle() and handle_line() turn every failure, parse errors included, into an
 * {"ok": false, "error": ...} reply instead of letting it escape.
 */
#include "sim/sim_control.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "sim/sim_socket_device.h"

using json = nlohmann::json;

namespace {
// A client that sends this much without a newline is dropped.
constexpr size_t MAX_LINE = 1 << 20;
}  // namespace

SimControl::~SimControl()
{
    // stop() joins the thread before the descriptors close, so run() never polls a closed
    // descriptor.
    stop();
    for (int fd : {listen_fd, wake_pipe[0], wake_pipe[1]})
        if (fd >= 0)
            close(fd);
    // path is set only by a successful listen(), so only a socket file this object bound is
    // removed.
    if (!path.empty())
        unlink(path.c_str());
}

void SimControl::add(const std::string& name, SimDevice* device)
{
    // A second add() with the same name replaces the first; the map holds the raw pointer and
    // nothing here deletes it.
    devices[name] = device;
}

bool SimControl::listen(const std::string& p)
{
    // The listener is nonblocking, so accept4 in run() returns at once when no connection is
    // waiting.
    int fd = sim_unix_listen(p, SOCK_STREAM | SOCK_NONBLOCK, 8);
    if (fd < 0)
        return false;
    listen_fd = fd;
    path = p;
    return true;
}

void SimControl::start()
{
    std::lock_guard<std::mutex> lock(m);
    if (running || listen_fd < 0)
        return;
    // The pipe is made once and kept across stop and start. It is nonblocking so that run()'s
    // drain loop ends once the pipe is empty.
    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) < 0)
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    // running is set under m before the thread exists, so run()'s first check sees true.
    running = true;
    thread = std::thread([this] { run(); });
}

void SimControl::stop()
{
    {
        std::lock_guard<std::mutex> lock(m);
        if (!running)
            return;
        running = false;
    }
    // poll waits with no timeout, so this byte is what makes the loop check running again. A
    // failed write is ignored: if the pipe is full, bytes are already pending and poll wakes
    // anyway.
    char c = 'w';
    ssize_t n = write(wake_pipe[1], &c, 1);
    (void)n;
    thread.join();
}

json SimControl::handle(const json& r)
{
    try {
        if (!r.is_object())
            throw std::invalid_argument("request needs a \"cmd\" text");
        // A request without "device" goes to SIM_DEFAULT_DEVICE.
        std::string name = SIM_DEFAULT_DEVICE;
        if (r.contains("device")) {
            if (!r["device"].is_string())
                throw std::invalid_argument("\"device\" must be a text");
            name = r["device"].get<std::string>();
        }
        auto it = devices.find(name);
        if (it == devices.end())
            return {{"ok", false}, {"error", "no device " + name + " in this simulator"}};
        // A throw from the device lands in the catch below and becomes an error reply.
        return it->second->control_request(r);
    } catch (const std::exception& e) {
        return {{"ok", false}, {"error", e.what()}};
    }
}

std::string SimControl::handle_line(const std::string& line)
{
    json reply;
    try {
        // A malformed line such as "{" makes json::parse throw, and the client still gets one
        // error reply line.
        reply = handle(json::parse(line));
    } catch (const std::exception& e) {
        reply = {{"ok", false}, {"error", e.what()}};
    }
    // dump() with no indent writes one line with newlines escaped, so each reply takes exactly one
    // line.
    return reply.dump();
}

void SimControl::run()
{
    struct Client {
        std::string in;    // the unfinished line
        std::string out;   // replies the client has not taken yet
    };
    std::map<int, Client> clients;
    auto drop = [&clients](int fd) {
        close(fd);
        clients.erase(fd);
    };
    // False when the client is gone.
    auto flush = [](int fd, Client& c) {
        // Returns true when the send would block, leaving the rest for the next POLLOUT; any other
        // error means the client is gone.
        while (!c.out.empty()) {
            ssize_t sent = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            c.out.erase(0, static_cast<size_t>(sent));
        }
        return true;
    };
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (!running)
                break;
        }
        std::vector<pollfd> fds{{wake_pipe[0], POLLIN, 0}, {listen_fd, POLLIN, 0}};
        for (auto& [fd, c] : clients) {
            // A client that does not read its replies is not read from either.
            short events = c.out.size() < MAX_LINE ? POLLIN : 0;
            if (!c.out.empty())
                events |= POLLOUT;
            fds.push_back({fd, events, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Every byte is drained so the pipe does not keep waking poll.
        if (fds[0].revents) {
            char drain[64];
            while (read(wake_pipe[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[1].revents) {
            int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            // Inserts an empty Client, which is first polled on the next pass because fds was
            // built before this.
            if (c >= 0)
                clients[c];
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            int fd = fds[i].fd;
            // Clients accepted during this pass are not in fds, so each index here refers to a
            // client that existed when fds was built.
            Client& client = clients[fd];
            if ((fds[i].revents & POLLOUT) && !flush(fd, client)) {
                drop(fd);
                continue;
            }
            // POLLHUP and POLLERR fall through to read(), which then returns 0 or an error and the
            // client is dropped.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char chunk[4096];
            ssize_t got = read(fd, chunk, sizeof chunk);
            if (got <= 0) {
                if (got < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                drop(fd);
                continue;
            }
            client.in.append(chunk, static_cast<size_t>(got));
            size_t eol;
            // A chunk may hold several lines, and each is answered in order. An unfinished tail
            // stays in in for the next read.
            while ((eol = client.in.find('\n')) != std::string::npos) {
                std::string line = client.in.substr(0, eol);
                client.in.erase(0, eol + 1);
                client.out += handle_line(line) + "\n";
            }
            // The client is dropped when an unfinished line grows past MAX_LINE or the send fails
            // hard.
            if (client.in.size() > MAX_LINE || !flush(fd, client))
                drop(fd);
        }
    }
    // Only client sockets close here; the listener and the pipe stay open for a later start() or
    // the destructor.
    for (auto& c : clients)
        close(c.first);
}
