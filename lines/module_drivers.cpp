/*
 * Finds a module type's driver factory by searching a table, which is empty until set; unknown
 * types give null.
 */
#include "lines/module_drivers.h"

const module_driver_type_t* module_driver_types = nullptr;
size_t module_driver_types_count = 0;

Module* create_module_driver(int slot, int type)
{
    for (size_t i = 0; i < module_driver_types_count; i++)
        if (module_driver_types[i].type == type)
            return module_driver_types[i].make(slot);
    return nullptr;
}
