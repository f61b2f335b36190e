// The model's own phones: an analog phone on a timeslot, taken off hook,
// dialled (DTMF), flashed and hung up by one control request each, and
// showing what it has heard: ringing, caller ID, tones, a voice connection.
// Under mutex_.
#include <cctype>
#include <stdexcept>

#include "sim/line/line_model.h"
#include "sim/sim_json.h"

using json = nlohmann::json;

namespace {

// The ABCD values the phone sends for its hook state; a flash is sent as a line-signal pulse
// instead.
constexpr int ON_HOOK = 0xD, OFF_HOOK = 0x5;
constexpr int RINGING = 5;          // what a ringing line sends
// A phone counts as ringing for this long after its last burst began: at 5 s still ringing, at 6 s
// not.
constexpr int64_t RING_CYCLE_US = 6000000;   // longer than a ring pause
// Each key sounds for 80 ms then leaves 120 ms of silence, so 32 keys take 6.4 s.
constexpr int DIGIT_ON_MS = 80, DIGIT_OFF_MS = 120;
constexpr int FLASH_MS = 80;
constexpr size_t MAX_DIGITS = 32;

// A DTMF key's code in the detector's set, -1 for none.
int key_code(char c)
{
    // Digits map to 0 to 9, '*' to 10, '#' to 11, and A to D in either case to 12 to 15.
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c == '*')
        return 10;
    if (c == '#')
        return 11;
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return c >= 'A' && c <= 'D' ? 12 + (c - 'A') : -1;
}

}  // namespace

void LineModel::phoneEvent(int ts, const json& event, int64_t now)
{
    Phone& p = *slots_[ts].ext->phone;
    std::string kind = event.value("event", "");
    if (kind == "cas") {
        // Only a RINGING value counts, and only while on hook; each such report is one burst.
        if (event.value("abcd", 0) == RINGING && !p.offHook) {
            p.rings++;
            p.ringAt = now;
        }
    } else if (kind == "cid") {
        p.callerNumber = event.value("number", "");
        p.callerName = event.value("name", "");
    } else if (kind == "tone") {
        const json& steps = event["steps"];
        // Only the first step of the tone is kept; an empty step list means silence.
        p.tone = steps.empty() ? json() : steps[0];
    } else if (kind == "tone-off") {
        p.tone = json();
    } else if (kind == "connection") {
        // Connection type 2 marks a voice connection; any other type clears it.
        p.voice = event.value("type", 0) == 2;
    }
}

json LineModel::phoneState(int ts, int64_t now) const
{
    const Phone& p = *slots_[ts].ext->phone;
    bool ringing = !p.offHook && p.rings > 0 && now - p.ringAt < RING_CYCLE_US;
    json caller = json::object();
    // Caller ID stays an empty object until a number or a name has been heard.
    if (!p.callerNumber.empty() || !p.callerName.empty())
        caller = {{"number", p.callerNumber}, {"name", p.callerName}};
    return {{"hook", p.offHook ? "off" : "on"},
            {"ringing", ringing},
            {"rings", p.rings},
            {"caller_id", caller},
            {"tone", p.tone},
            {"voice", p.voice}};
}

void LineModel::phoneCommand(int ts, const std::string& action, const json& r, int64_t now)
{
    FarEnd& far = *slots_[ts].ext;
    Phone& p = *far.phone;
    if (action == "off-hook" || action == "on-hook") {
        // Either hook change restarts the ring count; going on hook also forgets the caller and
        // stops any dialling in progress.
        p.offHook = action == "off-hook";
        p.rings = 0;
        if (!p.offHook) {
            p.callerNumber.clear();
            p.callerName.clear();
            stopGenerator(far.tone, now);
        }
        far.sender.setAbcd(p.offHook ? OFF_HOOK : ON_HOOK);
        farEndChanged(ts, now);
        return;
    }
    if (!p.offHook)
        throw std::invalid_argument("the phone on timeslot " + std::to_string(ts) + " is on hook");
    if (action == "flash") {
        // 80 ms is rounded to the nearest multiple of 8: (80 + 4) / 8 gives 10.
        far.sender.lineSignal(now, 0, (FLASH_MS + 4) / 8);
        farEndChanged(ts, now);
        return;
    }
    // dial: the keys as DTMF, one after the other.
    std::string digits = r.at("digits").get<std::string>();
    if (digits.empty() || digits.size() > MAX_DIGITS)
        throw std::invalid_argument("dial takes 1 to 32 keys");
    MspSimGenerator g;
    g.kind = "far";
    g.plays = 1;
    // Every key is checked before the generator starts, so one bad key dials nothing.
    for (char c : digits) {
        int code = key_code(c);
        LineTone t;
        if (code < 0 || !line_signal_tone("dtmf", code, t))
            throw std::invalid_argument(std::string("not a key: \"") + c + "\"");
        MspSimToneStep s;
        s.freq1 = static_cast<uint16_t>(t.freq1);
        s.freq2 = static_cast<uint16_t>(t.freq2);
        s.level1 = s.level2 = 100;
        s.on_ms = DIGIT_ON_MS;
        s.off_ms = DIGIT_OFF_MS;
        g.steps.push_back(s);
    }
    startGenerator(far.tone, ts, true, g, now);
}
