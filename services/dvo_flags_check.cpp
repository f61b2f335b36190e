#include "services/dvo_flags_check.h"

#include "services/dvo_record.h"

namespace {

constexpr int FLAGS_ANSWER_WAIT_MS = 500;
constexpr int FLAGS_PAUSE_MS = 800;

// Posts {"sender": id, "getFlags": true} for the caller (the subscriber key
// is the caller address without a leading "sip:").
void dvo_ask_flags(int id, const std::string& callerAddress)
{
    JsonValue question;
    question["sender"] = json_int(id);
    question["getFlags"] = json_bool(true);
    postChannelEvent(new DVOEvent_t(dvo_subscriber_key(callerAddress), std::move(question)));
}

// The flag word the owner wrote into an offered question of channel id;
// false when the event is no such answer (another sender, not answered).
bool dvo_flags_answer(const channel_event_t* event, int id, uint32_t* flags)
{
    auto* record = dynamic_cast<const DVOEvent_t*>(event);
    if (!record || event->channel >= 0 || event->code != EV_DVO)
        return false;
    const JsonValue* sender = record->value.find("sender");
    const JsonValue* word = record->value.find("getFlags");
    if (!sender || sender->kind != JSON_INTEGER || sender->integer != id || !word || word->kind != JSON_INTEGER)
        return false;
    *flags = static_cast<uint32_t>(word->integer);
    return true;
}

}  // namespace

DVOFlagsCheck::DVOFlagsCheck(uint32_t serviceBit_) : serviceBit(serviceBit_) {}

DVOFlagsCheck::~DVOFlagsCheck()
{
    if (state != 0) {
        stopPlaybackIfActive();
        hangup("");
    }
}

void DVOFlagsCheck::processEvent(channel_event_t* event)
{
    SIPChannel::processEvent(event);
    uint32_t flags;
    if (event->channel < 0) {
        if (state != 0 || answerTaken || !dvo_flags_answer(event, id(), &flags))
            return;
        answerTaken = true;
        cancelTimeout();
        if (!(flags & serviceBit)) {
            hangup("");
            return;
        }
        state = 1;
        onGranted();
        answer();
        armTimeout(FLAGS_PAUSE_MS);
        return;
    }
    switch (event->code) {
    case EV_INCOMING_CALL:
        onCallCame();
        armTimeout(FLAGS_ANSWER_WAIT_MS);
        dvo_ask_flags(id(), activeCall.callerAddress.get());
        break;
    case EV_PLAY_FINISHED: onPlayFinished(); break;
    case EV_CALL_DISCONNECTED:
        stopPlaybackIfActive();
        state = 0;
        break;
    default:
        break;
    }
}

void DVOFlagsCheck::onTimeout()
{
    if (state == 1)
        onAnnouncementDue();
    else
        hangup("");   // nobody answered for the subscriber
}
