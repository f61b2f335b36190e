/*
 * Answers JSON control requests for the simulator and reports its state as JSON. control parses
 * one text line, control_request takes the simulator's lock, and control_locked picks a handler by
 * the "cmd" text: state, a single channel, the command log, faults, planting a channel, settings,
 * or injected indications. Any exception raised while parsing or handling becomes an
 * {"ok":false,"error":...} reply, so control itself does not throw on bad input. Methods ending in
 * _locked expect the caller to hold the lock already. Since a std::mutex is not recursive, they
 * must not call state or control_request.
 */
#include "sim/msp/msp_simulator.h"

#include <algorithm>
#include <stdexcept>

#include "sim/msp/msp_sim_wire.h"
#include "sim/sim_json.h"

using json = nlohmann::json;
using namespace msp_sim;

// Takes the lock for callers outside it; code that already holds the lock calls state_locked
// directly.
json MspSimulator::state() const
{
    std::lock_guard<std::mutex> lock(m);
    return state_locked();
}

json MspSimulator::state_locked() const
{
    json channelsJson = json::array();
    for (const auto& [id, c] : channels)
        channelsJson.push_back(channel_json(c));
    json phy = json::object();
    for (const auto& [key, v] : device.phy)
        phy[std::to_string(key >> 8) + "." + std::to_string(key & 0xFF)] = v;
    json monitored = json::object();
    for (const auto& [ts, v] : device.monitored)
        monitored[std::to_string(ts)] = v;
    json last = json::object();
    // Each function code is keyed by its fc_text name and holds its last parameter bytes as hex
    // text.
    for (const auto& [fc, p] : device.last)
        last[fc_text(fc)] = sim_hex(p);
    json conf = json::object();
    for (const auto& [id, members] : conferences)
        conf[std::to_string(id)] = members;
    // Faults and the command log are reported only as counts; the "log" command returns the
    // entries themselves.
    return {{"device",
             {{"device_type", device.device_type},
              {"revision", device.revision},
              {"arm_version", device.arm_version},
              {"spu_version", device.spu_version},
              {"available", device.available},
              {"heartbeat", device.heartbeat},
              {"heartbeat_period_ms", device.heartbeat_period_ms},
              {"heartbeat_status", device.heartbeat_status},
              {"phy", phy},
              {"monitored", monitored},
              {"last", last}}},
            {"channels", channelsJson},
            {"conferences", conf},
            {"faults", faults.size()},
            {"commands", log.size()},
            {"pacing", pacing},
            {"fresh_participant_ids", fresh_participant_ids}};
}

// Returns the reply as compact JSON text. A parse error, a missing field read with at(), or a
// wrong type read with get<> all come back as ok:false carrying the exception's message.
std::string MspSimulator::control(const std::string& line)
{
    json reply;
    try {
        reply = control_request(json::parse(line));
    } catch (const std::exception& e) {
        reply = {{"ok", false}, {"error", e.what()}};
    }
    return reply.dump();
}

json MspSimulator::control_request(const json& request)
{
    std::lock_guard<std::mutex> lock(m);
    return control_locked(request);
}

json MspSimulator::control_locked(const json& r)
{
    if (!r.is_object() || !r.contains("cmd") || !r["cmd"].is_string())
        throw std::invalid_argument("request needs a \"cmd\" text");
    std::string cmd = r["cmd"];
    if (cmd == "state")
        return {{"ok", true}, {"state", state_locked()}};
    if (cmd == "channel") {
        // The requested id is cut to 16 bits before the lookup.
        auto it = channels.find(static_cast<uint16_t>(sim_number(r.at("id"))));
        if (it == channels.end())
            return {{"ok", false}, {"error", "no such channel"}};
        return {{"ok", true}, {"channel", channel_json(it->second)}};
    }
    if (cmd == "log")
        return log_locked(r);
    if (cmd == "clear-log") {
        // Adding the cleared count to log_dropped keeps "from" positions in log_locked counted
        // from the first command ever logged, even after a clear.
        log_dropped += log.size();
        log.clear();
        return {{"ok", true}};
    }
    if (cmd == "fault")
        return fault_locked(r);
    if (cmd == "clear-faults") {
        faults.clear();
        return {{"ok", true}};
    }
    if (cmd == "plant-channel") {
        plant_channel_locked(static_cast<int>(sim_number(r.at("timeslot"))), static_cast<uint16_t>(sim_number(r.at("id"))),
                             static_cast<int>(sim_number_or(r, "type", 2)));
        return {{"ok", true}};
    }
    if (cmd == "set")
        return set_locked(r);
    if (cmd == "inject")
        return inject_locked(r);
    // An unknown command throws, and control turns that into an error reply.
    throw std::invalid_argument("unknown cmd: " + cmd);
}

json MspSimulator::log_locked(const json& r) const
{
    // An fc of -1, the default, means entries of every function code.
    long long fc = sim_number_or(r, "fc", -1);
    // "from": the entries after those a client has read already, counted
    // from the first command ever logged.
    auto from = static_cast<size_t>(std::max(0LL, sim_number_or(r, "from", 0)));
    // This maps an absolute position to an index into what is still kept: with log_dropped 100, a
    // "from" of 130 gives 30, and a "from" of 50 gives 0.
    size_t first = from > log_dropped ? from - log_dropped : 0;
    // "last": only the newest entries (of the kind asked for), which a person
    // at the control socket wants rather than the thousands kept.
    long long last = sim_number_or(r, "last", -1);
    // This walks back from the newest entry, counting only matching entries, until "last" of them
    // are counted or first is reached. For example, with 10 entries, matches at 9 and 6, and last
    // 2, it stops with i at 6. A "last" of 0 leaves nothing to return.
    if (last >= 0) {
        size_t i = log.size();
        for (long long n = 0; i > first && n < last; --i)
            n += fc < 0 || log[i - 1].fc == fc;
        first = i;
    }
    json entries = json::array();
    for (size_t i = first; i < log.size(); ++i) {
        const auto& c = log[i];
        // The walk back only sets the start, so non-matching entries are filtered out again here.
        if (fc >= 0 && c.fc != fc)
            continue;
        entries.push_back({{"t", c.time_ms},
                           {"channel", c.channelId},
                           {"cls", c.cls},
                           {"type", c.type},
                           {"index", c.index},
                           {"fc", c.fc},
                           {"name", fc_text(c.fc)},
                           {"hex", sim_hex(c.bytes)}});
    }
    return {{"ok", true}, {"log", entries}};
}

// Applies only the keys that are present and leaves the others unchanged. A value of the wrong
// type throws partway through, and fields already set earlier in this order stay changed.
json MspSimulator::set_locked(const json& r)
{
    if (r.contains("device_type"))
        device.device_type = static_cast<int>(sim_number(r["device_type"]));
    if (r.contains("revision"))
        device.revision = static_cast<int>(sim_number(r["revision"]));
    if (r.contains("arm_version"))
        device.arm_version = r["arm_version"].get<std::string>();
    if (r.contains("spu_version"))
        device.spu_version = r["spu_version"].get<std::string>();
    if (r.contains("available"))
        device.available = static_cast<uint32_t>(sim_number(r["available"]));
    if (r.contains("heartbeat_period_ms"))
        device.heartbeat_period_ms = std::max(1, static_cast<int>(sim_number(r["heartbeat_period_ms"])));
    if (r.contains("heartbeat_status"))
        device.heartbeat_status = static_cast<uint16_t>(sim_number(r["heartbeat_status"]));
    if (r.contains("pacing"))
        pacing = r["pacing"].get<bool>();
    if (r.contains("fresh_participant_ids"))
        fresh_participant_ids = r["fresh_participant_ids"].get<bool>();
    if (r.contains("mdio_status"))
        device.mdio_status = static_cast<uint16_t>(sim_number(r["mdio_status"]));
    // What the time stamp counters read now.
    if (r.contains("ms_clock"))
        clock_.setMs(static_cast<uint32_t>(sim_number(r["ms_clock"])));
    if (r.contains("tick_clock"))
        clock_.setTicks(static_cast<uint32_t>(sim_number(r["tick_clock"])));
    if (r.contains("phy")) {
        const json& p = r["phy"];
        // "phy" is [a, b, value] and is stored under a<<8 | b; for example, [3, 2, 4660] sets key
        // 0x0302.
        device.phy[static_cast<int>(sim_number(p.at(0))) << 8 | static_cast<int>(sim_number(p.at(1)))] =
            static_cast<uint16_t>(sim_number(p.at(2)));
    }
    return {{"ok", true}};
}
