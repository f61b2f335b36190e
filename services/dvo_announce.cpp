#include "services/dvo_announce.h"

#include "core/log.h"

namespace {

constexpr int CONFIRM_PAUSE_MS = 800;

}  // namespace

const char* const DVO_PROMPTS_DND_ON[] = {SERVICE_SOUND("ivr-dnd.raw"), SERVICE_SOUND("ivr-set.raw"), nullptr};
const char* const DVO_PROMPTS_DND_OFF[] = {SERVICE_SOUND("ivr-dnd.raw"), SERVICE_SOUND("ivr-cancelled.raw"), nullptr};
const char* const DVO_PROMPTS_CW_ON[] = {SERVICE_SOUND("ivr-cw.raw"), SERVICE_SOUND("ivr-on.raw"), nullptr};
const char* const DVO_PROMPTS_CW_OFF[] = {SERVICE_SOUND("ivr-cw.raw"), SERVICE_SOUND("ivr-off.raw"), nullptr};

DVOAnnounce::DVOAnnounce(const char* prompt_, std::unique_ptr<DVOEvent_t> record_, uint32_t serviceBit)
    : DVOAskPassword(serviceBit), prompt(prompt_), record(std::move(record_))
{
    openVoiceConnection();
}

DVOAnnounce::DVOAnnounce(const char* const* prompts_, std::unique_ptr<DVOEvent_t> record_, uint32_t serviceBit)
    : DVOAskPassword(serviceBit), prompts(prompts_), record(std::move(record_))
{
    openVoiceConnection();
}

DVOAnnounce::~DVOAnnounce()
{
    if (step != 0) {
        stopPlaybackIfActive();
        hangup("");
    }
}

void DVOAnnounce::processEvent(channel_event_t* event)
{
    DVOAskPassword::processEvent(event);
    if (event->channel < 0)
        return;
    if (isPassNotice(event)) {
        step = 1;
        armTimeout(CONFIRM_PAUSE_MS);
    } else if (event->code == EV_PLAY_FINISHED && step == 2) {
        // Only the confirmation's end: the end of the password prompt that a
        // key stopped may be reported after the pass.
        step = 3;
        armTimeout(CONFIRM_PAUSE_MS);
    } else if (event->code == EV_CALL_DISCONNECTED) {
        stopPlaybackIfActive();
        step = 0;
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
