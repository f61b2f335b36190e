// "sig-tx", the level of the in-band signalling bursts a tone trunk sends:
// a text in dB from -30 to 0, kept in tenths of a dB below 0 (the
// attenuation the bursts' TONEGEN level adds to its offset).
#pragma once

#include <string>

#include "core/json_value.h"

constexpr int SIGNAL_LEVEL_DEFAULT = 70;   // -7.0 dB

// The level the settings give: below -30 dB is 300, above 0 dB is 0,
// otherwise the tenths as written (-2.3 is 23, not 22). Absent or not a
// string: the default; a text that is no number is logged and gives the
// default.
int signal_level_setting(const JsonValue& settings, int timeslot);
// The level as getSettings writes it back ("-7.0"; 0 is "0.0").
std::string signal_level_text(int level);
