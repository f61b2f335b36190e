// The clock and the secret of the web sessions. On the simulated board a
// test may fix both, to make cookies of any age without waiting:
// LINEGW_SIM_WEB_CLOCK names a file whose decimal number is the clock's
// reading (the real clock while the file is missing or holds no number),
// LINEGW_SIM_WEB_SECRET holds the secret as hexadecimal digits. The board's
// daemon reads neither: a known secret would forge every session.
#pragma once

#include <string>

// Seconds since the epoch.
long platform_session_time();

// True, with the secret, when the simulated board fixes it.
bool platform_session_secret(std::string& secret);
