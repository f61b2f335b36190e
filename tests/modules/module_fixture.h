// The module drivers against the simulated FPGA in process: the test's
// thread plays the poller and calls a driver's poll pass by pass, so every
// count of polls is exact. The LED files live in a scratch root.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board/fpga.h"
#include "board/module.h"
#include "core/event_queue.h"
#include "platform/paths.h"
#include "platform/spi_device.h"
#include "sim/fpga/fpga_simulator.h"
#include "support/log_capture.h"

class ModuleFixture : public testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/module-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        platform_set_root(root);
        for (const char* led : {"port1", "port1g", "port1y", "port2", "port2g", "port2y"}) {
            std::filesystem::create_directories(root + "/sys/class/leds/" + led);
            std::ofstream(root + "/sys/class/leds/" + led + "/brightness") << "-";
        }
        fpga = std::make_unique<FpgaSimulator>();
        fpga->setConfigured(true);
        fpgaSpi.close();
        spi_set_opener(fpga->opener());
        module_slots_reset();
        ASSERT_EQ(std_queue_create(&event_queue, 64), 0);
        logs = std::make_unique<LogCapture>(7);
    }
    void TearDown() override
    {
        logs.reset();
        fpgaSpi.close();
        spi_set_opener(nullptr);
        if (event_queue) {
            drain();
            std_queue_destroy(&event_queue);
        }
        module_slots_reset();
        platform_set_root("");
        std::filesystem::remove_all(root);
    }

    // Polls until done() holds, at most max polls; the polls it took, or -1.
    static int pollUntil(Module& m, const std::function<bool()>& done, int max = 50000)
    {
        for (int n = 0; n <= max; n++) {
            if (done())
                return n;
            m.poll();
        }
        return -1;
    }
    static void polls(Module& m, int n)
    {
        for (int i = 0; i < n; i++)
            m.poll();
    }
    std::string led(const std::string& name)
    {
        std::ifstream f(root + "/sys/class/leds/" + name + "/brightness");
        std::string text;
        f >> text;
        return text;
    }
    static std::vector<std::unique_ptr<channel_event_t>> drain()
    {
        std::vector<std::unique_ptr<channel_event_t>> out;
        while (channel_event_t* e = std_queue_dequeue(event_queue))
            out.emplace_back(e);
        return out;
    }

    // The chip registers the slot's indirect transactions wrote, in order,
    // as (register, value), from the FPGA's write log.
    std::vector<std::pair<int, int>> chipWrites(int slot)
    {
        unsigned base = slot == 1 ? FPGA_MODULE_SLOT1 : FPGA_MODULE_SLOT2;
        std::vector<std::pair<int, int>> out;
        int data = -1;
        for (const FpgaSimAccess& a : fpga->writes()) {
            if (a.data.empty())
                continue;
            if (a.reg == base + 9)
                data = a.data[0];
            else if (a.reg == base + 1 && !(a.data[0] & 0x80))
                out.emplace_back(a.data[0], data);
        }
        return out;
    }
    // The values written to one window register (B + offset), in order.
    std::vector<int> windowWrites(int slot, unsigned offset)
    {
        unsigned reg = (slot == 1 ? FPGA_MODULE_SLOT1 : FPGA_MODULE_SLOT2) + offset;
        std::vector<int> out;
        for (const FpgaSimAccess& a : fpga->writes())
            if (a.reg == reg && !a.data.empty())
                out.push_back(a.data[0]);
        return out;
    }
    nlohmann::json state(int slot) { return fpga->moduleState(slot); }
    // Lines of the log that contain text.
    bool logged(const std::string& text) { return logs->contains(text); }

    std::string root;
    std::unique_ptr<FpgaSimulator> fpga;
    std::unique_ptr<LogCapture> logs;
};
