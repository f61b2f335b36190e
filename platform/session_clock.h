// The clocks and the secret of the web sessions. On the simulated board a
// test may fix them, to make cookies of any age and pass deadlines without
// waiting: LINEGW_SIM_WEB_CLOCK names a file whose decimal number is the
// clocks' reading (the real clock while the file is missing or holds no
// number), LINEGW_SIM_WEB_SECRET holds the secret as hexadecimal digits.
// The board's daemon reads neither: a known secret would forge every
// session.
#pragma once

#include <string>

// Seconds since the epoch.
long platform_session_time();

// Seconds of a clock that is never set, for the web server's deadlines; on
// the simulated board with LINEGW_SIM_WEB_CLOCK, the session clock.
long platform_web_deadline_time();

// True, with the secret, when the simulated board fixes it.
bool platform_session_secret(std::string& secret);
