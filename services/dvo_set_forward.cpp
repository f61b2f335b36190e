/*
 * Gathers the forwarding target and, by mode, a time window or a delay. onKey collects the keys
 * and chooses the next step, and set posts the final value. onMenuTimeout plays the prompt for the
 * step when the armed timeout fires. A finished entry arms 800 ms so its step acts after a pause.
 */
#include "services/dvo_set_forward.h"

namespace {

constexpr int FORWARD_CONFIRMATION_MS = 3000;   // from its start to the hang-up
constexpr int FORWARD_INVALID_MS = 2000;        // from the announcement to the question again

const char* const ENTER_NUMBER = SERVICE_SOUND("ivr-enter_ext.raw");
const char* const NUMBER_AGAIN[] = {SERVICE_SOUND("vm-fail_auth.raw"), SERVICE_SOUND("ivr-enter_ext.raw"), nullptr};
const char* const ENTER_DELAY[] = {SERVICE_SOUND("ivr-enter_timeout.raw"), SERVICE_SOUND("vm-and_press_hash.raw"),
                                   nullptr};
const char* const FORWARDING_SET = SERVICE_SOUND("ivr-call_forwarding_has_been_set.raw");

}  // namespace

// Mode bits: 1 selects the window and 2 the delay; with both, onKey takes the window, since it is
// checked first.
DVOSetForward::DVOSetForward(std::string key_, int mode, uint32_t serviceBit)
    : DVOMenu(serviceBit, NUMBER_DUE), key(std::move(key_)), timeWindow(mode & 1), delay(mode & 2)
{
    openVoiceConnection();
}

void DVOSetForward::set(const std::string& value)
{
    JsonValue members;
    members[key].setString(value);
    postChange(std::move(members));
}

void DVOSetForward::onKey(char c)
{
    // The number ends with "#" and is kept in number; entered is cleared for the next entry.
    if (c == '#' && step == NUMBER_ENTRY) {
        number = entered;
        entered.clear();
        armTimeout(PAUSE_MS);
        if (number.empty()) {
            // An empty number is announced and asked again through EMPTY_NUMBER.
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
        // The delay follows the number after ":": "5551234#" then "20#" posts "5551234:20".
        step = POSTED;
        set(number + ":" + entered);
        armTimeout(PAUSE_MS);
        return;
    }
    // Inside a time "#" is one of its four characters.
    entered += c;
    // Number and delay entries run until "#", so only a time step acts on its fourth key.
    if ((step != START_ENTRY && step != END_ENTRY) || entered.size() < 4) {
        armTimeout(KEY_WAIT_MS);
        return;
    }
    armTimeout(PAUSE_MS);
    // A valid window follows the number: "5551234", "0800", "1800" posts "5551234:0800-1800".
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
    switch (step) {
    case NUMBER_DUE:
        entered.clear();
        prompt(ENTER_NUMBER, NUMBER_ENTRY);
        return;
    case EMPTY_NUMBER:
        // entered was already cleared at the "#", so the new number starts empty.
        prompts(NUMBER_AGAIN, NUMBER_ENTRY);
        return;
    case START_DUE:
        entered.clear();
        prompts(DVO_PROMPTS_WINDOW_START, START_ENTRY);
        return;
    case END_DUE:
        entered.clear();
        prompts(DVO_PROMPTS_WINDOW_END, END_ENTRY);
        return;
    case DELAY_DUE:
        prompts(ENTER_DELAY, DELAY_ENTRY);
        return;
    case POSTED:
        prompt(FORWARDING_SET, CONFIRMING, FORWARD_CONFIRMATION_MS);
        return;
    case START_INVALID:
    case END_INVALID:
        // After 2 s the question for the failing time comes back and clears the entry.
        prompt(DVO_PROMPT_INVALID_VALUE, step == START_INVALID ? START_DUE : END_DUE, FORWARD_INVALID_MS);
        return;
    default:   // an entry without a key for 20 s, or the confirmation's end
        hangup("");
        return;
    }
}
