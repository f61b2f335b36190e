// The in-band signalling of the R1.5 channel: the compelled 2-of-6 MF
// exchange of the called number (the channel is the outgoing register MF-A
// for a SIP call, the incoming register MF-B for a seizure from the trunk)
// and the calling number (AON): requested for a call from the trunk, sent
// for a SIP call when the far exchange asks with 500 Hz after its answer.
//
// The media processor reports an MF signal's start as a detected digit
// (the signal) and its end as tone 255, both stamped 8 per millisecond.
#include "core/log.h"
#include "trunks/cas/r15_channel.h"
#include "trunks/cas/trunk_call.h"
#include "ua/ua_events.h"

namespace {

// The two frequencies of each 2-of-6 signal; 10 is silence.
const int r1_tone_hz[16][2] = {{1300, 1500}, {700, 900},   {700, 1100},  {900, 1100},  {700, 1300},  {900, 1300},
                               {1100, 1300}, {700, 1500},  {900, 1500},  {1100, 1500}, {0, 0},       {700, 1700},
                               {900, 1700},  {1100, 1700}, {1300, 1700}, {1500, 1700}};
constexpr int R1_LEVEL = 102;
constexpr int R1_SIGNAL_MS = 45;
constexpr int MF_SIGNAL_DETECTION = 4;
constexpr int MF_SHORTEST_MS = 25, MF_LONGEST_MS = 69;
constexpr int MF_RETRIES = 3;
constexpr int END_OF_SIGNAL = 255;
constexpr int AON_REQUEST_TONE = 47;

// Signals of the outgoing register (MF-A).
constexpr int MF_A_WAIT_MS = 4000;
constexpr int MF_A_REPEAT_WAIT_MS = 500;
constexpr int MF_A_ACK_MS = 60;           // the acknowledgement (12) sounds first
constexpr int MF_A_DECADE_MS = 500;       // before decade pulses take over
constexpr int MF_REPEAT_REQUEST_A = 13;
constexpr int MF_ACK = 12;
// Signals of the incoming register (MF-B).
constexpr int MF_B_WAIT_MS = 250;
constexpr int MF_B_END_MS = 60;
constexpr int MF_FIRST_DIGIT = 1, MF_NEXT_DIGIT = 2, MF_NUMBER_COMPLETE = 4, MF_REPEAT_REQUEST_B = 6;
constexpr int MF_REFUSED = 15;

constexpr int AON_TONE_HZ = 500, AON_TONE_ON_MS = 500, AON_TONE_OFF_MS = 100;
constexpr int AON_SIGNAL_WAIT_MS = 100;
constexpr int AON_AGAIN_MS = 200;
constexpr int AON_FAILED_MS = 500;
constexpr int AON_SENT_MS = 200;

int r1_digit_signal(char c) { return c == '0' ? 0 : c - '0'; }

}  // namespace

void R15Channel::sendR1tone(int n)
{
    if (n < 0 || n > 15) {
        LOG(LOGF_GENERAL, 3, "ts %d: sendR1tone(%d): invalid parameter", timeslot, n);
        return;
    }
    LOG(LOGF_GENERAL, 7, "ts %d: sending MF %d", timeslot, n);
    send_TONEGEN(0, R1_SIGNAL_MS, 0, r1_tone_hz[n][0], R1_LEVEL, r1_tone_hz[n][1], R1_LEVEL);
    lastSent = n;
    if (n != MF_REPEAT_REQUEST_A && n != MF_REPEAT_REQUEST_B)
        lastRequest = n;
}

void R15Channel::askRepeat(int n)
{
    int sent = lastRequest;
    sendR1tone(n);
    lastRequest = sent;
}

void R15Channel::prepareMf()
{
    lastSignal = -1;
    endAwaited = false;
    lastSent = -1;
    lastRequest = -1;
    sendPos = -1;
    retries = 0;
    enableSignalDetection(MF_SIGNAL_DETECTION);
}

// ---- signals received ----

void R15Channel::onDigitDetected(channel_event_t* event)
{
    auto* detected = dynamic_cast<Timestamped_event_t*>(event);
    if (!detected)
        return;
    // The far register may begin its first request while its seizure
    // acknowledgement is still settling here.
    if (state == MF_A || state == MF_B || (state == SEIZURE && dialType == 1)) {
        lastSignal = event->data;
        signalStart = detected->timestamp;
    } else if (state == AONREQUEST) {
        onAonSignal(event);
    }
}

void R15Channel::onToneDetected(channel_event_t* event)
{
    auto* detected = dynamic_cast<Timestamped_event_t*>(event);
    if (detected && event->data == END_OF_SIGNAL && (state == MF_A || state == MF_B)) {
        onSignalEnd(detected->timestamp);
        return;
    }
    if (event->data == AON_REQUEST_TONE && state == ANSWERED && mainTimer.pending()) {
        sendAonAnswer();
        return;
    }
    SIPChannel::processEvent(event);
}

void R15Channel::onSignalEnd(uint32_t stamp)
{
    int n = lastSignal;
    lastSignal = -1;
    endAwaited = false;
    if (n < 0) {
        state == MF_A ? endOutgoingRegister() : endIncomingRegister();
        return;
    }
    uint32_t ms = (stamp - signalStart) / 8;
    if (ms < MF_SHORTEST_MS) {
        if (++retries > MF_RETRIES) {
            state == MF_A ? endOutgoingRegister() : endIncomingRegister();
        } else if (state == MF_A) {
            askRepeat(MF_REPEAT_REQUEST_A);
            armMain("_timeout15", MF_A_REPEAT_WAIT_MS);
        } else {
            askRepeat(MF_REPEAT_REQUEST_B);
            armMain("_timeout14", MF_B_WAIT_MS);
        }
        return;
    }
    if (ms > MF_LONGEST_MS) {
        state == MF_A ? endOutgoingRegister() : endIncomingRegister();
        return;
    }
    mainTimer.cancel();
    if (state == MF_A)
        onOutgoingSignal(n);
    else
        onIncomingSignal(n);
}

void R15Channel::onRegisterTimeout()
{
    // The far register's answer began in time: its end is waited for, as
    // long as the longest signal lasts.
    if (lastSignal >= 0 && !endAwaited) {
        endAwaited = true;
        armMain("_signal_end", MF_LONGEST_MS);
        return;
    }
    if (state == MF_A) {
        endOutgoingRegister();
        return;
    }
    sendR1tone(MF_REFUSED);
    receivedNumber.clear();
    enter(NUMRECV);
    armMain("_timeout2", MF_B_END_MS);
}

// ---- outgoing register (a SIP call) ----

void R15Channel::startOutgoingRegister()
{
    int underWay = lastSignal;
    uint32_t since = signalStart;
    prepareMf();
    lastSignal = underWay;
    signalStart = since;
    enter(MF_A);
    armMain("_timeout1", MF_A_WAIT_MS);
}

void R15Channel::sendDigitAt(int pos) { sendR1tone(r1_digit_signal(dialString[static_cast<size_t>(pos)])); }

void R15Channel::onOutgoingSignal(int n)
{
    int length = static_cast<int>(dialString.size());
    switch (n) {
    case 1:
        sendPos = 0;
        [[fallthrough]];
    case 2:
        retries = 0;
        if (sendPos >= 0 && sendPos < length) {
            sendDigitAt(sendPos);
            sendPos++;
            armMain("_timeout11", MF_A_WAIT_MS);
            return;
        }
        break;
    case 3:
    case 6:
        if (++retries > MF_RETRIES) {
            LOG(LOGF_GENERAL, 3, "ts %d: retransmit limit reached", timeslot);
            endOutgoingRegister();
            return;
        }
        if (sendPos > 0) {
            sendDigitAt(sendPos - 1);
            armMain("_timeout11", MF_A_WAIT_MS);
            return;
        }
        break;
    case 4:
        // Number complete: 183 follows the acknowledgement.
        sendR1tone(MF_ACK);
        dialString.clear();
        enter(DIALING);
        armMain("_timeout4", MF_A_ACK_MS);
        return;
    case 5:
        sendR1tone(MF_ACK);
        armMain("_timeout8", MF_A_ACK_MS);
        return;
    case 9:
        if (sendPos > 0)
            dialString.erase(0, static_cast<size_t>(sendPos));
        [[fallthrough]];
    case 8:
        // The rest of the number as decade pulses (9), or all of it (8).
        enter(DIALING);
        sendR1tone(MF_ACK);
        armMain("_timeout9", MF_A_DECADE_MS);
        return;
    case 0:
        // Decade pulses from the last digit sent.
        if (sendPos > 0) {
            dialString.erase(0, static_cast<size_t>(sendPos - 1));
            enter(DIALING);
            sendR1tone(MF_ACK);
            armMain("_timeout10", MF_A_DECADE_MS);
            return;
        }
        break;
    default:
        endOutgoingRegister();
        return;
    }
    LOG(LOGF_GENERAL, 3, "ts %d: nonexittent digit requested (pos=%d)", timeslot, sendPos);
    endOutgoingRegister();
}

// The SIP caller goes too: the trunk has no call for it any more.
void R15Channel::endOutgoingRegister()
{
    t0Timer.cancel();
    hangup("");
    releaseOutgoing();
}

// ---- incoming register (a seizure from the trunk) ----

void R15Channel::startIncomingRegister()
{
    prepareMf();
    enter(MF_B);
    sendR1tone(MF_FIRST_DIGIT);
    armMain("_T01", MF_B_WAIT_MS);
}

void R15Channel::onIncomingSignal(int n)
{
    if (n == MF_REPEAT_REQUEST_A) {
        if (++retries > MF_RETRIES) {
            endIncomingRegister();
            return;
        }
        sendR1tone(lastSent);
        armMain("_timeout12", MF_B_WAIT_MS);
        return;
    }
    retries = 0;
    if (lastRequest == MF_FIRST_DIGIT || lastRequest == MF_NEXT_DIGIT) {
        if (n > 9) {
            endIncomingRegister();
            return;
        }
        receivedNumber += static_cast<char>('0' + n);
        sendR1tone(isNumberComplete() ? MF_NUMBER_COMPLETE : MF_NEXT_DIGIT);
        armMain("_timeout13", MF_B_WAIT_MS);
        return;
    }
    if (lastRequest == MF_NUMBER_COMPLETE && n == MF_ACK) {
        enter(NUMRECV);
        onTimer();
        return;
    }
    endIncomingRegister();
}

void R15Channel::endIncomingRegister()
{
    receivedNumber.clear();
    enter(NUMRECV);
    onTimer();
}

// ---- AON of a call from the trunk ----

void R15Channel::requestAON()
{
    requestsLeft--;
    enter(AONREQUEST);
    aon.clear();
    enableSignalDetection(MF_SIGNAL_DETECTION);
    setCas(AB_10);
    send_TONEGEN(0, AON_TONE_ON_MS, AON_TONE_OFF_MS, AON_TONE_HZ, R1_LEVEL, 0, 0);
}

void R15Channel::onAonSignal(channel_event_t* event)
{
    auto* detected = static_cast<Timestamped_event_t*>(event);
    mainTimer.cancel();
    if (aon.add(event->data, detected->timestamp))
        armMain("_aon_timeout", AON_SIGNAL_WAIT_MS);
    else
        onTimer();
}

void R15Channel::onAonDone()
{
    setCas(AB_11);
    std::string number, category;
    aon_decode(aon.raw, &number, &category);
    LOG(LOGF_GENERAL, 6, "ts=%d: raw AON=%s, decoded=%s, cpc=%s", timeslot, aon.raw.c_str(), number.c_str(),
        category.c_str());
    if (!number.empty() && cidReplace.inForce() && !cidReplace.rewrite().empty())
        cidReplace.apply(number);
    if (number.empty()) {
        // Another request, or the call without the number.
        enter(NUMRECV);
        armMain("_timeout2", AON_AGAIN_MS);
        return;
    }
    activeCall.callerNumber.set(number);
    activeCall.cpc = category;
    dialOut();
}

void R15Channel::onToneCompleted(channel_event_t* event)
{
    if (channelId >= 0 && connectionType == MSP_CONN_TONE_ENGINE) {
        onAonSent(event);
        return;
    }
    if (state == AONREQUEST && aon.raw.empty()) {
        // The request tone is over and nothing came.
        mainTimer.cancel();
        onTimer();
        return;
    }
    SIPChannel::processEvent(event);
}

// ---- AON of a SIP call ----

void R15Channel::sendAonAnswer()
{
    mainTimer.cancel();
    applyToneControl(0);
    sendLineSignal(0, 15);   // bit A held while the tone engine has the timeslot
    std::string number = aon_number(activeCall.callerNumber.get(), aonTemplate);
    std::string category = aon_category(activeCall.cpc, defCategory);
    LOG(LOGF_GENERAL, 6, "ts %d: sending AON %s, category %s", timeslot, number.c_str(), category.c_str());
    if (sendAON(number, category) < 0 && !sipAnswered)
        armMain("_timeout6", AON_FAILED_MS);
}

void R15Channel::onAonSent(channel_event_t* event)
{
    SIPChannel::processEvent(event);   // back to the voice connection
    if (connectionType != MSP_CONN_VOICE)
        createConnection(MSP_CONN_VOICE, true);
    setCas(AB_10);
    sendLineSignal(0, 0);
    // The SIP caller is answered now, before the far end's own answer.
    if (!sipAnswered && state == ANSWERED) {
        mainTimer.cancel();
        armMain("_timeout7", AON_SENT_MS);
    }
    if (hangupDeferred) {
        hangupDeferred = false;
        raiseEvent(new disconnect_event_t(timeslot, activeCall.callId));
    }
}
