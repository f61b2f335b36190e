// What the menus after the service check and password step share: the
// menu's step (0 until the notice {"passOK": true}, and again once the call
// has ended), the first step due 800 ms after the notice, the far end's
// keys in the steps that take them, and prompts that move the menu on. A
// menu that goes while its call is up hangs the call up. Main thread only.
#pragma once

#include <cstdint>

#include "services/dvo_ask_password.h"

class DVOMenu : public DVOAskPassword {
public:
    ~DVOMenu() override;

    void processEvent(channel_event_t* event) override;

    int step = 0;

    static constexpr int PAUSE_MS = 800;
    static constexpr int KEY_WAIT_MS = 20000;

protected:
    // firstStep is due 800 ms after the notice. trace: a name under which
    // every event given is logged ("---> <trace>: ..."); null for none.
    DVOMenu(uint32_t serviceBit, int firstStep, const char* trace = nullptr);

    // Whether the step takes the far end's keys; a key taken in one, after
    // the timeout is cancelled and a prompt still playing is stopped.
    virtual bool takesKeys() const { return false; }
    virtual void onKey(char) {}
    // Any other event of the call after the notice.
    virtual void onOther(channel_event_t*) {}

    // Plays the prompt, or the null-terminated list; once it plays, next is
    // the step and the timeout is armed for wait ms (when it cannot start,
    // the call is hung up).
    void prompt(const char* path, int next, int wait = KEY_WAIT_MS);
    void prompts(const char* const* paths, int next, int wait = KEY_WAIT_MS);

private:
    int firstStep;
    const char* trace;
};

// The questions for the start and the end of a daily window, and the
// announcement of a value that is none.
extern const char* const DVO_PROMPTS_WINDOW_START[];
extern const char* const DVO_PROMPTS_WINDOW_END[];
extern const char* const DVO_PROMPT_INVALID_VALUE;
