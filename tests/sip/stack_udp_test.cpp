// The stack over UDP: server and client transactions, retransmissions and
// time-outs with a short T1, received/rport, CANCEL, 2xx/ACK, bad input; on
// a LAN, the address answers leave from and link-local peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "sip/core/response.h"
#include "sip/core/udp_transport.h"
#include "sip_peer.h"
#include "support/log_capture.h"
#include "support/net_namespace.h"
#include "support/sanitized.h"

#ifdef LINEGW_SANITIZED
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

using namespace sipcore;
using namespace siptest;

namespace {

class StackUdp : public ::testing::Test {
protected:
    void SetUp() override
    {
        rec.stack = &stack;
        stack.setT1(20);
        tp = stack.addTransport(TransportType::UDP, "127.0.0.1", 0);
        ASSERT_GT(tp, 0);
        addr = stack.localAddress(tp);
        stack.start();
    }
    Recorder rec;
    Stack stack{&rec};
    int tp = 0;
    sock_addr_t addr;
    UdpPeer peer;
};

}  // namespace

TEST_F(StackUdp, AnswersOptionsAndAbsorbsRetransmissions)
{
    rec.answer([](Stack& s, int tid, const Message& req) {
        s.sendResponse(tid, make_response(req, 200, {.reason = "", .to_tag = "", .server = "core-test", .copy_record_route = false}));
    });
    std::string req = options_text(peer.port(), "z9hG4bKo1");
    peer.send(req, addr);
    std::string r1 = peer.recv();
    ASSERT_EQ(status_of(r1), 200) << r1;
    EXPECT_NE(r1.find("Server: core-test"), std::string::npos);
    peer.send(req, addr);
    std::string r2 = peer.recv();
    EXPECT_EQ(status_of(r2), 200) << "the retransmission gets the last response again";
    report_t r;
    ASSERT_TRUE(rec.next("request", &r));
    EXPECT_EQ(r.msg.method(), "OPTIONS");
    EXPECT_EQ(r.from.addr.port(), peer.port());
    EXPECT_FALSE(rec.next("request", &r, 200)) << "retransmission reached the user";
}

TEST_F(StackUdp, ResponseFollowsReceivedAndRport)
{
    rec.answer([](Stack& s, int tid, const Message& req) { s.sendResponse(tid, make_response(req, 200)); });
    // sent-by names an address nobody listens on; received/rport bring it back
    peer.send(options_text(5999, "z9hG4bKrp", "192.0.2.55"), addr);
    std::string resp = peer.recv();
    ASSERT_EQ(status_of(resp), 200) << resp;
    Message m = Message::parse(resp);
    via_t v = m.via();
    EXPECT_EQ(v.received, "127.0.0.1");
    EXPECT_EQ(v.rport, peer.port());
}

TEST_F(StackUdp, InviteServerTrying2xxRetransmittedUntilAck)
{
    rec.answer([](Stack& s, int tid, const Message& req) {
        if (req.method() == "INVITE")
            s.sendResponse(tid, make_response(req, 200, {.reason = "", .to_tag = "uas1", .server = "", .copy_record_route = false}), true);
    });
    std::string invite = options_text(peer.port(), "z9hG4bKinv", "127.0.0.1", "UDP", "INVITE");
    peer.send(invite, addr);
    EXPECT_EQ(status_of(peer.recv()), 100);
    int oks = 0;
    for (int i = 0; i < 3; ++i)
        oks += status_of(peer.recv()) == 200;
    EXPECT_EQ(oks, 3) << "2xx is re-sent while no ACK comes";
    std::string ack = options_text(peer.port(), "z9hG4bKack", "127.0.0.1", "UDP", "ACK");
    ack.replace(ack.find("To: <sip:stack@127.0.0.1>"), 25, "To: <sip:stack@127.0.0.1>;tag=uas1");
    ack.replace(ack.find("Call-ID: z9hG4bKack@peer"), 24, "Call-ID: z9hG4bKinv@peer");
    peer.send(ack, addr);
    report_t r;
    ASSERT_TRUE(rec.next("ack", &r));
    EXPECT_EQ(r.msg.method(), "ACK");
    // drain what was in flight, then silence
    while (!peer.recv(200).empty()) {
    }
    EXPECT_EQ(peer.recv(300), "") << "2xx still re-sent after the ACK";
    EXPECT_EQ(rec.count("ack-timeout"), 0u);
}

TEST_F(StackUdp, LostAckGivesUp)
{
    rec.answer([](Stack& s, int tid, const Message& req) {
        s.sendResponse(tid, make_response(req, 200), true);
    });
    peer.send(options_text(peer.port(), "z9hG4bKnoack", "127.0.0.1", "UDP", "INVITE"), addr);
    report_t r;
    ASSERT_TRUE(rec.next("ack-timeout", &r, 5000)) << "64*T1 with T1 20 ms";
    EXPECT_EQ(r.code, 200);
}

TEST_F(StackUdp, CancelMatchesItsInviteElse481)
{
    peer.send(options_text(peer.port(), "z9hG4bKc1", "127.0.0.1", "UDP", "INVITE"), addr);
    report_t inv;
    ASSERT_TRUE(rec.next("request", &inv));
    EXPECT_EQ(status_of(peer.recv()), 100);
    peer.send(options_text(peer.port(), "z9hG4bKc1", "127.0.0.1", "UDP", "CANCEL"), addr);
    report_t cancel;
    ASSERT_TRUE(rec.next("request", &cancel));
    EXPECT_EQ(cancel.msg.method(), "CANCEL");
    EXPECT_EQ(cancel.code, inv.tid);
    EXPECT_EQ(stack.sendResponse(cancel.tid, make_response(cancel.msg, 200)), 0);
    EXPECT_EQ(status_of(peer.recv()), 200);
    EXPECT_EQ(stack.sendResponse(inv.tid, make_response(inv.msg, 487)), 0);
    EXPECT_EQ(status_of(peer.recv()), 487);
    EXPECT_EQ(stack.sendResponse(inv.tid, make_response(inv.msg, 200)), -3) << "second final answer";
    EXPECT_EQ(stack.sendResponse(99999, make_response(inv.msg, 200)), -6);

    peer.send(options_text(peer.port(), "z9hG4bKnomatch", "127.0.0.1", "UDP", "CANCEL"), addr);
    int got = 0;
    for (int i = 0; i < 20 && got != 481; ++i)
        got = status_of(peer.recv());  // 487 is re-sent meanwhile: no ACK here
    EXPECT_EQ(got, 481);
    // an unmatched CANCEL whose 481 cannot go (its Via names TCP, which this
    // stack lacks) is not reported: the user never had its id
    peer.send(options_text(peer.port(), "z9hG4bKnomatch2", "127.0.0.1", "TCP", "CANCEL"), addr);
    report_t r;
    EXPECT_FALSE(rec.next("error", &r, 300)) << r.tid;
    while (rec.next("terminated", &r, 100))
        EXPECT_TRUE(r.tid == inv.tid || r.tid == cancel.tid) << r.tid;
    EXPECT_FALSE(rec.next("request", &r, 0));
}

TEST_F(StackUdp, ClientNonInviteRetransmitsThenTimesOut)
{
    Message req = Message::parse(options_text(peer.port(), "unused"));
    req.popVia();
    req.setRequestUri(Uri::parse("sip:peer@127.0.0.1:" + std::to_string(peer.port())));
    int tid = stack.sendRequest(std::move(req));
    ASSERT_GT(tid, 0);
    std::string first = peer.recv();
    ASSERT_FALSE(first.empty());
    Message m = Message::parse(first);
    EXPECT_EQ(m.via().protocol, "UDP");
    EXPECT_EQ(m.via().port, addr.port());
    EXPECT_EQ(m.via().branch.rfind("z9hG4bK", 0), 0u);
    EXPECT_TRUE(m.via().has_rport);
    int copies = 0;
    while (!peer.recv(300).empty())
        ++copies;
    EXPECT_GE(copies, 3) << "Timer E re-sends";
    report_t r;
    ASSERT_TRUE(rec.next("timeout", &r, 5000));
    EXPECT_EQ(r.tid, tid);
    ASSERT_TRUE(rec.next("terminated", &r, 3000));
    EXPECT_EQ(r.tid, tid);
}

TEST_F(StackUdp, ClientInviteFinalAckAndStray2xx)
{
    stack.setT1(2000);  // no Timer A copies while the peer answers
    auto invite_to_peer = [&](const char* call) {
        Message req = Message::parse(options_text(peer.port(), call, "127.0.0.1", "UDP", "INVITE"));
        req.popVia();
        req.setRequestUri(Uri::parse("sip:peer@127.0.0.1:" + std::to_string(peer.port())));
        return stack.sendRequest(std::move(req));
    };
    // 486: the stack acknowledges it itself, the user sees the response
    int tid = invite_to_peer("call-busy");
    ASSERT_GT(tid, 0);
    Message inv = Message::parse(peer.recv());
    ASSERT_TRUE(inv);
    std::string busy = make_response(inv, 486).toString();
    peer.send(busy, addr);
    Message ack = Message::parse(peer.recv());
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack.method(), "ACK");
    EXPECT_EQ(ack.topBranch(), inv.topBranch());
    report_t r;
    ASSERT_TRUE(rec.next("response", &r));
    EXPECT_EQ(r.code, 486);
    EXPECT_EQ(r.tid, tid);
    peer.send(busy, addr);  // retransmitted final: ACK again, user not told
    EXPECT_EQ(Message::parse(peer.recv()).method(), "ACK");
    EXPECT_FALSE(rec.next("response", &r, 200));

    // 200: the user gets it; a retransmission arrives as a stray response
    int tid2 = invite_to_peer("call-ok");
    Message inv2 = Message::parse(peer.recv());
    ASSERT_TRUE(inv2);
    std::string ok = make_response(inv2, 200).toString();
    peer.send(ok, addr);
    ASSERT_TRUE(rec.next("response", &r));
    EXPECT_EQ(r.tid, tid2);
    EXPECT_EQ(r.code, 200);
    ASSERT_TRUE(rec.next("terminated", &r));
    peer.send(ok, addr);
    ASSERT_TRUE(rec.next("stray", &r));
    EXPECT_EQ(r.code, 200);
    // the user's ACK goes out statelessly
    Message ack2 = Message::parse(options_text(peer.port(), "x", "127.0.0.1", "UDP", "ACK"));
    ack2.popVia();
    ack2.setRequestUri(Uri::parse("sip:peer@127.0.0.1:" + std::to_string(peer.port())));
    EXPECT_EQ(stack.sendStateless(std::move(ack2)), 0);
    EXPECT_EQ(Message::parse(peer.recv()).method(), "ACK");
}

// The ACK of a non-2xx goes where the INVITE went, in its transaction: the
// INVITE's Request-URI, top Via, Routes and credentials, the response's To
// with its tag; nothing else of the INVITE.
TEST_F(StackUdp, ClientInviteAckOfNon2xxCarriesTheInvitesRoutingAndCredentials)
{
    stack.setT1(2000);
    Message req = Message::parse(options_text(peer.port(), "call-ack", "127.0.0.1", "UDP", "INVITE"));
    req.popVia();
    std::string target = "sip:peer@127.0.0.1:" + std::to_string(peer.port());
    req.setRequestUri(Uri::parse(target));
    req.addHeader("Route", "<sip:127.0.0.1:" + std::to_string(peer.port()) + ";lr>");
    req.addHeader("Route", "<sip:second.invalid;lr>");
    req.addHeader("Proxy-Authorization", "Digest username=\"a\", realm=\"r\"");
    req.addHeader("Contact", "<sip:me@127.0.0.1>");
    req.addHeader("Record-Route", "<sip:rr.invalid;lr>");
    ASSERT_GT(stack.sendRequest(std::move(req)), 0);
    Message inv = Message::parse(peer.recv());
    ASSERT_TRUE(inv);
    peer.send(make_response(inv, 603, {.reason = "", .to_tag = "t603", .server = "", .copy_record_route = false}).toString(),
              addr);
    Message ack = Message::parse(peer.recv());
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack.method(), "ACK");
    EXPECT_EQ(ack.requestUri().toString(), target);
    EXPECT_EQ(ack.viaCount(), 1u);
    EXPECT_EQ(ack.topBranch(), inv.topBranch());
    EXPECT_EQ(ack.toTag(), "t603");
    EXPECT_EQ(ack.cseq(), inv.cseq());
    EXPECT_EQ(ack.header("CSeq"), std::to_string(inv.cseq()) + " ACK");
    EXPECT_EQ(ack.header("Call-ID"), inv.header("Call-ID"));
    EXPECT_EQ(ack.headers("Route"), inv.headers("Route"));
    EXPECT_EQ(ack.header("Proxy-Authorization"), inv.header("Proxy-Authorization"));
    EXPECT_EQ(ack.header("Contact"), "");
    EXPECT_EQ(ack.header("Record-Route"), "");
    // a request like any other: the hop count its INVITE had
    EXPECT_EQ(ack.header("Max-Forwards"), inv.header("Max-Forwards"));
    EXPECT_NE(ack.header("Max-Forwards"), "");
}

namespace {

// An OPTIONS with one piece of text replaced.
std::string with(int port, const std::string& branch, const std::string& from, const std::string& to)
{
    std::string text = options_text(port, branch);
    return text.replace(text.find(from), from.size(), to);
}

}  // namespace

// What the grammar refuses is answered 400 when its Via, From tag, Call-ID
// and CSeq read, whatever else is wrong with it, and dropped otherwise; what
// it takes reaches the user (here answered 200), however osip would print it.
TEST_F(StackUdp, MalformedInputDroppedOrRefused)
{
    rec.answer([](Stack& s, int tid, const Message& req) { s.sendResponse(tid, make_response(req, 200)); });
    auto options = [this](const std::string& branch) { return options_text(peer.port(), branch); };
    struct {
        const char* name;
        std::string text;
        int expect;  // status answered, 0 = dropped
    } cases[] = {
        {"garbage", "\x01\x02 hello\r\n\r\n", 0},
        {"truncated", "OPTIONS sip:a@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1", 0},
        {"body shorter than Content-Length",
         options("z9hG4bKcl").replace(options("z9hG4bKcl").find("Content-Length: 0"), 17, "Content-Length: 50"), 400},
        {"CSeq method differs",
         options("z9hG4bKcs").replace(options("z9hG4bKcs").find("CSeq: 1 OPTIONS"), 15, "CSeq: 1 INVITE"), 400},
        {"CSeq 0", options("z9hG4bKc0").replace(options("z9hG4bKc0").find("CSeq: 1 OPTIONS"), 15, "CSeq: 0 OPTIONS"),
         200},
        {"CSeq that does not read",
         options("z9hG4bKcx").replace(options("z9hG4bKcx").find("CSeq: 1 OPTIONS"), 15, "CSeq: 1x OPTIONS"), 0},
        {"no Call-ID", options("z9hG4bKci").erase(options("z9hG4bKci").find("Call-ID"), 27), 0},
        // RFC 2543's requests had none
        {"no From tag", with(peer.port(), "z9hG4bKft", ";tag=", ";xtag="), 200},
        // answered all the same: its Via, Call-ID and CSeq read
        {"no From tag, and a bad To", with(peer.port(), "z9hG4bKf2", ";tag=p1\r\nTo: <sip:stack", ";xtag=p1\r\nTo: <sip:st%ck"),
         400},
        {"stray response with bad length", "SIP/2.0 200 OK\r\nContent-Length: 99\r\n\r\nx", 0},
        // escapes: %00 is one (osip reads it as the end of the user), a %
        // without two hex digits is none
        {"%00 in the Request-URI", with(peer.port(), "z9hG4bKe1", "sip:stack@", "sip:stack%00x@"), 200},
        {"%00 in From", with(peer.port(), "z9hG4bKe2", "From: <sip:peer", "From: <sip:peer%00x"), 200},
        {"bare % in To", with(peer.port(), "z9hG4bKe3", "To: <sip:stack", "To: <sip:st%ck"), 400},
        {"% in a Contact of an OPTIONS, which the stack does not read",
         with(peer.port(), "z9hG4bKe4", "Content-Length", "m: <sip:peer@127.0.0.1;x=%4>\r\nContent-Length"), 200},
        {"bare % on a folded Route line",
         with(peer.port(), "z9hG4bKe5", "Content-Length", "Route: <sip:a@h;lr>,\r\n <sip:b%@h;lr>\r\nContent-Length"),
         400},
        // ports are numbers 1..65535, not whatever atoi makes of them
        {"Request-URI port past 65535", with(peer.port(), "z9hG4bKp1", "sip:stack@127.0.0.1", "sip:stack@127.0.0.1:70000"),
         400},
        {"Request-URI port 5x", with(peer.port(), "z9hG4bKp2", "sip:stack@127.0.0.1", "sip:stack@127.0.0.1:5x"), 400},
        {"rport past 65535",
         with(peer.port(), "z9hG4bKp3", "Content-Length", "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKx;rport=70000\r\nContent-Length"),
         400},
        {"blank port in From", with(peer.port(), "z9hG4bKb1", "From: <sip:peer@127.0.0.1>", "From: <sip:peer@127.0.0.1: >"),
         400},
        {"blank port in To", with(peer.port(), "z9hG4bKb2", "To: <sip:stack@127.0.0.1>", "To: <sip:stack@127.0.0.1:\t>"),
         400},
        {"blank port in Record-Route",
         with(peer.port(), "z9hG4bKb5", "Content-Length", "Record-Route: <sip:p@10.0.0.1: ;lr>\r\nContent-Length"), 400},
        {"blank port in a Via",
         with(peer.port(), "z9hG4bKb7", "Content-Length", "Via: SIP/2.0/UDP 10.0.0.1: ;branch=z9hG4bKx\r\nContent-Length"),
         400},
        {"blank Via parameter",
         with(peer.port(), "z9hG4bKb8", "Content-Length",
              "Via: SIP/2.0/UDP 10.0.0.1;received= ;branch=z9hG4bKx\r\nContent-Length"),
         400},
        {"blank host in a Via below the top one",
         with(peer.port(), "z9hG4bKb9", "Content-Length", "Via: SIP/2.0/UDP  ;branch=z9hG4bKx\r\nContent-Length"), 400},
        {"blank host in the top Via", "OPTIONS sip:stack@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP  ;branch=z9hG4bKx\r\n" +
                                          options("z9hG4bKbt").substr(options("z9hG4bKbt").find("Max-Forwards")),
         0},
        // hosts that are not hosts
        {"bad host in the Request-URI", with(peer.port(), "z9hG4bKh1", "sip:stack@127.0.0.1", "sip:[x]]@[[]]]"), 400},
        {"bad host in From", with(peer.port(), "z9hG4bKh2", "From: <sip:peer@127.0.0.1>", "From: <sip:peer@a_b>"), 400},
        {"bad host in To", with(peer.port(), "z9hG4bKh3", "To: <sip:stack@127.0.0.1>", "To: <sip:stack@\xff>"), 400},
        {"bad host in Route",
         with(peer.port(), "z9hG4bKh5", "Content-Length", "Route: <sip:10.0.0.1;lr>, <sip:-x.com;lr>\r\nContent-Length"),
         400},
        {"bad host in Record-Route",
         with(peer.port(), "z9hG4bKh6", "Content-Length", "Record-Route: <sip:[[]]];lr>\r\nContent-Length"), 400},
        {"media type parameter without a value",
         with(peer.port(), "z9hG4bKm1", "Content-Length", "Content-Type: application/sdp;x\r\nContent-Length"), 400},
        {"To of another scheme holding '>'", with(peer.port(), "z9hG4bKm2", "To: <sip:stack@127.0.0.1>", "To: si:lm>"),
         400},
        {"unbalanced quote in From", with(peer.port(), "z9hG4bKq1", "From: <sip", "From: \"Peer <sip"), 400},
        {"control character in a display name", with(peer.port(), "z9hG4bKq2", "From: <sip", "From: Pe\x01er <sip"), 400},
        {"NUL in a header", with(peer.port(), "z9hG4bKq3", "Content-Length", std::string("Subject: a\0b\r\nContent-Length", 28)),
         400},
        {"bare CR in a header", with(peer.port(), "z9hG4bKq4", "Content-Length", "Subject: a\rb\r\nContent-Length"), 400},
        {"branch holding '='", with(peer.port(), "z9hG4bKq5", ";branch=z9hG4bKq5", ";branch=z9hG4bKq5-a=b"), 400},
    };
    for (const auto& c : cases) {
        peer.send(c.text, addr);
        std::string got = peer.recv(c.expect ? 2000 : 150);
        // the status line alone: an answer repeats what the request wrote,
        // which osip may not read
        int code = got.size() > 12 && got.rfind("SIP/2.0 ", 0) == 0 ? atoi(got.c_str() + 8) : 0;
        EXPECT_EQ(code, c.expect) << c.name << "\n" << got;
        if (c.expect == 400) {
            EXPECT_EQ(got.find("SIP/2.0 400 Bad Request - "), 0u) << got;
            // as the request wrote them
            for (const char* name : {"\r\nFrom: ", "\r\nCall-ID: ", "\r\nCSeq: "}) {
                size_t at = c.text.find(name);
                std::string line = c.text.substr(at, c.text.find("\r\n", at + 2) + 2 - at);
                EXPECT_NE(got.find(line), std::string::npos) << c.name << ": " << line << "\n" << got;
            }
        }
    }
}

// A flood of bad datagrams gives a few lines a second, and then the count of
// the others.
TEST(StackFlood, RefusedInputIsLoggedAtABoundedRate)
{
    std::atomic<int64_t> now{1000000};
    stack_config_t cfg;
    cfg.clock_ms = [&now] { return now.load(); };
    Recorder rec;
    Stack stack(&rec, cfg);
    rec.stack = &stack;
    int tp = stack.addTransport(TransportType::UDP, "127.0.0.1", 0);
    ASSERT_GT(tp, 0);
    sock_addr_t addr = stack.localAddress(tp);
    LogCapture log;
    stack.start();
    rec.answer([](Stack& s, int tid, const Message& req) { s.sendResponse(tid, make_response(req, 200)); });
    UdpPeer peer;
    // answered with 400: its Max-Forwards is no number
    std::string bad = options_text(peer.port(), "z9hG4bKf");
    bad.replace(bad.find("Max-Forwards: 70"), 16, "Max-Forwards: 7x");
    // answered (200, or 503 while the flood's delay still counts) once all
    // before it were read
    auto served = [&](const std::string& branch) {
        peer.send(options_text(peer.port(), branch), addr);
        for (std::string got; !(got = peer.recv()).empty();)
            if (status_of(got) >= 200 && got.find(branch) != std::string::npos)
                return true;
        return false;
    };
    // in rounds the socket's buffer holds
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 20; ++i) {
            peer.send("x\r\n", addr);
            peer.send(bad, addr);
        }
        ASSERT_TRUE(served("z9hG4bKround" + std::to_string(round)));
    }
    EXPECT_EQ(log.count("SIP stack: dropped 3 bytes"), 5u);
    EXPECT_EQ(log.count("SIP stack: malformed request"), 5u);
    // a second later the stack's housekeeping tells how many it left out
    now += 1000;
    ASSERT_TRUE(served("z9hG4bKafter"));
    for (int i = 0; i < 300 && log.count("more not logged") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(log.count("SIP stack: unparsable messages: 195 more not logged"), 1u);
    EXPECT_EQ(log.count("SIP stack: malformed messages: 195 more not logged"), 1u);
    stack.stop();
}

TEST_F(StackUdp, SendErrorsReachTheTransaction)
{
    // no IPv6 transport: the transaction learns it cannot be sent
    Message req = Message::parse(options_text(peer.port(), "x"));
    req.popVia();
    req.setRequestUri(Uri::parse("sip:peer@[::1]:5099"));
    int tid = stack.sendRequest(std::move(req));
    ASSERT_GT(tid, 0);
    report_t r;
    ASSERT_TRUE(rec.next("error", &r));
    EXPECT_EQ(r.tid, tid);
    ASSERT_TRUE(rec.next("terminated", &r));
    EXPECT_EQ(r.tid, tid);
    // a Route port past 65535 is no port: atoi and a 16-bit cut made it this peer's
    req = Message::parse(options_text(peer.port(), "x"));
    req.popVia();
    req.addHeader("Route", "<sip:127.0.0.1:" + std::to_string(peer.port() + 65536) + ";lr>");
    tid = stack.sendRequest(std::move(req));
    ASSERT_GT(tid, 0);
    ASSERT_TRUE(rec.next("error", &r));
    EXPECT_EQ(r.tid, tid);
    EXPECT_EQ(peer.recv(150), "");
    EXPECT_EQ(stack.sendRequest(Message()), -2);
    EXPECT_LT(stack.addTransport(TransportType::UDP, "127.0.0.1", addr.port()), 0) << "port in use";
    EXPECT_LT(stack.addTransport(TransportType::UDP, "not-an-ip", 5060), 0);
    EXPECT_EQ(stack.setReceiveBuffer(tp, 256 * 1024), 0);
    EXPECT_EQ(stack.setReceiveBuffer(tp, -1), -EINVAL);
    EXPECT_EQ(stack.setReceiveBuffer(999, 65536), -6);
}

// What the user sends while a received datagram is handled leaves with the
// batch's other sends in one call; a send the kernel refuses still fails its
// own transaction, and the rest of the batch goes out.
TEST_F(StackUdp, SendRefusedInABatchFailsItsTransactionOnly)
{
    stack.setT1(4000);  // no resend to fail in its place
    std::atomic<int> sent_tid{0};
    rec.answer([&sent_tid](Stack& s, int tid, const Message& req) {
        s.sendResponse(tid, make_response(req, 200));
        Message out = Message::parse(options_text(5099, "z9hG4bKout"));
        out.popVia();
        // no SO_BROADCAST: the kernel refuses it, nothing leaves
        out.setRequestUri(Uri::parse("sip:peer@255.255.255.255:5099"));
        sent_tid = s.sendRequest(std::move(out));
    });
    peer.send(options_text(peer.port(), "z9hG4bKin"), addr);
    EXPECT_EQ(status_of(peer.recv()), 200);
    report_t r;
    ASSERT_TRUE(rec.next("error", &r));
    EXPECT_GT(sent_tid.load(), 0);
    EXPECT_EQ(r.tid, sent_tid.load());
}

TEST_F(StackUdp, InviteServerErrorResentUntilAckThenAbsorbed)
{
    rec.answer([](Stack& s, int tid, const Message& req) {
        if (req.method() == "INVITE")
            s.sendResponse(tid, make_response(req, 486));
    });
    std::string invite = options_text(peer.port(), "z9hG4bKbusy", "127.0.0.1", "UDP", "INVITE");
    peer.send(invite, addr);
    EXPECT_EQ(status_of(peer.recv()), 100);
    std::string busy = peer.recv();
    ASSERT_EQ(status_of(busy), 486);
    EXPECT_EQ(status_of(peer.recv()), 486) << "Timer G re-sends the final response";
    // the ACK of a non-2xx shares the INVITE's branch and ends it inside the transaction
    std::string ack = options_text(peer.port(), "z9hG4bKbusy", "127.0.0.1", "UDP", "ACK");
    ack.replace(ack.find("To: <sip:stack@127.0.0.1>"), 25, "To: " + Message::parse(busy).header("To"));
    ack.replace(ack.find("Call-ID: z9hG4bKbusy@peer"), 25, "Call-ID: z9hG4bKbusy@peer");
    peer.send(ack, addr);
    while (!peer.recv(150).empty()) {
    }
    EXPECT_EQ(peer.recv(300), "");
    report_t r;
    EXPECT_FALSE(rec.next("ack", &r, 100)) << "that ACK is not the user's";
}

TEST_F(StackUdp, ClientInviteTimerB)
{
    Message req = Message::parse(options_text(peer.port(), "tb", "127.0.0.1", "UDP", "INVITE"));
    req.popVia();
    req.setRequestUri(Uri::parse("sip:peer@127.0.0.1:" + std::to_string(peer.port())));
    int tid = stack.sendRequest(std::move(req));
    ASSERT_GT(tid, 0);
    int copies = 0;
    while (!peer.recv(400).empty())
        ++copies;
    EXPECT_GE(copies, 5) << "Timer A re-sends, doubling";
    report_t r;
    ASSERT_TRUE(rec.next("timeout", &r, 5000));
    EXPECT_EQ(r.tid, tid);
}

TEST_F(StackUdp, CompletedNonInviteEndsAtOnceAndItsResponseAnswersRetransmissions)
{
    rec.answer([](Stack& s, int tid, const Message& req) { s.sendResponse(tid, make_response(req, 200)); });
    std::string req = options_text(peer.port(), "z9hG4bKdone");
    peer.send(req, addr);
    std::string first = peer.recv();
    ASSERT_EQ(status_of(first), 200);
    report_t r;
    ASSERT_TRUE(rec.next("request", &r));
    ASSERT_TRUE(rec.next("terminated", &r, 300)) << "the transaction is not kept until Timer J";
    peer.send(req, addr);
    EXPECT_EQ(peer.recv(), first) << "the retransmission gets the same response";
    EXPECT_FALSE(rec.next("request", &r, 100));
    // Timer J (64*T1 = 1.28 s) later the same request is new again.
    usleep(1500 * 1000);
    peer.send(req, addr);
    EXPECT_EQ(status_of(peer.recv()), 200);
    EXPECT_TRUE(rec.next("request", &r));
}

TEST_F(StackUdp, CompletedClientNonInviteEndsAtOnceAndAbsorbsItsResponse)
{
    Message req = Message::parse(options_text(peer.port(), "unused"));
    req.popVia();
    req.setRequestUri(Uri::parse("sip:peer@127.0.0.1:" + std::to_string(peer.port())));
    int tid = stack.sendRequest(std::move(req));
    ASSERT_GT(tid, 0);
    Message sent = Message::parse(peer.recv());
    ASSERT_TRUE(sent);
    std::string ok = make_response(sent, 200).toString();
    peer.send(ok, addr);
    report_t r;
    ASSERT_TRUE(rec.next("response", &r));
    EXPECT_EQ(r.tid, tid);
    // Ended well before Timer K (5 s), yet a retransmitted answer is still
    // this transaction's, not a stray one.
    ASSERT_TRUE(rec.next("terminated", &r, 500));
    EXPECT_EQ(r.tid, tid);
    peer.send(ok, addr);
    EXPECT_FALSE(rec.next("stray", &r, 200));
    EXPECT_FALSE(rec.next("response", &r, 10));
}

// A stack on UDP that answers every request 200 and keeps its completed
// server transactions for linger_ms.
struct LingerRig {
    explicit LingerRig(int64_t linger_ms) : stack(&rec, config(linger_ms))
    {
        rec.stack = &stack;
        int tp = stack.addTransport(TransportType::UDP, "127.0.0.1", 0);
        EXPECT_GT(tp, 0);
        addr = stack.localAddress(tp);
        stack.start();
        rec.answer([](Stack& s, int tid, const Message& req) { s.sendResponse(tid, make_response(req, 200)); });
    }
    static stack_config_t config(int64_t linger_ms)
    {
        stack_config_t cfg;
        cfg.completed_linger_ms = linger_ms;
        return cfg;
    }
    Recorder rec;
    Stack stack;
    sock_addr_t addr;
    UdpPeer peer;
};

TEST(StackLinger, CompletedServerTransactionAnswersRetransmissionsForTheLingerOnly)
{
    LingerRig rig(300);
    Recorder& rec = rig.rec;
    UdpPeer& peer = rig.peer;
    const sock_addr_t& addr = rig.addr;
    std::string req = options_text(peer.port(), "z9hG4bKlinger");
    peer.send(req, addr);
    std::string first = peer.recv();
    ASSERT_EQ(status_of(first), 200);
    report_t r;
    ASSERT_TRUE(rec.next("request", &r));
    peer.send(req, addr);
    EXPECT_EQ(peer.recv(), first) << "within the linger: the same response, the user not asked";
    EXPECT_FALSE(rec.next("request", &r, 50));
    usleep(600 * 1000);  // past the linger, well before Timer J (32 s)
    peer.send(req, addr);
    EXPECT_EQ(status_of(peer.recv()), 200);
    EXPECT_TRUE(rec.next("request", &r)) << "after the linger the request is new again";
}

// Completed transactions of one method keep their responses as differences
// from one another: each retransmission still gets its own response, byte for
// byte, whatever the order.
TEST(StackLinger, EachRetransmissionGetsItsOwnResponseAgain)
{
    LingerRig rig(5000);
    Recorder& rec = rig.rec;
    UdpPeer& peer = rig.peer;
    const sock_addr_t& addr = rig.addr;
    std::vector<std::string> reqs, firsts;
    for (const char* branch : {"z9hG4bK-1", "z9hG4bK-22", "z9hG4bK-3", "z9hG4bK-4444444", "z9hG4bKx", "z9hG4bK-6"}) {
        reqs.push_back(options_text(peer.port(), branch));
        peer.send(reqs.back(), addr);
        firsts.push_back(peer.recv());
        ASSERT_EQ(status_of(firsts.back()), 200) << branch;
        report_t r;
        ASSERT_TRUE(rec.next("request", &r)) << branch;
    }
    usleep(50 * 1000);  // all completed
    for (size_t i = reqs.size(); i-- > 0;) {
        peer.send(reqs[i], addr);
        EXPECT_EQ(peer.recv(), firsts[i]) << i;
    }
    report_t r;
    EXPECT_FALSE(rec.next("request", &r, 50)) << "a retransmission reached the user";
}

// Every answered call cancels a Timer C of minutes: the cancelled ones are
// dropped from the stack's queue long before their time, and the live ones
// among them still fire, in order.
TEST(StackTimers, LiveTimersFireInOrderAmongThousandsCancelled)
{
    std::atomic<int64_t> now{1000000};
    stack_config_t cfg;
    cfg.clock_ms = [&now] { return now.load(); };
    Recorder rec;
    Stack stack(&rec, cfg);
    rec.stack = &stack;
    stack.start();
    std::mutex lock;
    std::vector<int> fired;  // guarded by lock
    std::vector<int> ids, expected;
    for (int i = 0; i < 10000; ++i)
        ids.push_back(stack.startTimer(180000 + (i * 7919) % 10000, [&, i] {
            std::lock_guard<std::mutex> g(lock);
            fired.push_back(i);
        }));
    for (int i = 0; i < 10000; ++i)
        if (i % 1000 != 7)
            stack.cancelTimer(ids[i]);
        else
            expected.push_back(i);
    std::sort(expected.begin(), expected.end(), [](int a, int b) { return (a * 7919) % 10000 < (b * 7919) % 10000; });
    now += 1000;  // the housekeeping's turn
    stack.call([] { return 0; });
    now += 200000;
    for (int i = 0; i < 300; ++i) {
        stack.call([] { return 0; });  // wakes the loop on the new time
        std::lock_guard<std::mutex> g(lock);
        if (fired.size() >= expected.size())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stack.stop();
    EXPECT_EQ(fired, expected);
}

// Branches without the magic cookie: matched by Request-URI, Call-ID, CSeq,
// From tag and top Via, for retransmissions, CANCEL and the ACK of an error.
TEST_F(StackUdp, OldStyleBranchesMatchTheirTransaction)
{
    rec.answer([](Stack& s, int tid, const Message& req) {
        if (req.method() != "INVITE")
            s.sendResponse(tid, make_response(req, 200));
    });
    for (std::string branch : {"old1", ""}) {
        SCOPED_TRACE("branch \"" + branch + "\"");
        std::string options = options_text(peer.port(), branch + "o");
        if (branch.empty())
            options.replace(options.find(";branch=o"), 9, "");
        peer.send(options, addr);
        EXPECT_EQ(status_of(peer.recv()), 200);
        peer.send(options, addr);
        EXPECT_EQ(status_of(peer.recv()), 200);
        report_t r;
        ASSERT_TRUE(rec.next("request", &r));
        EXPECT_FALSE(rec.next("request", &r, 100)) << "the retransmission reached the user";

        std::string invite = options_text(peer.port(), branch + "i", "127.0.0.1", "UDP", "INVITE");
        std::string cancel = options_text(peer.port(), branch + "i", "127.0.0.1", "UDP", "CANCEL");
        if (branch.empty()) {
            invite.replace(invite.find(";branch=i"), 9, "");
            cancel.replace(cancel.find(";branch=i"), 9, "");
        }
        peer.send(invite, addr);
        report_t inv;
        ASSERT_TRUE(rec.next("request", &inv));
        EXPECT_EQ(status_of(peer.recv()), 100);
        peer.send(invite, addr);
        EXPECT_EQ(status_of(peer.recv()), 100) << "the retransmitted INVITE gets the last response";
        peer.send(cancel, addr);
        report_t c;
        ASSERT_TRUE(rec.next("request", &c));
        EXPECT_EQ(c.msg.method(), "CANCEL");
        EXPECT_EQ(c.code, inv.tid) << "the CANCEL found its INVITE";
        EXPECT_EQ(status_of(peer.recv()), 200);
        ASSERT_EQ(stack.sendResponse(inv.tid, make_response(inv.msg, 487)), 0);
        std::string final = peer.recv();
        ASSERT_EQ(status_of(final), 487);
        std::string ack = options_text(peer.port(), branch + "i", "127.0.0.1", "UDP", "ACK");
        if (branch.empty())
            ack.replace(ack.find(";branch=i"), 9, "");
        ack.replace(ack.find("To: <sip:stack@127.0.0.1>"), 25, "To: " + Message::parse(final).header("To"));
        peer.send(ack, addr);
        while (!peer.recv(150).empty()) {
        }
        EXPECT_FALSE(rec.next("ack", &r, 100)) << "the ACK of the 487 is the transaction's";
    }
}

namespace {

// Answers REGISTER without a transaction; the rest as Recorder does.
class StatelessRegistrar : public Recorder {
public:
    int taken = 0;
    bool onStatelessRequest(Message& request, const request_info_t& info) override
    {
        if (request.method() != "REGISTER")
            return false;
        ++taken;
        Message r = make_response(request, 200);
        r.addHeader("Contact", request.header("Contact") + ";expires=60");
        EXPECT_EQ(stack->sendStatelessResponse(std::move(r), info.from), 0);
        return true;
    }
};

}  // namespace

TEST(StackStateless, RequestTakenByTheUserMakesNoTransaction)
{
    StatelessRegistrar user;
    Stack stack(&user);
    user.stack = &stack;
    int tp = stack.addTransport(TransportType::UDP, "127.0.0.1", 0);
    ASSERT_GT(tp, 0);
    sock_addr_t addr = stack.localAddress(tp);
    UdpPeer peer;
    std::string reg = options_text(peer.port(), "z9hG4bKreg", "127.0.0.1", "UDP", "REGISTER");
    reg.insert(reg.find("Content-Length"), "Contact: <sip:peer@127.0.0.1>\r\n");
    for (int i = 0; i < 2; ++i) {
        peer.send(reg, addr);
        for (int n = 0; n < 50 && user.taken == i; ++n)
            stack.runOnce(20);
        std::string resp = peer.recv();
        ASSERT_EQ(status_of(resp), 200) << resp;
        Message m = Message::parse(resp);
        EXPECT_EQ(m.via().rport, peer.port());
        EXPECT_NE(m.header("Contact").find("expires=60"), std::string::npos);
    }
    EXPECT_EQ(user.taken, 2) << "a retransmission is the user's again";
    EXPECT_EQ(user.count("request") + user.count("terminated"), 0u) << "no transaction";
    EXPECT_EQ(stack.sendStatelessResponse(Message::parse(reg), {}), -2) << "a request is no answer";
}

// Datagrams that waited past the limit in the socket: new requests get 503
// with Retry-After; retransmissions of accepted ones and requests within a
// dialog still go through.
TEST(StackUdpBatch, EveryDatagramOfABatchGetsItsOwnAnswer)
{
    Recorder user;
    Stack stack(&user);
    user.stack = &stack;
    user.answer([](Stack& s, int tid, const Message& req) { s.sendResponse(tid, make_response(req, 200)); });
    int tp = stack.addTransport(TransportType::UDP, "127.0.0.1", 0);
    ASSERT_GT(tp, 0);
    UdpPeer peer;
    // Long branches first, then short ones: the second batch's answers reuse
    // the first one's buffers.
    for (const std::string pad : {"longer-branch-to-fill-the-buffer", ""}) {
        std::set<std::string> sent, answered;
        for (int i = 0; i < 40; ++i) {
            std::string branch = "z9hG4bKbatch" + pad + std::to_string(i);
            peer.send(options_text(peer.port(), branch), stack.localAddress(tp));
            sent.insert(branch);
        }
        stack.runOnce(0);
        for (std::string r; !(r = peer.recv(300)).empty();) {
            EXPECT_EQ(status_of(r), 200) << r;
            EXPECT_TRUE(answered.insert(Message::parse(r).via().branch).second) << "answered twice: " << r;
        }
        EXPECT_EQ(answered, sent);
    }
}

namespace {

// Bytes the heap holds for the program: the sanitizers' malloc counts its own.
size_t heap_in_use()
{
#ifdef LINEGW_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

class QuietHost : public TransportHost {
public:
    void watch(int, short, std::function<void(short)>) override {}
    void unwatch(int) override {}
    void received(const char*, size_t, const peer_t&) override {}
    void connectionFailed(int, int) override {}
    int64_t nowMs() override { return 0; }
};

}  // namespace

// The sends a batch held wait in buffers the next batch reuses; a burst's
// many do not stay once a smaller batch has left.
TEST(StackUdpBatch, BurstLeavesNoSendBuffersBehind)
{
    QuietHost host;
    int error = 0;
    std::unique_ptr<UdpTransport> tp = UdpTransport::open(&host, "127.0.0.1", 0, &error);
    ASSERT_TRUE(tp) << error;
    UdpPeer peer;
    const std::string text(8000, 'x');
    auto batch = [&](int sends) {
        tp->holdSends();
        for (int i = 0; i < sends; ++i)
            ASSERT_EQ(tp->send(text, peer.addr, {}, 0, nullptr), 0);
        tp->releaseSends();
    };
    batch(2);
    size_t before = heap_in_use();
    batch(300);
    batch(2);
    EXPECT_LT(heap_in_use(), before + 64 * 1024);
}

// Datagrams of every length, long ones among short ones in one batch, reach
// the user whole: those that fill a slot's head exactly, pass it by a byte,
// or run far beyond it.
TEST(StackUdpBatch, DatagramsOfAnyLengthArriveWhole)
{
    Recorder user;
    Stack stack(&user);
    user.stack = &stack;
    int tp = stack.addTransport(TransportType::UDP, "127.0.0.1", 0);
    ASSERT_GT(tp, 0);
    UdpPeer peer;
    auto with_body = [&](const std::string& branch, size_t total) {
        std::string text = options_text(peer.port(), branch);
        std::string head = text.substr(0, text.find("Content-Length"));
        std::string body;
        for (size_t n = 0;; ++n) {
            std::string l = "Content-Type: text/plain\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
            if (head.size() + l.size() + n >= total) {
                body.resize(n);
                for (size_t i = 0; i < n; ++i)
                    body[i] = char('a' + (i * 7 + i / 26) % 26);
                return std::make_pair(head + l + body, body);
            }
        }
    };
    const size_t lengths[] = {300, 2047, 2048, 2049, 2100, 4097, 30000, 60000, 500};
    std::map<std::string, std::string> bodies;  // branch: body
    std::map<std::string, size_t> sizes;
    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < std::size(lengths); ++i) {
            std::string branch = "z9hG4bKlen" + std::to_string(round) + "-" + std::to_string(i);
            auto [text, body] = with_body(branch, lengths[i]);
            ASSERT_EQ(text.size(), lengths[i]);
            peer.send(text, stack.localAddress(tp));
            bodies[branch] = body;
            sizes[branch] = text.size();
        }
    stack.start();
    for (size_t n = 0, sent = bodies.size(); n < sent; ++n) {
        report_t r;
        ASSERT_TRUE(user.next("request", &r)) << n;
        std::string branch = r.msg.via().branch;
        ASSERT_TRUE(bodies.count(branch)) << branch;
        EXPECT_EQ(r.msg.body(), bodies[branch]) << branch << ", " << sizes[branch] << " bytes";
        bodies.erase(branch);
    }
    EXPECT_TRUE(bodies.empty());
}

TEST(StackOverload, ShedsNewRequestsOnly)
{
    Recorder user;
    stack_config_t cfg;
    cfg.overload_delay_ms = 100;
    cfg.retry_after_s = 7;
    int64_t now = 1000;
    cfg.clock_ms = [&now] { return now; };
    Stack stack(&user, cfg);
    user.stack = &stack;
    user.answer([](Stack& s, int tid, const Message& req) { s.sendResponse(tid, make_response(req, 200)); });
    int tp = stack.addTransport(TransportType::UDP, "127.0.0.1", 0);
    ASSERT_GT(tp, 0);
    UdpPeer peer;
    peer_t from;
    from.addr = peer.addr;
    from.transport_id = tp;
    int fresh = 0;
    auto feed = [&](const std::string& text, int64_t waited, int64_t after_ms = 10) {
        now += after_ms;
        stack.queueDelay(waited);
        stack.received(text.data(), text.size(), from);
        stack.runOnce(0);
        return peer.recv(500);
    };
    auto feed_new = [&](int64_t waited, int64_t after_ms = 10) {
        return feed(options_text(peer.port(), "z9hG4bKnew" + std::to_string(++fresh)), waited, after_ms);
    };
    std::string accepted = options_text(peer.port(), "z9hG4bKacc");
    EXPECT_EQ(status_of(feed(accepted, 5)), 200);

    EXPECT_EQ(status_of(feed_new(400)), 200) << "a single late batch is still accepted";
    EXPECT_EQ(status_of(feed_new(400, 60)), 200) << "late for 60 ms only";
    std::string refused = feed_new(400, 50);
    ASSERT_EQ(status_of(refused), 503) << "late for 110 ms: " << refused;
    EXPECT_EQ(Message::parse(refused).header("Retry-After"), "7");
    EXPECT_EQ(status_of(feed(accepted, 400)), 200) << "a retransmission of an accepted request";
    std::string bye = options_text(peer.port(), "z9hG4bKbye", "127.0.0.1", "UDP", "BYE");
    bye.replace(bye.find("To: <sip:stack@127.0.0.1>"), 25, "To: <sip:stack@127.0.0.1>;tag=d1");
    EXPECT_EQ(status_of(feed(bye, 400)), 200) << "a request within a dialog";

    EXPECT_EQ(status_of(feed_new(5)), 200) << "recovered at the first batch on time";
    EXPECT_EQ(status_of(feed_new(400)), 200) << "a new late stretch starts";
    EXPECT_EQ(status_of(feed_new(400, 200)), 200) << "late again only after a quiet spell";
    EXPECT_EQ(status_of(feed_new(400, 100)), 503);
    EXPECT_EQ(user.count("request"), 7u);
}

// Past the budget a host holding its share gets no more (503, logged at a
// bounded rate): requests it leaves unanswered and those sent on their
// behalf count; others, and the board itself, are served.
TEST(StackHostShares, AHostPastItsShareIsRefusedOthersAreServed)
{
    Recorder user;
    stack_config_t cfg;
    cfg.host_budget = 4;
    Stack stack(&user, cfg);
    user.stack = &stack;
    int tp = stack.addTransport(TransportType::UDP, "127.0.0.1", 0);
    ASSERT_GT(tp, 0);
    UdpPeer peer;
    LogCapture log;
    std::map<std::string, std::vector<std::pair<int, Message>>> held;  // by host
    user.answer([&](Stack&, int tid, const Message& req) { held[req.callId()].emplace_back(tid, req.clone()); });
    int n = 0;
    // An OPTIONS from ip the user leaves unanswered; true when it got it.
    // own: it came to that address (the board sending to itself).
    auto from = [&](const std::string& ip, bool own = false) {
        peer_t p;
        p.addr = make_addr(ip, 5070);
        p.transport_id = tp;
        if (own) {
            p.local.family = AF_INET;
            memcpy(p.local.addr, &reinterpret_cast<const sockaddr_in*>(&p.addr.ss)->sin_addr, 4);
        }
        size_t before = user.count("request");
        std::string text =
            options_text(5070, "z9hG4bKh" + std::to_string(++n), ip.find(':') != std::string::npos ? "[" + ip + "]" : ip);
        text.replace(text.find("Call-ID: "), text.find('\r', text.find("Call-ID: ")) - text.find("Call-ID: "),
                     "Call-ID: " + ip);
        stack.received(text.data(), text.size(), p);
        stack.runOnce(0);
        return user.count("request") == before + 1;
    };
    const std::string a = "10.9.9.1", b = "10.9.9.2";
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(from(a)) << i;
    EXPECT_FALSE(from(a)) << "the budget is passed and one host holds it all";
    EXPECT_EQ(log.count("SIP stack: 10.9.9.1 holds 4 of the 4 transactions held: new requests from it refused (503)"),
              1u);
    EXPECT_TRUE(from(b)) << "a host under its share";
    EXPECT_FALSE(from(a)) << "two hosts hold: a's share is 2";
    // a request sent for b's counts for b too
    send_options_t o;
    o.host = "127.0.0.1";
    o.port = peer.port();
    o.for_tid = held[b].front().first;
    Message out = Message::parse(options_text(peer.port(), "z9hG4bKout"));
    ASSERT_GT(stack.sendRequest(std::move(out), o), 0);
    EXPECT_FALSE(from(b)) << "b holds its share";
    EXPECT_TRUE(from("127.0.0.1")) << "loopback is not counted";
    EXPECT_TRUE(from("::1"));
    EXPECT_TRUE(from(a, true)) << "a datagram from the address it came to";
    // what a host ends counts no more
    for (auto& [tid, req] : held[a])
        stack.sendResponse(tid, make_response(req, 200));
    stack.runOnce(0);
    EXPECT_TRUE(from(a));
    for (int i = 0; i < 20; ++i)
        from(a);
    EXPECT_LE(log.count("new requests from it refused (503)"), 2u) << "at most one line a second";
}

// Posts from other threads, while the stack thread sleeps, runs or is about
// to wait: none may be lost.
TEST(StackPosts, PostsFromManyThreadsAllRunPromptly)
{
    Recorder rec;
    Stack stack(&rec);
    rec.stack = &stack;
    stack.start();
    std::atomic<int> ran{0};
    const int threads = 4, each = 2000;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&stack, &ran] {
            for (int i = 0; i < each; ++i)
                stack.post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
        });
    for (auto& t : posters)
        t.join();
    // One at a time, each finding the thread asleep: a lost wake-up would
    // cost the whole idle wait (a second) each.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(stack.call([] { return 7; }), 7);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(ran.load(), threads * each);
    stack.stop();
}

// A post needs the wake-up only once the thread may sleep: calls that land
// just as it finishes a task and goes back to its wait, at every offset, must
// each be run at once, not after the idle wait (a second).
TEST(StackPosts, PostsAroundTheThreadsWaitAreNeverLeftWaiting)
{
    Recorder rec;
    Stack stack(&rec);
    rec.stack = &stack;
    stack.start();
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 3000 && slowest < std::chrono::milliseconds(500); ++i) {
        auto pause = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 60);
        while (std::chrono::steady_clock::now() < pause) {
        }
        auto t = std::chrono::steady_clock::now();
        stack.post([] {});
        EXPECT_EQ(stack.call([] { return 7; }), 7);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - t);
    }
    EXPECT_LT(slowest, std::chrono::milliseconds(500));
    stack.stop();
}

// ---- on a LAN (the kernel's own network, see support/net_namespace.h) ----

namespace {

// A stack bound to every address (both families) of a board whose eth0
// holds a second address of each family, 10.1.1.11 and 2001:db8:1::11.
class StackOnALan : public NetNamespacesTest {
protected:
    void SetUp() override
    {
        NetNamespacesTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        NetNamespaces::sh(net.here, "ip addr add 10.1.1.11/24 dev eth0 && ip -6 addr add 2001:db8:1::11/64 dev eth0");
        stack = std::make_unique<Stack>(&rec);
        rec.stack = stack.get();
        stack->setT1(20);
        for (const char* every : {"0.0.0.0", "::"}) {
            int tp = stack->addTransport(TransportType::UDP, every, 0);
            ASSERT_GT(tp, 0);
            ports.push_back(stack->localAddress(tp).port());
        }
        stack->start();
    }
    int port(int family) const { return ports[family == AF_INET6]; }
    // A peer on the LAN, bound to at.
    std::unique_ptr<UdpPeer> lanPeer(const sock_addr_t& at)
    {
        setns(net.lan, CLONE_NEWNET);
        auto p = std::make_unique<UdpPeer>(at);
        setns(net.here, CLONE_NEWNET);
        return p;
    }
    Recorder rec;
    std::unique_ptr<Stack> stack;
    std::vector<int> ports;
};

}  // namespace

// Every answer to a request sent to the second address, and every one sent
// again, leaves from that address, not from the one the routes pick
// (10.1.1.1, 2001:db8:1::1): a peer that connects its socket takes no other.
TEST_F(StackOnALan, AnswersLeaveFromTheAddressTheRequestCameTo)
{
    rec.answer([](Stack& s, int tid, const Message& req) {
        if (req.method() == "OPTIONS")
            s.sendResponse(tid, make_response(req, 200));
    });
    struct {
        const char* peer;
        const char* second;
        const char* via;
    } cases[] = {{"10.1.1.2", "10.1.1.11", "10.1.1.2"}, {"2001:db8:1::2", "2001:db8:1::11", "[2001:db8:1::2]"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        auto peer = lanPeer(make_addr(c.peer, 0));
        sock_addr_t to = make_addr(c.second, port(make_addr(c.second, 0).family()));
        auto answered = [&](int code) {
            std::string r = peer->recv();
            EXPECT_EQ(status_of(r), code) << r;
            EXPECT_EQ(peer->from.key(), to.key()) << r;
        };
        // answered at once, then from the completed transaction's record
        std::string options = options_text(peer->port(), "z9hG4bKlan-o" + std::to_string(++n), c.via);
        peer->send(options, to);
        answered(200);
        peer->send(options, to);
        answered(200);
        // 100 at once; 486 from this thread, sent again until the ACK
        std::string branch = "z9hG4bKlan-i" + std::to_string(n);
        peer->send(options_text(peer->port(), branch, c.via, "UDP", "INVITE"), to);
        answered(100);
        report_t r;
        do
            ASSERT_TRUE(rec.next("request", &r));
        while (r.msg.method() != "INVITE");
        ASSERT_EQ(stack->sendResponse(r.tid, make_response(r.msg, 486)), 0);
        answered(486);
        answered(486);
        peer->send(options_text(peer->port(), branch, c.via, "UDP", "ACK"), to);
    }
}

// A link-local peer (fe80::ff:fe00:2 on the LAN's eth0p) gets its answers on
// the link its request came in on, and the stack's own requests to its
// address, written without an interface as a Contact or Route writes it,
// reach it there too: sent to the board's link-local address on the socket
// bound to every address, and to its global one on a socket bound to that
// alone, as a phone with no address but its link-local one does.
TEST_F(StackOnALan, ALinkLocalPeerIsReachedOnItsLink)
{
    auto answer_200 = [](Stack& s, int tid, const Message& req) { s.sendResponse(tid, make_response(req, 200)); };
    rec.answer(answer_200);
    Recorder bound_rec;
    Stack bound(&bound_rec);
    bound_rec.stack = &bound;
    bound_rec.answer(answer_200);
    int tp = bound.addTransport(TransportType::UDP, "2001:db8:1::1", 0);
    ASSERT_GT(tp, 0);
    bound.start();

    setns(net.lan, CLONE_NEWNET);
    unsigned link = if_nametoindex("eth0p");
    setns(net.here, CLONE_NEWNET);
    auto scoped = [link](const char* ip, int port) {
        sock_addr_t a = make_addr(ip, port);
        reinterpret_cast<sockaddr_in6*>(&a.ss)->sin6_scope_id = link;
        return a;
    };
    std::unique_ptr<UdpPeer> peer;
    ASSERT_TRUE(NetNamespaces::eventually([&] { return (peer = lanPeer(scoped("fe80::ff:fe00:2", 0)))->port() > 0; }));
    struct {
        Stack* stack;
        sock_addr_t board;
    } cases[] = {{stack.get(), scoped("fe80::ff:fe00:1", port(AF_INET6))}, {&bound, bound.localAddress(tp)}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.board.key());
        peer->send(options_text(peer->port(), "z9hG4bKll" + std::to_string(++n), "[fe80::ff:fe00:2]"), c.board);
        std::string r = peer->recv();
        ASSERT_EQ(status_of(r), 200) << "no answer";
        EXPECT_EQ(peer->from.ip(), c.board.ip());

        Message req = Message::parse(options_text(peer->port(), "unused"));
        req.popVia();
        req.setRequestUri(Uri::parse("sip:peer@[fe80::ff:fe00:2]:" + std::to_string(peer->port())));
        ASSERT_GT(c.stack->sendRequest(std::move(req)), 0);
        Message got = Message::parse(peer->recv());
        ASSERT_TRUE(got) << "the request did not arrive";
        EXPECT_EQ(got.method(), "OPTIONS");
        EXPECT_EQ(got.via().host, c.board.ip());
        peer->send(make_response(got, 200).toString(), c.board);
    }
}
