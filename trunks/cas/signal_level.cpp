/*
 * Turns the sig-tx text into tenths of a dB of attenuation and back.
 */
#include "trunks/cas/signal_level.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/log.h"

int signal_level_setting(const JsonValue& settings, int timeslot)
{
    const JsonValue* v = json_member(settings, "sig-tx", JSON_STRING);
    if (!v)
        return SIGNAL_LEVEL_DEFAULT;
    char* end = nullptr;
    double dB = strtod(v->text.c_str(), &end);
    if (end == v->text.c_str() || !std::isfinite(dB)) {
        LOG(LOGF_GENERAL, 4, "ts %d: sig-tx \"%s\" is no level in dB", timeslot, v->text.c_str());
        return SIGNAL_LEVEL_DEFAULT;
    }
    if (dB < -30.0)
        return 300;
    if (dB > 0.0)
        return 0;
    // The small bias stops float error from truncating low: -2.3 gives 22.999... plus 1e-6, so 23.
    return static_cast<int>(std::trunc(-dB * 10.0 + 1e-6));
}

std::string signal_level_text(int level)
{
    char text[32];
    // Level 0 prints as 0.0, not -0.0, and 70 prints as -7.0.
    snprintf(text, sizeof text, "%1.1f", level == 0 ? 0.0 : -level / 10.0);
    return text;
}
