// The do-not-disturb window menu: after the service check and password step
// it asks for the start and the end of the daily window, four digits HHMM
// each, taken on the fourth ("#" is a character like any other and makes
// the time invalid), posts {"dndT": "HHMM-HHMM"} (across midnight allowed)
// and confirms; the call ends 3 s after the confirmation started. A time
// that is no time of day is announced and asked again; 20 s without a key
// ends the call. Main thread only.
#pragma once

#include <string>

#include "services/dvo_menu.h"

class DVODndTime : public DVOMenu {
public:
    // Opens the voice connection (a failure is logged and leaves the
    // channel without an id).
    DVODndTime();

    const char* getTypeName() const override { return "dndTime"; }
    const char* getStateName() const override { return "OK"; }

    enum Step {
        WAITING = 0,
        START_DUE = 1,
        START_ENTRY = 2,
        END_DUE = 3,
        END_ENTRY = 4,
        POSTED = 5,
        CONFIRMING = 6,
        START_INVALID = 7,
        END_INVALID = 8,
    };

private:
    bool takesKeys() const override { return step == START_ENTRY || step == END_ENTRY; }
    void onKey(char c) override;
    void onMenuTimeout() override;

    std::string entered;
    std::string startTime;
};
