#include "services/dvo_set_password.h"

#include "core/log.h"

namespace {

constexpr int PASSWORD_PAUSE_MS = 800;
constexpr int PASSWORD_DIGIT_WAIT_MS = 20000;
constexpr int PASSWORD_CONFIRMATION_MS = 2000;   // from its start to the hang-up

const char* const NEW_PASSWORD[] = {SERVICE_SOUND("vm-newpassword.raw"), SERVICE_SOUND("vm-and_press_hash.raw"),
                                    nullptr};
const char* const REENTER = SERVICE_SOUND("vm-reenterpassword.raw");
const char* const MISMATCHED = SERVICE_SOUND("vm-mismatch.raw");
const char* const EMPTY_PASSWORD[] = {SERVICE_SOUND("ivr-invalid_value.raw"), SERVICE_SOUND("vm-newpassword.raw"),
                                      SERVICE_SOUND("vm-and_press_hash.raw"), nullptr};
const char* const CHANGED = SERVICE_SOUND("vm-passchanged.raw");

}  // namespace

DVOSetPassword::DVOSetPassword(std::string key_) : DVOAskPassword(DVO_PASSWORD), key(std::move(key_))
{
    openVoiceConnection();
}

DVOSetPassword::~DVOSetPassword()
{
    if (step != WAITING) {
        stopPlaybackIfActive();
        hangup("");
    }
}

void DVOSetPassword::processEvent(channel_event_t* event)
{
    DVOAskPassword::processEvent(event);
    LOG(LOGF_GENERAL, 6, "---> DVOSetPassword: %s, ts=%d, flags=%04x, data=%d", eventName(event->code),
        event->channel, event->flags, event->data);
    if (event->channel < 0)
        return;
    if (isPassNotice(event)) {
        step = NEW_DUE;
        armTimeout(PASSWORD_PAUSE_MS);
    } else if (event->code == EV_CALL_DISCONNECTED) {
        stopPlaybackIfActive();
        step = WAITING;
    } else if (event->code == EV_REMOTE_TONE_DETECTED && (step == NEW_ENTRY || step == REPEAT_ENTRY)) {
        char c;
        if (dvo_remote_digit(event->data, &c))
            onDigit(c);
    }
}

void DVOSetPassword::onDigit(char c)
{
    cancelTimeout();
    stopPlaybackIfActive();
    if (c != '#') {
        (step == NEW_ENTRY ? first : second) += c;
        armTimeout(PASSWORD_DIGIT_WAIT_MS);
        return;
    }
    armTimeout(PASSWORD_PAUSE_MS);
    if (step == NEW_ENTRY) {
        step = first.empty() ? EMPTY : REPEAT_DUE;
    } else if (second == first) {
        step = POSTED;
        JsonValue members;
        members[key].setString(first);
        postChange(std::move(members));
    } else {
        step = MISMATCH;
    }
}

void DVOSetPassword::onMenuTimeout()
{
    int next = -1, wait = PASSWORD_DIGIT_WAIT_MS;
    bool playing = false;
    switch (step) {
    case NEW_DUE:
        first.clear();
        playing = playPrompts(NEW_PASSWORD);
        next = NEW_ENTRY;
        break;
    case REPEAT_DUE:
        second.clear();
        playing = playPrompt(REENTER);
        next = REPEAT_ENTRY;
        break;
    case MISMATCH:
        first.clear();
        playing = playPrompt(MISMATCHED);
        next = NEW_ENTRY;
        break;
    case EMPTY:
        first.clear();
        playing = playPrompts(EMPTY_PASSWORD);
        next = NEW_ENTRY;
        break;
    case POSTED:
        playing = playPrompt(CHANGED);
        next = CONFIRMING;
        wait = PASSWORD_CONFIRMATION_MS;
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
