/*
 * Implements the question, password and hand-over steps that each settings menu runs first. An
 * incoming call arms 500 ms and posts a question record. The owner's answer, matched by sender id,
 * sets the password and chooses between release (a service bit missing), a direct pass (no
 * password protection) or the password dialogue. The timer then drives answering, prompting, the
 * 20 s digit wait and release, until pass() posts the passOK notice. From then on every timeout
 * goes to the subclass's onMenuTimeout.
 */
#include "services/dvo_ask_password.h"

#include <cstdlib>

#include "channel/channel_tones.h"
#include "services/dvo_record.h"

namespace {

constexpr int ASK_ANSWER_WAIT_MS = 500;      // the owner's answers, then the answer or the release
constexpr int ASK_PAUSE_MS = 800;
constexpr int ASK_DIGIT_WAIT_MS = 20000;

const char* const ENTER_PASSWORD[] = {SERVICE_SOUND("vm-enterpassword.raw"), SERVICE_SOUND("vm-and_press_hash.raw"),
                                      nullptr};
const char* const INVALID_PASSWORD = SERVICE_SOUND("vm-invalidpassword.raw");

}  // namespace

bool dvo_remote_digit(int data, char* c)
{
    // Data 0x0C00 has high byte 12, so d is 11 and gives "#"; a zero high byte gives -1 and is
    // refused.
    int d = (data >> 8) - 1;
    if (d < 0 || d > 15)
        return false;
    *c = msp_dtmf_char(d);
    return true;
}

bool dvo_time_valid(const std::string& hhmm)
{
    if (hhmm.empty())
        return false;
    char* end = nullptr;
    long value = strtol(hhmm.c_str(), &end, 10);
    // strtol must consume the whole string: 2359 passes as 23:59, 2360 fails on the minutes, 12a
    // fails on the trailing character, and 930 passes as 9:30.
    return *end == '\0' && value >= 0 && value / 100 <= 23 && value % 100 <= 59;
}

DVOAskPassword::DVOAskPassword(uint32_t serviceBit_) : serviceBit(serviceBit_) {}

DVOAskPassword::~DVOAskPassword()
{
    if (passwordStep != WAITING)
        stopPlaybackIfActive();
}

bool DVOAskPassword::isPassNotice(const channel_event_t* event)
{
    auto* notice = dynamic_cast<const DVOEvent_t*>(event);
    // Only an event addressed to a channel counts; the owner's answers come with channel < 0.
    if (!notice || event->channel < 0)
        return false;
    const JsonValue* ok = notice->value.find("passOK");
    return ok && ok->kind == JSON_BOOL && ok->boolean;
}

void DVOAskPassword::processEvent(channel_event_t* event)
{
    SIPChannel::processEvent(event);
    if (passed)
        return;
    if (event->channel < 0) {
        // Answers count only while WAITING. One arriving after the 500 ms timer has fired is
        // ignored, and the call then goes on with no check and no password.
        if (event->code == EV_DVO && passwordStep == WAITING)
            if (auto* record = dynamic_cast<DVOEvent_t*>(event))
                onAnswers(record->value);
        return;
    }
    switch (event->code) {
    case EV_INCOMING_CALL: {
        armTimeout(ASK_ANSWER_WAIT_MS);
        JsonValue question;
        question["sender"] = json_int(id());
        question["getPassword"] = json_bool(true);
        // Flags are asked for only when a service bit must be checked. Without them onAnswers
        // returns before deciding, and only the password decides.
        if (serviceBit != DVO_NO_CHECK)
            question["getFlags"] = json_bool(true);
        postChannelEvent(new DVOEvent_t(dvo_subscriber_key(activeCall.callerAddress.get()), std::move(question)));
        break;
    }
    case EV_REMOTE_TONE_DETECTED: {
        char c;
        if (passwordStep == ENTERING && dvo_remote_digit(event->data, &c))
            onDigit(c);
        break;
    }
    default:
        break;
    }
}

void DVOAskPassword::onAnswers(const JsonValue& record)
{
    const JsonValue* sender = record.find("sender");
    // Answers to another channel's question are skipped by their sender id.
    if (!sender || sender->kind != JSON_INTEGER || sender->integer != id())
        return;
    const JsonValue* pass = record.find("getPassword");
    if (pass && pass->kind == JSON_STRING)
        password = pass->text;
    const JsonValue* flags = record.find("getFlags");
    if (!flags || flags->kind != JSON_INTEGER)
        return;
    uint32_t word = static_cast<uint32_t>(flags->integer);
    // A required bit missing from the word makes the step ENTERING, so the 500 ms timer reaches
    // the default branch and releases the call unanswered.
    if (serviceBit & ~word)
        passwordStep = ENTERING;   // without the service: the wait ends in the release
    else if (!(word & DVO_PASSWORD))
        passed = true;
}

void DVOAskPassword::onDigit(char c)
{
    cancelTimeout();
    stopPlaybackIfActive();
    if (c != '#') {
        entered += c;
        // Each digit restarts the 20 s wait; 20 s without a key reaches the default branch of
        // onTimeout and releases the call.
        armTimeout(ASK_DIGIT_WAIT_MS);
        return;
    }
    if (entered == password) {
        pass();
        return;
    }
    // After 800 ms the WRONG branch plays the invalid-password prompt and asks again; the entry
    // starts over.
    armTimeout(ASK_PAUSE_MS);
    passwordStep = WRONG;
    entered.clear();
}

void DVOAskPassword::onTimeout()
{
    // After the notice, every timeout belongs to the menu.
    if (noticePosted) {
        onMenuTimeout();
        return;
    }
    switch (passwordStep) {
    case WAITING:
        passwordStep = ANSWERED;
        answer();
        // With protection on and a password set, the prompt comes after 800 ms; otherwise the
        // channel passes at once.
        if (!passed && !password.empty())
            armTimeout(ASK_PAUSE_MS);
        else
            pass();
        break;
    case ANSWERED:
    case WRONG: {
        bool playing = passwordStep == ANSWERED ? playPrompts(ENTER_PASSWORD) : playPrompt(INVALID_PASSWORD);
        passwordStep = ENTERING;
        // When the prompt cannot start, play has already hung up, so no timer is armed.
        if (playing)
            armTimeout(ASK_DIGIT_WAIT_MS);
        break;
    }
    default:
        // ENTERING ends here: the call is released, either as a refusal or after 20 s without a
        // key.
        if (!passed)
            hangup("");
        break;
    }
}

void DVOAskPassword::pass()
{
    passed = true;
    noticePosted = true;
    JsonValue notice;
    notice["passOK"] = json_bool(true);
    // The notice is posted to the channel itself with its own id, which is what isPassNotice looks
    // for.
    auto* event = new DVOEvent_t("", std::move(notice));
    event->channel = id();
    postEvent(id(), event);
}

void DVOAskPassword::postChange(JsonValue members)
{
    postChannelEvent(dvo_change_record(activeCall.callerAddress.get(), std::move(members)));
}

bool DVOAskPassword::playPrompt(const char* path)
{
    if (playFile(path, SERVICE_PLAY_MODE, false) == 0)
        return true;
    hangup("");
    return false;
}

bool DVOAskPassword::playPrompts(const char* const* paths)
{
    if (playFileList(paths, SERVICE_PLAY_MODE, false) == 0)
        return true;
    hangup("");
    return false;
}
