/*
 * Asks for a new password twice. onKey collects the keys of the current entry into first or second
 * and decides on "#". onMenuTimeout plays the prompt for the resulting step 800 ms later. The
 * trace name logs every event this menu is given.
 */
#include "services/dvo_set_password.h"

namespace {

constexpr int PASSWORD_CONFIRMATION_MS = 2000;   // from its start to the hang-up

const char* const NEW_PASSWORD[] = {SERVICE_SOUND("vm-newpassword.raw"), SERVICE_SOUND("vm-and_press_hash.raw"),
                                    nullptr};
const char* const REENTER = SERVICE_SOUND("vm-reenterpassword.raw");
const char* const MISMATCHED = SERVICE_SOUND("vm-mismatch.raw");
const char* const EMPTY_PASSWORD[] = {SERVICE_SOUND("ivr-invalid_value.raw"), SERVICE_SOUND("vm-newpassword.raw"),
                                      SERVICE_SOUND("vm-and_press_hash.raw"), nullptr};
const char* const CHANGED = SERVICE_SOUND("vm-passchanged.raw");

}  // namespace

DVOSetPassword::DVOSetPassword(std::string key_)
    : DVOMenu(DVO_PASSWORD, NEW_DUE, "DVOSetPassword"), key(std::move(key_))
{
    openVoiceConnection();
}

void DVOSetPassword::onKey(char c)
{
    // Every key but "#" is part of the password: it goes into first during the new entry and into
    // second during the repeat.
    if (c != '#') {
        (step == NEW_ENTRY ? first : second) += c;
        armTimeout(KEY_WAIT_MS);
        return;
    }
    armTimeout(PAUSE_MS);
    // An empty first entry leads to EMPTY; the repeat is asked only after a non-empty one.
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
    switch (step) {
    case NEW_DUE:
        first.clear();
        prompts(NEW_PASSWORD, NEW_ENTRY);
        return;
    case REPEAT_DUE:
        // Cleared here, so a repeat after a mismatch starts fresh.
        second.clear();
        prompt(REENTER, REPEAT_ENTRY);
        return;
    case MISMATCH:
        // Only first is cleared here; second is cleared when the repeat is asked again.
        first.clear();
        prompt(MISMATCHED, NEW_ENTRY);
        return;
    case EMPTY:
        first.clear();
        prompts(EMPTY_PASSWORD, NEW_ENTRY);
        return;
    case POSTED:
        prompt(CHANGED, CONFIRMING, PASSWORD_CONFIRMATION_MS);
        return;
    default:   // an entry without a key for 20 s, or the confirmation's end
        hangup("");
        return;
    }
}
