// The R2DTMF channel as the far exchange and the SIP side meet it: the
// debounce of the line, seizures both ways with their DTMF digits, answer,
// clearing both ways, the time-outs, and the claim of SIP calls.
#include <gtest/gtest.h>

#include "trunks/cas/r2dtmf_channel.h"
#include "cas_fixture.h"

namespace {

using V = std::vector<std::string>;

class R2DtmfTest : public testing::Test, public CasFixture {
protected:
    R2DtmfChannel* idle(const std::string& settings, int ts = TS)
    {
        auto* c = make<R2DtmfChannel>(ts, settings);
        line(ts, IDLE);   // the far end is idle: so is the channel
        EXPECT_EQ(c->state, R2DtmfChannel::IDLE);
        journal(ts);
        return c;
    }
};

TEST_F(R2DtmfTest, StartsBlockedSendingIdleAndBlocksTheTrunkWhenDeleted)
{
    auto* c = make<R2DtmfChannel>(TS, R"({"type":"R2DTMF","uri":"100@gw"})");
    EXPECT_EQ(c->state, R2DtmfChannel::BLOCKED);
    EXPECT_EQ(c->sent, 8u);
    line(TS, IDLE);
    EXPECT_EQ(c->state, R2DtmfChannel::IDLE);
    EXPECT_EQ(journal(TS), (V{"tone off", "cas 9"}));
    int id = channelOf(TS);
    remove(TS);
    bool blocked = false;
    for (const auto& cmd : sim->commands())
        if (cmd.channelId == id && cmd.fc == FC_SET_TDM_SIGNALING)
            blocked = (cmd.bytes[8] & 0xF) == ACK;
    EXPECT_TRUE(blocked);
}

// The debounce every CAS trunk shares, seen through the seizure from the
// trunk: what the channel answers (ab=11) tells whether it acted.
TEST_F(R2DtmfTest, DebounceActsOnTenMillisecondsOfAStableChange)
{
    struct Step {
        uint32_t at;
        int abcd;
        bool late;   // the main loop has not run the timers due by then
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        V sent;
        bool manual;
    } cases[] = {
        {"a seizure held 10 ms", {{0, SEIZE, false}}, {"cas 13"}, false},
        {"a 5 ms glitch", {{0, SEIZE, false}, {5, IDLE, false}}, {}, false},
        {"a 9 ms glitch handled late", {{0, SEIZE, false}, {9, IDLE, true}}, {}, false},
        {"a change of c alone", {{0, IDLE | 2, false}}, {}, false},
        {"a change of d alone", {{0, IDLE & ~1, false}}, {}, false},
        {"12 ms of seizure handled late", {{0, SEIZE, false}, {12, IDLE, true}}, {"cas 13", "cas 9"}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto* c = idle(R"({"type":"R2DTMF","uri":"100@gw"})");
        logs.clear();
        uint32_t base = stamp + 100;
        for (const Step& s : k.steps) {
            if (s.late)
                casNow(TS, base + s.at, s.abcd);
            else
                cas(TS, base + s.at, s.abcd);
        }
        until(base + 100);
        EXPECT_EQ(only(TS, "cas"), k.sent);
        EXPECT_EQ(logs.contains("manual CAS event processing (abcd=1)"), k.manual);
        (void)c;
        remove(TS);
    }
}

TEST_F(R2DtmfTest, SipCallSeizesDialsDigitsAndIsAnsweredAndClearedFromSip)
{
    auto* c = idle(R"({"type":"R2DTMF","uri":"100@gw","call-regexp":"/^9(.*)/\\1"})");
    offer(7, "92#x5");
    EXPECT_EQ(takeFinished(), (V{"bound 7 1"}));
    EXPECT_EQ(c->state, R2DtmfChannel::SEIZURE);
    EXPECT_EQ(journal(TS), (V{"cas 1"}));

    // The acknowledgement starts the digits, one per completed tone; the
    // "x" is no DTMF key and is skipped.
    line(TS, ACK);
    EXPECT_EQ(c->state, R2DtmfChannel::DIALING);
    EXPECT_EQ(only(TS, "tone"), (V{"tone dtmf 2"}));
    completed(TS);
    completed(TS);
    EXPECT_EQ(only(TS, "tone"), (V{"tone dtmf #", "tone dtmf 5"}));
    completed(TS);
    EXPECT_EQ(c->state, R2DtmfChannel::DIALED);
    EXPECT_EQ(calls(), (V{"progress 7"}));

    // The trunk answers.
    line(TS, ANSWER);
    EXPECT_EQ(c->state, R2DtmfChannel::CONNECTED);
    EXPECT_EQ(calls(), (V{"answer 7"}));

    // The caller hangs up: clear-forward; the far end's idle frees the channel.
    disconnected(TS, 7);
    EXPECT_EQ(c->state, R2DtmfChannel::BLOCKED);
    EXPECT_EQ(only(TS, "cas"), (V{"cas 9"}));
    line(TS, IDLE);
    EXPECT_EQ(c->state, R2DtmfChannel::IDLE);
}

TEST_F(R2DtmfTest, NumberOfOddCharactersOnlyGoesStraightToProgress)
{
    auto* c = idle(R"({"type":"R2DTMF","uri":"100@gw","call-regexp":"/^9(.*)/\\1"})");
    offer(7, "9xy");
    line(TS, ACK);
    EXPECT_EQ(c->state, R2DtmfChannel::DIALED);
    EXPECT_TRUE(only(TS, "tone").empty());
    EXPECT_EQ(calls().back(), "progress 7");
}

TEST_F(R2DtmfTest, MissedSeizureAcknowledgementReleasesAfterOneSecond)
{
    auto* c = idle(R"({"type":"R2DTMF","uri":"100@gw","call-regexp":"^2"})");
    offer(7, "200");
    journal(TS);
    calls();
    advance(999);
    EXPECT_EQ(c->state, R2DtmfChannel::SEIZURE);
    advance(1);
    EXPECT_EQ(calls(), (V{"hangup 7"}));
    EXPECT_EQ(only(TS, "cas"), (V{"cas 9"}));
    EXPECT_EQ(c->state, R2DtmfChannel::IDLE);   // the far end never left idle
    EXPECT_TRUE(logs.contains("ts 1: timeout in state Seizure"));
}

TEST_F(R2DtmfTest, TrunkCallCollectsDigitsPlacesTheCallAndClearsBack)
{
    struct Case {
        const char* settings;
        std::vector<int> digits;
        const char* to;
    } cases[] = {
        // "max-digits" 3: the third digit places the call.
        {R"({"type":"R2DTMF","uri":"100@gw","max-digits":3})", {2, 0, 1}, "sip:201@gw"},
        // A rule that puts a 9 in place of a leading 0 completes at the seventh digit.
        {R"({"type":"R2DTMF","uri":"100@gw","dial-regexp":"/^0(\\d{6})$/9\\1","to-domain":"far:5070"})",
         {0, 1, 2, 3, 4, 5, 6},
         "sip:9123456@far:5070"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.settings);
        auto* c = idle(k.settings);
        line(TS, SEIZE);
        EXPECT_EQ(c->state, R2DtmfChannel::NUMRECV);
        EXPECT_EQ(only(TS, "cas"), (V{"cas 13"}));
        for (size_t i = 0; i < k.digits.size(); i++)
            signal(TS, k.digits[i], stamp + 200);
        EXPECT_EQ(c->state, R2DtmfChannel::OUTGOING);
        EXPECT_EQ(calls(), (V{std::string("dial 0 ") + k.to + " from <sip:100@gw> ts 1 [8 0 4 9 18 100 96 99 97 101 13 98]"}));
        remove(TS);
    }

    // Ringing gives ringback, the answer ab=01; SIP clearing an answered
    // call from the trunk sends clear-back and busy tone until the trunk clears.
    // The From's display name is the realname, with no line break left in it.
    auto* c = idle(R"({"type":"R2DTMF","uri":"100@gw","realname":"Desk \"A\"\r\n","max-digits":1})");
    line(TS, SEIZE);
    signal(TS, 5, stamp + 100);
    journal(TS);
    EXPECT_EQ(calls(),
              (V{R"(dial 0 sip:5@gw from "Desk \"A\"" <sip:100@gw> ts 1 [8 0 4 9 18 100 96 99 97 101 13 98])"}));
    int call = c->activeCall.callId;
    ringing(TS, call, 180);
    EXPECT_EQ(only(TS, "tone"), (V{"tone ringback"}));
    answered(TS, call);
    EXPECT_EQ(c->state, R2DtmfChannel::CONNECTED);
    EXPECT_EQ(journal(TS), (V{"tone off", "cas 5"}));
    disconnected(TS, call);
    EXPECT_EQ(c->state, R2DtmfChannel::BLOCKED);
    EXPECT_EQ(signalling(TS), (V{"cas 13", "tone busy"}));
    line(TS, IDLE);
    EXPECT_EQ(c->state, R2DtmfChannel::IDLE);
    EXPECT_EQ(journal(TS), (V{"tone off", "cas 9"}));
}

TEST_F(R2DtmfTest, TrunkSilenceEndsTheNumberOrBusiesTheLine)
{
    // Digits then "dialing" ms of silence: the call goes with what came.
    auto* c = idle(R"({"type":"R2DTMF","uri":"100@gw","dialing":3000})");
    line(TS, SEIZE);
    signal(TS, 4, stamp + 100);
    calls();
    advance(2999);
    EXPECT_EQ(c->state, R2DtmfChannel::NUMRECV);
    advance(1);
    EXPECT_EQ(c->state, R2DtmfChannel::OUTGOING);
    EXPECT_EQ(calls().size(), 1u);
    remove(TS);

    // No digit at all within 120 s: clear-back and busy tone.
    c = idle(R"({"type":"R2DTMF","uri":"100@gw"})");
    line(TS, SEIZE);
    journal(TS);
    advance(120000);
    EXPECT_EQ(c->state, R2DtmfChannel::BLOCKED);
    EXPECT_EQ(journal(TS), (V{"cas 13", "tone busy"}));
    EXPECT_TRUE(logs.contains("ts 1: call timeout (T02) in state NumRecv"));
}

TEST_F(R2DtmfTest, ClaimLeavesBusyChannelsToTheNextAndRefusesWhatItCannotTake)
{
    const char* settings = R"({"type":"R2DTMF","uri":"100@gw","call-regexp":"/^9(\\d*)/\\1"})";
    auto* one = idle(settings, 1);
    auto* two = idle(settings, 2);

    offer(7, "9200");
    EXPECT_EQ(takeFinished(), (V{"bound 7 1"}));
    // The first is busy now: it writes 486, the second takes the call.
    offer(8, "9300");
    EXPECT_EQ(takeFinished(), (V{"bound 8 2"}));
    EXPECT_EQ(two->numberToSend, "300");
    // Both busy: 486 goes back.
    offer(9, "9400");
    EXPECT_EQ(takeFinished(), (V{"refused 9 486"}));
    (void)one;
    remove(1);
    remove(2);

    idle(settings, 1);
    // Nothing left of the number: 488; a codec the call lacks: 488; no match: 404.
    offer(10, "9");
    ua.codecOk = false;
    offer(11, "9200");
    ua.codecOk = true;
    offer(12, "8200");
    EXPECT_EQ(takeFinished(), (V{"refused 10 488", "refused 11 488", "refused 12 404"}));
    EXPECT_TRUE(logs.contains("R2DTMF[1]: no supported payloads"));

    // A call delivered straight to the timeslot brings no number: 486.
    calls();
    deliver(1, 13);
    EXPECT_EQ(calls(), (V{"response 13 486"}));
}

}  // namespace
