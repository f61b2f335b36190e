// Writing a variable: a Set of the chassis controller (strict types) or the
// web API's "snmpset" (any integer for an integer row).
#pragma once

#include <cstdint>
#include <string>

#include "board/my_snmp.h"

// 0 when the write passed the checks (the effect's own failures are logged),
// 1 not found, 2 read-only, 3 wrong type, 5 when this gateway cannot carry
// the write out. Any thread.
int poller_write_var(const std::string& id, const MyVarValue& value, bool strict);

// The clock master mode: its FPGA registers and, with ntg (when the media
// processor may be told), the network timing generator.
void write_master(int value, bool ntg);
