// A c-ares channel for the daemon's own lookups (the pinger, the serial
// bridge). On the simulated board it reads the resolver configuration under
// the root, never the machine's.
#pragma once

#include <ares.h>

// ARES_SUCCESS, or the c-ares error for the caller to log. Needs the library
// initialised (ares_library_ready).
int resolver_channel_init(ares_channel* channel);
