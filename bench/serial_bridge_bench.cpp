// Streams data both ways through one serial module port bridged to TCP, at
// fixed line rates: the serial module model behind the simulated FPGA (in
// process) drains the bytes for the line at the step's rate, the line
// brings 90 % of that rate in and a TCP client sends as many towards the
// line (a line loaded to the full would only measure its queue), and the
// driver runs
// its passes on a thread of its own as the poller does (one pass, then a
// millisecond's pause). Per step: the bytes each way a second, their
// latencies (network to the line's last bit, line to the client), the
// duration of the driver's pass and the pass period.
//
//     serial_bridge_bench [--step-s S] [RATE...]   (bytes a second; default 960 11520 92160)
//
// Run as root (a network namespace of its own), pinned, under
// flock /work/bench.lock, e.g.
//     flock /work/bench.lock taskset -c 6,7 build/bench/serial_bridge_bench
#include <algorithm>
#include <arpa/inet.h>
#include <ares.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "board/fpga.h"
#include "board/module.h"
#include "core/log.h"
#include "core/main_loop.h"
#include "modules/r232.h"
#include "platform/paths.h"
#include "platform/spi_device.h"
#include "sim/fpga/fpga_simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int BENCH_PORT = 23470;
constexpr size_t RECORD = 16;   // sequence number, send time in ns
constexpr double LOAD = 0.9;    // of the line rate, each way

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

void quiet_log(int, const char*) {}

bool own_namespace()
{
    if (unshare(CLONE_NEWNET) != 0) {
        perror("unshare(CLONE_NEWNET)");
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags = short(r.ifr_flags | IFF_UP);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &r) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// Records of RECORD bytes, stamped when made; the receiving side takes the
// latency of each as it completes.
struct Stream {
    uint64_t next = 0;
    std::string partial;
    std::vector<double> latencyMs;
    uint64_t bytes = 0;

    std::string make(size_t n)
    {
        std::string out;
        for (size_t i = 0; i < n; i++) {
            char r[RECORD];
            uint64_t seq = next++;
            int64_t t = now_ns();
            memcpy(r, &seq, 8);
            memcpy(r + 8, &t, 8);
            out.append(r, RECORD);
        }
        return out;
    }
    void take(const char* data, size_t n)
    {
        bytes += n;
        partial.append(data, n);
        int64_t t = now_ns();
        size_t whole = partial.size() / RECORD * RECORD;
        for (size_t i = 0; i < whole; i += RECORD) {
            int64_t sent;
            memcpy(&sent, partial.data() + i + 8, 8);
            latencyMs.push_back(double(t - sent) / 1e6);
        }
        partial.erase(0, whole);
    }
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t k = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * double(v.size())));
    return v[k];
}

void step(int rate, int seconds)
{
    FpgaSimulator fpga;
    fpga.setConfigured(true);
    fpgaSpi.close();
    spi_set_opener(fpga.opener());
    fpga.setModuleType(1, MODULE_R232);
    fpga.moduleSet(1, {{"rate", rate}});

    R232 driver(0);
    driver.configure(true, "", BENCH_PORT, 0, 0);
    std::atomic<bool> running{true};
    std::vector<double> passUs, periodUs;
    std::thread poller([&] {
        auto last = Clock::now();
        while (running) {
            auto t0 = Clock::now();
            driver.poll();
            auto t1 = Clock::now();
            passUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            periodUs.push_back(std::chrono::duration<double, std::micro>(t0 - last).count());
            last = t0;
            usleep(1000);
        }
    });

    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(BENCH_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        perror("connect");
        running = false;
        poller.join();
        return;
    }
    while (driver.getState() != R232_CONNECTED)
        usleep(1000);

    Stream toLine, toNetwork;
    auto start = Clock::now();
    auto end = start + std::chrono::seconds(seconds);
    // Both sources pace themselves on the clock: records due by now go out.
    std::thread network([&] {
        auto t = Clock::now();
        while (t < end) {
            double elapsed = std::chrono::duration<double>(t - start).count();
            auto due = static_cast<uint64_t>(elapsed * rate * LOAD / RECORD);
            if (due > toLine.next) {
                std::string s = toLine.make(due - toLine.next);
                if (send(c, s.data(), s.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.size()))
                    break;
            }
            char b[65536];
            ssize_t n = recv(c, b, sizeof b, MSG_DONTWAIT);
            if (n > 0)
                toNetwork.take(b, static_cast<size_t>(n));
            usleep(500);
            t = Clock::now();
        }
    });
    for (auto t = Clock::now(); t < end; t = Clock::now()) {
        double elapsed = std::chrono::duration<double>(t - start).count();
        auto due = static_cast<uint64_t>(elapsed * rate * LOAD / RECORD);
        if (due > toNetwork.next) {
            std::string s = toNetwork.make(due - toNetwork.next);
            fpga.serialFeed(1, std::vector<uint8_t>(s.begin(), s.end()));
        }
        std::vector<uint8_t> out;
        fpga.serialSent(1, false, out);
        toLine.take(reinterpret_cast<const char*>(out.data()), out.size());
        usleep(500);
    }
    network.join();
    running = false;
    poller.join();
    close(c);
    spi_set_opener(nullptr);
    fpgaSpi.close();

    double s = seconds;
    printf("rate %6d B/s  to line %8.0f B/s  lat p50 %7.2f p99 %7.2f max %7.2f ms  |  to network %8.0f B/s  "
           "lat p50 %6.2f p99 %6.2f max %6.2f ms  |  pass p50 %5.1f p99 %5.1f max %6.1f us  period p50 %6.0f "
           "p99 %6.0f us\n",
           rate, double(toLine.bytes) / s, percentile(toLine.latencyMs, 50), percentile(toLine.latencyMs, 99),
           percentile(toLine.latencyMs, 100), double(toNetwork.bytes) / s, percentile(toNetwork.latencyMs, 50),
           percentile(toNetwork.latencyMs, 99), percentile(toNetwork.latencyMs, 100), percentile(passUs, 50),
           percentile(passUs, 99), percentile(passUs, 100), percentile(periodUs, 50), percentile(periodUs, 99));
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = 60;
    std::vector<int> rates;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--step-s") == 0 && i + 1 < argc)
            seconds = atoi(argv[++i]);
        else
            rates.push_back(atoi(argv[i]));
    }
    if (rates.empty())
        rates = {960, 11520, 92160};
    if (!own_namespace())
        return 1;
    // Nothing of the bench's reaches the machine's syslog or LEDs.
    log_level = 3;
    log_set_sink(quiet_log);
    char dir[] = "/tmp/serial-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    platform_set_root(dir);
    ares_library_init(ARES_LIB_INIT_ALL);
    ares_library_ready = true;
    for (int rate : rates)
        step(rate, seconds);
    ares_library_cleanup();
    platform_set_root("");
    std::filesystem::remove_all(dir);
    return 0;
}
