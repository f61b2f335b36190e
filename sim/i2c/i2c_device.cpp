/*
 * Registers the i2c simulator kind with the --i2c option naming its socket path; the factory makes
 * an I2cSimulator listening there and throws, with the errno text, if listening fails.
 */
#include "sim/i2c/i2c_device.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sim/i2c/i2c_simulator.h"

SimDeviceKind i2c_device_kind()
{
    return {"i2c",
            {{"--i2c", "LINEGW_SIM_I2C", "<socket path>"}},
            [](const SimOptionValues& values) -> std::unique_ptr<SimDevice> {
                const std::string& path = values.at("--i2c");
                auto d = std::make_unique<I2cSimulator>();
                if (!d->listen(path))
                    throw std::runtime_error("cannot listen on " + path + ": " + strerror(errno));
                return d;
            }};
}
