// A UDP peer's messages into a fresh user-agent layer that holds, per input:
// a REGISTER and an INVITE of ours waiting for answers, a call of ours and a
// call of the peer's, both confirmed. The harness drives the layer's stack
// itself (no stack thread) and plays the application: it answers new calls,
// re-INVITEs and requests, acknowledges 2xx and sends PRACK for reliable
// provisional answers.
//
// The input is a byte of flags, then operations of two bytes each (an
// operation and its argument), so that even short inputs hold many
// messages and actions:
//   0x00-0x7F  a message of the peer from a template (peer_message below): an
//              answer to the last request the peer got or to our REGISTER or
//              INVITE, a request inside either call, a new call, its CANCEL,
//              a request outside any call, an ACK, a retransmission; the
//              argument picks the status, method and variant
//   0x80-0xBF  an action of the application: re-INVITE, UPDATE, INFO, REFER
//              or BYE inside a call, credentials, a REGISTER, a new call, an
//              answer to a new call
//   0xC0-0xEF  the clock moves on (argument x 100 ms)
//   0xF0-0xFF  a message as text: the argument and the next byte are its
//              length, then the text, whose placeholders become live values
//              ($P $S the peer's and the layer's port; $RB $RC $RN $RF our
//              REGISTER's branch, Call-ID, CSeq number and From tag; $IB ...
//              our pending INVITE's; $OB ... our confirmed call's (answered
//              with To tag po1); $DC $DF $DT $DN the peer's confirmed call;
//              $LB $LC $LN $LM $LF $LT the last request the peer got)
// The flags pick how new calls are answered (bits 0-1), how far the clock
// moves after each operation (2-4), whether the peer answers what comes after
// hang-up (5; else everything ends by time-outs), whether the application
// leaves reliable provisional answers without PRACK (6) and whether it has
// credentials from the start (7). Then every call is hung up, the
// registration removed, and the clock run on until nothing is left.
// Oracles: no sanitizer report; every message the layer sends parses (a 400
// may echo the peer's malformed Via); every call is released exactly once and
// nothing of it is reported after; after release and quit the layer holds no
// calls, dialogs, transactions, registrations, timers or challenges.
//
// One fake clock serves the layer, the stack and osip's transaction timers
// (osip_gettimeofday is replaced below), so time-outs run without waiting.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/time.h>
#include <vector>

#include "fuzz_netns.h"
#include "sip/agent/agent.h"
#include "sip/core/response.h"
#include "tests/support/sip_grammar.h"

using namespace sipagent;
using namespace sipcore;
using fuzz::check;

namespace {

int64_t fake_ms = 1000000000;
bool trace = getenv("AGENT_FUZZ_TRACE") != nullptr;  // what a seed reaches

std::string sdp(int version)
{
    return "v=0\r\no=- 1 " + std::to_string(version) +
           " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

struct Peer {
    int fd = -1;
    int port = 0;
    std::vector<Message> got;

    Peer() { fd = fuzz::loopback_socket(SOCK_DGRAM, &port); }
    ~Peer() { close(fd); }
    void drain()
    {
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
            std::string text(buf, static_cast<size_t>(n));
            std::string why;
            check(testsupport::sent_soundly(text, &why), "the layer sent a message the grammar refuses", why + "\n" + text);
            Message m = Message::parse(text);
            if (!m)
                continue;  // a 400 that repeats what the peer wrote
            if (trace)
                fprintf(stderr, "  peer got: %s\n", text.substr(0, text.find('\r')).c_str());
            got.push_back(std::move(m));
        }
    }
    void send(const std::string& text, int to_port)
    {
        sock_addr_t to = make_addr("127.0.0.1", to_port);
        (void)!sendto(fd, text.data(), text.size(), 0, to.sa(), to.len);
    }
    // After hang-up: 200 to every request, 486 to an INVITE, and 487 to the
    // INVITE a CANCEL names.
    void answerAll(size_t* done, int to_port)
    {
        for (; *done < got.size(); ++*done) {
            const Message& m = got[*done];
            if (!m.isRequest() || m.method() == "ACK")
                continue;
            response_options_t o{.reason = "", .to_tag = "ph1", .server = "", .copy_record_route = false};
            send(make_response(m, m.method() == "INVITE" ? 486 : 200, o).toString(), to_port);
            if (m.method() != "CANCEL")
                continue;
            for (const Message& inv : got)
                if (inv.isRequest() && inv.method() == "INVITE" && inv.topBranch() == m.topBranch())
                    send(make_response(inv, 487, o).toString(), to_port);
        }
    }
    // The last request of that method received, or an empty message.
    Message take(const std::string& method)
    {
        for (auto it = got.rbegin(); it != got.rend(); ++it)
            if (it->isRequest() && it->method() == method)
                return it->clone();
        return {};
    }
};

// The application on top of the layer.
struct App {
    App(Agent& a, Peer& p) : agent(a), peer(p) {}
    Agent& agent;
    Peer& peer;
    int answer_policy = 0;  // new calls: 0 ring only, 1 answer, 2 busy, 3 ring then answer
    bool prack = true;      // reliable provisional answers get their PRACK
    std::map<int, int> releases;   // cid -> CallReleased seen
    std::set<int> cids;            // every call seen
    std::map<int, int> dialogs;    // did -> cid, of calls not released
    std::vector<int> unanswered;   // tids of new calls, for the application's own answers
    std::vector<std::unique_ptr<event_t>> log;

    void pump(int rounds = 3)
    {
        for (int i = 0; i < rounds; ++i) {
            agent.stack().runOnce(0);
            peer.drain();
            {
                std::lock_guard<std::mutex> g(agent.mutex());
                agent.automaticAction();
            }
            while (auto ev = agent.eventWait(0))
                handle(std::move(ev));
        }
    }

    void answerCall(int tid, int status)
    {
        std::lock_guard<std::mutex> g(agent.mutex());
        Message r;
        if (agent.callBuildAnswer(tid, status, &r) < 0)
            return;
        if (status >= 200 && status < 300)
            r.setBody("application/sdp", sdp(2));
        agent.callSendAnswer(tid, status, std::move(r));
    }

    void handle(std::unique_ptr<event_t> ev)
    {
        if (trace)
            fprintf(stderr, "event %s cid %d did %d tid %d rid %d\n", event_type_name(ev->type), ev->cid, ev->did, ev->tid,
                    ev->rid);
        if (ev->cid) {
            check(!releases[ev->cid], "an event on a released call", event_type_name(ev->type));
            cids.insert(ev->cid);
        }
        if (ev->did && ev->cid && ev->type != EventType::CallReleased && ev->type != EventType::CallClosed)
            dialogs[ev->did] = ev->cid;
        switch (ev->type) {
        case EventType::CallReleased:
            ++releases[ev->cid];
            std::erase_if(dialogs, [&](const auto& d) { return d.second == ev->cid; });
            break;
        case EventType::CallClosed:
            dialogs.erase(ev->did);
            break;
        case EventType::CallProceeding:
        case EventType::CallRinging:
            if (prack && ev->response && ev->response->header("Require").find("100rel") != std::string::npos) {
                std::lock_guard<std::mutex> g(agent.mutex());
                Message p;
                if (agent.callBuildPrack(ev->tid, ev->response, &p) == 0)
                    agent.callSendPrack(ev->tid, std::move(p));
            }
            break;
        case EventType::CallInvite:
            unanswered.push_back(ev->tid);
            if (answer_policy == 0 || answer_policy == 3)
                answerCall(ev->tid, 180);
            if (answer_policy == 1 || answer_policy == 3)
                answerCall(ev->tid, 200);
            else if (answer_policy == 2)
                answerCall(ev->tid, 486);
            break;
        case EventType::CallReinvite:
            answerCall(ev->tid, 200);
            break;
        case EventType::CallMessageNew:
            answerCall(ev->tid, 200);
            break;
        case EventType::MessageNew:
        case EventType::InSubscriptionNew: {
            std::lock_guard<std::mutex> g(agent.mutex());
            agent.messageSendAnswer(ev->tid, 200, Message());
            break;
        }
        case EventType::CallAnswered: {
            std::lock_guard<std::mutex> g(agent.mutex());
            agent.callSendAck(ev->tid);
            break;
        }
        default:
            break;
        }
        log.push_back(std::move(ev));
    }

    // The first event of that type since `from`, or null.
    event_t* find(EventType type, size_t from = 0)
    {
        for (size_t i = from; i < log.size(); ++i)
            if (log[i]->type == type)
                return log[i].get();
        return nullptr;
    }
};

std::string counts_text(const agent_counts_t& c)
{
    return "calls " + std::to_string(c.calls) + " dialogs " + std::to_string(c.dialogs) + " transactions " +
           std::to_string(c.transactions) + " registrations " + std::to_string(c.registrations) + " timers " +
           std::to_string(c.timers) + " challenges " + std::to_string(c.challenges);
}

bool empty(const agent_counts_t& c)
{
    return !c.calls && !c.dialogs && !c.transactions && !c.registrations && !c.timers && !c.challenges;
}

void credentials(Agent& agent)
{
    std::lock_guard<std::mutex> g(agent.mutex());
    agent.addAuthenticationInfo("me", "me", "secret", "", "fuzz");
}

// What the operations do.
struct Script {
    Script(Agent& a, App& ap, Peer& p, std::map<std::string, std::string>& l, std::vector<int>& r, int s,
           std::function<int()> d)
        : agent(a), app(ap), peer(p), live(l), rids(r), S(s), dial(std::move(d))
    {
    }
    Agent& agent;
    App& app;
    Peer& peer;
    std::map<std::string, std::string>& live;
    std::vector<int>& rids;
    int S;
    std::function<int()> dial;
    int peer_cseq_d = 1;    // the peer's CSeq in its call
    int peer_cseq_o = 100;  // and in ours
    int branches = 0;
    int new_calls = 0;
    std::string last_new_invite;
    std::string last_sent;

    void send(const std::string& text)
    {
        last_sent = text;
        if (!text.empty())
            peer.send(text, S);
    }

    // The live values with those of the last request the peer got.
    std::map<std::string, std::string> values()
    {
        std::map<std::string, std::string> v = live;
        for (auto it = peer.got.rbegin(); it != peer.got.rend(); ++it)
            if (it->isRequest()) {
                v["$LB"] = it->topBranch();
                v["$LC"] = it->callId();
                v["$LN"] = std::to_string(it->cseq());
                v["$LM"] = it->cseqMethod();
                v["$LF"] = it->fromTag();
                v["$LT"] = it->toTag();
                break;
            }
        return v;
    }

    void text(std::string t)
    {
        for (const auto& [from, to] : values())
            fuzz::replace_all(&t, from, to);
        send(t);
    }

    // An answer with the status the argument picks to a request the peer got.
    void answer(const Message& req, uint8_t arg)
    {
        if (!req)
            return;
        // bits 0-4 the status, 5 a body or stale, 6 reliable, 7 another To tag
        static const int codes[32] = {100, 180, 183, 200, 202, 302, 400, 401, 403, 404, 407, 408, 415, 422, 423, 481,
                                      486, 487, 488, 491, 500, 503, 603, 180, 183, 200, 200, 401, 407, 180, 200, 486};
        int code = codes[arg & 0x1F];
        std::string tag = arg & 0x80 ? "pt2" : "pt1";  // a second early dialog now and then
        Message r = make_response(req, code, {.reason = "", .to_tag = tag, .server = "", .copy_record_route = true});
        bool invite = req.method() == "INVITE";
        if (invite && code > 100 && code < 300)
            r.setHeader("Contact", "<sip:peer@127.0.0.1:" + live["$P"] + ">");
        if (invite && code > 100 && code < 200 && (arg & 0x40)) {
            r.setHeader("Require", "100rel");
            r.setHeader("RSeq", std::to_string(1 + (arg & 0x1F)));
        }
        if (invite && ((code >= 200 && code < 300) || (code == 183 && (arg & 0x20))))
            r.setBody("application/sdp", sdp(9 + (arg & 3)));
        if (code == 401)
            r.setHeader("WWW-Authenticate", std::string("Digest realm=\"fuzz\", nonce=\"n") + std::to_string(arg) +
                                                "\", qop=\"auth\"" + (arg & 0x20 ? ", stale=true" : ""));
        if (code == 407)
            r.setHeader("Proxy-Authenticate", "Digest realm=\"fuzz\", nonce=\"p" + std::to_string(arg) + "\"");
        if (code == 422)
            r.setHeader("Min-SE", "1800");
        if (code == 423)
            r.setHeader("Min-Expires", "600");
        if (code == 302)
            r.setHeader("Contact", "<sip:peer2@127.0.0.1:" + live["$P"] + ">");
        send(r.toString());
    }

    // A request of the peer inside a call: ours (o) or its own.
    void inDialog(bool o, uint8_t arg)
    {
        static const char* const methods[] = {"INVITE", "UPDATE", "INFO", "BYE", "REFER", "NOTIFY", "MESSAGE",
                                              "OPTIONS", "PRACK", "ACK"};
        std::string m = methods[(arg & 0x0F) % 10];  // bits 4-5: variants
        int& cseq = o ? peer_cseq_o : peer_cseq_d;
        if (m != "ACK" && m != "PRACK")
            ++cseq;
        std::string t = m + " sip:me@127.0.0.1:$S SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:$P;branch=z9hG4bKq" +
                        std::to_string(++branches) + ";rport\r\nMax-Forwards: 70\r\n";
        if (o)
            t += "From: <sip:peer@127.0.0.1>;tag=po1\r\nTo: <sip:me@127.0.0.1>;tag=$OF\r\nCall-ID: $OC\r\n";
        else
            t += "From: <sip:peer@127.0.0.1>;tag=pi1\r\nTo: <sip:me@127.0.0.1>;tag=$DT\r\nCall-ID: $DC\r\n";
        t += "CSeq: " + std::to_string(cseq) + " " + m + "\r\nContact: <sip:peer@127.0.0.1:$P>\r\n";
        std::string body;
        if (m == "INVITE" || m == "UPDATE") {
            if (arg & 0x10)
                t += "Session-Expires: 90;refresher=uac\r\nSupported: timer\r\n";
            if (!(arg & 0x20))
                body = sdp(20 + cseq);
        } else if (m == "REFER") {
            t += arg & 0x10 ? "Refer-To: <sip:x@127.0.0.1:$P?Replaces=$DC%3Bto-tag%3D$DT%3Bfrom-tag%3Dpi1>\r\n"
                            : "Refer-To: <sip:x@127.0.0.1:$P>\r\n";
        } else if (m == "NOTIFY") {
            t += std::string("Event: refer\r\nSubscription-State: ") + (arg & 0x10 ? "terminated" : "active") +
                 "\r\nContent-Type: message/sipfrag\r\n";
            body = arg & 0x20 ? "SIP/2.0 200 OK\r\n" : "SIP/2.0 100 Trying\r\n";
        } else if (m == "PRACK") {
            t += "RAck: 1 " + std::to_string(cseq) + " INVITE\r\n";
        } else if (m == "INFO") {
            t += "Content-Type: application/dtmf-relay\r\n";
            body = "Signal=5\r\nDuration=160\r\n";
        }
        if (!body.empty() && (m == "INVITE" || m == "UPDATE"))
            t += "Content-Type: application/sdp\r\n";
        text(t + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }

    void newCall(uint8_t arg)
    {
        std::string call = "n" + std::to_string(++new_calls) + "@peer";
        std::string t = "INVITE sip:me@127.0.0.1:$S SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:$P;branch=z9hG4bKn" +
                        std::to_string(++branches) + ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:peer@127.0.0.1>;tag=pn" +
                        std::to_string(new_calls) + "\r\nTo: <sip:me@127.0.0.1>\r\nCall-ID: " + call +
                        "\r\nCSeq: 1 INVITE\r\nContact: <sip:peer@127.0.0.1:$P>\r\n";
        if (arg & 2)
            t += "Supported: 100rel, timer\r\n";
        if (arg & 4)
            t += "Require: 100rel\r\n";
        if (arg & 8)
            t += "Session-Expires: 90\r\n";
        if (arg & 16)
            t += "Replaces: $OC;to-tag=po1;from-tag=$OF\r\n";
        std::string body = arg & 1 ? "" : sdp(30);
        if (!body.empty())
            t += "Content-Type: application/sdp\r\n";
        last_new_invite = t + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        text(last_new_invite);
    }

    void peerMessage(uint8_t op, uint8_t arg)
    {
        switch (op % 10) {
        case 0: {  // an answer to the last request the peer got
            Message last;
            for (auto it = peer.got.rbegin(); it != peer.got.rend() && !last; ++it)
                if (it->isRequest() && it->method() != "ACK")
                    last = it->clone();
            answer(last, arg);
            break;
        }
        case 1:
            answer(peer.take("REGISTER"), arg);
            break;
        case 2: {  // to our INVITE still waiting, or its latest retry
            Message inv;
            for (auto it = peer.got.rbegin(); it != peer.got.rend() && !inv; ++it)
                if (it->isRequest() && it->method() == "INVITE" && it->callId() == live["$IC"])
                    inv = it->clone();
            answer(inv, arg);
            break;
        }
        case 3:
            inDialog(false, arg);
            break;
        case 4:
            inDialog(true, arg);
            break;
        case 5:
            newCall(arg);
            break;
        case 6:  // CANCEL of the peer's last new call
            if (!last_new_invite.empty()) {
                std::string c = last_new_invite.substr(0, last_new_invite.find("Contact:"));
                fuzz::replace_all(&c, "INVITE", "CANCEL");
                text(c + "Content-Length: 0\r\n\r\n");
            }
            break;
        case 7: {  // outside any call
            static const char* const methods[] = {"OPTIONS", "MESSAGE", "SUBSCRIBE", "NOTIFY", "INFO", "BYE"};
            std::string m = methods[arg % 6];
            ++branches;
            text(m + " sip:me@127.0.0.1:$S SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:$P;branch=z9hG4bKx" +
                 std::to_string(branches) + ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:peer@127.0.0.1>;tag=px\r\n"
                 "To: <sip:me@127.0.0.1>\r\nCall-ID: x" + std::to_string(branches) + "@peer\r\nCSeq: 1 " + m +
                 "\r\n" + (m == "SUBSCRIBE" || m == "NOTIFY" ? "Event: presence\r\n" : "") +
                 "Content-Length: 0\r\n\r\n");
            break;
        }
        case 8: {  // the ACK of the last 2xx the layer sent to an INVITE
            for (auto it = peer.got.rbegin(); it != peer.got.rend(); ++it)
                if (!it->isRequest() && it->cseqMethod() == "INVITE" && it->statusCode() / 100 == 2) {
                    text("ACK sip:me@127.0.0.1:$S SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:$P;branch=z9hG4bKa" +
                         std::to_string(++branches) + ";rport\r\nMax-Forwards: 70\r\nFrom: " + it->header("From") +
                         "\r\nTo: " + it->header("To") + "\r\nCall-ID: " + it->callId() +
                         "\r\nCSeq: " + std::to_string(it->cseq()) + " ACK\r\nContent-Length: 0\r\n\r\n");
                    break;
                }
            break;
        }
        default:  // the last message again
            send(last_sent);
            break;
        }
    }

    void action(int what, uint8_t arg)
    {
        std::vector<int> dids;
        for (const auto& [did, cid] : app.dialogs)
            dids.push_back(did);
        int did = dids.empty() ? 0 : dids[arg % dids.size()];
        switch (what % 10) {
        case 0:
        case 1:
        case 2: {  // re-INVITE, UPDATE, INFO
            const char* method = what % 10 == 0 ? "INVITE" : what % 10 == 1 ? "UPDATE" : "INFO";
            std::lock_guard<std::mutex> g(agent.mutex());
            Message m;
            if (!did || agent.callBuildRequest(did, method, &m) < 0)
                return;
            if (what % 10 != 2 && !(arg & 0x80))
                m.setBody("application/sdp", sdp(40 + arg % 8));
            agent.callSendRequest(did, std::move(m));
            break;
        }
        case 3: {  // REFER
            std::lock_guard<std::mutex> g(agent.mutex());
            Message m;
            if (did && agent.callBuildRefer(did, "<sip:x@127.0.0.1:" + live["$P"] + ">", &m) == 0)
                agent.callSendRequest(did, std::move(m));
            break;
        }
        case 4: {  // hang up
            std::lock_guard<std::mutex> g(agent.mutex());
            if (did)
                agent.callTerminate(app.dialogs[did], did, arg & 1 ? "Q.850;cause=16" : "");
            break;
        }
        case 5:
            credentials(agent);
            break;
        case 6: {  // REGISTER again, or remove it
            std::lock_guard<std::mutex> g(agent.mutex());
            Message m;
            if (!rids.empty() && agent.registerBuild(rids[0], arg & 1 ? 0 : 3600, &m) == 0)
                agent.registerSend(rids[0], std::move(m));
            break;
        }
        case 7:
            dial();
            break;
        case 8: {  // the application's own answer to a new call
            if (app.unanswered.empty())
                return;
            static const int codes[] = {180, 183, 200, 486, 603, 302, 488};
            app.answerCall(app.unanswered[arg % app.unanswered.size()], codes[arg % 7]);
            break;
        }
        default: {  // a NOTIFY of a transfer's progress
            std::lock_guard<std::mutex> g(agent.mutex());
            Message m;
            if (did && agent.callBuildNotify(did, arg & 1 ? SubscriptionState::Terminated : SubscriptionState::Active,
                                             &m) == 0) {
                m.setBody("message/sipfrag", arg & 1 ? "SIP/2.0 200 OK\r\n" : "SIP/2.0 100 Trying\r\n");
                agent.callSendRequest(did, std::move(m));
            }
            break;
        }
        }
    }
};

}  // namespace

// osip's transaction timers run on the harness's clock.
extern "C" int osip_gettimeofday(struct timeval* tp, void*)
{
    tp->tv_sec = fake_ms / 1000;
    tp->tv_usec = (fake_ms % 1000) * 1000;
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_netns("agent_fuzz");
    Agent::setLocalIpOverride("127.0.0.1");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    unsigned flags = data[0];
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

    agent_config_t cfg;
    cfg.clock_ms = [] { return fake_ms; };
    cfg.stack.clock_ms = [] { return fake_ms; };
    cfg.stack_thread = false;
    Peer peer;
    Agent agent(cfg);
    check(agent.listen(TransportType::UDP, "127.0.0.1", 0) == 0, "listen");
    App app(agent, peer);
    app.answer_policy = 1;
    int S;
    {
        std::lock_guard<std::mutex> g(agent.mutex());
        S = agent.localPort();
    }
    std::map<std::string, std::string> live;
    live["$P"] = std::to_string(peer.port);
    live["$S"] = std::to_string(S);
    std::string peer_uri = "sip:peer@127.0.0.1:" + live["$P"];
    auto remember = [&](const std::string& p, const Message& m) {
        check(bool(m), "a request of the set-up did not reach the peer", p);
        live[p + "B"] = m.topBranch();
        live[p + "C"] = m.callId();
        live[p + "N"] = std::to_string(m.cseq());
        live[p + "F"] = m.fromTag();
    };

    // our REGISTER, unanswered
    std::vector<int> rids;
    {
        std::lock_guard<std::mutex> g(agent.mutex());
        Message reg;
        int rid = agent.registerBuildInitial("<sip:me@127.0.0.1>", "sip:127.0.0.1:" + live["$P"],
                                             "<sip:me@127.0.0.1:" + live["$S"] + ">", 3600, &reg);
        check(rid > 0 && agent.registerSend(rid, std::move(reg)) == 0, "register");
        rids.push_back(rid);
    }
    app.pump();
    remember("$R", peer.take("REGISTER"));

    std::function<int()> dial = [&] {
        std::lock_guard<std::mutex> g(agent.mutex());
        Message inv;
        check(agent.callBuildInitialInvite(&inv, "<" + peer_uri + ">", "<sip:me@127.0.0.1>") == 0, "invite");
        inv.setBody("application/sdp", sdp(1));
        int cid = agent.callSendInitialInvite(std::move(inv));
        check(cid > 0, "invite sent");
        app.cids.insert(cid);
        return cid;
    };
    // our call the peer answers
    dial();
    app.pump();
    Message out = peer.take("INVITE");
    remember("$O", out);
    Message ok = make_response(out, 200, {.reason = "", .to_tag = "po1", .server = "", .copy_record_route = true});
    ok.setHeader("Contact", "<" + peer_uri + ">");
    ok.setBody("application/sdp", sdp(7));
    peer.send(ok.toString(), S);
    app.pump();
    check(app.find(EventType::CallAnswered) && bool(peer.take("ACK")), "our call was not set up");

    // the peer's call we answer
    peer.send("INVITE sip:me@127.0.0.1:" + live["$S"] + " SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 127.0.0.1:" + live["$P"] + ";branch=z9hG4bKdin1;rport\r\n"
              "Max-Forwards: 70\r\nFrom: <sip:peer@127.0.0.1>;tag=pi1\r\nTo: <sip:me@127.0.0.1>\r\n"
              "Call-ID: din1@peer\r\nCSeq: 1 INVITE\r\nContact: <" + peer_uri + ">\r\n"
              "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp(3).size()) + "\r\n\r\n" +
              sdp(3), S);
    app.pump();
    Message answered;
    for (const Message& m : peer.got)
        if (!m.isRequest() && m.statusCode() == 200 && m.callId() == "din1@peer")
            answered = m.clone();
    check(bool(answered), "the peer's call was not answered");
    live["$DC"] = "din1@peer";
    live["$DF"] = "pi1";
    live["$DT"] = answered.toTag();
    live["$DN"] = "1";
    peer.send("ACK sip:me@127.0.0.1:" + live["$S"] + " SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 127.0.0.1:" + live["$P"] + ";branch=z9hG4bKdack1;rport\r\n"
              "Max-Forwards: 70\r\nFrom: <sip:peer@127.0.0.1>;tag=pi1\r\nTo: <sip:me@127.0.0.1>;tag=" + live["$DT"] +
              "\r\nCall-ID: din1@peer\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n", S);
    app.pump();
    check(bool(app.find(EventType::CallAck)), "the peer's ACK was not taken");

    // our INVITE, unanswered
    dial();
    app.pump();
    remember("$I", peer.take("INVITE"));

    // the operations
    if (trace)
        fprintf(stderr, "---- set up\n");
    app.answer_policy = static_cast<int>(flags & 3);
    app.prack = !(flags & 0x40);
    if (flags & 0x80)
        credentials(agent);
    static const int64_t steps[] = {0, 0, 50, 500, 2000, 10000, 40000, 200000};
    int64_t step = steps[(flags >> 2) & 7];
    Script script(agent, app, peer, live, rids, S, dial);
    for (size_t at = 0, ops = 0; at + 2 <= input.size() && ops < 64; ++ops) {
        uint8_t op = uint8_t(input[at]), arg = uint8_t(input[at + 1]);
        at += 2;
        if (op >= 0xF0) {
            size_t n = arg | (at < input.size() ? size_t(uint8_t(input[at++])) << 8 : 0);
            n = std::min(n, input.size() - at);
            script.text(input.substr(at, n));
            at += n;
        } else if (op >= 0xC0) {
            fake_ms += 100 * arg;
        } else if (op >= 0x80) {
            script.action(op & 0x3F, arg);
        } else {
            script.peerMessage(op, arg);
        }
        app.pump();
        fake_ms += step;
    }
    app.pump();

    if (trace)
        fprintf(stderr, "---- hang up\n");
    // hang everything up, then let the clock run until nothing is left
    agent_counts_t left;
    bool silent = flags & 0x20;
    size_t answered_upto = peer.got.size();
    for (int round = 0; round < 600; ++round) {
        {
            std::lock_guard<std::mutex> g(agent.mutex());
            for (int cid : app.cids)
                if (!app.releases[cid])
                    agent.callTerminate(cid, 0);
            for (int rid : rids)
                agent.registerRemove(rid);
            rids.clear();
            left = agent.counts();
        }
        if (empty(left) && agent.eventCount() == 0)
            break;
        fake_ms += 2000;
        app.pump(2);
        if (!silent)
            peer.answerAll(&answered_upto, S);
    }
    check(empty(left), "records left after every call was hung up", counts_text(left));
    agent.quit();
    while (auto ev = agent.eventWait(0))
        app.handle(std::move(ev));
    {
        std::lock_guard<std::mutex> g(agent.mutex());
        left = agent.counts();
    }
    check(empty(left), "records left after quit", counts_text(left));
    for (int cid : app.cids)
        check(app.releases[cid] == 1, "a call not released exactly once",
              std::to_string(cid) + ": " + std::to_string(app.releases[cid]));
    fake_ms += 3600000;
    return 0;
}
