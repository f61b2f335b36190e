// What the fuzz targets of the management side share: a scratch root for
// every file the daemon writes, a board that records what is done to it (FPGA
// register writes, I2C writes, clock settings) and answers every read with
// zeros, and the main event queue, drained into text. Nothing reaches the
// host: paths and commands resolve under the root (whose programs do not
// exist), the clock setter only records.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "core/channel_event.h"
#include "core/event_queue.h"
#include "core/main_thread.h"
#include "platform/i2c_bus.h"
#include "platform/paths.h"
#include "platform/spi_device.h"
#include "platform/wall_clock.h"

namespace fuzz {

class RecordingBoard {
public:
    // What was done, one line each ("fpga 0x106 1", "i2c 0x20 26 4", "clock 1700000000").
    std::vector<std::string> log;
    std::mutex lock;

    void note(const std::string& line)
    {
        std::lock_guard<std::mutex> g(lock);
        log.push_back(line);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        out.swap(log);
        return out;
    }

    static RecordingBoard& get()
    {
        static RecordingBoard board;
        return board;
    }

    // Installs the board in every seam.
    static void install()
    {
        spi_set_opener([](const std::string&, int) { return std::unique_ptr<SpiPort>(new Spi); });
        i2c_set_opener([](const std::string&) { return std::unique_ptr<I2cBus>(new I2c); });
        platform_set_wall_clock_setter([](const timeval* tv) {
            get().note("clock " + std::to_string(tv->tv_sec));
            return 0;
        });
    }

private:
    struct Spi : SpiPort {
        bool transfer(int length, const uint8_t* tx, uint8_t* rx) override
        {
            if (rx)
                memset(rx, 0, size_t(length));
            if (length >= 3 && (tx[0] & 0x80)) {
                char line[48];
                snprintf(line, sizeof line, "fpga 0x%x %u", unsigned((tx[0] & 0x7F) << 8 | tx[1]), tx[2]);
                get().note(line);
            }
            return true;
        }
        ssize_t write(const void*, size_t length) override { return ssize_t(length); }
    };
    struct I2c : I2cBus {
        int transfer(i2c_message_t* m, int count) override
        {
            for (int i = 0; i < count; i++) {
                if (m[i].flags & I2C_FLAG_RD) {
                    memset(m[i].data, 0, m[i].length);
                    continue;
                }
                std::string line = "i2c 0x" + std::to_string(m[i].address);
                for (int b = 0; b < m[i].length; b++)
                    line += " " + std::to_string(m[i].data[b]);
                get().note(line);
            }
            return count;
        }
    };
};

// A scratch root in memory (the loaders flush every file they write), else
// under /tmp; removed at exit.
inline const std::string& scratch_root(const char* name)
{
    static std::string root;
    if (root.empty()) {
        std::error_code ec;
        std::string base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm/" : "/tmp/";
        std::string pattern = base + name + "-XXXXXX";
        std::vector<char> dir(pattern.begin(), pattern.end());
        dir.push_back('\0');
        if (!mkdtemp(dir.data())) {
            perror("mkdtemp");
            abort();
        }
        root = dir.data();
        platform_set_root(root);
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        });
    }
    return root;
}

// Empties the root (the next input starts without the files of the last).
inline void clear_root()
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(platform_root(), ec))
        std::filesystem::remove_all(e.path(), ec);
}

// The main event queue, made once; the calling thread becomes the main thread.
inline void make_event_queue()
{
    main_thread_set();
    if (!event_queue && std_queue_create(&event_queue, 2048) != 0) {
        fprintf(stderr, "no event queue\n");
        abort();
    }
}

// Every event posted since the last call, one line each: channel, code,
// data, and the JSON of a JSON event.
inline std::vector<std::string> drain_events()
{
    std::vector<std::string> out;
    while (channel_event_t* e = std_queue_dequeue(event_queue)) {
        std::string line = std::to_string(e->channel) + " " + std::to_string(e->code) + " " + std::to_string(e->data);
        if (auto* j = dynamic_cast<JsonEvent_t*>(e))
            line += " " + j->value.toString(0);
        out.push_back(line);
        delete e;
    }
    return out;
}

// Children that ran a command (which fails under the root) are reaped, so
// that none pile up over a long run.
inline void reap_children()
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace fuzz
