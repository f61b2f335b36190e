/*
 * Opens an I2C bus and runs combined transfers on it, by one of three routes tried in order. If an
 * opener has been installed, it is used. Otherwise, a non-empty simulator variable in the
 * environment routes the bus over a socket connection. Failing both, the device node is opened.
 * Both built-in bus classes validate each transfer with i2c_check_transfer before doing anything.
 * They then either hand the messages to the kernel or encode them into one request and answer with
 * the simulator.
 */
#include "platform/i2c_bus.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "platform/paths.h"
#include "platform/sim_socket.h"

// Lets the flags field pass unchanged into the kernel's i2c_msg, with no translation.
static_assert(I2C_FLAG_RD == I2C_M_RD && I2C_FLAG_NOSTART == I2C_M_NOSTART && I2C_FLAG_STOP == I2C_M_STOP);

namespace {

// Owns the device descriptor and closes it when the bus is destroyed.
class DeviceBus : public I2cBus {
public:
    explicit DeviceBus(int fd) : fd_(fd) {}
    ~DeviceBus() override { ::close(fd_); }
    int transfer(i2c_message_t* messages, int count) override
    {
        if (i2c_check_transfer(messages, count) < 0)
            return -1;
        // The check above limits count to I2C_MAX_MESSAGES, so this fixed array is large enough.
        i2c_msg msgs[I2C_MAX_MESSAGES];
        for (int i = 0; i < count; i++)
            msgs[i] = i2c_msg{messages[i].address, messages[i].flags, messages[i].length, messages[i].data};
        i2c_rdwr_ioctl_data data{msgs, static_cast<uint32_t>(count)};
        // Returns whatever the I2C_RDWR ioctl returns, with errno set by the kernel on failure.
        return ioctl(fd_, I2C_RDWR, &data);
    }

private:
    int fd_;
};

// Appends v in little-endian order, low byte first.
void put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// One connection to the simulator per open bus.
class SocketBus : public I2cBus {
public:
    explicit SocketBus(int fd) : connection_(fd) {}
    // The request is the OPEN byte followed by the path bytes, with no terminator. Success depends
    // only on whether the exchange itself succeeds, and the answer's content is ignored.
    bool open(const std::string& path)
    {
        std::vector<uint8_t> request{i2c_sim::OPEN};
        request.insert(request.end(), path.begin(), path.end());
        uint8_t answer[8];
        return connection_.exchange(request.data(), request.size(), answer, sizeof answer) >= 0;
    }
    int transfer(i2c_message_t* messages, int count) override
    {
        if (i2c_check_transfer(messages, count) < 0)
            return -1;
        // The request starts with the TRANSFER byte and the count. Each message then adds its
        // address, flags and length as 16-bit values, and a write message also adds its data
        // inline.
        std::vector<uint8_t> request{i2c_sim::TRANSFER, static_cast<uint8_t>(count)};
        size_t to_read = 0;
        for (int i = 0; i < count; i++) {
            const i2c_message_t& m = messages[i];
            put16(request, m.address);
            put16(request, m.flags);
            put16(request, m.length);
            if (m.flags & I2C_FLAG_RD)
                to_read += m.length;
            else
                request.insert(request.end(), m.data, m.data + m.length);
        }
        // The answer is one leading byte followed by all the read data, so it must also fit. For
        // example, reads of 4 and 2 bytes expect 7.
        if (request.size() > i2c_sim::MAX_MESSAGE || to_read + 1 > i2c_sim::MAX_MESSAGE) {
            errno = EMSGSIZE;
            return -1;
        }
        uint8_t answer[i2c_sim::MAX_MESSAGE];
        ssize_t n = connection_.exchange(request.data(), request.size(), answer, sizeof answer);
        if (n < 0)
            return -1;
        // Any other answer size means the read data cannot be matched to the messages, so the call
        // fails with EPROTO.
        if (static_cast<size_t>(n) != to_read + 1) {
            errno = EPROTO;
            return -1;
        }
        // Skips the leading byte and hands the read data out in message order.
        const uint8_t* p = answer + 1;
        for (int i = 0; i < count; i++)
            if (messages[i].flags & I2C_FLAG_RD) {
                memcpy(messages[i].data, p, messages[i].length);
                p += messages[i].length;
            }
        return count;
    }

private:
    SimConnection connection_;
};

std::unique_ptr<I2cBus> open_simulated(const char* socket_path, const std::string& path)
{
    // The path is sent after the one-byte OPEN code, hence the +1.
    if (path.size() + 1 > i2c_sim::MAX_MESSAGE) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return sim_device_open<SocketBus>(socket_path, [&](SocketBus& bus) { return bus.open(path); });
}

std::mutex i2c_opener_mutex;
I2cOpener i2c_opener;   // guarded by i2c_opener_mutex

}  // namespace

int i2c_check_transfer(const i2c_message_t* messages, int count)
{
    // count must be from 1 to I2C_MAX_MESSAGES. Each address must be 7-bit, below 0x80. Each
    // length must be at most I2C_MAX_LENGTH, and data may be null only when the length is 0.
    bool ok = messages && count > 0 && count <= I2C_MAX_MESSAGES;
    for (int i = 0; ok && i < count; i++)
        ok = messages[i].address < 0x80 && messages[i].length <= I2C_MAX_LENGTH &&
             (messages[i].length == 0 || messages[i].data);
    if (!ok) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

void i2c_set_opener(I2cOpener o)
{
    std::lock_guard<std::mutex> lock(i2c_opener_mutex);
    i2c_opener = std::move(o);
}

std::unique_ptr<I2cBus> i2c_open(const std::string& path)
{
    {
        std::lock_guard<std::mutex> lock(i2c_opener_mutex);
        // The opener runs while i2c_opener_mutex is held, so it must not call i2c_set_opener. Its
        // result, null included, is returned as it is.
        if (i2c_opener)
            return i2c_opener(path);
    }
    // An empty variable counts as unset.
    if (const char* sim = getenv(I2C_SIM_ENV); sim && *sim)
        return open_simulated(sim, path);
    // On failure this returns null, and errno is left as open set it.
    int fd = ::open(platform_path(path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return std::make_unique<DeviceBus>(fd);
}
