// The simulated media processor's control socket as the daemon sends on it,
// against a simulator end the test holds and reads only when it says.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/msp_socket.h"

namespace {

class MspSocketTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/lgmspsockXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/msp.sock";
        simulator = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, path.c_str());
        ASSERT_EQ(bind(simulator, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        setenv(MSP_SIM_ENV, path.c_str(), 1);
        const uint8_t mac[6] = {};
        daemon = msp_socket_open(mac, 1);
        ASSERT_GE(daemon, 0);
    }
    void TearDown() override
    {
        msp_socket_set_send_wait(200);
        unsetenv(MSP_SIM_ENV);
        msp_socket_close(daemon);
        close(simulator);
        unlink(path.c_str());
        unlink((path + MSP_SIM_DAEMON_SUFFIX).c_str());
        rmdir(dir.c_str());
    }
    int sendOne()
    {
        const uint8_t address[MSP_SOCKET_ADDRESS_SIZE] = {};
        const uint8_t message[8] = {8};
        return msp_socket_send(daemon, address, message, sizeof message);
    }
    // Datagrams the simulator has not read, until its queue takes no more.
    void fillQueue()
    {
        const uint8_t datagram[40] = {};
        int queued = 0;
        while (send(daemon, datagram, sizeof datagram, MSG_DONTWAIT) >= 0 && queued < 100000)
            queued++;
        ASSERT_EQ(errno, EAGAIN);
    }

    std::string dir, path;
    int simulator = -1, daemon = -1;
};

// A simulator that reads late (starved of CPU) still gets the message; one
// that never reads fails the send once the wait is over, with EAGAIN.
TEST_F(MspSocketTest, ASendWaitsForRoomInTheSimulatorsQueue)
{
    struct Case {
        const char* name;
        bool reads;
        int waitMs;
        int result;
    } cases[] = {
        {"reads after a while", true, 60000, 0},
        {"never reads", false, 50, -1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        fillQueue();
        msp_socket_set_send_wait(k.waitMs);
        std::thread reader;
        if (k.reads)
            reader = std::thread([this] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                uint8_t taken[64];
                EXPECT_GT(recv(simulator, taken, sizeof taken, 0), 0);
            });
        errno = 0;
        EXPECT_EQ(sendOne(), k.result);
        if (k.result < 0) {
            EXPECT_EQ(errno, EAGAIN);
        }
        if (reader.joinable())
            reader.join();
        uint8_t drained[64];
        while (recv(simulator, drained, sizeof drained, MSG_DONTWAIT) > 0) {
        }
    }
}

}  // namespace
