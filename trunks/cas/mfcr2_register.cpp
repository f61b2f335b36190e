// The compelled MF-R2 register signalling of the R2 channel. The outgoing
// register sends a forward signal and holds it until the far end's
// backward signal begins, then acts on that signal once it ends; the
// incoming register answers each forward signal with a backward one and
// holds it until the forward signal ends.
#include <cctype>

#include "core/log.h"
#include "trunks/cas/aon_packet.h"
#include "trunks/cas/mfcr2_channel.h"
#include "trunks/cas/trunk_call.h"
#include "ua/ua_events.h"

namespace {

// Q.441's frequencies: forward (groups I and II) and backward (A and B).
const int r2_forward_hz[6] = {1380, 1500, 1620, 1740, 1860, 1980};
const int r2_backward_hz[6] = {1140, 1020, 900, 780, 660, 540};
// The two frequencies of signal n (index 0 is signal 10).
const int r2_pair[16][2] = {{3, 4}, {0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}, {0, 4},
                            {1, 4}, {2, 4}, {3, 4}, {0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}};
constexpr int R2_LEVEL = 202;
constexpr int R2_PULSE_MS = 150;
constexpr int REGISTER_MS = 3000;
constexpr int CATEGORY_SENT_MS = 30000;

const int r2_meaning[2][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 9, 10, 11, 12, 13},
    {0, 0, 0, 14, 15, 16, 17, 18, 19, 0, 0, 0, 0, 0, 0, 0},
};

// What the outgoing register does with the meaning of a backward signal.
enum : int {
    SEND_NEXT = 1,
    SEND_LAST_BUT_ONE = 2,
    GROUP_B = 3,
    CONGESTION = 4,
    SEND_ANI = 5,
    ADDRESS_COMPLETE = 6,
    SEND_LAST_BUT_TWO = 7,
    SEND_LAST_BUT_THREE = 8,
    SEND_CCI = 9,
    SEND_LANG = 10,
    SEND_NATURE = 11,
    SEND_ECHO = 12,
    CONGESTION_A15 = 13,
    B_BUSY = 14,
    B_UNALLOCATED = 16,
    B_FREE_CHARGE = 17,
    B_FREE_NO_CHARGE = 18,
    B_OUT_OF_ORDER = 19,
};

int r2_digit_signal(char c) { return c == '0' ? 0 : c - '0'; }

bool r2_one_digit(const std::string& text) { return text.size() == 1 && isdigit(static_cast<unsigned char>(text[0])); }

}  // namespace

int MFCR2Channel::backwardSignalMeaning(int g, int s)
{
    if (g < 0 || g > 1 || s < 1 || s > 15)
        return 0;
    return r2_meaning[g][s];
}

void MFCR2Channel::sendR2tone(int n)
{
    if (n < 0 || n > 15) {
        LOG(LOGF_GENERAL, 3, "ts %d: sendR2tone(%d): invalid parameter", timeslot, n);
        return;
    }
    const char* label = backward ? (group ? "B" : "A") : (group ? "II" : "I");
    LOG(LOGF_GENERAL, 6, "ts %d: sending tone %s-%d", timeslot, label, n == 0 ? 10 : n);
    const int* hz = backward ? r2_backward_hz : r2_forward_hz;
    send_TONEGEN(0, 0, 0, hz[r2_pair[n][0]], R2_LEVEL, hz[r2_pair[n][1]], R2_LEVEL);
}

void MFCR2Channel::sendR2pulse(int n)
{
    if (!backward) {
        LOG(LOGF_GENERAL, 3, "ts %d: sendR2pulse(%d) called for incoming channel", timeslot, n);
        return;
    }
    if (n < 0 || n > 15) {
        LOG(LOGF_GENERAL, 3, "ts %d: sendR2pulse(%d): invalid parameter", timeslot, n);
        return;
    }
    LOG(LOGF_GENERAL, 6, "ts %d: sending tone %s-%d", timeslot, group ? "B" : "A", n == 0 ? 10 : n);
    send_TONEGEN(0, R2_PULSE_MS, 0, r2_backward_hz[r2_pair[n][0]], R2_LEVEL, r2_backward_hz[r2_pair[n][1]],
                 R2_LEVEL);
}

bool MFCR2Channel::isNumberComplete() { return dialRule.numberComplete(receivedNumber, maxDigits); }

// ---- outgoing register (call from SIP) ----

void MFCR2Channel::startOutgoingRegister()
{
    enter(DIALING);
    signal = -1;
    sendPos = 1;
    group = 0;
    aniPos = 0;
    aniString = trunk_digits_only(aon_category(activeCall.cpc, defCategory) + activeCall.callerNumber.get());
    if (!sendNumber.empty())
        sendR2tone(r2_digit_signal(sendNumber[0]));
    armRegister("_timeout1", REGISTER_MS);
}

void MFCR2Channel::onBackwardSignal(int n)
{
    registerTimer.cancel();
    signal = n;
    // Compelled: our forward signal ends when theirs begins.
    SIPChannel::stopTone(0);
    armRegister("_timeout1", REGISTER_MS);
}

// Sends the digit before position pos of the number (pos counts from 1).
void MFCR2Channel::sendDigitAt(unsigned pos)
{
    if (pos >= 1 && pos <= sendNumber.size())
        sendR2tone(r2_digit_signal(sendNumber[pos - 1]));
}

void MFCR2Channel::onBackwardSignalEnd()
{
    registerTimer.cancel();
    int meaning = backwardSignalMeaning(group, signal);
    int wait = REGISTER_MS;
    switch (meaning) {
    case SEND_NEXT:
        if (sendPos < sendNumber.size()) {
            sendR2tone(r2_digit_signal(sendNumber[sendPos]));
            sendPos++;
        }
        break;
    case SEND_LAST_BUT_ONE:
        if (sendPos >= 2) {
            sendPos -= 1;
            sendDigitAt(sendPos);
        }
        break;
    case SEND_LAST_BUT_TWO:
        if (sendPos >= 3) {
            sendPos -= 2;
            sendDigitAt(sendPos);
        }
        break;
    case SEND_LAST_BUT_THREE:
        if (sendPos >= 4) {
            sendPos -= 3;
            sendDigitAt(sendPos);
        }
        break;
    case GROUP_B:
        group = 1;
        sendR2tone(r2_one_digit(activeCall.cpc) ? activeCall.cpc[0] - '0'
                                                 : (defCategory.empty() ? 1 : defCategory[0] - '0'));
        wait = CATEGORY_SENT_MS;
        break;
    case SEND_ANI:
        if (aniPos < aniString.size()) {
            sendR2tone(r2_digit_signal(aniString[aniPos]));
            aniPos++;
        } else {
            sendR2tone(15);
        }
        break;
    case SEND_CCI: sendR2tone(cci); break;
    case SEND_LANG: sendR2tone(lang); break;
    case SEND_NATURE: sendR2tone(nature); break;
    case SEND_ECHO: sendR2tone(echo); break;
    case ADDRESS_COMPLETE:
    case B_FREE_CHARGE:
    case B_FREE_NO_CHARGE:
        SIPChannel::stopTone(0);
        enter(DIALED);
        sip_channel_ua().session_progress(activeCall.callId);
        return;
    case CONGESTION:
    case CONGESTION_A15:
    case B_BUSY:
    case B_UNALLOCATED:
    case B_OUT_OF_ORDER:
        SIPChannel::stopTone(0);
        answerBusy(activeCall.callId);
        enter(IDLE);
        sendLineSignal(AB_IDLE);
        callTimer.cancel();
        return;
    default:
        LOG(LOGF_GENERAL, 6, "==> ts %d: unknown command %c%d", timeslot, 'A' + group, signal);
        break;
    }
    signal = -1;
    armRegister("_timeout1", wait);
}

// ---- incoming register (call from the trunk) ----

void MFCR2Channel::abandonRegister()
{
    signal = -1;
    enter(CALLING);
    armRegister("_timeout1", 1);
}

void MFCR2Channel::onForwardSignal(int n)
{
    registerTimer.cancel();
    int next;
    switch (signal) {
    case 1:
    case 2:
        // A digit answers A-1, and also A-2: the far end has stepped back
        // and sends the digit this register dropped.
        if (n >= 1 && n <= 10) {
            errors = 0;
            receivedNumber += static_cast<char>(n == 10 ? '0' : '0' + n);
            next = activeCall.callerNumber.empty() && !(channelFlags & FLAG_NO_ANI) ? 5 : 1;
            if (isNumberComplete()) {
                next = 3;
                group = 1;
            }
        } else if (++errors <= 9) {
            if (!receivedNumber.empty())
                receivedNumber.pop_back();
            next = 2;
        } else {
            abandonRegister();
            return;
        }
        break;
    case 5:
        if (n >= 1 && n <= 10) {
            aniString += static_cast<char>(n == 10 ? '0' : '0' + n);
            next = aniString.size() <= 19 ? 5 : 1;
            // Twenty characters are all there is: taken as if I-15 had
            // ended them, or the next digit would ask for more again.
            if (next == 1)
                takeCallerNumber();
        } else if (n == 15) {
            next = 1;
            takeCallerNumber();
        } else {
            next = 1;
            enter(CALLING);
        }
        break;
    default:
        abandonRegister();
        return;
    }
    signal = next;
    sendR2tone(next);
    armRegister("_timeout1", REGISTER_MS);
}

void MFCR2Channel::takeCallerNumber()
{
    if (aniString.empty())
        return;
    activeCall.cpc = aniString.substr(0, 1);
    std::string number = aniString.substr(1);
    if (cidReplace.inForce() && !cidReplace.rewrite().empty())
        cidReplace.apply(number);
    activeCall.callerNumber.set(number);
}

void MFCR2Channel::onForwardSignalEnd()
{
    SIPChannel::stopTone(0);
    if (state == CALLING_B) {
        onBSignalCycleEnd();
        return;
    }
    if (signal == 3) {
        registerTimer.cancel();
        enter(ADDRCPLT);
        armRegister("_timeout1", REGISTER_MS);
    }
}

void MFCR2Channel::onCategory(int n)
{
    registerTimer.cancel();
    if (activeCall.cpc.empty() && n >= 1 && n <= 10)
        activeCall.cpc = std::string(1, n == 10 ? '0' : static_cast<char>('0' + n));
    // The forward signal stays on: the B-signal answers it once SIP has.
    dialOut();
}

void MFCR2Channel::onBSignalCycleEnd()
{
    registerTimer.cancel();
    int meaning = backwardSignalMeaning(group, signal);
    if (meaning == B_FREE_CHARGE || meaning == B_FREE_NO_CHARGE) {
        enter(CALLING);
        if (rtpPending) {
            rtpPending = false;
            comcerto_set_rtp_params(&rtp);
        }
        if (answered) {
            enter(CONNECTED);
            sendLineSignal(AB_ANSWER);
            callTimer.cancel();
        } else if (!streamRunning) {
            startTone(0, MSP_TONE_RINGBACK, false);
        }
        signal = -1;
        return;
    }
    if (meaning != B_BUSY)
        LOG(LOGF_GENERAL, 4, "ts %d: unknown command %s-%d", timeslot, group ? "II" : "I", signal);
    sendNumber.clear();
    sendLineSignal(AB_IDLE);
    enter((debounce.value() & 12) == AB_IDLE ? IDLE : BLOCKED);
    callTimer.cancel();
    signal = -1;
}
