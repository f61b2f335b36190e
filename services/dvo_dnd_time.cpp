#include "services/dvo_dnd_time.h"

#include "services/dvo_record.h"

namespace {

constexpr int WINDOW_PAUSE_MS = 800;
constexpr int WINDOW_DIGIT_WAIT_MS = 20000;
constexpr int WINDOW_CONFIRMATION_MS = 3000;   // from its start to the hang-up
constexpr int WINDOW_INVALID_MS = 800;         // from the announcement to the question again

const char* const WINDOW_ENTER_START[] = {SERVICE_SOUND("ivr-enter_time.raw"), SERVICE_SOUND("ivr-start.raw"),
                                   SERVICE_SOUND("ivr-service.raw"), nullptr};
const char* const WINDOW_ENTER_END[] = {SERVICE_SOUND("ivr-enter_time.raw"), SERVICE_SOUND("ivr-end.raw"),
                                 SERVICE_SOUND("ivr-service.raw"), nullptr};
const char* const WINDOW_SET = SERVICE_SOUND("ivr-dnd_set.raw");
const char* const INVALID_TIME = SERVICE_SOUND("ivr-invalid_value.raw");

}  // namespace

DVODndTime::DVODndTime() : DVOAskPassword(DVO_DND_TIME) { openVoiceConnection(); }

DVODndTime::~DVODndTime()
{
    if (step != WAITING) {
        stopPlaybackIfActive();
        hangup("");
    }
}

void DVODndTime::processEvent(channel_event_t* event)
{
    DVOAskPassword::processEvent(event);
    if (event->channel < 0)
        return;
    if (isPassNotice(event)) {
        step = START_DUE;
        armTimeout(WINDOW_PAUSE_MS);
    } else if (event->code == EV_CALL_DISCONNECTED) {
        stopPlaybackIfActive();
        step = WAITING;
    } else if (event->code == EV_REMOTE_TONE_DETECTED && (step == START_ENTRY || step == END_ENTRY)) {
        char c;
        if (dvo_remote_digit(event->data, &c))
            onDigit(c);
    }
}

void DVODndTime::onDigit(char c)
{
    cancelTimeout();
    stopPlaybackIfActive();
    entered += c;
    if (entered.size() < 4) {
        armTimeout(WINDOW_DIGIT_WAIT_MS);
        return;
    }
    armTimeout(WINDOW_PAUSE_MS);
    if (!dvo_time_valid(entered)) {
        step = step == START_ENTRY ? START_INVALID : END_INVALID;
    } else if (step == START_ENTRY) {
        startTime = entered;
        entered.clear();
        step = END_DUE;
    } else {
        JsonValue members;
        members["dndT"].setString(startTime + "-" + entered);
        postChange(std::move(members));
        step = POSTED;
    }
}

void DVODndTime::onMenuTimeout()
{
    int next = -1, wait = WINDOW_DIGIT_WAIT_MS;
    bool playing = false;
    switch (step) {
    case START_DUE:
        entered.clear();
        playing = playPrompts(WINDOW_ENTER_START);
        next = START_ENTRY;
        break;
    case END_DUE:
        entered.clear();
        playing = playPrompts(WINDOW_ENTER_END);
        next = END_ENTRY;
        break;
    case POSTED:
        playing = playPrompt(WINDOW_SET);
        next = CONFIRMING;
        wait = WINDOW_CONFIRMATION_MS;
        break;
    case START_INVALID:
    case END_INVALID:
        playing = playPrompt(INVALID_TIME);
        next = step == START_INVALID ? START_DUE : END_DUE;
        wait = WINDOW_INVALID_MS;
        break;
    default:   // an entry without a key for 20 s, or the confirmation's end
        hangup("");
        return;
    }
    if (!playing)
        return;
    step = next;
    armTimeout(wait);
}
