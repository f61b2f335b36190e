/*
 * Handles every datagram the media processor sends unasked. Diagnostic datagrams with function
 * code 0 are alerts; any other datagram is an indication, dispatched by function code. Most
 * indications become events posted to a channel, with caller ID, statistics, HDLC data and NT
 * recovery status decoded first. msp_channel_timeslot maps the device's channel ids to timeslots,
 * and an unmapped id becomes the id plus 1000. A severe alert halts the process through alert_halt
 * when a watchdog device exists.
 */
#include "msp/msp_indications.h"

#include <algorithm>
#include <string>
#include <unistd.h>

#include "core/channel_event.h"
#include "core/channel_table.h"
#include "core/log.h"
#include "core/reg_sync.h"
#include "core/watchdog.h"
#include "msp/comcerto_device.h"
#include "msp/wire/function_codes.h"
#include "msp/wire/msp_protocol.h"

// Filled with MSP_CHANNEL_UNMAPPED by the compiler: the table sits in the
// binary's data, and only the pages of channels in use become the process's
// own (a fill at start-up made all 128 KB private memory).
#define LG_X4(...) __VA_ARGS__, __VA_ARGS__, __VA_ARGS__, __VA_ARGS__
// 4 × 4 gives 16 copies and 16 × 16 gives 256, so two nested LG_X256 give 65536 entries, one per
// 16-bit channel id.
#define LG_X16(...) LG_X4(LG_X4(__VA_ARGS__))
#define LG_X256(...) LG_X16(LG_X16(__VA_ARGS__))
uint16_t msp_channel_timeslot[65536] = {LG_X256(LG_X256(MSP_CHANNEL_UNMAPPED))};
#undef LG_X256
#undef LG_X16
#undef LG_X4

namespace {

constexpr uint16_t DEVICE_STATUS_GOOD = 0x7FFB;
constexpr uint16_t ALERT_NO_CHANNEL = 0xFFFE;
constexpr int VINFO_WORDS = 50;

void halt_forever()
{
    for (;;)
        sleep(1);
}

// Replaced through msp_set_alert_halt; a null pointer restores halt_forever.
void (*alert_halt)() = halt_forever;

void init_table()
{
    // Writes all 65536 entries at run time, so every page of the table becomes private.
    std::fill(std::begin(msp_channel_timeslot), std::end(msp_channel_timeslot), MSP_CHANNEL_UNMAPPED);
}

// One received datagram; words past its end read as 0 so that a short
// indication never reaches stale bytes.
struct Indication {
    const uint8_t* m;
    int length;

    uint16_t w(int offset) const { return offset + 2 <= length ? msp_get_u16(m, offset) : 0; }
    // Two words, low word first: bytes 12 to 15 of 34 12 78 56 give 0x56781234.
    uint32_t d(int offset) const { return w(offset) | static_cast<uint32_t>(w(offset + 2)) << 16; }
    // The 32-bit time stamp in words 10 and 12 that the time-stamped events carry.
    uint32_t stamp() const { return w(10) | static_cast<uint32_t>(w(12)) << 16; }
};

JsonValue integer_array(const Indication& in, int from, int words)
{
    JsonValue a;
    a.kind = JSON_ARRAY;
    for (int i = 0; i < words; i++) {
        JsonValue v;
        v.kind = JSON_INTEGER;
        // Each element is the 32-bit value at from + 4·i read as signed, so 0xFFFFFFFF becomes -1.
        v.integer = static_cast<int32_t>(in.d(from + 4 * i));
        a.items.push_back(std::move(v));
    }
    return a;
}

void post_statistics(int channel, const char* name, JsonValue array)
{
    JsonValue hash;
    hash[name] = std::move(array);
    postEvent(channel, new JsonEvent_t(channel, EV_STATISTICS_RECEIVED, std::move(hash)));
}

std::string printable(const uint8_t* p, size_t n)
{
    std::string s(reinterpret_cast<const char*>(p), n);
    for (char& c : s)
        if (static_cast<uint8_t>(c) < 0x20)
            c = '?';
    return s;
}

void caller_id(const Indication& in, int channel)
{
    // A nonzero status word at byte 8 means the reception failed, and no event is posted.
    if (uint16_t status = in.w(8)) {
        LOG(LOGF_GENERAL, 4, "ts %d: Caller ID reception error: status = %04x", channel, status);
        return;
    }
    if (in.length < 12) {
        LOG(LOGF_GENERAL, 4, "ts %d: Caller ID message too short (%d bytes)", channel, in.length);
        return;
    }
    uint8_t type = in.m[10];
    int declared = in.m[11];
    const uint8_t* body = in.m + 12;
    int received = in.length - 12;
    std::string number, name;
    if (type == 0x04) {
        // Single data message: date and time (8 bytes), then the number.
        if (declared > received)
            LOG(LOGF_GENERAL, 4, "ts %d: invalid Caller ID message length: %d > (%d - 12)", channel, declared,
                in.length);
        else if (declared > 8)
            number = printable(body + 8, static_cast<size_t>(declared - 8));
    } else if (type == 0x80) {
        // Multiple data message: type, length, value; never beyond what arrived.
        int left = std::min(declared, received);
        const uint8_t* p = body;
        // At least two bytes must be left before the parameter's length byte p[1] is read. A
        // parameter whose value would run past what is left ends the parse.
        while (left > 1) {
            int n = p[1];
            if (n + 2 > left)
                break;
            // Parameter 0x02 is the number and 0x07 the name; a later parameter of the same type
            // replaces an earlier one.
            if (p[0] == 0x02)
                number = printable(p + 2, static_cast<size_t>(n));
            else if (p[0] == 0x07)
                name = printable(p + 2, static_cast<size_t>(n));
            p += n + 2;
            left -= n + 2;
        }
    }
    // No number means no event, even when a name arrived.
    if (number.empty())
        return;
    auto* info = new caller_info_t(channel);
    info->caller_number = number;
    info->caller_name = name;
    postEvent(channel, info);
}

void sync_data(const Indication& in, int channel, bool last)
{
    if (channel < 0 || channel >= CHANNEL_TABLE_SIZE)
        return;
    // The message's own length, but never more than arrived.
    int n = std::min<int>(in.m[0], in.length) - static_cast<int>(MSP_HEADER_SIZE);
    // The body is the declared length minus the header, capped by what arrived. A datagram of
    // exactly the header size still calls the sink with 0 bytes.
    if (n < 0) {
        LOG(LOGF_GENERAL, 4, "ts %d: HDLC data with invalid length %d", channel, in.m[0]);
        return;
    }
    // Only a channel whose table entry is an MspSyncDataSink receives the data; others drop it
    // silently.
    if (auto* sink = dynamic_cast<MspSyncDataSink*>(channel_table[channel]))
        sink->onSyncData(in.m + MSP_HEADER_SIZE, n, last);
}

void nt_recovery(const Indication& in)
{
    uint16_t word = in.w(8);
    // The status is stored even when NT generation is off, and comcerto_publish_nt_status then
    // publishes 0 for it.
    msp_nt_status = word;
    bool ntg = msp_ntg_enabled;
    LOG(LOGF_GENERAL, 6, "==> STATUS_NT_RECOVERY: 0x%04x: holdover: %d, clock status: %d, ntgEnabled=%s", word,
        (word >> 7) & 1, (word >> 3) & 0xF, ntg ? "true" : "false");
    if (!ntg)
        return;
    // Posted to the channel last set by comcerto_set_sync_channel.
    postEvent(msp_sync_channel, new channel_event_t(msp_sync_channel, EV_NTG_SYNC_STATUS, word));
    comcerto_publish_nt_status();
}

void indication(const Indication& in, uint16_t channelId)
{
    int channel = msp_indication_channel(channelId);
    // plain posts a code with one data word. stamped adds word 8 and the time stamp of words 10
    // and 12.
    auto plain = [channel](int code, int data) { postEvent(channel, new channel_event_t(channel, code, data)); };
    auto stamped = [channel, &in](int code) {
        postEvent(channel, new Timestamped_event_t(channel, code, in.w(8), in.stamp()));
    };
    uint16_t fc = msp_message_fc(in.m);
    switch (fc) {
    case FC_DEVICE_STATUS:
        // The device counts as alive only when every bit of the mask is set in word 10.
        if ((in.w(10) & DEVICE_STATUS_GOOD) == DEVICE_STATUS_GOOD)
            msp_alive = true;
        break;
    case FC_MONITOR_TDM_SIG_CHANGE_IND: {
        // The event goes to the timeslot in word 8 of the message, not to the channel mapped from
        // channelId.
        int ts = in.w(8);
        postEvent(ts, new CAS_event_t(ts, in.w(10) & 0x0F, in.d(12)));
        break;
    }
    case FC_STATUS_NT_RECOVERY:
        nt_recovery(in);
        break;
    case FC_RTCPSTAT:
        post_statistics(channel, "RTCPstat", integer_array(in, 8, (in.length - 8) / 4));
        break;
    case FC_TONEDET:
        // Tone codes below 16 are reported as DTMF digits, the others as tones.
        stamped(in.w(8) < 16 ? EV_DTMF_DETECTED : EV_TONE_DETECTED);
        break;
    case FC_SSRCCHG:
    case FC_PTCHNG:
    case FC_SSRCVIOL:
        break;
    case FC_TCMPLT:
        plain(EV_TONE_COMPLETED, in.w(8));
        break;
    case FC_FAXSTATE:
        plain(EV_FAX_STATE, in.w(8));
        break;
    case FC_EVENTDET:
        stamped(EV_CALL_PROGRESS_DETECTED);
        break;
    case FC_VINFOIND:
        // Needs 8 header bytes plus 50 four-byte values, 208 bytes in all; a shorter message is
        // dropped.
        if (in.length >= 8 + 4 * VINFO_WORDS)
            post_statistics(channel, "RTPinfo", integer_array(in, 8, VINFO_WORDS));
        break;
    case FC_CNDDONE:
        plain(EV_CALLER_ID_SENT, in.w(8));
        break;
    case FC_VOIP_REMDET:
        stamped(EV_REMOTE_TONE_DETECTED);
        break;
    case FC_CNDRXMSG:
        caller_id(in, channel);
        break;
    case FC_SET_ATM_SIGNALING:
        postEvent(channel, new CAS_event_t(channel, in.w(10) & 0x0F, in.d(12)));
        break;
    case FC_PASSTHRU_AUTOSWITCH_IND:
        plain(EV_PASSTHRU_AUTOSWITCH, in.w(8));
        break;
    case FC_QOS_ALARM:
        LOG(LOGF_GENERAL, 4, "---> FC_QOS_ALARM: ts=%d: rt=%u, lplr=%u, rplr=%u, ljitter=%u, rjitter=%u", channel,
            in.w(10), in.w(12), in.w(14), in.w(16), in.w(18));
        plain(EV_QOS_ALARM, in.w(8));
        break;
    case FC_RTP_MONITOR_IND:
        plain(EV_RTP_MONITOR, in.w(8));
        break;
    case FC_BWE_EVENTDET:
        LOG(LOGF_GENERAL, 4, "==> ts %d: BWE_EVENTDET: %04x %04x", channel, in.w(8), in.w(10));
        break;
    case FC_SYNCDAT:
    case FC_SYNCEOF:
        sync_data(in, channel, fc == FC_SYNCEOF);
        break;
    case FC_AS_DRAIN_COMPLETE_IND:
        plain(EV_PLAY_FINISHED, in.w(8));
        break;
    default:
        LOG(LOGF_GENERAL, 4, "---> channel 0x%04x (ts %d): unknown indication: FC=0x%04x", channelId, channel, fc);
        break;
    }
}

void alert(const Indication& in, uint16_t channelId)
{
    int type = in.w(8);
    // CPU and action are single bytes at 10 and 11; a datagram too short for them reads 0.
    int cpu = in.length > 10 ? in.m[10] : 0;
    int action = in.length > 11 ? in.m[11] : 0;
    uint16_t alertChannel = in.w(12);
    int channel = msp_channel_timeslot[alertChannel];
    // With no channel (0xFFFE) the alert keeps the table's unmapped value as its channel.
    if (channel == MSP_CHANNEL_UNMAPPED && alertChannel != ALERT_NO_CHANNEL)
        channel = channelId + 1000;
    // A reset may follow: keep the registrations.
    regsync_request_save();
    LOG(LOGF_GENERAL, 3, "MSP ALERT channelId=0x%04x, Type=%d, CPU=%d, Action=%d, Channel=%d ts=%d", channelId, type,
        cpu, action, alertChannel, channel);
    // An action of 5 or more, or type 1, posts no event; the process halts only when a watchdog
    // device exists.
    if (action >= 5 || type == 1) {
        if (watchdog_device())
            alert_halt();
        return;
    }
    // Only an alert with a nonzero action and a named channel becomes an event.
    if (action != 0 && alertChannel != ALERT_NO_CHANNEL)
        postEvent(channel, new channel_event_t(channel, EV_MSP_ALERT, alertChannel));
}

}  // namespace

int msp_indication_channel(uint16_t channelId)
{
    uint16_t ts = msp_channel_timeslot[channelId];
    // Channel id 5 with no timeslot maps to 1005, so unmapped ids stay apart from real timeslots.
    return ts == MSP_CHANNEL_UNMAPPED ? channelId + 1000 : ts;
}

void msp_process_indication(const uint8_t* message, int length, uint16_t channelId)
{
    Indication in{message, length};
    // Byte 2 holds the message class.
    if (message[2] == MSP_CLASS_DIAGNOSTIC) {
        uint16_t fc = msp_message_fc(message);
        if (fc != 0)
            LOG(LOGF_GENERAL, 4, "---> unknown diagnostic message: FC=0x%04x", fc);
        else
            alert(in, channelId);
        return;
    }
    indication(in, channelId);
}

void msp_set_alert_halt(void (*halt)()) { alert_halt = halt ? halt : halt_forever; }

void msp_indications_reset() { init_table(); }
