// The service password menu: after the service check and password step
// (the password service itself: without it the subscriber is refused, with
// an old password that one is asked first) it asks for the new password
// twice, each ended by "#", posts {key: password} when both agree and
// confirms; the call ends 2 s after the confirmation started. Entries that
// differ, or an empty one, are announced and the new password asked again;
// 20 s without a key ends the call. Main thread only.
#pragma once

#include <string>

#include "services/dvo_menu.h"

class DVOSetPassword : public DVOMenu {
public:
    // Opens the voice connection (a failure is logged and leaves the
    // channel without an id).
    explicit DVOSetPassword(std::string key);

    const char* getTypeName() const override { return "enterPass"; }
    const char* getStateName() const override { return "OK"; }

    enum Step {
        WAITING = 0,
        NEW_DUE = 3,
        NEW_ENTRY = 4,
        REPEAT_DUE = 5,
        REPEAT_ENTRY = 6,
        MISMATCH = 8,
        EMPTY = 9,
        POSTED = 10,
        CONFIRMING = 11,
    };

private:
    bool takesKeys() const override { return step == NEW_ENTRY || step == REPEAT_ENTRY; }
    void onKey(char c) override;
    void onMenuTimeout() override;

    std::string key;
    std::string first;
    std::string second;
};
