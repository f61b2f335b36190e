/*
 * Builds and sends the indications the simulated device raises on its own, as well as those the
 * control socket asks for. indication_locked lays the parameters out behind a header and passes
 * the message to send_locked. heartbeat_locked and tone_end_locked produce device status and
 * tone-completion indications through callbacks passed to at. inject_locked serves the "inject"
 * control command and builds each supported indication kind from the request's fields. The public
 * send_indication, send_raw and set_heartbeat take the lock themselves. Generation numbers let a
 * pending heartbeat or tone end see that it has been superseded and do nothing.
 */
#include "sim/msp/msp_simulator.h"

#include <algorithm>
#include <stdexcept>

#include "sim/msp/msp_sim_wire.h"
#include "sim/sim_json.h"

using json = nlohmann::json;
using namespace msp_sim;

void MspSimulator::indication_locked(uint16_t channelId, uint16_t fc, const std::vector<uint8_t>& parameters,
                                     uint8_t cls, uint8_t type)
{
    // The buffer is header plus parameters, rounded by msp_round4 and zero-filled. Byte 0 holds
    // the length, bytes 2 and 3 hold class and type, the function code goes at offset 4, and the
    // parameters follow the header.
    size_t length = MSP_HEADER_SIZE + parameters.size();
    std::vector<uint8_t> msg(msp_round4(length), 0);
    // The length byte stops at 255, but the buffer still carries every parameter byte.
    msg[0] = static_cast<uint8_t>(std::min<size_t>(length, 255));
    msg[2] = cls;
    msg[3] = type;
    msp_put_u16(msg.data(), 4, fc);
    std::copy(parameters.begin(), parameters.end(), msg.begin() + MSP_HEADER_SIZE);
    send_locked(channelId, msg);
}

void MspSimulator::heartbeat_locked(int generation)
{
    // A generation that no longer equals heartbeat_generation, or a disabled heartbeat, ends this
    // chain. Changing heartbeat_generation therefore cancels beats that are already pending.
    if (generation != heartbeat_generation || !device.heartbeat)
        return;
    // Four parameter bytes: a zero word, then the status word.
    std::vector<uint8_t> p(4, 0);
    msp_put_u16(p.data(), 2, device.heartbeat_status);
    indication_locked(MSP_DEVICE_CHANNEL_ID, FC_DEVICE_STATUS, p, MSP_CLASS_INDICATION, MSP_TYPE_DEVICE);
    // The next beat keeps the same generation and reads the current period, so a new period takes
    // effect from the following beat.
    at(device.heartbeat_period_ms, [this, generation] { heartbeat_locked(generation); });
}

void MspSimulator::tone_end_locked(uint16_t channelId, int generation, int64_t delay_ms)
{
    at(delay_ms, [this, channelId, generation] {
        // The channel is looked up again because it may have been removed. The callback also gives
        // up if a newer tone raised tone_generation or if the tone was already marked stopped.
        auto ch = channels.find(channelId);
        if (ch == channels.end() || ch->second.tone_generation != generation || !ch->second.tone_playing)
            return;
        ch->second.tone_playing = false;
        if (tone_completions)
            indication_locked(channelId, FC_TCMPLT, {0, 0});
    });
}

void MspSimulator::send_indication(uint16_t channelId, uint16_t fc, const std::vector<uint8_t>& parameters,
                                   uint8_t cls, uint8_t type)
{
    std::lock_guard<std::mutex> lock(m);
    indication_locked(channelId, fc, parameters, cls, type);
}

void MspSimulator::send_raw(uint16_t channelId, const std::vector<uint8_t>& message)
{
    std::lock_guard<std::mutex> lock(m);
    send_locked(channelId, message);
}

// Changes only the period (at least 1 ms) and the status; it neither starts nor stops the
// heartbeat.
void MspSimulator::set_heartbeat(int period_ms, uint16_t status)
{
    std::lock_guard<std::mutex> lock(m);
    device.heartbeat_period_ms = std::max(1, period_ms);
    device.heartbeat_status = status;
}

json MspSimulator::inject_locked(const json& r)
{
    // "channel" defaults to the device channel, and "timestamp" defaults to ticks(), which is read
    // even for kinds that do not use it.
    std::string kind = r.value("kind", "");
    uint16_t channelId = static_cast<uint16_t>(sim_number_or(r, "channel", MSP_DEVICE_CHANNEL_ID));
    uint32_t stamp = static_cast<uint32_t>(sim_number_or(r, "timestamp", ticks()));
    std::vector<uint8_t> p;
    // Writes the low 16 bits at offset and the high 16 bits two bytes later: 0x00010002 becomes
    // the words 2, then 1.
    auto put32 = [&p](size_t offset, uint32_t v) {
        put16(p, offset, static_cast<uint16_t>(v));
        put16(p, offset + 2, static_cast<uint16_t>(v >> 16));
    };
    // p is indexed from byte 8 of the message
    if (kind.empty() || kind == "raw") {
        if (kind == "raw") {
            send_locked(channelId, sim_unhex(r.at("hex").get<std::string>()));
            return {{"ok", true}};
        }
        if (r.contains("hex"))
            p = sim_unhex(r["hex"].get<std::string>());
        else if (r.contains("words"))
            for (const auto& v : r["words"])
                put16(p, p.size(), static_cast<uint16_t>(sim_number(v)));
        indication_locked(channelId, static_cast<uint16_t>(sim_number(r.at("fc"))), p,
                          static_cast<uint8_t>(sim_number_or(r, "cls", MSP_CLASS_INDICATION)),
                          static_cast<uint8_t>(sim_number_or(r, "type", MSP_TYPE_CHANNEL)));
        return {{"ok", true}};
    }
    if (kind == "cas") {
        // A CAS change always goes to the device channel, whatever "channel" says.
        p = cas_parameters(static_cast<uint16_t>(sim_number(r.at("timeslot"))), static_cast<int>(sim_number(r.at("abcd"))),
                           stamp);
        indication_locked(MSP_DEVICE_CHANNEL_ID, FC_MONITOR_TDM_SIG_CHANGE_IND, p, MSP_CLASS_INDICATION,
                          MSP_TYPE_DEVICE);
    } else if (kind == "atm-cas") {
        indication_locked(channelId, FC_SET_ATM_SIGNALING, cas_parameters(0, static_cast<int>(sim_number(r.at("abcd"))), stamp));
    } else if (kind == "tone" || kind == "dtmf") {
        indication_locked(channelId, FC_TONEDET, detection_parameters(static_cast<int>(sim_number(r.at("tone"))), stamp));
    } else if (kind == "remote-dtmf") {
        // A digit the far end sent in the RTP stream: the digit + 1 in the
        // high byte (0-9, 10 "*", 11 "#", 12-15 A-D).
        int digit = static_cast<int>(sim_number(r.at("digit")));
        // Example: digit 11 ("#") gives 12<<8 = 0x0C00.
        indication_locked(channelId, FC_VOIP_REMDET, detection_parameters((digit + 1) << 8, stamp));
    } else if (kind == "cid") {
        std::string number = r.at("number").get<std::string>();
        std::string name = r.value("name", "");
        std::string date = r.value("date", "01010000");
        p = caller_id_parameters(number, name, date, r.value("format", "mdmf") == "sdmf",
                                 static_cast<uint16_t>(sim_number_or(r, "status", 0)));
        // The size is checked after the parameters are built; an oversized caller ID throws and
        // nothing is sent.
        if (p.size() > 204)
            throw std::invalid_argument("caller ID too long");
        indication_locked(channelId, FC_CNDRXMSG, p);
    } else if (kind == "heartbeat") {
        put16(p, 0, 0);
        put16(p, 2, static_cast<uint16_t>(sim_number_or(r, "status", device.heartbeat_status)));
        indication_locked(MSP_DEVICE_CHANNEL_ID, FC_DEVICE_STATUS, p, MSP_CLASS_INDICATION, MSP_TYPE_DEVICE);
    } else if (kind == "alert") {
        // Layout: type word at 0, cpu byte at 2, action byte at 3, channel word at 4, sent with
        // function code 0 as a diagnostic.
        put16(p, 0, static_cast<uint16_t>(sim_number_or(r, "type", 0)));
        p.push_back(static_cast<uint8_t>(sim_number_or(r, "cpu", 0)));
        p.push_back(static_cast<uint8_t>(sim_number_or(r, "action", 0)));
        put16(p, 4, static_cast<uint16_t>(sim_number_or(r, "alert_channel", 0)));
        indication_locked(MSP_DEVICE_CHANNEL_ID, 0, p, MSP_CLASS_DIAGNOSTIC, MSP_TYPE_DIAGNOSTIC);
    } else if (kind == "hdlc") {
        std::vector<uint8_t> data = sim_unhex(r.at("hex").get<std::string>());
        size_t off = 0;
        // The data goes out in pieces of at most HDLC_PIECE bytes. Every piece is FC_SYNCDAT
        // except the one that reaches the end, which is FC_SYNCEOF. Because this is a do-while,
        // empty hex still sends one empty FC_SYNCEOF.
        do {
            size_t n = std::min(HDLC_PIECE, data.size() - off);
            std::vector<uint8_t> piece(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + n));
            off += n;
            indication_locked(channelId, off >= data.size() ? FC_SYNCEOF : FC_SYNCDAT, piece);
        } while (off < data.size());
    } else if (kind == "drain") {
        put16(p, 0, 0);
        indication_locked(channelId, FC_AS_DRAIN_COMPLETE_IND, p);
    } else if (kind == "vinfo") {
        // 50 counters; the first is 6, counter 48 is the received-packet count
        std::vector<uint32_t> counters(50, 0);
        counters[0] = 6;
        // "values" fill the counters from the first onward and extras are ignored; "received" is
        // applied afterwards and overrides counter 48.
        if (r.contains("values")) {
            size_t i = 0;
            for (const auto& v : r["values"])
                if (i < counters.size())
                    counters[i++] = static_cast<uint32_t>(sim_number(v));
        }
        if (r.contains("received"))
            counters[48] = static_cast<uint32_t>(sim_number(r["received"]));
        // 50 counters of 4 bytes give 200 parameter bytes.
        for (uint32_t v : counters)
            put32(p.size(), v);
        indication_locked(channelId, FC_VINFOIND, p);
    } else if (kind == "stats") {
        // "values" is required, and each value becomes one 32-bit entry.
        for (const auto& v : r.at("values"))
            put32(p.size(), static_cast<uint32_t>(sim_number(v)));
        indication_locked(channelId, FC_RTCPSTAT, p);
    } else {
        throw std::invalid_argument("unknown indication kind: " + kind);
    }
    return {{"ok", true}};
}
