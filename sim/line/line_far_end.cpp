// The ext: far ends: the events a test sees of its timeslot, and the commands
// it gives as the far exchange or phone. Under mutex_, on the model's thread
// (or the control socket's for a "far-end" request).
#include "sim/line/line_model.h"

#include <poll.h>
#include <stdexcept>

#include "msp/wire/function_codes.h"
#include "sim/msp/msp_sim_wire.h"
#include "sim/sim_json.h"

using json = nlohmann::json;

namespace {

// The tone of one step a far end asks for: "freq1"/"freq2", or "signal"
// (a detector's set) and "code".
MspSimToneStep far_step(const json& c)
{
    // Example: {"freq1": 440} gives a 440 Hz single tone at level 100 with on and off times of 0.
    // A signal that line_signal_tone cannot find throws, and so does a negative time.
    MspSimToneStep s;
    if (c.contains("signal")) {
        LineTone t;
        std::string set = c["signal"].get<std::string>();
        int code = static_cast<int>(sim_number(c.at("code")));
        if (!line_signal_tone(set, code, t))
            throw std::invalid_argument("no signal " + std::to_string(code) + " in " + set);
        s.freq1 = static_cast<uint16_t>(t.freq1);
        s.freq2 = static_cast<uint16_t>(t.freq2);
    } else {
        s.freq1 = static_cast<uint16_t>(sim_number(c.at("freq1")));
        s.freq2 = static_cast<uint16_t>(sim_number_or(c, "freq2", 0));
    }
    s.level1 = s.level2 = static_cast<uint16_t>(sim_number_or(c, "level", 100));
    s.on_ms = static_cast<int>(sim_number_or(c, "on_ms", 0));
    s.off_ms = static_cast<int>(sim_number_or(c, "off_ms", 0));
    if (s.on_ms < 0 || s.off_ms < 0)
        throw std::invalid_argument("negative tone time");
    return s;
}

}  // namespace

// Renders a generator as JSON with its kind, plays and, for each step, both frequencies, both
// levels and the on and off times.
json LineModel::generatorJson(const MspSimGenerator& g)
{
    json steps = json::array();
    for (const auto& s : g.steps)
        steps.push_back({{"freq1", s.freq1},
                         {"level1", s.level1},
                         {"freq2", s.freq2},
                         {"level2", s.level2},
                         {"on_ms", s.on_ms},
                         {"off_ms", s.off_ms}});
    return {{"kind", g.kind}, {"plays", g.plays}, {"steps", steps}};
}

// A phone far end takes the event itself. For a socket far end the timeslot number is added, and
// the line goes out or waits in the socket's backlog. An invalid or unwired timeslot drops the
// event.
void LineModel::farEvent(int ts, json event)
{
    if (!valid(ts) || !slots_[ts].ext)
        return;
    if (slots_[ts].ext->phone) {
        phoneEvent(ts, event, clock_->nowUs());
        return;
    }
    event["timeslot"] = ts;
    slots_[ts].ext->socket->send(event);
}

// Runs each socket far end's service with the polled descriptors and answers every complete line
// in order. A parse error or a throwing command becomes {"ok": false, "error": ...}. The command's
// id is copied into the reply so a test can match answers to commands.
void LineModel::serviceFarEnds(const std::vector<pollfd>& fds)
{
    for (int ts = 0; ts < TIMESLOTS; ++ts) {
        if (!slots_[ts].ext || !slots_[ts].ext->socket)
            continue;
        for (const std::string& line : slots_[ts].ext->socket->service(fds)) {
            json reply;
            json command;
            try {
                command = json::parse(line);
                reply = farCommand(ts, command, clock_->nowUs());
            } catch (const std::exception& e) {
                reply = {{"ok", false}, {"error", e.what()}};
            }
            // command stays null when parsing failed, so a malformed line gets a reply without an
            // id.
            if (command.is_object() && command.contains("id"))
                reply["id"] = command["id"];
            // A command may have rewired nothing, but the socket could be gone.
            if (slots_[ts].ext && slots_[ts].ext->socket)
                slots_[ts].ext->socket->send(reply);
        }
    }
}

json LineModel::farCommand(int ts, const json& c, int64_t now)
{
    if (!c.is_object() || !c.contains("cmd") || !c["cmd"].is_string())
        throw std::invalid_argument("a command needs a \"cmd\" text");
    std::string cmd = c["cmd"];
    // Dereferenced without a check, so the timeslot must have an ext far end.
    FarEnd& far = *slots_[ts].ext;
    if (cmd == "ping")
        return {{"ok", true}, {"ticks", clock_->ticks(now)}, {"ms", clock_->ms(now)}};
    if (cmd == "cas") {
        far.sender.setAbcd(static_cast<int>(sim_number(c.at("abcd"))));
        farEndChanged(ts, now);
    } else if (cmd == "pulse") {
        // As the FPGA takes a line signal: the length in 8 ms units, rounded.
        int value = static_cast<int>(sim_number(c.at("value")));
        int length = static_cast<int>(sim_number(c.at("length_ms")));
        // Example: length_ms 100 rounds to (100 + 4) / 8 = 13 units, that is 104 ms. 123 ms gives
        // 15, the largest, while 124 ms gives 16 and is refused.
        if (value < 0 || value > 15 || length < 0 || (length + 4) / 8 > 15)
            throw std::invalid_argument("a line signal takes a value 0-15 and a length 0-123 ms");
        far.sender.lineSignal(now, value, (length + 4) / 8);
        farEndChanged(ts, now);
    } else if (cmd == "glitch") {
        glitchOn(ts, static_cast<int>(sim_number(c.at("abcd"))), static_cast<int>(sim_number(c.at("duration_ms"))), now);
    } else if (cmd == "frame") {
        std::vector<uint8_t> frame = sim_unhex(c.at("hex").get<std::string>());
        // The frame is scheduled to arrive after the configured HDLC delay, not at once.
        int64_t arrives = now + static_cast<int64_t>(hdlcDelayMs_) * 1000;
        at(arrives, [this, ts, frame] { frameArrives(ts, frame); });
    } else if (cmd == "tone") {
        MspSimGenerator g;
        g.kind = "far";
        if (c.contains("steps"))
            for (const auto& step : c["steps"])
                g.steps.push_back(far_step(step));
        else
            g.steps.push_back(far_step(c));
        int repeats = static_cast<int>(sim_number_or(c, "repeats", 0));
        // plays wins when given. Otherwise repeats r gives r + 1 plays and a negative repeats
        // gives -1. Example: repeats 2 gives 3 plays, and no repeats gives 1.
        g.plays = c.contains("plays") ? static_cast<int>(sim_number(c["plays"])) : repeats < 0 ? -1 : repeats + 1;
        startGenerator(far.tone, ts, true, g, now);
    } else if (cmd == "tone-off") {
        stopGenerator(far.tone, now);
    } else if (cmd == "detect" || cmd == "call-progress") {
        // A detector's report as it is, with no tone behind it.
        bool progress = cmd == "call-progress" || c.value("fc", "tonedet") == "eventdet";
        int id = static_cast<int>(sim_number(c.at(cmd == "call-progress" ? "event" : "id")));
        // The stamp defaults to the tick count when the command is taken, not when the deferred
        // report runs.
        uint32_t stamp = static_cast<uint32_t>(sim_number_or(c, "ticks", clock_->ticks(now)));
        // The report is deferred with later, and the timeslot view, with its channel id, is read
        // only when it runs.
        later([this, ts, id, stamp, progress] {
            MspSimTimeslot view = msp_->timeslot_view(ts);
            msp_->line_indication(ts, view.channelId, progress ? FC_EVENTDET : FC_TONEDET,
                                  msp_sim::detection_parameters(id, stamp));
        });
    } else if (cmd == "cid") {
        callerIdArrives(ts, c.at("number").get<std::string>(), c.value("name", ""));
    } else {
        throw std::invalid_argument("unknown command: " + cmd);
    }
    return {{"ok", true}};
}
