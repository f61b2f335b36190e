/*
 * Runs the simulator's socket, timers and command log. A constructor makes either a socketpair,
 * whose other end the daemon takes, or a datagram socket bound at a path. start spawns run, which
 * polls that socket and a wake pipe, feeds each datagram to on_datagram and fires due timers, all
 * under m except while it waits. on_datagram logs the command, gets the answer from handle, lets
 * apply_faults alter or drop it, then sends it at once or from a timer. at writes to the wake pipe
 * so that run recomputes its poll timeout.
 */
#include "sim/msp/msp_simulator.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sim/msp/msp_sim_wire.h"
#include "sim/sim_json.h"

using json = nlohmann::json;
using namespace msp_sim;

MspSimulator::MspSimulator()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) < 0)
        throw std::runtime_error(std::string("socketpair: ") + strerror(errno));
    sock = fds[0];
    daemon_fd = fds[1];
    // Non-blocking, so the receive loop in run ends when the socket is empty. The daemon's end
    // keeps its own flags.
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    started_ms = now_ms();
}

MspSimulator::MspSimulator(const std::string& path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    strcpy(a.sun_path, path.c_str());
    sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0)
        throw std::runtime_error(std::string("socket: ") + strerror(errno));
    // A socket file left behind at the path would make bind fail, so it is removed first.
    unlink(path.c_str());
    if (bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        int e = errno;
        close(sock);
        throw std::runtime_error("bind " + path + ": " + strerror(e));
    }
    bound_path = path;
    started_ms = now_ms();
}

MspSimulator::~MspSimulator()
{
    stop();
    // stop has already joined the thread, so run no longer polls these descriptors when they are
    // closed.
    for (int fd : {sock, daemon_fd, wake_pipe[0], wake_pipe[1]})
        if (fd >= 0)
            close(fd);
    if (!bound_path.empty())
        unlink(bound_path.c_str());
}

int MspSimulator::take_daemon_fd()
{
    // The descriptor is handed over once, and a second call returns -1.
    std::lock_guard<std::mutex> lock(m);
    int fd = daemon_fd;
    daemon_fd = -1;
    return fd;
}

std::string MspSimulator::describe() const
{
    return bound_path.empty() ? "media processor in-process" : "media processor on " + bound_path;
}

void MspSimulator::start()
{
    std::lock_guard<std::mutex> lock(m);
    if (running)
        return;
    // The pipe is created only once, so a start after stop reuses it.
    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) < 0)
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    running = true;
    thread = std::thread([this] { run(); });
}

void MspSimulator::stop()
{
    {
        std::lock_guard<std::mutex> lock(m);
        if (!running)
            return;
        // running is cleared under m, but the join happens outside the lock, because run must take
        // m again after poll before it can see the flag.
        running = false;
    }
    wake();
    thread.join();
}

void MspSimulator::wake()
{
    if (wake_pipe[1] >= 0) {
        char c = 'w';
        // A failed write to the full non-blocking pipe is harmless, since a wake is then already
        // pending.
        ssize_t n = write(wake_pipe[1], &c, 1);
        (void)n;
    }
}

int64_t MspSimulator::now_ms() const
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

uint32_t MspSimulator::ticks() const { return clock_.ticks(clock_.nowUs()); }

void MspSimulator::at(int64_t delay_ms, std::function<void()> action)
{
    // Due in microseconds: an answer or report never leaves before its time.
    timers.emplace(clock_.nowUs() + std::max<int64_t>(0, delay_ms) * 1000, std::move(action));
    // run may be blocked in poll with a longer timeout or none, so the new timer would otherwise
    // wait.
    wake();
}

void MspSimulator::run()
{
    std::unique_lock<std::mutex> lock(m);
    while (running) {
        int timeout = -1;
        if (!timers.empty())
            timeout = static_cast<int>((std::max<int64_t>(0, timers.begin()->first - clock_.nowUs()) + 999) / 1000);
        pollfd fds[2] = {{sock, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        // m is released only around poll, so public calls can run while the thread waits.
        lock.unlock();
        int n = poll(fds, 2, timeout);
        lock.lock();
        if (n < 0 && errno != EINTR)
            break;
        if (fds[1].revents) {
            char drain[64];
            // The pipe is drained fully so a burst of wakes does not keep poll ready.
            while (read(wake_pipe[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[0].revents) {
            uint8_t buffer[ADDRESS + MSP_MAX_MESSAGE];
            // The loop reads until recvfrom fails, which on the non-blocking socket means the
            // queue is empty.
            for (;;) {
                sockaddr_un from{};
                socklen_t flen = sizeof from;
                ssize_t got = recvfrom(sock, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &flen);
                if (got < 0)
                    break;
                if (!bound_path.empty() && !from_daemon(from, flen))
                    continue;   // a stray local sender is neither answered nor logged
                on_datagram(buffer, static_cast<size_t>(got));
            }
        }
        int64_t now = clock_.nowUs();
        // Timers fire in due order. Each action is moved out and erased before it runs, so an
        // action that calls at only adds entries.
        while (!timers.empty() && timers.begin()->first <= now) {
            auto action = std::move(timers.begin()->second);
            timers.erase(timers.begin());
            action();
        }
    }
}

void MspSimulator::send_locked(uint16_t channelId, const std::vector<uint8_t>& message)
{
    std::vector<uint8_t> d(ADDRESS + message.size());
    MspAddress a = msp_address_make(0);
    msp_address_set_channel(a, channelId);
    memcpy(d.data(), a.bytes, ADDRESS);
    std::copy(message.begin(), message.end(), d.begin() + ADDRESS);
    if (bound_path.empty()) {
        send(sock, d.data(), d.size(), MSG_DONTWAIT);
        return;
    }
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::string daemon = bound_path + MSP_SIM_DAEMON_SUFFIX;
    // A daemon path too long for sun_path means the message is silently not sent.
    if (daemon.size() >= sizeof to.sun_path)
        return;
    strcpy(to.sun_path, daemon.c_str());
    sendto(sock, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

bool MspSimulator::from_daemon(const sockaddr_un& from, socklen_t length) const
{
    size_t offset = offsetof(sockaddr_un, sun_path);
    if (length <= offset)
        return false;
    // The sender's name is bounded by the returned address length, so an unnamed sender never
    // matches.
    std::string sender(from.sun_path, strnlen(from.sun_path, length - offset));
    return sender == bound_path + MSP_SIM_DAEMON_SUFFIX;
}

void MspSimulator::on_datagram(const uint8_t* data, size_t length)
{
    // Datagrams too short to hold an address and a header are neither logged nor answered.
    if (length < ADDRESS + MSP_HEADER_SIZE)
        return;
    const uint8_t* msg = data + ADDRESS;
    size_t mlen = length - ADDRESS;
    MspSimCommand c;
    c.time_ms = now_ms() - started_ms;
    // The channel id is big-endian in address bytes 16 and 17, so 0x01 0x02 gives channel 258.
    c.channelId = static_cast<uint16_t>(data[16] << 8 | data[17]);
    c.index = msg[1];
    c.cls = msg[2];
    c.type = msg[3];
    c.fc = msp_message_fc(msg);
    c.bytes.assign(msg, msg + mlen);
    // The newest are kept: a demo that runs for hours still shows what the
    // daemon asks now.
    if (log.size() >= MAX_LOG) {
        // At MAX_LOG entries the oldest entry is dropped and counted in log_dropped.
        log.pop_front();
        ++log_dropped;
    }
    log.push_back(c);

    Answer a = handle(c.channelId, msg, mlen);
    // An empty answer means the device ignores the message.
    if (a.bytes.empty())
        return;
    bool duplicate = false, late = false;
    // apply_faults returning false drops the answer, and may set duplicate or late.
    if (!apply_faults(c, a, duplicate, late))
        return;
    uint16_t channelId = c.channelId;
    // The bytes are copied into the lambda, because a is gone by the time a timer fires.
    auto deliver = [this, channelId, bytes = a.bytes, duplicate] {
        send_locked(channelId, bytes);
        if (duplicate)
            send_locked(channelId, bytes);
    };
    // A late answer with no delay still goes through a timer, due now. It is sent in the timer
    // pass after the current batch of datagrams.
    if (a.delay_ms > 0 || late)
        at(a.delay_ms, deliver);
    else
        deliver();
}

std::vector<MspSimCommand> MspSimulator::commands() const
{
    std::lock_guard<std::mutex> lock(m);
    // A copy is made under m, so the caller never touches the live deque.
    return {log.begin(), log.end()};
}

size_t MspSimulator::count(uint16_t fc) const
{
    std::lock_guard<std::mutex> lock(m);
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [fc](const auto& c) { return c.fc == fc; }));
}

void MspSimulator::clear_commands()
{
    std::lock_guard<std::mutex> lock(m);
    // Cleared commands are added to log_dropped, so positions still count from the first command
    // ever received.
    log_dropped += log.size();
    log.clear();
}
