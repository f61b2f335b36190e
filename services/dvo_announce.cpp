#include "services/dvo_announce.h"

const char* const DVO_PROMPTS_DND_ON[] = {SERVICE_SOUND("ivr-dnd.raw"), SERVICE_SOUND("ivr-set.raw"), nullptr};
const char* const DVO_PROMPTS_DND_OFF[] = {SERVICE_SOUND("ivr-dnd.raw"), SERVICE_SOUND("ivr-cancelled.raw"), nullptr};
const char* const DVO_PROMPTS_CW_ON[] = {SERVICE_SOUND("ivr-cw.raw"), SERVICE_SOUND("ivr-on.raw"), nullptr};
const char* const DVO_PROMPTS_CW_OFF[] = {SERVICE_SOUND("ivr-cw.raw"), SERVICE_SOUND("ivr-off.raw"), nullptr};

DVOAnnounce::DVOAnnounce(const char* prompt_, std::unique_ptr<DVOEvent_t> record_, uint32_t serviceBit)
    : DVOMenu(serviceBit, 1), prompt(prompt_), record(std::move(record_))
{
    openVoiceConnection();
}

DVOAnnounce::DVOAnnounce(const char* const* prompts_, std::unique_ptr<DVOEvent_t> record_, uint32_t serviceBit)
    : DVOMenu(serviceBit, 1), prompts(prompts_), record(std::move(record_))
{
    openVoiceConnection();
}

void DVOAnnounce::onOther(channel_event_t* event)
{
    // Only the confirmation's end: the end of the password prompt that a key
    // stopped may be reported after the pass.
    if (event->code == EV_PLAY_FINISHED && step == 2) {
        step = 3;
        armTimeout(PAUSE_MS);
    }
}

void DVOAnnounce::onMenuTimeout()
{
    if (step == 1) {
        // The change is made as the confirmation starts.
        step = 2;
        if (record)
            postChannelEvent(record.release());
        if (prompt)
            playPrompt(prompt);
        else if (prompts)
            playPrompts(prompts);
    } else if (step == 3) {
        hangup("");
    }
}
