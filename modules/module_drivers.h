// The drivers of the plug-in modules, by the module type code the FPGA
// reports. The configuration makes a slot's driver through
// create_module_driver when the slot has none.
#pragma once

#include <cstddef>

#include "board/module.h"

// One row of the table: the module type code and how to make its driver for
// a slot (index 0 or 1).
struct module_driver_type_t {
    int type;
    Module* (*make)(int slot);
};

// The table create_module_driver searches: the daemon's drivers unless a
// test puts its own in place (null with count 0: no driver at all).
extern const module_driver_type_t* module_driver_types;
extern size_t module_driver_types_count;
// The daemon's own table.
extern const module_driver_type_t daemon_module_drivers[];
extern const size_t daemon_module_drivers_count;

// A new driver for the slot; null when the module type has none.
Module* create_module_driver(int slot, int type);
