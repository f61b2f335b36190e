// Endings nobody answers: a hang-up before our ACK went out, a BYE or a
// re-INVITE the peer never answers. The application hears of each failure,
// and the call still ends in exactly one release, its last event.
#include "agent_fixture.h"

#include <set>

#include "sip/core/response.h"

using namespace agenttest;
using namespace sipcore;
using siptest::UdpPeer;

namespace {

class Release : public TwoSides {};

// A raw peer that answers our INVITE and then goes silent.
class Silent : public PeerSide {
protected:
    Silent() : PeerSide(20) {}  // Timer B and F after 1.3 s
    // An answered and acknowledged call to the peer: its cid and did.
    std::pair<int, int> up()
    {
        int cid = callPeer(sdp());
        std::string invite = fresh("INVITE");
        EXPECT_FALSE(invite.empty());
        reply(invite, 200, "p1", {{"Contact", peerContact()}});
        auto ans = side.next(EventType::CallAnswered);
        EXPECT_TRUE(ans);
        if (!ans)
            return {cid, 0};
        std::lock_guard<std::mutex> g(side.agent->mutex());
        EXPECT_EQ(side.agent->callSendAck(ans->tid), 0);
        return {cid, ans->did};
    }
    // The next request of that method that is not a copy of one taken before:
    // with T1 this short, a slow machine sends a request again before the
    // peer's answer comes in, and the copy waits in the peer's queue.
    std::string fresh(const std::string& method)
    {
        for (;;) {
            std::string t = wait_for(peer, method);
            if (t.empty() || taken.insert(Message::parse(t).topBranch()).second)
                return t;
        }
    }
    void expectOneReleaseLast(int cid)
    {
        side.drain(100);
        bool last = false;
        EXPECT_EQ(side.releases(cid, &last), 1);
        EXPECT_TRUE(last);
        std::lock_guard<std::mutex> g(side.agent->mutex());
        EXPECT_EQ(side.agent->counts().calls, 0u);
        EXPECT_EQ(side.agent->counts().dialogs, 0u);
    }
    std::set<std::string> taken;  // top Via branches of the requests taken
};

}  // namespace

// Hung up between the 2xx and our ACK: the ACK goes first, then the BYE.
TEST_F(Release, HangUpBeforeTheAckAcknowledgesFirst)
{
    int cid = dial();
    auto inv = b.next(EventType::CallInvite);
    ASSERT_TRUE(inv);
    ASSERT_EQ(answer(b, inv->tid, 200, sdp("5", 5000)), 0);
    auto ans = a.next(EventType::CallAnswered);
    ASSERT_TRUE(ans);
    {
        std::lock_guard<std::mutex> g(a.agent->mutex());
        EXPECT_EQ(a.agent->callTerminate(cid, 0), 0);
    }
    auto ack = b.next(EventType::CallAck);
    ASSERT_TRUE(ack) << "no ACK before the BYE";
    ASSERT_TRUE(b.next(EventType::CallClosed));
    ASSERT_TRUE(b.next(EventType::CallReleased));
    ASSERT_TRUE(a.next(EventType::CallReleased));
    // the ACK came before the BYE on b's side
    auto at = [&](EventType t) {
        for (size_t i = 0; i < b.seen.size(); ++i)
            if (b.seen[i].first == t)
                return i;
        return b.seen.size();
    };
    EXPECT_LT(at(EventType::CallAck), at(EventType::CallMessageNew));
    a.drain(100);
    bool last = false;
    EXPECT_EQ(a.releases(cid, &last), 1);
    EXPECT_TRUE(last);
}

TEST_F(Silent, UnansweredByeStillReleasesTheCall)
{
    auto [cid, did] = up();
    ASSERT_GT(did, 0);
    {
        std::lock_guard<std::mutex> g(side.agent->mutex());
        ASSERT_EQ(side.agent->callTerminate(cid, did), 0);
    }
    ASSERT_FALSE(wait_for(peer, "BYE").empty());
    auto failed = side.next(EventType::CallMessageRequestFailure, 5000);
    ASSERT_TRUE(failed) << "the BYE's time-out was not reported";
    EXPECT_EQ(failed->request->method(), "BYE");
    ASSERT_TRUE(side.next(EventType::CallReleased));
    expectOneReleaseLast(cid);
}

// No answer to our re-INVITE: reported, and the call is ended with BYE.
TEST_F(Silent, UnansweredReinviteEndsTheCall)
{
    auto [cid, did] = up();
    ASSERT_GT(did, 0);
    {
        std::lock_guard<std::mutex> g(side.agent->mutex());
        Message re;
        ASSERT_EQ(side.agent->callBuildRequest(did, "INVITE", &re), 0);
        re.setBody("application/sdp", sdp("2"));
        ASSERT_GT(side.agent->callSendRequest(did, std::move(re)), 0);
    }
    auto failed = side.next(EventType::CallRequestFailure, 5000);
    ASSERT_TRUE(failed) << "the re-INVITE's time-out was not reported";
    EXPECT_FALSE(failed->will_retry);
    ASSERT_TRUE(side.next(EventType::CallClosed));
    std::string bye = wait_for(peer, "BYE");
    ASSERT_FALSE(bye.empty()) << "a call whose peer is gone stays up";
    Message r = make_response(Message::parse(bye), 200);
    peer.send(r.toString(), agentAddr());
    ASSERT_TRUE(side.next(EventType::CallReleased));
    expectOneReleaseLast(cid);
}

// A re-INVITE the peer answers only with 100 Trying, then the call ends
// from either side: 64*T1 later the re-INVITE's transaction goes too
// (nothing else would ever end it: no timer runs once a provisional answer
// came).
TEST_F(Silent, ReinviteOnlyProvisionallyAnsweredGoesWithTheCall)
{
    for (bool peer_hangs_up : {true, false}) {
        SCOPED_TRACE(peer_hangs_up ? "the peer hangs up" : "we hang up");
        auto [cid, did] = up();
        ASSERT_GT(did, 0);
        {
            std::lock_guard<std::mutex> g(side.agent->mutex());
            Message re;
            ASSERT_EQ(side.agent->callBuildRequest(did, "INVITE", &re), 0);
            re.setBody("application/sdp", sdp("2"));
            ASSERT_GT(side.agent->callSendRequest(did, std::move(re)), 0);
        }
        std::string re = fresh("INVITE");
        ASSERT_FALSE(re.empty());
        reply(re, 100, "");
        Message inv = Message::parse(re);
        if (peer_hangs_up) {
            peer.send("BYE sip:me@127.0.0.1:" + std::to_string(side.port()) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                          std::to_string(peer.port()) + ";branch=z9hG4bKbye1\r\nFrom: " + inv.header("To") +
                          "\r\nTo: " + inv.header("From") + "\r\nCall-ID: " + inv.callId() +
                          "\r\nCSeq: 7 BYE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
                      agentAddr());
            EXPECT_FALSE(wait_for(peer, "200 BYE").empty());
        } else {
            {
                std::lock_guard<std::mutex> g(side.agent->mutex());
                ASSERT_EQ(side.agent->callTerminate(cid, did), 0);
            }
            std::string bye = wait_for(peer, "BYE");
            ASSERT_FALSE(bye.empty());
            reply(bye, 200, "");
        }
        ASSERT_TRUE(side.next(EventType::CallReleased));
        expectOneReleaseLast(cid);
        // 64*T1 after the BYE on the layer's clock, the stack's transactions
        // ended on their own (real) clock
        advance(64 * 20 + 1);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        size_t left = 1;
        while (left && std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> g(side.agent->mutex());
                left = side.agent->counts().transactions;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(left, 0u) << "the re-INVITE's transaction outlived its call";
    }
}
