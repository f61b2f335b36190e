// The main loop of a channel test with the simulated FPGA behind the SPI
// seam, keeping the line signals it is given, each with the number of
// media-processor commands sent before it (so that a journal can put both
// in the order they were sent).
#pragma once

#include <mutex>
#include <vector>

#include "board/fpga.h"
#include "platform/spi_device.h"
#include "sim/fpga/fpga_simulator.h"
#include "support/main_loop_fixture.h"

class FpgaFixture : public MainLoopFixture {
public:
    FpgaFixture()
    {
        fpga.setConfigured(true);
        spi_set_opener(fpga.opener());
        fpgaSpi.close();   // reopened on this FPGA
        fpga.setLineSignalListener([this](int ts, int value, int units) {
            std::lock_guard<std::mutex> lock(signalsMutex);
            signals.push_back({sim->commands().size(), ts, value, units});
        });
    }
    ~FpgaFixture()
    {
        deleteChannels();
        fpga.setLineSignalListener(nullptr);
        fpgaSpi.close();
        spi_set_opener(nullptr);
    }

    struct Signal {
        size_t position;   // media-processor commands before it
        int timeslot, value, units;
    };
    std::vector<Signal> lineSignals()
    {
        std::lock_guard<std::mutex> lock(signalsMutex);
        return signals;
    }

    FpgaSimulator fpga;

private:
    std::mutex signalsMutex;
    std::vector<Signal> signals;
};
