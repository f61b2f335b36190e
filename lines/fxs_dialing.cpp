// The FXS line's outgoing half: digits by DTMF and by pulses, the dial plan,
// the checks when dialling ends (barring, blocked numbers, the service
// password in front of long-distance numbers), the call and its progress,
// and the state timer "timeout".
#include "channel/channel_tones.h"
#include "core/log.h"
#include "lines/fxs_channel.h"
#include "services/dvo_record.h"
#include "services/global_settings.h"
#include "ua/ua_events.h"

namespace {

// Time allowed for each password digit and for the prompts; when it expires in PASSWORD,
// cb_timeout gives busy tone.
constexpr int PASSWORD_DIGIT_MS = 20000;

constexpr const char* NO_MONEY_PROMPT = "/usr/share/linegw/sounds/ivr-no_money.raw";
constexpr const char* INVALID_PASSWORD_PROMPT = "/usr/share/linegw/sounds/vm-invalidpassword.raw";
constexpr const char* CONNECTING_PROMPT = "/usr/share/linegw/sounds/ivr-hold_connect_call.raw";
// Played in order by playFileList, which stops at the nullptr entry.
const char* const password_prompts[] = {
    "/usr/share/linegw/sounds/vm-enterpassword.raw",
    "/usr/share/linegw/sounds/vm-and_press_hash.raw",
    nullptr,
};

}  // namespace

void FXSChannel::onDigit(channel_event_t* event)
{
    char c = msp_dtmf_char(event->data);
    if (!c)
        return;
    // While a flash hold waits for a command, the digit is only stored; onTone runs onFlashCommand
    // when the digit ends.
    if ((channelFlags & FLAG_FLASH_COMMANDS) && holdByFlash) {
        commandDigit = c;
        return;
    }
    // Each password digit stops the prompt and restarts the timer. '#' decides: a right password
    // goes to PASSWORD_RIGHT at once, and onDigitEnd continues when the '#' ends. A wrong one
    // empties the buffer so the next try starts fresh.
    if (state == PASSWORD) {
        stopPlaybackIfActive();
        timeout.cancel();
        if (c == '#') {
            if (enteredPassword == pass) {
                enter(PASSWORD_RIGHT);
                return;
            }
            enter(PASSWORD_WRONG);
            enteredPassword.clear();
        } else {
            enteredPassword += c;
        }
        armTimeout(PASSWORD_DIGIT_MS);
        return;
    }
    // The first digit after a dial tone (the second one too) stops the tone and falls through into
    // DIALING.
    if (state == DIALTONE) {
        stopTone(0);
        enter(DIALING);
    }
    if (state != DIALING)
        return;
    // The timer restarts with every digit. If it expires in DIALING, cb_timeout calls
    // finishDialing, so a number the plan never calls complete is dialled after dialingMs of
    // silence.
    timeout.cancel();
    dialled += c;
    if (isNumberComplete()) {
        finishDialing();
        return;
    }
    // Example: with mgPrefix "8" and the flag set, dialling "8" brings the dial tone back. dialled
    // keeps the "8", and the next digit is appended to it.
    if ((channelFlags & FLAG_SECOND_DIAL_TONE) && dialled == mgPrefix) {
        enter(DIALTONE);
        tone(MSP_TONE_DIAL);
    }
    armTimeout(dialingMs);
}

bool FXSChannel::isNumberComplete() { return dialPlan.numberComplete(dialled, maxDigits); }

void FXSChannel::finishDialing()
{
    // Under outgoing barring, only numbers that match blex (or defaultBlex when blex is empty)
    // pass. The rest hear the prompt in DIALING, and onPlayFinished turns that into busy tone. If
    // the prompt cannot play, busy tone comes at once.
    if (blout.get()) {
        const std::string& pattern = blex.empty() ? defaultBlex : blex;
        if (pattern.empty() || !PcreRe(pattern).PartialMatch(dialled)) {
            enter(DIALING);
            if (playFile(NO_MONEY_PROMPT, LINE_PLAY_MODE, false) != 0)
                enterBusy(MSP_TONE_BUSY);
            return;
        }
    }
    if (!blockText.empty() && blockPattern.PartialMatch(dialled)) {
        enterBusy(MSP_TONE_CONGESTION);
        return;
    }
    // Example: with mgPrefix "8", "84951234567" needs the password first, but "1234" is dialled
    // directly.
    if ((dvoEn & DVO_PASSWORD) && !pass.empty() && !mgPrefix.empty() &&
        dialled.compare(0, mgPrefix.size(), mgPrefix) == 0) {
        enter(PASSWORD);
        enteredPassword.clear();
        if (playFileList(password_prompts, LINE_PLAY_MODE, false) != 0)
            hangup("");
        armTimeout(PASSWORD_DIGIT_MS);
        return;
    }
    dialOut();
}

void FXSChannel::dialOut()
{
    LOG(LOGF_GENERAL, 6, "ts %d: dialing %s", timeslot, dialled.c_str());
    // A number containing '@' is taken as a SIP address as dialled. Any other number goes through
    // calleeUri.
    std::string to = dialled.find('@') == std::string::npos ? calleeUri(dialled) : "sip:" + dialled;
    enter(CALLING);
    int callId = sip_channel_ua().dial_out(transport, to, getLocalIdentity(), proxyRoute(), timeslot, codecs, nullptr);
    // A password timer armed by finishDialing may still be pending. If it fired in CALLING,
    // cb_timeout would hang up the new call.
    timeout.cancel();
    if (callId < 0) {
        LOG(LOGF_GENERAL, 3, "ua_dial_out() error");
        enterBusy(MSP_TONE_BUSY);
        return;
    }
    activeCall.callId = callId;
    activeCall.outgoing = true;
    activeCall.startTime = time(nullptr);
    activeCall.callerNumber.set(uri);
    activeCall.calleeNumber.set(to);
    // Answer time-out: on expiry in CALLING, cb_timeout hangs up and gives busy tone.
    if (callSeconds > 0)
        armTimeout(callSeconds * 1000);
}

// ---- the call's progress ----

void FXSChannel::onRemoteRinging(channel_event_t* event)
{
    if (event->data != activeCall.callId || activeCall.callId < 0 || (state != CONNECTED && state != CALLING))
        return;
    // With the stream running, the far end's early media is heard, so the local tone stops.
    // Otherwise ringback plays only for a 180.
    if (streamRunning) {
        stopTone(0);   // early media
        return;
    }
    auto* ringing = dynamic_cast<ringing_event_t*>(event);
    if (ringing && ringing->status == 180)
        tone(MSP_TONE_RINGBACK);
}

void FXSChannel::onOutgoingAnswered()
{
    timeout.cancel();
    stopTone(0);
    enter(CONNECTED);
    if (waitingCall())
        tone(MSP_TONE_CALL_WAITING, true);
}

void FXSChannel::onFarEndCleared()
{
    timeout.cancel();
    stopStream();
    enterBusy(MSP_TONE_BUSY);
}

void FXSChannel::onDigitEnd()
{
    if (state == PASSWORD_RIGHT) {
        // dialOut runs from onPlayFinished once the prompt ends, or right away if the prompt
        // cannot play.
        if (playFile(CONNECTING_PROMPT, LINE_PLAY_MODE, false) != 0)
            dialOut();
    } else if (state == PASSWORD_WRONG) {
        // Goes back to collecting digits. The timer armed by onDigit for the '#' keeps running.
        enter(PASSWORD);
        if (playFile(INVALID_PASSWORD_PROMPT, LINE_PLAY_MODE, false) != 0)
            hangup("");
    }
}

void FXSChannel::onPlayFinished(channel_event_t* event)
{
    // The base runs first, so its own playback handling is done before the state decides what
    // follows.
    SIPChannel::processEvent(event);
    if (state == PASSWORD_RIGHT)
        dialOut();
    // The barring announcement has ended.
    if (state == DIALING)
        enterBusy(MSP_TONE_BUSY);
}

void FXSChannel::cb_timeout()
{
    switch (state) {
    case DIALING:
        finishDialing();
        break;
    case BUSY:
        // The line stays BUSY after the tone stops, until the phone goes on-hook.
        stopTone(0);
        releaseConnection();   // Busy until the phone goes on-hook
        break;
    case IDLE:
        releaseConnection();
        break;
    case CALLING: {
        int result = sip_channel_ua().hangup(activeCall.callId, "");
        if (result < 0)
            LOG(LOGF_GENERAL, 3, "ts %d: ua_hangup() error %d", timeslot, result);
        enterBusy(MSP_TONE_BUSY);
        break;
    }
    case DIALTONE:
    case PASSWORD:
        enterBusy(MSP_TONE_BUSY);
        break;
    default:
        LOG(LOGF_GENERAL, 3, "ts %d: FXSChannel::cb_timeout(): unexpected timeout callback in state %s", timeslot,
            getStateName());
        break;
    }
}
