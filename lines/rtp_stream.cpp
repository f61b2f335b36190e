/*
 * Drives one fixed RTP stream to a "host:port" destination. setSettings stores codec, destination,
 * SRTP key, VAD, VBD, CAS relay, redundancy and levels. When something that shapes the media
 * changed, rebuild() checks it all and raises EV_RTP_PARAMETERS with the remote and local
 * addresses; comcerto_set_rtp_params and startStream then apply it through the base channel. Any
 * failure goes through fail(), which stops the media and shows "Error" with the alarm raised.
 * While the stream runs, setAlarm codes and a first-check timer keep the loss-of-signal and
 * host-down alarms, the port LED and the state text up to date. An address change re-derives the
 * local address.
 */
#include "lines/rtp_stream.h"

#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>

#include "board/module.h"
#include "board/var_store.h"
#include "core/hex_digit.h"
#include "core/log.h"
#include "core/netif.h"
#include "lines/line_channels.h"
#include "modules/em01.h"
#include "msp/comcerto_device.h"
#include "platform/paths.h"

// Each row gives the name, the static payload type and whether the codec is still supervised when
// VAD is on. findCodec matches names exactly and case-sensitively.
const RTPStream::Codec RTPStream::codecs[CODECS] = {
    {"PCMU", 0, false},     {"GSM", 3, true},        {"G723", 4, false},      {"PCMA", 8, false},
    {"G722", 9, false},     {"G728", 15, false},     {"G729", 18, false},     {"RAW", 77, false},
    {"G726-32", 96, false}, {"G726-16", 97, false},  {"G726-24", 99, false},  {"G726-40", 100, false},
    {"iLBC", 102, false},   {"GSM-EFR", 103, true},  {"AMR", 104, true},      {"GSM-HR-08", 105, true},
    {"G729E", 106, false},  {"EVRC", 107, true},     {"EVRC0", 108, true},    {"EVRCB", 109, true},
    {"EVRCB0", 110, true},
};

namespace {

// Column numbers of the alarm variables ".10.<timeslot+1>.<column>.0".
constexpr int ALARM_LOS = 10;        // ".10.%d.10.0"
constexpr int ALARM_HOST_DOWN = 17;  // ".10.%d.17.0"
// Delay before a stream not yet reported by the monitor raises LOS, longer with VAD. The MONITOR
// values are the monitor periods passed to RTPMonitorEna.
constexpr int FIRST_CHECK_MS = 800;
constexpr int FIRST_CHECK_VAD_MS = 3000;
constexpr int MONITOR_MS = 500;
constexpr int MONITOR_VAD_MS = 2000;
// Two hex digits per key byte.
constexpr size_t KEY_TEXT_LENGTH = 2 * SRTP_KEY_LENGTH;
constexpr int SRTP_SUITE = 10;

std::string rtp_level_text(float dB)
{
    char text[32];
    // One decimal, so 6 gives "6.0".
    snprintf(text, sizeof text, "%1.1f", static_cast<double>(dB));
    return text;
}

// A level text of the settings (a decimal number), else the default.
float rtp_level(const JsonValue& settings, const char* name, float fallback)
{
    const JsonValue* v = settings.find(name);
    if (!v || v->kind != JSON_STRING)
        return fallback;
    // Non-numeric text reads as 0.0, not as the fallback; only an infinite or NaN value gives the
    // fallback.
    double d = strtod(v->text.c_str(), nullptr);
    return std::isfinite(d) ? static_cast<float>(d) : fallback;
}

// The 30 bytes of a 60-digit key text; false for anything else.
bool rtp_key_bytes(const std::string& text, std::string& out)
{
    // On any failure, out is left untouched.
    if (text.size() != KEY_TEXT_LENGTH)
        return false;
    std::string bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // Each digit pair makes one byte: "a7" gives 0xA7. hex_digit returns a negative value for
        // a non-hex character.
        bytes += static_cast<char>(hi << 4 | lo);
    }
    out = bytes;
    return true;
}

void rtp_set_port(sockaddr_storage& a, int port)
{
    // Addresses of other families are left unchanged.
    if (a.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(a).sin_port = htons(static_cast<uint16_t>(port));
    else if (a.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(static_cast<uint16_t>(port));
}

// The gateway's own address of the family: eth0's IPv4 address or the media
// processor's IPv6 address.
void rtp_local_address(int family, sockaddr_storage& a)
{
    // Starting from a zeroed address drops any earlier port or scope; callers set the port
    // afterwards.
    sockaddr_storage fresh{};
    fresh.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET) {
        get_if_addr("eth0", &reinterpret_cast<sockaddr_in&>(fresh).sin_addr);
    } else {
        uint8_t address[16];
        comcerto_get_ip6(address, nullptr);
        memcpy(&reinterpret_cast<sockaddr_in6&>(fresh).sin6_addr, address, 16);
    }
    a = fresh;
}

}  // namespace

const RTPStream::Codec* RTPStream::findCodec(const std::string& name)
{
    for (const Codec& c : codecs)
        if (name == c.name)
            return &c;
    return nullptr;
}

// A new stream starts "OK", with CAS events on payload type 101 both ways and CAS signalling off
// until the stream runs.
RTPStream::RTPStream(int ts) : ComcertoChannel(ts)
{
    state.set("OK");
    setPayloadType(CAS_CODEC, 101, 101);
    applySignalingMode(0);
}

// Clears the alarm variables this stream raised; setAlarmVariable publishes nothing while masked.
RTPStream::~RTPStream()
{
    if (losActive)
        setAlarmVariable(ALARM_LOS, false);
    if (hostDownActive)
        setAlarmVariable(ALARM_HOST_DOWN, false);
    alarmTimer.cancel();
}

void RTPStream::processEvent(channel_event_t* event)
{
    // Address changes are broadcast with no channel. They are handled in pass 1 only, only while a
    // media channel exists, and never passed to the base class.
    if (event && event->channel < 0 && event->code == EV_IP_ADDRESS_CHANGED) {
        if ((event->flags & EVF_PASS1) && hasMspChannel())
            onAddressChanged(*event);
        return;
    }
    ComcertoChannel::processEvent(event);
}

// Optional keys are written only when they differ from the defaults setSettings uses. noVAD and
// noVBD default to true, so they appear only as false.
void RTPStream::getSettings(JsonValue& out) const
{
    ComcertoChannel::getSettings(out);
    out["dest"] = json_string(dest);
    out["comment"] = json_string(comment);
    out["codec"] = json_string(codec);
    out["masked"] = json_bool(masked);
    out["enCAS"] = json_bool(casRelay);
    out["casPT"] = json_int(casPT);
    if (red != 0)
        out["red"] = json_int(red);
    if (!masterKeyText.empty())
        out["mk"] = json_string(masterKeyText);
    if (vadOn)
        out["noVAD"] = json_bool(false);
    if (vbdAllowed)
        out["noVBD"] = json_bool(false);
    if (levelIn != DEFAULT_LEVEL_IN)
        out["lvlIn"] = json_string(rtp_level_text(levelIn));
    if (levelOut != DEFAULT_LEVEL_OUT)
        out["lvlOut"] = json_string(rtp_level_text(levelOut));
}

void RTPStream::getStatus(JsonValue& out) const
{
    ComcertoChannel::getStatus(out);
    out["codec"] = json_string(codecStatus.get());
    out["state"] = json_string(state.get());
    out["alarm"] = json_bool(alarm.get());
}

void RTPStream::applyModuleLevels(const JsonValue& settings)
{
    // Gains and the two-wire mode apply only to a port on an EM01 module. Missing levels go back
    // to the defaults on every setSettings.
    auto* em01 = module_port_driver<EM01>(timeslot);
    if (!em01)
        return;
    em01->setTwoWire((channelFlags & FLAG_TWO_WIRE) != 0);
    levelIn = rtp_level(settings, "lvlIn", DEFAULT_LEVEL_IN);
    em01->setInputGain(levelIn);
    levelOut = rtp_level(settings, "lvlOut", DEFAULT_LEVEL_OUT);
    em01->setOutputGain(levelOut);
}

void RTPStream::setSettings(const JsonValue& settings)
{
    uint32_t oldFlags = channelFlags;
    ComcertoChannel::setSettings(settings);
    applyEchoCanceller(true);
    // due collects every change that needs new RTP parameters; the other settings take effect in
    // place.
    bool due = ((oldFlags ^ channelFlags) & REBUILD_FLAGS) != 0;

    applyModuleLevels(settings);

    if (const JsonValue* v = json_member(settings, "dest", JSON_STRING); v && v->text != dest) {
        dest = v->text;
        due = true;
    }
    // The comment is taken as given, with no effect on the stream.
    comment = string_key(settings, "comment");

    std::string keyText = string_key(settings, "mk");
    if (keyText != masterKeyText) {
        // A key that is no key must not leave a plain stream behind an SRTP status.
        masterKeyText = keyText;
        std::string bytes;
        // An empty key is valid and means plain RTP. A malformed key is stored as text with no
        // bytes and makes rebuild() fail.
        masterKeyValid = keyText.empty() || rtp_key_bytes(keyText, bytes);
        masterKey = masterKeyValid ? bytes : "";
        due = true;
    }

    if (const JsonValue* v = json_member(settings, "codec", JSON_STRING); v && v->text != codec) {
        codec = v->text;
        due = true;
    }

    bool nowMasked = bool_key(settings, "masked", false);
    // The alarms already raised are republished as 0 when masked and as 1 when unmasked.
    if (nowMasked != masked) {
        masked = nowMasked;
        if (losActive)
            poller_set_alarm(".10." + std::to_string(timeslot + 1) + ".10.0", masked ? 0 : 1);
        if (hostDownActive)
            poller_set_alarm(".10." + std::to_string(timeslot + 1) + ".17.0", masked ? 0 : 1);
    }

    // CAS relay defaults to on and is switched in place while the stream runs.
    bool cas = bool_key(settings, "enCAS", true);
    if (cas != casRelay) {
        casRelay = cas;
        if (streamRunning)
            applySignalingMode(casRelay ? SIGNALING_CAS : 0);
    }

    // "noVBD" defaults to true, so VBD stays off unless "noVBD" is false.
    bool vbd = !bool_key(settings, "noVBD", true);
    if (vbd != vbdAllowed) {
        vbdAllowed = vbd;
        due = true;
    }

    bool vad = !bool_key(settings, "noVAD", true);
    if (vad != vadOn) {
        vadOn = vad;
        // With VAD on, supervision is switched off here; rebuild() then turns it back on for
        // codecs supervised with VAD.
        supervisionOff = vad;
        due = true;
    }

    int pt = int_key(settings, "casPT", 101);
    if (pt != casPT) {
        casPT = pt;
        setPayloadType(CAS_CODEC, casPT, casPT);
        // The new payload type reaches the media processor only with CAS relay on and a media
        // channel present.
        if (casRelay && hasMspChannel())
            setPayloadTypeMap();
    }

    int redundancy = int_key(settings, "red", 0);
    if (redundancy != red) {
        red = redundancy;
        due = true;
    }

    // Without a rebuild, only the voice options are refreshed on an existing channel.
    if (!due) {
        if (hasMspChannel())
            setVoiceOptions();
        return;
    }
    rebuild();
}

bool RTPStream::rebuild()
{
    const Codec* row = findCodec(codec);
    if (!row) {
        LOG(LOGF_GENERAL, 3, "'%s': unsupported codec", codec.c_str());
        fail();
        return false;
    }
    if (vadOn)
        supervisionOff = !row->supervisedWithVad;

    size_t colon = dest.rfind(':');
    std::string host = colon == std::string::npos ? dest : dest.substr(0, colon);
    std::string portText = colon == std::string::npos ? "" : dest.substr(colon + 1);
    char* end = nullptr;
    long port = portText.empty() ? -1 : strtol(portText.c_str(), &end, 10);
    // Missing, out-of-range or trailing-garbage ports fail: "5004x" leaves end on 'x'.
    if (port < 0 || port > 65535 || *end != '\0') {
        // A port read from the address would be a wrong destination.
        LOG(LOGF_GENERAL, 4, "ts %d: '%s': no port", timeslot, dest.c_str());
        fail();
        return false;
    }
    addrinfo hints{};
    // Only numeric addresses are accepted; no name lookup takes place.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        LOG(LOGF_GENERAL, 4, "ts %d: cannot resolve '%s': %s", timeslot, host.c_str(), gai_strerror(rc));
        fail();
        return false;
    }
    if (!found || !found->ai_addr) {
        LOG(LOGF_GENERAL, 4, "ts %d: cannot resolve '%s': empty result", timeslot, host.c_str());
        if (found)
            freeaddrinfo(found);
        fail();
        return false;
    }
    int family = found->ai_family;
    sockaddr_storage remote{};
    // Only IPv4 and IPv6 addresses are copied; anything else is rejected below.
    if (family == AF_INET || family == AF_INET6)
        memcpy(&remote, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (family != AF_INET && family != AF_INET6) {
        LOG(LOGF_GENERAL, 4, "ts %d: '%s': unsupported address family (%d)", timeslot, host.c_str(), family);
        fail();
        return false;
    }
    // An invalid master key is checked last, after the destination.
    if (!masterKeyValid) {
        LOG(LOGF_GENERAL, 3, "ts %d: SRTP master key of %zu characters: 60 hexadecimal digits expected", timeslot,
            masterKeyText.size());
        fail();
        return false;
    }

    auto* params = new rtp_event_t;
    params->code = EV_RTP_PARAMETERS;
    rtp_set_port(remote, static_cast<int>(port));
    params->remote_addr = remote;
    rtp_local_address(family, params->local_addr);
    // The local port is even and fixed per timeslot: timeslot 3 gives 10006.
    rtp_set_port(params->local_addr, 2 * (timeslot + 5000));
    params->codec = codec;
    params->tx_pt = params->rx_pt = row->payloadType;
    params->tx_event_pt = params->rx_event_pt = -1;
    params->vad = vadOn;
    params->redundancy = red;
    if (codec == "EVRC" || codec == "EVRCB") {
        params->remote_ptime = params->remote_maxptime =
            static_cast<int>(((channelFlags >> FLAG_EVRC_PTIME_SHIFT) & 0x1F) + 1) * 20;
        params->maxinterleave = static_cast<int>((channelFlags >> FLAG_EVRC_INTERLEAVE_SHIFT) & 7);
    }
    // The same master key serves both directions.
    if (!masterKey.empty()) {
        params->srtp_tag_length = SRTP_SUITE;
        params->srtp_on = 1;
        params->srtp_local_key = params->srtp_remote_key = masterKey;
    }
    raiseEvent(params);
    return true;
}

void RTPStream::fail()
{
    // What runs no longer matches the settings.
    alarmTimer.cancel();
    if (hasMspChannel()) {
        stopStream();
        destroyConnection();
    }
    state.set("Error");
    alarm.set(true);
}

void RTPStream::mediaSetUpFailed()
{
    // The stream is marked failed only while a media channel exists; the base handling runs either
    // way.
    if (hasMspChannel())
        fail();
    ComcertoChannel::mediaSetUpFailed();
}

void RTPStream::applyStatusRule()
{
    // Host down outranks LOS in the state text; either one raises the alarm.
    state.set(hostDownActive ? "Rem. host down" : losActive ? "LOS" : "OK");
    alarm.set(hostDownActive || losActive);
}

void RTPStream::setAlarmVariable(int column, bool raised)
{
    // While masked, alarm variables are not published; masked changes republish them in
    // setSettings.
    if (masked)
        return;
    poller_set_alarm(".10." + std::to_string(timeslot + 1) + "." + std::to_string(column) + ".0", raised ? 1 : 0);
}

int RTPStream::comcerto_set_rtp_params(rtp_event_t* params)
{
    int result = ComcertoChannel::comcerto_set_rtp_params(params);
    if (result != 0) {
        fail();
        return result;
    }
    // After accepted parameters, DTMF options are resent and the status is refreshed if the stream
    // runs. A rejected set fails the stream.
    send_DTMFOPT(-1, false);
    if (streamRunning)
        applyStatusRule();
    return result;
}

int RTPStream::startStream()
{
    int result = ComcertoChannel::startStream();
    if (result != 0) {
        fail();
        return result;
    }
    applyStatusRule();
    applySignalingMode(casRelay ? SIGNALING_CAS : 0);
    // Without supervision, the stream is reported up at once. Otherwise LOS is raised by
    // alarmTimeout unless the monitor reports within the first-check delay.
    if (supervisionOff) {
        setAlarm(1);
        monitorReported = false;
    } else if (!monitorReported) {
        int ms = vadOn ? FIRST_CHECK_VAD_MS : FIRST_CHECK_MS;
        named_timer_arm<RTPStream, &RTPStream::alarmTimer, &RTPStream::alarmTimeout>(this, ms);
    }
    RTPMonitorEna(supervisionOff ? 0 : 1, vadOn ? MONITOR_VAD_MS : MONITOR_MS);
    return 0;
}

int RTPStream::stopStream()
{
    // Monitoring, the LED and CAS signalling are switched off before the base stops the stream.
    RTPMonitorEna(0, MONITOR_MS);
    setPortLed(false);
    applySignalingMode(0);
    return ComcertoChannel::stopStream();
}

void RTPStream::setAlarm(int code)
{
    // Codes 0 and 1 report media lost or present and end the first-check wait. Codes 2 and 3 raise
    // or clear remote host down. Any other code only refreshes the status.
    if (code == 0 || code == 1) {
        alarmTimer.cancel();
        setPortLed(code == 1);
        losActive = code == 0;
        monitorReported = true;
        setAlarmVariable(ALARM_LOS, losActive);
    } else if (code == 2 || code == 3) {
        hostDownActive = code == 2;
        setAlarmVariable(ALARM_HOST_DOWN, hostDownActive);
    }
    applyStatusRule();
}

void RTPStream::setPortLed(bool on)
{
    // Only timeslots 254 and 255 have a port LED: 254 drives port1g, 255 drives port2g.
    if (timeslot != 254 && timeslot != 255)
        return;
    std::string path = platform_path(timeslot == 254 ? "/sys/class/leds/port1g/brightness"
                                                     : "/sys/class/leds/port2g/brightness");
    // "e" opens the file close-on-exec, a glibc extension.
    if (FILE* f = fopen(path.c_str(), "we")) {
        fwrite(on ? "1\n" : "0\n", 1, 2, f);
        fclose(f);
    }
}

void RTPStream::alarmTimeout()
{
    // Raises LOS only if no monitor report came since the timer was armed.
    if (!monitorReported)
        setAlarm(0);
}

void RTPStream::onAddressChanged(const channel_event_t& event)
{
    int family = rtp.local_addr.ss_family;
    // event.data bit 1 marks an IPv4 change and bit 2 an IPv6 change; only the family in use
    // matters.
    if (!((family == AF_INET && (event.data & 1)) || (family == AF_INET6 && (event.data & 2))))
        return;
    int port = 2 * (timeslot + 5000);
    rtp_local_address(family, rtp.local_addr);
    rtp_set_port(rtp.local_addr, port);
    // Reapplies the saved parameters with the new local address; a rejection fails the stream.
    comcerto_set_rtp_params(&rtp);
}

AbstractChannel* new_RTPStream(int ts) { return new RTPStream(ts); }
