// The serial bridge as the daemon runs it: its passes on a poller thread of
// the test's, its channel's calls on the test's own thread at the same time.
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "board/var_store.h"
#include "modules/r232.h"
#include "support/own_net_namespace.h"
#include "tests/modules/module_fixture.h"

namespace {

// Fixed TCP port the bridge is configured to listen on and the test connects to over IPv6
// loopback.
constexpr int BRIDGE_PORT = 23460;

class R232ThreadsTest : public ModuleFixture {
protected:
    void SetUp() override
    {
        // A private network namespace keeps the fixed port and loopback to this test; without root
        // the test is skipped rather than failed.
        if (!enter_own_net_namespace())
            GTEST_SKIP() << "needs root for a network namespace";
        ModuleFixture::SetUp();
        fpga->setModuleType(2, MODULE_R485);
        standaloneMode = false;
        varStore.reset();
    }
};

TEST_F(R232ThreadsTest, ChannelCallsAndPassesShareTheDriver)
{
    R232 driver(1);
    driver.configure(true, "", BRIDGE_PORT, 0, 0);
    std::atomic<bool> running{true};
    // Runs driver passes every 100 microseconds with no lock, while the loop below calls the same
    // driver from the test thread.
    std::thread poller([&] {
        while (running) {
            driver.poll();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });

    int c = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(BRIDGE_PORT);
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    std::string fromLine, toLine, lineOut;
    // Ends once both directions have carried 2000 bytes, or after 1000 rounds of at least 2 ms
    // each.
    for (int i = 0; i < 1000 && (fromLine.size() < 2000 || lineOut.size() < 2000); i++) {
        // What settings events and status reads do meanwhile.
        driver.configure(true, "", BRIDGE_PORT, i % 2 ? 30 : 0, i % 3);
        driver.setInactivityPeriod(i % 2 ? 8500 : 0);
        driver.setLine(i & 1, 2, 6, 0);
        JsonValue status;
        driver.getStatus(status);
        // Feeding starts only once status reads Connected and stops after 20 rounds of 100 bytes,
        // so exactly 2000 go each way.
        if (toLine.size() < 2000 && status.find("state")->text == "Connected") {
            fpga->serialFeed(2, std::vector<uint8_t>(100, 'a'));
            ASSERT_EQ(send(c, std::string(100, 'b').data(), 100, 0), 100);
            toLine += std::string(100, 'b');
        }
        std::vector<uint8_t> out;
        fpga->serialSent(2, true, out);
        lineOut.append(out.begin(), out.end());
        char b[4096];
        // Non-blocking, so a round with nothing waiting just moves on.
        ssize_t n = recv(c, b, sizeof b, MSG_DONTWAIT);
        if (n > 0)
            fromLine.append(b, static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The poller is stopped and joined before checking, so no pass runs while results are compared
    // or the driver is destroyed.
    running = false;
    poller.join();
    EXPECT_EQ(fromLine, std::string(2000, 'a'));
    // Every byte sent on the socket must reach the line, in order.
    EXPECT_EQ(lineOut, toLine);
    close(c);
}

}  // namespace
