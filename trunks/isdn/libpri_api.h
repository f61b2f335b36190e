// Debian's libpri (1.6, API compatible with the 1.4 the gateway was made
// for), whose header declares its functions without C linkage for C++.
#pragma once

extern "C" {
#include <libpri.h>
}
