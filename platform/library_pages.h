// A library's code and constants stay mapped, and count in the process's
// memory, once anything touched them: the TLS stacks' start-up (OpenSSL's
// configuration and certificates, GnuTLS's initialisation behind the web
// server) leaves megabytes of such pages the running daemon never reads
// again. They are file pages: given back, a page the process still uses
// comes back at its next touch from the page cache (a minor fault).
#pragma once

#include <cstddef>

// Unmaps the read-only segments (code, constants, symbol tables) of the
// loaded libraries; writable data and relocated tables stay. Left alone:
// the program itself and the C and C++ runtimes, which every thread runs in
// all the time and every process maps (they count little in its share).
// Returns the bytes of the segments given back.
size_t library_pages_release();
