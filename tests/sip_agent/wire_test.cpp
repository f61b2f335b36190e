// A layer against a raw UDP peer: what goes on the wire for 100 Trying, 2xx
// retransmission and the lost ACK, the ACK re-sent on a retransmitted 2xx,
// a 2xx that crosses our CANCEL, an INVITE nobody answers, and re-INVITEs
// that cross or overlap.
#include "agent_fixture.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "sip/core/digest.h"
#include "sip/core/response.h"

using namespace agenttest;
using namespace sipcore;
using siptest::UdpPeer;

namespace {

// The fixture passes 20 to PeerSide; the outgoing INVITEs in these tests are expected to start at
// CSeq 20.
class Wire : public PeerSide {
protected:
    Wire() : PeerSide(20) {}
    // Our raw peer answers a request it got.
    void reply(const std::string& request_text, int code, const std::string& to_tag = "peer1",
               const std::string& extra = "")
    {
        // This reply hides the base fixture's. It adds our Contact to each INVITE answer below
        // 300, so that a 2xx can set up a dialog.
        Message req = Message::parse(request_text);
        Message r = make_response(req, code, {.reason = "", .to_tag = to_tag, .server = "", .copy_record_route = false});
        if (code < 300 && req.method() == "INVITE")
            r.addHeader("Contact", peerContact());
        std::string text = r.toString();
        // Extra headers are spliced in just after the status line. Each must end in CRLF, for
        // example "Min-SE: 1800\r\n".
        if (!extra.empty())
            text.insert(text.find("\r\n") + 2, extra);
        peer.send(text, agentAddr());
    }
    // A new INVITE from the peer, with no To tag, CSeq 1 and no body; the caller chooses the
    // branch and the Call-ID.
    std::string inviteText(const std::string& branch, const std::string& call_id)
    {
        return "INVITE sip:you@127.0.0.1:" + std::to_string(side.port()) + " SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) + ";branch=" + branch + ";rport\r\n"
               "Max-Forwards: 70\r\n"
               "From: <sip:peer@127.0.0.1>;tag=pf1\r\n"
               "To: <sip:you@127.0.0.1>\r\n"
               "Call-ID: " + call_id + "\r\n"
               "CSeq: 1 INVITE\r\n"
               "Contact: <sip:peer@127.0.0.1:" + std::to_string(peer.port()) + ">\r\n"
               "Content-Length: 0\r\n\r\n";
    }
    // A request of the peer inside the call it set up with inviteText:
    // to is the To header of our 2xx.
    std::string inDialogText(const std::string& call_id, const std::string& to, const std::string& method, int cseq,
                             const std::string& branch)
    {
        // Same shape as inviteText, but with a caller-chosen method and CSeq. The To is taken
        // whole from our 2xx, so it carries our tag.
        return method + " sip:you@127.0.0.1:" + std::to_string(side.port()) + " SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) + ";branch=" + branch + ";rport\r\n"
               "Max-Forwards: 70\r\n"
               "From: <sip:peer@127.0.0.1>;tag=pf1\r\n"
               "To: " + to + "\r\n"
               "Call-ID: " + call_id + "\r\n"
               "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
               "Contact: <sip:peer@127.0.0.1:" + std::to_string(peer.port()) + ">\r\n"
               "Content-Length: 0\r\n\r\n";
    }
    // The peer's call, answered by us and acknowledged: the To of our 2xx.
    std::string answeredCall(const std::string& call_id, std::unique_ptr<event_t>* invite)
    {
        // a branch is a token: no '@'
        std::string branch = call_id.substr(0, call_id.find('@'));
        // For example, "g1@peer" gives branch z9hG4bKg1 for the INVITE and z9hG4bKackg1 for the
        // ACK below.
        peer.send(inviteText("z9hG4bK" + branch, call_id), agentAddr());
        *invite = side.next(EventType::CallInvite);
        // On any failure the result is an empty To; callers test for that before they go on.
        if (!*invite)
            return {};
        {
            std::lock_guard<std::mutex> g(side.agent->mutex());
            Message ok;
            // Failures here are EXPECTs, not ASSERTs, because this helper returns a string and so
            // cannot use an ASSERT.
            EXPECT_EQ(side.agent->callBuildAnswer((*invite)->tid, 200, &ok), 0);
            ok.setBody("application/sdp", sdp());
            EXPECT_EQ(side.agent->callSendAnswer((*invite)->tid, 200, std::move(ok)), 0);
        }
        std::string ok = wait_for(peer, "200 INVITE");
        if (ok.empty())
            return {};
        std::string to = Message::parse(ok).header("To");
        // The ACK has CSeq 1 like the INVITE, and its own branch, as an ACK to a 2xx is a
        // transaction of its own.
        peer.send(inDialogText(call_id, to, "ACK", 1, "z9hG4bKack" + branch), agentAddr());
        EXPECT_TRUE(side.next(EventType::CallAck));
        return to;
    }
};

// True once nothing waits in the receive queue of our UDP socket on port:
// the stack thread has read what was sent to it.
bool udp_queue_read(int port, int timeout_ms = 3000)
{
    char local[32];
    snprintf(local, sizeof local, "0100007F:%04X", port);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // The table is read afresh on each poll; its columns run sl, local address, remote
        // address, state, then tx_queue:rx_queue.
        std::ifstream table("/proc/net/udp");
        std::string line;
        bool waiting = false;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string sl, address, remote, state, queues;
            fields >> sl >> address >> remote >> state >> queues;
            // The part after ':' is rx_queue; a value other than zero means bytes still wait
            // unread on our socket.
            if (address == local && queues.substr(queues.find(':') + 1) != "00000000")
                waiting = true;
        }
        if (!waiting)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // false once timeout_ms passes with data still queued.
    return false;
}

// The next answer (provisional or final) to the peer's request with that
// CSeq number and method.
std::string answer_to(UdpPeer& peer, int cseq, const std::string& method, bool final, int timeout_ms = 3000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each poll waits up to 100 ms; m is false when nothing arrived or the text did not parse,
        // and the loop then simply tries again.
        Message m = Message::parse(peer.recv(100));
        // Requests are skipped, and so is any answer to another CSeq or method or of the wrong
        // kind. With final set, a 200 to CSeq 2 is passed over while the loop looks for the final
        // answer to CSeq 3.
        if (m && !m.isRequest() && m.cseq() == unsigned(cseq) && m.cseqMethod() == method &&
            (m.statusCode() >= 200) == final)
            return m.toString();
    }
    return {};
}

}  // namespace

TEST_F(Wire, TryingThen2xxRetransmittedUntilAck)
{
    peer.send(inviteText("z9hG4bKw1", "w1@peer"), agentAddr());
    EXPECT_FALSE(wait_for(peer, "100 INVITE").empty()) << "100 Trying before the application answers";
    auto inv = side.next(EventType::CallInvite);
    ASSERT_TRUE(inv);
    {
        std::lock_guard<std::mutex> g(side.agent->mutex());
        Message ok;
        ASSERT_EQ(side.agent->callBuildAnswer(inv->tid, 200, &ok), 0);
        EXPECT_EQ(ok.nameAddrs("Contact").size(), 1u);
        ok.setBody("application/sdp", sdp());
        ASSERT_EQ(side.agent->callSendAnswer(inv->tid, 200, std::move(ok)), 0);
    }
    std::string first = wait_for(peer, "200 INVITE");
    ASSERT_FALSE(first.empty());
    // A second 200 arriving with no ACK sent shows the 2xx is being retransmitted.
    EXPECT_FALSE(wait_for(peer, "200 INVITE").empty()) << "the 2xx is sent again while no ACK comes";
    Message ok = Message::parse(first);
    // The ACK repeats the To of our 2xx, tag included, and uses a branch of its own.
    std::string ack = "ACK sip:you@127.0.0.1:" + std::to_string(side.port()) + " SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) + ";branch=z9hG4bKwa;rport\r\n"
                      "Max-Forwards: 70\r\n"
                      "From: <sip:peer@127.0.0.1>;tag=pf1\r\n"
                      "To: " + ok.header("To") + "\r\n"
                      "Call-ID: w1@peer\r\n"
                      "CSeq: 1 ACK\r\n"
                      "Content-Length: 0\r\n\r\n";
    peer.send(ack, agentAddr());
    auto acked = side.next(EventType::CallAck);
    ASSERT_TRUE(acked);
    EXPECT_EQ(acked->response->statusCode(), 200);
    EXPECT_EQ(acked->request->method(), "INVITE");
    // Throws away a 2xx that may have left before the ACK was handled, so the check below sees
    // only later copies.
    peer.recv(100);
    EXPECT_TRUE(wait_for(peer, "200 INVITE", 400).empty()) << "still re-sent after the ACK";
}

TEST_F(Wire, LostAckEndsCallWithBye)
{
    peer.send(inviteText("z9hG4bKw2", "w2@peer"), agentAddr());
    auto inv = side.next(EventType::CallInvite);
    ASSERT_TRUE(inv);
    {
        std::lock_guard<std::mutex> g(side.agent->mutex());
        Message ok;
        ASSERT_EQ(side.agent->callBuildAnswer(inv->tid, 200, &ok), 0);
        ok.setBody("application/sdp", sdp());
        ASSERT_EQ(side.agent->callSendAnswer(inv->tid, 200, std::move(ok)), 0);
    }
    // Nobody ACKs the 2xx. Within 5 s of real time the layer gives up on the ACK, sends a BYE and
    // reports CallClosed with no transaction.
    std::string bye = wait_for(peer, "BYE", 5000);
    ASSERT_FALSE(bye.empty()) << "no BYE after the ACK never came";
    auto closed = side.next(EventType::CallClosed);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->tid, 0) << "closed by the layer, not by a transaction";
    reply(bye, 200, "");
    auto rel = side.next(EventType::CallReleased);
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->cid, inv->cid);
}

TEST_F(Wire, AckSentAgainOnRetransmitted2xx)
{
    int cid = callPeer(sdp());
    std::string invite = wait_for(peer, "INVITE");
    ASSERT_FALSE(invite.empty());
    Message inv = Message::parse(invite);
    // The first outgoing INVITE of this fixture uses CSeq 20; the ACK below must repeat that
    // number.
    EXPECT_EQ(inv.cseq(), 20u);
    EXPECT_FALSE(inv.topBranch().empty());
    reply(invite, 200);
    auto ans = side.next(EventType::CallAnswered);
    ASSERT_TRUE(ans);
    EXPECT_EQ(ans->cid, cid);
    {
        std::lock_guard<std::mutex> g(side.agent->mutex());
        ASSERT_EQ(side.agent->callSendAck(ans->tid), 0);
    }
    std::string ack1 = wait_for(peer, "ACK");
    ASSERT_FALSE(ack1.empty());
    EXPECT_EQ(Message::parse(ack1).cseq(), 20u);
    // The same 200 once more, as a retransmission of the peer's.
    reply(invite, 200);
    std::string ack2 = wait_for(peer, "ACK");
    ASSERT_FALSE(ack2.empty()) << "a retransmitted 2xx gets the ACK again";
    // The ACK is re-sent, not built anew: it has the same branch as the first.
    EXPECT_EQ(Message::parse(ack2).topBranch(), Message::parse(ack1).topBranch());
}

TEST_F(Wire, TwoHundredCrossingCancelIsAcknowledgedAndEnded)
{
    int cid = callPeer(sdp());
    std::string invite = wait_for(peer, "INVITE");
    ASSERT_FALSE(invite.empty());
    reply(invite, 180);
    ASSERT_TRUE(side.next(EventType::CallRinging));
    {
        std::lock_guard<std::mutex> g(side.agent->mutex());
        ASSERT_EQ(side.agent->callTerminate(cid, 0), 0);
    }
    std::string cancel = wait_for(peer, "CANCEL");
    ASSERT_FALSE(cancel.empty());
    // The CANCEL has the INVITE's branch, so that the peer matches it to that INVITE.
    EXPECT_EQ(Message::parse(cancel).topBranch(), Message::parse(invite).topBranch());
    // The 200 arrives although we have cancelled. The layer must still ACK it and then end the
    // call with a BYE, releasing it only once.
    reply(invite, 200);  // crossed the CANCEL
    reply(cancel, 200, "");
    EXPECT_FALSE(wait_for(peer, "ACK").empty());
    std::string bye = wait_for(peer, "BYE");
    ASSERT_FALSE(bye.empty()) << "the answered call must not stay up";
    reply(bye, 200, "");
    ASSERT_TRUE(side.next(EventType::CallReleased));
    EXPECT_EQ(side.releases(cid), 1);
}

TEST_F(Wire, UnansweredInviteReportsNoAnswer)
{
    int cid = callPeer(sdp());  // the peer never answers: Timer B (64 T1)
    ASSERT_FALSE(wait_for(peer, "INVITE").empty());
    {
        std::lock_guard<std::mutex> g(side.agent->mutex());
        // With nothing heard from the peer yet, no CANCEL can be sent, so hanging up returns -3.
        EXPECT_EQ(side.agent->callTerminate(cid, 0), -3) << "nothing heard yet: no CANCEL possible";
    }
    // 5 s of real time is enough for 64*T1 with this fixture's short T1 to run out.
    auto ev = side.next(EventType::CallNoAnswer, 5000);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->cid, cid);
    ASSERT_TRUE(side.next(EventType::CallReleased));
}

TEST_F(Wire, ByeAndUnknownRequestsOutsideCallsGet481)
{
    std::string bye = inviteText("z9hG4bKw9", "nocall@peer");
    // Reuses inviteText: "INVITE" is the first 6 characters and "CSeq: 1 INVITE" is 14. The
    // Call-ID belongs to no call.
    bye.replace(0, 6, "BYE");
    bye.replace(bye.find("CSeq: 1 INVITE"), 14, "CSeq: 1 BYE");
    peer.send(bye, agentAddr());
    EXPECT_FALSE(wait_for(peer, "481 BYE").empty());
}

TEST_F(Wire, OptionsReachTheApplicationAndItsAnswerHasContact)
{
    std::string opt = siptest::options_text(peer.port(), "z9hG4bKo9");
    peer.send(opt, agentAddr());
    auto ev = side.next(EventType::MessageNew);
    ASSERT_TRUE(ev);
    {
        std::lock_guard<std::mutex> g(side.agent->mutex());
        Message ok;
        ASSERT_EQ(side.agent->optionsBuildAnswer(ev->tid, 200, &ok), 0);
        ASSERT_EQ(side.agent->optionsSendAnswer(ev->tid, 200, std::move(ok)), 0);
        // Once the OPTIONS has been answered, answering it again through the message API returns
        // -3.
        EXPECT_EQ(side.agent->messageSendAnswer(ev->tid, 200, Message()), -3);
    }
    std::string ok = wait_for(peer, "200 OPTIONS");
    ASSERT_FALSE(ok.empty());
    // The 200 OPTIONS must name the agent's own port in its Contact.
    EXPECT_NE(header_of(ok, "Contact").find("127.0.0.1:" + std::to_string(side.port())), std::string::npos);
}

TEST_F(Wire, ChallengedInviteIsSentAgainWithStoredCredentials)
{
    {
        std::lock_guard<std::mutex> g(side.agent->mutex());
        // The digest check below treats auth-me, gw and secret as the username, realm and
        // password.
        side.agent->addAuthenticationInfo("me", "auth-me", "secret", "", "gw");
    }
    int cid = callPeer(sdp());
    std::string first = wait_for(peer, "INVITE");
    ASSERT_FALSE(first.empty());
    Message req = Message::parse(first);
    peer.send(make_challenge(req, 407, challenge_of("gw", "n1")).toString(), agentAddr());
    auto ev = side.next(EventType::CallRequestFailure);
    ASSERT_TRUE(ev);
    // The agent has credentials for realm gw, so it reports the 407 with will_retry set and sends
    // the INVITE again.
    EXPECT_TRUE(ev->will_retry) << "a retried 407 is not a final failure";
    EXPECT_FALSE(wait_for(peer, "ACK").empty()) << "the 407 is acknowledged";
    std::string second = wait_for(peer, "INVITE");
    ASSERT_FALSE(second.empty());
    Message again = Message::parse(second);
    // The retry has the next CSeq (21), the same Call-ID and a new branch. Its Proxy-Authorization
    // has to verify against HA1 of auth-me, gw and secret.
    EXPECT_EQ(again.cseq(), 21u);
    EXPECT_EQ(again.callId(), req.callId());
    EXPECT_NE(again.topBranch(), req.topBranch());
    digest_response_t dr;
    ASSERT_EQ(digest_parse_response(again.header("Proxy-Authorization"), &dr), 0);
    EXPECT_EQ(dr.username, "auth-me");
    EXPECT_TRUE(digest_verify(dr, "INVITE", digest_ha1("auth-me", "gw", "secret")));
    reply(second, 200);
    auto ans = side.next(EventType::CallAnswered);
    ASSERT_TRUE(ans);
    EXPECT_EQ(ans->cid, cid);
    {
        std::lock_guard<std::mutex> g(side.agent->mutex());
        ASSERT_EQ(side.agent->callSendAck(ans->tid), 0);
    }
    std::string ack = wait_for(peer, "ACK");
    ASSERT_FALSE(ack.empty());
    // The ACK of the answered retry repeats the credentials.
    EXPECT_FALSE(header_of(ack, "Proxy-Authorization").empty()) << "the ACK carries the credentials";
}

TEST_F(Wire, ChallengeWithoutCredentialsIsAFinalFailure)
{
    int cid = callPeer(sdp());
    std::string first = wait_for(peer, "INVITE");
    ASSERT_FALSE(first.empty());
    peer.send(make_challenge(Message::parse(first), 407, challenge_of("gw", "n1")).toString(), agentAddr());
    auto ev = side.next(EventType::CallRequestFailure);
    ASSERT_TRUE(ev);
    // With no credentials stored, the 407 is final, and the call is released.
    EXPECT_FALSE(ev->will_retry);
    EXPECT_EQ(ev->response->statusCode(), 407);
    auto rel = side.next(EventType::CallReleased);
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->cid, cid);
}

TEST_F(Wire, SessionIntervalTooSmallIsRetriedWithMinSE)
{
    callPeer(sdp());
    std::string first = wait_for(peer, "INVITE");
    ASSERT_FALSE(first.empty());
    // The 422 says the session interval was too small and brings Min-SE: 1800, spliced in just
    // after the status line.
    reply(first, 422, "t422", "Min-SE: 1800\r\n");
    auto ev = side.next(EventType::CallRequestFailure);
    ASSERT_TRUE(ev);
    EXPECT_TRUE(ev->will_retry);
    // past the first INVITE's retransmissions, which end with the 422's ACK
    EXPECT_FALSE(wait_for(peer, "ACK").empty()) << "the 422 is acknowledged";
    std::string second = wait_for(peer, "INVITE");
    ASSERT_FALSE(second.empty());
    // The new INVITE asks for the 1800 s minimum in both Session-Expires and Min-SE.
    EXPECT_EQ(header_of(second, "Session-Expires"), "1800");
    EXPECT_EQ(header_of(second, "Min-SE"), "1800");
}

TEST_F(Wire, RedirectIsFollowedToTheFirstContact)
{
    // A second raw peer acts as the target of the redirect, so the test can tell which socket the
    // new INVITE reaches.
    UdpPeer other;
    int cid = callPeer(sdp());
    std::string first = wait_for(peer, "INVITE");
    ASSERT_FALSE(first.empty());
    std::string target = "sip:moved@127.0.0.1:" + std::to_string(other.port());
    reply(first, 302, "r302", "Contact: <" + target + ">\r\nDiversion: <sip:peer@127.0.0.1>;reason=unconditional\r\n");
    auto ev = side.next(EventType::CallRedirected);
    ASSERT_TRUE(ev);
    EXPECT_TRUE(ev->will_retry);
    std::string second = wait_for(other, "INVITE");
    ASSERT_FALSE(second.empty()) << "the INVITE did not follow the redirect";
    Message again = Message::parse(second);
    // The new INVITE is sent to the Contact of the 302, and the Diversion header is carried over
    // into it.
    EXPECT_EQ(again.requestUri().toString(), target);
    EXPECT_FALSE(again.header("Diversion").empty());
    // No usable target: the redirect is final.
    Message resp = make_response(again, 302, {.reason = "", .to_tag = "r2", .server = "", .copy_record_route = false});
    // A mailto Contact gives no SIP target, so this redirect cannot be followed. It is reported
    // with will_retry false, and the call is released.
    resp.addHeader("Contact", "<mailto:nobody@example.com>");
    other.send(resp.toString(), agentAddr());
    auto final_ev = side.next(EventType::CallRedirected);
    ASSERT_TRUE(final_ev);
    EXPECT_FALSE(final_ev->will_retry);
    auto rel = side.next(EventType::CallReleased);
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->cid, cid);
}

TEST_F(Wire, GlareGets491AndLowerCSeqGets500)
{
    std::unique_ptr<event_t> inv;
    std::string to = answeredCall("g1@peer", &inv);
    ASSERT_FALSE(to.empty());
    {
        std::lock_guard<std::mutex> g(side.agent->mutex());
        Message re;
        // Our own re-INVITE is still open when the peer's arrives.
        ASSERT_EQ(side.agent->callBuildRequest(inv->did, "INVITE", &re), 0);
        re.setBody("application/sdp", sdp("2"));
        ASSERT_GT(side.agent->callSendRequest(inv->did, std::move(re)), 0);
    }
    ASSERT_FALSE(wait_for(peer, "INVITE").empty());
    // The peer's re-INVITE (CSeq 2) crosses ours, so it gets 491.
    peer.send(inDialogText("g1@peer", to, "INVITE", 2, "z9hG4bKg2"), agentAddr());
    EXPECT_FALSE(wait_for(peer, "491 INVITE").empty()) << "re-INVITEs crossed: 491 expected";
    // INFO with CSeq 1 is not above the 2 the peer already used, so it gets 500 "Wrong Lower
    // CSeq".
    peer.send(inDialogText("g1@peer", to, "INFO", 1, "z9hG4bKg3"), agentAddr());
    std::string low = wait_for(peer, "500 INFO");
    ASSERT_FALSE(low.empty());
    EXPECT_NE(low.find("Wrong Lower CSeq"), std::string::npos);
}

// A re-INVITE that arrives while our final answer to the previous one is
// still on its way out overlaps it: 500 with Retry-After, and the
// application never sees it.
TEST_F(Wire, ReinviteWhileTheAnswerToTheLastIsLeavingGets500)
{
    std::unique_ptr<event_t> inv;
    std::string to = answeredCall("o1@peer", &inv);
    ASSERT_FALSE(to.empty());
    int cseq = 2;
    // One round answers the first re-INVITE with 200 and one with 488. In both rounds the
    // overlapping re-INVITE must get 500.
    for (int answer : {200, 488}) {
        SCOPED_TRACE(answer);
        peer.send(inDialogText("o1@peer", to, "INVITE", cseq, "z9hG4bKo" + std::to_string(cseq)), agentAddr());
        auto first = side.next(EventType::CallReinvite);
        ASSERT_TRUE(first);
        {
            // The stack thread has read the second one and waits for the
            // lock while we hand over the answer to the first.
            std::lock_guard<std::mutex> g(side.agent->mutex());
            // The second re-INVITE is sent while we hold the lock. The stack thread has read it
            // (udp_queue_read) but cannot handle it until our answer to the first has gone out.
            peer.send(inDialogText("o1@peer", to, "INVITE", cseq + 1, "z9hG4bKo" + std::to_string(cseq + 1)),
                      agentAddr());
            ASSERT_TRUE(udp_queue_read(side.port()));
            Message r;
            ASSERT_EQ(side.agent->callBuildAnswer(first->tid, answer, &r), 0);
            if (answer == 200)
                r.setBody("application/sdp", sdp(std::to_string(cseq)));
            ASSERT_EQ(side.agent->callSendAnswer(first->tid, answer, std::move(r)), 0);
        }
        // The final answer to the second re-INVITE, CSeq cseq+1, must be 500 with Retry-After 10.
        std::string second = answer_to(peer, cseq + 1, "INVITE", true);
        ASSERT_FALSE(second.empty());
        EXPECT_EQ(Message::parse(second).statusCode(), 500) << second;
        EXPECT_EQ(header_of(second, "Retry-After"), "10");
        // Only the 2xx is ACKed by the peer here; the 488 round sends no ACK.
        if (answer == 200)
            peer.send(inDialogText("o1@peer", to, "ACK", cseq, "z9hG4bKoa" + std::to_string(cseq)), agentAddr());
        // The next round starts two CSeqs on, past the re-INVITE that got 500: 2 and 3, then 4 and
        // 5.
        cseq += 2;
    }
    side.drain(200);
    int reinvites = 0;
    // Only the first re-INVITE of each round should show up as CallReinvite, so there must be two.
    for (const auto& [type, cid] : side.seen)
        reinvites += type == EventType::CallReinvite;
    EXPECT_EQ(reinvites, 2) << "an overlapping re-INVITE reached the application";
}
