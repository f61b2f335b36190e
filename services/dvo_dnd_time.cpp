/*
 * Asks for a daily do-not-disturb window as two four-key times. onKey collects the keys and picks
 * the next step. onMenuTimeout runs when the armed timeout fires and plays the prompt for that
 * step. Each finished entry arms 800 ms, so the step acts after a short pause.
 */
#include "services/dvo_dnd_time.h"

#include "services/dvo_record.h"

namespace {

constexpr int WINDOW_CONFIRMATION_MS = 3000;   // from its start to the hang-up
constexpr int WINDOW_INVALID_MS = 800;         // from the announcement to the question again

const char* const WINDOW_SET = SERVICE_SOUND("ivr-dnd_set.raw");

}  // namespace

DVODndTime::DVODndTime() : DVOMenu(DVO_DND_TIME, START_DUE) { openVoiceConnection(); }

void DVODndTime::onKey(char c)
{
    entered += c;
    // A time is taken only at its fourth key; each earlier key restarts the 20 s wait.
    if (entered.size() < 4) {
        armTimeout(KEY_WAIT_MS);
        return;
    }
    armTimeout(PAUSE_MS);
    // An invalid time keeps its keys in entered; they are cleared only when START_DUE or END_DUE
    // asks again.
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
    switch (step) {
    case START_DUE:
        entered.clear();
        prompts(DVO_PROMPTS_WINDOW_START, START_ENTRY);
        return;
    case END_DUE:
        entered.clear();
        prompts(DVO_PROMPTS_WINDOW_END, END_ENTRY);
        return;
    case POSTED:
        prompt(WINDOW_SET, CONFIRMING, WINDOW_CONFIRMATION_MS);
        return;
    case START_INVALID:
    case END_INVALID:
        // The invalid announcement returns to the DUE step of the failing time, and that step
        // clears the entry before asking again.
        prompt(DVO_PROMPT_INVALID_VALUE, step == START_INVALID ? START_DUE : END_DUE, WINDOW_INVALID_MS);
        return;
    default:   // an entry without a key for 20 s, or the confirmation's end
        hangup("");
        return;
    }
}
