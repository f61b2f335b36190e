// Automatic number identification of the 1IND channel. A call from the
// trunk asks the far exchange for the caller with a long pulse and 500 Hz,
// then collects the 2-of-6 MF packet it repeats: "b", the category, the
// seven digits of the number last first, "c" standing for a repeated
// digit. A call from SIP sends that packet on the tone engine when the far
// exchange asks.
#include "core/log.h"
#include "trunks/cas/cas_connection.h"
#include "trunks/cas/ind_channel.h"
#include "ua/ua_events.h"

namespace {

constexpr int IND_AON_DETECTION_MASK = 4;   // the 2-of-6 signals
constexpr int IND_AON_REQUEST_PULSE_MS = 88;
constexpr int IND_AON_REQUEST_FREQ = 500;
constexpr int IND_AON_REQUEST_LEVEL = 102;
constexpr int IND_AON_REQUEST_ON_MS = 500;
constexpr int IND_AON_REQUEST_OFF_MS = 100;
constexpr int IND_AON_SIGNAL_WAIT_MS = 100;
constexpr int IND_AON_SENT_ANSWER_MS = 500;
constexpr int IND_AON_SEND_FAILED_MS = 500;

}  // namespace

// ---- a call from the trunk: asking for the caller ----

void INDChannel::requestAON()
{
    requestsLeft--;
    enter(AONREQUEST);
    aon.clear();
    enableSignalDetection(IND_AON_DETECTION_MASK);
    sendLineSignal(IND_AON_REQUEST_PULSE_MS, 0);
    send_TONEGEN(0, IND_AON_REQUEST_ON_MS, IND_AON_REQUEST_OFF_MS, IND_AON_REQUEST_FREQ, IND_AON_REQUEST_LEVEL, 0, 0);
}

void INDChannel::onAonSignal(channel_event_t* event)
{
    auto* signal = dynamic_cast<Timestamped_event_t*>(event);
    if (!signal || event->data < 0 || event->data > 15)
        return;   // no 2-of-6 signal: the wait goes on
    mainTimer.cancel();
    if (aon.add(event->data, signal->timestamp)) {
        armMain("_aon_timeout", IND_AON_SIGNAL_WAIT_MS);
        return;
    }
    enter(AONREQUESTED);
    onTimer();
}

void INDChannel::decodeAon()
{
    std::string number, category;
    aon_decode(aon.raw, &number, &category);
    if (!number.empty())
        activeCall.cpc = category;
    LOG(LOGF_GENERAL, 6, "--> ts=%d: raw AON=%s, decoded=%s, cpc=%s", timeslot, aon.raw.c_str(), number.c_str(),
        category.c_str());
    if (cidReplace.inForce() && !cidReplace.rewrite().empty())
        cidReplace.apply(number);
    if (number.empty()) {
        // Asked again while requests are left, else called without a number.
        enter(NUMRECV);
        onTimer();
        return;
    }
    activeCall.callerNumber.set(number);
    dialOut();
}

// ---- a call from SIP: sending the caller ----

void INDChannel::sendAon()
{
    mainTimer.cancel();
    applyToneControl(0);
    std::string number = aon_number(activeCall.callerNumber.get(), aonTemplate);
    if (sendAON(number, aon_category(activeCall.cpc, defCategory)) == 0)
        return;
    // The tone engine will not report an end: back to voice, where a
    // hang-up is not held back.
    if (aonGoingOut())
        createConnection(MSP_CONN_VOICE, true);
    if (!sipAnswered)
        armMain("_timeout6", IND_AON_SEND_FAILED_MS);
    sendLineSignal(0, LINE_SIGNAL_FOLLOW);
}

void INDChannel::onAonSent()
{
    if (!sipAnswered && state == ANSWERED) {
        aonSent = true;
        setA(false);
        sendLineSignal(0, LINE_SIGNAL_FOLLOW);
        mainTimer.cancel();
        if (channelFlags & FLAG_ALT_TIMING) {
            armMain("_timeout1", IND_AON_SENT_ANSWER_MS);
        } else {
            // The empty dialString gives Dialed (183); the next long pulse
            // is the answer.
            enter(DIALING);
            armMain("_timeout7", interdig);
        }
    }
    // What the far end signalled meanwhile, as if it came now: its answer
    // connects the caller.
    std::vector<uint32_t> held;
    held.swap(heldSignals);
    for (uint32_t length : held)
        onSignal(length);
    if (hangupDeferred) {
        hangupDeferred = false;
        raiseEvent(new disconnect_event_t(timeslot, activeCall.callId));
    }
}
