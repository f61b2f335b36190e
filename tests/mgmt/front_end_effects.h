// What the management front-end's writes do beyond its own settings, seen
// where it lands: the simulated media processor's clock and IPv6 commands,
// the network settings applied, the module drivers made.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "board/module.h"
#include "modules/module_drivers.h"
#include "sim/msp/msp_simulator.h"
#include "support/log_capture.h"
#include "support/msp_function_codes.h"

namespace front_end {

// "ntg <enable> <flags>", "nt recovery <timeslot>" and "ip6 <address bytes
// in hex>" for each such command the device received, in order.
inline std::vector<std::string> clock_commands(const MspSimulator& sim)
{
    std::vector<std::string> out;
    for (const MspSimCommand& c : sim.commands()) {
        auto w = [&](size_t at) {
            return at + 2 <= c.bytes.size() ? std::to_string(c.bytes[at] | c.bytes[at + 1] << 8) : std::string("-");
        };
        if (c.fc == fc::NTG_CONFIG) {
            out.push_back("ntg " + w(8) + " " + w(10));
        } else if (c.fc == fc::CONFIG_NT_RECOVERY) {
            out.push_back("nt recovery " + w(8));
        } else if (c.fc == fc::IP_ADDRESS_v6) {
            std::string text = "ip6 ";
            for (size_t i = 8; i < 24 && i < c.bytes.size(); i++) {
                char b[3];
                snprintf(b, sizeof b, "%02x", c.bytes[i]);
                text += b;
            }
            out.push_back(text);
        }
    }
    return out;
}

// Each application of the network settings brings eth2 up or down, which
// fails and is logged in a namespace without an eth2: the applications since
// the log was last cleared.
inline size_t network_applications(const LogCapture& logs) { return logs.count("interface eth2"); }

struct TestDriver : Module {
    int restarts = 0;
    void restart() override { restarts++; }
};

// A module driver table of the test's own: every module type gets a driver
// of the test's, and each one made is noted as "driver <slot> <type>".
struct TestDrivers {
    static inline TestDriver drivers[2];
    static inline std::vector<std::string> made;

    template <int Type>
    static Module* make(int slot)
    {
        made.push_back("driver " + std::to_string(slot) + " " + std::to_string(Type));
        return &drivers[slot];
    }
    static constexpr module_driver_type_t table[] = {
        {MODULE_R485, make<MODULE_R485>}, {MODULE_FO01, make<MODULE_FO01>}, {MODULE_R232, make<MODULE_R232>},
        {MODULE_FS01, make<MODULE_FS01>}, {MODULE_EM01, make<MODULE_EM01>}, {MODULE_R422, make<MODULE_R422>},
    };

    TestDrivers()
    {
        made.clear();
        drivers[0].restarts = drivers[1].restarts = 0;
        module_driver_types = table;
        module_driver_types_count = sizeof table / sizeof table[0];
    }
    ~TestDrivers()
    {
        module_driver_types = nullptr;
        module_driver_types_count = 0;
    }
};

}  // namespace front_end
