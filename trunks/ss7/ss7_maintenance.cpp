// The SS7 class's maintenance: circuit supervision (reset, blocking, query,
// validation tests), the loop a far end's continuity test needs, and the
// continuity test of our own outgoing calls.
#include <vector>

#include "core/log.h"
#include "trunks/isdn/cause_tables.h"
#include "trunks/ss7/ss7_channel.h"
#include "trunks/ss7/ssp.h"

namespace {

// The tone event values onToneDetected accepts, while the state is COT, as our continuity tone
// coming back; either value passes the test.
constexpr int TONE_CONTINUITY = 80;
constexpr int TONE_CONTINUITY_ALT = 81;
// Indexed by bits 21-23 of channelFlags in loopMode(), and the value goes as it is to ss7cot();
// eight entries cover every three-bit index.
const int loop_modes[8] = {101, 100, 69, 37, 68, 36, 99, 115};
constexpr const char* COT_FAILED_REASON = "Q.850;cause=33";

}  // namespace

// ---- single circuits ----

void SS7::reset()
{
    // The SIP side is hung up first; cancelling cotTimer keeps a pending retest from putting an
    // idle circuit back into COT, and clearing remoteBlocked makes a reset circuit end IDLE rather
    // than RBLOCKED.
    SIPChannel::hangup("");
    cotTimer.cancel();
    remoteBlocked = false;
    setState(IDLE);
    dropConnection();
    activeCall.callerNumber.set("");
}

void SS7::setRemoteBlocked(bool blocked)
{
    // The block is remembered even on a busy circuit, whose state is left alone; queryStatus still
    // reports it through remoteBlocked.
    remoteBlocked = blocked;
    if (blocked && state == IDLE)
        setState(RBLOCKED);
    else if (!blocked && state == RBLOCKED)
        setState(IDLE);
}

int SS7::queryStatus() const
{
    // Remote blocking adds 0x22; an idle, COT_FAIL or RBLOCKED circuit adds 0x0C, a busy one 0x04
    // when incoming and 0x08 when outgoing. Example: a remotely blocked idle circuit gives 0x22 |
    // 0x0C = 0x2E.
    int status = remoteBlocked ? 0x22 : 0;
    if (state == IDLE || state == COT_FAIL || state == RBLOCKED)
        return status | 0x0C;
    return status | (incoming ? 0x04 : 0x08);
}

// Example: channelFlags with bits 21-23 equal to 2 select loop_modes[2], which is 69.
int SS7::loopMode() const { return loop_modes[(channelFlags >> 21) & 7]; }
int SS7::testMode() const { return (channelFlags & FLAG_TEST_TONE_97) ? 97 : 113; }

// Signal detection is turned off before the loop is made, and LOOPBACK is the state that onCot and
// the point's COT routing look for.
void SS7::loop()
{
    enableSignalDetection(0);
    ss7cot(loopMode());
    setState(LOOPBACK);
}

void SS7::endLoop(bool passed)
{
    dropConnection();
    // A failed test leaves COT_FAIL, which onCcr still accepts for a new test and queryStatus
    // reports like an idle circuit.
    setState(passed ? IDLE : COT_FAIL);
}

void SS7::onBlocking(ss7_event_cic& e, bool block)
{
    struct ss7* h = handle();
    // The block is recorded even when the point has no instance; only the BLA or UBA answer needs
    // the handle.
    setRemoteBlocked(block);
    if (!h)
        return;
    if (block)
        ss7_lib().bla(h, e.call);
    else
        ss7_lib().uba(h, e.call);
    call = ss7_lib().freeCallIfClear(h, e.call);
}

void SS7::onReset(ss7_event_rsc& e)
{
    struct ss7* h = handle();
    if (!h)
        return;
    // The call gets this circuit's DPC before reset() and before the RLC goes out on it.
    ss7_lib().setCallDpc(e.call, static_cast<unsigned int>(dpc));
    reset();
    ss7_lib().rlc(h, e.call);
    call = ss7_lib().freeCallIfClear(h, e.call);
}

void SS7::onTest(ss7_event_cic& e, bool userPart)
{
    struct ss7* h = handle();
    if (!h)
        return;
    if (userPart)
        ss7_lib().upa(h, e.cic, e.opc);
    else
        ss7_lib().cvr(h, e.cic, e.opc);
    // On a busy circuit the circuit's call is left as it is.
    if (state == IDLE || state == RBLOCKED)
        call = ss7_lib().freeCallIfClear(h, e.call);
}

// ---- the far end's continuity test ----

void SS7::onCcr(ss7_event_cic& e)
{
    call = e.call;
    // A loop starts only from IDLE or from COT_FAIL.
    if (state != IDLE && state != COT_FAIL)
        return;
    cotTimer.cancel();
    // Without a voice connection one is made; a failure is only logged and the loop is made
    // anyway.
    if (channelId < 0) {
        int result = createConnection(MSP_CONN_VOICE, true);
        if (result != 0)
            LOG(LOGF_GENERAL, 3, "SS7[%u]: createConnection() failed (result=%d)", static_cast<unsigned>(timeslot),
                result);
    }
    loop();
    SSP* p = point();
    // Only an ANSI point answers the CCR with LPA.
    if (p && p->pcType == "ANSI" && p->ss7)
        ss7_lib().lpa(p->ss7, cic, e.opc);
}

void SS7::onCot(ss7_event_cot& e)
{
    call = e.call;
    if (state != LOOPBACK) {
        LOG(LOGF_GENERAL, 4, "SS7[%d]: unexpected COT in state %s on CIC %d DPC %d, ignoring", timeslot,
            getStateName(), e.cic, static_cast<int>(e.opc));
        return;
    }
    // A failed test leaves the circuit in COT_FAIL with its call data cleared; no REL is sent
    // here.
    if (!e.passed) {
        setState(COT_FAIL);
        activeCall.reset();
        dropConnection();
        return;
    }
    ss7cot(END_OF_LOOP);
    // If the IAM has already arrived, the call goes on; a test that came with a CCR alone ends
    // with the circuit released with normal clearing.
    if (e.got_sent_msg & ISUP_GOT_IAM) {
        continueIncoming();
        return;
    }
    setState(RELEASE);
    dropConnection();
    if (struct ss7* h = handle())
        ss7_lib().rel(h, call, CAUSE_NORMAL_CLEARING);
}

// ---- our own continuity test ----

void SS7::requestContinuityCheck()
{
    // Marks the pending IAM as needing a continuity check, sends the test tone and arms
    // COT_TONE_MS; either onToneDetected or onCotTimer ends the test.
    ss7_lib().setCotCheckRequired(call, 1);
    enableSignalDetection(0);
    setState(COT);
    ss7cot(testMode());
    armCot(COT_TONE_MS);
    callCount = 0;
}

void SS7::onToneDetected(channel_event_t* event)
{
    // Any event other than a continuity tone while in COT goes on to SIPChannel::processEvent.
    if (state == COT && (event->data == TONE_CONTINUITY || event->data == TONE_CONTINUITY_ALT)) {
        cotTimer.cancel();
        setState(PROCEEDING);
        if (struct ss7* h = handle(); h && call) {
            // The section keeps libss7 work started by the COT queued until it ends, and its end
            // rearms the point timers.
            Ss7Section section;
            ss7_lib().cot(h, call, 1);
        }
        return;
    }
    SIPChannel::processEvent(event);
}

void SS7::armCot(int ms) { named_timer_arm<SS7, &SS7::cotTimer, &SS7::onCotTimer>(this, ms); }

void SS7::onCotTimer()
{
    struct ss7* h = handle();
    Ss7Section section;
    // A time-out in COT is a failure: a SIP call gets 503 with the reason and the retest follows
    // after COT_RETEST_MS, otherwise after COT_RETEST_IDLE_MS, and a failed COT is sent. A
    // time-out in COT_FAIL retests by sending the tone again plus a CCR, so the two states
    // alternate until the tone is detected.
    if (state == COT) {
        setState(COT_FAIL);
        if (activeCall.callId >= 0) {
            dropConnection();
            sip_channel_ua().response_status(activeCall.callId, 503, 0, false, "", COT_FAILED_REASON);
            // The SIP call is over; the circuit is retested on its own.
            activeCall.reset();
            armCot(COT_RETEST_MS);
        } else {
            armCot(COT_RETEST_IDLE_MS);
        }
        if (h && call)
            ss7_lib().cot(h, call, 0);
    } else if (state == COT_FAIL) {
        if (channelId < 0) {
            int result = createConnection(MSP_CONN_VOICE, true);
            if (result != 0)
                LOG(LOGF_GENERAL, 3, "SS7[%u]: createConnection() failed (result=%d)",
                    static_cast<unsigned>(timeslot), result);
        }
        enableSignalDetection(0);
        setState(COT);
        ss7cot(testMode());
        armCot(COT_TONE_MS);
        if (h && call)
            ss7_lib().ccr(h, call);
    }
}

// ---- CIC ranges (the point) ----

void SSP::onGroupReset(ss7_event_cicrange& e)
{
    SS7Lib& lib = ss7_lib();
    // Example: CICs 1 to 31 give 31. An end below the start, or more than 255 circuits, frees the
    // call without any answer.
    int count = e.endcic - e.startcic + 1;
    if (count < 1 || count > 255) {
        lib.freeCall(ss7, e.call);
        return;
    }
    // Each status byte stays 0 for a circuit that was reset and is set to 1 for a CIC with no
    // circuit.
    std::vector<unsigned char> status(static_cast<size_t>(count), 0);
    for (int i = 0; i < count; i++) {
        int cic = e.startcic + i;
        SS7* c = ssp_find_circuit(cic, static_cast<int>(e.opc));
        if (!c) {
            LOG(LOGF_GENERAL, 4, "SSP%d: received GRS for non-existent CIC %d DPC %d", index, cic,
                static_cast<int>(e.opc));
            status[static_cast<size_t>(i)] = 1;
            continue;
        }
        c->reset();
        // The GRS may carry the very call a circuit holds: that one is freed
        // once, below, after the answer went with it.
        if (c->call && c->call != e.call)
            lib.freeCall(ss7, c->call);
        c->call = nullptr;
    }
    // The call is freed here only when the GRA was accepted.
    if (lib.gra(ss7, e.call, e.endcic, status.data()) >= 0)
        lib.freeCall(ss7, e.call);
}

void SSP::onGroupBlocking(ss7_event_cicrange& e, bool block)
{
    SS7Lib& lib = ss7_lib();
    int count = e.endcic - e.startcic + 1;
    if (count < 1 || count > 255) {
        lib.freeCall(ss7, e.call);
        return;
    }
    for (int i = 0; i < count; i++) {
        // Only circuits whose status byte is set are touched; a missing circuit's byte is cleared
        // so the acknowledgement does not confirm it.
        if (!e.status[i])
            continue;
        int cic = e.startcic + i;
        if (SS7* c = ssp_find_circuit(cic, static_cast<int>(e.opc))) {
            c->setRemoteBlocked(block);
        } else {
            LOG(LOGF_GENERAL, 4, "SSP%d: received %s for non-existent CIC %d PC %d", index, block ? "CGB" : "CGU", cic,
                static_cast<int>(e.opc));
            e.status[i] = 0;
        }
    }
    if (block)
        lib.cgba(ss7, e.call, e.endcic, e.status);
    else
        lib.cgua(ss7, e.call, e.endcic, e.status);
    // The call is handed to the range's first circuit when it exists, otherwise freed.
    if (SS7* first = ssp_find_circuit(e.startcic, static_cast<int>(e.opc)))
        first->call = lib.freeCallIfClear(ss7, e.call);
    else
        lib.freeCall(ss7, e.call);
}

void SSP::onGroupQuery(ss7_event_cicrange& e)
{
    SS7Lib& lib = ss7_lib();
    int count = e.endcic - e.startcic + 1;
    if (count < 1 || count > 255) {
        lib.freeCall(ss7, e.call);
        return;
    }
    // A missing circuit keeps status 0 in the CQR.
    std::vector<unsigned char> status(static_cast<size_t>(count), 0);
    for (int i = 0; i < count; i++) {
        int cic = e.startcic + i;
        if (SS7* c = ssp_find_circuit(cic, static_cast<int>(e.opc)))
            status[static_cast<size_t>(i)] = static_cast<unsigned char>(c->queryStatus());
        else
            LOG(LOGF_GENERAL, 4, "SSP%d: received CQN for non-existent CIC %d PC %d", index, cic,
                static_cast<int>(e.opc));
    }
    lib.cqr(ss7, e.startcic, e.endcic, e.opc, status.data());
    if (SS7* first = ssp_find_circuit(e.startcic, static_cast<int>(e.opc)))
        first->call = lib.freeCallIfClear(ss7, e.call);
    else
        lib.freeCall(ss7, e.call);
}
