// The commands a channel sends to its MSP channel, one fixed message each,
// the payload maps, connection teardown and the conference channels.
#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <cstring>
#include <netinet/in.h>

#include "board/fpga.h"
#include "channel/comcerto_channel.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "msp/comcerto_device.h"
#include "msp/wire/function_codes.h"

namespace {

// The size of every answer buffer, passed in as the capacity and read back by answer_word as the
// answer's length.
constexpr int RESPONSE_SIZE = 256;
// HDLC data bytes per piece: the first carries a 4-byte header word.
constexpr int HTDM_FIRST_PIECE = 240;
// Later pieces have no header word, so 4 more bytes fit: 240 + 4 = 244 parameter bytes, the same
// as the first message.
constexpr int HTDM_PIECE = 244;

// Parameters start at byte 8 of the message, so parameterBytes counts from there and every field
// offset below is 8 or more.
MspMessage command(uint16_t fc, size_t parameterBytes)
{
    return MspMessage(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, fc, parameterBytes);
}

// Device commands go through DEV_PassThru to MSP_DEVICE_CHANNEL_ID, not to this channel's id.
MspMessage device_command(uint16_t fc, size_t parameterBytes)
{
    return MspMessage(MSP_CLASS_COMMAND, MSP_TYPE_DEVICE, fc, parameterBytes);
}

// Answer words are read only when the answer holds them.
int answer_word(const uint8_t* response, int length, int offset)
{
    // For example, a 10-byte answer read at offset 10 gives -1 because bytes 10 and 11 are
    // missing. A word that is read lies in 0..65535, so -1 stays distinct.
    return length >= offset + 2 ? msp_get_u16(response, offset) : -1;
}

// Goes straight to DEV_PassThru and has no unwaited path like sendCommand's.
int device_passthru(MspMessage& m, uint8_t* response, int* responseLength)
{
    *responseLength = RESPONSE_SIZE;
    return DEV_PassThru(MSP_DEVICE_CHANNEL_ID, m.data(), m.size(), response, responseLength);
}

// A device command whose answer is not needed, its failure logged as
// "ts <timeslot>: <what> failed (result=%d)".
int device_send(MspMessage& m, int timeslot, const char* what)
{
    uint8_t response[RESPONSE_SIZE];
    int length;
    int result = device_passthru(m, response, &length);
    if (result != 0)
        LOG(LOGF_GENERAL, 3, "ts %d: %s failed (result=%d)", timeslot, what, result);
    return result;
}

// A device command that makes an object named by answer word 10: 0 with
// *id set, or the failure (-1 when the answer names none).
int device_create(MspMessage& m, int* id)
{
    uint8_t response[RESPONSE_SIZE];
    int length;
    int result = device_passthru(m, response, &length);
    *id = result == 0 ? answer_word(response, length, 10) : -1;
    if (result == 0 && *id < 0)
        result = -1;
    return result;
}

void put_ip_udp_ports(MspMessage& m, size_t offset, uint16_t localPort, uint16_t remotePort, int part)
{
    // Ports arrive in network order; RTCP runs one port above RTP.
    uint16_t src = static_cast<uint16_t>(ntohs(localPort) + (part == 1 ? 1 : 0));
    uint16_t dst = static_cast<uint16_t>(ntohs(remotePort) + (part == 1 ? 1 : 0));
    // An 8-byte UDP header in big-endian order, with length and checksum left at zero. Example:
    // part 1 with local port 5004 gives source 5005.
    uint8_t udp[8] = {static_cast<uint8_t>(src >> 8), static_cast<uint8_t>(src), static_cast<uint8_t>(dst >> 8),
                      static_cast<uint8_t>(dst), 0, 0, 0, 0};
    m.bytes(offset, udp, sizeof udp);
}

// A gain in tenths of a dB, truncated toward zero; a value no 16-bit word
// can hold (or not a number) would make the conversion undefined.
int gain_tenths(float db)
{
    float tenths = db * 10;
    if (std::isnan(tenths))
        return 0;
    // Example: 3.57 dB gives 35.7, which truncates to 35. -4000 dB clamps to -32768.
    return static_cast<int>(std::clamp(tenths, -32768.0f, 32767.0f));
}

}  // namespace

// Rows are searched by name in order, so the second "AMR" row and the duplicate codec numbers are
// reached only as msp_codec_find chooses them.
const MspCodec MspCodecTable[MSP_CODECS] = {
    {"PCMU", 4, 5, 60},      {"PCMA", 5, 5, 60},       {"G726-16", 15, 5, 60},  {"G726-24", 16, 5, 60},
    {"G726-32", 9, 5, 60},   {"G726-40", 17, 5, 60},   {"G722", 48, 20, 20},    {"G723", 6, 30, 90},
    {"GSM", 11, 20, 60},     {"G729", 8, 10, 60},      {"iLBC", 29, 30, 240},   {"G728", 7, 5, 60},
    {"GSM-EFR", 18, 20, 90}, {"AMR", 31, 20, 80},      {"AMR", 19, 20, 80},     {"EVRC", 20, 20, 440},
    {"EVRC0", 20, 20, 440},  {"G729E", 26, 20, 90},    {"EVRCB", 32, 20, 440},  {"EVRCB0", 32, 20, 440},
    {"GSM-HR-08", 37, 20, 20}, {"G7291", 45, 20, 120}, {"RAW", 12, 5, 60},
};

const MspCodec* msp_codec_find(const std::string& name, uint32_t amrFlags)
{
    // A linear search in which the first row with the name wins; an unknown name gives nullptr.
    for (int i = 0; i < MSP_CODECS; i++) {
        if (name != MspCodecTable[i].name)
            continue;
        // Octet-aligned AMR is its own codec number, the row after.
        if (MspCodecTable[i].codec == 31 && (amrFlags & 0x400) && i + 1 < MSP_CODECS)
            return &MspCodecTable[i + 1];
        // Example: "AMR" with amrFlags 0x400 returns the next row, codec 19; without that bit it
        // returns codec 31.
        return &MspCodecTable[i];
    }
    return nullptr;
}

void ComcertoChannel::unwaited_result(int result, const void* owner, void* what)
{
    if (result != 0 && what)
        LOG(LOGF_GENERAL, 3, "ts %d: %s failed (result=%d)", static_cast<const ComcertoChannel*>(owner)->timeslot,
            static_cast<const char*>(what), result);
}

void ComcertoChannel::checked_result(int result, const void* owner, void* what)
{
    // A failure is logged as in the unwaited case, then ends the call set-up through
    // mediaSetUpFailed.
    unwaited_result(result, owner, what);
    if (result != 0)
        const_cast<ComcertoChannel*>(static_cast<const ComcertoChannel*>(owner))->mediaSetUpFailed();
}

void ComcertoChannel::mediaSetUpFailed()
{
    // Only the first failure of a set-up raises the hangup and disconnect events. Later failed
    // commands raise nothing more.
    if (setUpFailedRaised)
        return;
    setUpFailedRaised = true;
    raiseEvent(new channel_event_t(timeslot, EV_HANGUP, 0));
    raiseEvent(new disconnect_event_t(timeslot, setUpCallId));
}

int ComcertoChannel::sendCommand(MspMessage& m, const char* what, uint8_t* response, int* responseLength)
{
    // Unwaited sending needs a caller that wants no answer and runs on the main thread, plus
    // either unwaited mode or a checked set-up in progress. The result then tells only whether
    // sending succeeded, and the answer reaches the callback.
    bool checkedNow = checked > 0 && setUps > 0;
    if ((unwaited > 0 || checkedNow) && !response && on_main_thread()) {
        if (!ready_for_command("PassThru"))
            return -1;
        int result = msp_passthru_unwaited(this, static_cast<uint16_t>(channelId), m.data(), static_cast<int>(m.size()),
                                           unwaited > 0 ? (unwaitedResult ? unwaitedResult : unwaited_result)
                                                        : checked_result,
                                           const_cast<char*>(what));
        if (result != 0 && what)
            LOG(LOGF_GENERAL, 3, "ts %d: %s failed (result=%d)", timeslot, what, result);
        return result;
    }
    uint8_t local[RESPONSE_SIZE];
    int localLength = RESPONSE_SIZE;
    // Without a caller buffer the answer lands in a local one and is dropped.
    if (!response) {
        response = local;
        responseLength = &localLength;
    } else {
        *responseLength = RESPONSE_SIZE;
    }
    int result = PassThru(m.data(), m.size(), response, responseLength);
    if (result != 0 && what)
        LOG(LOGF_GENERAL, 3, "ts %d: %s failed (result=%d)", timeslot, what, result);
    return result;
}

int ComcertoChannel::send_FAXSPLOPT()
{
    MspMessage m = command(FC_FAXSPLOPT, 2);
    m.u16(8, (t38Options & 0x40) ? 0x0030 : 0x0070);
    // Returns 0 even when the send fails; the failure is only logged. send_FAXOPT,
    // setT38DatagramSize, setT38Fillbit and send_DTMFOPT behave the same way.
    sendCommand(m, "send_FAXSPLOPT()");
    return 0;
}

int ComcertoChannel::send_FAXOPT(bool ecm)
{
    // The two masks share no bit, so the sum acts as an OR and the 0x1800 bits pass only with ecm.
    // Example: t38Options 0x1F7F gives 0x0738, or 0x1F38 with ecm.
    uint32_t options = (t38Options & 0xE738) + (ecm ? (t38Options & 0x1800) : 0);
    MspMessage m = command(FC_FAXOPT, 6);
    m.u16(8, static_cast<uint16_t>(options)).u16(10, 0x2320).u16(12, 0x00FF);
    sendCommand(m, "send_FAXOPT()");
    return 0;
}

void ComcertoChannel::send_FAXLVL()
{
    MspMessage m = command(FC_FAXLVL, 2);
    // Bits 16 to 19 of t38Options become the word. Example: 0x000A0000 gives 10.
    m.u16(8, static_cast<uint16_t>((t38Options >> 16) & 0xF));
    sendCommand(m, "send_FAXLVL()");
}

int ComcertoChannel::setT38DatagramSize(int size)
{
    MspMessage m = command(FC_FOIP_SET_DATAGRAM, 2);
    m.u16(8, static_cast<uint16_t>(size));
    sendCommand(m, "setT38DatagramSize()");
    return 0;
}

int ComcertoChannel::getT38DatagramSize()
{
    MspMessage m(MSP_CLASS_QUERY, MSP_TYPE_CHANNEL, FC_FOIP_GET_DATAGRAM, 0);
    uint8_t response[RESPONSE_SIZE];
    int length = RESPONSE_SIZE;
    int result = sendCommand(m, "getT38DatagramSize()", response, &length);
    if (result != 0)
        return result;
    // A short answer gives -1, which is logged as a failure and returned as the size.
    int size = answer_word(response, length, 8);
    if (size < 0)
        LOG(LOGF_GENERAL, 3, "ts %d: getT38DatagramSize() failed (result=%d)", timeslot, -1);
    return size;
}

int ComcertoChannel::setT38Fillbit(bool on)
{
    MspMessage m = command(FC_FOIP_FILLBIT_CTRL, 2);
    m.u16(8, on ? 1 : 0);
    sendCommand(m, "setT38Fillbit()");
    return 0;
}

int ComcertoChannel::send_DTMFOPT(int eventPayload, bool flag)
{
    MspMessage m = command(FC_DTMFOPT, 2);
    // A negative eventPayload selects 0x0035 whatever flag is; otherwise flag chooses 0x00B4 over
    // 0x0026.
    m.u16(8, eventPayload < 0 ? 0x0035 : flag ? 0x00B4 : 0x0026);
    sendCommand(m, "send_DTMFOPT()");
    return 0;
}

void ComcertoChannel::send_FFT_GLOBAL_CFG(int value)
{
    MspMessage m = command(FC_VOIP_LEARN_IND, 8);
    m.u16(8, static_cast<uint16_t>(value)).u16(10, 1).u16(12, 0x1414);
    sendCommand(m, "send_FFT_GLOBAL_CFG()");
}

// The first parameter is not used. Only the words at 8, 10, 18 and 20 are written; the rest of the
// 26 bytes stay as MspMessage built them.
void ComcertoChannel::send_FFT_CFG(int, int a, int b, int c)
{
    MspMessage m = command(FC_VOIP_TDET_CFG, 26);
    m.u16(8, 1).u16(10, static_cast<uint16_t>(a)).u16(18, static_cast<uint16_t>(b)).u16(20, static_cast<uint16_t>(c));
    sendCommand(m, "send_FFT_CFG()");
}

void ComcertoChannel::del_eth_hdr_chan()
{
    // Each word is a protocol number used by set_eth_hdr_chan (1, 6, 8) with bit 0x8000 added.
    static const struct {
        uint16_t word;
        const char* what;
    } headers[] = {
        {0x8001, "del_eth_hdr_chan(SET_ETH_HDR_PROTOCOL_IP)"},
        {0x8006, "del_eth_hdr_chan(SET_ETH_HDR_PROTOCOL_IP_V6)"},
        {0x8008, "del_eth_hdr_chan(SET_ETH_HDR_PROTOCOL_PPPOE)"},
    };
    // Each delete is sent and logged on its own, and a failure does not stop the rest.
    for (const auto& h : headers) {
        MspMessage m = command(FC_ETH_HDR_CHAN, 2);
        m.u16(8, h.word);
        sendCommand(m, h.what);
    }
}

int ComcertoChannel::set_eth_hdr_chan(const uint8_t srcMac[6], const uint8_t dstMac[6], bool pppoe, bool ipv6)
{
    // PPPoE takes precedence over IPv6, so with both set the header uses protocol 8 and EtherType
    // 0x8864.
    uint16_t protocol = pppoe ? 8 : ipv6 ? 6 : 1;
    uint16_t etherType = pppoe ? 0x8864 : ipv6 ? 0x86DD : 0x0800;
    uint8_t type[2] = {static_cast<uint8_t>(etherType >> 8), static_cast<uint8_t>(etherType)};
    MspMessage m = command(FC_ETH_HDR_CHAN, 16);
    // Destination MAC, then source MAC, then the big-endian EtherType, in the order of an Ethernet
    // header.
    m.u16(8, protocol).bytes(10, dstMac, 6).bytes(16, srcMac, 6).bytes(22, type, 2);
    return sendCommand(m, "set_eth_hdr_chan()");
}

int ComcertoChannel::set_pppoe_hdr_chan(int sessionId)
{
    MspMessage m = command(FC_SET_PPPOE_HDR_CHAN, 8);
    m.u16(8, 0x1100).u16(10, static_cast<uint16_t>(sessionId)).u16(14, 0x0021);
    return sendCommand(m, "set_pppoe_hdr_chan()");
}

int ComcertoChannel::setInfoTimer(int value)
{
    MspMessage m = command(FC_VINFOTMR, 2);
    m.u16(8, static_cast<uint16_t>(value));
    return sendCommand(m, "setInfoTimer()");
}

int ComcertoChannel::htdmEna(int value)
{
    MspMessage m = command(FC_HTDMSTAT, 2);
    m.u16(8, static_cast<uint16_t>(value));
    return sendCommand(m, "htdmEna()");
}

int ComcertoChannel::sendHtdm(const uint8_t* data, int length)
{
    // Nothing to send counts as success.
    if (length <= 0 || !data)
        return 0;
    int sent = 0;
    bool first = true;
    while (sent < length) {
        // The data starts at byte 12 in the first message, after the header word at 8, and at byte
        // 8 in the later ones.
        int header = first ? 12 : 8;
        // Example: 500 bytes go out as 240, 244 and 16, and only the last piece is sent as
        // FC_SYNCEOF.
        int n = std::min(length - sent, first ? HTDM_FIRST_PIECE : HTDM_PIECE);
        bool last = sent + n == length;
        MspMessage m = command(last ? FC_SYNCEOF : FC_SYNCDAT, static_cast<size_t>(header - 8 + n));
        if (first)
            m.u16(8, 5);
        m.bytes(static_cast<size_t>(header), data + sent, static_cast<size_t>(n));
        int result = sendCommand(m, "sendHtdm()");
        // A failed piece stops the transfer, and the pieces already sent stay sent.
        if (result != 0)
            return result;
        sent += n;
        first = false;
    }
    return 0;
}

int ComcertoChannel::QoS_thresholds(bool on)
{
    // On writes 1 at offset 8, then seven thresholds at 10 to 22, which is 16 bytes. Off sends
    // only the 2-byte word without writing it.
    MspMessage m = command(FC_QOS_THRESHOLD, on ? 16 : 2);
    if (on) {
        m.u16(8, 1);
        for (int i = 0; i < 7; i++)
            m.u16(static_cast<size_t>(10 + 2 * i), static_cast<uint16_t>(qosThresholds[i]));
    }
    return sendCommand(m, "QoS_thresholds()");
}

int ComcertoChannel::setCAS(unsigned abcd)
{
    MspMessage m = command(FC_SET_TDM_SIGNALING, 2);
    // The four ABCD bits fill both nibbles of the low byte, and higher bits are dropped. Example:
    // abcd 0x5 gives 0x55.
    m.u16(8, static_cast<uint16_t>((abcd & 0xF) * 0x11));
    return sendCommand(m, "setCAS()");
}

int ComcertoChannel::set_RTCP(bool on)
{
    MspMessage m = command(FC_RTCPENA, 2);
    m.u16(8, on ? 0x0125 : 0);
    return sendCommand(m, "set_RTCP()");
}

int ComcertoChannel::set_RTCPStatTmr(int value)
{
    MspMessage m = command(FC_RTCPSTATTMR, 4);
    m.u16(8, static_cast<uint16_t>(value)).u16(10, 1);
    return sendCommand(m, "set_RTCPStatTmr()");
}

int ComcertoChannel::RTPMonitorEna(int on, int intervalMs)
{
    MspMessage m = command(FC_RTP_MONITOR_ENA, 6);
    m.u16(8, static_cast<uint16_t>(on)).u16(10, static_cast<uint16_t>(intervalMs));
    return sendCommand(m, "RTPMonitorEna()");
}

int ComcertoChannel::set_passthru_autoswitch(int vbdPayload, bool flag)
{
    MspMessage m = command(FC_SET_PASSTHRU_AUTOSWITCH, 10);
    // A negative vbdPayload clears the first word. The low byte of vbdPayload joins 0x3C00, so
    // payload 96 gives 0x3C60.
    m.u16(8, vbdPayload < 0 ? 0 : flag ? 0x0019 : 0x0319);
    m.u16(12, static_cast<uint16_t>(0x3C00 | (vbdPayload & 0xFF)));
    return sendCommand(m, "set_passthru_autoswitch()");
}

int ComcertoChannel::sendVoiceModeCommand(uint16_t fc, int mode, const char* what)
{
    // Without a voice connection nothing is sent and -1 is returned.
    if (!hasVoiceConnection())
        return -1;
    MspMessage m = command(fc, 2);
    m.u16(8, static_cast<uint16_t>(mode));
    // No label is passed, so sendCommand logs nothing; the line below logs instead and adds the
    // mode.
    int result = sendCommand(m, nullptr);
    if (result != 0)
        LOG(LOGF_GENERAL, 3, "ts %d: %s(%d) failed (result=%d)", timeslot, what, mode, result);
    return result;
}

int ComcertoChannel::set_loopback(int mode)
{
    return sendVoiceModeCommand(FC_LOOPBACK, mode, "set_loopback");
}

int ComcertoChannel::ss7cot(int mode)
{
    return sendVoiceModeCommand(FC_SS7COT, mode, "ss7cot");
}

int ComcertoChannel::setChannelMode(int mode, unsigned sub)
{
    // Mode 1 puts sub in the low nibble and mode 2 in bits 4 to 7; other modes keep 0x0500.
    // Example: mode 2 with sub 3 gives 0x0530.
    uint16_t second = 0x0500;
    if (mode == 1)
        second = static_cast<uint16_t>(0x0500 | (sub & 0xF));
    else if (mode == 2)
        second = static_cast<uint16_t>(0x0500 | (sub & 0xF) << 4);
    MspMessage m = command(FC_SET_CHANNEL_MODE, 4);
    m.u16(8, static_cast<uint16_t>(0x0500 | mode)).u16(10, second);
    int result = sendCommand(m, "setChannelMode()");
    // Changes only when the MSP accepts the command. destroyConnection reads it to return to mode
    // 0 before teardown.
    if (result == 0)
        playRecordMode = mode != 0;
    return result;
}

int ComcertoChannel::setVoiceChannelMode(int mode, unsigned sub)
{
    if (hasVoiceConnection())
        return setChannelMode(mode, sub);
    // Without a voice connection, mode 0 succeeds without a send and any other mode fails.
    return mode != 0 ? -1 : 0;
}

int ComcertoChannel::asStop()
{
    MspMessage m = command(FC_SET_AS_STOP, 0);
    return sendCommand(m, "asStop()");
}

int ComcertoChannel::drainPlayRecBuffer()
{
    MspMessage m = command(FC_SET_AS_DRAIN, 2);
    return sendCommand(m, "drainPlayRecBuffer()");
}

int ComcertoChannel::sendJBOpt()
{
    // Presets by the low three bits of "flags": minimum, maximum, initial, w14.
    static const uint16_t presets[8][4] = {
        {0, 0, 0, 0},          {10, 10, 10, 10000},   {20, 20, 20, 10000}, {50, 50, 50, 10000},
        {100, 100, 100, 10000}, {200, 200, 200, 10000}, {0, 50, 20, 1000},   {60, 200, 100, 10000},
    };
    // Preset 0 uses the channel's own jbMin, jbMax, jbInit and jbAp, while 1 to 7 take a table
    // row. Example: flags 0x06 gives 0, 50, 20 and 1000.
    int preset = channelFlags & 7;
    uint16_t v[4];
    if (preset == 0) {
        v[0] = static_cast<uint16_t>(jbMin);
        v[1] = static_cast<uint16_t>(jbMax);
        v[2] = static_cast<uint16_t>(jbInit);
        v[3] = static_cast<uint16_t>(jbAp);
    } else {
        std::copy(presets[preset], presets[preset] + 4, v);
    }
    MspMessage m = command(FC_JBOPT, 12);
    m.u16(8, v[0]).u16(10, v[1]).u16(12, v[2]).u16(14, v[3]).u16(16, 0).u16(18, 500);
    return sendCommand(m, "sendJBOpt");
}

int ComcertoChannel::setPTDOPT(int tdmfreq, int tdmlevel, int ipfreq, uint16_t iplevel)
{
    // The values are stored before any check and even with no voice connection. An out-of-range
    // frequency is only warned about and is still sent.
    ptdParams[0] = tdmfreq;
    ptdParams[1] = tdmlevel;
    ptdParams[2] = ipfreq;
    ptdParams[3] = iplevel;
    if (tdmfreq < 625 || tdmfreq > 2437)
        LOG(LOGF_GENERAL, 4, "ts %d: setPTDOPT(): tdmfreq (%u) is out of range", timeslot, static_cast<unsigned>(tdmfreq));
    if (ipfreq < 625 || ipfreq > 2437)
        LOG(LOGF_GENERAL, 4, "ts %d: setPTDOPT(): ipfreq (%u) is out of range", timeslot, static_cast<unsigned>(ipfreq));
    if (!hasVoiceConnection())
        return 0;
    MspMessage m = command(FC_PTDOPT, 8);
    m.u16(8, static_cast<uint16_t>(tdmfreq)).u16(10, static_cast<uint16_t>(tdmlevel | 0x0400));
    m.u16(12, static_cast<uint16_t>(ipfreq)).u16(14, static_cast<uint16_t>(iplevel | 0x0400));
    return sendCommand(m, "setPTDOPT()");
}

int ComcertoChannel::setConnIpMode(int family)
{
    // Only IPv4 and IPv6 are accepted, and ipMode changes only after the MSP accepts the command.
    if (family != AF_INET && family != AF_INET6) {
        LOG(LOGF_GENERAL, 3, "ts %d: setConnIpMode(): unsupported address family %d", timeslot, family);
        return -1;
    }
    MspMessage m = command(FC_SET_CHANNEL_IP_MODE, 2);
    m.u16(8, family == AF_INET6 ? 1 : 0);
    int result = sendCommand(m, "setConnIpMode()");
    if (result == 0)
        ipMode = family;
    return result;
}

int ComcertoChannel::SetConnIpParams(int part, const sockaddr_storage& local, const sockaddr_storage& remote,
                                     int ttl, int dscp)
{
    // The family of remote chooses the layout. local is read as the same family without any check,
    // so the caller must pass matching families.
    if (remote.ss_family == AF_INET) {
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        const auto& r = reinterpret_cast<const sockaddr_in&>(remote);
        // A 20-byte IPv4 header: 0x45, DSCP in the top six bits of the TOS byte, the DF flag, the
        // TTL and protocol 17. Length, id and checksum stay zero. Example: dscp 46 gives TOS 184.
        uint8_t ip[20] = {0x45, static_cast<uint8_t>(dscp << 2), 0, 0, 0, 0, 0x40, 0x00,
                          static_cast<uint8_t>(ttl), 17, 0, 0};
        memcpy(ip + 12, &l.sin_addr, 4);
        memcpy(ip + 16, &r.sin_addr, 4);
        MspMessage m = command(FC_SET_IP_HDR_CHANNEL, 30);
        // part and a 1 come before the header, and the UDP header follows at 30, which is 10 + 20.
        m.u8(8, static_cast<uint8_t>(part)).u8(9, 1).bytes(10, ip, sizeof ip);
        put_ip_udp_ports(m, 30, l.sin_port, r.sin_port, part);
        return sendCommand(m, "SetConnIpParams()");
    }
    if (remote.ss_family == AF_INET6) {
        const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
        // An IPv6 header with version 6 in the top nibble, next header 17 at byte 6 and the hop
        // limit from ttl at byte 7. The traffic class and flow label stay zero.
        uint8_t ip[40] = {0x60, 0, 0, 0, 0, 0, 17, static_cast<uint8_t>(ttl)};
        memcpy(ip + 8, &l.sin6_addr, 16);
        memcpy(ip + 24, &r.sin6_addr, 16);
        MspMessage m = command(FC_SET_IP_HDR_CHANNEL, 50);
        // part is written as a 16-bit word here, where IPv4 uses a byte followed by 1. The UDP
        // header follows at 50, which is 10 + 40.
        m.u16(8, static_cast<uint16_t>(part)).bytes(10, ip, sizeof ip);
        put_ip_udp_ports(m, 50, l.sin6_port, r.sin6_port, part);
        return sendCommand(m, "SetConnIpParams()");
    }
    LOG(LOGF_GENERAL, 3, "ts %d: SetConnIpParams(): unsupported address family %d", timeslot, remote.ss_family);
    return -1;
}

int ComcertoChannel::setSrtpOptions(int a, int b, int c)
{
    MspMessage m = command(FC_SRTP_OPT, 10);
    // a is shifted to bit 10 and c to bit 4 of the first word, and b to bit 4 of the last. Nothing
    // is masked, so each value must fit its field.
    m.u16(8, static_cast<uint16_t>(0xA002 | a << 10 | c << 4)).u16(12, 0x0070).u16(14, 0x0070);
    m.u16(16, static_cast<uint16_t>(0x2800 | b << 4));
    return sendCommand(m, "CIPHER_SRTP_OPT");
}

int ComcertoChannel::setSrtpKey(int direction, const uint8_t key[30], uint64_t index, uint64_t rate)
{
    MspMessage m = command(FC_SRTP_KEY_DERIVATION, 72);
    m.u16(8, static_cast<uint16_t>(direction << 10));
    // An index of 48 bits or more is not written at all. A smaller one goes high word first, so
    // 0x000100020003 gives 1, 2, 3.
    if (index < (uint64_t{1} << 48)) {
        m.u16(10, static_cast<uint16_t>(index >> 32));
        m.u16(12, static_cast<uint16_t>(index >> 16));
        m.u16(14, static_cast<uint16_t>(index));
    }
    // A rate above 0x7FFF is written as 0.
    m.u16(18, rate <= 0x7FFF ? static_cast<uint16_t>(rate) : 0);
    m.bytes(32, key, SRTP_KEY_LENGTH);
    return sendCommand(m, "CIPHER_SRTP_KEY_DERIVATION");
}

int ComcertoChannel::setSrtpKey(int direction, const std::string& key)
{
    // Anything but a whole master key and salt would leave the MSP half keyed.
    if (key.size() != SRTP_KEY_LENGTH) {
        LOG(LOGF_GENERAL, 3, "ts %d: SRTP key of %zu bytes refused", timeslot, key.size());
        return -1;
    }
    // The string form always sends index 0 and rate 0.
    return setSrtpKey(direction, reinterpret_cast<const uint8_t*>(key.data()), 0, 0);
}

int ComcertoChannel::getSrtpState()
{
    MspMessage m(MSP_CLASS_QUERY, MSP_TYPE_CHANNEL, FC_SRTP_OPT, 0);
    uint8_t response[RESPONSE_SIZE];
    int length = RESPONSE_SIZE;
    int result = sendCommand(m, "CIPHER_SRTP_OPT request", response, &length);
    if (result != 0)
        return result;
    // The answer is bit 15 of the word, and a short answer counts as 0.
    int word = answer_word(response, length, 8);
    return word < 0 ? 0 : (word >> 15) & 1;
}

// Without a connection nothing is queried and 0 is returned.
int ComcertoChannel::getSrtpStateIfConnected() { return channelId < 0 ? 0 : getSrtpState(); }

int ComcertoChannel::setPayloadTypeMap()
{
    MspMessage tx = command(FC_PTMNG, MSP_PAYLOAD_MAP_SIZE);
    tx.bytes(8, payloadMap, MSP_PAYLOAD_MAP_SIZE);
    // The transmit map goes first. Its failure is only logged, and only the receive map's result
    // is returned.
    sendCommand(tx, "VOIP_PTMNG");
    MspMessage rx = command(FC_PTMNGRXOVR, MSP_PAYLOAD_MAP_SIZE);
    rx.bytes(8, rxPayloadMap, MSP_PAYLOAD_MAP_SIZE);
    return sendCommand(rx, "VOIP_PTMNGRXOVR");
}

int ComcertoChannel::send_EVRC_OPTIONS(int mode, int value)
{
    // Mode 0 sends the mode and value only; any other mode adds a word of 1.
    MspMessage m = command(FC_EVRC_RTP_OPTIONS, mode == 0 ? 4 : 6);
    m.u16(8, static_cast<uint16_t>(mode)).u16(10, static_cast<uint16_t>(value));
    if (mode != 0)
        m.u16(12, 1);
    return sendCommand(m, "send_EVRC_OPTIONS()");
}

int ComcertoChannel::set_BWE_PARAMS()
{
    uint32_t flags = rtp.amr_flags;
    // The low 10 bits of amrMode shift up by 6, and AMR flag 0x200 adds 0x4000. Example: amrMode 7
    // with 0x200 gives 0x41C0.
    uint16_t mode = static_cast<uint16_t>(((amrMode & 0x3FF) << 6) + ((flags & 0x200) ? 0x4000 : 0));
    MspMessage m = command(FC_SET_BWE_PARAMS, 8);
    m.u16(8, mode).u16(10, 0x0508).u16(12, static_cast<uint16_t>(0x0E00 | (flags & 0xFF)));
    // The low byte of the flags goes under 0x0E00 above, and flag 0x100 chooses 2 over 1.
    m.u16(14, (flags & 0x100) ? 2 : 1);
    return sendCommand(m, "set_BWE_PARAMS()");
}

int ComcertoChannel::enableDTX(bool on, int hangover, int dtxmin, int dtxmax)
{
    MspMessage control = command(FC_CDMA_DTX_CONTROL, 2);
    control.u16(8, on ? 1 : 0);
    int result = sendCommand(control, "enableDTX()");
    if (!on)
        return result;
    // Each value is clamped to 0..255, and a maximum below the minimum falls back to 12 and 32.
    // Example: dtxmin 40 with dtxmax 20 becomes 12 and 32.
    auto clamp = [](int v) { return std::clamp(v, 0, 255); };
    hangover = clamp(hangover);
    dtxmin = clamp(dtxmin);
    dtxmax = clamp(dtxmax);
    if (dtxmax < dtxmin) {
        dtxmin = 12;
        dtxmax = 32;
    }
    MspMessage tune = command(FC_CDMA_DTX_TUNE, 12);
    tune.u16(8, static_cast<uint16_t>(hangover)).u16(10, static_cast<uint16_t>(dtxmin));
    tune.u16(12, static_cast<uint16_t>(dtxmax)).u16(14, 2).u16(16, 50).u16(18, 16);
    int tuned = sendCommand(tune, "enableDTX()");
    // A failure of the control command takes precedence over the tune's result.
    return result != 0 ? result : tuned;
}

int ComcertoChannel::send_AGCSET(bool rx, bool tx)
{
    MspMessage m = command(FC_AGCSET, 14);
    // rx sets bit 0 and tx sets bit 1 over 0x00C0.
    m.u16(8, static_cast<uint16_t>(0x00C0 | (rx ? 1 : 0) | (tx ? 2 : 0))).u16(10, 0x0098).u16(12, 0x0098);
    m.u16(14, 0x0140).u16(16, 0xFEC0).u16(18, 0x0140).u16(20, 0xFEC0);
    return sendCommand(m, "send_AGCSET()");
}

// Without a voice connection nothing is sent and 0 is returned, unlike sendVoiceModeCommand's -1;
// applyTdmGain and applyEchoCanceller do the same.
int ComcertoChannel::applyAGC(bool rx, bool tx) { return hasVoiceConnection() ? send_AGCSET(rx, tx) : 0; }

int ComcertoChannel::set_tdm_gain(float rxDb, float txDb)
{
    MspMessage m = command(FC_DGAIN, 4);
    // A negative gain goes as a two's-complement word. Example: -3.5 dB gives -35, which is
    // 0xFFDD.
    m.u16(8, static_cast<uint16_t>(gain_tenths(rxDb)));
    m.u16(10, static_cast<uint16_t>(gain_tenths(txDb)));
    return sendCommand(m, "set_tdm_gain()");
}

int ComcertoChannel::applyTdmGain(float rx, float tx) { return hasVoiceConnection() ? set_tdm_gain(rx, tx) : 0; }

int ComcertoChannel::setCountryCode(int code)
{
    uint16_t c = static_cast<uint16_t>(code);
    MspMessage m = command(FC_CNRTYCODE, 10);
    // The code goes into the words at 8, 10, 14 and 16, and the word at 12 is not written.
    // countryCode is kept only after the MSP accepts.
    m.u16(8, c).u16(10, c).u16(14, c).u16(16, c);
    int result = sendCommand(m, "setCountryCode()");
    if (result == 0)
        countryCode = code;
    return result;
}

int ComcertoChannel::set_EC(bool on)
{
    MspMessage m = command(FC_ECHOCAN, 2);
    // Bit 0x08 of channelFlags sends the off word even when on is true.
    m.u16(8, on && !(channelFlags & 0x08) ? 0x800F : 0);
    return sendCommand(m, "set_EC(ECHOCAN)");
}

int ComcertoChannel::applyEchoCanceller(bool on) { return hasVoiceConnection() ? set_EC(on) : 0; }

int ComcertoChannel::enableSignalDetection(unsigned mask)
{
    // The echo canceller is turned off first only when a voice connection exists. VOPENA and
    // SIGDET are sent either way, and only SIGDET's result is returned.
    if (hasVoiceConnection())
        set_EC(false);
    MspMessage vopena = command(FC_VOPENA, 2);
    vopena.u16(8, 7);
    sendCommand(vopena, "VOPENA");
    MspMessage sigdet = command(FC_SIGDET, 2);
    // mask starts at bit 11, so mask 1 gives 0x0800 and only its low five bits fit the word.
    sigdet.u16(8, static_cast<uint16_t>(mask << 11));
    return sendCommand(sigdet, "SIGDET");
}

int ComcertoChannel::send_TONECTRL(int value)
{
    MspMessage m = command(FC_TONECTRL, 10);
    m.u16(8, static_cast<uint16_t>(value));
    int result = sendCommand(m, "send_TONECTRL()");
    // toneControl, like signalingMode below, is kept only after the MSP accepts.
    if (result == 0)
        toneControl = value;
    return result;
}

int ComcertoChannel::setSignalingMode(int mode)
{
    MspMessage m = command(FC_SIGNALING_ENABLE, 2);
    m.u16(8, static_cast<uint16_t>(mode));
    int result = sendCommand(m, "setSignalingMode()");
    if (result == 0)
        signalingMode = mode;
    return result;
}

int ComcertoChannel::setPayloadType(unsigned codec, int txPayload, int rxPayload)
{
    if (codec >= MSP_PAYLOAD_MAP_SIZE) {
        LOG(LOGF_GENERAL, 3, "ts %d: setPayloadType(): invalid codec number %d", timeslot, static_cast<int>(codec));
        return -1;
    }
    // One payload number names one codec only.
    if (txPayload != MSP_PAYLOAD_NONE) {
        // A codec already holding txPayload for sending, or rxPayload for receiving, loses it.
        // This runs only when txPayload is set, so with MSP_PAYLOAD_NONE the receive map is not
        // cleared.
        for (int i = 0; i < MSP_PAYLOAD_MAP_SIZE; i++) {
            if (payloadMap[i] == txPayload)
                payloadMap[i] = MSP_PAYLOAD_NONE;
            if (rxPayloadMap[i] == rxPayload)
                rxPayloadMap[i] = MSP_PAYLOAD_NONE;
        }
    }
    payloadMap[codec] = static_cast<uint8_t>(txPayload);
    // A receive number equal to the send number is stored as none, so getRxPayloadType falls back
    // to the send map. Only the local maps change here, and setPayloadTypeMap sends them.
    rxPayloadMap[codec] = rxPayload == txPayload ? MSP_PAYLOAD_NONE : static_cast<uint8_t>(rxPayload);
    return 0;
}

int ComcertoChannel::getTxPayloadType(unsigned codec) const
{
    return codec < MSP_PAYLOAD_MAP_SIZE ? payloadMap[codec] : MSP_PAYLOAD_NONE;
}

int ComcertoChannel::getRxPayloadType(unsigned codec) const
{
    if (codec >= MSP_PAYLOAD_MAP_SIZE)
        return MSP_PAYLOAD_NONE;
    // None in the receive map means the send number is used for receiving too.
    return rxPayloadMap[codec] != MSP_PAYLOAD_NONE ? rxPayloadMap[codec] : payloadMap[codec];
}

int ComcertoChannel::selectVoiceCodec()
{
    const MspCodec* row = msp_codec_find(rtp.codec, rtp.amr_flags);
    if (row)
        return row->codec;
    // An unknown codec name falls back to PCMU with payload 0 both ways. rtp is rewritten so that
    // later steps agree, and 4 is PCMU's number in the table.
    rtp.codec = "PCMU";
    rtp.tx_pt = 0;
    rtp.rx_pt = 0;
    return 4;
}

void ComcertoChannel::forgetConnection()
{
    // Only ids 0 to 65535 index msp_channel_timeslot.
    if (channelId >= 0 && channelId < 65536)
        msp_channel_timeslot[channelId] = MSP_CHANNEL_UNMAPPED;
    channelId = -1;
    ipMode = 0;
    // The open count drops on every call, so callers reach this only with a live connection.
    msp_open_connections--;
}

void ComcertoChannel::mapConnection()
{
    if (channelId >= 0 && channelId < 65536 && timeslot >= 0 && timeslot < 0xFFFF)
        msp_channel_timeslot[channelId] = static_cast<uint16_t>(timeslot);
}

int ComcertoChannel::destroyConnection()
{
    // A timer or playback block left behind would call into a channel whose
    // connection (or the channel itself) is gone.
    arpTimer.cancel();
    if (channelId < 0)
        return 0;
    // A conference id may equal another channel's MSP channel id.
    if (conferenceFocus)
        return destroyConference();
    // Play/record mode is reset to 0 while the voice connection still exists.
    if (playRecordMode && hasVoiceConnection())
        setChannelMode(0, 1);
    if (streamRunning)
        stopStream();
    if (playing || playFd >= 0 || playTransaction >= 0)
        abandonPlayback();
    tonePlaying = false;
    if (channelId < 0)   // stopStream may have replaced it
        return 0;

    MspMessage m = device_command(FC_SUPVSR_DESTROY_CHANNEL, 2);
    m.u16(8, static_cast<uint16_t>(channelId));
    // Only a successful destroy forgets the connection. On failure the channel keeps its
    // channelId.
    int result = device_send(m, timeslot, "FC_SUPVSR_DESTROY_CHANNEL");
    if (result == 0) {
        // Answers still due concern a connection that is gone: a late
        // refusal must not end the timeslot's next call.
        msp_cancel_unwaited_of(this);
        forgetConnection();
    }
    // secure is cleared whether or not the destroy succeeded.
    if (secure)
        secure.set(false);
    return result;
}

int ComcertoChannel::createConference()
{
    // A channel that already holds a connection or a conference cannot create one.
    if (channelId != -1) {
        LOG(LOGF_GENERAL, 4, "createConference(): channelId != -1 (already created?)");
        return -1;
    }
    MspMessage m = device_command(FC_CONF_CREATE_CONFERENCE, 2);
    int id;
    int result = device_create(m, &id);
    if (result != 0) {
        LOG(LOGF_GENERAL, 3, "createConference() failed (result=%d)", result);
        return -1;
    }
    // Conference ids are not MSP channel ids: the id may be that of another
    // channel's connection, whose indications must keep reaching it.
    channelId = id;
    conferenceFocus = true;
    // Conference timeslots are id + 2000 and participant ones id + 1000, and this timeslot names
    // the conference in log lines. Example: conference id 3 gives 2003.
    timeslot = channelId + 2000;
    msp_open_connections++;
    return 0;
}

int ComcertoChannel::destroyConference()
{
    if (channelId < 0)
        return 0;
    MspMessage m = device_command(FC_CONF_DESTROY_CONFERENCE, 2);
    m.u16(8, static_cast<uint16_t>(channelId));
    int result = device_send(m, timeslot, "FC_CONF_DESTROY_CONFERENCE");
    // On failure the conference stays recorded and counted.
    if (result != 0)
        return result;
    // Not forgetConnection: the conference id was never mapped.
    conferenceFocus = false;
    channelId = -1;
    ipMode = 0;
    msp_open_connections--;
    return 0;
}

int ComcertoChannel::createConferenceParticipant(int role, int conferenceId)
{
    if (channelId != -1) {
        LOG(LOGF_GENERAL, 4, "createConferenceParticipant(): channelId != -1 (already created?)");
        return -1;
    }
    MspMessage m = device_command(FC_CONF_CREATE_PARTICIPANT, 6);
    // Only role 1 passes the line timeslot, which is read here before id + 1000 replaces it.
    m.u16(8, static_cast<uint16_t>(role)).u16(10, static_cast<uint16_t>(role == 1 ? timeslot : 0));
    m.u16(12, static_cast<uint16_t>(conferenceId));
    int id;
    int result = device_create(m, &id);
    if (result != 0) {
        LOG(LOGF_GENERAL, 3, "createConferenceParticipant() failed (result=%d)", result);
        return -1;
    }
    msp_open_connections++;
    if (role == 1)
        connectionType = MSP_CONN_PARTICIPANT;
    channelId = id;
    timeslot = channelId + 1000;
    // The id is mapped after the timeslot changes, so MSP indications for it reach id + 1000.
    mapConnection();
    if (secure)
        secure.set(false);

    // Codec, payload maps and voice options follow the mapping. A failing SRTP step returns -1 but
    // leaves the participant created and counted, with secure still off.
    int codec = selectVoiceCodec();
    setPayloadType(static_cast<unsigned>(codec), rtp.tx_pt, rtp.rx_pt);
    setPayloadTypeMap();
    setVoiceOptions();
    if (!rtp.srtp_local_key.empty() && !rtp.srtp_remote_key.empty()) {
        if (setSrtpOptions(2, rtp.srtp_tag_length, rtp.srtp_on) != 0)
            return -1;
        if (setSrtpKey(SRTP_KEY_LOCAL, rtp.srtp_local_key) != 0)
            return -1;
        if (setSrtpKey(SRTP_KEY_REMOTE, rtp.srtp_remote_key) != 0)
            return -1;
        secure.set(true);
    }
    return 0;
}

int ComcertoChannel::destroyConferenceParticipant(int conferenceId)
{
    if (channelId < 0)
        return 0;
    MspMessage off = command(FC_VOPENA, 2);
    // VOPENA goes first and its result is ignored, so a failure does not stop the destroy.
    sendCommand(off, "FC_VOPENA");
    MspMessage m = device_command(FC_CONF_DESTROY_PARTICIPANT, 4);
    m.u16(8, static_cast<uint16_t>(channelId)).u16(10, static_cast<uint16_t>(conferenceId));
    int result = device_send(m, timeslot, "FC_CONF_DESTROY_PARTICIPANT");
    // On failure the participant stays mapped and counted.
    if (result != 0)
        return result;
    forgetConnection();
    return 0;
}

bool ComcertoChannel::sendLineSignal(int durationMs, int value)
{
    // The duration goes in 8 ms units, rounded, in the low nibble.
    uint8_t bytes[3] = {0x82, static_cast<uint8_t>(timeslot),
                        static_cast<uint8_t>(value << 4 | (durationMs + 4) / 8)};
    // Sent over the FPGA's SPI, not the MSP, with no read-back buffer; true means the transfer
    // succeeded.
    if (fpgaSpi.transfer(sizeof bytes, bytes, nullptr))
        return true;
    LOG(LOGF_GENERAL, 3, "ts %d: sendLineSignal(): SPI transfer failed", timeslot);
    return false;
}
