#include "services/dvo_set_forward.h"

namespace {

constexpr int FORWARD_PAUSE_MS = 800;
constexpr int FORWARD_DIGIT_WAIT_MS = 20000;
constexpr int FORWARD_CONFIRMATION_MS = 3000;   // from its start to the hang-up
constexpr int FORWARD_INVALID_MS = 2000;        // from the announcement to the question again

const char* const ENTER_NUMBER = SERVICE_SOUND("ivr-enter_ext.raw");
const char* const NUMBER_AGAIN[] = {SERVICE_SOUND("vm-fail_auth.raw"), SERVICE_SOUND("ivr-enter_ext.raw"), nullptr};
const char* const FORWARD_ENTER_START[] = {SERVICE_SOUND("ivr-enter_time.raw"), SERVICE_SOUND("ivr-start.raw"),
                                   SERVICE_SOUND("ivr-service.raw"), nullptr};
const char* const FORWARD_ENTER_END[] = {SERVICE_SOUND("ivr-enter_time.raw"), SERVICE_SOUND("ivr-end.raw"),
                                 SERVICE_SOUND("ivr-service.raw"), nullptr};
const char* const ENTER_DELAY[] = {SERVICE_SOUND("ivr-enter_timeout.raw"), SERVICE_SOUND("vm-and_press_hash.raw"),
                                   nullptr};
const char* const FORWARDING_SET = SERVICE_SOUND("ivr-call_forwarding_has_been_set.raw");
const char* const FORWARD_INVALID_VALUE = SERVICE_SOUND("ivr-invalid_value.raw");

}  // namespace

DVOSetForward::DVOSetForward(std::string key_, int mode, uint32_t serviceBit)
    : DVOAskPassword(serviceBit), key(std::move(key_)), timeWindow(mode & 1), delay(mode & 2)
{
    openVoiceConnection();
}

DVOSetForward::~DVOSetForward()
{
    if (step != WAITING) {
        stopPlaybackIfActive();
        hangup("");
    }
}

void DVOSetForward::processEvent(channel_event_t* event)
{
    DVOAskPassword::processEvent(event);
    if (event->channel < 0)
        return;
    if (isPassNotice(event)) {
        step = NUMBER_DUE;
        armTimeout(FORWARD_PAUSE_MS);
    } else if (event->code == EV_CALL_DISCONNECTED) {
        stopPlaybackIfActive();
        step = WAITING;
    } else if (event->code == EV_REMOTE_TONE_DETECTED &&
               (step == NUMBER_ENTRY || step == START_ENTRY || step == END_ENTRY || step == DELAY_ENTRY)) {
        char c;
        if (dvo_remote_digit(event->data, &c))
            onDigit(c);
    }
}

void DVOSetForward::set(const std::string& value)
{
    JsonValue members;
    members[key].setString(value);
    postChange(std::move(members));
}

void DVOSetForward::onDigit(char c)
{
    cancelTimeout();
    stopPlaybackIfActive();
    if (c == '#' && step == NUMBER_ENTRY) {
        number = entered;
        entered.clear();
        armTimeout(FORWARD_PAUSE_MS);
        if (number.empty()) {
            step = EMPTY_NUMBER;
        } else if (timeWindow) {
            step = START_DUE;
        } else if (delay) {
            step = DELAY_DUE;
        } else {
            step = POSTED;
            set(number);
        }
        return;
    }
    if (c == '#' && step == DELAY_ENTRY) {
        step = POSTED;
        set(number + ":" + entered);
        armTimeout(FORWARD_PAUSE_MS);
        return;
    }
    // Inside a time "#" is one of its four characters.
    entered += c;
    if ((step != START_ENTRY && step != END_ENTRY) || entered.size() < 4) {
        armTimeout(FORWARD_DIGIT_WAIT_MS);
        return;
    }
    armTimeout(FORWARD_PAUSE_MS);
    if (!dvo_time_valid(entered)) {
        step = step == START_ENTRY ? START_INVALID : END_INVALID;
    } else if (step == START_ENTRY) {
        startTime = entered;
        entered.clear();
        step = END_DUE;
    } else {
        set(number + ":" + startTime + "-" + entered);
        step = POSTED;
    }
}

void DVOSetForward::onMenuTimeout()
{
    int next = -1, wait = FORWARD_DIGIT_WAIT_MS;
    bool playing = false;
    switch (step) {
    case NUMBER_DUE:
        entered.clear();
        playing = playPrompt(ENTER_NUMBER);
        next = NUMBER_ENTRY;
        break;
    case EMPTY_NUMBER:
        playing = playPrompts(NUMBER_AGAIN);
        next = NUMBER_ENTRY;
        break;
    case START_DUE:
        entered.clear();
        playing = playPrompts(FORWARD_ENTER_START);
        next = START_ENTRY;
        break;
    case END_DUE:
        entered.clear();
        playing = playPrompts(FORWARD_ENTER_END);
        next = END_ENTRY;
        break;
    case DELAY_DUE:
        playing = playPrompts(ENTER_DELAY);
        next = DELAY_ENTRY;
        break;
    case POSTED:
        playing = playPrompt(FORWARDING_SET);
        next = CONFIRMING;
        wait = FORWARD_CONFIRMATION_MS;
        break;
    case START_INVALID:
    case END_INVALID:
        playing = playPrompt(FORWARD_INVALID_VALUE);
        next = step == START_INVALID ? START_DUE : END_DUE;
        wait = FORWARD_INVALID_MS;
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
