/*
 * Opens SPI devices and carries transfers to them. spi_open tries an opener installed by
 * spi_set_opener, then the simulator named by FPGA_SIM_ENV, then the device file under the
 * platform root. SpidevPort issues spidev ioctls directly, while SimPort turns each call into one
 * SimConnection exchange whose answer begins with a status byte. SPIDevice opens its port lazily
 * on first use and remembers the outcome, including failure, until close makes the next use try
 * again.
 */
#include "platform/spi_device.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/log_seam.h"
#include "platform/paths.h"
#include "platform/sim_socket.h"

namespace {

class SpidevPort : public SpiPort {
public:
    explicit SpidevPort(int fd) : fd_(fd) {}
    ~SpidevPort() override { ::close(fd_); }
    bool transfer(int length, const uint8_t* tx, uint8_t* rx) override
    {
        spi_ioc_transfer t{};
        t.tx_buf = reinterpret_cast<uintptr_t>(tx);
        t.rx_buf = reinterpret_cast<uintptr_t>(rx);
        t.len = static_cast<uint32_t>(length);
        // Returns false with errno from the ioctl on failure.
        return ioctl(fd_, SPI_IOC_MESSAGE(1), &t) >= 0;
    }
    // One ioctl; the chip select drops between the transfers.
    void transfers(SpiTransfer* batch, int count) override
    {
        constexpr int MOST = 8;
        // Counts outside 1 to 8 go to SpiPort's own transfers.
        if (count <= 0 || count > MOST) {
            SpiPort::transfers(batch, count);
            return;
        }
        spi_ioc_transfer t[MOST] = {};
        for (int i = 0; i < count; i++) {
            t[i].tx_buf = reinterpret_cast<uintptr_t>(batch[i].tx);
            t[i].rx_buf = reinterpret_cast<uintptr_t>(batch[i].rx);
            t[i].len = static_cast<uint32_t>(batch[i].length);
            // For 3 transfers the flags are 1, 1, 0.
            t[i].cs_change = i + 1 < count;
        }
        // The same request number as SPI_IOC_MESSAGE(count), built from SPI_MSGSIZE because count
        // is only known at run time.
        bool ok = ioctl(fd_, _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, SPI_MSGSIZE(count)), t) >= 0;
        // One ioctl decides the outcome, so every entry gets the same ok and error.
        int error = ok ? 0 : errno;
        for (int i = 0; i < count; i++) {
            batch[i].ok = ok;
            batch[i].error = error;
        }
    }
    ssize_t write(const void* data, size_t length) override { return ::write(fd_, data, length); }

private:
    int fd_;
};

// One connection to the simulator per open device.
class SimPort : public SpiPort {
public:
    explicit SimPort(int fd) : connection_(fd) {}
    ~SimPort() override
    {
        // CLOSE is sent only after a successful OPEN, and its answer is ignored.
        if (opened_) {
            uint8_t op = spi_sim::CLOSE;
            uint8_t answer[8];
            exchange(&op, 1, answer, sizeof answer);
        }
    }
    bool open(const std::string& path, int flags)
    {
        std::string request;
        request += char(spi_sim::OPEN);
        // The request is the op byte, 'w' for write-only or 'r' otherwise, then the path without a
        // terminator.
        request += (flags & O_ACCMODE) == O_WRONLY ? 'w' : 'r';
        request += path;
        uint8_t answer[8];
        opened_ = exchange(reinterpret_cast<const uint8_t*>(request.data()), request.size(), answer,
                           sizeof answer) >= 0;
        return opened_;
    }
    bool transfer(int length, const uint8_t* tx, uint8_t* rx) override
    {
        // The op byte and the rx flag take 2 bytes, so a transfer carries at most MAX_MESSAGE - 2
        // bytes.
        if (length <= 0 || static_cast<size_t>(length) + 2 > spi_sim::MAX_MESSAGE || !tx) {
            errno = EINVAL;
            return false;
        }
        uint8_t request[spi_sim::MAX_MESSAGE];
        request[0] = spi_sim::TRANSFER;
        request[1] = rx ? 1 : 0;
        memcpy(request + 2, tx, static_cast<size_t>(length));
        uint8_t answer[spi_sim::MAX_MESSAGE];
        ssize_t n = exchange(request, static_cast<size_t>(length) + 2, answer, sizeof answer);
        if (n < 0)
            return false;
        if (rx) {
            // The answer is a status byte followed by the received bytes: a 4-byte transfer
            // expects 5.
            if (n != length + 1) {
                errno = EPROTO;
                return false;
            }
            memcpy(rx, answer + 1, static_cast<size_t>(length));
        }
        return true;
    }
    // One request and one answer for the whole batch.
    void transfers(SpiTransfer* batch, int count) override
    {
        auto fail_from = [&](int first, int error) {
            for (int i = first; i < count; i++) {
                batch[i].ok = false;
                batch[i].error = error;
            }
        };
        // An empty batch sends nothing and leaves the entries untouched.
        if (count <= 0)
            return;
        uint8_t request[spi_sim::MAX_MESSAGE];
        size_t used = 2;
        request[0] = spi_sim::TRANSFERS;
        request[1] = static_cast<uint8_t>(count);
        for (int i = 0; i < count; i++) {
            const SpiTransfer& t = batch[i];
            size_t length = static_cast<size_t>(t.length);
            // One bad entry fails the whole batch before anything is sent. Lengths travel as 16
            // bits and the count as one byte.
            if (count > 255 || t.length <= 0 || t.length > 0xFFFF || !t.tx || used + 3 + length > sizeof request) {
                fail_from(0, EINVAL);
                return;
            }
            request[used] = t.rx ? 1 : 0;
            request[used + 1] = static_cast<uint8_t>(length);
            // Little-endian: a length of 300 is sent as the bytes 0x2C and 0x01.
            request[used + 2] = static_cast<uint8_t>(length >> 8);
            memcpy(request + used + 3, t.tx, length);
            used += 3 + length;
        }
        uint8_t answer[spi_sim::MAX_MESSAGE];
        ssize_t n = exchange(request, used, answer, sizeof answer);
        if (n < 0) {
            fail_from(0, errno);
            return;
        }
        // answer[0] is the exchange's status, already 0 here; the per-entry results start at 1.
        size_t at = 1;
        for (int i = 0; i < count; i++) {
            SpiTransfer& t = batch[i];
            if (at >= static_cast<size_t>(n)) {
                fail_from(i, EPROTO);
                return;
            }
            uint8_t status = answer[at++];
            // A nonzero status fails only this entry; no data follows it, and parsing goes on with
            // the next entry.
            if (status != 0) {
                t.ok = false;
                t.error = status;
                continue;
            }
            if (t.rx) {
                size_t length = static_cast<size_t>(t.length);
                if (at + length > static_cast<size_t>(n)) {
                    // A short answer fails this entry and the rest with EPROTO; earlier entries
                    // keep their results.
                    fail_from(i, EPROTO);
                    return;
                }
                memcpy(t.rx, answer + at, length);
                at += length;
            }
            t.ok = true;
            t.error = 0;
        }
    }
    ssize_t write(const void* data, size_t length) override
    {
        if (length + 1 > spi_sim::MAX_MESSAGE) {
            errno = EINVAL;
            return -1;
        }
        uint8_t request[spi_sim::MAX_MESSAGE];
        request[0] = spi_sim::WRITE;
        memcpy(request + 1, data, length);
        uint8_t answer[8];
        ssize_t n = exchange(request, length + 1, answer, sizeof answer);
        if (n < 0)
            return -1;
        // The answer is the status byte plus a 4-byte count in host order.
        if (n != 5) {
            errno = EPROTO;
            return -1;
        }
        uint32_t count;
        memcpy(&count, answer + 1, 4);
        return count;
    }

private:
    ssize_t exchange(const uint8_t* request, size_t length, uint8_t* answer, size_t capacity)
    {
        return connection_.exchange(request, length, answer, capacity);
    }

    SimConnection connection_;
    bool opened_ = false;
};

std::unique_ptr<SpiPort> open_simulated(const char* socket_path, const std::string& path, int flags)
{
    // The path must fit with its op and mode bytes.
    if (path.size() + 2 > spi_sim::MAX_MESSAGE) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // Connects, then sends OPEN; a failure of either gives null with that step's errno.
    return sim_device_open<SimPort>(socket_path, [&](SimPort& port) { return port.open(path, flags); });
}

std::mutex spi_opener_mutex;
SpiOpener spi_opener;   // guarded by spi_opener_mutex

}  // namespace

void spi_set_opener(SpiOpener o)
{
    std::lock_guard<std::mutex> lock(spi_opener_mutex);
    spi_opener = std::move(o);
}

std::unique_ptr<SpiPort> spi_open(const std::string& path, int flags)
{
    {
        std::lock_guard<std::mutex> lock(spi_opener_mutex);
        // The installed opener is called under the lock, so it cannot be replaced during the call;
        // it overrides both the simulator and the device file.
        if (spi_opener)
            return spi_opener(path, flags);
    }
    // The simulator receives the path as given, without the platform root.
    if (const char* sim = getenv(FPGA_SIM_ENV); sim && *sim)
        return open_simulated(sim, path, flags);
    int fd = ::open(platform_path(path).c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return std::make_unique<SpidevPort>(fd);
}

SpiPort* SPIDevice::port()
{
    // Double-checked: once tried_ is true, the lock is skipped. A failed open also sets tried_, so
    // later calls get null without retrying until close.
    if (!tried_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(open_mutex_);
        if (!tried_.load(std::memory_order_relaxed)) {
            owned_ = spi_open(path_, O_RDWR);
            if (!owned_)
                PLATFORM_LOG(LOGF_GENERAL, 2, "cannot open %s: %s", path_.c_str(), strerror(errno));
            port_.store(owned_.get(), std::memory_order_release);
            // port_ is stored before tried_ with release order, so a thread that sees tried_ true
            // also sees port_.
            tried_.store(true, std::memory_order_release);
        }
    }
    return port_.load(std::memory_order_acquire);
}

bool SPIDevice::isOpen() { return port() != nullptr; }

bool SPIDevice::transfer(int length, const uint8_t* tx, uint8_t* rx)
{
    SpiPort* p = port();
    if (!p) {
        errno = EBADF;
        return false;
    }
    return p->transfer(length, tx, rx);
}

void SPIDevice::transfers(SpiTransfer* batch, int count)
{
    SpiPort* p = port();
    if (!p) {
        // With no port, every entry fails with EBADF.
        for (int i = 0; i < count; i++) {
            batch[i].ok = false;
            batch[i].error = EBADF;
        }
        return;
    }
    p->transfers(batch, count);
}

void SPIDevice::close()
{
    std::lock_guard<std::mutex> lock(open_mutex_);
    port_.store(nullptr, std::memory_order_release);
    owned_.reset();
    // Resetting tried_ makes the next port() call open the device again.
    tried_.store(false, std::memory_order_release);
}
