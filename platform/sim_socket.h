// The client end of a simulator's device socket (SOCK_SEQPACKET): the
// daemon's side of the simulated I2C bus and SPI devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/types.h>

// A connected socket, or -1 with errno set. Replies wait at most two seconds:
// a simulator that stops answering turns into failed transfers, not a hang.
int sim_socket_connect(const char* socket_path);

// One connection to the simulator, for one open device; a request and its
// answer are one exchange under the connection's lock.
class SimConnection {
public:
    explicit SimConnection(int fd) : fd_(fd) {}
    ~SimConnection();
    SimConnection(const SimConnection&) = delete;
    SimConnection& operator=(const SimConnection&) = delete;

    // Sends a request and takes its answer, whose first byte is 0 or the
    // errno the simulator refused with. The answer's length, or -1 with errno
    // set when the exchange failed or the simulator refused.
    ssize_t exchange(const uint8_t* request, size_t length, uint8_t* answer, size_t capacity);

private:
    std::mutex mutex_;   // one exchange at a time on the connection; guards late_
    int fd_;
    // Answers still to come to requests whose wait ran out: the simulator
    // answers in order, so they come before the next request's own.
    int late_ = 0;
};

// A device of type T (made from a connected socket) on the simulator at
// socket_path, opened by open(T&); null with errno set when either fails.
template <class T, class Open>
std::unique_ptr<T> sim_device_open(const char* socket_path, Open open)
{
    int fd = sim_socket_connect(socket_path);
    if (fd < 0)
        return nullptr;
    auto device = std::make_unique<T>(fd);
    if (!open(*device)) {
        int e = errno;
        device.reset();
        errno = e;
        return nullptr;
    }
    return device;
}
