/*
 * Maps module type codes to driver constructors, and builds a slot's driver by searching, in
 * order, whichever table module_driver_types points at; the first matching row wins. The daemon's
 * table sends the R232, R422 and R485 codes to the same R232 driver, so one class serves all three
 * serial kinds.
 */
#include "modules/module_drivers.h"

#include "modules/em01.h"
#include "modules/fo01.h"
#include "modules/fs01.h"
#include "modules/r232.h"

namespace {

Module* make_fo01(int slot) { return new FO01(slot); }
Module* make_fs01(int slot) { return new FS01(slot); }
Module* make_em01(int slot) { return new EM01(slot); }
Module* make_r232(int slot) { return new R232(slot); }

}  // namespace

const module_driver_type_t daemon_module_drivers[] = {
    {MODULE_FO01, make_fo01},
    {MODULE_FS01, make_fs01},
    {MODULE_EM01, make_em01},
    {MODULE_R232, make_r232},
    {MODULE_R422, make_r232},
    {MODULE_R485, make_r232},
};
const size_t daemon_module_drivers_count = sizeof daemon_module_drivers / sizeof daemon_module_drivers[0];

// Starts out as the daemon's table; create_module_driver reads only these two variables, so
// replacing them changes which drivers get built.
const module_driver_type_t* module_driver_types = daemon_module_drivers;
size_t module_driver_types_count = daemon_module_drivers_count;

Module* create_module_driver(int slot, int type)
{
    for (size_t i = 0; i < module_driver_types_count; i++)
        if (module_driver_types[i].type == type)
            return module_driver_types[i].make(slot);
    return nullptr;
}
