// The call forwarding menu: after the service check and password step it
// asks for the target number ("#" ends it), then by its mode for nothing
// more, a daily time window (start and end, four digits HHMM each, taken
// on the fourth) or a delay ("#" ends it), posts the change record
// {key: value} and confirms; the call ends 3 s after the confirmation
// started. An empty number or a time that is no time of day is announced
// and asked again; 20 s without a key ends the call. Main thread only.
#pragma once

#include <string>

#include "services/dvo_menu.h"

class DVOSetForward : public DVOMenu {
public:
    // The modes: number only ("fw", "fwb"), with a time window ("fwtm"),
    // with a delay ("fwna").
    enum Mode { NUMBER = 0, TIME_WINDOW = 1, DELAY = 2 };

    // Opens the voice connection (a failure is logged and leaves the
    // channel without an id).
    DVOSetForward(std::string key, int mode, uint32_t serviceBit);

    const char* getTypeName() const override { return "setForward"; }
    const char* getStateName() const override { return "OK"; }

    enum Step {
        WAITING = 0,
        NUMBER_DUE = 1,
        NUMBER_ENTRY = 2,
        EMPTY_NUMBER = 3,
        START_DUE = 4,
        START_ENTRY = 5,
        END_DUE = 6,
        END_ENTRY = 7,
        DELAY_DUE = 8,
        DELAY_ENTRY = 9,
        POSTED = 10,
        CONFIRMING = 11,
        START_INVALID = 12,
        END_INVALID = 13,
    };

private:
    bool takesKeys() const override
    {
        return step == NUMBER_ENTRY || step == START_ENTRY || step == END_ENTRY || step == DELAY_ENTRY;
    }
    void onKey(char c) override;
    void onMenuTimeout() override;
    // Posts {key: value} for the caller; the confirmation follows.
    void set(const std::string& value);

    std::string key;
    std::string number;
    bool timeWindow;
    bool delay;
    std::string startTime;
    std::string entered;
};
