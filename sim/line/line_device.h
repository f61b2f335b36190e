// The line model as a device of the simulator program: --line <wiring table>
// (or LINEGW_SIM_LINE; "none" for an empty table). It needs the media
// processor (--msp) and carries the FPGA's line signals when there is one.
#pragma once

#include "sim/sim_device.h"

SimDeviceKind line_device_kind();
