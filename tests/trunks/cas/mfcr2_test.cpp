// The MFC-R2 channel as the far exchange's registers and the SIP side meet
// it: the compelled exchange in both directions (number, category, caller's
// number, the B-signals), the line signals around it and the time-outs.
#include <gtest/gtest.h>

#include "trunks/cas/mfcr2_channel.h"
#include "cas_fixture.h"

namespace {

using V = std::vector<std::string>;

class MFCR2Test : public testing::Test, public CasFixture {
protected:
    MFCR2Channel* idle(const std::string& settings, int ts = TS)
    {
        auto* c = make<MFCR2Channel>(ts, settings);
        line(ts, IDLE);
        EXPECT_EQ(c->state, MFCR2Channel::IDLE);
        journal(ts);
        return c;
    }
    // The far end's signal n: it begins, and ends ms later.
    void mf(int n, int ms = 60)
    {
        signal(TS, n, stamp + 40);
        tone(TS, 255, stamp + ms);
    }
    // A SIP call to "9" number from caller with category cpc, seized and acknowledged.
    MFCR2Channel* outgoing(const std::string& number, const std::string& caller, const std::string& cpc,
                           const std::string& extra = "")
    {
        auto* c = idle(R"({"type":"R2","uri":"100@gw","call-regexp":"/^9(.*)/\\1")" + extra + "}");
        offer(7, "9" + number, caller, cpc);
        EXPECT_EQ(takeFinished(), (V{"bound 7 1"}));
        EXPECT_EQ(signalling(TS), (V{"sigdet 1", "cas 1"}));
        line(TS, ACK);
        EXPECT_EQ(c->state, MFCR2Channel::DIALING);
        calls();
        return c;
    }
};

TEST_F(MFCR2Test, OutgoingRegisterObeysTheBackwardSignals)
{
    // Each backward signal (A-group unless after A-3) and the forward
    // signals that answer it; "-" is nothing sent.
    struct Case {
        const char* name;
        std::string number, caller, cpc, settings;
        std::vector<int> backward;
        V forward;
    } cases[] = {
        {"A-1 for every digit, A-3, B-6", "205", "12-34", "", "", {1, 1, 3, 6}, {"fwd 10", "fwd 5", "fwd 1"}},
        {"A-5 asks the category and the caller's number, then I-15",
         "2",
         "3 (4)",
         "7",
         "",
         {5, 5, 5, 5, 3},
         {"fwd 7", "fwd 3", "fwd 4", "fwd 15", "fwd 7"}},
        {"no category of the call: def-category", "2", "", "x", R"(,"def-category":"5")", {5, 5, 3}, {"fwd 5", "fwd 15", "fwd 5"}},
        {"A-2, A-7, A-8 step back",
         "12345",
         "",
         "",
         "",
         {1, 1, 1, 2, 7, 1, 1, 1, 8},
         {"fwd 2", "fwd 3", "fwd 4", "fwd 3", "fwd 1", "fwd 2", "fwd 3", "fwd 4", "fwd 1"}},
        {"A-11 to A-14: cci, lang, nature, echo",
         "1",
         "",
         "",
         R"(,"cci":14,"lang":3,"nature":20,"echo":2)",
         {11, 12, 13, 14},
         {"fwd 14", "fwd 3", "fwd 13", "fwd 2"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto* c = outgoing(k.number, k.caller, k.cpc, k.settings);
        V sent;
        auto take = [&] {
            for (const std::string& s : only(TS, "tone fwd"))
                sent.push_back(s.substr(5));
        };
        take();
        for (int n : k.backward) {
            signal(TS, n, stamp + 40);
            EXPECT_EQ(only(TS, "tone"), (V{"tone off"}));   // compelled: ours ends as theirs begins
            tone(TS, 255, stamp + 40);
            take();
        }
        // The first digit went at the acknowledgement; B-6 ends the register.
        V expected{"fwd " + std::to_string(k.number[0] == '0' ? 10 : k.number[0] - '0')};
        expected.insert(expected.end(), k.forward.begin(), k.forward.end());
        EXPECT_EQ(sent, expected);
        if (k.backward.back() == 6) {
            EXPECT_EQ(c->state, MFCR2Channel::DIALED);
            EXPECT_EQ(calls(), (V{"progress 7"}));
        }
        remove(TS);
    }
}

TEST_F(MFCR2Test, BSignalsEndTheOutgoingRegister)
{
    struct Case {
        int b;
        int state;
        V ua;
        V line;
    } cases[] = {
        {6, MFCR2Channel::DIALED, {"progress 7"}, {}},
        {7, MFCR2Channel::DIALED, {"progress 7"}, {}},
        {3, MFCR2Channel::IDLE, {"response 7 486"}, {"cas 9"}},
        {5, MFCR2Channel::IDLE, {"response 7 486"}, {"cas 9"}},
        {8, MFCR2Channel::IDLE, {"response 7 486"}, {"cas 9"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.b);
        auto* c = outgoing("2", "201", "1");
        mf(3);
        mf(k.b);
        EXPECT_EQ(c->state, k.state);
        EXPECT_EQ(calls(), k.ua);
        EXPECT_EQ(only(TS, "cas"), k.line);
        remove(TS);
    }

    // The far end's idle overtakes the end of its B-3 (a tone's end is
    // detected later than a line change): B-3 still counts.
    {
        auto* c = outgoing("2", "201", "1");
        mf(3);
        signal(TS, 3, stamp + 40);
        line(TS, IDLE);
        EXPECT_EQ(calls(), (V{"response 7 486"}));
        EXPECT_EQ(c->state, MFCR2Channel::IDLE);
        tone(TS, 255, stamp + 20);
        EXPECT_EQ(c->state, MFCR2Channel::IDLE);
        remove(TS);
    }

    // B-4 means nothing here: logged, and the register timer releases the call.
    auto* c = outgoing("2", "201", "1");
    mf(3);
    mf(4);
    EXPECT_TRUE(logs.contains("==> ts 1: unknown command B4"));
    EXPECT_EQ(c->state, MFCR2Channel::DIALING);
    advance(2999);
    EXPECT_EQ(c->state, MFCR2Channel::DIALING);
    advance(1);
    EXPECT_EQ(calls(), (V{"hangup 7"}));
    EXPECT_EQ(c->state, MFCR2Channel::BLOCKED);   // the far end still shows ab=11
}

TEST_F(MFCR2Test, StepBackNearTheStartSendsNothingAndTheTimerReleases)
{
    // Exactly at the start: one digit sent, every step back goes nowhere.
    for (int a : {2, 7, 8}) {
        SCOPED_TRACE(a);
        auto* c = outgoing("123", "", "");
        journal(TS);
        mf(a);
        EXPECT_EQ(only(TS, "tone fwd"), V{});
        advance(3000);
        EXPECT_EQ(calls(), (V{"hangup 7"}));
        EXPECT_EQ(only(TS, "cas"), (V{"cas 9"}));
        EXPECT_EQ(c->state, MFCR2Channel::BLOCKED);   // until the far end shows ab=10
        remove(TS);
    }
}

TEST_F(MFCR2Test, IncomingRegisterTakesNumberCallerAndCategoryAndPlacesTheCall)
{
    auto* c = idle(R"({"type":"R2","uri":"100@gw","max-digits":3,"to-domain":"far"})");
    line(TS, SEIZE);
    EXPECT_EQ(c->state, MFCR2Channel::NUMRECV);
    EXPECT_EQ(signalling(TS), (V{"sigdet 2", "cas 13"}));

    // Each forward signal is answered while it lasts: A-5 while the caller
    // is unknown, then A-1, and A-3 once the number is complete.
    auto cycle = [&](int n) {
        signal(TS, n, stamp + 40);
        V answer = only(TS, "tone");
        tone(TS, 255, stamp + 40);
        EXPECT_EQ(only(TS, "tone"), (V{"tone off"}));
        return answer.empty() ? std::string("-") : answer[0].substr(5);
    };
    V answers;
    for (int n : {2, 1, 4, 5, 10, 15, 3, 10})
        answers.push_back(cycle(n));
    EXPECT_EQ(answers, (V{"bwd 5", "bwd 5", "bwd 5", "bwd 5", "bwd 5", "bwd 1", "bwd 1", "bwd 3"}));
    EXPECT_EQ(c->state, MFCR2Channel::ADDRCPLT);
    EXPECT_EQ(c->receivedNumber, "230");
    EXPECT_EQ(c->activeCall.callerNumber.get(), "450");
    EXPECT_EQ(c->activeCall.cpc, "1");

    // The category (group II) places the call; its signal stays on until
    // the B-signal answers it.
    signal(TS, 3, stamp + 40);
    EXPECT_EQ(c->state, MFCR2Channel::OUTGOING);
    EXPECT_EQ(calls(), (V{"dial 0 sip:230@far from <sip:450@gw;cpc=1> ts 1 [8 0 4 9 18 100 96 99 97 101 13 98]"}));
    int call = c->activeCall.callId;

    // Media that come meanwhile wait for the end of the B-signal.
    auto* media = new rtp_event_t();
    media->channel = TS;
    media->data = call;
    dispatch(media);
    EXPECT_TRUE(c->rtpPending);

    ringing(TS, call, 180);
    EXPECT_EQ(c->state, MFCR2Channel::CALLING_B);
    EXPECT_EQ(only(TS, "tone"), (V{"tone bwd 6"}));
    tone(TS, 255, stamp + 40);
    EXPECT_EQ(c->state, MFCR2Channel::CALLING);
    EXPECT_FALSE(c->rtpPending);
    answered(TS, call);
    EXPECT_EQ(c->state, MFCR2Channel::CONNECTED);
    EXPECT_EQ(only(TS, "cas"), (V{"cas 5"}));
}

TEST_F(MFCR2Test, CallerNumberStopsAtTwentyAndFlagSixteenAsksNone)
{
    auto* c = idle(R"({"type":"R2","uri":"100@gw","max-digits":2})");
    line(TS, SEIZE);
    signal(TS, 1, stamp + 40);
    tone(TS, 255, stamp + 40);
    V answers;
    for (int i = 0; i < 21; i++) {
        journal(TS);
        signal(TS, 1 + i % 9, stamp + 40);
        answers.push_back(only(TS, "tone")[0].substr(5));
        tone(TS, 255, stamp + 40);
    }
    EXPECT_EQ(c->aniString.size(), 20u);
    EXPECT_EQ(answers[18], "bwd 5");
    EXPECT_EQ(answers[19], "bwd 1");   // twenty held: the number goes on
    EXPECT_EQ(answers[20], "bwd 3");   // and ends, the caller taken as it came
    EXPECT_EQ(c->activeCall.callerNumber.get(), "2345678912345678912");
    remove(TS);

    c = idle(R"({"type":"R2","uri":"100@gw","max-digits":2,"flags":65536})");
    line(TS, SEIZE);
    journal(TS);
    signal(TS, 4, stamp + 40);
    EXPECT_EQ(only(TS, "tone"), (V{"tone bwd 1"}));
}

TEST_F(MFCR2Test, SilenceEndsTheNumberWithAPulsedA3)
{
    auto* c = idle(R"({"type":"R2","uri":"100@gw","flags":65536})");
    line(TS, SEIZE);
    signal(TS, 7, stamp + 40);
    tone(TS, 255, stamp + 40);
    journal(TS);
    advance(3000);
    EXPECT_EQ(c->state, MFCR2Channel::ADDRCPLT);
    EXPECT_EQ(only(TS, "tone"), (V{"tone bwd 3/150"}));
    signal(TS, 2, stamp + 100);
    EXPECT_EQ(c->state, MFCR2Channel::OUTGOING);
    EXPECT_EQ(c->activeCall.cpc, "2");
    remove(TS);

    // Nothing at all within 4 s of the seizure: back to idle.
    c = idle(R"({"type":"R2","uri":"100@gw"})");
    line(TS, SEIZE);
    journal(TS);
    advance(4000);
    EXPECT_EQ(c->state, MFCR2Channel::IDLE);
    EXPECT_EQ(only(TS, "cas"), (V{"cas 9"}));
}

TEST_F(MFCR2Test, SipClearingOfACallFromTheTrunk)
{
    auto* c = idle(R"({"type":"R2","uri":"100@gw","max-digits":1,"flags":65536})");
    line(TS, SEIZE);
    signal(TS, 5, stamp + 40);
    tone(TS, 255, stamp + 40);
    signal(TS, 1, stamp + 40);   // category
    int call = c->activeCall.callId;
    answered(TS, call);
    tone(TS, 255, stamp + 40);
    EXPECT_EQ(c->state, MFCR2Channel::CONNECTED);

    // The far end is still there: clear-back and busy tone until it clears.
    journal(TS);
    disconnected(TS, call);
    EXPECT_EQ(c->state, MFCR2Channel::BLOCKED);
    EXPECT_EQ(signalling(TS), (V{"cas 13", "tone busy"}));
    line(TS, IDLE);   // with d = 1, as our own channels send it
    EXPECT_EQ(c->state, MFCR2Channel::IDLE);
    EXPECT_EQ(signalling(TS), (V{"tone off", "cas 9"}));

    // A hang-up once the far end shows ab=10 (d = 1) sends no clear-back.
    dispatch(new channel_event_t(TS, EV_HANGUP, 0));
    EXPECT_EQ(c->state, MFCR2Channel::IDLE);
    EXPECT_EQ(signalling(TS), (V{"cas 9"}));
}

TEST_F(MFCR2Test, SipCallerGoneBeforeTheBSignalGetsB3)
{
    auto* c = idle(R"({"type":"R2","uri":"100@gw","max-digits":1,"flags":65536})");
    line(TS, SEIZE);
    signal(TS, 5, stamp + 40);
    tone(TS, 255, stamp + 40);
    signal(TS, 1, stamp + 40);
    journal(TS);
    disconnected(TS, c->activeCall.callId);
    EXPECT_EQ(c->state, MFCR2Channel::CALLING_B);
    EXPECT_EQ(only(TS, "tone"), (V{"tone bwd 3"}));
    tone(TS, 255, stamp + 40);
    EXPECT_EQ(c->state, MFCR2Channel::BLOCKED);
    EXPECT_EQ(signalling(TS), (V{"tone off", "cas 9"}));
    line(TS, IDLE);
    EXPECT_EQ(c->state, MFCR2Channel::IDLE);
}

TEST_F(MFCR2Test, ClaimCleansTheNumberAndDeletionBlocksTheTrunk)
{
    auto* c = idle(R"({"type":"R2","uri":"100@gw","call-regexp":"/^9(.*)/\\1"})");
    offer(7, "9(20)-1");
    EXPECT_EQ(c->sendNumber, "201");
    offer(8, "9x");   // busy now
    EXPECT_EQ(takeFinished(), (V{"bound 7 1", "refused 8 486"}));
    remove(TS);
    c = idle(R"({"type":"R2","uri":"100@gw","call-regexp":"/^9(.*)/\\1"})");
    offer(9, "9abc");
    EXPECT_EQ(takeFinished(), (V{"refused 9 488"}));
    deliver(TS, 10);
    EXPECT_EQ(calls(), (V{"response 10 486"}));
    int id = channelOf(TS);
    remove(TS);
    int last = -1;
    for (const auto& cmd : sim->commands())
        if (cmd.channelId == id && cmd.fc == FC_SET_TDM_SIGNALING)
            last = cmd.bytes[8] & 0xF;
    EXPECT_EQ(last, ACK);
}

}  // namespace
