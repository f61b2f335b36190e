/*
 * Sends a DTMF digit on a channel as a two-frequency tone, and names the three states of the
 * in-band line.
 */
#include "trunks/dtmf_line.h"

#include "core/log.h"

namespace {

constexpr int DTMF_LOW[4] = {697, 770, 852, 941};
constexpr int DTMF_HIGH[4] = {1209, 1336, 1477, 1633};
// Row and column of each code on the keypad.
constexpr int DTMF_CELL[16][2] = {{3, 1}, {0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0},
                                  {2, 1}, {2, 2}, {3, 0}, {3, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}};
constexpr int DTMF_LEVEL = 100;
constexpr int DTMF_OFF_MS = 100;

}  // namespace

const char* const dtmf_line_state_names[3] = {"Idle", "Calling", "Connected"};

int dtmf_line_send(ComcertoChannel& channel, int code, int onMs)
{
    // A code outside 0..15 is logged and nothing is sent.
    if (code < 0 || code > 15) {
        LOG(LOGF_GENERAL, 3, "ts %d: send_tone(): unknown tone %d", channel.timeslot, code);
        return -1;
    }
    // The keypad cell picks the low tone by row and the high tone by column; code 5 is cell {1,1},
    // 770 Hz with 1336 Hz. Both are at level 100, off for 100 ms.
    return channel.send_TONEGEN(0, onMs, DTMF_OFF_MS, DTMF_LOW[DTMF_CELL[code][0]], DTMF_LEVEL,
                                DTMF_HIGH[DTMF_CELL[code][1]], DTMF_LEVEL);
}
