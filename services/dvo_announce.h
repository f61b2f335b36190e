// The one-step services (do-not-disturb and call waiting on and off,
// cancelling a forwarding, the password or the do-not-disturb window,
// cancelling all): made with a ready change record and its confirmation;
// after the service check and password step it posts the record, plays the
// confirmation and hangs up 800 ms after it ended. A call that ends before
// the record is posted changes nothing. Main thread only.
#pragma once

#include <memory>

#include "core/channel_event.h"
#include "services/dvo_menu.h"

class DVOAnnounce : public DVOMenu {
public:
    // prompt: one sound file; prompts: a null-terminated list played in
    // turn. Both outlive the channel. Opens the voice connection (a failure
    // is logged and leaves the channel without an id).
    DVOAnnounce(const char* prompt, std::unique_ptr<DVOEvent_t> record, uint32_t serviceBit);
    DVOAnnounce(const char* const* prompts, std::unique_ptr<DVOEvent_t> record, uint32_t serviceBit);

    const char* getTypeName() const override { return "Announce"; }
    const char* getStateName() const override { return "OK"; }

private:
    // step: 0 waiting for the pass, 1 passed (record and confirmation due),
    // 2 confirmation playing, 3 confirmation played.
    void onOther(channel_event_t* event) override;
    void onMenuTimeout() override;

    const char* prompt = nullptr;
    const char* const* prompts = nullptr;
    std::unique_ptr<DVOEvent_t> record;   // posted at the confirmation
};

// The confirmations of the one-step services.
extern const char* const DVO_PROMPTS_DND_ON[];
extern const char* const DVO_PROMPTS_DND_OFF[];   // also: the window cancelled
extern const char* const DVO_PROMPTS_CW_ON[];
extern const char* const DVO_PROMPTS_CW_OFF[];
