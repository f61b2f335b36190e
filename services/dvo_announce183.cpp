/*
 * Drives the refusal through one timer and three states. The incoming call arms 100 ms. WAITING
 * sends 183 and arms 800 ms. PLAYING starts the prompt; the prompt's end moves to PLAYED and arms
 * 800 ms. PLAYED sends the final status. A disconnect stops playback, cancels the timer and resets
 * to WAITING.
 */
#include "services/dvo_announce183.h"

#include "core/log.h"

namespace {

constexpr int EARLY_MEDIA_DELAY_MS = 100;   // INVITE to 183
constexpr int ANNOUNCE_PAUSE_MS = 800;      // 183 to the prompt, its end to the final answer

}  // namespace

DVOAnnounce183::DVOAnnounce183(std::string prompt_, int status_, std::string reason_)
    : prompt(std::move(prompt_)), status(status_), reason(std::move(reason_))
{
    openVoiceConnection();
}

DVOAnnounce183::~DVOAnnounce183()
{
    // Playback can only have started once WAITING was left.
    if (state != WAITING)
        stopPlaybackIfActive();
}

void DVOAnnounce183::refuseWithoutMedia(call_event_t& call) const
{
    call.status = status;
    call.reason = reason;
}

void DVOAnnounce183::onTimeout()
{
    switch (state) {
    case WAITING:
        state = PLAYING;
        sip_channel_ua().session_progress(activeCall.callId);
        armTimeout(ANNOUNCE_PAUSE_MS);
        break;
    case PLAYING:
        // A prompt that cannot start skips straight to the final answer.
        if (playFile(prompt.c_str(), SERVICE_PLAY_MODE, false) != 0)
            finalAnswer();
        break;
    default:
        finalAnswer();
        break;
    }
}

void DVOAnnounce183::finalAnswer()
{
    // With no call left there is nothing to answer.
    int callId = activeCall.callId;
    if (callId < 0)
        return;
    int result = sip_channel_ua().response_status(callId, status, 0, false, "", reason);
    if (result < 0)
        LOG(LOGF_GENERAL, 3, "ts %d: ua_response_status(%d, %d) error %d", timeslot, callId, status, result);
    // The channel ends after the final status, even when sending it failed.
    endAfterFinalAnswer();
}

void DVOAnnounce183::processEvent(channel_event_t* event)
{
    SIPChannel::processEvent(event);
    // Claim-protocol events need nothing beyond the base handling.
    if (event->channel < 0)
        return;
    switch (event->code) {
    case EV_INCOMING_CALL:
        armTimeout(EARLY_MEDIA_DELAY_MS);
        break;
    case EV_PLAY_FINISHED:
        // Only the prompt's end counts; a finish reported in any other state is ignored.
        if (state == PLAYING) {
            state = PLAYED;
            armTimeout(ANNOUNCE_PAUSE_MS);
        }
        break;
    case EV_CALL_DISCONNECTED:
        // Nothing more goes to a caller who has gone.
        stopPlaybackIfActive();
        cancelTimeout();
        state = WAITING;
        break;
    default:
        break;
    }
}
