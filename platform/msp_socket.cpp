/*
 * Opens the media processor's control socket and moves messages over it, on one of two transports
 * chosen at each create. One is the driver's own socket, bound to a MAC and interface. The other
 * is a datagram socket connected to the simulator, whose datagrams carry the 32-byte address in
 * front of the message. msp_socket_create sets the process-wide flags simulated and adopted, which
 * bind, send and recv then read, so create must come first and the latest create decides the
 * transport for every descriptor. Tests steer it through one-shot injected failures, a handed-over
 * descriptor and the send wait, all held in atomics.
 */
#include "platform/msp_socket.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int DRIVER_FAMILY = 27;
constexpr uint16_t DRIVER_ETHERTYPE = 0x889B;
constexpr int DRIVER_SOL = 269;
constexpr int DRIVER_BIND_OPTION = 1;
// Bounds only the message part of a simulated datagram; the buffers add the address, so they hold
// 32 + 1500 = 1532 bytes.
constexpr size_t MAX_DATAGRAM = 1500;

// Set by msp_socket_adopt and taken back to -1 by the next create, so a hand-over serves one open.
std::atomic<int> adopted_fd{-1};
std::atomic<bool> simulated{false};
std::atomic<bool> adopted{false};   // the open descriptor was handed over: already connected
// Indexed by MspSocketStep's value, 0 to 3; 0 means nothing pending, so an errno of 0 cannot be
// injected.
std::atomic<int> failures[4] = {};  // by MspSocketStep: errno of an injected failure
std::atomic<int> send_wait_ms{200};

bool injected(MspSocketStep step)
{
    // exchange(0) clears the entry, so only the next call of that step fails; errno is set so
    // callers see an ordinary failure.
    int e = failures[static_cast<int>(step)].exchange(0);
    if (e == 0)
        return false;
    errno = e;
    return true;
}

int bind_driver(int fd, const uint8_t mac[6], uint32_t ifindex)
{
    // MAC, 2 bytes padding, u32 interface index, one byte 0, 3 bytes padding
    uint8_t value[16] = {};
    memcpy(value, mac, 6);
    // ifindex goes in host byte order; the zero initialiser supplies the padding and the 0 byte at
    // offset 12.
    memcpy(value + 8, &ifindex, 4);
    return setsockopt(fd, DRIVER_SOL, DRIVER_BIND_OPTION, value, sizeof value) < 0 ? -1 : 0;
}

int connect_simulator(int fd, const char* path)
{
    sockaddr_un peer{};
    sockaddr_un self{};
    peer.sun_family = self.sun_family = AF_UNIX;
    std::string own = std::string(path) + MSP_SIM_DAEMON_SUFFIX;
    // Only own is measured: path is its prefix, so if own fits then path does too. With a 108-byte
    // sun_path, a 101-character path plus ".daemon" makes 108 and is refused, because the
    // terminator needs a byte.
    if (own.size() >= sizeof self.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(peer.sun_path, path);
    strcpy(self.sun_path, own.c_str());
    // One daemon runs per root: a file left by an earlier one is stale.
    unlink(own.c_str());
    // Binding first gives the datagrams a source address, and the simulator answers that address
    // alone.
    if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) < 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0)
        return -1;
    return 0;
}

// False (errno EAGAIN) once the deadline has passed.
bool wait_for_room(int fd, std::chrono::steady_clock::time_point deadline)
{
    // ceil keeps a fraction of a millisecond from becoming 0: with 0.3 ms left, poll waits 1 ms
    // instead of giving up early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
        errno = EAGAIN;
        return false;
    }
    pollfd p{fd, POLLOUT, 0};
    // A poll timeout or EINTR still returns true; the sender's loop then retries and comes back
    // here, where the deadline ends it.
    return poll(&p, 1, static_cast<int>(left)) >= 0 || errno == EINTR;
}

const char* simulator_path()
{
    const char* path = getenv(MSP_SIM_ENV);
    // An empty value counts as unset.
    return path && *path ? path : nullptr;
}

}  // namespace

void msp_socket_adopt(int fd) { adopted_fd.store(fd); }

bool msp_socket_simulated() { return simulated.load(); }

void msp_socket_fail_next(MspSocketStep step, int error) { failures[static_cast<int>(step)] = error; }

void msp_socket_set_send_wait(int ms) { send_wait_ms.store(ms); }

int msp_socket_create()
{
    if (injected(MspSocketStep::Create))
        return -1;
    // Taking the descriptor makes the hand-over one-shot; adopted tells bind that it is already
    // connected.
    int fd = adopted_fd.exchange(-1);
    adopted.store(fd >= 0);
    if (fd >= 0) {
        simulated.store(true);
        return fd;
    }
    // Decided from the environment at each create and read by bind, send and recv for whatever
    // descriptor they get.
    simulated.store(simulator_path() != nullptr);
    if (simulated.load())
        return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return socket(DRIVER_FAMILY, SOCK_DGRAM | SOCK_CLOEXEC, htons(DRIVER_ETHERTYPE));
}

int msp_socket_bind(int fd, const uint8_t mac[6], uint32_t ifindex)
{
    if (injected(MspSocketStep::Bind))
        return -1;
    if (adopted.load())
        return 0;
    if (!simulated.load())
        return bind_driver(fd, mac, ifindex);
    // The variable is read again here and may have been cleared since create; then bind fails with
    // ENOENT.
    const char* path = simulator_path();
    if (!path) {
        errno = ENOENT;
        return -1;
    }
    return connect_simulator(fd, path);
}

int msp_socket_get_flags(int fd)
{
    if (injected(MspSocketStep::GetFlags))
        return -1;
    return fcntl(fd, F_GETFL);
}

int msp_socket_set_flags(int fd, int flags)
{
    if (injected(MspSocketStep::SetFlags))
        return -1;
    return fcntl(fd, F_SETFL, flags);
}

int msp_socket_open(const uint8_t mac[6], uint32_t ifindex)
{
    int fd = msp_socket_create();
    if (fd < 0)
        return -1;
    int flags;
    // The steps short-circuit in order, so errno comes from the first one that failed.
    if (msp_socket_bind(fd, mac, ifindex) < 0 || (flags = msp_socket_get_flags(fd)) < 0 ||
        msp_socket_set_flags(fd, flags | O_NONBLOCK) < 0) {
        // close may overwrite errno, so the failing step's errno is saved and restored.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int msp_socket_send(int fd, const uint8_t address[MSP_SOCKET_ADDRESS_SIZE], const void* message,
                    size_t length)
{
    // The driver's transport is a single non-blocking sendto to the address; it never waits for
    // room.
    if (!simulated.load()) {
        ssize_t n = sendto(fd, message, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(address),
                           MSP_SOCKET_ADDRESS_SIZE);
        return n < 0 ? -1 : 0;
    }
    if (length > MAX_DATAGRAM) {
        errno = EMSGSIZE;
        return -1;
    }
    // The address is placed before the message: a 100-byte message goes out as a 132-byte
    // datagram.
    uint8_t datagram[MSP_SOCKET_ADDRESS_SIZE + MAX_DATAGRAM];
    memcpy(datagram, address, MSP_SOCKET_ADDRESS_SIZE);
    memcpy(datagram + MSP_SOCKET_ADDRESS_SIZE, message, length);
    // The board's link takes a message however slow the media processor is;
    // the simulator's queue holds a few datagrams (net.unix.max_dgram_qlen),
    // so a simulator short of CPU gets a bounded time to make room.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(send_wait_ms.load());
    for (;;) {
        if (send(fd, datagram, MSP_SOCKET_ADDRESS_SIZE + length, MSG_DONTWAIT) >= 0)
            return 0;
        // An interrupted send is retried at once, without consulting the deadline.
        if (errno == EINTR)
            continue;
        // Errors other than a full queue fail at once; a full queue waits for POLLOUT until the
        // deadline.
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_for_room(fd, deadline))
            return -1;
    }
}

ssize_t msp_socket_recv(int fd, void* buffer, size_t capacity, uint8_t address[MSP_SOCKET_ADDRESS_SIZE])
{
    if (!simulated.load()) {
        socklen_t alen = MSP_SOCKET_ADDRESS_SIZE;
        // Zeroed first, so any part of the 32 bytes that recvfrom does not fill stays 0.
        memset(address, 0, MSP_SOCKET_ADDRESS_SIZE);
        return recvfrom(fd, buffer, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(address), &alen);
    }
    uint8_t datagram[MSP_SOCKET_ADDRESS_SIZE + MAX_DATAGRAM];
    // A simulated datagram longer than 1532 bytes is cut short by recv.
    ssize_t n = recv(fd, datagram, sizeof datagram, MSG_DONTWAIT);
    if (n < 0)
        return -1;
    memset(address, 0, MSP_SOCKET_ADDRESS_SIZE);
    // The address stays all zeros and no message is copied.
    if (static_cast<size_t>(n) < MSP_SOCKET_ADDRESS_SIZE)
        return 0;
    memcpy(address, datagram, MSP_SOCKET_ADDRESS_SIZE);
    // A 132-byte datagram yields 100 message bytes; with a capacity of 64, only the first 64 are
    // copied and 64 is returned.
    size_t len = static_cast<size_t>(n) - MSP_SOCKET_ADDRESS_SIZE;
    if (len > capacity)
        len = capacity;
    memcpy(buffer, datagram + MSP_SOCKET_ADDRESS_SIZE, len);
    return static_cast<ssize_t>(len);
}

void msp_socket_close(int fd)
{
    // A negative descriptor, such as a failed open's -1, is ignored.
    if (fd >= 0)
        close(fd);
}
