// The daemon's end of a simulator's device socket, against a simulator the
// test plays on the other end of a socket pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "platform/sim_socket.h"

namespace {

// Echoes each request as its answer (status 0, then the request), holding
// the first one back until release(), which returns once it is sent.
class SlowFirstAnswer {
public:
    explicit SlowFirstAnswer(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~SlowFirstAnswer()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    void release()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return sent_; });
    }

private:
    void run()
    {
        for (bool first = true;; first = false) {
            uint8_t request[64];
            ssize_t n = recv(fd_, request, sizeof request, 0);
            if (n <= 0)
                return;
            if (first) {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return released_; });
            }
            uint8_t answer[65] = {0};
            std::copy(request, request + n, answer + 1);
            send(fd_, answer, static_cast<size_t>(n) + 1, MSG_NOSIGNAL);
            if (first) {
                std::lock_guard<std::mutex> lock(mutex_);
                sent_ = true;
                cv_.notify_all();
            }
        }
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    bool sent_ = false;
    std::thread thread_;
};

std::string exchanged(SimConnection& c, const std::string& request)
{
    uint8_t answer[64];
    ssize_t n = c.exchange(reinterpret_cast<const uint8_t*>(request.data()), request.size(), answer, sizeof answer);
    if (n < 0)
        return "errno " + std::to_string(errno);
    return std::string(reinterpret_cast<const char*>(answer) + 1, static_cast<size_t>(n) - 1);
}

}  // namespace

// A request whose answer comes after the wait ran out fails; the answer,
// when it comes, is not taken for the next request's.
TEST(SimSocket, ALateAnswerIsNotTakenForTheNextRequests)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    timeval wait{0, 100000};
    ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    SimConnection connection(fds[0]);
    SlowFirstAnswer simulator(fds[1]);

    EXPECT_EQ(exchanged(connection, "first"), "errno " + std::to_string(ETIMEDOUT));
    simulator.release();
    EXPECT_EQ(exchanged(connection, "second"), "second");
    EXPECT_EQ(exchanged(connection, "third"), "third");
}
