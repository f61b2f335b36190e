// linegw-sim: the board simulator as a program. Runs every device whose option
// (or environment variable) is given, each on its own socket, and takes
// JSON-lines requests for all of them on one control socket.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim/sim_control.h"
#include "sim/sim_devices.h"

namespace {

// The type a signal handler may write and main's wait loop may read; on_signal sets it and nothing
// clears it.
volatile sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

void usage()
{
    // Each kind's options form one bracketed group: a kind with flags --x and --y gives " [--x <a>
    // --y <b>]".
    std::string devices;
    for (const auto& kind : sim_device_kinds())
        for (size_t i = 0; i < kind.options.size(); ++i)
            devices += (i == 0 ? " [" : " ") + kind.options[i].flag + " " + kind.options[i].arg +
                       (i + 1 == kind.options.size() ? "]" : "");
    fprintf(stderr, "usage: linegw-sim%s [--control <socket path>]\n(at least one device)\n", devices.c_str());
}

const SimOption* find_option(const std::string& flag)
{
    // Searches every kind's options and returns a pointer into the kinds' list, or null for an
    // unknown flag.
    for (const auto& kind : sim_device_kinds())
        for (const auto& o : kind.options)
            if (o.flag == flag)
                return &o;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string control;
    SimOptionValues given;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Each argument must be --control or a known flag followed by a value; an unknown word or
        // a flag without a value prints usage and exits with 2.
        if ((a == "--control" || find_option(a)) && i + 1 < argc) {
            (a == "--control" ? control : given[a]) = argv[++i];
        } else {
            usage();
            return 2;
        }
    }
    // The environment stands in for options not given.
    for (const auto& kind : sim_device_kinds())
        for (const auto& o : kind.options) {
            // An environment value is used only when it is non-empty and the flag was not given on
            // the command line.
            const char* v = o.env.empty() ? nullptr : getenv(o.env.c_str());
            if (!given.count(o.flag) && v && *v)
                given[o.flag] = v;
        }
    // SIGTERM and SIGINT only set the flag; SIGPIPE is ignored, so a write to a closed socket
    // returns an error instead of ending the process.
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    signal(SIGPIPE, SIG_IGN);
    try {
        // A device connected to others goes before them, also on a failure.
        struct Devices : std::vector<std::unique_ptr<SimDevice>> {
            ~Devices()
            {
                // Popping from the back destroys devices in reverse creation order, the last made
                // first.
                while (!empty())
                    pop_back();
            }
        } devices;
        std::vector<const SimDeviceKind*> made;
        SimDeviceMap byName;
        SimControl server;
        std::string running;
        for (const auto& kind : sim_device_kinds()) {
            // A kind is built only when its first option was given; its other options are passed
            // only if given too.
            if (kind.options.empty() || !given.count(kind.options[0].flag))
                continue;
            SimOptionValues values;
            for (const auto& o : kind.options)
                if (given.count(o.flag))
                    values[o.flag] = given[o.flag];
            devices.push_back(kind.make(values));
            made.push_back(&kind);
            byName[kind.name] = devices.back().get();
            server.add(kind.name, devices.back().get());
        }
        if (devices.empty()) {
            usage();
            return 2;
        }
        // Devices are connected only once all exist, so any device can find any other by name in
        // byName.
        for (size_t i = 0; i < devices.size(); ++i) {
            if (made[i]->connect)
                made[i]->connect(*devices[i], byName);
            running += (running.empty() ? "" : ", ") + devices[i]->describe();
        }
        // A listen failure exits with 1 before any device is started.
        if (!control.empty() && !server.listen(control)) {
            fprintf(stderr, "linegw-sim: cannot listen on %s: %s\n", control.c_str(), strerror(errno));
            return 1;
        }
        for (auto& d : devices)
            d->start();
        server.start();
        fprintf(stderr, "linegw-sim: %s%s%s\n", running.c_str(), control.empty() ? "" : ", control on ",
                control.c_str());
        // pause() returns after each handled signal, and the loop checks the flag again.
        while (!stop_requested)
            pause();
        server.stop();
        for (auto& d : devices)
            d->stop();

    } catch (const std::exception& e) {
        fprintf(stderr, "linegw-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
