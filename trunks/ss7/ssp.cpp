/*
 * Runs the signalling points. Each SSP owns one libss7 instance through ss7_lib(), built by
 * start() from its settings and from the SS7lnk links whose point index names it, and torn down by
 * stop(). Frames from the links come in through deliver(); libss7's timers are driven by
 * schedule() and runSchedule(). Events drained in processEvents() are sent by handleEvent() to the
 * circuit with their CIC and DPC, or to the point's group handlers. An Ss7Section marks code that
 * runs inside libss7: frames and pulls arriving meanwhile are queued, replayed when the outermost
 * section ends, and then every point's timer is rearmed.
 */
#include "trunks/ss7/ssp.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <sys/time.h>

#include "board/var_store.h"
#include "channel/sip_channel.h"
#include "core/channel_table.h"
#include "core/json_value.h"
#include "core/log.h"
#include "core/main_loop.h"
#include "core/scheduler.h"
#include "trunks/ss7/ss7_channel.h"
#include "trunks/ss7/ss7lnk_channel.h"

// Null until ssp_create_all(); handlers check for null.
SSP* ssp_points[SSP_COUNT] = {};

namespace {

const char* const ni_names[4] = {"International", "International Spare", "National", "National Spare"};

struct TimerSetting {
    const char* name;
    // A zero ISUP time is skipped in start(); the MTP3 times are always passed on.
    int itu, ansi;   // ms, 0: not set
};
const TimerSetting isup_timers[] = {
    {"t1", 15000, 15000},   {"t2", 180000, 0},      {"t5", 300000, 60000},  {"t13", 300000, 60000},
    {"t15", 300000, 60000}, {"t17", 300000, 60000}, {"t19", 300000, 60000}, {"t21", 300000, 60000},
    {"t23", 300000, 60000}, {"t35", 0, 15000},      {"t6", 30000, 30000},   {"t8", 10000, 10000},
    {"t10", 6000, 6000},    {"t12", 15000, 15000},  {"t14", 15000, 15000},  {"t16", 15000, 15000},
    {"t18", 15000, 15000},  {"t20", 15000, 15000},  {"t22", 15000, 15000},  {"t27", 240000, 240000},
    {"t33", 15000, 15000},
};
const TimerSetting mtp3_timers[] = {
    {"t1", 500, 500},     {"t2", 700, 700},     {"t3", 500, 500},       {"t4", 500, 500},
    {"t5", 500, 500},     {"t6", 500, 500},     {"t7", 1000, 1000},     {"t10", 60000, 60000},
    {"t12", 800, 800},    {"t13", 800, 800},    {"t14", 2000, 2000},    {"t19", 67000, 67000},
    {"t21", 63000, 63000}, {"t22", 300000, 300000}, {"t23", 300000, 300000},
};

// libss7 text loses its trailing CR and LF before logging; null becomes an empty string.
std::string ssp_without_newline(const char* text)
{
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

void ss7_message_cb(struct ss7* ss7, char* text)
{
    if (SSP* p = ssp_of(ss7))
        LOG(LOGF_GENERAL, 6, "SSP%d: %s", p->index, ssp_without_newline(text).c_str());
    else
        LOG(LOGF_GENERAL, 6, "SS7: %s", ssp_without_newline(text).c_str());
}

void ss7_error_cb(struct ss7* ss7, char* text)
{
    if (SSP* p = ssp_of(ss7))
        LOG(LOGF_GENERAL, 3, "SSP%d: %s", p->index, ssp_without_newline(text).c_str());
    else
        LOG(LOGF_GENERAL, 3, "SS7: %s", ssp_without_newline(text).c_str());
}

void ss7_not_in_service_cb(struct ss7* ss7, int cic, unsigned int dpc)
{
    if (SSP* p = ssp_of(ss7))
        LOG(LOGF_GENERAL, 4, "SSP%d: cic %d dpc %d: not in service", p->index, cic, static_cast<int>(dpc));
    else
        LOG(LOGF_GENERAL, 4, "SS7: cic %d dpc %d: not in service", cic, static_cast<int>(dpc));
}

int ss7_hangup_cb(struct ss7* ss7, int cic, unsigned int dpc, int cause, int action)
{
    // Unknown points and circuits answer SS7_CIC_NOT_EXISTS and idle circuits SS7_CIC_IDLE; any
    // other answer comes from the circuit.
    SSP* p = ssp_of(ss7);
    if (!p) {
        LOG(LOGF_GENERAL, 3, "SSP::cb_hangup(): SSP not found!");
        return SS7_CIC_NOT_EXISTS;
    }
    Ss7Section section;
    LOG(LOGF_GENERAL, 6, "SSP%d: hangup from libss7: cic=%d dpc=%d cause=%d do_hangup=%d", p->index, cic,
        static_cast<int>(dpc), cause, action);
    SS7* c = ssp_find_circuit(cic, static_cast<int>(dpc));
    if (!c)
        return SS7_CIC_NOT_EXISTS;
    if (c->state == SS7::IDLE)
        return SS7_CIC_IDLE;
    return c->onLibHangup(cause, action);
}

void ss7_call_null_cb(struct ss7* ss7, struct isup_call* call, int)
{
    Ss7Section section;
    // Only the first circuit holding this call on this instance is told.
    for (int ts = 0; ts < CHANNEL_TABLE_SIZE; ts++) {
        auto* c = dynamic_cast<SS7*>(channel_table[ts]);
        if (c && c->call == call && c->handle() == ss7) {
            c->onLibCallNull();
            return;
        }
    }
}

const SS7Lib::Callbacks ssp_callbacks = {ss7_message_cb, ss7_error_cb, ss7_not_in_service_cb, ss7_hangup_cb,
                                         ss7_call_null_cb};

// Null for a timeslot out of range or one that holds no link.
SS7lnk* link_at(int ts) { return ts >= 0 && ts < CHANNEL_TABLE_SIZE ? dynamic_cast<SS7lnk*>(channel_table[ts]) : nullptr; }

void links_down(int index)
{
    for (int ts = 0; ts < CHANNEL_TABLE_SIZE; ts++)
        if (SS7lnk* l = link_at(ts); l && l->sspIndex == index)
            l->setLinkState("Down");
}

void point_up(SSP& p, bool up)
{
    // Publishes only on a change of state.
    if (p.up == up)
        return;
    p.up = up;
    p.reportStatus();
}

// Hands an ISUP message to its circuit, as handler(circuit, message, extra...);
// the call of a message for no circuit is freed.
template <typename Message, typename Handler, typename... Extra>
void to_circuit(SSP& p, Message& m, Handler handler, Extra... extra)
{
    // A message for an unknown circuit is dropped, and its call, if any, is freed.
    SS7* c = ssp_find_circuit(m.cic, static_cast<int>(m.opc));
    if (c)
        std::invoke(handler, *c, m, extra...);
    else if (m.call)
        ss7_lib().freeCall(p.ss7, m.call);
}

// ANM and CON alike.
constexpr auto answered = [](SS7& c, auto& m, const char* what) { c.onAnswer(m.call, what); };

void iam_to_circuit(SSP& p, ss7_event_iam& m)
{
    if (SS7* c = ssp_find_circuit(m.cic, static_cast<int>(m.opc))) {
        c->onIam(m);
        return;
    }
    LOG(LOGF_GENERAL, 4, "SSP%d: requested cic %d dpc %d doesn't exist", p.index, m.cic, static_cast<int>(m.opc));
    ss7_lib().freeCall(p.ss7, m.call);
}

void cot_to_circuit(SSP& p, ss7_event_cot& m)
{
    // The COT first ends a loop on the circuit before it.
    if (SS7* before = ssp_find_circuit(m.cic - 1, static_cast<int>(m.opc));
        before && before->state == SS7::LOOPBACK && before->point() == &p) {
        before->endLoop(m.passed != 0);
    }
    to_circuit(p, m, &SS7::onCot);
}

// Frames and transmissions that waited for the sections to end.
struct Deferred {
    int point;
    int ts;
    std::vector<uint8_t> frame;
    int joined;
};
// Depth counts nested sections; draining stops the replay from starting a second drain when a
// replayed deliver opens and closes a section of its own.
int section_depth = 0;
bool draining = false;
std::deque<Deferred> deferred_frames;
std::deque<int> deferred_pulls;
// Frames held at most while libss7 is busy: one MTP2 window and then some.
constexpr size_t DEFERRED_LIMIT = 512;

void drain_deferred()
{
    draining = true;
    // Queued frames go before any pull, and the loop checks both queues again because a replay can
    // queue more; frames for an unknown point are dropped.
    while (!deferred_frames.empty() || !deferred_pulls.empty()) {
        if (!deferred_frames.empty()) {
            Deferred d = std::move(deferred_frames.front());
            deferred_frames.pop_front();
            if (SSP* p = d.point >= 0 && d.point < SSP_COUNT ? ssp_points[d.point] : nullptr)
                p->deliver(d.ts, d.frame.data(), static_cast<int>(d.frame.size()), d.joined);
            continue;
        }
        int ts = deferred_pulls.front();
        deferred_pulls.pop_front();
        if (SS7lnk* l = link_at(ts))
            l->pull();
    }
    draining = false;
}

// Short frames (fill-in and status units) run the event pump only every 200.
int short_frames = 0;

}  // namespace

Ss7Section::Ss7Section() { section_depth++; }
Ss7Section::~Ss7Section()
{
    // Only the outermost section's end drains, and never during a drain.
    if (--section_depth > 0 || draining)
        return;
    drain_deferred();
    // Whatever libss7 did may have started a timer of its own (T7 when a
    // link sends a message unit): each point's timer follows it.
    for (SSP* p : ssp_points)
        if (p && p->ss7)
            p->schedule();
}
bool Ss7Section::active() { return section_depth > 0; }
void Ss7Section::deferPull(int ts) { deferred_pulls.push_back(ts); }

SSP* ssp_of(struct ss7* ss7)
{
    if (!ss7)
        return nullptr;
    for (SSP* p : ssp_points)
        if (p && p->ss7 == ss7)
            return p;
    return nullptr;
}

SS7* ssp_find_circuit(int cic, int pc)
{
    for (int ts = 0; ts < CHANNEL_TABLE_SIZE; ts++)
        if (auto* c = dynamic_cast<SS7*>(channel_table[ts]); c && c->cic == cic && c->dpc == pc)
            return c;
    return nullptr;
}

// Example: "2-100-5" gives 2<<11 | 100<<3 | 5 = 4901 in ITU form, and "1-2-3" gives 65536 + 512 +
// 3 = 66051 in ANSI form. A single part is read as decimal, two or four or more parts give -1, and
// a part that is not a number counts as 0.
int parsePointCode(const std::string& text, bool itu)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dash = text.find('-', start);
        parts.push_back(text.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
        if (dash == std::string::npos)
            break;
        start = dash + 1;
    }
    auto number = [](const std::string& s) { return static_cast<int>(strtol(s.c_str(), nullptr, 10)); };
    if (parts.size() == 3) {
        int a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
        return itu ? a << 11 | b << 3 | c : a << 16 | b << 8 | c;
    }
    if (parts.size() == 1)
        return number(parts[0]);
    return -1;
}

int ssp_create_all()
{
    // Only missing points are created, so a second call keeps the existing ones.
    for (int i = 0; i < SSP_COUNT; i++)
        if (!ssp_points[i])
            ssp_points[i] = new SSP(i);
    return 0;
}

void ssp_destroy_all()
{
    for (SSP*& p : ssp_points) {
        if (!p)
            continue;
        // The instance goes before the point, and that point's links are marked Down.
        if (p->ss7) {
            ss7_lib().destroy(p->ss7);
            p->ss7 = nullptr;
            links_down(p->index);
        }
        delete p;
        p = nullptr;
    }
}

void ssp_configure_all(const JsonValue& settings)
{
    for (int i = 0; i < SSP_COUNT; i++) {
        std::string key = "ssp" + std::to_string(i);
        const JsonValue* v = settings.find(key.c_str());
        // Keys run ssp0, ssp1 and so on; a value that is not a string is ignored.
        if (v && v->kind == JSON_STRING && ssp_points[i])
            ssp_points[i]->applySettings(v->text);
    }
}

void SSP::reportStatus()
{
    char id[32];
    // Example: point 0 publishes under ".4.1.0".
    snprintf(id, sizeof id, ".4.%d.0", index + 1);
    poller_publish_var(id, MyVarValue(std::string(up ? "{\"status\":\"Up\"}" : "{\"status\":\"Down\"}")));
}

void SSP::stop()
{
    if (!ss7)
        return;
    timer.cancel();
    ss7_lib().destroy(ss7);
    ss7 = nullptr;
    links_down(index);
}

void SSP::applySettings(const std::string& text)
{
    SS7Lib& lib = ss7_lib();
    // Empty settings stop the point and report it Down; settings that cannot be parsed change
    // nothing and only republish the status.
    if (text.empty()) {
        stop();
        up = false;
        reportStatus();
        return;
    }
    JsonValue s;
    MemDataSource source(text.c_str());
    if (!s.parse(source) || s.kind != JSON_HASH) {
        LOG(LOGF_GENERAL, 3, "SSP%d: cannot parse ISUP settings: '%s'", index, text.c_str());
        reportStatus();
        return;
    }
    Ss7Section section;
    // Changes reach a running instance directly; a new PCType, or no instance at all, rebuilds it
    // through start().
    bool restart = !ss7;
    // Masked to two bits, so ni always indexes ni_names.
    if (const JsonValue* v = json_member(s, "ni", JSON_INTEGER); v && (v->integer & 3) != ni) {
        LOG(LOGF_GENERAL, 6, "SSP%d: network indicator changed: '%s' --> '%s'", index, ni_names[ni],
            ni_names[v->integer & 3]);
        ni = v->integer & 3;
        if (ss7)
            lib.setNetworkInd(ss7, ni);
    }
    int shift = int_key(s, "shift", 0) & 7;
    if (shift != slsShift) {
        LOG(LOGF_GENERAL, 6, "SSP%d: SLS shift changed: %d --> %d", index, slsShift, shift);
        slsShift = shift;
        if (ss7)
            lib.setSlsShift(ss7, slsShift);
    }
    uint32_t f = static_cast<uint32_t>(int_key(s, "flags", 0));
    if (f != flags) {
        LOG(LOGF_GENERAL, 6, "SSP%d: flags changed: %08x --> %08x", index, flags, f);
        flags = f;
        if (ss7) {
            // Clearing the complement before setting makes the instance's flags equal flags
            // exactly.
            lib.clearFlags(ss7, ~flags);
            lib.setFlags(ss7, flags);
        }
    }
    if (const JsonValue* v = json_member(s, "PCType", JSON_STRING); v && v->text != pcType) {
        pcType = v->text;
        restart = true;
    }
    if (const JsonValue* v = json_member(s, "PC", JSON_STRING)) {
        // Read after PCType, so a changed type already decides the ITU or ANSI form.
        int code = parsePointCode(v->text, itu());
        if (code != pc) {
            LOG(LOGF_GENERAL, 6, "SSP%d: local point code changed: %d --> %d", index, pc, code);
            pc = code;
            if (ss7)
                lib.setPc(ss7, static_cast<unsigned int>(pc));
        }
    }
    if (restart)
        start();
    if (const JsonValue* v = json_member(s, "uri", JSON_STRING)) {
        uri = v->text;
        uriHost = sip_channel_ua().host_from_uri(uri);
    }
    reportStatus();
}

void SSP::start()
{
    SS7Lib& lib = ss7_lib();
    Ss7Section section;
    // stop() first, so a restart never leaves two instances; up goes back to Down until libss7
    // reports SS7_EVENT_UP.
    stop();
    if (up) {
        up = false;
        reportStatus();
    }
    ss7 = lib.create(itu() ? SS7_ITU : SS7_ANSI);
    if (!ss7) {
        LOG(LOGF_GENERAL, 3, "SSP%d: ss7_new() failed", index);
        return;
    }
    lib.setCallbacks(ssp_callbacks);
    // Every debug bit is on; libss7's text reaches the log through ss7_message_cb.
    lib.setDebug(ss7, ~0u);
    lib.setNetworkInd(ss7, ni);
    lib.setSlsShift(ss7, slsShift);
    lib.setPc(ss7, static_cast<unsigned int>(pc));
    lib.clearFlags(ss7, ~flags);
    lib.setFlags(ss7, flags);
    for (const auto& t : isup_timers)
        if (int ms = itu() ? t.itu : t.ansi)
            lib.setIsupTimer(ss7, t.name, ms);
    for (const auto& t : mtp3_timers)
        lib.setMtp3Timer(ss7, t.name, itu() ? t.itu : t.ansi);
    lib.start(ss7);
    // Every link naming this point is attached again, and each one's kick() starts its sending.
    for (int ts = 0; ts < CHANNEL_TABLE_SIZE; ts++)
        if (SS7lnk* l = link_at(ts); l && l->sspIndex == index)
            addLink(l);
    schedule();
}

void SSP::addLink(SS7lnk* link)
{
    if (!ss7)
        return;
    SS7Lib& lib = ss7_lib();
    lib.addLink(ss7, link->timeslot, link->slc, static_cast<unsigned int>(link->apc));
    // No captures, so the lambda converts to the Writer function pointer. libss7's length counts
    // the 2 check bytes, which are stripped: 5 bytes send 3. Lengths of 1 or less are ignored, as
    // are timeslots outside 0-255.
    lib.setWriter(ss7, link->timeslot, [](int ts, const uint8_t* frame, int length) {
        if (length <= 1 || ts < 0 || ts > 255)
            return;
        if (SS7lnk* l = link_at(ts))
            l->send(frame, length - 2);
    });
    // A link added to a new instance starts sending.
    link->kick();
}

void SSP::deliver(int ts, const uint8_t* frame, int length, int joined)
{
    // Inside a section the frame is copied and queued, up to DEFERRED_LIMIT frames; beyond that it
    // is dropped with a log entry, and a non-positive length queues an empty frame.
    if (Ss7Section::active()) {
        if (deferred_frames.size() >= DEFERRED_LIMIT) {
            LOG(LOGF_GENERAL, 4, "SSP%d: frame of ts %d dropped while libss7 is busy", index, ts);
            return;
        }
        Deferred d{index, ts, std::vector<uint8_t>(frame, frame + (length > 0 ? length : 0)), joined};
        deferred_frames.push_back(std::move(d));
        return;
    }
    if (ss7 && length > 0) {
        Ss7Section section;
        ss7_lib().receive(ss7, ts, frame, length);
    }
    // Events are drained when joined is over 8, otherwise on the 201st delivery since the last
    // drain.
    if (joined > 8 || ++short_frames > 200) {
        short_frames = 0;
        processEvents();
    }
}

void SSP::schedule()
{
    timer.cancel();
    if (!ss7 || !main_scheduler)
        return;
    timeval* next = ss7_lib().scheduleNext(ss7);
    if (!next)
        return;
    timeval now;
    gettimeofday(&now, nullptr);
    // Example: next at 2.000300 s and now at 1.999000 s give 1300 us, so (1300 + 500) / 1000 = 1
    // ms; a time already past is clamped up to 1 ms and anything over an hour down to one hour.
    int64_t us = (static_cast<int64_t>(next->tv_sec) - now.tv_sec) * 1000000 + (next->tv_usec - now.tv_usec);
    int64_t ms = std::clamp<int64_t>((us + 500) / 1000, 1, 3600000);
    named_timer_arm<SSP, &SSP::timer, &SSP::runSchedule>(this, static_cast<int>(ms));
}

void SSP::runSchedule()
{
    if (!ss7)
        return;
    {
        // Closing the section before processEvents lets queued frames and pulls replay first.
        Ss7Section section;
        ss7_lib().scheduleRun(ss7);
    }
    processEvents();
}

void SSP::processEvents()
{
    if (!ss7)
        return;
    {
        Ss7Section section;
        // Checked every round because a handler may have destroyed or replaced the instance.
        while (ss7) {
            ss7_event* e = ss7_lib().checkEvent(ss7);
            if (!e)
                break;
            handleEvent(e);
        }
    }
    schedule();
}

void SSP::handleEvent(ss7_event* e)
{
    LOG(LOGF_GENERAL, 6, "SSP%d: SS7 event: %s", index, ss7_lib().eventName(e->e).c_str());
    switch (e->e) {
    case SS7_EVENT_UP: point_up(*this, true); break;
    case SS7_EVENT_DOWN: point_up(*this, false); break;
    case MTP2_LINK_UP:
    case MTP2_LINK_DOWN:
        // linkTimeslot returns -1 when there is no link, and link_at(-1) is null, so the event is
        // then ignored.
        if (SS7lnk* l = link_at(ss7_lib().linkTimeslot(ss7, e)))
            l->setLinkState(e->e == MTP2_LINK_UP ? "Up" : "Down");
        break;
    case ISUP_EVENT_IAM: iam_to_circuit(*this, e->iam); break;
    case ISUP_EVENT_SAM: to_circuit(*this, e->sam, &SS7::onSam); break;
    case ISUP_EVENT_DIGITTIMEOUT: to_circuit(*this, e->digittimeout, &SS7::onDigitTimeout); break;
    case ISUP_EVENT_ACM: to_circuit(*this, e->acm, &SS7::onAcm); break;
    case ISUP_EVENT_CPG: to_circuit(*this, e->cpg, &SS7::onCpg); break;
    case ISUP_EVENT_ANM: to_circuit(*this, e->anm, answered, "ANM"); break;
    case ISUP_EVENT_CON: to_circuit(*this, e->con, answered, "CON"); break;
    case ISUP_EVENT_REL: to_circuit(*this, e->rel, &SS7::onRel); break;
    case ISUP_EVENT_RLC: to_circuit(*this, e->rlc, &SS7::onRlc); break;
    case ISUP_EVENT_GRS: onGroupReset(e->grs); break;
    case ISUP_EVENT_CGB: onGroupBlocking(e->cgb, true); break;
    case ISUP_EVENT_CGU: onGroupBlocking(e->cgu, false); break;
    case ISUP_EVENT_CQM: onGroupQuery(e->cqm); break;
    case ISUP_EVENT_BLO: to_circuit(*this, e->blo, &SS7::onBlocking, true); break;
    case ISUP_EVENT_UBL: to_circuit(*this, e->ubl, &SS7::onBlocking, false); break;
    case ISUP_EVENT_RSC: to_circuit(*this, e->rsc, &SS7::onReset); break;
    case ISUP_EVENT_CVT: to_circuit(*this, e->cvt, &SS7::onTest, false); break;
    // A user part test reported by a fake is answered with UPA like a circuit validation test.
    case ISUP_EVENT_UPT: to_circuit(*this, e->cvt, &SS7::onTest, true); break;
    case ISUP_EVENT_UCIC:
        // An unequipped CIC needs no circuit; only its call is freed.
        if (e->ucic.call)
            ss7_lib().freeCall(ss7, e->ucic.call);
        break;
    case ISUP_EVENT_CCR: to_circuit(*this, e->ccr, &SS7::onCcr); break;
    case ISUP_EVENT_COT: cot_to_circuit(*this, e->cot); break;
    default: break;
    }
}
