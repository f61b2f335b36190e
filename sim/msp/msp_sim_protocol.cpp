/*
 * Routes each message the daemon sends to the simulated device and answers it. handle picks by the
 * class byte: it answers IRM and management messages itself and ignores any other class that is
 * not a command or a query. Device-channel messages go to handle_device and all others go to
 * handle_channel. handle_device first builds a default answer, either an empty query response or a
 * status 0. It then looks the function code up in one of two tables that are sorted at compile
 * time and runs the matching DeviceCommand member, which may fill in or replace that answer. Those
 * members keep the channel, conference, PHY and monitoring maps, and they tell the line model when
 * a timeslot gains or loses a connection.
 */
#include "sim/msp/msp_simulator.h"

#include <algorithm>
#include <cstring>

#include "sim/msp/msp_sim_wire.h"
#include "sim/sim_json.h"

using json = nlohmann::json;
using namespace msp_sim;

MspSimulator::Answer MspSimulator::handle(uint16_t channelId, const uint8_t* m, size_t length)
{
    uint8_t cls = m[2];
    uint16_t fc = msp_message_fc(m);
    // Only what the board's driver would pass on: at most the length byte.
    size_t used = std::min<size_t>(length, std::max<size_t>(m[0], MSP_HEADER_SIZE));
    if (cls == MSP_CLASS_IRM) {
        Answer a;
        // The answer carries 16 data bytes. The type byte copied from the request is overwritten
        // with MSP_TYPE_IRM, and the available count goes at offset 20.
        a.bytes = reply(m, MSP_CLASS_IRM_RESPONSE, 16);
        a.bytes[3] = MSP_TYPE_IRM;
        msp_put_u32(a.bytes.data(), 20, device.available);
        return a;
    }
    if (cls == MSP_CLASS_MANAGEMENT) {
        Answer a;
        // Every management message gets the HDLC statistics answer, whatever its function code.
        a.bytes = hdlc_statistics_locked(channelId, m);
        return a;
    }
    if (cls != MSP_CLASS_COMMAND && cls != MSP_CLASS_QUERY)
        return {};   // not a command: the device ignores it
    if (channelId == MSP_DEVICE_CHANNEL_ID)
        return handle_device(m, used, cls, fc);
    return handle_channel(channelId, m, used, cls, fc);
}

// A query or command to the device, as the handler of its function code
// sees it; the answer is already an empty query response or a status 0.
struct MspSimulator::DeviceCommand {
    MspSimulator& sim;
    const uint8_t* m;
    size_t length;
    uint16_t fc;
    Answer& a;

    // An offset whose two bytes pass the used length reads 0, so missing parameters act as zeros.
    // With length 10, word(8) is read but word(10) is 0.
    uint16_t word(size_t offset) const { return w(m, length, offset); }

    using Handler = void (DeviceCommand::*)();
    // Both lookups return null for an unlisted code, and handle_device then sends its default
    // answer unchanged.
    static Handler query(uint16_t fc);
    static Handler command(uint16_t fc);

    void channelOfTimeslot();
    void deviceType();
    void deviceVersion();
    void codeVersion();
    void softKeys();

    void createChannel();
    void destroyChannel();
    void mdioRead();
    void mdioWrite();
    void deviceStatus();
    void monitorSignaling();
    void createConference();
    void destroyConference();
    void createParticipant();
    void destroyParticipant();
};

MspSimulator::DeviceCommand::Handler MspSimulator::DeviceCommand::query(uint16_t fc)
{
    // Queries and commands use separate tables, so FC_SUPVSR_CREATE_CHANNEL can mean a timeslot
    // lookup here and a creation in the command table.
    static constexpr auto table = fc_table(std::to_array<FcRow<Handler>>({
        {FC_SUPVSR_CREATE_CHANNEL, &DeviceCommand::channelOfTimeslot},
        {FC_SUPVSR_GET_DEVICE_TYPE, &DeviceCommand::deviceType},
        {FC_DEVICE_VERSION, &DeviceCommand::deviceVersion},
        {FC_SUPVSR_GET_ARM_CODE_VERSION, &DeviceCommand::codeVersion},
        {FC_SUPVSR_GET_SPU_CODE_VERSION, &DeviceCommand::codeVersion},
        {FC_IRM_GET_SFKEYS, &DeviceCommand::softKeys},
    }));
    return fc_handler(table, fc);
}

MspSimulator::DeviceCommand::Handler MspSimulator::DeviceCommand::command(uint16_t fc)
{
    static constexpr auto table = fc_table(std::to_array<FcRow<Handler>>({
        {FC_SUPVSR_CREATE_CHANNEL, &DeviceCommand::createChannel},
        {FC_SUPVSR_DESTROY_CHANNEL, &DeviceCommand::destroyChannel},
        {FC_MDIO_BUS_READ, &DeviceCommand::mdioRead},
        {FC_MDIO_BUS_WRITE, &DeviceCommand::mdioWrite},
        {FC_DEVICE_STATUS, &DeviceCommand::deviceStatus},
        {FC_MONITOR_TDM_SIGNALING, &DeviceCommand::monitorSignaling},
        {FC_CONF_CREATE_CONFERENCE, &DeviceCommand::createConference},
        {FC_CONF_DESTROY_CONFERENCE, &DeviceCommand::destroyConference},
        {FC_CONF_CREATE_PARTICIPANT, &DeviceCommand::createParticipant},
        {FC_CONF_DESTROY_PARTICIPANT, &DeviceCommand::destroyParticipant},
    }));
    return fc_handler(table, fc);
}

MspSimulator::Answer MspSimulator::handle_device(const uint8_t* m, size_t length, uint8_t cls, uint16_t fc)
{
    Answer a;
    // The handlers write through the reference to a, so whatever they leave in a.bytes is the
    // answer.
    DeviceCommand command{*this, m, length, fc, a};
    if (cls == MSP_CLASS_QUERY) {
        a.bytes = reply(m, MSP_CLASS_QUERY_RESPONSE, 2);
        if (DeviceCommand::Handler run = DeviceCommand::query(fc))
            (command.*run)();
        return a;
    }
    // A command's parameters are recorded before its handler runs, even when no handler exists.
    // Queries are never recorded.
    device.last[fc].assign(m + MSP_HEADER_SIZE, m + length);
    a.bytes = status_reply(m, 0);
    if (DeviceCommand::Handler run = DeviceCommand::command(fc))
        (command.*run)();
    return a;
}

void MspSimulator::DeviceCommand::channelOfTimeslot()
{
    int id = sim.channel_of_timeslot(word(8));
    // 0xFFFF answers a timeslot that has no channel.
    msp_put_u16(a.bytes.data(), 8, static_cast<uint16_t>(id < 0 ? 0xFFFF : id));
}

void MspSimulator::DeviceCommand::deviceType()
{
    msp_put_u16(a.bytes.data(), 8, static_cast<uint16_t>(sim.device.device_type));
}

void MspSimulator::DeviceCommand::deviceVersion() { a.bytes[8] = static_cast<uint8_t>(sim.device.revision); }

void MspSimulator::DeviceCommand::codeVersion()
{
    const std::string& v = fc == FC_SUPVSR_GET_ARM_CODE_VERSION ? sim.device.arm_version : sim.device.spu_version;
    // The text is clamped to 200 bytes. One data byte more than the text is reserved, and because
    // reply zero-fills, the text ends with a zero byte: "ARM 5.2.1" gives 10 data bytes.
    size_t n = std::min<size_t>(v.size(), 200);
    a.bytes = reply(m, MSP_CLASS_QUERY_RESPONSE, n + 1);
    memcpy(a.bytes.data() + 8, v.data(), n);
}

void MspSimulator::DeviceCommand::softKeys() { a.bytes = reply(m, MSP_CLASS_QUERY_RESPONSE, 8); }

void MspSimulator::DeviceCommand::createChannel()
{
    int type = word(8), ts = word(10);
    // Timeslot 0xFFFF means none, so any number of channels without a timeslot can be made. A
    // timeslot that is already bound is refused with ERR_TDMDRV_INVTS.
    if (ts != 0xFFFF && sim.channel_of_timeslot(ts) >= 0) {
        a.bytes = status_reply(m, ERR_TDMDRV_INVTS, 4);
        return;
    }
    int id = sim.allocate_channel_locked(type, ts);
    // Status goes at w8 and the new id at w10. A failed allocation answers 0xFFFF as the id, and
    // the line model is told only on success.
    a.bytes = status_reply(m, id < 0 ? SIM_ERR_NO_SUCH_OBJECT : 0, 4);
    msp_put_u16(a.bytes.data(), 10, static_cast<uint16_t>(id < 0 ? 0xFFFF : id));
    if (id >= 0)
        sim.line_connection_locked(ts, false);
}

void MspSimulator::DeviceCommand::destroyChannel()
{
    uint16_t id = word(8);
    auto it = sim.channels.find(id);
    if (it == sim.channels.end()) {
        a.bytes = status_reply(m, SIM_ERR_NO_SUCH_OBJECT);
        return;
    }
    // A participant leaves its conference's member list. The conference itself stays even when the
    // list becomes empty.
    if (it->second.conference >= 0) {
        auto& members = sim.conferences[it->second.conference];
        members.erase(std::remove(members.begin(), members.end(), id), members.end());
    }
    // The timeslot is read before the erase, because erase invalidates it.
    int ts = it->second.timeslot;
    sim.channels.erase(it);
    sim.line_connection_locked(ts, true);
}

void MspSimulator::DeviceCommand::mdioRead()
{
    // Answered like a query: status at w8, the register at w16.
    a.bytes = reply(m, MSP_CLASS_QUERY_RESPONSE, 10);
    // Registers are keyed by phy << 8 | register, so phy 1 and register 2 give 0x102. A register
    // never written reads 0.
    auto it = sim.device.phy.find(word(10) << 8 | word(12));
    msp_put_u16(a.bytes.data(), 16, it == sim.device.phy.end() ? 0 : it->second);
    msp_put_u16(a.bytes.data(), 8, sim.device.mdio_status);
}

void MspSimulator::DeviceCommand::mdioWrite() { sim.device.phy[word(10) << 8 | word(12)] = word(14); }

void MspSimulator::DeviceCommand::deviceStatus()
{
    sim.device.heartbeat = word(8) != 0;
    // The generation is bumped on every status command, on or off. A timer scheduled earlier
    // therefore passes an older number than heartbeat_generation to heartbeat_locked.
    int g = ++sim.heartbeat_generation;
    if (sim.device.heartbeat)
        sim.at(sim.device.heartbeat_period_ms, [s = &sim, g] { s->heartbeat_locked(g); });
}

void MspSimulator::DeviceCommand::monitorSignaling()
{
    uint16_t monitor = word(8);
    int ts = word(10);
    // Only a low byte of exactly 0x25 turns monitoring on, and the high byte is stored with it.
    // Any other low byte removes the timeslot.
    bool on = (monitor & 0xFF) == 0x25;
    bool was = sim.device.monitored.count(ts) > 0;
    if (on)
        sim.device.monitored[ts] = monitor >> 8;
    else
        sim.device.monitored.erase(ts);
    // The tap hears about timeslots below 256 only, and only when monitoring is turned on or was
    // on. The idle value is the low four bits of the high byte, so 0x0325 gives on and idle 3.
    if (sim.line_tap && ts < 256 && (on || was))
        sim.line_tap->monitorChanged(ts, on, (monitor >> 8) & 0x0F);
}

void MspSimulator::DeviceCommand::createConference()
{
    // Conference ids count up from next_conference and are not reused after a destroy. operator[]
    // on the next line creates the empty member list.
    int id = sim.next_conference++;
    sim.conferences[id];
    a.bytes = status_reply(m, 0, 4);
    msp_put_u16(a.bytes.data(), 10, static_cast<uint16_t>(id));
}

void MspSimulator::DeviceCommand::destroyConference()
{
    if (!sim.conferences.erase(word(8)))
        a.bytes = status_reply(m, SIM_ERR_NO_SUCH_OBJECT);
}

void MspSimulator::DeviceCommand::createParticipant()
{
    // Only role 1 binds the timeslot. Every other role makes a type 2 channel with no timeslot.
    int role = word(8), ts = word(10), conf = word(12);
    if (!sim.conferences.count(conf)) {
        a.bytes = status_reply(m, SIM_ERR_NO_SUCH_OBJECT, 4);
        return;
    }
    int id = sim.allocate_channel_locked(2, role == 1 ? ts : 0xFFFF,
                                         sim.fresh_participant_ids ? sim.next_participant_id : 0);
    if (id < 0) {
        a.bytes = status_reply(m, SIM_ERR_NO_SUCH_OBJECT, 4);
        return;
    }
    // next_participant_id follows the highest participant id even when fresh ids are off. With
    // fresh ids on and next_participant_id 5, allocating 5 moves it to 6.
    sim.next_participant_id = static_cast<uint16_t>(std::max<int>(sim.next_participant_id, id + 1));
    sim.channels[static_cast<uint16_t>(id)].conference = conf;
    sim.conferences[conf].push_back(static_cast<uint16_t>(id));
    a.bytes = status_reply(m, 0, 4);
    msp_put_u16(a.bytes.data(), 10, static_cast<uint16_t>(id));
    if (role == 1)
        sim.line_connection_locked(ts, false);
}

void MspSimulator::DeviceCommand::destroyParticipant()
{
    uint16_t id = word(8);
    int conf = word(10);
    auto it = sim.channels.find(id);
    // The id must name a channel that belongs to the given conference, otherwise the answer is
    // SIM_ERR_NO_SUCH_OBJECT.
    if (it == sim.channels.end() || it->second.conference != conf) {
        a.bytes = status_reply(m, SIM_ERR_NO_SUCH_OBJECT);
        return;
    }
    auto& members = sim.conferences[conf];
    members.erase(std::remove(members.begin(), members.end(), id), members.end());
    int ts = it->second.timeslot;
    sim.channels.erase(it);
    sim.line_connection_locked(ts, true);
}
