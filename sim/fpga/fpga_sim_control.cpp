// The FPGA simulator as the simulator program runs it: the SPI seam's socket
// and the JSON control requests.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "sim/fpga/fpga_simulator.h"

using json = nlohmann::json;

namespace {

// Turns each byte into two lowercase hex digits, high nibble first. For example, {0x0A, 0xFF}
// gives "0aff", and an empty vector gives an empty text.
std::string hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The inverse of hex, read two characters at a time, so an odd length throws before any byte is
// made.
std::vector<uint8_t> unhex(const std::string& text)
{
    if (text.size() % 2)
        throw std::invalid_argument("odd number of hex digits");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 2) {
        size_t used = 0;
        // If the second character of a pair is not a hex digit, as in "1g", std::stoi stops after
        // one character and the used check rejects the pair. If the pair starts with no digit at
        // all, std::stoi itself throws std::invalid_argument.
        int v = std::stoi(text.substr(i, 2), &used, 16);
        if (used != 2)
            throw std::invalid_argument("bad hex digits: " + text.substr(i, 2));
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// A number, or a text in C notation ("0x10B").
long long number(const json& v)
{
    // JSON integers pass through unchanged. A text is parsed by std::stoll with base 0, so "0x10B"
    // is 267, "010" is octal 8 and "12" is 12. A text with trailing characters, such as "12ms",
    // fails the used check and reaches the throw, as do floats and booleans.
    if (v.is_number_integer())
        return v.get<long long>();
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        size_t used = 0;
        long long n = std::stoll(s, &used, 0);
        if (used == s.size())
            return n;
    }
    throw std::invalid_argument("not a number: " + v.dump());
}

// The fallback applies only when the key is absent; a key that is present but malformed still
// throws.
long long number_or(const json& r, const char* key, long long fallback)
{
    return r.contains(key) ? number(r[key]) : fallback;
}

// "t" is milliseconds since the simulator was made. "hex" holds the bytes after the two address
// bytes: the bytes written, or the bytes answered to a read.
json access_json(const FpgaSimAccess& a)
{
    return {{"seq", a.seq}, {"t", a.time_ms}, {"op", a.write ? "w" : "r"},
            {"reg", a.reg}, {"length", a.length}, {"hex", hex(a.data)}};
}

// "set": any of the board's inputs, the module types, a chip register, the
// loader's state and its expected bit stream.
json set_request(FpgaSimulator& f, const json& r)
{
    // Keys are applied in this fixed order, each through its own locked setter. A throw, or the
    // unreadable-file reply below, leaves the keys already handled in effect.
    if (r.contains("address"))
        f.setBoardAddress(static_cast<int>(number(r["address"])));
    if (r.contains("module1"))
        f.setModuleType(1, static_cast<int>(number(r["module1"])));
    if (r.contains("module2"))
        f.setModuleType(2, static_cast<int>(number(r["module2"])));
    if (r.contains("e1_alarms"))
        f.setE1Alarms(static_cast<int>(number(r["e1_alarms"])));
    if (r.contains("e1_events"))
        f.setE1Events(static_cast<int>(number(r["e1_events"])));
    if (r.contains("devclk"))
        f.setDevclk(static_cast<int>(number(r["devclk"])));
    if (r.contains("cas_status"))
        f.setCasStatus(static_cast<int>(number(r["cas_status"])));
    if (r.contains("cas")) {   // [timeslot, 0 or 1]
        const json& c = r["cas"];
        // at() throws for an array shorter than two elements, and any nonzero second element sets
        // the bit.
        f.setCasBit(static_cast<int>(number(c.at(0))), number(c.at(1)) != 0);
    }
    if (r.contains("chip")) {   // [slot, address, value]
        const json& c = r["chip"];
        // setChipRegister silently ignores a slot other than 1 or 2 and an address outside 0..127,
        // and the reply is still ok.
        f.setChipRegister(static_cast<int>(number(c.at(0))), static_cast<int>(number(c.at(1))),
                          static_cast<int>(number(c.at(2))));
    }
    if (r.contains("configured"))
        f.setConfigured(r["configured"].get<bool>());
    if (r.contains("bitstream_file")) {
        std::string path = r["bitstream_file"];
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return {{"ok", false}, {"error", "cannot read " + path}};
        // The whole file is read in binary. setBitstream keeps it bit-reversed as the expected
        // load, so even an empty file makes only an empty load match.
        f.setBitstream(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
    }
    return {{"ok", true}};
}

// "log" (writes) or "trace" (every transfer), of one register or all, and
// with "after" only those after the entry of that "seq" (what a reader has
// not seen yet: the whole log, answered every 0.2 s, grew to megabytes).
json access_log(FpgaSimulator& f, const std::string& cmd, const json& r)
{
    // A reg of -1 means every register. An after of -1 lets every entry through, since seq numbers
    // start at 1.
    long long reg = number_or(r, "reg", -1);
    long long after = number_or(r, "after", -1);
    json entries = json::array();
    // writes() and trace() return copies taken under the lock, so the filter runs on a snapshot
    // while transfers go on.
    for (const FpgaSimAccess& a : cmd == "log" ? f.writes() : f.trace())
        if ((reg < 0 || a.reg == static_cast<unsigned>(reg)) && static_cast<long long>(a.seq) > after)
            entries.push_back(access_json(a));
    // The reply key is the command itself; for example, {"cmd":"trace"} answers
    // {"ok":true,"trace":[...]}.
    return {{"ok", true}, {cmd, entries}};
}

json fault_request(FpgaSimulator& f, const json& r)
{
    std::string kind = r.value("kind", "transfer");
    int count = static_cast<int>(number_or(r, "count", 1));
    // The default error depends on the kind: ENOENT for opens and EIO for everything else.
    int err = static_cast<int>(number_or(r, "errno", kind == "open" ? ENOENT : EIO));
    if (kind == "transfer")
        f.failTransfers(count, err, static_cast<int>(number_or(r, "reg", -1)));
    else if (kind == "open") {
        // "w" matches only write-only opens, "r" only read-write opens, and any other mode matches
        // every open of the path.
        std::string mode = r.value("mode", "");
        f.failOpens(r.value("path", std::string(FpgaSimulator::REGISTER_DEVICE)), count, err,
                    mode == "w" ? O_WRONLY : mode == "r" ? O_RDWR : -1);
    } else if (kind == "load")
        f.failLoads(count);
    else if (kind == "status")
        f.setStatusErrors(count);
    else
        throw std::invalid_argument("unknown fault kind: " + kind);
    return {{"ok", true}};
}

}  // namespace

// Each accepted socket client gets a fresh, unopened Connection, so its first message must be
// OPEN.
std::unique_ptr<SimSocketDevice::Client> FpgaSimulator::accepted() { return connect(); }

std::vector<uint8_t> FpgaSimulator::answer(Client& client, const uint8_t* request, size_t length)
{
    // The downcast holds because accepted() hands out only Connection objects.
    return handle(static_cast<Connection&>(client), request, length);
}

// A client that disconnects without sending CLOSE still has its connection closed, so a loader's
// bytes become a load at that point.
void FpgaSimulator::closed(Client& client) { closeConnection(static_cast<Connection&>(client)); }

std::string FpgaSimulator::describe() const { return "FPGA on " + socketPath(); }

// Takes mutex_ itself, so it must not be called while that lock is held. Register keys are
// formatted as three hex digits, so 0x10b appears as "0x10b".
json FpgaSimulator::state()
{
    std::lock_guard<std::mutex> lock(mutex_);
    json regs = json::object();
    for (auto& [r, v] : registers_) {
        char name[16];
        snprintf(name, sizeof name, "0x%03x", r);
        regs[name] = v;
    }
    return {{"configured", configured_},
            {"address", address_},
            {"modules", {slots_.type(0), slots_.type(1)}},
            {"e1_alarms", e1Alarms_},
            {"e1_events", e1Events_},
            {"devclk", devclk_},
            {"cas_status", casStatus_},
            {"cas", hex(std::vector<uint8_t>(cas_, cas_ + sizeof cas_))},
            {"rx_level", rxFifo_.size()},
            {"rx_waiting", rxWaiting_.size()},
            {"tx_level", txFifo_.size()},
            {"resets", resets_},
            {"loads", loads_.size()},
            {"transfers", seq_},
            {"failed", failed_},
            {"registers", regs}};
}

json FpgaSimulator::control_request(const json& r)
{
    // Both this check and the command dispatch below throw, and the caller turns the exception
    // into the error reply.
    if (!r.is_object() || !r.contains("cmd") || !r["cmd"].is_string())
        throw std::invalid_argument("request needs a \"cmd\" text");
    std::string cmd = r["cmd"];
    if (cmd == "state")
        return {{"ok", true}, {"state", state()}};
    if (cmd == "set")
        return set_request(*this, r);
    if (cmd == "log" || cmd == "trace")
        return access_log(*this, cmd, r);
    // Empties the trace, the write log and the pulses, but transfer seq numbers keep counting, so
    // a reader's "after" value stays meaningful.
    if (cmd == "clear-log") {
        clearLogs();
        return {{"ok", true}};
    }
    if (cmd == "pulses") {
        json entries = json::array();
        for (const FpgaSimPulse& p : pulses())
            entries.push_back({{"t", p.time_ms}, {"timeslot", p.timeslot}, {"value", p.value},
                               {"duration_ms", p.duration_ms}});
        return {{"ok", true}, {"pulses", entries}};
    }
    // Only the size of each load is reported, not its bytes.
    if (cmd == "loads") {
        json entries = json::array();
        for (const FpgaSimLoad& l : loads())
            entries.push_back({{"bytes", l.bytes.size()}, {"writes", l.writes},
                               {"resets_before", l.resets_before}, {"configured", l.configured}});
        return {{"ok", true}, {"loads", entries}};
    }
    if (cmd == "fault")
        return fault_request(*this, r);
    if (cmd == "clear-faults") {
        // Removes every transfer and open fault and zeroes the pending load and status failures at
        // once.
        std::lock_guard<std::mutex> lock(mutex_);
        faults_.clear();
        openFaults_.clear();
        failLoads_ = 0;
        statusErrors_ = 0;
        return {{"ok", true}};
    }
    if (cmd == "module") {
        int slot = static_cast<int>(number(r.at("slot")));
        // The routing keys are stripped before the settings go to moduleSet, which throws for a
        // slot other than 1 or 2.
        json settings = r;
        for (const char* key : {"cmd", "device", "slot"})
            settings.erase(key);
        moduleSet(slot, settings);
        return {{"ok", true}, {"module", moduleState(slot)}};
    }
    if (cmd == "serial") {
        int slot = static_cast<int>(number(r.at("slot")));
        std::vector<uint8_t> sent;
        // When "in" is given and feeding fails, the || skips serialSent. Both failures produce the
        // same reply, and flush defaults to false.
        if ((r.contains("in") && !serialFeed(slot, unhex(r["in"].get<std::string>()))) ||
            !serialSent(slot, r.value("flush", false), sent))
            return {{"ok", false}, {"error", "no serial module in slot " + std::to_string(slot)}};
        return {{"ok", true}, {"out", hex(sent)}};
    }
    if (cmd == "rx") {
        // Bytes that do not fit in the rx FIFO wait in a queue and move in as the daemon reads.
        pushRx(unhex(r.at("hex").get<std::string>()));
        return {{"ok", true}};
    }
    if (cmd == "tx")
        return {{"ok", true}, {"hex", hex(takeTx())}};
    throw std::invalid_argument("unknown cmd: " + cmd);
}
