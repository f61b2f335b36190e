// The PRI class's core, the span: construction, settings, the master's
// libpri instance and its scheduling, D-channel frames, and the events that
// concern the whole span.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <sys/time.h>
#include <vector>

#include "core/channel_table.h"
#include "core/json_value.h"
#include "core/log.h"
#include "trunks/isdn/pri_channel.h"

namespace {

// The order matches the State enum, from IDLE (0) to UP (7). getStateName relies on that to index
// it.
const char* const pri_state_names[] = {"Idle",      "Dialing",       "Proceeding", "Calling",
                                       "Connected", "Disconnecting", "Down",       "Up"};
constexpr int PRI_DEBUG = PRI_DEBUG_Q931_DUMP | PRI_DEBUG_Q931_ANOMALY;   // 160
constexpr const char* RESTART_REASON = "Q.850;cause=41";

// Every callback finds its PRI through the userdata given to pri_new_cb. For a null instance the
// callbacks see no master and fall back to timeslot 0 in logs, 0 bytes for reads and writes.
PRI* master_of(struct pri* p) { return p ? static_cast<PRI*>(pri_get_userdata(p)) : nullptr; }

// libpri offers no way to release an instance: one replaced or left by its
// master is kept here, idle and still reachable.
void retire_instance(struct pri* p)
{
    static auto* retired = new std::vector<struct pri*>;
    if (p)
        retired->push_back(p);
}

std::string without_newline(const char* text)
{
    std::string s = text ? text : "";
    // All trailing CR and LF characters are removed, so "link down\r\n" becomes "link down". A
    // null text gives an empty string.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

void pri_message_cb(struct pri* p, char* text)
{
    PRI* m = master_of(p);
    LOG(LOGF_GENERAL, 6, "PRI[%u]: %s", m ? static_cast<unsigned>(m->timeslot) : 0u, without_newline(text).c_str());
}

void pri_error_cb(struct pri* p, char* text)
{
    PRI* m = master_of(p);
    LOG(LOGF_GENERAL, 3, "PRI[%u]: %s", m ? static_cast<unsigned>(m->timeslot) : 0u, without_newline(text).c_str());
}

int pri_read_cb(struct pri* p, void* buffer, int size)
{
    PRI* m = master_of(p);
    return m ? m->readFrame(static_cast<uint8_t*>(buffer), size) : 0;
}

int pri_write_cb(struct pri* p, void* buffer, int size)
{
    PRI* m = master_of(p);
    return m ? m->writeFrame(static_cast<const uint8_t*>(buffer), size) : 0;
}

}  // namespace

// Example: 0x0105 gives channel 5. -1 is kept, and restartChannels treats it as the whole span.
int pri_event_channel(int encoded) { return encoded < 0 ? encoded : encoded & 0xFF; }

PRI::PRI(int timeslot_) : SIPChannel(timeslot_)
{
    // Only the master takes the HDLC connection and the libpri hooks. A B-channel just publishes
    // its Idle status. The master starts in DOWN without setState, and the publishStatus below
    // reports it. The message and error hooks take no instance, so they apply to libpri as a
    // whole.
    if (isMaster()) {
        state = DOWN;
        int result = createConnection(MSP_CONN_HDLC, true);
        if (result != 0) {
            LOG(LOGF_GENERAL, 3, "ts %d: createConnection() failed (result=%d)", timeslot, result);
            throw std::runtime_error("PRI: no HDLC connection for the D-channel");
        }
        htdmEna(1);
        pri_set_message(pri_message_cb);
        pri_set_error(pri_error_cb);
    }
    publishStatus();
}

PRI::~PRI()
{
    if (isMaster()) {
        htdmEna(0);
        retire_instance(pri);
        pri = nullptr;
    }
}

PRI* PRI::master() const
{
    // Example: timeslot 37 gives 37 & ~31 = 32, plus 16 = 48, the master of the second span.
    int ts = (timeslot & ~31) + D_CHANNEL;
    return ts < CHANNEL_TABLE_SIZE ? dynamic_cast<PRI*>(channel_table[ts]) : nullptr;
}

PRI* PRI::masterOrLog() const
{
    PRI* m = master();
    if (!m)
        LOG(LOGF_GENERAL, 3, "PRI[%u]: master PRI channel %d doesn't exist!", static_cast<unsigned>(timeslot),
            (timeslot & ~31) + D_CHANNEL);
    return m;
}

PRI* PRI::bChannel(int c) const
{
    // c is counted from this object's span base, so any channel of the span can look up its
    // siblings. Channel 16, numbers outside 1 to 31 and slots beyond the table give null.
    int ts = (timeslot & ~31) + c;
    if (c < 1 || c > 31 || c == D_CHANNEL || ts >= CHANNEL_TABLE_SIZE)
        return nullptr;
    return dynamic_cast<PRI*>(channel_table[ts]);
}

void PRI::setState(int s)
{
    // Status is published only on a real change.
    if (state == s)
        return;
    state = s;
    publishStatus();
}

const char* PRI::getStateName() const
{
    return state >= 0 && state <= UP ? pri_state_names[state] : "Undefined";
}

std::string PRI::getLocalIdentity() const
{
    if (isMaster())
        return SIPChannel::getLocalIdentity();
    // B-channels report the master's identity. Without a master they report an empty string.
    PRI* m = masterOrLog();
    return m ? m->getLocalIdentity() : std::string();
}

void PRI::setSettings(const JsonValue& settings)
{
    if (!isMaster())
        return;
    SIPChannel::setSettings(settings);
    // The B-channels share the master's media settings and SIP behaviour.
    for (int c = 1; c <= 31; c++)
        if (PRI* b = bChannel(c)) {
            // Only the media part of the settings goes to the B-channels. Their SIP account stays
            // unset, and the flags are copied from the master's freshly applied values.
            b->ComcertoChannel::setSettings(settings);
            b->sipFlags = sipFlags;
            b->vbdAllowed = vbdAllowed;
            b->t38Allowed = t38Allowed;
        }
    for (auto [rule, name] : {std::pair{&dialRegexp, "dial-regexp"}, std::pair{&callRegexp, "call-regexp"}})
        if (!rule->assign(string_key(settings, name)))
            LOG(LOGF_GENERAL, 4, "PRI[%u]: %s pattern \"%s\" does not compile: %s", static_cast<unsigned>(timeslot),
                name, rule->pattern().c_str(), rule->error().c_str());
    int newNode = int_key(settings, "node", 0);
    int newSwtype = int_key(settings, "swtype", DEFAULT_SWTYPE);
    dialing = int_key(settings, "dialing", DEFAULT_DIALING_MS);
    // dialing and the patterns take effect at once. The libpri instance is rebuilt only when none
    // exists or node or swtype changed. Example: changing only dialing from 5000 to 3000 keeps the
    // instance.
    if (pri && newNode == node && newSwtype == swtype)
        return;
    node = newNode;
    swtype = newSwtype;
    makeInstance();
}

void PRI::makeInstance()
{
    if (pri) {
        // Before the instance is replaced, each busy B-channel is released with the restart reason
        // and reset on the old instance. The timer is then left cancelled, so nothing is scheduled
        // on the retired instance.
        for (int c = 1; c <= 31; c++) {
            PRI* b = bChannel(c);
            if (!b || b->state == IDLE)
                continue;
            b->releaseToIdle(RESTART_REASON);
            pri_reset(pri, c);
        }
        scheduleNext();
        timer.cancel();
        retire_instance(pri);
        pri = nullptr;
    }
    setState(DOWN);
    // A node below 1 runs the network side, and 1 or more runs the user side. If creation fails,
    // pri stays null, the span remains DOWN, and the timer and frame handlers do nothing.
    pri = pri_new_cb(0, node < 1 ? PRI_NETWORK : PRI_CPE, swtype, pri_read_cb, pri_write_cb, this);
    if (!pri) {
        LOG(LOGF_GENERAL, 3, "pri_new_cb() failed!");
        return;
    }
    pri_set_debug(pri, PRI_DEBUG);
    pri_facility_enable(pri);
    scheduleNext();
}

void PRI::getSettings(JsonValue& out) const
{
    if (!isMaster()) {
        out["type"] = json_string(getTypeName());
        return;
    }
    SIPChannel::getSettings(out);
    if (!dialRegexp.text().empty())
        out["dial-regexp"] = json_string(dialRegexp.text());
    if (!callRegexp.text().empty())
        out["call-regexp"] = json_string(callRegexp.text());
    // node is always written. swtype and dialing are written only when they differ from their
    // defaults.
    out["node"] = json_int(node);
    if (swtype != DEFAULT_SWTYPE)
        out["swtype"] = json_int(swtype);
    if (dialing != DEFAULT_DIALING_MS)
        out["dialing"] = json_int(dialing);
}

// ---- the channel's one timer ----

void PRI::armTimer(int ms)
{
    // A dialling time of 0 or less dials at once rather than waiting forever.
    named_timer_arm<PRI, &PRI::timer, &PRI::onTimer>(this, ms < 1 ? 1 : ms);
}

void PRI::onTimer()
{
    // One timer serves both roles. The master uses it for libpri's scheduling, and a B-channel for
    // its dialling or disconnect guard.
    if (isMaster())
        onMasterTimer();
    else
        onBTimer();
}

void PRI::scheduleNext()
{
    timer.cancel();
    if (!pri)
        return;
    timeval* next = pri_schedule_next(pri);
    if (!next)
        return;
    timeval now;
    gettimeofday(&now, nullptr);
    // Example: a deadline 1.2503 s ahead gives 1250300 µs, and (1250300 + 500) / 1000 = 1250 ms. A
    // deadline already past goes negative, and armTimer turns it into 1 ms.
    int64_t us = (static_cast<int64_t>(next->tv_sec) - now.tv_sec) * 1000000 + (next->tv_usec - now.tv_usec);
    armTimer(static_cast<int>((us + 500) / 1000));
}

void PRI::onMasterTimer()
{
    if (!pri)
        return;
    // This runs libpri's due timers, which may yield one event, and then arms the timer for the
    // next deadline.
    if (pri_event* e = pri_schedule_run(pri))
        handlePriEvent(e);
    scheduleNext();
}

// ---- D-channel frames ----

int PRI::readFrame(uint8_t* buffer, int size)
{
    // Never more than libpri's buffer holds with its two check bytes.
    int n = std::min(static_cast<int>(frame.size()), std::max(size - 2, 0));
    // This is called from inside pri_check_event and hands over the frame onDChannelData stored.
    // Example: a 20-byte frame with size 1024 returns 22. With size 10, 8 bytes are copied and 10
    // is returned.
    if (n > 0)
        memcpy(buffer, frame.data(), static_cast<size_t>(n));
    return n + 2;
}

int PRI::writeFrame(const uint8_t* buffer, int size)
{
    if (size <= 2) {
        LOG(LOGF_GENERAL, 3, "PRI[%u]: write_cb(): frame too short (%d bytes)", static_cast<unsigned>(timeslot), size);
        return 0;
    }
    // The two check bytes are not sent. Returning size reports the whole frame as written, and 0
    // reports a failure to libpri.
    return sendHtdm(buffer, size - 2) == 0 ? size : 0;
}

void PRI::onSyncData(const uint8_t* data, int length, bool last)
{
    if (!isMaster())
        return;
    if (reassembler.add(data, length, last) != HtdmReassembler::GOOD)
        return;
    // Handed to libpri from the main loop, never from inside a command's wait.
    std::string bytes(reinterpret_cast<const char*>(reassembler.frame), static_cast<size_t>(reassembler.length));
    postEvent(timeslot, new any_data_t(timeslot, std::move(bytes)));
}

void PRI::onDChannelData(channel_event_t* event)
{
    auto* data = dynamic_cast<any_data_t*>(event);
    if (!pri || !data)
        return;
    // frame must be set before pri_check_event, whose read callback takes it. It is cleared
    // afterwards so the next call starts empty. The reschedule is needed because handling the
    // frame may change libpri's timers.
    frame = data->bytes;
    if (pri_event* e = pri_check_event(pri))
        handlePriEvent(e);
    scheduleNext();
    frame.clear();
}

// ---- span events ----

void PRI::handlePriEvent(pri_event* e)
{
    if (!pri)
        return;
    LOG(LOGF_GENERAL, 6, "--> PRI[%u]: PRI event: %s", static_cast<unsigned>(timeslot), pri_event2str(e->e));
    // PROCEEDING and PROGRESS share a handler. The three hangup kinds pass their type on, and
    // unlisted events are only logged.
    switch (e->e) {
    case PRI_EVENT_DCHAN_UP: setState(UP); break;
    case PRI_EVENT_DCHAN_DOWN: setState(DOWN); break;
    case PRI_EVENT_RESTART: restartChannels(pri_event_channel(e->restart.channel)); break;
    case PRI_EVENT_RESTART_ACK: restartChannels(pri_event_channel(e->restartack.channel)); break;
    case PRI_EVENT_CONFIG_ERR: LOG(LOGF_GENERAL, 3, "--> cause=%s", e->err.err); break;
    case PRI_EVENT_RING: onRing(e->ring); break;
    case PRI_EVENT_INFO_RECEIVED: onInfoReceived(e->ring); break;
    case PRI_EVENT_RINGING: onRinging(e->ringing); break;
    case PRI_EVENT_ANSWER: onAnswer(e->answer); break;
    case PRI_EVENT_PROCEEDING:
    case PRI_EVENT_PROGRESS: onProceeding(e->proceeding); break;
    case PRI_EVENT_HANGUP:
    case PRI_EVENT_HANGUP_REQ:
    case PRI_EVENT_HANGUP_ACK: onHangup(e->hangup, e->e); break;
    default: break;
    }
}

void PRI::restartChannels(int channel)
{
    // A single valid B-channel number releases just that channel. Channel 16 or a number above 31
    // releases nothing. 0 or a negative number releases every busy B-channel of the span.
    if (channel >= 1 && channel <= 31 && channel != D_CHANNEL) {
        if (PRI* b = bChannel(channel); b && b->state != IDLE)
            b->releaseToIdle(RESTART_REASON);
        return;
    }
    if (channel >= 1)
        return;
    for (int c = 1; c <= 31; c++)
        if (PRI* b = bChannel(c); b && b->state != IDLE)
            b->releaseToIdle(RESTART_REASON);
}

void PRI::releaseToIdle(const std::string& reason)
{
    // The SIP side is ended first, then the guard timer is stopped. Idle is published before the
    // libpri call is forgotten and the media connection dropped.
    SIPChannel::hangup(reason);
    timer.cancel();
    setState(IDLE);
    call = nullptr;
    dropConnection();
}
