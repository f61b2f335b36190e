#include "services/dvo_my_number.h"

#include "services/dvo_record.h"

namespace {

constexpr int MY_NUMBER_ANSWER_WAIT_MS = 500;
constexpr int MY_NUMBER_PAUSE_MS = 800;
const char* const YOU_ARE_NUMBER = SERVICE_SOUND("ivr-you_are_number.raw");

}  // namespace

DVOMyNumber::DVOMyNumber() { openVoiceConnection(); }

DVOMyNumber::~DVOMyNumber()
{
    if (state != 0) {
        stopPlaybackIfActive();
        hangup("");
    }
}

void DVOMyNumber::processEvent(channel_event_t* event)
{
    SIPChannel::processEvent(event);
    uint32_t flags;
    if (event->channel < 0) {
        if (state != 0 || answerTaken || !dvo_flags_answer(event, id(), &flags))
            return;
        answerTaken = true;
        cancelTimeout();
        if (!(flags & DVO_OWN_NUMBER)) {
            hangup("");
            return;
        }
        state = 1;
        answer();
        armTimeout(MY_NUMBER_PAUSE_MS);
        return;
    }
    switch (event->code) {
    case EV_INCOMING_CALL:
        digits.start(activeCall.callerNumber.get());
        armTimeout(MY_NUMBER_ANSWER_WAIT_MS);
        dvo_ask_flags(id(), activeCall.callerAddress.get());
        break;
    case EV_PLAY_FINISHED:
        speakNext();
        break;
    case EV_CALL_DISCONNECTED:
        stopPlaybackIfActive();
        state = 0;
        break;
    default:
        break;
    }
}

void DVOMyNumber::onTimeout()
{
    if (state != 1) {
        hangup("");   // nobody answered for the subscriber
        return;
    }
    // Without the prompt the number is still spoken.
    if (playFile(YOU_ARE_NUMBER, SERVICE_PLAY_MODE, false) != 0)
        speakNext();
}

void DVOMyNumber::speakNext()
{
    std::string file = digits.next();
    if (file.empty() || playFile(file.c_str(), SERVICE_PLAY_MODE, false) != 0)
        hangup("");
}
