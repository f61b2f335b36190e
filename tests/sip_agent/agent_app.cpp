// A small user agent on the layer, for SIPp scenarios. It answers what
// arrives the way a plain phone would (ACK on 2xx, PRACK on a reliable 1xx,
// 200 to re-INVITE and in-call requests, 202 and a first NOTIFY to REFER)
// and does what the command line asks when something happens. Every event it
// takes is printed on stdout, one line each, for the test to check:
//   event <name> cid=N did=N tid=N rid=N status=N method=M retry=0|1
//
//   agent_app --ports-file F [--t1 MS] [--clock-scale N] [--max-ms MS]
//             [--call URI [--call-count N]] [--session-expires S] [--answer CODE,...]
//             [--reinvite-delay MS] [--auth USER:PASSWORD]
//             [--register URI --user NAME --expires S]
//             [--on TRIGGER[#N]=ACTION[@MS]]... [--calls N] [--unregistered]
//
// --answer: the answers to an incoming INVITE, in order; "180rel" is a
//   reliable 180 and what follows it waits for the PRACK.
// --clock-scale N: the layer's own clock runs N times as fast (refreshes,
//   retries and time-outs come sooner); SIP timers keep --t1.
// Triggers: proceeding, ringing, up (initial 2xx acknowledged either way),
//   reinvited (our re-INVITE got its final answer), notify (one arrived),
//   closed, registered. "#N" fires on the Nth time only.
// Actions: bye, reinvite (a hold: the SDP gets a=sendonly), refer,
//   notify-done (final NOTIFY of a REFER we took), unregister; "@MS" delays
//   them.
// The app exits 0 once --calls calls were released and (with --unregistered)
// the registration is gone, after a short linger that shows late events; 3
// when --max-ms passes first, 2 on a bad command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <syslog.h>
#include <vector>

#include "core/log.h"
#include "sip/agent/agent.h"

using namespace sipagent;
using sipcore::Message;

namespace {

// Milliseconds on the steady clock. Its epoch is arbitrary, so the values are only compared with
// each other (deadline, linger, pending actions) or multiplied for the layer's clock.
int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sink for the layer's log. Each message goes to stderr behind its numeric level, which leaves
// stdout to the event lines the test reads.
void log_to_stderr(int level, const char* text)
{
    fprintf(stderr, "<%d> %s\n", level, text);
}

// The enum's own names: one word each, for the test's checks.
const char* name_of(EventType t)
{
    // The table is indexed by the enum's numeric value, so its order has to follow EventType's
    // declaration. A value past these thirty entries prints "Unknown", unless it is
    // InSubscriptionNew, which is matched by name.
    static const char* names[] = {
        "RegistrationSuccess", "RegistrationFailure", "CallInvite",
        "CallReinvite", "CallNoAnswer", "CallProceeding",
        "CallRinging", "CallAnswered", "CallRedirected",
        "CallRequestFailure", "CallServerFailure", "CallGlobalFailure",
        "CallAck", "CallCancelled", "CallMessageNew",
        "CallMessageProceeding", "CallMessageAnswered", "CallMessageRedirected",
        "CallMessageRequestFailure", "CallMessageServerFailure", "CallMessageGlobalFailure",
        "CallClosed", "CallReleased", "MessageNew",
        "MessageProceeding", "MessageAnswered", "MessageRedirected",
        "MessageRequestFailure", "MessageServerFailure", "MessageGlobalFailure",
    };
    int n = static_cast<int>(t);
    if (n >= 0 && n < static_cast<int>(sizeof names / sizeof names[0]))
        return names[n];
    return t == EventType::InSubscriptionNew ? "InSubscriptionNew" : "Unknown";
}

// One --on rule. fire() matches trigger by exact name and nth against that trigger's running
// count. A nonzero delay_ms queues the action in pending instead of running it at once.
struct rule_t {
    std::string trigger;
    int nth = 0;  // 0: every time
    std::string action;
    int delay_ms = 0;
};

// Per-call record in App::calls, keyed by cid. Records are made on first use through operator[],
// so every cid that is looked up gets a default record.
struct call_state_t {
    int did = 0;
    int invite_tid = 0;  // the incoming INVITE we still answer
    bool up = false;
    std::vector<std::string> answers;  // still to send
    int refer_did = 0;                 // a REFER we took in this dialog
};

// A delayed action, run by run()'s loop once steady_ms() reaches at. action is either a rule
// action or "answer-reinvite:<tid>" for a delayed re-INVITE answer.
struct pending_t {
    int64_t at;
    std::string action;
    int cid;
};

// main fills opt and rules before run(), and run() creates agent. handle(), act() and the pending
// queue are only entered while run() holds agent->mutex().
class App {
public:
    std::map<std::string, std::string> opt;
    std::vector<rule_t> rules;
    std::unique_ptr<Agent> agent;

    int run();

private:
    void handle(const event_t& ev);
    void fire(const std::string& trigger, int cid);
    void act(const std::string& action, int cid);
    void answerNext(int cid);
    void answerInvite(int cid, const std::string& code);
    void answerRequest(const event_t& ev, int code, const std::string& body_type = "", const std::string& body = "");
    void sendNotify(int did, SubscriptionState state, const std::string& fragment);
    static std::string sdp(bool hold = false);

    // Counts are per trigger name across all calls, not per call, and "#N" in a rule compares
    // against this shared count.
    std::map<int, call_state_t> calls;
    std::map<std::string, int> counts;
    std::vector<pending_t> pending;
    // Registration id from registerBuildInitial, used by the unregister action. It stays 0 without
    // --register.
    int rid = 0;
    // Set by the unregister action before registerRemove, so the next final registration event
    // counts as removal instead of firing "registered".
    bool unregistering = false;
    bool unregistered = false;
    // Number of CallReleased events, compared with --calls to decide when to linger and exit.
    int released = 0;
};

// Always version 1: the layer numbers what it sends (a changed SDP goes up by one).
std::string App::sdp(bool hold)
{
    // Only the optional a=sendonly line differs between the two forms; the o= line is identical in
    // both.
    return std::string("v=0\r\no=app 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                       "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n") +
           (hold ? "a=sendonly\r\n" : "");
}

// A build failure returns silently. A send failure prints a "note" line, which never starts with
// "event", so the test's event checks ignore it.
void App::answerRequest(const event_t& ev, int code, const std::string& body_type, const std::string& body)
{
    Message r;
    if (agent->callBuildAnswer(ev.tid, code, &r) < 0)
        return;
    if (!body.empty())
        r.setBody(body_type, body);
    int rc = agent->callSendAnswer(ev.tid, code, std::move(r));
    if (rc < 0)
        printf("note answer %d to %s failed (%d)\n", code, std::string(ev.request->method()).c_str(), rc);
}

void App::answerInvite(int cid, const std::string& code)
{
    call_state_t& c = calls[cid];
    // atoi stops at the first non-digit, so "180rel" gives status 180 and gains Require: 100rel
    // and RSeq: 1 below. Only a 2xx carries SDP.
    int status = atoi(code.c_str());
    Message r;
    if (agent->callBuildAnswer(c.invite_tid, status, &r) < 0)
        return;
    if (code == "180rel") {
        r.addHeader("Require", "100rel");
        r.addHeader("RSeq", "1");
    }
    if (status >= 200 && status < 300)
        r.setBody("application/sdp", sdp());
    int rc = agent->callSendAnswer(c.invite_tid, status, std::move(r));
    if (rc < 0)
        printf("note answer %s failed (%d)\n", code.c_str(), rc);
}

// Sends the planned answers up to and including a reliable one.
void App::answerNext(int cid)
{
    // Answers are taken from the front of the list. With --answer 180rel,200 the first call sends
    // the reliable 180 and returns; the PRACK's arrival calls this again and the 200 goes out.
    // With the default 180,200 both go at once.
    call_state_t& c = calls[cid];
    while (!c.answers.empty()) {
        std::string code = c.answers.front();
        c.answers.erase(c.answers.begin());
        answerInvite(cid, code);
        if (code == "180rel")
            return;
    }
}

void App::sendNotify(int did, SubscriptionState state, const std::string& fragment)
{
    Message n;
    // Build returns 0 on success, while send returns a positive value on success, which is mapped
    // to 0 here. The printed rc is the build's own error or -1 for a failed send.
    int rc = agent->callBuildNotify(did, state, &n);
    if (rc == 0) {
        n.setBody("message/sipfrag", fragment);
        rc = agent->callSendRequest(did, std::move(n)) > 0 ? 0 : -1;
    }
    if (rc < 0)
        printf("note NOTIFY failed (%d)\n", rc);
}

void App::act(const std::string& action, int cid)
{
    // cid 0, passed by the "registered" trigger, gets an empty record whose did is 0.
    call_state_t& c = calls[cid];
    printf("action %s cid=%d\n", action.c_str(), cid);
    if (action == "bye") {
        int rc = agent->callTerminate(cid, c.did, "");
        if (rc < 0)
            printf("note terminate failed (%d)\n", rc);
    } else if (action == "reinvite") {
        Message m;
        // The held re-INVITE's outcome comes back as CallAnswered or a failure event, and handle()
        // turns either into the "reinvited" trigger.
        int rc = agent->callBuildRequest(c.did, "INVITE", &m);
        if (rc == 0) {
            m.setBody("application/sdp", sdp(true));
            rc = agent->callSendRequest(c.did, std::move(m)) > 0 ? 0 : -1;
        }
        if (rc < 0)
            printf("note re-INVITE failed (%d)\n", rc);
    } else if (action == "refer") {
        Message m;
        // The Refer-To target is fixed, whatever the scenario.
        int rc = agent->callBuildRefer(c.did, "<sip:carol@127.0.0.1>", &m);
        if (rc == 0)
            rc = agent->callSendRequest(c.did, std::move(m)) > 0 ? 0 : -1;
        if (rc < 0)
            printf("note REFER failed (%d)\n", rc);
    } else if (action == "notify-done") {
        // Does nothing unless a REFER was taken in this call.
        if (c.refer_did)
            sendNotify(c.refer_did, SubscriptionState::Terminated, "SIP/2.0 200 OK\r\n");
    } else if (action == "unregister") {
        // Set before registerRemove so that events it produces are already classed as removal.
        unregistering = true;
        int rc = agent->registerRemove(rid);
        if (rc < 0)
            printf("note unregister failed (%d)\n", rc);
    }
}

void App::fire(const std::string& trigger, int cid)
{
    // The count goes up even when no rule matches, so "#N" counts every occurrence. Example: with
    // two outgoing calls and --on up#2=bye, the first "up" has n=1 and is skipped; the second has
    // n=2 and sends BYE on that second call's cid.
    int n = ++counts[trigger];
    for (const auto& r : rules) {
        if (r.trigger != trigger || (r.nth && r.nth != n))
            continue;
        // A delayed action keeps the cid of the call that fired it.
        if (r.delay_ms)
            pending.push_back({steady_ms() + r.delay_ms, r.action, cid});
        else
            act(r.action, cid);
    }
}

void App::handle(const event_t& ev)
{
    // A missing response prints status=0, and a missing request prints method=-.
    int status = ev.response ? ev.response->statusCode() : 0;
    std::string method = ev.request ? std::string(ev.request->method()) : "-";
    printf("event %s cid=%d did=%d tid=%d rid=%d status=%d method=%s retry=%d\n", name_of(ev.type), ev.cid,
           ev.did, ev.tid, ev.rid, status, method.c_str(), ev.will_retry ? 1 : 0);
    // Events without a call, such as registration and out-of-dialog requests, get no record. The
    // call cases below dereference c, so they rely on call events carrying a nonzero cid.
    call_state_t* c = ev.cid ? &calls[ev.cid] : nullptr;
    // did is taken from the first event that has one; CallAnswered overwrites it below.
    if (c && ev.did && !c->did)
        c->did = ev.did;
    switch (ev.type) {
    case EventType::CallInvite: {
        c->invite_tid = ev.tid;
        // Split on commas: "180rel,200" gives ["180rel", "200"], and a list without a comma gives
        // one entry.
        std::string list = opt.count("--answer") ? opt["--answer"] : "180,200";
        for (size_t s = 0; s <= list.size();) {
            size_t e = list.find(',', s);
            c->answers.push_back(list.substr(s, e == std::string::npos ? std::string::npos : e - s));
            if (e == std::string::npos)
                break;
            s = e + 1;
        }
        answerNext(ev.cid);
        break;
    }
    case EventType::CallReinvite: {
        // With a delay, the 200 is queued as "answer-reinvite:<tid>" and sent from run()'s loop
        // with SDP.
        int delay = opt.count("--reinvite-delay") ? atoi(opt["--reinvite-delay"].c_str()) : 0;
        if (delay) {
            pending.push_back({steady_ms() + delay, "answer-reinvite:" + std::to_string(ev.tid), ev.cid});
            break;
        }
        answerRequest(ev, 200, "application/sdp", sdp());
        break;
    }
    case EventType::CallProceeding:
    case EventType::CallRinging:
        // A PRACK is sent only when the provisional's Require contains 100rel. The trigger fires
        // in both cases.
        if (ev.response && ev.response->header("Require").find("100rel") != std::string::npos) {
            Message prack;
            int rc = agent->callBuildPrack(ev.tid, ev.response, &prack);
            if (rc == 0)
                rc = agent->callSendPrack(ev.tid, std::move(prack));
            if (rc < 0)
                printf("note PRACK failed (%d)\n", rc);
        }
        fire(ev.type == EventType::CallRinging ? "ringing" : "proceeding", ev.cid);
        break;
    case EventType::CallAnswered:
        // An ACK goes out for every 2xx, re-INVITE answers included. up separates the first 2xx,
        // which fires "up", from later ones, which fire "reinvited".
        agent->callSendAck(ev.tid);
        c->did = ev.did;
        if (!c->up) {
            c->up = true;
            fire("up", ev.cid);
        } else {
            fire("reinvited", ev.cid);
        }
        break;
    case EventType::CallAck:
        // For an incoming call, the ACK of our 2xx is what brings it up, unless a 2xx answer
        // already did.
        if (!c->up) {
            c->up = true;
            fire("up", ev.cid);
        }
        break;
    case EventType::CallRequestFailure:
    case EventType::CallServerFailure:
    case EventType::CallGlobalFailure:
        // A failure after the call is up is the re-INVITE's final answer. A failure the layer will
        // retry is not final yet, so the trigger waits for the retry's outcome.
        if (c->up && !ev.will_retry)
            fire("reinvited", ev.cid);
        break;
    case EventType::CallMessageNew:
        // BYE is left alone here: no answer and no trigger.
        if (method == "BYE")
            break;
        if (method == "PRACK") {
            // After the 200 to the PRACK, the planned answers that waited for it go out, such as
            // the 200 after a 180rel.
            answerRequest(ev, 200);
            answerNext(ev.cid);
        } else if (method == "REFER") {
            // The 202 comes first, then the dialog is remembered for notify-done, then the first
            // NOTIFY reports the subscription active with "100 Trying".
            answerRequest(ev, 202);
            c->refer_did = ev.did;
            sendNotify(ev.did, SubscriptionState::Active, "SIP/2.0 100 Trying\r\n");
        } else {
            answerRequest(ev, 200);
            if (method == "NOTIFY")
                fire("notify", ev.cid);
        }
        break;
    case EventType::CallClosed:
        fire("closed", ev.cid);
        break;
    case EventType::CallReleased:
        ++released;
        break;
    case EventType::MessageNew: {
        Message r;
        // Out of dialog, OPTIONS gets 200 and any other method gets 405. The send reuses the
        // status of the message that was built.
        if (agent->optionsBuildAnswer(ev.tid, method == "OPTIONS" ? 200 : 405, &r) == 0)
            agent->optionsSendAnswer(ev.tid, r.statusCode(), std::move(r));
        break;
    }
    case EventType::InSubscriptionNew:
        // Incoming subscriptions are always refused with 405.
        agent->insubscriptionSendAnswer(ev.tid, 405, Message());
        break;
    case EventType::RegistrationSuccess:
    case EventType::RegistrationFailure:
        // An attempt the layer will retry is not final. After an unregister, the next final event,
        // success or failure, marks the registration as gone.
        if (ev.will_retry)
            break;
        if (unregistering)
            unregistered = true;
        else if (ev.type == EventType::RegistrationSuccess)
            fire("registered", 0);
        break;
    default:
        break;
    }
}

int App::run()
{
    agent_config_t cfg;
    // With --clock-scale 10, one real second reads as 10000 ms on the layer's clock, so its
    // refreshes and time-outs come ten times sooner. T1 is set apart from this.
    int64_t s = opt.count("--clock-scale") ? atoi(opt["--clock-scale"].c_str()) : 1;
    cfg.clock_ms = [s] { return steady_ms() * s; };
    if (opt.count("--t1"))
        cfg.stack.t1_ms = atoi(opt["--t1"].c_str());
    agent = std::make_unique<Agent>(cfg);
    // Port 0 lets the system choose a port, which is then read under the agent's mutex.
    if (agent->listen(sipcore::TransportType::UDP, "127.0.0.1", 0) < 0)
        return 1;
    int port;
    {
        std::lock_guard<std::mutex> g(agent->mutex());
        port = agent->localPort();
    }
    if (opt.count("--ports-file")) {
        // The port is written to a .tmp file and renamed, so a reader polling the file never sees
        // it half written.
        std::string tmp = opt["--ports-file"] + ".tmp";
        FILE* f = fopen(tmp.c_str(), "w");
        if (!f)
            return 1;
        fprintf(f, "%d\n", port);
        fclose(f);
        rename(tmp.c_str(), opt["--ports-file"].c_str());
    }
    {
        std::lock_guard<std::mutex> g(agent->mutex());
        if (opt.count("--auth")) {
            std::string a = opt["--auth"];
            size_t colon = a.find(':');
            // The value is split at the first colon, so the password may contain colons. With no
            // colon at all it is a command-line error and the app exits 2.
            if (colon == std::string::npos)
                return 2;
            agent->addAuthenticationInfo(a.substr(0, colon), a.substr(0, colon), a.substr(colon + 1), "", "");
        }
        if (opt.count("--register")) {
            std::string user = opt.count("--user") ? opt["--user"] : "app";
            // The Contact carries the port that was actually bound, so responses and requests
            // reach this agent.
            std::string contact = "<sip:" + user + "@127.0.0.1:" + std::to_string(port) + ">";
            int expires = opt.count("--expires") ? atoi(opt["--expires"].c_str()) : 3600;
            Message reg;
            rid = agent->registerBuildInitial("<sip:" + user + "@127.0.0.1>", opt["--register"], contact, expires, &reg);
            if (rid <= 0 || agent->registerSend(rid, std::move(reg)) < 0) {
                fprintf(stderr, "REGISTER not sent\n");
                return 1;
            }
        }
        // --call-count only counts together with --call, and defaults to one call.
        int calls_out = opt.count("--call") ? (opt.count("--call-count") ? atoi(opt["--call-count"].c_str()) : 1) : 0;
        for (int i = 0; i < calls_out; ++i) {
            Message inv;
            if (agent->callBuildInitialInvite(&inv, "<" + opt["--call"] + ">", "<sip:app@127.0.0.1>") < 0)
                return 2;
            if (opt.count("--session-expires")) {
                inv.addHeader("Supported", "timer");
                inv.addHeader("Session-Expires", opt["--session-expires"]);
            }
            // 100rel is always offered, so the peer may send reliable provisionals, which handle()
            // PRACKs.
            inv.addHeader("Supported", "100rel");
            inv.setBody("application/sdp", sdp());
            if (agent->callSendInitialInvite(std::move(inv)) <= 0)
                return 1;
        }
    }
    int want_calls = opt.count("--calls") ? atoi(opt["--calls"].c_str()) : 0;
    bool want_unregistered = opt.count("--unregistered") > 0;
    // Without --max-ms the run gives up after 20000 ms with exit code 3.
    int64_t deadline = steady_ms() + (opt.count("--max-ms") ? atoi(opt["--max-ms"].c_str()) : 20000);
    int64_t linger_until = 0;
    int rc = 0;
    // Each pass checks linger and deadline, runs the layer's automatic actions and any due pending
    // actions under the mutex, waits up to 10 ms for an event, handles it under the mutex, and
    // flushes.
    for (;;) {
        int64_t now = steady_ms();
        if (linger_until && now >= linger_until)
            break;
        if (now >= deadline) {
            printf("timeout: %d call(s) released, registration %s\n", released,
                   unregistered ? "removed" : "not removed");
            rc = 3;
            break;
        }
        {
            std::lock_guard<std::mutex> g(agent->mutex());
            agent->automaticAction();
            // i only advances on a skip, because erase shifts the next item into slot i.
            for (size_t i = 0; i < pending.size();) {
                if (pending[i].at > now) {
                    ++i;
                    continue;
                }
                pending_t p = pending[i];
                pending.erase(pending.begin() + i);
                if (p.action.rfind("answer-reinvite:", 0) == 0) {
                    // 16 is the length of the "answer-reinvite:" prefix; what follows it is the
                    // tid.
                    int tid = atoi(p.action.c_str() + 16);
                    Message r;
                    if (agent->callBuildAnswer(tid, 200, &r) == 0) {
                        r.setBody("application/sdp", sdp());
                        agent->callSendAnswer(tid, 200, std::move(r));
                    }
                } else {
                    act(p.action, p.cid);
                }
            }
        }
        // The wait happens outside the mutex, so the layer can work meanwhile.
        auto ev = agent->eventWait(10);
        if (ev) {
            std::lock_guard<std::mutex> g(agent->mutex());
            handle(*ev);
        }
        fflush(stdout);
        // Lingering starts once every goal is met. At least one goal must be set, so a run with
        // neither --calls nor --unregistered only ends at the deadline with exit 3. The 300 ms
        // linger lets late events print.
        if (!linger_until && released >= want_calls && (!want_unregistered || unregistered) &&
            (want_calls || want_unregistered))
            linger_until = steady_ms() + 300;
    }
    fflush(stdout);
    agent->quit();
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    App app;
    // Every option but --unregistered takes the next argument. A repeated option overwrites the
    // earlier value, while each --on adds a rule.
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        if (k == "--unregistered") {
            app.opt[k] = "1";
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "%s wants a value\n", k.c_str());
            return 2;
        }
        std::string v = argv[++i];
        if (k != "--on") {
            app.opt[k] = v;
            continue;
        }
        // TRIGGER[#N]=ACTION[@MS]
        rule_t r;
        size_t eq = v.find('=');
        if (eq == std::string::npos) {
            fprintf(stderr, "--on wants TRIGGER=ACTION\n");
            return 2;
        }
        r.trigger = v.substr(0, eq);
        r.action = v.substr(eq + 1);
        // Example: "up#2=bye@500" gives trigger "up", nth 2, action "bye" and delay_ms 500.
        if (size_t h = r.trigger.find('#'); h != std::string::npos) {
            r.nth = atoi(r.trigger.c_str() + h + 1);
            r.trigger.resize(h);
        }
        if (size_t at = r.action.find('@'); at != std::string::npos) {
            r.delay_ms = atoi(r.action.c_str() + at + 1);
            r.action.resize(at);
        }
        app.rules.push_back(r);
    }
    log_level = LOG_DEBUG;
    log_set_sink(log_to_stderr);
    // Line buffering makes each event line reach the test as soon as it is printed, on top of the
    // loop's explicit flushes.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return app.run();
}
