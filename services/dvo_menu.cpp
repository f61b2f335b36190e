/*
 * Runs the menu steps on top of the password step. processEvent hands each event to DVOAskPassword
 * first, then routes the call's own events to the subclass through onKey and onOther. Subclasses
 * move on with prompt and prompts.
 */
#include "services/dvo_menu.h"

#include "core/log.h"

// The lists end with nullptr, as prompts requires of its paths.
const char* const DVO_PROMPTS_WINDOW_START[] = {SERVICE_SOUND("ivr-enter_time.raw"), SERVICE_SOUND("ivr-start.raw"),
                                                SERVICE_SOUND("ivr-service.raw"), nullptr};
const char* const DVO_PROMPTS_WINDOW_END[] = {SERVICE_SOUND("ivr-enter_time.raw"), SERVICE_SOUND("ivr-end.raw"),
                                              SERVICE_SOUND("ivr-service.raw"), nullptr};
const char* const DVO_PROMPT_INVALID_VALUE = SERVICE_SOUND("ivr-invalid_value.raw");

DVOMenu::DVOMenu(uint32_t serviceBit, int firstStep_, const char* trace_)
    : DVOAskPassword(serviceBit), firstStep(firstStep_), trace(trace_)
{
}

DVOMenu::~DVOMenu()
{
    // A non-zero step means the notice came and the call has not ended, so the call is still up.
    if (step != 0) {
        stopPlaybackIfActive();
        hangup("");
    }
}

void DVOMenu::processEvent(channel_event_t* event)
{
    DVOAskPassword::processEvent(event);
    if (trace)
        LOG(LOGF_GENERAL, 6, "---> %s: %s, ts=%d, flags=%04x, data=%d", trace, eventName(event->code),
            event->channel, event->flags, event->data);
    // Unbound events concern only the password step.
    if (event->channel < 0)
        return;
    // Every menu starts with the same 800 ms pause before its first step.
    if (isPassNotice(event)) {
        step = firstStep;
        armTimeout(PAUSE_MS);
    } else if (event->code == EV_CALL_DISCONNECTED) {
        stopPlaybackIfActive();
        step = 0;
    } else if (event->code == EV_REMOTE_TONE_DETECTED && takesKeys()) {
        char c;
        if (dvo_remote_digit(event->data, &c)) {
            cancelTimeout();
            stopPlaybackIfActive();
            onKey(c);
        }
    } else {
        onOther(event);
    }
}

void DVOMenu::prompt(const char* path, int next, int wait)
{
    // When the play cannot start, the step and the timeout stay as they were.
    if (!playPrompt(path))
        return;
    step = next;
    armTimeout(wait);
}

void DVOMenu::prompts(const char* const* paths, int next, int wait)
{
    if (!playPrompts(paths))
        return;
    step = next;
    armTimeout(wait);
}
