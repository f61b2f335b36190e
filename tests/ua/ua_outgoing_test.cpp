// Outgoing calls in-process against a loopback peer: the INVITE's headers by
// flags word and channel, the answers as channel events, failures and their
// causes, redirects, a 200 crossing our CANCEL, and re-INVITEs.
#include <gtest/gtest.h>

#include <memory>

#include "core/channel_table.h"
#include "core/global_flags.h"
#include "support/log_capture.h"
#include "ua/sip_peer.h"
#include "ua/test_sip_channel.h"
#include "ua/ua_harness.h"
#include "ua/user_agent.h"

using sipcore::Message;

namespace {

const std::string PEER_SDP = "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                             "m=audio 4000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
const std::string PEER_ROUTE = "<sip:127.0.0.1:5070;lr>";

// A response of the peer to request; to_tag "" keeps the request's To.
std::string response_text(const Message& request, int code, const std::string& reason, const std::string& to_tag,
                          const std::string& extra = "", const std::string& body = "")
{
    std::string s = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
    for (const auto& v : request.headers("Via"))
        s += "Via: " + v + "\r\n";
    s += "From: " + request.header("From") + "\r\n";
    std::string to = request.header("To");
    if (!to_tag.empty() && request.toTag().empty())
        to += ";tag=" + to_tag;
    s += "To: " + to + "\r\n";
    s += "Call-ID: " + request.callId() + "\r\n";
    s += "CSeq: " + std::to_string(request.cseq()) + " " + request.cseqMethod() + "\r\n";
    s += extra;
    if (!body.empty())
        s += "Content-Type: application/sdp\r\n";
    s += "Content-Length: $len\r\n\r\n" + body;
    return s;
}

// A request of the peer inside the dialog of our INVITE (we are the caller).
std::string peer_request(const std::string& method, const Message& invite, const std::string& to_tag, int cseq,
                         const std::string& extra = "")
{
    return method + " sip:dialer@127.0.0.1:6060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:$port;branch=$branch;rport\r\n"
           "Max-Forwards: 70\r\n"
           "From: " + invite.header("To") + ";tag=" + to_tag + "\r\n"
           "To: " + invite.header("From") + "\r\n"
           "Call-ID: " + invite.callId() + "\r\n"
           "CSeq: " + std::to_string(cseq) + " " + method + "\r\n" + extra +
           "Content-Length: 0\r\n\r\n";
}

// The next request of the given method, skipping retransmissions of others.
Message receive_request(SipPeer& peer, const std::string& method, int ms = 2000)
{
    for (int i = 0; i < 10; ++i) {
        Message m = peer.receive(ms);
        if (!m || (m.isRequest() && m.method() == method))
            return m;
    }
    return {};
}

class UaOutgoingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!enter_own_net_namespace())
            GTEST_SKIP() << "needs root for a network namespace";
        h = std::make_unique<UaHarness>();
        peer_ptr = std::make_unique<SipPeer>();  // in the namespace
        auto* c = new TestSipChannel(5, "100@127.0.0.1");
        c->type_name = "SIP";
        c->settings.se = 90;
        c->settings.local_identity = "sip:555@gw.example";
        channel_table[5] = c;
        // A channel without a timeslot, found through its owner's lookup.
        conference = std::make_unique<TestSipChannel>(1001, "conf@127.0.0.1");
        conference->type_name = "Conf";
        conference->settings.se = 1800;
        channel_table_set_virtual_lookup(
            [](int id) -> AbstractChannel* { return id == 1001 ? conference.get() : nullptr; });
        ASSERT_TRUE(h->start());
    }
    void TearDown() override
    {
        globalFlags = 0;
        channel_table_set_virtual_lookup(nullptr);
        conference.reset();
    }
    static std::unique_ptr<TestSipChannel> conference;

    int dial(int channel = 5, const std::string& codecs = "8 0 101", const char* mode = nullptr, int transport = 0)
    {
        return ua_dial_out(transport, "sip:200@example.com", "sip:dialer@127.0.0.1", PEER_ROUTE, channel, codecs, mode);
    }
    // A call of channel 5 the peer has answered with PCMA; invite is ours.
    int answeredCall(Message* invite, const std::string& codecs = "8 0 101")
    {
        int cid = dial(5, codecs);
        *invite = receive_request(peer(), "INVITE");
        if (!*invite)
            return -1;
        peer().send(response_text(*invite, 200, "OK", "callee", "Contact: <sip:200@127.0.0.1:$port>\r\n", PEER_SDP));
        if (!receive_request(peer(), "ACK") || !h->waitFor("Call answered ch=5 data=" + std::to_string(cid)))
            return -1;
        return cid;
    }
    size_t count(const std::string& text) const
    {
        size_t n = 0;
        for (const auto& l : h->events)
            n += l.find(text) != std::string::npos;
        return n;
    }

    std::unique_ptr<UaHarness> h;
    std::unique_ptr<SipPeer> peer_ptr;
    SipPeer& peer() { return *peer_ptr; }
};

std::unique_ptr<TestSipChannel> UaOutgoingTest::conference;

TEST_F(UaOutgoingTest, InviteHeadersFollowTheFlagsWordAndTheChannel)
{
    const struct {
        uint32_t flags;
        int channel;
        int transport;
        const char* from_user;
        const char* rpid;
        const char* pai;
        const char* endpoint_type;
        const char* session_expires;
        const char* ruri_transport;
    } rows[] = {
        {0x00, 5, 0, "dialer", "", "", "SIP", "90", ""},
        {0x20, 5, 2, "555", "sip:dialer@127.0.0.1;screen=yes;party=calling", "", "SIP", "90", "tls"},
        {0x40, 1000, 1, "dialer", "", "sip:dialer@127.0.0.1", "", "", "tcp"},   // nobody's number
        {0x60, 5, 0, "555", "", "", "SIP", "90", ""},
        {0x00, 1001, 0, "dialer", "", "", "Conf", "1800", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.flags);
        globalFlags = row.flags;
        int cid = dial(row.channel, "8 0 101", nullptr, row.transport);
        ASSERT_GT(cid, 0);
        Message invite = receive_request(peer(), "INVITE");
        ASSERT_TRUE(invite);
        EXPECT_EQ(invite.from().uri().user(), row.from_user);
        EXPECT_EQ(invite.requestUri().host(), "example.com");
        EXPECT_EQ(invite.requestUri().param("transport"), row.ruri_transport);
        EXPECT_EQ(invite.header("Remote-Party-ID"), row.rpid);
        EXPECT_EQ(invite.header("P-Asserted-Identity"), row.pai);
        EXPECT_EQ(invite.header("X-Endpoint-Type"), row.endpoint_type);
        EXPECT_EQ(invite.header("Session-Expires"), row.session_expires);
        EXPECT_EQ(invite.header("Route"), PEER_ROUTE);
        std::string allow;
        for (const auto& a : invite.headers("Allow"))
            allow += (allow.empty() ? "" : ",") + a;
        EXPECT_EQ(allow, UA_ALLOW);
        EXPECT_EQ(invite.headers("Supported"), (std::vector<std::string>{"replaces", "timer", "100rel"}));
        auto contact = invite.nameAddrs("Contact");
        ASSERT_EQ(contact.size(), 1u);
        EXPECT_EQ(contact[0].uri().host(), "127.0.0.1");
        EXPECT_EQ(contact[0].uri().port(), 6060);
        EXPECT_EQ(invite.contentType(), "application/sdp");
        EXPECT_NE(invite.body().find("m=audio " + std::to_string(2 * (5000 + row.channel)) + " RTP/AVP 8 0 101"),
                  std::string::npos)
            << invite.body();
        peer().send(response_text(invite, 486, "Busy Here", "callee"));
        ASSERT_TRUE(h->waitFor("Call disconnected ch=" + std::to_string(row.channel) + " data=" + std::to_string(cid)));
    }
    EXPECT_EQ(ua_dial_out(0, "", "sip:dialer@127.0.0.1", PEER_ROUTE, 5, "8", nullptr), -1);
    EXPECT_FALSE(receive_request(peer(), "INVITE", 300));
    // A caller's name as a trunk or a line got it reaches the log escaped.
    LogCapture logs(6);
    EXPECT_EQ(ua_dial_out(0, "", "\"Eve\rAdmin\" <sip:dialer@127.0.0.1>", PEER_ROUTE, 5, "8", nullptr), -1);
    EXPECT_TRUE(logs.contains("ua_dial_out() \"Eve\\rAdmin\" <sip:dialer@127.0.0.1> -> "));
}

// Provisional answers: a reliable 180 is PRACKed before it is reported,
// 183 with SDP gives only media; the 200 is ACKed and reported with the
// callee's Contact and asserted identity; the callee's BYE ends it with
// its Reason.
TEST_F(UaOutgoingTest, AnswersReachTheChannelInOrder)
{
    int cid = dial();
    ASSERT_GT(cid, 0);
    std::string call = "ch=5 data=" + std::to_string(cid);
    Message invite = receive_request(peer(), "INVITE");
    ASSERT_TRUE(invite);
    peer().send(response_text(invite, 180, "Ringing", "callee",
                            "Require: 100rel\r\nRSeq: 7\r\nContact: <sip:200@127.0.0.1:$port>\r\n"));
    Message prack = receive_request(peer(), "PRACK");
    ASSERT_TRUE(prack);
    EXPECT_EQ(prack.header("RAck"), "7 " + std::to_string(invite.cseq()) + " INVITE");
    peer().send(response_text(prack, 200, "OK", ""));
    ASSERT_TRUE(h->waitFor("Remote is ringing " + call + " status=180"));
    peer().send(response_text(invite, 183, "Session Progress", "callee", "Contact: <sip:200@127.0.0.1:$port>\r\n",
                            PEER_SDP));
    ASSERT_TRUE(h->waitFor("RTP parameters " + call + " codec=PCMA tx_pt=8 rx_pt=8"));
    peer().send(response_text(invite, 200, "OK", "callee",
                            "Contact: <sip:200@127.0.0.1:$port>;isfocus\r\n"
                            "P-Asserted-Identity: \"Bob\" <sip:bob@example.com>\r\n",
                            PEER_SDP));
    ASSERT_TRUE(receive_request(peer(), "ACK"));
    ASSERT_TRUE(h->waitFor("Call answered " + call));
    EXPECT_TRUE(h->sawLine("Call answered " + call + " contact=<sip:200@127.0.0.1:5070>;isfocus "
                           "identity=bob@example.com focus=1"))
        << ::testing::PrintToString(h->events);
    EXPECT_EQ(count("Remote is ringing"), 1u);
    EXPECT_EQ(count("RTP parameters"), 2u);

    peer().send(peer_request("BYE", invite, "callee", 1, "Reason: Q.850;cause=16;location=LN\r\n"));
    ASSERT_TRUE(h->waitFor("Call disconnected " + call));
    EXPECT_TRUE(h->sawLine("Call disconnected " + call + " cause=16 location=2 status=0"))
        << ::testing::PrintToString(h->events);
}

// The peer's SDP is remote input: one whose last line is an m= line without
// formats ended by a lone LF makes osip's parser read past the text, which
// AddressSanitizer reports unless the text is parsed with room after it.
TEST_F(UaOutgoingTest, AnswerWhoseSdpEndsInAnMLineWithoutFormats)
{
    int cid = dial();
    ASSERT_GT(cid, 0);
    Message invite = receive_request(peer(), "INVITE");
    ASSERT_TRUE(invite);
    peer().send(response_text(invite, 200, "OK", "callee", "Contact: <sip:200@127.0.0.1:$port>\r\n",
                              PEER_SDP + "m=video 0 RTP/AVP\n"));
    ASSERT_TRUE(receive_request(peer(), "ACK"));
    std::string call = "ch=5 data=" + std::to_string(cid);
    ASSERT_TRUE(h->waitFor("Call answered " + call));
    EXPECT_TRUE(h->waitFor("RTP parameters " + call + " codec=PCMA tx_pt=8 rx_pt=8"))
        << ::testing::PrintToString(h->events);
}

// Only a final failure ends the call on the channel; what it carries comes
// from the response and its Reason headers.
TEST_F(UaOutgoingTest, FinalFailuresBecomeOneDisconnectWithTheirCause)
{
    const struct {
        int code;
        const char* phrase;
        const char* extra;
        const char* expected;  // after "ch=5 data=N "
    } rows[] = {
        {486, "Busy Here", "Reason: Q.850;cause=17;location=LOC-12\r\n", "cause=17 location=12 status=486 reason=Busy Here"},
        {503, "Service Unavailable", "", "cause=0 location=-1 status=503 reason=Service Unavailable"},
        // no credentials: the layer cannot answer the challenge, so it is final
        {407, "Proxy Authentication Required", "Proxy-Authenticate: Digest realm=\"x\", nonce=\"n\"\r\n",
         "cause=0 location=-1 status=407 reason=Proxy Authentication Required"},
        // no Min-SE to retry with
        {422, "Session Interval Too Small", "", "cause=0 location=-1 status=422 reason=Session Interval Too Small"},
        // nothing to follow
        {302, "Moved Temporarily", "", "cause=0 location=-1 status=302 reason=Moved Temporarily"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        h->events.clear();
        int cid = dial();
        ASSERT_GT(cid, 0);
        Message invite = receive_request(peer(), "INVITE");
        ASSERT_TRUE(invite);
        peer().send(response_text(invite, row.code, row.phrase, "callee", row.extra));
        std::string call = "Call disconnected ch=5 data=" + std::to_string(cid) + " ";
        ASSERT_TRUE(h->waitFor(call));
        h->pump(200);
        EXPECT_TRUE(h->sawLine(call + row.expected)) << ::testing::PrintToString(h->events);
        EXPECT_EQ(count("Call disconnected"), 1u);
        EXPECT_EQ(count("Call redirected"), 0u);
    }
}

// 302 and 380 are reported, 301 is not; every redirect is followed.
TEST_F(UaOutgoingTest, RedirectIsReportedAndFollowed)
{
    for (int code : {302, 301}) {
        SCOPED_TRACE(code);
        h->events.clear();
        int cid = dial();
        Message invite = receive_request(peer(), "INVITE");
        ASSERT_TRUE(invite);
        peer().send(response_text(invite, code, "Moved", "callee", "Contact: <sip:300@127.0.0.1:$port>\r\n"));
        Message again = receive_request(peer(), "INVITE");
        ASSERT_TRUE(again);
        EXPECT_EQ(again.requestUri().user(), "300");
        EXPECT_EQ(again.callId(), invite.callId());
        peer().send(response_text(again, 200, "OK", "other", "Contact: <sip:300@127.0.0.1:$port>\r\n", PEER_SDP));
        ASSERT_TRUE(receive_request(peer(), "ACK"));
        ASSERT_TRUE(h->waitFor("Call answered ch=5 data=" + std::to_string(cid)));
        EXPECT_EQ(count("Call redirected ch=5 data=" + std::to_string(cid) + " contact=sip:300@127.0.0.1:5070"),
                  code == 302 ? 1u : 0u);
        EXPECT_EQ(count("Call disconnected ch=5 data=" + std::to_string(cid)), 0u);
        EXPECT_EQ(ua_hangup(cid, ""), 0);
        Message bye = receive_request(peer(), "BYE");
        ASSERT_TRUE(bye);
        peer().send(response_text(bye, 200, "OK", ""));
    }
}

// A 200 that crosses our CANCEL is acknowledged and the call ended with
// BYE; the channel hears of it once, from the hang-up.
TEST_F(UaOutgoingTest, AnswerCrossingOurCancelIsAcknowledgedAndEnded)
{
    int cid = dial();
    Message invite = receive_request(peer(), "INVITE");
    ASSERT_TRUE(invite);
    peer().send(response_text(invite, 180, "Ringing", "callee"));
    ASSERT_TRUE(h->waitFor("Remote is ringing"));
    EXPECT_EQ(ua_hangup(cid, "Q.850;cause=16"), 0);
    Message cancel = receive_request(peer(), "CANCEL");
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel.header("Reason"), "Q.850;cause=16");
    peer().send(response_text(invite, 200, "OK", "callee", "Contact: <sip:200@127.0.0.1:$port>\r\n", PEER_SDP));
    peer().send(response_text(cancel, 200, "OK", "callee"));
    EXPECT_TRUE(receive_request(peer(), "ACK"));
    Message bye = receive_request(peer(), "BYE");
    ASSERT_TRUE(bye);
    peer().send(response_text(bye, 200, "OK", ""));
    h->pump(200);
    EXPECT_EQ(count("Call answered"), 0u);
    EXPECT_EQ(count("Call disconnected"), 1u);
}

// Hold, resume and the T.38 switch: a hold the call already has is answered
// at once; refused holds keep the call; a failed re-INVITE ends the call on
// both sides, once.
TEST_F(UaOutgoingTest, ReinvitesHoldResumeSwitchAndFail)
{
    Message invite;
    int cid = answeredCall(&invite, "8 0 101 991");
    ASSERT_GT(cid, 0);
    std::string call = "ch=5 data=" + std::to_string(cid);
    int cseq = 1;
    auto reinvite_answered = [&](const char* mode, const char* expect_in_offer, int code,
                                 const std::string& sdp) -> Message {
        h->events.clear();
        EXPECT_GT(ua_reinvite(cid, mode), 0);
        Message re = receive_request(peer(), "INVITE");
        EXPECT_TRUE(re);
        if (!re)
            return re;
        EXPECT_NE(re.body().find(expect_in_offer), std::string::npos) << re.body();
        EXPECT_EQ(re.header("X-Endpoint-Type"), "SIP");
        peer().send(response_text(re, code, code == 200 ? "OK" : "Not Here", "",
                                "Contact: <sip:200@127.0.0.1:$port>\r\n", code == 200 ? sdp : ""));
        return re;
    };
    std::string held = PEER_SDP + "a=inactive\r\n";
    reinvite_answered("inactive", "a=inactive", 200, held);
    ASSERT_TRUE(receive_request(peer(), "ACK"));
    ASSERT_TRUE(h->waitFor("Call answered " + call));

    // already held: nothing on the wire, the channel hears "answered" at once
    h->events.clear();
    EXPECT_EQ(ua_reinvite(cid, "recvonly"), 0);
    h->pump(100);
    EXPECT_TRUE(h->sawLine("Call answered " + call));
    EXPECT_FALSE(peer().receive(200));

    // a refused resume keeps the call as it is
    reinvite_answered("sendrecv", "a=sendrecv", 488, "");
    ASSERT_TRUE(receive_request(peer(), "ACK"));
    h->pump(200);
    EXPECT_EQ(count("Call disconnected"), 0u);

    std::string t38 = "v=0\r\no=peer 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                      "m=image 4002 udptl t38\r\na=T38FaxMaxDatagram:400\r\n";
    reinvite_answered("t38", "m=image", 200, t38);
    ASSERT_TRUE(receive_request(peer(), "ACK"));
    ASSERT_TRUE(h->waitFor("Call answered " + call));
    EXPECT_TRUE(h->sawLine("RTP parameters " + call + " codec=T38")) << ::testing::PrintToString(h->events);

    // in T.38, a refused re-INVITE ends the call: reported once, and a BYE
    reinvite_answered("sendrecv", "m=audio", 488, "");
    ASSERT_TRUE(receive_request(peer(), "ACK"));
    Message bye = receive_request(peer(), "BYE");
    ASSERT_TRUE(bye);
    peer().send(response_text(bye, 200, "OK", ""));
    h->pump(200);
    EXPECT_EQ(count("Call disconnected " + call + " cause=0 location=-1 status=488"), 1u)
        << ::testing::PrintToString(h->events);
    EXPECT_EQ(count("Call disconnected"), 1u);
    (void)cseq;
}

// 481 to a re-INVITE: the dialog is gone on the other side; the call ends
// with that status, reported once, and no BYE goes out.
TEST_F(UaOutgoingTest, ReinviteAnswered481EndsTheCallOnce)
{
    Message invite;
    int cid = answeredCall(&invite);
    ASSERT_GT(cid, 0);
    h->events.clear();
    ASSERT_GT(ua_reinvite(cid, "inactive"), 0);
    Message re = receive_request(peer(), "INVITE");
    ASSERT_TRUE(re);
    peer().send(response_text(re, 481, "Call/Transaction Does Not Exist", ""));
    ASSERT_TRUE(receive_request(peer(), "ACK"));
    ASSERT_TRUE(h->waitFor("Call disconnected"));
    h->pump(300);
    EXPECT_EQ(count("Call disconnected ch=5 data=" + std::to_string(cid) + " cause=0 location=-1 status=481"), 1u)
        << ::testing::PrintToString(h->events);
    EXPECT_EQ(count("Call disconnected"), 1u);
    EXPECT_FALSE(receive_request(peer(), "BYE", 300));
}

}  // namespace
