// The serial module bridge against the serial module model behind the
// simulated FPGA, pass by pass on the test's thread, with real TCP peers on
// the loopback of a network namespace of the test's own: the server and the
// client, what crosses and when, the time-outs counted in passes, the
// lookups (a name server of the test's that answers some queries and ignores
// others) and the port channel that configures the driver.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#include <ares.h>

#include "board/var_store.h"
#include "core/main_loop.h"
#include "lines/data_channel.h"
#include "modules/r232.h"
#include "support/file_text.h"
#include "support/own_net_namespace.h"
#include "tests/modules/module_fixture.h"

namespace {

using json = nlohmann::json;

constexpr int PORT = 23456;
constexpr const char* STATUS = ".10.255.3.0";

// A blocking TCP socket connected to address:port; -1 with errno set.
int tcp_connect(const char* address, int port, int rcvbuf = 0)
{
    sockaddr_storage a{};
    socklen_t length;
    int family = strchr(address, ':') ? AF_INET6 : AF_INET;
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(a);
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &in.sin_addr);
        length = sizeof in;
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address, &in6.sin6_addr);
        length = sizeof in6;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// A listening socket on address:port (IPv6 only for an IPv6 address).
int tcp_listen(const char* address, int port)
{
    bool v6 = strchr(address, ':') != nullptr;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage a{};
    socklen_t length;
    if (v6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address, &in6.sin6_addr);
        length = sizeof in6;
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(a);
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &in.sin_addr);
        length = sizeof in;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int port_of(int fd, bool local)
{
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if ((local ? getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length)
               : getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length)) != 0)
        return -1;
    return ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                        : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
}

// What arrives on fd within the time (all of it once something came).
std::string receive(int fd, int timeoutMs = 2000)
{
    std::string got;
    pollfd p{fd, POLLIN, 0};
    int wait = timeoutMs;
    while (::poll(&p, 1, wait) > 0) {
        char b[4096];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0)
            break;
        got.append(b, static_cast<size_t>(n));
        wait = 20;
    }
    return got;
}

// True when the far end closed fd (end of stream) within the time; bytes
// still on their way are read and dropped.
bool closed_by_peer(int fd, int timeoutMs = 2000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left < 0 || ::poll(&p, 1, left) <= 0)
            return false;
        char b[4096];
        ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0 && errno != EAGAIN)
            return false;
    }
}

// What has arrived on fd, without waiting.
std::string drain_now(int fd)
{
    std::string got;
    char b[65536];
    ssize_t n;
    while ((n = recv(fd, b, sizeof b, MSG_DONTWAIT)) > 0)
        got.append(b, static_cast<size_t>(n));
    return got;
}

// The descriptor of this process whose TCP far end is the loopback port:
// the bridge's own end of a test client's connection.
int socket_towards(int port)
{
    for (int fd = 3; fd < 1024; fd++)
        if (port_of(fd, false) == port)
            return fd;
    return -1;
}

// Bytes a socket holds: FIONREAD received, TIOCOUTQ not yet taken by the peer.
int pending_in(int fd, unsigned long what)
{
    int n = 0;
    return ioctl(fd, what, &n) == 0 ? n : -1;
}

int sockopt(int fd, int level, int name)
{
    int v = -1;
    socklen_t length = sizeof v;
    getsockopt(fd, level, name, &v, &length);
    return v;
}

std::string bytes(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) & 0xFF);
    return s;
}

// A name server on 127.0.0.1:53: answers "both.test" (A 127.0.0.1, AAAA
// ::1) and the A query of "v4.test", leaves the AAAA query of "v4.test" and
// every query of "silent.test" unanswered and calls other names unknown.
class StubDns {
public:
    StubDns()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        worker = std::thread([this] { run(); });
    }
    ~StubDns()
    {
        stop = true;
        worker.join();
        close(fd);
    }
    // A queries of "v4.test" answered so far.
    int v4Answers() const { return v4Answered; }

    bool ok = false;

private:
    void run()
    {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            uint8_t q[512];
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 17)
                continue;
            std::string name;
            size_t i = 12;
            while (i < size_t(n) && q[i]) {
                if (!name.empty())
                    name += '.';
                name.append(reinterpret_cast<const char*>(q + i + 1), q[i]);
                i += q[i] + 1u;
            }
            size_t question_end = i + 5;
            if (question_end > size_t(n))
                continue;
            int type = q[i + 1] << 8 | q[i + 2];
            if (name == "silent.test" || (name == "v4.test" && type == 28))
                continue;
            std::vector<uint8_t> a(q, q + question_end);
            a[2] = 0x81;
            a[3] = 0x80;
            a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;
            const uint8_t v4[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
            const uint8_t v6[] = {0xC0, 12, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0,    0,  0, 0,  0, 0, 0, 1};
            if ((name == "both.test" || name == "v4.test") && type == 1) {
                a[7] = 1;
                a.insert(a.end(), v4, v4 + sizeof v4);
            } else if (name == "both.test" && type == 28) {
                a[7] = 1;
                a.insert(a.end(), v6, v6 + sizeof v6);
            } else if (name != "both.test") {
                a[3] |= 3;   // no such name
            }
            sendto(fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            if (name == "v4.test")
                v4Answered++;
        }
    }

    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<int> v4Answered{0};
    std::thread worker;
};

class R232Test : public ModuleFixture {
protected:
    void SetUp() override
    {
        if (!enter_own_net_namespace())
            GTEST_SKIP() << "needs root for a network namespace";
        ModuleFixture::SetUp();
        for (const char* led : {"port1g", "port1y"})
            for (const char* attribute : {"trigger", "delay_on", "delay_off"})
                spill(root + "/sys/class/leds/" + led + "/" + attribute, "-");
        fpga->setModuleType(1, MODULE_R232);
        // The line takes the out queue only when the test flushes it.
        fpga->moduleSet(1, {{"rate", 0}});
        standaloneMode = false;
        varStore.reset();
        // This c-ares takes its time-out (ms) and tries as "retrans" and "retry".
        spill(root + "/etc/resolv.conf", "nameserver 127.0.0.1\noptions retrans:500 retry:1\n");
        dns = std::make_unique<StubDns>();
        ASSERT_TRUE(dns->ok);
        ASSERT_EQ(ares_library_init(ARES_LIB_INIT_ALL), ARES_SUCCESS);
        ares_library_ready = true;
    }
    void TearDown() override
    {
        if (IsSkipped())
            return;
        for (int fd : fds)
            close(fd);
        driver.reset();
        ares_library_ready = false;
        ares_library_cleanup();
        dns.reset();
        if (HasFailure())
            for (const std::string& line : logs->all())
                printf("log: %s\n", line.c_str());
        ModuleFixture::TearDown();
    }

    R232& make()
    {
        driver = std::make_unique<R232>(0);
        return *driver;
    }
    int keep(int fd)
    {
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    // Polls until done() holds, sleeping between polls: for what the kernel
    // or the resolver must do meanwhile. The polls made, or -1.
    int pollFor(const std::function<bool()>& done, int seconds = 5)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (int n = 0;; n++) {
            if (done())
                return n;
            if (std::chrono::steady_clock::now() > end)
                return -1;
            driver->poll();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    std::string stateName() { return R232::stateName(driver->getState()); }
    json published()
    {
        MutexLock lock(varStore.mutex);
        auto it = varStore.values.find(STATUS);
        return it == varStore.values.end() ? json() : json::parse(it->second.text);
    }
    void feed(const std::string& s) { fpga->serialFeed(1, std::vector<uint8_t>(s.begin(), s.end())); }
    std::string sent()
    {
        std::vector<uint8_t> out;
        fpga->serialSent(1, true, out);
        return std::string(out.begin(), out.end());
    }
    std::string ledFile(const std::string& name, const char* attribute)
    {
        return slurp(root + "/sys/class/leds/" + name + "/" + attribute);
    }
    // A server on PORT with a connected client; the client's descriptor.
    int serverWithClient(const char* address = "127.0.0.1")
    {
        driver->configure(true, "", PORT, 0, 0);
        int c = keep(tcp_connect(address, PORT));
        EXPECT_GE(c, 0) << strerror(errno);
        EXPECT_GE(pollFor([&] { return driver->getState() == R232_CONNECTED; }), 0);
        return c;
    }

    std::unique_ptr<StubDns> dns;
    std::unique_ptr<R232> driver;
    std::vector<int> fds;
};

TEST_F(R232Test, CreationSetsTheLineToItsDefaultsAndLightsThePort)
{
    make();
    EXPECT_EQ(windowWrites(1, 7), std::vector<int>{0});
    EXPECT_EQ(windowWrites(1, 8), std::vector<int>{6});
    EXPECT_EQ(windowWrites(1, 4), std::vector<int>{1});
    EXPECT_EQ(led("port1"), "1");
    EXPECT_TRUE(logged("module 1: R232/R422 created at base address 0x0400"));
    EXPECT_EQ(stateName(), "Initial");
    driver.reset();
    EXPECT_EQ(led("port1"), "0");
}

TEST_F(R232Test, ServerTakesOneClientAtATimeAndCarriesBytesBothWays)
{
    make();
    driver->configure(true, "", PORT, 0, 0);
    EXPECT_EQ(stateName(), "Listen");
    EXPECT_EQ(led("port1y"), "1");
    EXPECT_TRUE(logged("module 1: waiting for incoming connection..."));

    int c = keep(tcp_connect("127.0.0.1", PORT));
    ASSERT_GE(c, 0) << strerror(errno);
    ASSERT_GE(pollFor([&] { return driver->getState() == R232_CONNECTED; }), 0);
    std::string cport = std::to_string(port_of(c, true));
    EXPECT_EQ(published(), (json{{"callee", "::ffff:127.0.0.1:" + cport},
                                 {"caller", "::ffff:127.0.0.1:" + std::to_string(PORT)},
                                 {"state", "Connected"}}));
    EXPECT_TRUE(logged("module 1: connect from ::ffff:127.0.0.1:" + cport));
    EXPECT_EQ(led("port1y"), "0");
    EXPECT_EQ(led("port1g"), "1");
    // The listening socket is closed while a client is connected.
    EXPECT_LT(tcp_connect("127.0.0.1", PORT), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(sockopt(socket_towards(std::stoi(cport)), IPPROTO_TCP, TCP_NODELAY), 1);

    ASSERT_EQ(send(c, "hello", 5, 0), 5);
    std::string out;
    ASSERT_GE(pollFor([&] { return (out += sent()) == "hello"; }), 0);
    EXPECT_EQ(ledFile("port1y", "trigger"), "timer");
    feed("world");
    driver->poll();
    EXPECT_EQ(receive(c), "world");
    EXPECT_EQ(ledFile("port1g", "trigger"), "timer");
    EXPECT_EQ(ledFile("port1g", "delay_on"), "100");
    // The blinking ends 300 passes after the last transfer, back to steady on.
    polls(*driver, R232::BLINK_PASSES);
    EXPECT_EQ(ledFile("port1g", "trigger"), "none");
    EXPECT_EQ(led("port1g"), "1");

    close(c);
    ASSERT_GE(pollFor([&] { return driver->getState() == R232_LISTEN; }), 0);
    EXPECT_TRUE(logged("module 1: connection closed by remote host"));
    EXPECT_EQ(published(), (json{{"callee", ""}, {"caller", ""}, {"state", "Listen"}}));
    EXPECT_EQ(led("port1g"), "0");

    // The next client, over IPv6 this time.
    int c6 = keep(tcp_connect("::1", PORT));
    ASSERT_GE(c6, 0) << strerror(errno);
    ASSERT_GE(pollFor([&] { return driver->getState() == R232_CONNECTED; }), 0);
    EXPECT_EQ(published()["callee"], "::1:" + std::to_string(port_of(c6, true)));
    feed("again");
    driver->poll();
    EXPECT_EQ(receive(c6), "again");
}

TEST_F(R232Test, NetworkBytesGoToTheLineNoFasterThanTheModuleTakesThem)
{
    make();
    int c = serverWithClient();
    std::string data = bytes(2000, 1);
    ASSERT_EQ(send(c, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    // The line takes nothing: the module's queue fills to its 511 and stops.
    ASSERT_GE(pollFor([&] { return state(1)["out_queued"] == R232::FIFO_SIZE; }), 0);
    polls(*driver, 50);
    EXPECT_EQ(state(1)["out_queued"], R232::FIFO_SIZE);
    EXPECT_EQ(state(1)["overflow"], 0);
    // Whatever the line takes is refilled, in order, nothing lost.
    std::string out;
    ASSERT_GE(pollFor([&] { return (out += sent()).size() == data.size(); }), 0);
    EXPECT_EQ(out, data);
    EXPECT_EQ(state(1)["overflow"], 0);
}

// Bytes from the line wait in the buffer: sent at once with "tx-timeout" 0,
// else at most every tx-timeout passes, and a buffer above 1200 bytes at the
// next pass.
TEST_F(R232Test, TxTimeoutCoalescesTheLinesBytes)
{
    struct Case {
        const char* name;
        int txTimeout;
        std::vector<size_t> fed;         // before each pass
        std::vector<size_t> buffered;    // after each pass
    };
    const Case cases[] = {
        {"at once", 0, {1, 1, 511, 0}, {0, 0, 0, 0}},
        {"every 5 passes", 5, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 1}},
        {"above 1200 at the next pass", 100, {1533, 0, 0, 0, 0}, {511, 1022, 1533, 0, 0}},
        {"1200 wait for the time-out", 4, {600, 600, 0, 0, 0}, {511, 1022, 1200, 1200, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        make();
        int c = serverWithClient();
        driver->configure(true, "", PORT, 0, k.txTimeout);
        std::string all;
        std::vector<size_t> seen;
        for (size_t n : k.fed) {
            std::string s = bytes(n, static_cast<int>(all.size()));
            all += s;
            feed(s);
            driver->poll();
            seen.push_back(driver->buffered());
        }
        EXPECT_EQ(seen, k.buffered);
        // What is still buffered has not gone.
        EXPECT_EQ(receive(c), all.substr(0, all.size() - k.buffered.back()));
        driver.reset();
    }
}

TEST_F(R232Test, AFullBufferLeavesTheLinesBytesInTheModule)
{
    make();
    int c = serverWithClient("127.0.0.1");
    // A client that reads nothing soon fills the connection.
    int towards = socket_towards(port_of(c, true));
    int small = 4096;
    setsockopt(towards, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string all;
    auto feedMore = [&] {   // a FIFO's worth more from the line
        std::string s = bytes(R232::FIFO_SIZE, static_cast<int>(all.size()));
        all += s;
        feed(s);
    };
    int passes = pollFor([&] {
        if (state(1)["in_waiting"] == 0)
            feedMore();
        return driver->buffered() >= R232::READ_STOP;
    }, 20);
    ASSERT_GE(passes, 0);
    // The connection is full once the buffer stays at its stop: on a loaded
    // machine the kernel may still take some, and more is fed.
    size_t held = 0;
    int still = 0;
    ASSERT_GE(pollFor([&] {
        if (driver->buffered() < R232::READ_STOP && state(1)["in_waiting"] == 0)
            feedMore();
        still = driver->buffered() == held && held >= R232::READ_STOP ? still + 1 : 0;
        held = driver->buffered();
        return still >= 20;
    }, 20), 0);
    EXPECT_LT(held, R232::READ_STOP + R232::FIFO_SIZE);
    feedMore();   // for the module to hold
    // The kernel may still open its window now and then; a poll in which it
    // took nothing from the driver leaves the module's bytes where they are.
    int checked = 0;
    for (int i = 0; i < 100; i++) {
        size_t before = driver->buffered();
        int inKernel = pending_in(c, FIONREAD) + pending_in(towards, TIOCOUTQ);
        driver->poll();
        if (before >= R232::READ_STOP && pending_in(c, FIONREAD) + pending_in(towards, TIOCOUTQ) == inKernel) {
            EXPECT_EQ(driver->buffered(), before) << i;
            checked++;
        }
        EXPECT_LT(driver->buffered(), R232::READ_STOP + R232::FIFO_SIZE) << i;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_GT(checked, 0);
    // The client reads again: everything comes, in order.
    std::string got;
    ASSERT_GE(pollFor([&] {
        got += drain_now(c);
        return got.size() >= all.size();
    }, 20), 0);
    EXPECT_TRUE(got == all);
}

TEST_F(R232Test, LineBytesAreDroppedWhileNoClientIsConnected)
{
    make();
    driver->configure(true, "", PORT, 0, 0);
    feed("lost");
    driver->poll();
    EXPECT_EQ(state(1)["in_queued"], 0);
    EXPECT_EQ(driver->buffered(), 0u);
    int c = keep(tcp_connect("127.0.0.1", PORT));
    ASSERT_GE(pollFor([&] { return driver->getState() == R232_CONNECTED; }), 0);
    feed("kept");
    driver->poll();
    EXPECT_EQ(receive(c), "kept");
}

// The inactivity countdown runs in passes while connected; only network
// data start it again, and a new period moves it by the difference.
TEST_F(R232Test, InactivityEndsAConnectionWithoutNetworkData)
{
    struct Case {
        const char* name;
        int period;
        int after;       // passes before the change (-1: no change)
        int newPeriod;
        int expected;    // passes from the change (or the start) to the end; -1: never within 5000
    };
    const Case cases[] = {
        {"one second", 850, -1, 0, 850},
        {"longer", 850, 100, 1700, 1600},
        {"shorter", 850, 100, 800, 700},
        {"shorter than what is gone", 850, 100, 85, 1},
        {"switched off", 850, 100, 0, -1},
        {"switched on", 0, 100, 40, 40},
        {"off", 0, -1, 0, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        make();
        driver->setInactivityPeriod(k.period);
        int c = serverWithClient();
        if (k.after >= 0) {
            for (int i = 0; i < k.after; i++) {
                feed("x");   // line data do not count as activity
                driver->poll();
            }
            driver->setInactivityPeriod(k.newPeriod);
        }
        logs->clear();
        int n = pollUntil(*driver, [&] { return logged("module 1: inactivity timeout"); }, 5000);
        EXPECT_EQ(n, k.expected);
        if (k.expected > 0) {
            EXPECT_EQ(stateName(), "Listen");
            EXPECT_TRUE(closed_by_peer(c));
        }
        driver.reset();
    }
}

TEST_F(R232Test, NetworkDataStartTheInactivityCountdownAgain)
{
    make();
    driver->setInactivityPeriod(850);
    int c = serverWithClient();
    polls(*driver, 700);
    ASSERT_EQ(send(c, "k", 1, 0), 1);
    // The pass that moves the byte to the line starts the period again.
    ASSERT_GE(pollFor([&] { return sent() == "k"; }), 0);
    EXPECT_EQ(pollUntil(*driver, [&] { return logged("module 1: inactivity timeout"); }, 5000), 850);
}

TEST_F(R232Test, SettingsChangesRestartOnlyWhatTheyConcern)
{
    make();
    int c = serverWithClient();
    int towards = socket_towards(port_of(c, true));
    EXPECT_EQ(sockopt(towards, SOL_SOCKET, SO_KEEPALIVE), 0);
    logs->clear();

    // Only the keepalive: applied to the open connection.
    driver->configure(true, "", PORT, 7, 0);
    EXPECT_EQ(sockopt(towards, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(sockopt(towards, IPPROTO_TCP, TCP_KEEPIDLE), 7);
    EXPECT_EQ(sockopt(towards, IPPROTO_TCP, TCP_KEEPINTVL), 2);
    EXPECT_EQ(sockopt(towards, IPPROTO_TCP, TCP_KEEPCNT), 4);
    driver->configure(true, "", PORT, 0, 0);
    EXPECT_EQ(sockopt(towards, SOL_SOCKET, SO_KEEPALIVE), 0);
    // A server's "server" means nothing: nothing closes or opens.
    driver->configure(true, "elsewhere.test", PORT, 0, 0);
    EXPECT_EQ(stateName(), "Connected");
    EXPECT_FALSE(closed_by_peer(c, 50));
    EXPECT_EQ(logs->all(), std::vector<std::string>{});

    // Another port: the client goes, the server listens there.
    driver->configure(true, "", PORT + 1, 0, 0);
    EXPECT_TRUE(closed_by_peer(c));
    EXPECT_EQ(stateName(), "Listen");
    EXPECT_GE(keep(tcp_connect("::1", PORT + 1)), 0);

    // Client mode without a host: no lookup, nothing to do.
    driver->configure(false, "", PORT, 0, 0);
    EXPECT_EQ(stateName(), "Initial");
    EXPECT_LT(tcp_connect("::1", PORT + 1), 0);
    polls(*driver, 100);
    EXPECT_EQ(stateName(), "Initial");
    EXPECT_FALSE(logged("looking up"));
    EXPECT_EQ(led("port1y"), "0");
}

TEST_F(R232Test, ClientTriesEachAddressIPv4FirstThenWaitsBeforeLookingUpAgain)
{
    make();
    driver->configure(false, "both.test", PORT, 0, 0);
    // Nothing listens: both addresses are refused, then the error state.
    ASSERT_GE(pollFor([&] { return driver->getState() == R232_ERROR; }), 0);
    std::vector<std::string> expected = {
        "module 1: looking up both.test...",
        "module 1: connecting to 127.0.0.1 port 23456...",
        "module 1: cannot connect: Connection refused",
        "module 1: connecting to ::1 port 23456...",
        "module 1: cannot connect: Connection refused",
    };
    std::vector<std::string> seen;
    for (const std::string& line : logs->all())
        for (const std::string& e : expected)
            if (line.find(e) != std::string::npos) {
                seen.push_back(e);
                break;
            }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(published()["state"], "Error");

    // A listener on the IPv6 address only; the retry comes 30000 passes on.
    int l6 = keep(tcp_listen("::1", PORT));
    ASSERT_GE(l6, 0);
    polls(*driver, R232::RETRY_PASSES - 1);
    EXPECT_EQ(logs->count("looking up both.test"), 1u);
    driver->poll();
    EXPECT_EQ(logs->count("looking up both.test"), 2u);
    ASSERT_GE(pollFor([&] { return driver->getState() == R232_CONNECTED; }), 0);
    int a = keep(accept(l6, nullptr, nullptr));
    ASSERT_GE(a, 0);
    EXPECT_EQ(published()["callee"], "::1:" + std::to_string(PORT));
    EXPECT_TRUE(logged("module 1: connected to server"));
    EXPECT_EQ(led("port1g"), "1");

    // Both ways, then the far end closes: a new lookup and a new connection.
    feed("up");
    driver->poll();
    EXPECT_EQ(receive(a), "up");
    ASSERT_EQ(send(a, "down", 4, 0), 4);
    std::string out;
    ASSERT_GE(pollFor([&] { return (out += sent()) == "down"; }), 0);
    close(a);
    ASSERT_GE(pollFor([&] { return logs->count("looking up both.test") == 3u; }), 0);
    ASSERT_GE(pollFor([&] { return driver->getState() == R232_CONNECTED; }), 0);
    EXPECT_GE(keep(accept(l6, nullptr, nullptr)), 0);
}

TEST_F(R232Test, BothFamiliesListeningTheClientTakesIPv4)
{
    int l = keep(tcp_listen("127.0.0.1", PORT));
    int l6 = keep(tcp_listen("::1", PORT));
    ASSERT_GE(l, 0);
    ASSERT_GE(l6, 0);
    make();
    driver->configure(false, "both.test", PORT, 5, 0);
    ASSERT_GE(pollFor([&] { return driver->getState() == R232_CONNECTED; }), 0);
    EXPECT_EQ(published()["callee"], "127.0.0.1:" + std::to_string(PORT));
    int a = keep(accept(l, nullptr, nullptr));
    ASSERT_GE(a, 0);
    int towards = socket_towards(PORT);
    EXPECT_EQ(sockopt(towards, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(sockopt(towards, IPPROTO_TCP, TCP_KEEPIDLE), 5);
    EXPECT_EQ(sockopt(towards, IPPROTO_TCP, TCP_NODELAY), 1);
}

// Lookups that get no answer: c-ares's own time-outs end them, and an
// address already found does not wait for them long.
TEST_F(R232Test, LookupsWithoutAnswerEndInErrorAndHoldNoAddressBack)
{
    int l = keep(tcp_listen("127.0.0.1", PORT));
    ASSERT_GE(l, 0);
    make();
    // An address: its own family answers at once, the other is not awaited.
    driver->configure(false, "127.0.0.1", PORT, 0, 0);
    EXPECT_NE(stateName(), "Resolving");
    ASSERT_GE(pollFor([&] { return driver->getState() == R232_CONNECTED; }), 0);

    // "v4.test" has an IPv4 address and an IPv6 query that is never answered.
    driver->configure(false, "v4.test", PORT, 0, 0);
    EXPECT_EQ(stateName(), "Resolving");
    ASSERT_GE(pollFor([&] { return dns->v4Answers() > 0; }), 0);
    int n = pollUntil(*driver, [&] { return driver->getState() != R232_RESOLVING; }, 5000);
    EXPECT_GE(n, R232::LOOKUP_WAIT_PASSES - 2);
    EXPECT_LE(n, R232::LOOKUP_WAIT_PASSES);
    ASSERT_GE(pollFor([&] { return driver->getState() == R232_CONNECTED; }), 0);
    EXPECT_EQ(published()["callee"], "127.0.0.1:" + std::to_string(PORT));

    driver->configure(false, "silent.test", PORT, 0, 0);
    EXPECT_EQ(stateName(), "Resolving");
    ASSERT_GE(pollFor([&] { return driver->getState() != R232_RESOLVING; }, 20), 0);
    EXPECT_EQ(stateName(), "Error");
    EXPECT_TRUE(logged("error resolving silent.test"));
    EXPECT_EQ(published()["state"], "Error");
    // The lookup is made again in the 30000th pass, counting the one that
    // ended the lookup (its state step already counts).
    polls(*driver, R232::RETRY_PASSES - 2);
    EXPECT_EQ(logs->count("looking up silent.test"), 1u);
    driver->poll();
    EXPECT_EQ(logs->count("looking up silent.test"), 2u);
    EXPECT_EQ(stateName(), "Resolving");
}

// ---- the port's channel ----

class DataChannelTest : public R232Test {
protected:
    void SetUp() override
    {
        R232Test::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        moduleTable[0].store(&make());
    }
    void TearDown() override
    {
        channel.reset();
        if (!IsSkipped())
            moduleTable[0].store(nullptr);
        R232Test::TearDown();
    }
    static JsonValue settings(const std::string& text)
    {
        JsonValue v;
        MemDataSource source(text.c_str());
        EXPECT_TRUE(v.parse(source)) << text;
        return v;
    }
    void apply(const std::string& text) { channel->setSettings(settings(text)); }

    std::unique_ptr<DataChannel> channel;
};

// Register 7 takes bit 17 and the mapped field of bits 18-20, register 8 the
// speed code (bits 21-24 plus 6), register 14 the inverse of bit 25; they are
// written only when those bits change.
TEST_F(DataChannelTest, LineBitsOfFlagsSetTheModulesRegistersWhenTheyChange)
{
    struct Case {
        uint32_t flags;
        int mode, speed, reg14;
    };
    const Case cases[] = {
        {0, 0, 6, 1},
        {1u << 17, 1, 6, 1},
        {1u << 18, 2, 6, 1},          // field 1: any other value gives 1
        {2u << 18, 6, 6, 1},          // field 2 gives 3
        {5u << 18 | 1u << 17, 3, 6, 1},
        {7u << 18, 2, 6, 1},
        {1u << 21, 0, 7, 1},
        {10u << 21, 0, 0, 1},
        {15u << 21, 0, 5, 1},
        {1u << 25, 0, 6, 0},
        {1u << 16 | 3u << 21, 0, 9, 1},   // the server bit is no line bit
    };
    channel = std::make_unique<DataChannel>(254, "R232");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.flags);
        fpga->clearLogs();
        apply("{\"type\":\"R232\",\"flags\":" + std::to_string(k.flags) + "}");
        std::vector<unsigned> order;
        for (const FpgaSimAccess& a : fpga->writes())
            order.push_back(a.reg - FPGA_MODULE_SLOT1);
        EXPECT_EQ(order, (std::vector<unsigned>{7, 8, 14}));
        EXPECT_EQ(windowWrites(1, 7), std::vector<int>{k.mode});
        EXPECT_EQ(windowWrites(1, 8), std::vector<int>{k.speed});
        EXPECT_EQ(windowWrites(1, 14), std::vector<int>{k.reg14});
        fpga->clearLogs();
        apply("{\"type\":\"R232\",\"flags\":" + std::to_string(k.flags) + ",\"port\":1234}");
        EXPECT_EQ(windowWrites(1, 7), std::vector<int>{});
        EXPECT_EQ(windowWrites(1, 8), std::vector<int>{});
        EXPECT_EQ(windowWrites(1, 14), std::vector<int>{});
    }
}

TEST_F(DataChannelTest, SettingsReadBackAndAbsentKeysTakeTheirDefaults)
{
    channel = std::make_unique<DataChannel>(254, "R485");
    apply(R"({"type":"R485","server":"far.test","port":4000,"timeout":3,"keepalive":9,"tx-timeout":5,"flags":0})");
    JsonValue out;
    channel->getSettings(out);
    EXPECT_EQ(out.find("type")->text, "R485");
    EXPECT_EQ(out.find("server")->text, "far.test");
    EXPECT_EQ(out.find("port")->integer, 4000);
    EXPECT_EQ(out.find("timeout")->integer, 3);
    EXPECT_EQ(out.find("keepalive")->integer, 9);
    EXPECT_EQ(out.find("tx-timeout")->integer, 5);
    EXPECT_EQ(channel->getStateName(), std::string("OK"));
    // Absent, or of the wrong kind: back to the defaults, and not written.
    apply(R"({"type":"R485","port":"4000","timeout":true})");
    out = JsonValue();
    channel->getSettings(out);
    for (const char* key : {"server", "port", "timeout", "keepalive", "tx-timeout"})
        EXPECT_EQ(out.find(key), nullptr) << key;
    EXPECT_EQ(channel->port, R232::DEFAULT_PORT);
}

// Values no bridge can use: a port out of range is refused as the socket
// calls refuse a bad argument, a negative time-out means none, and a huge
// one does not overflow its count of passes.
TEST_F(DataChannelTest, ValuesOutOfRangeAreRefusedOrMeanNone)
{
    channel = std::make_unique<DataChannel>(254, "R232");
    apply(R"({"type":"R232","flags":65536,"port":70000})");
    EXPECT_EQ(stateName(), "Error");
    EXPECT_TRUE(logged("module 1: cannot bind server_socket: Invalid argument"));
    apply(R"({"type":"R232","server":"127.0.0.1","port":0})");
    EXPECT_EQ(stateName(), "Error");
    EXPECT_TRUE(logged("module 1: cannot connect: Invalid argument"));

    apply(R"({"type":"R232","flags":65536,"port":23456,"timeout":-1,"tx-timeout":-5})");
    int c = keep(tcp_connect("127.0.0.1", PORT));
    ASSERT_GE(c, 0);
    ASSERT_GE(pollFor([&] { return driver->getState() == R232_CONNECTED; }), 0);
    feed("now");
    driver->poll();
    EXPECT_EQ(receive(c), "now");
    polls(*driver, 2000);
    EXPECT_EQ(stateName(), "Connected");
    apply(R"({"type":"R232","flags":65536,"port":23456,"timeout":2147483647})");
    polls(*driver, 2000);
    EXPECT_EQ(stateName(), "Connected");
}

TEST_F(DataChannelTest, TheChannelServesTheBridgeAndItsDeletionStopsIt)
{
    channel = std::make_unique<DataChannel>(254, "R232");
    apply(R"({"type":"R232","flags":65536,"port":23456,"timeout":1})");
    int c = keep(tcp_connect("127.0.0.1", PORT));
    ASSERT_GE(c, 0);
    ASSERT_GE(pollFor([&] { return driver->getState() == R232_CONNECTED; }), 0);
    JsonValue status;
    channel->getStatus(status);
    EXPECT_EQ(json::parse(status.toString()), published());
    EXPECT_EQ(status.find("state")->text, "Connected");
    // "timeout" is in seconds of 850 passes.
    EXPECT_EQ(pollUntil(*driver, [&] { return logged("module 1: inactivity timeout"); }, 5000), 850);

    c = keep(tcp_connect("127.0.0.1", PORT));
    ASSERT_GE(c, 0);
    ASSERT_GE(pollFor([&] { return driver->getState() == R232_CONNECTED; }), 0);
    channel.reset();
    EXPECT_TRUE(closed_by_peer(c));
    EXPECT_EQ(published(), (json{{"callee", ""}, {"caller", ""}, {"state", "Initial"}}));
    EXPECT_LT(tcp_connect("127.0.0.1", PORT), 0);
    EXPECT_EQ(led("port1g"), "0");
    EXPECT_EQ(led("port1y"), "0");

    // Elsewhere than a serial module's port the channel only keeps settings.
    DataChannel other(7, "R422");
    other.setSettings(settings(R"({"type":"R422","flags":65536,"port":23457})"));
    JsonValue untouched;
    untouched.kind = JSON_HASH;
    other.getStatus(untouched);
    EXPECT_EQ(untouched.toString(), "{}");
    EXPECT_LT(tcp_connect("127.0.0.1", 23457), 0);
}

}  // namespace
