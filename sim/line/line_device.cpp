#include "sim/line/line_device.h"

#include <stdexcept>

#include "sim/fpga/fpga_simulator.h"
#include "sim/line/line_model.h"

// Declares the line model as a simulator device kind built from the --line option. Its connect
// step, run with the map of the other devices, hands the model the media processor and, when there
// is one, the FPGA simulator.
SimDeviceKind line_device_kind()
{
    SimDeviceKind kind{"line",
                       {{"--line", "LINEGW_SIM_LINE", "<wiring table>"}},
                       [](const SimOptionValues& values) -> std::unique_ptr<SimDevice> {
                           return std::make_unique<LineModel>(values.at("--line"));
                       }};
    kind.connect = [](SimDevice& self, const SimDeviceMap& devices) {
        auto msp = devices.find("msp");
        // A missing msp entry and one of another type both count as absent and stop the connect
        // with an error.
        auto* media = msp == devices.end() ? nullptr : dynamic_cast<MspSimulator*>(msp->second);
        if (!media)
            throw std::runtime_error("the line model needs the media processor (--msp)");
        auto fpga = devices.find("fpga");
        static_cast<LineModel&>(self).attach(*media,
                                             fpga == devices.end() ? nullptr : dynamic_cast<FpgaSimulator*>(fpga->second));
    };
    return kind;
}
