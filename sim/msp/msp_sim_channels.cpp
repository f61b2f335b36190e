/*
 * Handles commands to the simulated media processor's channels. handle_channel looks up the
 * channel and answers queries. For any other class it stores the command's payload under its
 * function code, answers status 0, and runs the code's ChannelCommand handler. It then passes the
 * command to line_command_locked. ChannelCommand bundles the message, the channel and the answer,
 * so a handler can update channel state, replace the status or set a reply delay. plant_channel
 * takes mutex m and then calls plant_channel_locked, and channel and the set_ methods also lock m;
 * channel_json renders a channel's whole state.
 */
#include "sim/msp/msp_simulator.h"

#include <algorithm>
#include <arpa/inet.h>

#include "sim/msp/msp_sim_wire.h"
#include "sim/sim_json.h"

using json = nlohmann::json;
using namespace msp_sim;

// Takes the lowest free id at or above first: with first 100 and 100 and 101 in use, the result is
// 102.
int MspSimulator::allocate_channel_locked(int type, int timeslot, uint16_t first)
{
    uint16_t id = first;
    while (channels.count(id))
        ++id;
    // 0xFFFF is never handed out; reaching it gives -1.
    if (id >= 0xFFFF)
        return -1;
    MspSimChannel& c = channels[id];
    c.id = id;
    c.type = type;
    c.timeslot = timeslot;
    return id;
}

// A command to one of the device's channels, as the handler of its function
// code sees it; the answer is already a status 0.
struct MspSimulator::ChannelCommand {
    MspSimulator& sim;
    uint16_t channelId;
    MspSimChannel& c;
    const uint8_t* m;
    size_t length;
    uint16_t fc;
    int64_t now;
    // Handlers write the reply here, replacing bytes for an error status or setting delay_ms.
    Answer& a;

    // Reads the 16-bit word at a byte offset through w, which is also given the message length.
    uint16_t word(size_t offset) const { return w(m, length, offset); }

    using Handler = void (ChannelCommand::*)();
    static Handler handler(uint16_t fc);

    void vopena();
    void tdmSignaling();
    void toneOn();
    void toneOff();
    void callerIdStop();
    void callerIdOn();
    void channelMode();
    void syncData();
    void drain();
    void playStop();
    void srtpOption();
    void voiceOptions();
    void dtmfOptions();
    void echoCanceller();
    void srtpKey();
    void ethHeader();
    void ipHeader();
    void ipMode();
    void pppoeHeader();
    void jitterBuffer();
    void gains();
};

// The table is built once; handle_channel treats a null result as a code with no handler.
// FC_SYNCDAT and FC_SYNCEOF share syncData.
MspSimulator::ChannelCommand::Handler MspSimulator::ChannelCommand::handler(uint16_t fc)
{
    static constexpr auto table = fc_table(std::to_array<FcRow<Handler>>({
        {FC_VOPENA, &ChannelCommand::vopena},
        {FC_SET_TDM_SIGNALING, &ChannelCommand::tdmSignaling},
        {FC_TONEGEN, &ChannelCommand::toneOn},
        {FC_TONEOFF, &ChannelCommand::toneOff},
        {FC_CNDSTOP, &ChannelCommand::callerIdStop},
        {FC_CNDONGEN, &ChannelCommand::callerIdOn},
        {FC_SET_CHANNEL_MODE, &ChannelCommand::channelMode},
        {FC_SYNCDAT, &ChannelCommand::syncData},
        {FC_SYNCEOF, &ChannelCommand::syncData},
        {FC_SET_AS_DRAIN, &ChannelCommand::drain},
        {FC_SET_AS_STOP, &ChannelCommand::playStop},
        {FC_SRTP_OPT, &ChannelCommand::srtpOption},
        {FC_VCEOPT, &ChannelCommand::voiceOptions},
        {FC_DTMFOPT, &ChannelCommand::dtmfOptions},
        {FC_ECHOCAN, &ChannelCommand::echoCanceller},
        {FC_SRTP_KEY_DERIVATION, &ChannelCommand::srtpKey},
        {FC_ETH_HDR_CHAN, &ChannelCommand::ethHeader},
        {FC_SET_IP_HDR_CHANNEL, &ChannelCommand::ipHeader},
        {FC_SET_CHANNEL_IP_MODE, &ChannelCommand::ipMode},
        {FC_SET_PPPOE_HDR_CHAN, &ChannelCommand::pppoeHeader},
        {FC_JBOPT, &ChannelCommand::jitterBuffer},
        {FC_DGAIN, &ChannelCommand::gains},
    }));
    return fc_handler(table, fc);
}

MspSimulator::Answer MspSimulator::handle_channel(uint16_t channelId, const uint8_t* m, size_t length, uint8_t cls,
                                                  uint16_t fc)
{
    Answer a;
    auto it = channels.find(channelId);
    // For an unknown channel a query still gets a query response; any other class gets
    // SIM_ERR_NO_SUCH_OBJECT.
    if (it == channels.end()) {
        a.bytes = cls == MSP_CLASS_QUERY ? reply(m, MSP_CLASS_QUERY_RESPONSE, 2)
                                         : status_reply(m, SIM_ERR_NO_SUCH_OBJECT);
        return a;
    }
    MspSimChannel& c = it->second;
    // Queries change no state; only the two codes below write a value at offset 8, and all others
    // are answered as built.
    if (cls == MSP_CLASS_QUERY) {
        a.bytes = reply(m, MSP_CLASS_QUERY_RESPONSE, 2);
        if (fc == FC_FOIP_GET_DATAGRAM) {
            auto d = c.last.find(FC_FOIP_SET_DATAGRAM);
            // Echoes the first word of the last FC_FOIP_SET_DATAGRAM payload, or 272 when none of
            // at least two bytes was sent.
            uint16_t size = d != c.last.end() && d->second.size() >= 2 ? msp_get_u16(d->second.data(), 0) : 272;
            msp_put_u16(a.bytes.data(), 8, size);
        } else if (fc == FC_SRTP_OPT) {
            msp_put_u16(a.bytes.data(), 8, c.srtp_active ? 0x8000 : 0);
        }
        return a;
    }
    // Every command's payload past the header is kept per function code, including codes with no
    // handler, and channel_json shows it as last.
    c.last[fc].assign(m + MSP_HEADER_SIZE, m + length);
    a.bytes = status_reply(m, 0);
    if (ChannelCommand::Handler run = ChannelCommand::handler(fc)) {
        ChannelCommand command{*this, channelId, c, m, length, fc, now_ms(), a};
        (command.*run)();
    }
    // The line model sees each command after its handler has run, so it sees the updated channel.
    line_command_locked(c, m, length, fc);
    return a;
}

void MspSimulator::ChannelCommand::vopena()
{
    c.voice_mode = word(8);
    // Only voice mode 1 with at least 22 bytes carries the payload type at byte 11 and the SSRC at
    // byte 18.
    if (c.voice_mode == 1 && length >= 22) {
        c.tx_pt = m[11];
        c.ssrc = msp_get_u32(m, 18);
    }
}

// Only the four ABCD bits of word 8 are kept.
void MspSimulator::ChannelCommand::tdmSignaling() { c.cas_tx = word(8) & 0x0F; }

void MspSimulator::ChannelCommand::toneOn()
{
    c.tone = {word(8), word(24), word(26), word(28), word(30), word(32), word(34)};
    c.tone_playing = true;
    // The generation goes to tone_end_locked with the end time, and toneOff bumps it as well.
    int generation = ++c.tone_generation;
    int repeats = c.tone.control >> 8;
    // 0xFF in the high byte repeats for ever, and an on time of 0 is one
    // continuous tone; otherwise the train ends.
    if (repeats == 0xFF || c.tone.on_ms == 0)
        return;
    // A train lasts repeats + 1 cycles of on plus off: control 0x0200 with 100 ms on and 100 ms
    // off gives 3 × 200 = 600 ms.
    int64_t total = static_cast<int64_t>(repeats + 1) * (c.tone.on_ms + c.tone.off_ms);
    sim.tone_end_locked(channelId, generation, total);
}

void MspSimulator::ChannelCommand::toneOff()
{
    c.tone_playing = false;
    ++c.tone_generation;
    ++c.tone_offs;
}

void MspSimulator::ChannelCommand::callerIdStop() { ++c.cnd_stops; }

void MspSimulator::ChannelCommand::callerIdOn()
{
    c.cid_number.clear();
    c.cid_name.clear();
    // Reads type-length-value items from byte 10: a type byte, a length byte, then the value. Type
    // 2 becomes the number, type 7 the name, and other types are skipped; a value running past the
    // message ends the parse.
    for (size_t p = 10; p + 2 <= length;) {
        uint8_t t = m[p], n = m[p + 1];
        if (p + 2 + n > length)
            break;
        std::string v(reinterpret_cast<const char*>(m + p + 2), n);
        if (t == 2)
            c.cid_number = v;
        else if (t == 7)
            c.cid_name = v;
        p += 2 + n;
    }
    // Captures the id rather than the channel and looks the channel up again when due, since it
    // may be gone by then.
    sim.at(CID_DONE_MS, [s = &sim, id = channelId] {
        if (s->channels.count(id))
            s->indication_locked(id, FC_CNDDONE, {0, 0});
    });
}

void MspSimulator::ChannelCommand::channelMode() { c.channel_mode = word(8); }

void MspSimulator::ChannelCommand::syncData()
{
    if (c.type == 23) {
        // HDLC: the first piece of a frame starts with u32 5
        size_t from = c.hdlc_partial.empty() ? 12 : 8;
        if (length > from)
            c.hdlc_partial.insert(c.hdlc_partial.end(), m + from, m + length);
        if (fc == FC_SYNCEOF) {
            c.hdlc_frames.push_back(std::move(c.hdlc_partial));
            c.hdlc_partial.clear();
            ++c.hdlc_frame_count;
            // FC_SYNCEOF closes the frame; only the last HDLC_WINDOW frames are kept, while
            // hdlc_frame_count counts them all.
            if (c.hdlc_frames.size() > HDLC_WINDOW)
                c.hdlc_frames.pop_front();
        }
        sim.line_hdlc_locked(c, m, length, fc, a);
        return;
    }
    // The play offset joins word 12 (low) and word 14 (high); the byte count from word 18 is
    // capped by what lies past byte 20: a 100-byte message claiming 200 gives 80.
    uint32_t offset = word(12) | static_cast<uint32_t>(word(14)) << 16;
    size_t n = word(18);
    n = std::min(n, length > 20 ? length - 20 : 0);
    // Only the first MAX_PLAY_OFFSETS offsets are recorded; play_bytes counts everything.
    if (c.play_offsets.size() < MAX_PLAY_OFFSETS)
        c.play_offsets.push_back(offset);
    c.play_bytes += n;
    // Real time: 8 bytes a millisecond; answer once the buffer has room.
    if (sim.pacing) {
        // With pacing, the answer waits for however much buffered audio exceeds PLAY_AHEAD_MS, and
        // the buffer grows by n/8 ms: 160 bytes add 20 ms.
        int64_t buffered = std::max<int64_t>(0, c.play_until_ms - now);
        a.delay_ms = static_cast<int>(std::max<int64_t>(0, buffered - PLAY_AHEAD_MS));
        c.play_until_ms = std::max(now, c.play_until_ms) + static_cast<int64_t>(n / 8);
    }
}

void MspSimulator::ChannelCommand::drain()
{
    ++c.drains;
    // Drain completes when the buffered audio would have played out, and at once without pacing.
    int64_t left = sim.pacing ? std::max<int64_t>(0, c.play_until_ms - now) : 0;
    sim.at(left, [s = &sim, id = channelId] {
        if (s->channels.count(id))
            s->indication_locked(id, FC_AS_DRAIN_COMPLETE_IND, {0, 0});
    });
}

void MspSimulator::ChannelCommand::playStop()
{
    ++c.as_stops;
    // Stopping empties the play buffer by pulling its end back to now.
    c.play_until_ms = now;
}

void MspSimulator::ChannelCommand::srtpOption() { c.srtp_active = word(8) != 0; }

void MspSimulator::ChannelCommand::voiceOptions()
{
    c.voice_options.clear();
    // Takes up to five words, at offsets 8 through 16, and fewer when the message is shorter.
    for (size_t o = 8; o + 2 <= length && o <= 16; o += 2)
        c.voice_options.push_back(msp_get_u16(m, o));
}

void MspSimulator::ChannelCommand::dtmfOptions() { c.dtmf_options = word(8); }

void MspSimulator::ChannelCommand::echoCanceller() { c.echo_canceller = word(8); }

void MspSimulator::ChannelCommand::srtpKey()
{
    // Needs the 30 key bytes at 32–61; the top six bits of word 8 choose the entry.
    if (length >= 62)
        c.srtp_keys[word(8) >> 10] = sim_hex(std::vector<uint8_t>(m + 32, m + 62));
}

void MspSimulator::ChannelCommand::ethHeader()
{
    uint16_t protocol = word(8);
    // With the high bit set, removes the entry of the low byte; otherwise, given 24 bytes, stores
    // the MAC texts at 10 and 16 and the word at 22 under the full protocol word.
    if (protocol & 0x8000)
        c.eth.erase(protocol & 0xFF);
    else if (length >= 24)
        c.eth[protocol] = {mac_text(m + 10), mac_text(m + 16), be16(m + 22)};
}

void MspSimulator::ChannelCommand::ipHeader()
{
    // The high nibble of byte 10 picks the version: 4 needs 38 bytes and is keyed by byte 8, 6
    // needs 58 and is keyed by word 8; anything else answers SIM_ERR_NO_SUCH_OBJECT.
    if (length >= 38 && (m[10] >> 4) == 4) {
        c.ip[m[8]] = {4, address_text(AF_INET, m + 22), address_text(AF_INET, m + 26), be16(m + 30), be16(m + 32),
                      m[18], m[11] >> 2};
    } else if (length >= 58 && (m[10] >> 4) == 6) {
        c.ip[word(8)] = {6, address_text(AF_INET6, m + 18), address_text(AF_INET6, m + 34), be16(m + 50),
                         be16(m + 52), m[17], 0};
    } else {
        a.bytes = status_reply(m, SIM_ERR_NO_SUCH_OBJECT);
    }
}

void MspSimulator::ChannelCommand::ipMode() { c.ip_mode = word(8); }

void MspSimulator::ChannelCommand::pppoeHeader() { c.pppoe_session = word(10); }

void MspSimulator::ChannelCommand::jitterBuffer()
{
    c.jb_min = word(8);
    c.jb_max = word(10);
    c.jb_init = word(12);
}

void MspSimulator::ChannelCommand::gains()
{
    // Gains are signed: 0xFFFA reads as -6.
    c.rx_gain = static_cast<int16_t>(word(8));
    c.tx_gain = static_cast<int16_t>(word(10));
}

void MspSimulator::plant_channel(int timeslot, uint16_t channelId, int type)
{
    std::lock_guard<std::mutex> lock(m);
    plant_channel_locked(timeslot, channelId, type);
}

void MspSimulator::plant_channel_locked(int timeslot, uint16_t channelId, int type)
{
    MspSimChannel& c = channels[channelId];
    // Replaces any existing channel with that id by a default one, whereas allocate_channel_locked
    // skips ids in use.
    c = MspSimChannel{};
    c.id = channelId;
    c.type = type;
    c.timeslot = timeslot;
}

bool MspSimulator::channel(uint16_t channelId, MspSimChannel& out) const
{
    std::lock_guard<std::mutex> lock(m);
    auto it = channels.find(channelId);
    if (it == channels.end())
        return false;
    // Copies the channel out under the lock; false when the id is absent.
    out = it->second;
    return true;
}

int MspSimulator::channel_of_timeslot(int timeslot) const
{
    // 0xFFFF gives -1 without a search; otherwise the first channel found on the timeslot is
    // returned.
    if (timeslot == 0xFFFF)
        return -1;
    for (const auto& [id, c] : channels)
        if (c.timeslot == timeslot)
            return id;
    return -1;
}

void MspSimulator::set_pacing(bool on)
{
    std::lock_guard<std::mutex> lock(m);
    pacing = on;
}

void MspSimulator::set_tone_completions(bool on)
{
    std::lock_guard<std::mutex> lock(m);
    tone_completions = on;
}

json MspSimulator::channel_json(const MspSimChannel& c) const
{
    json j = {{"id", c.id},
              {"type", c.type},
              {"timeslot", c.timeslot},
              {"conference", c.conference},
              {"voice_mode", c.voice_mode},
              {"tx_pt", c.tx_pt},
              {"ssrc", c.ssrc},
              {"cas_tx", c.cas_tx},
              {"tone_playing", c.tone_playing},
              {"tone",
               {{"control", c.tone.control},
                {"freq1", c.tone.freq1},
                {"level1", c.tone.level1},
                {"freq2", c.tone.freq2},
                {"level2", c.tone.level2},
                {"on_ms", c.tone.on_ms},
                {"off_ms", c.tone.off_ms}}},
              {"tone_offs", c.tone_offs},
              {"cnd_stops", c.cnd_stops},
              {"cid_number", c.cid_number},
              {"cid_name", c.cid_name},
              {"channel_mode", c.channel_mode},
              {"play_bytes", c.play_bytes},
              {"drains", c.drains},
              {"as_stops", c.as_stops},
              {"srtp_active", c.srtp_active},
              {"jb", {c.jb_min, c.jb_max, c.jb_init}},
              {"ip_mode", c.ip_mode},
              {"pppoe_session", c.pppoe_session},
              {"voice_options", c.voice_options},
              {"dtmf_options", c.dtmf_options},
              {"echo_canceller", c.echo_canceller},
              {"gain", {c.rx_gain, c.tx_gain}},
              {"htdm", c.htdm},
              {"signaling_mode", c.signaling_mode},
              {"detectors",
               {{"signal_mask", c.detectors.signal_mask},
                {"tone_control", c.detectors.tone_control},
                {"country", c.detectors.country},
                {"ptd_freq", c.detectors.ptd_freq},
                {"cot_mode", c.detectors.cot_mode},
                {"caller_id", c.detectors.caller_id}}}};
    json keys = json::object();
    for (const auto& [direction, k] : c.srtp_keys)
        keys[std::to_string(direction)] = k;
    j["srtp_keys"] = keys;
    json eth = json::object();
    for (const auto& [proto, h] : c.eth)
        eth[std::to_string(proto)] = {{"dst", h.dst}, {"src", h.src}, {"ethertype", h.ethertype}};
    j["eth"] = eth;
    json ip = json::object();
    // Parts 0 and 1 are named rtp and rtcp; other parts are keyed by their number.
    for (const auto& [part, h] : c.ip)
        ip[part == 0 ? "rtp" : part == 1 ? "rtcp" : std::to_string(part)] = {
            {"version", h.version},   {"src", h.src}, {"dst", h.dst}, {"src_port", h.src_port},
            {"dst_port", h.dst_port}, {"ttl", h.ttl}, {"dscp", h.dscp}};
    j["ip"] = ip;
    json frames = json::array();
    for (const auto& f : c.hdlc_frames)
        frames.push_back(sim_hex(f));
    j["hdlc_frames"] = frames;
    j["hdlc_frame_count"] = c.hdlc_frame_count;
    json last = json::object();
    // Saved payloads are keyed by the function code's text and shown in hex.
    for (const auto& [fc, p] : c.last)
        last[fc_text(fc)] = sim_hex(p);
    j["last"] = last;
    return j;
}
