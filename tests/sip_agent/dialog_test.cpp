// Inside established calls: PRACK, session-timer refresh, REFER with the
// NOTIFYs that outlive BYE, and the Replaces/Refer-To helpers.
#include "agent_fixture.h"

using namespace agenttest;

namespace {

// Adds nothing to TwoSides and only gives these tests their own suite name, with a as the caller
// and b as the callee.
class Dialogs : public TwoSides {};

}  // namespace

TEST_F(Dialogs, ReliableProvisionalIsAcknowledgedOnce)
{
    dial();
    auto inv = b.next(EventType::CallInvite);
    ASSERT_TRUE(inv);
    // A 183 with Require: 100rel and RSeq 1 is a reliable provisional, so the caller has to PRACK
    // it, and the SDP it carries is early media.
    ASSERT_EQ(answer(b, inv->tid, 183, sdp("5", 5000), {{"Require", "100rel"}, {"RSeq", "1"}}), 0);
    auto early = a.next(EventType::CallRinging);
    ASSERT_TRUE(early);
    {
        // The agent's build and send calls are made under its mutex, held across the whole block
        // so the PRACK is built and sent against one state of the transaction.
        std::lock_guard<std::mutex> g(a.agent->mutex());
        EXPECT_EQ(a.agent->remoteSdp(early->did), sdp("5", 5000)) << "early media is readable";
        Message prack;
        ASSERT_EQ(a.agent->callBuildPrack(early->tid, early->response, &prack), 0);
        // RAck joins the response's RSeq (1), the INVITE's CSeq number and its method, so this
        // expects the INVITE to have gone out with CSeq 20.
        EXPECT_EQ(prack.header("RAck"), "1 20 INVITE");
        ASSERT_EQ(a.agent->callSendPrack(early->tid, std::move(prack)), 0);
        Message again;
        // Once a PRACK for RSeq 1 has been sent, a second build for the same response is expected
        // to return -3 instead of another message.
        EXPECT_EQ(a.agent->callBuildPrack(early->tid, early->response, &again), -3) << "one PRACK per RSeq";
    }
    auto prack = b.next(EventType::CallMessageNew);
    ASSERT_TRUE(prack);
    EXPECT_EQ(prack->request->method(), "PRACK");
    // The PRACK travels inside the dialog the 183 created, so b reports it with the INVITE's did
    // and not with a new one.
    EXPECT_EQ(prack->did, inv->did) << "the PRACK belongs to the early dialog";
    ASSERT_EQ(answer(b, prack->tid, 200), 0);
    auto done = a.next(EventType::CallMessageAnswered);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->request->method(), "PRACK");
}

TEST_F(Dialogs, RefresherSendsReinviteWithItsCurrentSdp)
{
    // Only the caller asks for a 90 s session timer; b's answer just declares Supported: timer.
    up_t u = connect({{"Supported", "timer"}, {"Session-Expires", "90"}}, {{"Supported", "timer"}});
    (void)u;
    // b answered, so b refreshes (refresher=uas) at half the interval
    {
        std::lock_guard<std::mutex> g(b.agent->mutex());
        // 44 s is just under half of 90 s (45 s), so timed work must not refresh yet, and the 300
        // ms wait below checks that no re-INVITE arrives.
        clock.ms += 44000;
        b.agent->automaticAction();
    }
    EXPECT_FALSE(a.next(EventType::CallReinvite, 300)) << "refreshed too early";
    {
        std::lock_guard<std::mutex> g(b.agent->mutex());
        // The extra second brings the clock to 45 s, exactly half the interval, and b's re-INVITE
        // must follow.
        clock.ms += 1000;
        b.agent->automaticAction();
    }
    auto re = a.next(EventType::CallReinvite);
    ASSERT_TRUE(re) << "no refresh at half the interval";
    EXPECT_EQ(re->request->body(), sdp("5", 5000)) << "the refresh offers the SDP in force";
    EXPECT_NE(re->request->header("Session-Expires").find("90"), std::string::npos);
    ASSERT_EQ(answer(a, re->tid, 200, sdp(), {{"Supported", "timer"}}), 0);
    // b's layer sends the ACK for the refresh's 200 itself, without the application on b seeing
    // the answer.
    ASSERT_TRUE(a.next(EventType::CallAck)) << "the layer acknowledges its own refresh";
    b.drain(200);
    // b.seen holds every event b took, and none of them may be CallAnswered, since the layer
    // consumes the refresh's 200.
    for (const auto& [type, cid] : b.seen)
        EXPECT_NE(type, EventType::CallAnswered) << "the refresh is not reported";
}

TEST_F(Dialogs, AnswerCarriesSessionTimerOfTheRequest)
{
    dial(sdp(), {{"Supported", "timer"}, {"Session-Expires", "1800;refresher=uac"}});
    auto inv = b.next(EventType::CallInvite);
    ASSERT_TRUE(inv);
    ASSERT_EQ(answer(b, inv->tid, 200, sdp("5"), {{"Supported", "timer"}}), 0);
    auto ans = a.next(EventType::CallAnswered);
    ASSERT_TRUE(ans);
    // The 200 repeats the request's interval and refresher unchanged and adds Require: timer.
    EXPECT_EQ(ans->response->header("Session-Expires"), "1800;refresher=uac");
    EXPECT_EQ(ans->response->header("Require"), "timer");
}

// A session shorter than Min-SE is refused with 422 and the caller's layer
// retries with ours; a peer without timer support gets it raised instead.
TEST_F(Dialogs, SessionBelowMinSeIsRefusedOrRaised)
{
    // Session-Expires of 1 s is below the 90 s minimum, so b's layer refuses it with 422 and a's
    // layer resends; the INVITE b's application takes is already the retry.
    dial(sdp(), {{"Supported", "timer"}, {"Session-Expires", "1"}});
    auto inv = b.next(EventType::CallInvite);
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->request->header("Session-Expires"), "90") << "the retry after 422 carries our Min-SE";
    ASSERT_EQ(answer(b, inv->tid, 200, sdp("5"), {{"Supported", "timer"}}), 0);
    auto ans = a.next(EventType::CallAnswered);
    ASSERT_TRUE(ans);
    // The request named no refresher, so the answering side takes the role and 90 comes back with
    // refresher=uas.
    EXPECT_EQ(ans->response->header("Session-Expires"), "90;refresher=uas");

    // This caller does not declare Supported: timer, so b does not refuse it; its answer raises
    // the 2 s to 90 s and keeps the requested refresher=uac.
    dial(sdp(), {{"Session-Expires", "2;refresher=uac"}});
    auto inv2 = b.next(EventType::CallInvite);
    ASSERT_TRUE(inv2);
    ASSERT_EQ(answer(b, inv2->tid, 200, sdp("5"), {{"Supported", "timer"}}), 0);
    auto ans2 = a.next(EventType::CallAnswered);
    ASSERT_TRUE(ans2);
    EXPECT_EQ(ans2->response->header("Session-Expires"), "90;refresher=uac");
}

TEST_F(Dialogs, ReferNotifiesAfterBye)
{
    up_t u = connect();
    {
        std::lock_guard<std::mutex> g(a.agent->mutex());
        Message refer;
        // The target goes into Refer-To unchanged, and callSendRequest is expected to return a
        // positive value on success, not 0.
        ASSERT_EQ(a.agent->callBuildRefer(u.a_did, "<sip:carol@127.0.0.1>", &refer), 0);
        EXPECT_EQ(refer.header("Refer-To"), "<sip:carol@127.0.0.1>");
        ASSERT_GT(a.agent->callSendRequest(u.a_did, std::move(refer)), 0);
    }
    auto refer = b.next(EventType::CallMessageNew);
    ASSERT_TRUE(refer);
    EXPECT_EQ(refer->request->method(), "REFER");
    // A 202 accepts the REFER and starts the refer subscription, which keeps both dialogs alive
    // after the BYE.
    ASSERT_EQ(answer(b, refer->tid, 202), 0);
    auto accepted = a.next(EventType::CallMessageAnswered);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->response->statusCode(), 202);
    {
        std::lock_guard<std::mutex> g(b.agent->mutex());
        Message notify;
        ASSERT_EQ(b.agent->callBuildNotify(u.b_did, SubscriptionState::Active, &notify), 0);
        // This NOTIFY is only built to check the headers of an active refer subscription; it is
        // never sent.
        EXPECT_EQ(notify.header("Subscription-State"), "active;expires=180");
        EXPECT_EQ(notify.header("Event"), "refer");
    }
    // the transferor leaves at once
    {
        std::lock_guard<std::mutex> g(a.agent->mutex());
        // a hangs up while b still owes a final NOTIFY for the REFER.
        ASSERT_EQ(a.agent->callTerminate(u.a_cid, 0), 0);
    }
    ASSERT_TRUE(b.next(EventType::CallClosed));
    b.drain(100);
    // After the BYE the call is closed but must not be released, because b still has to send the
    // terminating NOTIFY in the same dialog.
    EXPECT_EQ(b.releases(u.b_cid), 0) << "released while the REFER subscription lives";
    {
        std::lock_guard<std::mutex> g(b.agent->mutex());
        Message notify;
        ASSERT_EQ(b.agent->callBuildNotify(u.b_did, SubscriptionState::Terminated, &notify), 0);
        // The sipfrag body reports the transfer's outcome as a bare status line.
        notify.setBody("message/sipfrag;version=2.0", "SIP/2.0 200 OK\r\n");
        ASSERT_GT(b.agent->callSendRequest(u.b_did, std::move(notify)), 0);
    }
    auto notify = a.next(EventType::CallMessageNew);
    ASSERT_TRUE(notify);
    EXPECT_EQ(notify->request->method(), "NOTIFY");
    // For the terminated state the layer adds reason=noresource by itself.
    EXPECT_EQ(notify->request->header("Subscription-State"), "terminated;reason=noresource");
    EXPECT_EQ(notify->request->body(), "SIP/2.0 200 OK\r\n");
    // Answering the final NOTIFY ends the subscription, the dialog's last use, so each side now
    // releases its call exactly once.
    ASSERT_EQ(answer(a, notify->tid, 200), 0);
    ASSERT_TRUE(a.next(EventType::CallReleased));
    ASSERT_TRUE(b.next(EventType::CallReleased));
    a.drain(100);
    b.drain(100);
    EXPECT_EQ(a.releases(u.a_cid), 1);
    EXPECT_EQ(b.releases(u.b_cid), 1);
}

TEST_F(Dialogs, SubscriptionOfReferEndsOnItsTimer)
{
    up_t u = connect();
    // The fixture's request helper sends a bare REFER in a's dialog.
    ASSERT_GT(request(a, u.a_did, "REFER"), 0);
    auto refer = b.next(EventType::CallMessageNew);
    ASSERT_TRUE(refer);
    ASSERT_EQ(answer(b, refer->tid, 202), 0);
    ASSERT_TRUE(a.next(EventType::CallMessageAnswered));
    {
        std::lock_guard<std::mutex> g(b.agent->mutex());
        // This time b hangs up, leaving a's refer subscription waiting for a NOTIFY that never
        // comes.
        ASSERT_EQ(b.agent->callTerminate(u.b_cid, 0), 0);
    }
    ASSERT_TRUE(a.next(EventType::CallClosed));
    // No release may come within 200 ms, because the subscription still holds a's dialog.
    EXPECT_FALSE(a.next(EventType::CallReleased, 200));
    {
        std::lock_guard<std::mutex> g(a.agent->mutex());
        // Moving the fake clock 61 s and running timed work lets the subscription run out, which
        // is the only thing left that can release a's call.
        clock.ms += 61000;
        a.agent->automaticAction();
    }
    EXPECT_TRUE(a.next(EventType::CallReleased)) << "the dialog outlived its subscription";
}

TEST_F(Dialogs, ReplacesAndReferToName)
{
    up_t u = connect();
    std::string refer_to;
    {
        std::lock_guard<std::mutex> g(a.agent->mutex());
        // callGetReferTo returns the peer's URI with a ?Replaces= header that names this dialog.
        ASSERT_EQ(a.agent->callGetReferTo(u.a_did, &refer_to), 0);
    }
    size_t q = refer_to.find("?Replaces=");
    ASSERT_NE(q, std::string::npos) << refer_to;
    EXPECT_EQ(refer_to.substr(0, q), b.uri("bob"));
    // 10 is the length of "?Replaces=", so the rest is the escaped header value, unescaped here
    // into the Call-ID;to-tag=…;from-tag=… form.
    std::string replaces = sipcore::uri_unescape(refer_to.substr(q + 10));
    std::string bob = b.uri("bob");
    // b sees it from the other side: the tags are swapped
    std::lock_guard<std::mutex> g(b.agent->mutex());
    // b finds its own call even though its to and from tags are a's swapped.
    EXPECT_EQ(b.agent->callFindByReplaces(replaces), u.b_cid) << replaces;
    // early-only does not match a confirmed dialog, so the lookup fails with -3, and an unknown
    // Call-ID gives -6.
    EXPECT_EQ(b.agent->callFindByReplaces(replaces + ";early-only"), -3);
    EXPECT_EQ(b.agent->callFindByReplaces("nosuch;to-tag=1;from-tag=2"), -6);
    // The To URI's header becomes a header of the INVITE built for it.
    Message inv;
    // Passing the whole Refer-To as the target moves its Replaces into a header of the INVITE and
    // leaves the request URI without it.
    ASSERT_EQ(b.agent->callBuildInitialInvite(&inv, "<" + refer_to + ">", "<sip:bob@127.0.0.1>"), 0);
    EXPECT_EQ(inv.header("Replaces"), replaces);
    EXPECT_EQ(inv.requestUri().toString(), bob);
}
