/*
 * The line model's thread, timer queue, wiring parser and control requests. A wiring table is
 * parsed by wire_entries into WireEntry items, checked once at construction and applied in
 * attach(), where wireTable and wireOne pair or unpair entries of slots_ and pass what each far
 * end now shows through arrive. Work reaches the thread by at() (timers_ ordered by due time, then
 * posting order), later() (calls made with mutex_ released) and soon(), and wake() writes a byte
 * to a pipe so a waiting poll returns. control_request takes mutex_ once and needs attach() to
 * have set the clock.
 */
#include "sim/line/line_model.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "sim/fpga/fpga_simulator.h"
#include "sim/sim_json.h"

using json = nlohmann::json;

namespace {

// Marks a far end reached over a socket; the rest of the entry is the socket path, and an entry
// with nothing after the prefix is refused.
constexpr const char* EXT_PREFIX = "ext:";

// One entry of a wiring table: "A=B", "A-B=C-D" (pairwise), "A=loop",
// "A-B=loop", "A=ext:<socket>", "A=phone", "A-B=phone", "A=none".
struct WireEntry {
    // from is the first timeslot on the left, count how many consecutive timeslots the entry
    // covers.
    int from = 0, count = 1;
    // After wire_entries a numeric far end holds only its first timeslot in decimal; wireTable
    // adds each offset back, so "3-4=10-11" keeps from 3, count 2, to "10".
    std::string to;   // a timeslot number, "loop", "ext:...", "phone" or "none"
};

// Parses a whole decimal timeslot. A stoi failure (no digits, overflow) leaves used at zero, and
// trailing text leaves used short of the size, so "", "7x", "-1" and "256" all throw
// invalid_argument.
int wire_timeslot(const std::string& text)
{
    size_t used = 0;
    int ts = -1;
    try {
        ts = std::stoi(text, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || ts < 0 || ts >= LineModel::TIMESLOTS)
        throw std::invalid_argument("not a timeslot: \"" + text + "\"");
    return ts;
}

// "A" or "A-B": the first timeslot and the count.
std::pair<int, int> wire_range(const std::string& text)
{
    // Splits at the first dash; "3-5" gives {3, 3}, "5-3" throws, and "4" alone gives {4, 1}.
    size_t dash = text.find('-');
    if (dash == std::string::npos)
        return {wire_timeslot(text), 1};
    int a = wire_timeslot(text.substr(0, dash)), b = wire_timeslot(text.substr(dash + 1));
    if (b < a)
        throw std::invalid_argument("an empty range: \"" + text + "\"");
    return {a, b - a + 1};
}

// Commas and whitespace both separate entries, and an empty table yields none. Every entry is
// checked here, so a caller that parses first changes nothing for a malformed table.
std::vector<WireEntry> wire_entries(const std::string& table)
{
    std::vector<WireEntry> entries;
    std::string text = table;
    for (char& c : text)
        if (c == ',')
            c = ' ';
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos)
            throw std::invalid_argument("a wiring entry needs \"=\": \"" + word + "\"");
        WireEntry e;
        std::tie(e.from, e.count) = wire_range(word.substr(0, eq));
        e.to = word.substr(eq + 1);
        // rfind at position 0 tests for the prefix at the start only.
        if (e.to.rfind(EXT_PREFIX, 0) == 0) {
            if (e.count != 1 || e.to.size() == strlen(EXT_PREFIX))
                throw std::invalid_argument("an ext: far end takes one timeslot and a socket path: \"" + word + "\"");
        } else if (e.to != "loop" && e.to != "none" && e.to != "phone") {
            // A numeric far end must cover as many timeslots as the left side and share none with
            // it: "1-3=2-4" throws because 2 and 3 are on both sides, and "1=1" throws too.
            auto [to, n] = wire_range(e.to);
            if (n != e.count)
                throw std::invalid_argument("ranges of different lengths: \"" + word + "\"");
            for (int i = 0; i < n; ++i)
                if (to + i >= e.from && to + i < e.from + e.count)
                    throw std::invalid_argument("a timeslot wired to itself (use loop): \"" + word + "\"");
            e.to = std::to_string(to);
        }
        entries.push_back(e);
    }
    return entries;
}

}  // namespace

// "none" stands for an empty table. The parse result is thrown away: it only refuses a malformed
// table here, since applying one needs the clock that attach() provides.
LineModel::LineModel(const std::string& wiring)
{
    pendingWiring_ = wiring == "none" ? "" : wiring;
    wire_entries(pendingWiring_);   // refused now, applied once attached
}

// The thread is stopped first so no timer or later call runs while the taps are removed; only what
// attach() set is detached, and the pipe's two ends are closed if made.
LineModel::~LineModel()
{
    stop();
    if (msp_)
        msp_->set_line_tap(nullptr);
    if (fpga_)
        fpga_->setLineSignalListener(nullptr);
    for (int fd : wake_)
        if (fd >= 0)
            close(fd);
}

void LineModel::attach(MspSimulator& msp, FpgaSimulator* fpga)
{
    clock_ = &msp.clock();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // wireOne may build far-end sockets, and arrive takes the clock's now, so the table is
        // applied under mutex_ with the clock already taken.
        wireTable(pendingWiring_, clock_->nowUs());
        pendingWiring_.clear();
    }
    // Attached only once the wiring holds: the destructor detaches what is.
    msp_ = &msp;
    fpga_ = fpga;
    msp.set_line_tap(this);
    if (fpga)
        fpga->setLineSignalListener([this](int ts, int value, int units) { lineSignal(ts, value, units); });
}

// Counts slots with any far end; a Peer pair counts twice, as both of its slots are marked Peer,
// so "1=2" reports 2.
std::string LineModel::describe() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& s : slots_)
        n += s.far != Far::None;
    return "line model (" + std::to_string(n) + " timeslots wired)";
}

// Does nothing when already running or not yet attached. The pipe is made once and kept across
// stop and start; nonblocking, so wake() never blocks and the drain loop in run() ends.
void LineModel::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ || !msp_)
        return;
    if (wake_[0] < 0 && pipe2(wake_, O_CLOEXEC | O_NONBLOCK) < 0)
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

// running_ is cleared under the lock, but the wake and join happen after releasing it: run() must
// take mutex_ again to see running_, so joining with it held would never return.
void LineModel::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_)
            return;
        running_ = false;
    }
    wake();
    thread_.join();
}

// Before start() there is no pipe and this does nothing. The write's result is dropped; a full
// pipe already holds unread bytes, so poll returns anyway.
void LineModel::wake()
{
    if (wake_[1] >= 0) {
        char c = 'w';
        ssize_t n = write(wake_[1], &c, 1);
        (void)n;
    }
}

// The rising order_ breaks ties, so actions due at the same microsecond run in the order posted.
void LineModel::at(int64_t t, std::function<void()> action)
{
    timers_.emplace(std::make_pair(t, order_++), std::move(action));
}

void LineModel::later(std::function<void()> call) { later_.push_back(std::move(call)); }

// now is read at posting and handed to the action, so it sees the instant of the call, not the
// moment the thread reaches it.
void LineModel::soon(std::function<void(int64_t now)> action)
{
    int64_t now = clock_->nowUs();
    at(now, [action = std::move(action), now] { action(now); });
    wake();
}

// Priority each turn: pending later calls, then the earliest due timer, then a wait in poll for
// the pipe, the far ends' sockets or the next due time.
void LineModel::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_) {
        // The calls out waiting, then one action at a time, each followed by its own.
        if (!later_.empty()) {
            std::vector<std::function<void()>> calls;
            // Swapped out so calls that post further later calls do not disturb the loop over this
            // batch.
            calls.swap(later_);
            lock.unlock();
            for (auto& c : calls)
                c();
            lock.lock();
            continue;
        }
        int64_t now = clock_->nowUs();
        if (!timers_.empty() && timers_.begin()->first.first <= now) {
            auto action = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            // The action runs with mutex_ held; the continue lets the later calls it posted run
            // before the next timer.
            action();
            continue;
        }
        int timeout = -1;
        if (!timers_.empty())
            timeout = static_cast<int>((timers_.begin()->first.first - now + 999) / 1000);
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}};
        for (const auto& s : slots_)
            if (s.ext && s.ext->socket)
                s.ext->socket->pollSet(fds);
        lock.unlock();
        int n = poll(fds.data(), fds.size(), timeout);
        lock.lock();
        // An interrupted poll just goes round again; any other error leaves the loop.
        if (n < 0 && errno != EINTR)
            break;
        if (fds[0].revents) {
            char drain[64];
            // Reads until the nonblocking pipe is empty, so several wakes cost one pass.
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        // Any ready descriptor, the pipe included, passes the whole set to serviceFarEnds.
        if (n > 0)
            serviceFarEnds(fds);
    }
}

int LineModel::hearer(int ts) const
{
    // Ext and None timeslots give -1: no timeslot of this media processor hears them.
    switch (slots_[ts].far) {
    case Far::Peer:
        return slots_[ts].peer;
    case Far::Loop:
        return ts;
    default:
        return -1;
    }
}

int64_t LineModel::casDelayUs(int ts) const
{
    // A slot's own delay wins when set (>= 0), else the model's; 20 ms gives 20000 us.
    int ms = slots_[ts].casDelayMs >= 0 ? slots_[ts].casDelayMs : casDelayMs_;
    return static_cast<int64_t>(ms) * 1000;
}

void LineModel::wireTable(const std::string& table, int64_t now)
{
    // Entries apply in order and wireOne unwires first, so a later entry rewires what an earlier
    // one set. A numeric far end is expanded by offset: from 3, count 2, to "10" wires 3 to 10 and
    // 4 to 11.
    for (const auto& e : wire_entries(table))
        for (int i = 0; i < e.count; ++i) {
            bool range = e.to != "loop" && e.to != "none" && e.to != "phone" && e.to.rfind(EXT_PREFIX, 0) != 0;
            wireOne(e.from + i, range ? std::to_string(std::stoi(e.to) + i) : e.to, now);
        }
}

// Freeing the peer's side too means a pair is never left half wired; a far end's tone generator is
// stopped before its FarEnd is dropped.
void LineModel::unwire(int ts, int64_t now)
{
    Slot& s = slots_[ts];
    if (s.far == Far::Peer) {
        Slot& p = slots_[s.peer];
        p.far = Far::None;
        p.peer = -1;
    }
    if (s.ext)
        stopGenerator(s.ext->tone, now);
    s.far = Far::None;
    s.peer = -1;
    s.ext.reset();
}

void LineModel::wireOne(int ts, const std::string& to, int64_t now)
{
    // An ext: socket that cannot be made leaves the wiring as it was.
    std::unique_ptr<FarEnd> ext;
    if (to.rfind(EXT_PREFIX, 0) == 0) {
        ext = std::make_unique<FarEnd>();
        ext->socket = std::make_unique<LineExtSocket>(to.substr(strlen(EXT_PREFIX)));
    } else if (to == "phone") {
        ext = std::make_unique<FarEnd>();
        ext->phone = std::make_unique<Phone>();
    }
    unwire(ts, now);
    Slot& s = slots_[ts];
    if (ext) {
        s.far = Far::Ext;
        s.ext = std::move(ext);
    } else if (to == "loop") {
        s.far = Far::Loop;
    } else if (to != "none") {
        // The new peer is unwired first so its old partner is freed; the two slots then point at
        // each other and the peer at once receives what ts's line shows.
        int peer = std::stoi(to);
        unwire(peer, now);
        s.far = slots_[peer].far = Far::Peer;
        s.peer = peer;
        slots_[peer].peer = ts;
        arrive(peer, s.shown, now);
    }
    // What arrives now is what the new far end shows.
    int value = s.far == Far::Peer ? slots_[s.peer].shown : s.far == Far::Loop ? s.shown : LineCasSender::IDLE;
    if (s.far != Far::None)
        arrive(ts, value, now);
}

json LineModel::slotState(int ts, int64_t now) const
{
    const Slot& s = slots_[ts];
    json j = {{"far", s.far == Far::Peer ? json(s.peer) : s.far == Far::Loop ? json("loop")
                                                        : s.ext && s.ext->phone ? json("phone")
                                                        : s.ext             ? json(EXT_PREFIX + s.ext->socket->path())
                                                                            : json("none")},
              {"sends", s.sender.state(now)},
              {"receives", s.rx},
              {"looped", s.looped},
              {"tone", s.tone.running},
              {"hdlc", s.hdlc.state()}};
    if (s.ext && s.ext->phone)
        j["phone"] = phoneState(ts, now);
    else if (s.ext)
        j["far_end"] = {{"connected", s.ext->socket->connected()}, {"sends", s.ext->sender.state(now)},
                        {"tone", s.ext->tone.running}};
    return j;
}

json LineModel::control_request(const json& r)
{
    // The request's shape is checked before taking the lock; now is read once, so every effect of
    // one request shares a time stamp.
    if (!r.is_object() || !r.contains("cmd") || !r["cmd"].is_string())
        throw std::invalid_argument("request needs a \"cmd\" text");
    std::string cmd = r["cmd"];
    std::lock_guard<std::mutex> lock(mutex_);
    if (!clock_)
        throw std::invalid_argument("the line model has no media processor");
    int64_t now = clock_->nowUs();
    if (cmd == "state") {
        json timeslots = json::object();
        // Only wired timeslots are listed.
        for (int ts = 0; ts < TIMESLOTS; ++ts)
            if (slots_[ts].far != Far::None)
                timeslots[std::to_string(ts)] = slotState(ts, now);
        return {{"ok", true},
                {"timeslots", timeslots},
                {"latency",
                 {{"dtmf", latency_.dtmf},
                  {"mf", latency_.mf},
                  {"tone", latency_.tone},
                  {"call_progress", latency_.call_progress}}},
                {"cas_delay_ms", casDelayMs_},
                {"hdlc_delay_ms", hdlcDelayMs_}};
    }
    if (cmd == "wire") {
        // Either a whole table or one timeslot with a number or text far end, joined into a
        // one-entry table: timeslot 3, to 5 becomes "3=5". The wake rebuilds the poll set with any
        // new socket and lets new timers run.
        if (r.contains("table"))
            wireTable(r["table"].get<std::string>(), now);
        else
            wireTable(std::to_string(sim_number(r.at("timeslot"))) + "=" +
                          (r.at("to").is_string() ? r["to"].get<std::string>() : std::to_string(sim_number(r["to"]))),
                      now);
        wake();
        return {{"ok", true}};
    }
    if (cmd == "set")
        return setLocked(r);
    if (cmd == "fault")
        return faultLocked(r);
    if (cmd == "clear-faults") {
        for (int ts = 0; ts < TIMESLOTS; ++ts)
            if (!r.contains("timeslot") || sim_number(r["timeslot"]) == ts)
                slots_[ts].hdlc.clearFaults();
        return {{"ok", true}};
    }
    if (cmd == "glitch") {
        int ts = static_cast<int>(sim_number(r.at("timeslot")));
        if (!wired(ts))
            return {{"ok", false}, {"error", "timeslot " + std::to_string(ts) + " is not wired"}};
        glitchOn(ts, static_cast<int>(sim_number(r.at("abcd"))), static_cast<int>(sim_number(r.at("duration_ms"))),
                 now);
        wake();
        return {{"ok", true}};
    }
    if (cmd == "far-end") {
        int ts = static_cast<int>(sim_number(r.at("timeslot")));
        // An ext: slot holding a phone also passes this check.
        if (!valid(ts) || !slots_[ts].ext)
            return {{"ok", false}, {"error", "timeslot " + std::to_string(ts) + " has no ext: far end"}};
        json reply = farCommand(ts, r.at("command"), now);
        wake();
        return reply;
    }
    if (cmd == "phones") {
        json phones = json::object();
        for (int ts = 0; ts < TIMESLOTS; ++ts)
            if (slots_[ts].ext && slots_[ts].ext->phone)
                phones[std::to_string(ts)] = phoneState(ts, now);
        return {{"ok", true}, {"phones", phones}};
    }
    if (cmd == "off-hook" || cmd == "on-hook" || cmd == "dial" || cmd == "flash") {
        int ts = static_cast<int>(sim_number(r.at("timeslot")));
        if (!valid(ts) || !slots_[ts].ext || !slots_[ts].ext->phone)
            return {{"ok", false}, {"error", "timeslot " + std::to_string(ts) + " has no phone"}};
        phoneCommand(ts, cmd, r, now);
        wake();
        // The reply carries the phone's state after the command took effect.
        return {{"ok", true}, {"phone", phoneState(ts, now)}};
    }
    throw std::invalid_argument("unknown cmd: " + cmd);
}

json LineModel::setLocked(const json& r)
{
    // Negative milliseconds are clamped to zero: -5 becomes 0.
    auto ms = [&r](const char* key) { return std::max(0, static_cast<int>(sim_number(r[key]))); };
    // With "timeslot" only the per-slot keys apply and the model-wide ones are ignored.
    if (r.contains("timeslot")) {
        int ts = static_cast<int>(sim_number(r["timeslot"]));
        if (!valid(ts))
            throw std::invalid_argument("no timeslot " + std::to_string(ts));
        if (r.contains("cas_delay_ms"))
            slots_[ts].casDelayMs = ms("cas_delay_ms");
        if (r.contains("pieces")) {
            const json& p = r["pieces"];
            // "max" gives the empty list (largest piece each time), "varied" the default varied
            // sizes, anything else must be a list of sizes.
            if (p.is_string() && p == "max")
                slots_[ts].hdlc.setPieces({});
            else if (p.is_string() && p == "varied")
                slots_[ts].hdlc.setPieces(line_hdlc_varied_pieces());
            else
                slots_[ts].hdlc.setPieces(p.get<std::vector<size_t>>());
        }
        return {{"ok", true}};
    }
    if (r.contains("latency")) {
        const json& l = r["latency"];
        for (auto [key, field] : {std::pair{"dtmf", &LineLatencies::dtmf}, std::pair{"mf", &LineLatencies::mf},
                                  std::pair{"tone", &LineLatencies::tone},
                                  std::pair{"call_progress", &LineLatencies::call_progress}})
            if (l.contains(key))
                latency_.*field = std::max(0, static_cast<int>(sim_number(l[key])));
    }
    if (r.contains("cas_delay_ms"))
        casDelayMs_ = ms("cas_delay_ms");
    if (r.contains("hdlc_delay_ms"))
        hdlcDelayMs_ = ms("hdlc_delay_ms");
    // A "pieces" without timeslot is applied to every timeslot through the per-slot branch.
    if (r.contains("pieces"))
        for (int ts = 0; ts < TIMESLOTS; ++ts)
            setLocked({{"timeslot", ts}, {"pieces", r["pieces"]}});
    return {{"ok", true}};
}

json LineModel::faultLocked(const json& r)
{
    int ts = static_cast<int>(sim_number(r.at("timeslot")));
    if (!valid(ts))
        throw std::invalid_argument("no timeslot " + std::to_string(ts));
    std::string kind = r.value("kind", "");
    // A "cut" fault lasts for ever unless a count is given; other kinds default to one frame or
    // segment.
    int count = static_cast<int>(sim_number_or(r, "count", kind == "cut" ? -1 : 1));
    slots_[ts].hdlc.setFault(kind, count, static_cast<int>(sim_number_or(r, "status", 0)),
                             static_cast<size_t>(std::max<long long>(0, sim_number_or(r, "length", 4097))));
    return {{"ok", true}};
}
