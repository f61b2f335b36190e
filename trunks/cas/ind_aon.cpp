// Automatic number identification of the 1IND channel. A call from the
// trunk asks the far exchange for the caller with a long pulse and 500 Hz,
// then collects the 2-of-6 MF packet it repeats: "b", the category, the
// seven digits of the number last first, "c" standing for a repeated
// digit. A call from SIP sends that packet on the tone engine when the far
// exchange asks.
#include <cctype>

#include "channel/channel_tones.h"
#include "core/log.h"
#include "trunks/cas/cas_connection.h"
#include "trunks/cas/ind_channel.h"
#include "trunks/cas/trunk_call.h"
#include "ua/ua_events.h"

namespace {

constexpr int IND_AON_DETECTION_MASK = 4;   // the 2-of-6 signals
constexpr int IND_AON_REQUEST_PULSE_MS = 88;
constexpr int IND_AON_REQUEST_FREQ = 500;
constexpr int IND_AON_REQUEST_LEVEL = 102;
constexpr int IND_AON_REQUEST_ON_MS = 500;
constexpr int IND_AON_REQUEST_OFF_MS = 100;
constexpr uint32_t IND_AON_GAP_TICKS = 480;      // 60 ms without a signal
constexpr uint32_t IND_AON_WINDOW_TICKS = 9000;  // collection after the first signal
constexpr int IND_AON_SIGNAL_WAIT_MS = 100;
constexpr int IND_AON_SENT_ANSWER_MS = 500;
constexpr int IND_AON_SEND_FAILED_MS = 500;
constexpr int IND_AON_DIGITS = 7;
constexpr size_t IND_AON_PERIOD = 9;             // "b", category, seven digits

// What a character of the packet stands for: "c" for the one after it.
char ind_aon_value(const std::string& raw, size_t i)
{
    return raw[i] == 'c' && i + 1 < raw.size() ? raw[i + 1] : raw[i];
}

}  // namespace

bool ind_aon_decode(const std::string& raw, std::string* number, std::string* category)
{
    number->clear();
    category->clear();
    // The first character may be the tail of a signal caught late: never used.
    if (raw.size() < IND_AON_PERIOD + 2)
        return false;
    size_t lastB = 0;
    bool anyB = false;
    for (size_t i = 1; i < raw.size(); i++) {
        if (raw[i] == 'b') {
            if (anyB && i - lastB <= IND_AON_PERIOD - 1)
                return false;
            lastB = i;
            anyB = true;
            continue;
        }
        if (i >= 2 && raw[i] == raw[i - 1])
            return false;
        // The window closed just after a repetition code: like a first
        // signal caught late, the cut tail is never used.
        if (raw[i] == 'c' && i + 1 == raw.size())
            break;
        if (!isdigit(static_cast<unsigned char>(ind_aon_value(raw, i))))
            return false;
    }
    if (raw[1] != raw[1 + IND_AON_PERIOD] || !anyB)
        return false;
    // Back from the last "b": the number's digits first to last, then the
    // category; position 0 stands for its twin at 9.
    size_t pos = lastB;
    std::string digits;
    for (int step = 0; step < IND_AON_DIGITS + 1; step++) {
        pos = pos == 1 ? IND_AON_PERIOD : pos - 1;
        char c = ind_aon_value(raw, pos);
        if (step < IND_AON_DIGITS)
            digits += c;
        else
            *category = std::string(1, c);
    }
    *number = digits;
    return true;
}

std::string ind_aon_number(const std::string& callerNumber, const std::string& aonTemplate)
{
    std::string digits = trunk_digits_only(callerNumber);
    if (digits.size() > IND_AON_DIGITS)
        return digits.substr(digits.size() - IND_AON_DIGITS);
    return aonTemplate.substr(0, IND_AON_DIGITS - digits.size()) + digits;
}

// ---- a call from the trunk: asking for the caller ----

void INDChannel::requestAON()
{
    requestsLeft--;
    enter(AONREQUEST);
    rawAon.clear();
    enableSignalDetection(IND_AON_DETECTION_MASK);
    sendLineSignal(IND_AON_REQUEST_PULSE_MS, 0);
    send_TONEGEN(0, IND_AON_REQUEST_ON_MS, IND_AON_REQUEST_OFF_MS, IND_AON_REQUEST_FREQ, IND_AON_REQUEST_LEVEL, 0, 0);
}

void INDChannel::onAonSignal(channel_event_t* event)
{
    auto* signal = dynamic_cast<Timestamped_event_t*>(event);
    char c = msp_dtmf_char(event->data);
    if (!signal || !c)
        return;
    mainTimer.cancel();
    uint32_t at = signal->timestamp;
    if (rawAon.empty())
        firstSignalTime = at;
    else if (at - lastSignalTime >= IND_AON_GAP_TICKS)
        rawAon += '-';
    rawAon += c;
    lastSignalTime = at;
    if (at - firstSignalTime <= IND_AON_WINDOW_TICKS) {
        armMain("_aon_timeout", IND_AON_SIGNAL_WAIT_MS);
        return;
    }
    enter(AONREQUESTED);
    onTimer();
}

void INDChannel::decodeAon()
{
    std::string number, category;
    if (ind_aon_decode(rawAon, &number, &category))
        activeCall.cpc = category;
    LOG(LOGF_GENERAL, 6, "--> ts=%d: raw AON=%s, decoded=%s, cpc=%s", timeslot, rawAon.c_str(), number.c_str(),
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
    std::string number = ind_aon_number(activeCall.callerNumber.get(), aonTemplate);
    const std::string& cpc = activeCall.cpc;
    bool digitCategory = cpc.size() == 1 && isdigit(static_cast<unsigned char>(cpc[0]));
    if (sendAON(number, digitCategory ? cpc : defCategory) == 0)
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
