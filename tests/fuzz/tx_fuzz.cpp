// A stream peer's messages into a fresh stack that holds live transactions:
// our INVITE and OPTIONS waiting for answers, the peer's INVITE unanswered.
// The input is messages split by "~~~"; $IB $IC $IN $IF (our INVITE's branch,
// Call-ID, CSeq number, From tag), $OB $OC $ON $OF (the same of our OPTIONS),
// $P (the peer's port) and $S (the stack's port) become the live values, so
// mutated answers still match. The first byte cuts each message in two
// writes; the second says how the user answers the peer's requests (bits
// 0-1: not at all, 180 then 200, 486, 100 then 200 a step later) and how far
// one fake clock (the stack's and osip's timers) moves after each message
// (bits 2-4). Oracles: a response reaches only the transaction of its branch
// and CSeq method, a CANCEL only the INVITE it names, a transaction ends
// once, nothing is reported of one the user was never given, everything the
// stack writes back parses, and once every request is answered and the
// clock has run on, every transaction has ended (an INVITE of ours that the
// peer only rang, once we give up on it).
//
// The process moves into a network namespace of its own with only lo up:
// answers follow the fuzzed Via, and nothing may leave the host.
#include <cstdint>
#include <map>
#include <sys/time.h>
#include <netinet/tcp.h>
#include <string>
#include <vector>

#include "fuzz_netns.h"
#include "sip/core/response.h"
#include "sip/core/stack.h"
#include "sip/core/stream_framer.h"
#include "tests/support/sip_grammar.h"

using namespace sipcore;

using fuzz::check;

namespace {

int64_t fake_ms = 1700000000000;

struct tx_rec_t {
    bool client = false;
    std::string method;
    std::string branch;
    std::string sent_by;  // host:port of the request's top Via
    bool ended = false;
    Message request;      // a server transaction's, to answer it
    int answered = 0;     // the last status the user sent, 0 none
};

class Recorder : public StackUser {
public:
    std::map<int, tx_rec_t> txs;

    tx_rec_t& known(int tid, const char* what)
    {
        auto t = txs.find(tid);
        check(t != txs.end(), what, std::to_string(tid));
        check(!t->second.ended, "a report on an ended transaction", what);
        return t->second;
    }
    void onRequest(int tid, Message req, const request_info_t& info) override
    {
        check(!txs.count(tid), "a tid given twice");
        via_t v = req.via();
        txs[tid] = {false, std::string(req.method()), v.branch, v.host + ":" + std::to_string(v.port), false, req.clone(), 0};
        if (info.cancels) {
            check(req.method() == "CANCEL", "a request other than CANCEL cancels");
            tx_rec_t& inv = known(info.cancels, "CANCEL of an unknown transaction");
            check(!inv.client && inv.method == "INVITE", "CANCEL matched no INVITE server transaction");
            check(inv.branch == v.branch && inv.sent_by == txs[tid].sent_by, "CANCEL matched another INVITE",
                  req.toString());
        }
    }
    void onResponse(int tid, Message resp) override
    {
        tx_rec_t& t = known(tid, "response to an unknown transaction");
        check(t.client, "response on a server transaction");
        check(resp.topBranch() == t.branch && resp.cseqMethod() == t.method, "response reached another transaction",
              resp.toString());
    }
    void onTimeout(int tid) override { known(tid, "timeout of an unknown transaction"); }
    void onTransportError(int tid, int) override { known(tid, "transport error of an unknown transaction"); }
    // what the stack answered itself (481 to an unmatched CANCEL) is never
    // reported: the user was not given its id
    void onTerminated(int tid) override { known(tid, "end of an unknown transaction").ended = true; }
};

// The peer's end: its listener, the connections the stack opened to it or it
// opened to the stack, and what came back on them.
struct Peer {
    int listener = -1;
    int port = 0;
    std::vector<int> conns;
    std::map<int, StreamFramer> framers;
    std::vector<Message> got;

    Peer() { listener = fuzz::loopback_socket(SOCK_STREAM, &port); }
    ~Peer()
    {
        // reset, not FIN: no TIME_WAIT piles up over millions of inputs
        linger l{1, 0};
        for (int c : conns) {
            setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            close(c);
        }
        close(listener);
    }
    void pump()
    {
        for (int c; (c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            // each piece goes out at once, not held back until the last is acknowledged
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            conns.push_back(c);
        }
        char buf[8192];
        for (int c : conns) {
            ssize_t n;
            while ((n = recv(c, buf, sizeof buf, 0)) > 0)
                framers[c].feed(buf, static_cast<size_t>(n));
            std::string out;
            for (StreamFramer::Result r; (r = framers[c].next(&out)) != StreamFramer::Result::NeedMore;) {
                if (r == StreamFramer::Result::Error)
                    break;
                if (r != StreamFramer::Result::Message)
                    continue;
                std::string why;
                check(testsupport::sent_soundly(out, &why), "the stack wrote a message the grammar refuses",
                      why + "\n" + out);
                // a 400 repeats what the peer wrote, however it wrote it
                Message m = Message::parse(out);
                if (!m)
                    continue;
                got.push_back(std::move(m));
            }
        }
    }
};

void run(Stack& stack, Peer& peer, int rounds = 4)
{
    for (int i = 0; i < rounds; ++i) {
        stack.runOnce(0);
        peer.pump();
    }
}

// The user's answers to the peer's requests, as policy says; final says
// every request still without a final answer gets 500.
void answer(Stack& stack, Recorder& user, int policy, bool final)
{
    for (auto& [tid, t] : user.txs) {
        if (t.client || t.ended || t.answered >= 200 || t.method == "CANCEL" || t.method == "ACK")
            continue;
        int code = 0;
        if (final)
            code = 500;
        else if (t.method != "INVITE")
            code = policy ? 200 : 0;
        else if (policy == 1)
            code = t.answered ? 200 : 180;
        else if (policy == 2)
            code = 486;
        else if (policy == 3)
            code = t.answered ? 200 : 100;
        if (!code)
            continue;
        response_options_t o{.reason = "", .to_tag = "st" + std::to_string(tid), .server = "", .copy_record_route = true};
        Message r = make_response(t.request, code, o);
        if (code / 100 == 2 && t.method == "INVITE")
            r.setHeader("Contact", "<sip:stack@127.0.0.1>");
        if (stack.sendResponse(tid, std::move(r), code / 100 == 2 && t.method == "INVITE") == 0)
            t.answered = code;
    }
}

Message request(const std::string& method, int cseq, int peer_port)
{
    std::string uri = "sip:peer@127.0.0.1:" + std::to_string(peer_port) + ";transport=tcp";
    Message m = Message::request(method, Uri::parse(uri));
    m.setHeader("From", "<sip:stack@127.0.0.1>;tag=" + new_branch().substr(7));
    m.setHeader("To", "<sip:peer@127.0.0.1>");
    m.setHeader("Call-ID", random_token(12) + "@stack");
    m.setHeader("CSeq", std::to_string(cseq) + " " + method);
    m.setHeader("Max-Forwards", "70");
    return m;
}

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
    fuzz::enter_netns("tx_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    unsigned cut_seed = data[0];
    int policy = data[1] & 3;
    static const int64_t steps[] = {0, 100, 500, 2000, 8000, 32000, 64000, 0};
    int64_t step = steps[(data[1] >> 2) & 7];
    std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);

    Recorder user;
    Peer peer;
    stack_config_t sc;
    sc.clock_ms = [] { return fake_ms; };
    Stack stack(&user, sc);
    int tp = stack.addTransport(TransportType::TCP, "127.0.0.1", 0);
    check(tp > 0, "stack transport");
    int stack_port = stack.localAddress(tp).port();

    // our two requests reach the peer on the connection the stack opens
    std::map<std::string, std::string> live;
    for (const char* method : {"INVITE", "OPTIONS"}) {
        Message m = request(method, method[0] == 'I' ? 1 : 2, peer.port);
        std::string p = std::string("$") + method[0];
        live[p + "C"] = m.callId();
        live[p + "N"] = std::to_string(m.cseq());
        live[p + "F"] = m.fromTag();
        int tid = stack.sendRequest(std::move(m));
        check(tid > 0, "sendRequest");
        user.txs[tid] = {true, method, "", "", false, Message(), 0};
        run(stack, peer);
    }
    for (int i = 0; i < 100 && peer.got.size() < 2; ++i)
        run(stack, peer, 1);
    check(peer.got.size() == 2 && peer.conns.size() == 1, "our requests did not reach the peer");
    for (const Message& m : peer.got) {
        std::string p = "$" + std::string(m.method().substr(0, 1));
        live[p + "B"] = m.topBranch();
        for (auto& [tid, t] : user.txs)
            if (t.client && t.method == m.method())
                t.branch = m.topBranch();
    }
    live["$P"] = std::to_string(peer.port);
    live["$S"] = std::to_string(stack_port);
    int conn = peer.conns[0];

    auto send = [&](const std::string& text) {
        size_t cut = text.empty() ? 0 : cut_seed % (text.size() + 1);
        for (const std::string& piece : {text.substr(0, cut), text.substr(cut)}) {
            if (piece.empty())
                continue;
            ssize_t n = ::send(conn, piece.data(), piece.size(), MSG_NOSIGNAL);
            (void)n;  // the stack may have closed it on a framing error
            run(stack, peer, 2);
        }
    };

    // the peer's INVITE, left unanswered
    send("INVITE sip:stack@127.0.0.1:" + live["$S"] + ";transport=tcp SIP/2.0\r\n"
         "Via: SIP/2.0/TCP 127.0.0.1:" + live["$P"] + ";branch=z9hG4bKsrv1\r\n"
         "Max-Forwards: 70\r\nFrom: <sip:peer@127.0.0.1>;tag=p1\r\nTo: <sip:stack@127.0.0.1>\r\n"
         "Call-ID: srv1@peer\r\nCSeq: 1 INVITE\r\nContact: <sip:peer@127.0.0.1:" + live["$P"] + ";transport=tcp>\r\n"
         "Content-Length: 0\r\n\r\n");
    check(user.txs.size() == 3, "the peer's INVITE made no server transaction");

    fuzz::for_each_message(input, live, [&](const std::string& text) {
        send(text);
        answer(stack, user, policy, false);
        run(stack, peer, 2);
        fake_ms += step;
    });
    run(stack, peer);

    // every request answered, and the clock run on: nothing is left
    answer(stack, user, policy, true);
    for (int i = 0; i < 40; ++i) {
        fake_ms += 10000;
        run(stack, peer, 1);
        answer(stack, user, policy, true);
    }
    // an INVITE of ours the peer only ever rang waits for its user: it gives up
    for (auto& [tid, t] : user.txs)
        if (t.client && !t.ended && t.method == "INVITE")
            stack.abandon(tid);
    run(stack, peer);
    for (const auto& [tid, t] : user.txs)
        check(t.ended, "a transaction never ended", std::to_string(tid) + " " + (t.client ? "client " : "server ") + t.method);
    fake_ms += 3600000;
    return 0;
}
