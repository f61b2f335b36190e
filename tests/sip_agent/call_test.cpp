// Calls between two layers on loopback: set-up, answer, ACK, BYE from each
// side, CANCEL, rejection, and the rule that a release comes once and last.
#include "agent_fixture.h"

using namespace agenttest;

namespace {

// Uses TwoSides unchanged: two UDP layers on loopback that share one fake clock, each started with
// a T1 of 200.
class Calls : public TwoSides {};

}  // namespace

TEST_F(Calls, CallAnsweredAndHungUpByCaller)
{
    // connect leaves an answered and acknowledged call: a offered sdp() and b answered with
    // sdp("5", 5000).
    up_t u = connect();
    {
        std::lock_guard<std::mutex> g(a.agent->mutex());
        // The remote SDP is b's answer from connect, and the local SDP is a's offer with the
        // defaults, version "1" on port 4000.
        EXPECT_EQ(a.agent->remoteSdp(u.a_did), sdp("5", 5000));
        EXPECT_EQ(a.agent->localSdp(u.a_did), sdp());
        // On an established dialog the hang-up goes out as a BYE, and the given cause travels in
        // its Reason header.
        EXPECT_EQ(a.agent->callTerminate(u.a_cid, u.a_did, "Q.850;cause=16"), 0);
    }
    // next first looks in `pending` and only then waits, so the BYE's three events can be asked
    // for one type at a time, whatever order they came in.
    auto bye = b.next(EventType::CallMessageNew);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->request->method(), "BYE");
    EXPECT_EQ(bye->request->header("Reason"), "Q.850;cause=16");
    auto closed = b.next(EventType::CallClosed);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->request->method(), "BYE");
    ASSERT_TRUE(b.next(EventType::CallReleased));
    ASSERT_TRUE(a.next(EventType::CallReleased));
    // Both sides keep polling for a while so that a late duplicate release, or an event after the
    // release, would land in `seen`.
    a.drain(200);
    b.drain(200);
    bool last = false;
    // releases counts CallReleased events for that cid in `seen`; `last` stays true only when no
    // event of the call followed the last release.
    EXPECT_EQ(a.releases(u.a_cid, &last), 1);
    EXPECT_TRUE(last);
    EXPECT_EQ(b.releases(u.b_cid, &last), 1);
    EXPECT_TRUE(last);
}

TEST_F(Calls, HungUpByCallee)
{
    up_t u = connect();
    {
        std::lock_guard<std::mutex> g(b.agent->mutex());
        EXPECT_EQ(b.agent->callTerminate(u.b_cid, 0), 0);
        EXPECT_EQ(b.agent->callTerminate(u.b_cid, 0), -6) << "a second hang-up has nothing to end";
    }
    // The side that hangs up is not told the call closed; only the other side gets CallClosed
    // before its release.
    ASSERT_TRUE(a.next(EventType::CallClosed));
    ASSERT_TRUE(a.next(EventType::CallReleased));
    ASSERT_TRUE(b.next(EventType::CallReleased));
    b.drain(100);
    bool last = false;
    EXPECT_EQ(b.releases(u.b_cid, &last), 1);
    EXPECT_TRUE(last);
}

TEST_F(Calls, CallerCancelsRingingCall)
{
    int cid = dial();
    auto inv = b.next(EventType::CallInvite);
    ASSERT_TRUE(inv);
    ASSERT_TRUE(a.next(EventType::CallProceeding)) << "the automatic 100 Trying";
    ASSERT_EQ(answer(b, inv->tid, 180), 0);
    ASSERT_TRUE(a.next(EventType::CallRinging));
    {
        std::lock_guard<std::mutex> g(a.agent->mutex());
        // The call is not answered yet, so the caller's hang-up goes out as a CANCEL that carries
        // the Reason.
        EXPECT_EQ(a.agent->callTerminate(cid, 0, "SIP;cause=487"), 0);
    }
    auto cancelled = b.next(EventType::CallCancelled);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->request->method(), "CANCEL");
    EXPECT_EQ(cancelled->request->header("Reason"), "SIP;cause=487") << cancelled->request->toString();
    // the callee's events carry the INVITE's final answer, not the 180 before it
    EXPECT_EQ(cancelled->response->statusCode(), 487);
    auto closed = b.next(EventType::CallClosed);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->response->statusCode(), 487);
    ASSERT_TRUE(b.next(EventType::CallReleased));
    // The 487 that ends the INVITE reaches the caller as a request failure that the layer will not
    // retry.
    auto failed = a.next(EventType::CallRequestFailure);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->response->statusCode(), 487);
    EXPECT_FALSE(failed->will_retry);
    ASSERT_TRUE(a.next(EventType::CallReleased));
    EXPECT_EQ(answer(b, inv->tid, 200, sdp()), -6) << "the INVITE is gone with its call";
}

TEST_F(Calls, RejectedCallIsReportedAndReleasedOnBothSides)
{
    struct case_t {
        int code;
        EventType type;
    };
    // Each final code maps to the event type the caller should get: 4xx to request failure, 5xx to
    // server failure, 6xx to global failure.
    for (case_t c : {case_t{486, EventType::CallRequestFailure}, case_t{503, EventType::CallServerFailure},
                     case_t{603, EventType::CallGlobalFailure}}) {
        SCOPED_TRACE(c.code);
        int cid = dial();
        auto inv = b.next(EventType::CallInvite);
        ASSERT_TRUE(inv);
        ASSERT_EQ(answer(b, inv->tid, c.code), 0);
        // The INVITE already has a final answer, so a second answer on the same tid is refused.
        EXPECT_EQ(answer(b, inv->tid, 200, sdp()), -6);
        auto closed = b.next(EventType::CallClosed);
        ASSERT_TRUE(closed);
        // The close event names the INVITE transaction that the rejection answered.
        EXPECT_EQ(closed->tid, inv->tid);
        EXPECT_EQ(closed->response->statusCode(), c.code);
        ASSERT_TRUE(b.next(EventType::CallReleased));
        auto failed = a.next(c.type);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->response->statusCode(), c.code);
        EXPECT_EQ(failed->cid, cid);
        auto rel = a.next(EventType::CallReleased);
        ASSERT_TRUE(rel);
        EXPECT_EQ(rel->cid, cid);
    }
}

TEST_F(Calls, CalleeDeclinesUnansweredCallOnHangUp)
{
    dial();
    auto inv = b.next(EventType::CallInvite);
    ASSERT_TRUE(inv);
    {
        std::lock_guard<std::mutex> g(b.agent->mutex());
        // The callee hangs up before any answer, so the layer declines the call itself; the caller
        // then sees a 603.
        EXPECT_EQ(b.agent->callTerminate(inv->cid, 0), 0);
    }
    auto failed = a.next(EventType::CallGlobalFailure);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->response->statusCode(), 603);
    ASSERT_TRUE(a.next(EventType::CallReleased));
    ASSERT_TRUE(b.next(EventType::CallReleased));
}

TEST_F(Calls, ReferenceIsTheOneHeldWhenTheEventIsTaken)
{
    int cid = dial();
    int first = 1, second = 2;
    {
        std::lock_guard<std::mutex> g(a.agent->mutex());
        EXPECT_EQ(a.agent->callSetReference(cid, &first), 0);
    }
    auto inv = b.next(EventType::CallInvite);
    ASSERT_TRUE(inv);
    ASSERT_EQ(answer(b, inv->tid, 180), 0);
    // This gives the 180 time to reach a, while a does not poll yet, so the reference is changed
    // after the ringing has arrived.
    b.drain(100);
    {
        std::lock_guard<std::mutex> g(a.agent->mutex());
        EXPECT_EQ(a.agent->callSetReference(cid, &second), 0);
    }
    auto ringing = a.next(EventType::CallRinging);
    ASSERT_TRUE(ringing);
    // The event carries the reference held when it was taken, not the one held when the 180
    // arrived.
    EXPECT_EQ(ringing->reference, &second);
    {
        std::lock_guard<std::mutex> g(a.agent->mutex());
        EXPECT_EQ(a.agent->callGetReference(cid), &second);
        EXPECT_EQ(a.agent->callTerminate(cid, 0), 0);
    }
    auto rel = a.next(EventType::CallReleased);
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->reference, &second);
}

TEST_F(Calls, ReinviteAnsweredAndAcknowledged)
{
    up_t u = connect();
    int tid;
    {
        std::lock_guard<std::mutex> g(a.agent->mutex());
        Message re;
        ASSERT_EQ(a.agent->callBuildRequest(u.a_did, "INVITE", &re), 0);
        re.setBody("application/sdp", sdp("1", 4002));
        tid = a.agent->callSendRequest(u.a_did, std::move(re));
        ASSERT_GT(tid, 0);
        Message again;
        // A second INVITE cannot be built in the dialog while the re-INVITE is still open.
        EXPECT_EQ(a.agent->callBuildRequest(u.a_did, "INVITE", &again), -3) << "one INVITE at a time";
    }
    auto re = b.next(EventType::CallReinvite);
    ASSERT_TRUE(re);
    EXPECT_EQ(re->did, u.b_did);
    ASSERT_EQ(answer(b, re->tid, 200, sdp("5", 5002)), 0);
    auto ans = a.next(EventType::CallAnswered);
    ASSERT_TRUE(ans);
    EXPECT_EQ(ans->tid, tid);
    std::string o = ans->response->body();
    // b answered with version "5" again but on port 5002 instead of 5000, so the answer sent out
    // has version 6.
    EXPECT_NE(o.find("o=- 1 6 IN IP4"), std::string::npos) << "a changed SDP gets a higher version: " << o;
    {
        std::lock_guard<std::mutex> g(a.agent->mutex());
        EXPECT_EQ(a.agent->callSendAck(tid), 0);
        // After the re-INVITE the remote SDP is the new answer, no longer the one from connect.
        EXPECT_EQ(a.agent->remoteSdp(u.a_did), ans->response->body());
    }
    ASSERT_TRUE(b.next(EventType::CallAck));
}
