// The proxy core: request checks, the three chains and their actions.
#include <atomic>
#include <thread>

#include "sip_proxy/proxy_fixture.h"

namespace proxytest {
namespace {

// Adds bob at the peer's address as a target and returns Continue, so a processor can return this
// call's result as its own action.
processor_action_t target_peer(RequestContext& c, const UdpPeer& peer)
{
    c.getResponseContext().addTarget(sipcore::NameAddr::parse("<" + uri_of(peer, "bob") + ">"));
    return processor_action_t::Continue;
}

// Each case gets its answer from the proxy's request checks, and the Count processor never runs.
// For example, Max-Forwards 0 gives 483 on an INVITE but 200 on an OPTIONS, and an unknown
// Proxy-Require gives 420 with the options echoed in Unsupported.
TEST_F(ProxyTest, RequestChecksAnswerBeforeAnyProcessor)
{
    start();
    // Atomic because the processor runs on the stack thread while the test thread reads it at the
    // end.
    std::atomic<int> seen{0};
    proxy->requestChain().add(step("Count", [&](RequestContext&) {
        ++seen;
        return processor_action_t::Continue;
    }));
    run();
    struct case_t {
        const char* label;
        std::string method, ruri, extra;
        int code;
        std::string header, value;
    } cases[] = {
        {"Max-Forwards 0", "INVITE", "sip:bob@example.com", "Max-Forwards: 0\r\n", 483, "", ""},
        {"Max-Forwards 0 on OPTIONS", "OPTIONS", "sip:bob@example.com", "Max-Forwards: 0\r\n", 200, "", ""},
        {"Max-Forwards not a number", "INVITE", "sip:bob@example.com", "Max-Forwards: many\r\n", 400, "", ""},
        {"Proxy-Require", "INVITE", "sip:bob@example.com", "Proxy-Require: foo, bar\r\n", 420, "Unsupported",
         "foo, bar"},
        {"OPTIONS to us", "OPTIONS", proxyUri(), "", 200, "Allow", ""},
        // read up to the NUL, it would name bob
        {"escaped NUL in a user of ours", "INVITE", proxyUri("bob%00x"), "", 404, "", ""},
        {"escaped NUL in an OPTIONS to us", "OPTIONS", proxyUri("%00"), "", 404, "", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh branch and Call-ID for each case make each request its own transaction, so it is
        // not taken for a retransmission of an earlier one.
        std::string branch = "z9hG4bKchk" + std::to_string(++n);
        std::string call_id = "chk" + std::to_string(n);
        alice.send(request_text(c.method, c.ruri, alice, c.extra, branch, call_id), addr);
        // An unacknowledged 483 before is sent again after T1: not this case's answer.
        std::string r;
        // Skips answers to earlier cases, which are matched by Call-ID. It stops on an empty read,
        // and code_of of that empty text is then compared.
        do
            r = next(alice);
        while (!r.empty() && Message::parse(r).callId() != call_id);
        EXPECT_EQ(code_of(r), c.code) << c.label << "\n" << r;
        if (!c.header.empty()) {
            Message m = Message::parse(r);
            EXPECT_TRUE(m.hasHeader(c.header)) << c.label;
            if (!c.value.empty()) {
                // Joins all values of the header with ", ", so one comma list and several header
                // lines compare alike against a value such as "foo, bar".
                std::string all;
                for (const auto& v : m.headers(c.header))
                    all += (all.empty() ? "" : ", ") + v;
                EXPECT_EQ(all, c.value) << c.label;
            }
        }
    }
    // Zero proves every case was answered before the request chain.
    EXPECT_EQ(seen, 0);
}

// With no processor, nothing adds a target, so the INVITE is answered 480 and its context is
// released.
TEST_F(ProxyTest, NoTargetGives480AndContextEnds)
{
    start();
    run();
    alice.send(request_text("INVITE", "sip:nobody@example.com", alice), addr);
    EXPECT_EQ(code_of(next(alice)), 480);
    EXPECT_EQ(contexts(), 0u);
}

// Traced order: A C, then A B C, then A B C D, then A2 B C D, then A2 B C. Calls naming an unknown
// processor return false and change nothing.
TEST_F(ProxyTest, ChainEditingByName)
{
    start();
    ProcessorChain& c = proxy->requestChain();
    auto cont = [](RequestContext&) { return processor_action_t::Continue; };
    c.add(step("A", cont));
    c.add(step("C", cont));
    EXPECT_TRUE(c.insertBefore("C", step("B", cont)));
    EXPECT_TRUE(c.insertAfter("C", step("D", cont)));
    EXPECT_TRUE(c.replace("A", step("A2", cont)));
    EXPECT_FALSE(c.insertBefore("Nope", step("X", cont)));
    EXPECT_FALSE(c.replace("Nope", step("X", cont)));
    EXPECT_TRUE(c.remove("D"));
    EXPECT_EQ(c.names(), (std::vector<std::string>{"A2", "B", "C"}));
    ASSERT_NE(c.find("B"), nullptr);
    // The chain type follows the chain the processor was added to.
    EXPECT_EQ(c.find("B")->getChainType(), ChainType::Request);
    proxy->targetChain().add(step("T", cont));
    EXPECT_EQ(proxy->targetChain().find("T")->getChainType(), ChainType::Target);
}

// Each action of a request processor, and what runs after it.
TEST_F(ProxyTest, ActionsDecideWhatRunsNext)
{
    // A processor's returned action decides which later processors run, and whether the request is
    // forwarded.
    struct case_t {
        processor_action_t action;
        std::string expect_trace;
        int expect_code;  // at alice; 0 = the request reaches bob1
    } cases[] = {
        {processor_action_t::Continue, "first second target", 0},
        {processor_action_t::SkipThisChain, "first target", 0},
        {processor_action_t::SkipAllChains, "first", 403},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expect_trace);
        // Each case builds a fresh proxy, reset at the end, because the processors capture trace
        // and c by reference.
        start();
        std::string trace;
        proxy->requestChain().add(step("First", [&](RequestContext& ctx) {
            trace += "first";
            target_peer(ctx, bob1);
            // SkipAllChains ends processing after First, so the target it added is not used and
            // alice gets this 403 instead.
            if (c.action == processor_action_t::SkipAllChains)
                ctx.respond(403);
            return c.action;
        }));
        proxy->requestChain().add(step("Second", [&](RequestContext&) {
            trace += " second";
            return processor_action_t::Continue;
        }));
        proxy->targetChain().add(step("Target", [&](RequestContext&) {
            trace += " target";
            return processor_action_t::Continue;
        }));
        run();
        std::string call = "act" + std::to_string(++n);
        std::string inv = request_text("INVITE", "sip:bob@example.com", alice, "", "z9hG4bK" + call, call);
        alice.send(inv, addr);
        if (c.expect_code) {
            EXPECT_EQ(code_of(finalAt(alice, call)), c.expect_code);
        } else {
            std::string fwd = methodAt(bob1, "INVITE", 2000, call);
            ASSERT_FALSE(fwd.empty());
            Message m = Message::parse(fwd);
            EXPECT_EQ(m.requestUri().toString(), uri_of(bob1, "bob"));
            // Two Vias: alice's, plus the proxy's on top.
            EXPECT_EQ(m.viaCount(), 2u);
            // Max-Forwards is added as 70 because alice's request had none.
            EXPECT_EQ(m.header("Max-Forwards"), "70");  // it had none
            bob1.send(answer_text(fwd, 486, "Busy Here"), addr);
            EXPECT_EQ(code_of(finalAt(alice, call)), 486);
            // The proxy acknowledges the 486 to bob1 itself, because the ACK of a non-2xx answer
            // is per hop.
            EXPECT_FALSE(methodAt(bob1, "ACK", 2000, call).empty());  // hop by hop
        }
        // Stopping the stack first means the processors can no longer write trace while it is
        // read.
        proxy->stack().stop();  // the trace is the stack thread's until then
        EXPECT_EQ(trace, c.expect_trace);
        proxy.reset();
    }
}

// Event that resumes the Lookup processor. An empty uri means no target is added.
struct Answer : ProcessorEvent {
    explicit Answer(std::string u) : uri(std::move(u)) {}
    std::string uri;
};

// A processor waits for an event posted from another thread and the chain
// resumes at that processor; a CANCEL while it waits ends the request.
TEST_F(ProxyTest, WaitingProcessorResumesOnItsEvent)
{
    start();
    // Zero means the processor has not yet waited. It is set on the stack thread and polled on the
    // test thread.
    std::atomic<int> waiting_tid{0};
    std::atomic<int> calls{0}, after{0};
    proxy->requestChain().add(step("Lookup", [&](RequestContext& c) {
        ++calls;
        // On the first call there is no Answer event, so the processor waits. On the resumed call
        // it adds the target and continues, hence calls == 2 and after == 1.
        if (auto* e = dynamic_cast<const Answer*>(c.getCurrentEvent())) {
            if (!e->uri.empty())
                c.getResponseContext().addTarget(sipcore::NameAddr::parse("<" + e->uri + ">"));
            return processor_action_t::Continue;
        }
        waiting_tid = c.getTransactionId();
        return processor_action_t::WaitingForEvent;
    }));
    proxy->requestChain().add(step("After", [&](RequestContext&) {
        ++after;
        return processor_action_t::Continue;
    }));
    run();
    alice.send(request_text("INVITE", "sip:bob@example.com", alice, "", "z9hG4bKw1", "w1"), addr);
    // Polls for at most 200 × 5 ms = 1 s.
    for (int i = 0; i < 200 && !waiting_tid; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(waiting_tid.load(), 0);
    EXPECT_TRUE(bob1.recv(200).empty());
    // Posting from another thread shows postEvent crosses threads. The join makes sure the event
    // was posted before bob1 is read.
    std::thread([&] { proxy->postEvent(waiting_tid, std::make_unique<Answer>(uri_of(bob1, "bob"))); }).join();
    std::string fwd = bob1.recv();
    ASSERT_FALSE(fwd.empty());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(after, 1);
    bob1.send(answer_text(fwd, 200, "OK"), addr);
    EXPECT_EQ(code_of(next(alice)), 200);

    // CANCEL while waiting: 200 to the CANCEL, 487 to the INVITE; a late event is dropped.
    waiting_tid = 0;
    std::string inv = request_text("INVITE", "sip:bob@example.com", alice, "", "z9hG4bKw2", "w2");
    alice.send(inv, addr);
    for (int i = 0; i < 200 && !waiting_tid; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The CANCEL is made by replacing the 6-character "INVITE" in the request line and the
    // 14-character CSeq text. It keeps the INVITE's Via branch, so it matches that transaction.
    std::string cancel = inv;
    cancel.replace(0, 6, "CANCEL");
    cancel.replace(cancel.find("CSeq: 1 INVITE"), 14, "CSeq: 1 CANCEL");
    alice.send(cancel, addr);
    int c200 = 0, c487 = 0;
    // The two answers may come in either order, so each is counted by its CSeq method.
    for (int i = 0; i < 2; ++i) {
        Message m = Message::parse(next(alice));
        ASSERT_TRUE(m.valid());
        if (m.statusCode() == 200 && m.cseqMethod() == "CANCEL")
            ++c200;
        if (m.statusCode() == 487 && m.cseqMethod() == "INVITE")
            ++c487;
    }
    EXPECT_EQ(c200, 1);
    EXPECT_EQ(c487, 1);
    // The request already ended, so this event forwards nothing; bob1 stays silent for 300 ms.
    proxy->postEvent(waiting_tid, std::make_unique<Answer>(uri_of(bob1, "bob")));
    EXPECT_TRUE(bob1.recv(300).empty());
}

// The target comes with an event the request posted to the stack thread
// itself, handled in the same pass: the forwarded INVITE leaves before the
// 100 Trying, but the transaction's own answer still comes after its 100.
// A request passes on as the caller wrote it but for the proxy's own edits
// (Request-URI, its Via on top and received/rport on the caller's,
// Max-Forwards, Record-Route, the Route it consumes, Content-Length); the
// answer comes back as the callee wrote it but for the proxy's Via. Legal
// forms osip would print otherwise keep their bytes: compact and odd-cased
// names, folding, comma lists, % in tokens, escapes, CSeq 0.
TEST_F(ProxyTest, PassesOnWhatItReceivedButForWhatItOwns)
{
    // A configured Record-Route URI makes the proxy add its own Record-Route to the forwarded
    // request.
    proxy_config_t cfg;
    cfg.record_route_uri = "sip:127.0.0.1:5999;lr";
    start(cfg);
    proxy->requestChain().add(step("Target", [this](RequestContext& c) { return target_peer(c, bob1); }));
    run();
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    // Spaced-out Via with two values. Only the first gets rport filled and received added; the
    // rest of the bytes stay.
    const std::string alice_via = "Via: SIP / 2.0 / UDP 127.0.0.1:" + std::to_string(alice.port()) +
                                  " ;branch=z9hG4bK-p1 ;rport, SIP/2.0/TCP [2001:db8::9];branch=z9hG4bKp0\r\n";
    const std::string kept =
        "f: Alice% <sip:%61lice@example.com;user=phone>\r\n\t;tag=a%b\r\n"
        "t: \"Bob \\\"B\\\"\" <sip:bob@example.com>\r\n"
        "i: pass-1@h\r\n"
        "cseq: 0\tINVITE\r\n"
        "m: <sip:alice@127.0.0.1:" + std::to_string(alice.port()) + ">;+sip.instance=\"<urn:uuid:1>\"\r\n"
        "Record-Route: <sip:p1.example.com;lr>,<sip:p0.example.com;lr>\r\n"
        "SUBJECT: a subject\r\n  on two lines\r\n"
        "Authorization: NoOneKnowsThisScheme opaque-data=here\r\n"
        "X-List: a, b,c\r\n"
        "Allow: INVITE, ACK,CANCEL\r\n"
        "c: application/sdp\r\n";
    // The Route naming the proxy is consumed, and MAX-FORWARDS 0068 must leave as 67.
    const std::string invite = "INVITE sip:%62ob@example.com SIP/2.0\r\n" + alice_via +
                               "Route: <" + proxyUri() + ";lr>\r\nMAX-FORWARDS: 0068\r\n" + kept +
                               "l: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    alice.send(invite, addr);
    std::string fwd = methodAt(bob1, "INVITE", 2000, "pass-1@h");
    ASSERT_FALSE(fwd.empty());
    // top holds the request line and the line after it, found through the second CRLF.
    std::string top = fwd.substr(0, fwd.find("\r\n", fwd.find("\r\n") + 2) + 2);
    EXPECT_EQ(top.substr(0, top.find("\r\n") + 2), "INVITE " + uri_of(bob1, "bob") + " SIP/2.0\r\n");
    // The proxy's Via must be the line right after the request line.
    EXPECT_EQ(top.find("Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) + ";branch=z9hG4bK"), top.find("\r\n") + 2);
    std::string rest = fwd.substr(top.size());
    std::string with_ours = kept;
    // The proxy's Record-Route goes in as its own line, just above alice's existing Record-Route
    // line.
    with_ours.insert(with_ours.find("Record-Route:"), "Record-Route: <sip:127.0.0.1:5999;lr>\r\n");
    // The expected text: Route gone, MAX-FORWARDS 0068 now 67 with the leading zeros dropped,
    // rport given alice's port, received added, and every other byte as alice wrote it.
    EXPECT_EQ(rest, "Via: SIP / 2.0 / UDP 127.0.0.1:" + std::to_string(alice.port()) + " ;branch=z9hG4bK-p1 ;rport=" +
                        std::to_string(alice.port()) + ";received=127.0.0.1, SIP/2.0/TCP [2001:db8::9];branch=z9hG4bKp0\r\n"
                        "MAX-FORWARDS: 67\r\n" + with_ours + "l: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    // the callee's answer, as it wrote it, less the proxy's Via
    std::string via = fwd.substr(fwd.find("Via:"), fwd.find("MAX-FORWARDS:") - fwd.find("Via:"));
    // The callee's answer with a merged Record-Route list, an escaped tag and an odd folded
    // header, all of which must reach alice unchanged.
    const std::string answer_rest =
        "Record-Route: <sip:127.0.0.1:5999;lr>, <sip:p1.example.com;lr>,<sip:p0.example.com;lr>\r\n"
        "f: Alice% <sip:%61lice@example.com;user=phone>\r\n\t;tag=a%b\r\n"
        "t: \"Bob \\\"B\\\"\" <sip:bob@example.com>;tag=b%1\r\n"
        "i: pass-1@h\r\ncseq: 0\tINVITE\r\n"
        "Contact: <sip:%62ob@127.0.0.1:" + std::to_string(bob1.port()) + ">\r\n"
        "x-odd:  spaced\r\n\tvalue\r\nc: application/sdp\r\nl: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    // bob1 echoes the forwarded Via lines as they arrived: the proxy's Via on top, then alice's.
    bob1.send("SIP/2.0 200 OK\r\n" + via + answer_rest, addr);
    std::string ok = finalAt(alice, "pass-1@h");
    // At alice, the answer must differ only by the first Via line, which is the proxy's.
    EXPECT_EQ(ok, "SIP/2.0 200 OK\r\n" + via.substr(via.find("\r\n") + 2) + answer_rest);
}

// The Lookup processor posts its own event from the stack thread and then waits, so the event is
// handled in the same pass.
TEST_F(ProxyTest, TryingLeavesAfterTheForwardedInviteButBeforeTheAnswer)
{
    start();
    proxy->requestChain().add(step("Lookup", [&](RequestContext& c) {
        if (auto* e = dynamic_cast<const Answer*>(c.getCurrentEvent())) {
            if (!e->uri.empty())
                c.getResponseContext().addTarget(sipcore::NameAddr::parse("<" + e->uri + ">"));
            return processor_action_t::Continue;
        }
        // Only user bob gets a target. Any other user gets an empty URI, so no target is added and
        // the answer is 480.
        bool known = c.getOriginalRequest().requestUri().user() == "bob";
        proxy->postEvent(c.getTransactionId(), std::make_unique<Answer>(known ? uri_of(alice, "bob") : ""));
        return processor_action_t::WaitingForEvent;
    }));
    run();
    // Forwarded to alice herself: one socket shows the order.
    alice.send(request_text("INVITE", "sip:bob@example.com", alice, "", "z9hG4bKt1", "t1"), addr);
    // Forwarding to alice's own address puts the forwarded INVITE and the 100 on one socket, so
    // their order can be seen.
    Message first = Message::parse(alice.recv(2000)), second = Message::parse(alice.recv(2000));
    ASSERT_TRUE(first.valid() && second.valid());
    EXPECT_TRUE(first.isRequest() && first.method() == "INVITE");
    EXPECT_EQ(second.statusCode(), 100);

    // With no target, the 100 still comes before the transaction's final 480.
    alice.send(request_text("INVITE", "sip:nobody@example.com", alice, "", "z9hG4bKt2", "t2"), addr);
    EXPECT_EQ(code_of(alice.recv(2000)), 100);
    EXPECT_EQ(code_of(alice.recv(2000)), 480);
}

// A request sent back to us unchanged is a loop (482); one whose
// Request-URI changed on the way is a spiral and goes on.
TEST_F(ProxyTest, LoopIsRefusedSpiralIsNot)
{
    start();
    // The Request-URI user picks the target: loop sends the request back unchanged, spiral sends
    // it back with user bob, and any other user goes to bob1.
    proxy->requestChain().add(step("Route", [&](RequestContext& c) {
        std::string user = c.getRequest().requestUri().user();
        if (user == "loop")
            c.getResponseContext().addTarget(sipcore::NameAddr::parse("<" + proxyUri("loop") + ">"));
        else if (user == "spiral")
            c.getResponseContext().addTarget(sipcore::NameAddr::parse("<" + proxyUri("bob") + ">"));
        else
            target_peer(c, bob1);
        return processor_action_t::Continue;
    }));
    run();
    // The target equals the incoming Request-URI, so the request returns unchanged and is refused
    // with 482.
    alice.send(request_text("MESSAGE", proxyUri("loop"), alice, "", "z9hG4bKl1", "l1"), addr);
    EXPECT_EQ(code_of(next(alice)), 482);

    // The second pass arrives as user bob and goes to bob1. Three Vias show the proxy handled it
    // twice: alice's, then the proxy's once for each pass.
    alice.send(request_text("MESSAGE", proxyUri("spiral"), alice, "", "z9hG4bKl2", "l2"), addr);
    std::string fwd = bob1.recv();
    ASSERT_FALSE(fwd.empty());
    EXPECT_EQ(Message::parse(fwd).viaCount(), 3u);
    bob1.send(answer_text(fwd, 200, "OK"), addr);
    EXPECT_EQ(code_of(next(alice)), 200);
}


// Ours: a transport's address and port (the default port when the URI has
// none), or one of our domains, in any case, with no port or one we listen on.
TEST_F(ProxyTest, OwnUrisByAddressOrDomain)
{
    start();
    // Added in mixed case; the cases below match it in any case.
    proxy->addDomain("Example.COM");
    std::string p = std::to_string(port);
    struct case_t {
        std::string uri;
        bool mine;
    } cases[] = {
        {"sip:bob@127.0.0.1:" + p, true},
        {"sip:127.0.0.1:" + p, true},
        {"sip:bob@127.0.0.1:" + std::to_string(port + 1), false},
        {"sip:bob@127.0.0.2:" + p, false},
        {"sip:bob@[::1]:" + p, false},
        {"sip:bob@example.com", true},
        {"sip:bob@EXAMPLE.Com", true},
        {"sip:bob@example.com:" + p, true},
        {"sip:bob@example.com:" + std::to_string(port + 1), false},
        {"sip:bob@example.co", false},
        {"sip:bob@www.example.com", false},
    };
    // Each URI is checked against the transports' addresses and ports and the added domains.
    for (const auto& c : cases)
        EXPECT_EQ(proxy->isMyUri(sipcore::Uri::parse(c.uri)), c.mine) << c.uri;
    // Removing with a different case still removes "Example.COM", as the following false shows.
    proxy->removeDomain("example.com");
    EXPECT_FALSE(proxy->isMyUri(sipcore::Uri::parse("sip:bob@example.com")));
}

}  // namespace
}  // namespace proxytest
