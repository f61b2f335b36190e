/*
 * Describes the "fpga" simulated device: its three options and a factory that makes an
 * FpgaSimulator listening on the socket path, optionally given a bitstream file and a board
 * address.
 */
#include "sim/fpga/fpga_device.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "sim/fpga/fpga_simulator.h"
#include "sim/sim_json.h"

SimDeviceKind fpga_device_kind()
{
    return {"fpga",
            {{"--fpga", "LINEGW_SIM_FPGA", "<socket path>"},
             {"--fpga-bitstream", "", "<file>"},
             {"--fpga-address", "", "<board address>"}},
            [](const SimOptionValues& values) -> std::unique_ptr<SimDevice> {
                // at() throws std::out_of_range when no socket path was given.
                const std::string& path = values.at("--fpga");
                auto d = std::make_unique<FpgaSimulator>();
                if (!d->listen(path))
                    throw std::runtime_error("cannot listen on " + path + ": " + strerror(errno));
                if (auto b = values.find("--fpga-bitstream"); b != values.end()) {
                    std::ifstream in(b->second, std::ios::binary);
                    if (!in)
                        throw std::runtime_error("cannot read " + b->second);
                    // The whole file, read in binary, becomes the bitstream bytes.
                    d->setBitstream(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
                }
                if (auto a = values.find("--fpga-address"); a != values.end())
                    d->setBoardAddress(static_cast<int>(sim_number(a->second)));
                return d;
            }};
}
