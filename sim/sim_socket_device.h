// A simulated device the daemon reaches through a socket of its own
// (platform/sim_socket.h): a SOCK_SEQPACKET socket bound at a path, each
// connection one open device of the daemon, every connection served in turn
// from the device's own thread between start() and stop(). The FPGA and the
// I2C bus are such devices, and so will be the line model: each keeps the
// state of a connection and answers its requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_device.h"

class SimSocketDevice : public SimDevice {
public:
    // What a device keeps of one connection.
    class Client {
    public:
        virtual ~Client() = default;
    };

    // Requests longer than maxRequest bytes reach answer() cut to that length.
    explicit SimSocketDevice(size_t maxRequest) : maxRequest_(maxRequest) {}
    // A device calls stop() in its own destructor: the thread calls its
    // handlers.
    ~SimSocketDevice() override;
    SimSocketDevice(const SimSocketDevice&) = delete;
    SimSocketDevice& operator=(const SimSocketDevice&) = delete;

    // Binds and listens at path; false with errno set when it cannot.
    bool listen(const std::string& path);
    // Serves the connections from a thread of the device's own.
    void start() override;
    // Ends the thread, every connection (each is closed() first) and the
    // socket.
    void stop() override;
    const std::string& socketPath() const { return path_; }

protected:
    // The state of a new connection.
    virtual std::unique_ptr<Client> accepted() = 0;
    // The answer to one request of a connection.
    virtual std::vector<uint8_t> answer(Client& client, const uint8_t* request, size_t length) = 0;
    // The daemon's side went away: what the connection had open closes.
    virtual void closed(Client&) {}

private:
    void serve();

    size_t maxRequest_;
    int listenFd_ = -1;
    std::string path_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// A Unix socket of type (with flags such as SOCK_NONBLOCK) bound at path and
// listening; -1 with errno set. A file left at path by an earlier run goes.
int sim_unix_listen(const std::string& path, int type, int backlog);
