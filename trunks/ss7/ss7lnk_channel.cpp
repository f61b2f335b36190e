/*
 * Runs one SS7 signalling link on an HDLC timeslot. Construction makes the HDLC connection,
 * attaches the link to its point's libss7 instance and starts a statistics poll that rearms
 * itself. Sending works by pulling: pull() asks libss7 for a frame, the point's writer hands it to
 * send(), and the transmitter passes it on segment by segment through tx_callback. Once a frame is
 * done, the next one is pulled at once or after PACING_MS. htdmTimer is both the answer time-out
 * and the pacing delay, and while it runs or a segment is in flight nothing new is pulled.
 * Received segments are joined and handed to the point's deliver().
 */
#include "trunks/ss7/ss7lnk_channel.h"

#include <cstring>
#include <ctime>
#include <stdexcept>

#include "core/channel_table.h"
#include "core/json_value.h"
#include "core/log.h"
#include "core/main_loop.h"
#include "trunks/ss7/ssp.h"

namespace {

constexpr int SHORT_UNIT = 6;   // fill-in and status signal units

void link_tx_callback(const uint8_t* response, int length, void* userData)
{
    static_cast<SS7lnk*>(userData)->tx_callback(response, length);
}

}  // namespace

// Example: flags 0x00080000 give (flags >> 18) & 7 = 2; an index of SSP_COUNT or more becomes 0.
int ss7_point_index(uint32_t flags)
{
    int index = static_cast<int>((flags >> 18) & 7);
    return index < SSP_COUNT ? index : 0;
}

SS7lnk::SS7lnk(int timeslot_) : SIPChannel(timeslot_)
{
    // A throw here means no object exists, so the destructor never runs for a link without a
    // connection.
    int result = createConnection(MSP_CONN_HDLC, true);
    if (result != 0) {
        LOG(LOGF_GENERAL, 3, "ts %d: createConnection() failed (result=%d)", timeslot, result);
        throw std::runtime_error("SS7lnk: no HDLC connection");
    }
    result = htdm_service_config(*this);
    if (result != 0)
        LOG(LOGF_GENERAL, 3, "ts %d: HTDMDRV_SERVICE_CONFIG failed (result=%d)", timeslot, result);
    // With no point or no instance yet, the link is attached later when start() walks the channel
    // table.
    if (SSP* p = point(); p && p->ss7)
        p->addLink(this);
    htdmEna(1);
    publishStatus();
    updateStats();
}

SS7lnk::~SS7lnk()
{
    // The timers are cancelled first so no callback reaches a destroyed link.
    htdmTimer.cancel();
    statTimer.cancel();
    tx.cancel();
    htdmEna(0);
    // The point's instance must not keep a link that is gone.
    if (!shutdown_requested.load())
        if (SSP* p = point(); p && p->ss7)
            p->start();
}

SSP* SS7lnk::point() const { return ssp_points[sspIndex]; }

void SS7lnk::setLinkState(const char* state)
{
    // Compares text, so publishStatus runs only on a real change.
    if (linkState == state)
        return;
    linkState = state;
    publishStatus();
}

void SS7lnk::setSettings(const JsonValue& settings)
{
    SIPChannel::setSettings(settings);
    // The point index is taken after the base settings have updated channelFlags.
    int newIndex = ss7_point_index(channelFlags);
    SSP* newPoint = ssp_points[newIndex];
    bool changed = false;
    if (const JsonValue* v = json_member(settings, "apc", JSON_STRING)) {
        apcText = v->text;
        // The APC is read in ITU form when the new point is ITU, in ANSI form otherwise.
        int code = parsePointCode(apcText, newPoint && newPoint->itu());
        if (code != apc) {
            LOG(LOGF_GENERAL, 6, "SS7lnk[%d]: adjacent point code changed: %d --> %d", timeslot, apc, code);
            apc = code;
            changed = true;
        }
    }
    int newSlc = int_key(settings, "slc", -1);
    if (newSlc != slc) {
        LOG(LOGF_GENERAL, 6, "SS7lnk[%d]: signaling link code changed: %d --> %d", timeslot, slc, newSlc);
        slc = newSlc;
        changed = true;
    }
    // A move restarts the old point, which rebuilds its instance without this link, and attaches
    // the link to the new point; a new APC or SLC alone restarts the current point, which re-adds
    // each of its links with their current values.
    if (newIndex != sspIndex) {
        SSP* old = point();
        sspIndex = newIndex;
        if (old && old->ss7)
            old->start();
        setLinkState("Down");
        if (newPoint && newPoint->ss7)
            newPoint->addLink(this);
    } else if (changed) {
        if (SSP* p = point(); p && p->ss7)
            p->start();
    }
    // Sending resumes at once unless the pacing or answer timer will pull anyway.
    if (!htdmTimer.pending())
        pull();
}

void SS7lnk::getSettings(JsonValue& out) const
{
    SIPChannel::getSettings(out);
    out["apc"] = json_string(apcText);
    if (slc != -1)
        out["slc"] = json_int(slc);
}

// ---- transmit ----

void SS7lnk::pull()
{
    if (tx.inFlight() || htdmTimer.pending())
        return;
    SSP* p = point();
    if (!p || !p->ss7)
        return;
    // Inside libss7 the pull is queued and runs when the outermost section ends.
    if (Ss7Section::active()) {
        Ss7Section::deferPull(timeslot);
        return;
    }
    Ss7Section section;
    ss7_lib().write(p->ss7, timeslot);
}

void SS7lnk::kick()
{
    if (tx.inFlight() || htdmTimer.pending())
        return;
    // Until the channel table holds this object the pull waits PACING_MS, and onHdlcTimeout pulls
    // then.
    if (channel_table[timeslot] == this)
        pull();
    else
        armHtdm(PACING_MS);
}

void SS7lnk::send(const uint8_t* frame, int length)
{
    // An oversize frame is dropped with a log entry; while a frame is in flight, or on a negative
    // length, a new one is dropped silently.
    if (length > MAX_FRAME) {
        LOG(LOGF_GENERAL, 3, "SS7lnk[%u]: tx msg is too big (%d bytes)", static_cast<unsigned>(timeslot), length);
        return;
    }
    if (tx.inFlight() || length < 0)
        return;
    // Copied so that libss7's buffer is not needed once send() returns.
    memcpy(txBuffer, frame, static_cast<size_t>(length));
    tx.frame = txBuffer;
    tx.total = length;
    tx.sent = 0;
    if (!tx.sendNext(*this, link_tx_callback, this)) {
        LOG(LOGF_GENERAL, 3, "SS7lnk[%u]: PassThru() failed", static_cast<unsigned>(timeslot));
        // The next frame is asked for all the same: a link that stops
        // sending fails and never aligns again.
        armHtdm(PACING_MS);
        return;
    }
    // The timer now waits for the segment's answer.
    armHtdm(HTDM_ANSWER_TIMEOUT_MS);
}

void SS7lnk::tx_callback(const uint8_t* response, int length)
{
    unsigned ts = static_cast<unsigned>(timeslot);
    htdmTimer.cancel();
    tx.transaction = -1;
    HtdmAnswer a = htdm_answer(response, length);
    // Bad answers and error statuses are only logged; sending goes on.
    if (!a.valid)
        LOG(LOGF_GENERAL, 3, "SS7lnk[%u]: tx_callback(): invalid response", ts);
    if (a.status != 0)
        LOG(LOGF_GENERAL, 3, "SS7lnk[%u]: tx_callback(): error 0x%04x", ts, a.status);
    if (tx.done()) {
        // Example: a 6-byte unit waits PACING_MS before the next pull, a 20-byte message unit
        // pulls at once.
        if (tx.total > SHORT_UNIT)
            pull();
        else
            armHtdm(PACING_MS);
        return;
    }
    if (!tx.sendNext(*this, link_tx_callback, this)) {
        LOG(LOGF_GENERAL, 3, "SS7lnk[%u]: PassThru() failed", ts);
        armHtdm(PACING_MS);
        return;
    }
    armHtdm(HTDM_ANSWER_TIMEOUT_MS);
}

void SS7lnk::armHtdm(int ms) { named_timer_arm<SS7lnk, &SS7lnk::htdmTimer, &SS7lnk::onHdlcTimeout>(this, ms); }

void SS7lnk::onHdlcTimeout()
{
    // On an answer time-out the transaction is abandoned; the same handler serves an expired
    // pacing delay, and both end in a pull.
    if (tx.inFlight()) {
        LOG(LOGF_GENERAL, 6, "---> SS7lnk[%u]: HDLC transaction %06x timeout", static_cast<unsigned>(timeslot),
            static_cast<unsigned>(tx.transaction));
        tx.cancel();
    }
    pull();
}

// ---- receive ----

void SS7lnk::onSyncData(const uint8_t* data, int length, bool last)
{
    HtdmReassembler::Result r = reassembler.add(data, length, last);
    // Incomplete frames wait for more segments; oversize ones are dropped without telling the
    // point.
    if (r == HtdmReassembler::PENDING || r == HtdmReassembler::OVERSIZE)
        return;
    SSP* p = point();
    if (!p)
        return;
    // A bad frame is still delivered, as null with length 0, so its joined count still reaches the
    // event pump.
    if (r == HtdmReassembler::GOOD)
        p->deliver(timeslot, reassembler.frame, reassembler.length, reassembler.joined);
    else
        p->deliver(timeslot, nullptr, 0, reassembler.joined);
}

// ---- statistics ----

void SS7lnk::updateStats()
{
    uint8_t response[64];
    int length = sizeof response;
    int result = htdm_query_statistics(*this, response, &length);
    if (result != 0) {
        LOG(LOGF_GENERAL, 3, "ts %d: HTDMSTAT failed (result=%d)", timeslot, result);
    } else {
        JsonValue counters;
        if (htdm_statistics_from(response, length, counters)) {
            MutexLock lock(statisticsMutex);
            statistics["HDLCStat"] = counters;
            statistics["RTPtimestamp"] = json_int(static_cast<int>(time(nullptr)));
        }
    }
    // Rearmed whether or not the query worked, so the statistics are polled every
    // STATISTICS_PERIOD_MS.
    named_timer_arm<SS7lnk, &SS7lnk::statTimer, &SS7lnk::updateStats>(this, STATISTICS_PERIOD_MS);
}
