/*
 * Supplies the session and deadline clocks and the session secret, taking a test's fixed values
 * from the environment only when sim_board_selected is true.
 */
#include "platform/session_clock.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/sim_board.h"

long platform_session_time()
{
    // The file is read on each call, so a test can move the clock between calls.
    const char* file = sim_board_selected() ? getenv("LINEGW_SIM_WEB_CLOCK") : nullptr;
    if (file) {
        long value = 0;
        if (FILE* f = fopen(file, "r")) {
            int got = fscanf(f, "%ld", &value);
            fclose(f);
            if (got == 1)
                return value;
        }
    }
    // A missing file or one holding no number falls back to the real clock.
    return long(time(nullptr));
}

long platform_web_deadline_time()
{
    if (sim_board_selected() && getenv("LINEGW_SIM_WEB_CLOCK"))
        return platform_session_time();
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return long(now.tv_sec);
}

bool platform_session_secret(std::string& secret)
{
    const char* hex = sim_board_selected() ? getenv("LINEGW_SIM_WEB_SECRET") : nullptr;
    if (!hex || !*hex)
        return false;
    std::string out;
    // Two digits per byte, so "41" yields one byte with the value 0x41; an odd trailing digit is
    // ignored.
    for (const char* p = hex; p[0] && p[1]; p += 2) {
        char byte[3] = {p[0], p[1], 0};
        char* end = nullptr;
        long v = strtol(byte, &end, 16);
        // A non-hexadecimal pair rejects the whole value and leaves secret unchanged.
        if (*end)
            return false;
        out += char(v);
    }
    secret = out;
    return true;
}
