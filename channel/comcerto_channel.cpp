/*
 * Holds ComcertoChannel's settings, status and alarm state, and gates every MSP command it sends.
 * setSettings stores the new values and pushes only those that changed, and only once the matching
 * connection or stream exists. getSettings writes them back, leaving out values equal to
 * setSettings' defaults. Status fields built on StatusString and StatusFlag republish the channel
 * status on each change. QoS alarms go to the poller per bit. PassThru and PassThruAsync both pass
 * through ready_for_command, which ends a pending caller-ID generation first.
 */
#include "channel/comcerto_channel.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "board/var_store.h"
#include "core/json_value.h"
#include "core/log.h"
#include "msp/wire/function_codes.h"

namespace {

// Mask of the QoS alarm bits raised with level 2.
constexpr uint32_t QOS_MAJOR_BITS = 0x29;
constexpr int QOS_PUBLISHED_BITS = 6;

// A gain text: its leading number (other text gives 0), clamped to -14..6 dB.
float gain_key(const JsonValue& settings, const char* name)
{
    const JsonValue* v = settings.find(name);
    if (!v || v->kind != JSON_STRING)
        return 0.0f;
    // strtod reads only the leading number. "3.5dB" gives 3.5, "abc" gives 0, and "-20" is raised
    // to -14 below.
    double d = strtod(v->text.c_str(), nullptr);
    // Text such as "nan" parses to NaN, which the clamp comparisons below would let through.
    if (std::isnan(d))
        d = 0.0;
    if (d < -14.0)
        d = -14.0;
    else if (d > 6.0)
        d = 6.0;
    return static_cast<float>(d);
}

std::string gain_text(float db)
{
    char text[32];
    // For example, -14 gives "-14.0" and 3.5 gives "3.5". getSettings reports gains in this text
    // form.
    snprintf(text, sizeof text, "%1.1f", static_cast<double>(db));
    return text;
}

}  // namespace

void StatusString::set(const std::string& value)
{
    if (assign(value))
        owner->publishStatus();
}

// Returns whether the text changed, so a caller can update the text without publishing.
bool StatusString::assign(const std::string& value)
{
    if (value == text)
        return false;
    text = value;
    return true;
}

void StatusFlag::set(bool v)
{
    if (v == value)
        return;
    value = v;
    owner->publishStatus();
}

// ssrc is taken from rand() once per channel. Every slot of both payload maps starts as
// MSP_PAYLOAD_NONE, and only the transmit map gets entries here.
ComcertoChannel::ComcertoChannel(int timeslot_) : timeslot(timeslot_), ssrc(static_cast<uint32_t>(rand()))
{
    statistics.kind = JSON_HASH;
    for (int i = 0; i < MSP_PAYLOAD_MAP_SIZE; i++) {
        payloadMap[i] = MSP_PAYLOAD_NONE;
        rxPayloadMap[i] = MSP_PAYLOAD_NONE;
    }
    payloadMap[0] = 13;
    payloadMap[1] = 127;
    payloadMap[4] = 0;
    payloadMap[5] = 8;
    payloadMap[6] = 4;
    payloadMap[7] = 15;
    payloadMap[8] = 18;
    payloadMap[9] = 2;
    payloadMap[11] = 3;
}

ComcertoChannel::~ComcertoChannel()
{
    // Nothing the channel started may call back into it once it is gone.
    int result = destroyConnection();
    if (result != 0)
        LOG(LOGF_GENERAL, 3, "ts %d: destroyConnection() failed (result=%d)", timeslot, result);
    abandonPlayback();
    msp_cancel_transactions_of(this);
}

void ComcertoChannel::abandonPlayback()
{
    // The -1 and nullptr resets make a second call do nothing, so the destructor can call this
    // after other cleanup.
    if (playTransaction >= 0)
        comcerto_cancel_transaction(static_cast<uint32_t>(playTransaction));
    playTransaction = -1;
    if (playFd >= 0)
        close(playFd);
    playFd = -1;
    playing = false;
    playList = nullptr;
}

void ComcertoChannel::getSettings(JsonValue& out) const
{
    const char* type = getTypeName();
    out["type"] = json_string(type ? type : "");
    out["pcmCode"] = json_int(pcmCode);
    out["tx-agc"] = json_bool(txAgc);
    out["rx-agc"] = json_bool(rxAgc);
    out["tx-gain"] = json_string(gain_text(txGain));
    out["rx-gain"] = json_string(gain_text(rxGain));
    out["RTCPen"] = json_bool(rtcpEnabled);
    if (qosMonitor) {
        JsonValue a;
        a.kind = JSON_ARRAY;
        for (int v : qosThresholds)
            a.items.push_back(json_int(v));
        out["QoSmonitor"] = a;
    }
    // Each default left out here is the default setSettings uses for that key. A round trip
    // through both methods therefore keeps the same values.
    if (rtpTtl != 128)
        out["rtp-ttl"] = json_int(rtpTtl);
    if (rtcpTtl != 128)
        out["rtcp-ttl"] = json_int(rtcpTtl);
    if (rtpDscp != 0)
        out["rtp-dscp"] = json_int(rtpDscp);
    if (rtcpDscp != 0)
        out["rtcp-dscp"] = json_int(rtcpDscp);
    if (channelFlags != 0)
        out["flags"] = json_int(static_cast<int>(channelFlags));
    if (jbMin != 0)
        out["jbmin"] = json_int(jbMin);
    if (jbMax != 200)
        out["jbmax"] = json_int(jbMax);
    if (jbInit != 0)
        out["jbinit"] = json_int(jbInit);
    if (jbAp != 10000)
        out["jbap"] = json_int(jbAp);
    // T.38 options are written only when T.38 is allowed and differ from 0xA0300.
    if (t38Allowed && t38Options != 0xA0300)
        out["t38"] = json_int(static_cast<int>(t38Options));
}

void ComcertoChannel::getStatus(JsonValue& out) const { out["secure"] = json_bool(secure.get()); }

void ComcertoChannel::getStatistics(JsonValue& out) const
{
    // The lock is taken before the kind check, so the statistics hash is never read while another
    // thread changes it.
    MutexLock lock(statisticsMutex);
    if (out.kind != JSON_HASH)
        return;
    for (const auto& [name, value] : statistics.members)
        out.members.emplace(name, value);   // a member out already has keeps its value
}

void ComcertoChannel::onSyncData(const uint8_t*, int, bool) {}

void ComcertoChannel::setSettings(const JsonValue& settings)
{
    const bool connected = hasMspChannel();
    bool voiceOptionsChanged = false;
    bool jitterBufferChanged = false;

    // Any positive pcmCode becomes 1. A key left out of settings resets to its default; it is not
    // kept at the current value.
    int pcm = int_key(settings, "pcmCode", 0) > 0 ? 1 : 0;
    if (pcm != pcmCode) {
        pcmCode = pcm;
        if (connected)
            voiceOptionsChanged = true;
    }

    bool rx = bool_key(settings, "rx-agc", false);
    bool tx = bool_key(settings, "tx-agc", false);
    if (rx != rxAgc || tx != txAgc) {
        rxAgc = rx;
        txAgc = tx;
        // Without a voice connection the AGC and gain values are only stored.
        if (hasVoiceConnection())
            send_AGCSET(rxAgc, txAgc);
    }

    float rxDb = gain_key(settings, "rx-gain");
    float txDb = gain_key(settings, "tx-gain");
    if (rxDb != rxGain || txDb != txGain) {
        rxGain = rxDb;
        txGain = txDb;
        if (hasVoiceConnection())
            set_tdm_gain(rxGain, txGain);
    }

    bool rtcp = bool_key(settings, "RTCPen", true);
    if (rtcp != rtcpEnabled) {
        rtcpEnabled = rtcp;
        if (streamRunning)
            set_RTCP(rtcpEnabled);
    }

    qosMonitor = false;
    const JsonValue* qos = settings.find("QoSmonitor");
    // Monitoring needs at least seven entries that are all integers. A non-integer entry turns it
    // off, but the thresholds copied before that entry keep their new values.
    if (qos && qos->kind == JSON_ARRAY && qos->items.size() >= 7) {
        qosMonitor = true;
        for (int i = 0; i < 7; i++) {
            if (qos->items[i].kind != JSON_INTEGER) {
                qosMonitor = false;
                break;
            }
            qosThresholds[i] = qos->items[i].integer;
        }
    }
    // Re-evaluates the last requested alarm bits against the new qosMonitor and rtcpEnabled
    // values.
    setQosAlarms(qosAlarmRequest);
    if (streamRunning)
        QoS_thresholds(qosMonitor);

    int oldRtpTtl = rtpTtl, oldRtpDscp = rtpDscp, oldRtcpTtl = rtcpTtl, oldRtcpDscp = rtcpDscp;
    rtpTtl = int_key(settings, "rtp-ttl", 128);
    rtcpTtl = int_key(settings, "rtcp-ttl", 128);
    rtpDscp = int_key(settings, "rtp-dscp", 0);
    rtcpDscp = int_key(settings, "rtcp-dscp", 0);
    if (connected) {
        if (rtpTtl != oldRtpTtl || rtpDscp != oldRtpDscp)
            SetConnIpParams(0, rtp.local_addr, rtp.remote_addr, rtpTtl, rtpDscp);
        if (rtcpTtl != oldRtcpTtl || rtcpDscp != oldRtcpDscp)
            SetConnIpParams(1, rtp.local_addr, rtp.remote_addr, rtcpTtl, rtcpDscp);
    }

    uint32_t oldFlags = channelFlags;
    channelFlags = static_cast<uint32_t>(int_key(settings, "flags", 0));
    // Changing from flags 0 to 0x13 flips 0x10, so the voice options are resent. The low bits
    // become 3, so the jitter buffer is resent too, and the jb keys are not read because the low
    // three bits are not zero.
    if ((channelFlags ^ oldFlags) & 0xF0)
        voiceOptionsChanged = true;

    if ((channelFlags & 7) == 0) {
        int mn = int_key(settings, "jbmin", 0);
        int mx = int_key(settings, "jbmax", 200);
        int init = int_key(settings, "jbinit", 0);
        int ap = int_key(settings, "jbap", 10000);
        if (mn != jbMin || mx != jbMax || init != jbInit || ap != jbAp)
            jitterBufferChanged = true;
        jbMin = mn;
        jbMax = mx;
        jbInit = init;
        jbAp = ap;
    }
    if ((channelFlags ^ oldFlags) & 7)
        jitterBufferChanged = true;

    t38Options = static_cast<uint32_t>(int_key(settings, "t38", 0xA0300));

    if (jitterBufferChanged) {
        if (!connected)
            return;
        sendJBOpt();
    }
    if (voiceOptionsChanged && hasVoiceConnection())
        setVoiceOptions();
}

void ComcertoChannel::raiseEvent(channel_event_t* event)
{
    event->channel = timeslot;
    postChannelEvent(event);
}

void ComcertoChannel::setAlarm(int) {}

void ComcertoChannel::setQosAlarms(uint32_t bits)
{
    // With monitoring off or no stream running, every alarm is cleared. Bit 0 is also dropped
    // whenever RTCP is off.
    uint32_t effective = qosMonitor && streamRunning ? bits : 0;
    if (!rtcpEnabled)
        effective &= ~1u;
    // The raw request is kept so a later settings change can apply it again.
    qosAlarmRequest = bits;
    uint32_t old = qosAlarms;
    qosAlarms = effective;
    for (int i = 0; i < QOS_PUBLISHED_BITS; i++) {
        uint32_t bit = 1u << i;
        if (((old ^ effective) & bit) == 0)
            continue;
        // Cleared bits get level 0, and bits 0, 3 and 5 get 2. For example, raising bit 3 on
        // timeslot 0 sets ".10.1.14.0" to level 2. Only bits that changed are sent.
        int level = (effective & bit) == 0 ? 0 : (bit & QOS_MAJOR_BITS) ? 2 : 1;
        char id[48];
        snprintf(id, sizeof id, ".10.%d.%d.0", timeslot + 1, 11 + i);
        poller_set_alarm(id, level);
    }
}

void ComcertoChannel::publishStatus()
{
    // Without a controller nothing is published: the text would be built
    // for nobody, on every change of every call.
    if (timeslot < 0 || timeslot > 255 || standaloneMode.load(std::memory_order_acquire))
        return;
    JsonValue status;
    status.kind = JSON_HASH;
    getStatus(status);
    char id[32];
    // The status id uses a timeslot numbered from 1, so timeslot 4 publishes ".10.5.3.0".
    snprintf(id, sizeof id, ".10.%d.3.0", timeslot + 1);
    poller_publish_var(id, MyVarValue(status.toString(0, 0)));
}

bool ComcertoChannel::ready_for_command(const char* what)
{
    // A conference id may be another channel's MSP channel id.
    if (!hasMspChannel()) {
        LOG(LOGF_GENERAL, 3, "ts %d: %s(): invalid channelId (%d)", timeslot, what, channelId);
        return false;
    }
    // A pending caller-ID generation would swallow the command.
    if (callerIdPending)
        stopCallerId();
    return true;
}

int ComcertoChannel::PassThru(void* message, int length, void* response, int* responseLength)
{
    if (!ready_for_command("PassThru"))
        return -1;
    // channelId is known to be valid here, so the cast to uint16_t cannot turn -1 into 0xFFFF.
    return DEV_PassThru(static_cast<uint16_t>(channelId), message, length, response, responseLength);
}

int ComcertoChannel::PassThruAsync(void* message, int length, MspCompletionCallback callback, void* userData)
{
    if (!ready_for_command("PassThru"))
        return -1;
    return msp_passthru_async_owned(this, static_cast<uint16_t>(channelId), message, length, callback, userData);
}

int ComcertoChannel::stopCallerId()
{
    // Without a connection channelId -1 would become the device's id 0xFFFF.
    int result = -1;
    if (hasMspChannel()) {
        MspMessage m(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, FC_CNDSTOP, 0);
        uint8_t response[256];
        int responseLength = sizeof response;
        // DEV_PassThru is called directly because PassThru would go back through
        // ready_for_command, which calls stopCallerId again while callerIdPending is set. The
        // reply is discarded.
        result = DEV_PassThru(static_cast<uint16_t>(channelId), m.data(), m.size(), response, &responseLength);
    }
    // Having no MSP channel leaves the result at -1, so that case is logged as a failure too.
    if (result != 0)
        LOG(LOGF_GENERAL, 3, "ts %d: CND_STOP failed (result=%d)", timeslot, result);
    return result;
}
