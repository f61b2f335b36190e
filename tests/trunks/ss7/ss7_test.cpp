// The SS7 signalling points, links and circuits of one daemon on the
// simulated board, against a libss7 of the test's own (fake_ss7.h) and a
// recording user agent: what they ask of libss7 and of SIP for each message,
// among them the ones stock libss7 cannot originate.
#include <gtest/gtest.h>

#include <algorithm>

#include "board/var_store.h"
#include "fake_ss7.h"
#include "msp/wire/function_codes.h"
#include "support/json_text.h"
#include "tests/trunks/trunk_fixture.h"
#include "trunks/isdn/cause_tables.h"
#include "trunks/ss7/ss7_channel.h"
#include "trunks/ss7/ss7lnk_channel.h"
#include "trunks/ss7/ssp.h"
#include "ua/ua_events.h"

namespace {

constexpr const char* ITU_POINT = R"({"PCType":"ITU","PC":"0-0-1","uri":"ss7@gw.example"})";
constexpr int FAR_PC = 2;   // "0-0-2"
constexpr int PACING = SS7lnk::PACING_MS;

SS7* circuit_at(int ts) { return dynamic_cast<SS7*>(channel_table[ts]); }

class Ss7Fixture : public TrunkFixture {
public:
    explicit Ss7Fixture(const std::string& wiring = "") : TrunkFixture(wiring)
    {
        varStore.reset();
        ssp_create_all();
    }
    ~Ss7Fixture()
    {
        clearChannels();
        ssp_destroy_all();
        varStore.reset();
    }
    SSP& point(int i) { return *ssp_points[i]; }
    SS7* circuit(int ts, int cic, const std::string& extra = "")
    {
        auto* c = new SS7(ts);
        channel_table[ts] = c;
        c->setSettings(json_of(("{\"type\":\"SS7\",\"cic\":" + std::to_string(cic) +
                                ",\"dpc\":\"0-0-2\",\"call-regexp\":\"/^9(\\\\d+)/\\\\1\"" + extra + "}")
                                   .c_str()));
        return c;
    }
    SS7lnk* link(int ts, const std::string& settings)
    {
        auto* l = new SS7lnk(ts);
        channel_table[ts] = l;
        l->setSettings(json_of(settings.c_str()));
        return l;
    }
    // An ITU point 0 that is up, its circuits on timeslots 2.. for CIC 1..
    void upWithCircuits(int count, const std::string& extra = "")
    {
        point(0).applySettings(ITU_POINT);
        point(0).up = true;
        for (int i = 0; i < count; i++)
            circuit(2 + i, 1 + i, extra);
        lib.take();
        ua.take();
    }
    void event(const ss7_event& e)
    {
        lib.events.push_back(e);
        point(0).processEvents();
    }
    ss7_event iam(int cic, const char* called, int category = 10)
    {
        ss7_event e{};
        e.iam.e = ISUP_EVENT_IAM;
        e.iam.cic = cic;
        e.iam.opc = FAR_PC;
        e.iam.call = lib.newCallObject();
        snprintf(e.iam.called_party_num, sizeof e.iam.called_party_num, "%s", called);
        snprintf(e.iam.calling_party_num, sizeof e.iam.calling_party_num, "5551");
        e.iam.calling_party_cat = static_cast<unsigned char>(category);
        return e;
    }
    ss7_event message(int type, int cic, struct isup_call* call)
    {
        ss7_event e{};
        e.rlc.e = type;
        e.rlc.cic = cic;
        e.rlc.opc = FAR_PC;
        e.rlc.call = call;
        return e;
    }
    ss7_event range(int type, int start, int end, std::vector<unsigned char> status = {})
    {
        ss7_event e{};
        e.grs.e = type;
        e.grs.startcic = start;
        e.grs.endcic = end;
        e.grs.opc = FAR_PC;
        e.grs.call = lib.newCallObject();
        for (size_t i = 0; i < status.size(); i++)
            e.grs.status[i] = status[i];
        return e;
    }
    // An incoming SIP call offered in the second pass.
    call_event_t* sipCall(int id, const std::string& called, const std::string& cpc = "")
    {
        auto* c = new call_event_t(-1, id);
        c->called = called;
        c->from = "2001@caller.example";
        c->caller_name = "Al";
        c->cpc = cpc;
        dispatch(c);
        return nullptr;
    }
    void sipEvent(channel_event_t* e) { dispatch(e); }
    std::string published(int index)
    {
        MutexLock lock(varStore.mutex);
        auto it = varStore.values.find(".4." + std::to_string(index + 1) + ".0");
        return it == varStore.values.end() ? "" : it->second.text;
    }

    FakeSS7 lib;
    RecordingUa ua;
};

class Ss7Test : public testing::Test, public Ss7Fixture {};

TEST(Ss7PointCodes, ItuAnsiOnePartAndBadForms)
{
    struct {
        const char* text;
        bool itu;
        int pc;
    } cases[] = {{"1-2-3", true, 2067},       {"1-2-3", false, 1 << 16 | 2 << 8 | 3}, {"4660", true, 4660},
                 {"1-2", true, -1},          {"1-2-3-4", false, -1},                 {"0-0-1", true, 1},
                 {"7-255-7", true, 16383}, {"", false, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(parsePointCode(c.text, c.itu), c.pc) << c.text << " " << c.itu;
}

TEST(Ss7Causes, IsupCauseToSipStatus)
{
    struct {
        int cause, status;
    } cases[] = {{1, 404},  {26, 404}, {17, 486}, {18, 408}, {31, 480}, {87, 403}, {23, 410}, {27, 502},
                 {28, 484}, {29, 510}, {34, 503}, {88, 503}, {65, 488}, {70, 488}, {79, 501}, {102, 504},
                 {127, 500}, {16, 0},  {0, 0},    {999, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(isup_cause_status(c.cause), c.status) << c.cause;
}

TEST_F(Ss7Test, PointSettingsCreateRestartAndDestroyTheInstance)
{
    LogCapture logs;
    point(0).applySettings("{}");
    EXPECT_EQ(lib.take("create"), std::vector<std::string>{"create ANSI"});
    EXPECT_EQ(point(0).pc, 0);
    EXPECT_EQ(published(0), "{\"status\":\"Down\"}");
    EXPECT_EQ(lib.isupTimers.count("t2"), 0u);
    EXPECT_EQ(lib.isupTimers["t35"], 15000);
    EXPECT_EQ(lib.isupTimers["t5"], 60000);

    varStore.reset();
    point(0).applySettings("not json");
    EXPECT_TRUE(logs.contains("SSP0: cannot parse ISUP settings: 'not json'"));
    EXPECT_EQ(published(0), "{\"status\":\"Down\"}");

    // A variant change restarts; a code, indicator or flags change does not.
    lib.take();
    point(0).applySettings(R"({"PCType":"ITU","PC":"1-2-3","ni":2,"shift":3,"flags":5,"uri":"ss7@gw.example"})");
    std::vector<std::string> asked = lib.take();
    EXPECT_TRUE(std::find(asked.begin(), asked.end(), "create ITU") != asked.end());
    EXPECT_EQ(point(0).pc, 2067);
    EXPECT_EQ(point(0).uriHost, "gw.example");
    EXPECT_TRUE(logs.contains("SSP0: network indicator changed: 'International' --> 'National'"));
    EXPECT_TRUE(logs.contains("SSP0: flags changed: 00000000 --> 00000005"));
    EXPECT_EQ(lib.isupTimers["t2"], 180000);
    EXPECT_EQ(lib.isupTimers["t5"], 300000);
    EXPECT_EQ(lib.mtp3Timers["t19"], 67000);
    point(0).applySettings(R"({"PCType":"ITU","PC":"1-2-4","ni":2,"shift":3,"flags":5})");
    EXPECT_EQ(lib.take(), std::vector<std::string>{"pc 2068"});

    // A link of the point; its slc changed restarts the point with it.
    SS7lnk* l = link(4, R"({"type":"SS7lnk","apc":"0-0-2","slc":0})");
    asked = lib.take("link");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), "link 4 slc 0 apc 2");
    l->setSettings(json_of(R"({"type":"SS7lnk","apc":"0-0-2","slc":1})"));
    asked = lib.take();
    EXPECT_EQ(asked.front(), "destroy");
    EXPECT_TRUE(std::find(asked.begin(), asked.end(), "link 4 slc 1 apc 2") != asked.end());
    l->setLinkState("Up");
    point(0).up = true;
    point(0).reportStatus();
    EXPECT_EQ(published(0), "{\"status\":\"Up\"}");

    // Empty settings destroy the instance: the link goes Down.
    point(0).applySettings("");
    EXPECT_EQ(lib.take(), std::vector<std::string>{"destroy"});
    EXPECT_EQ(point(0).ss7, nullptr);
    EXPECT_EQ(l->linkState, "Down");
    EXPECT_EQ(published(0), "{\"status\":\"Down\"}");

    // Bits 18-20 of "flags" name the point; 4 to 7 mean 0.
    EXPECT_EQ(ss7_point_index(5u << 18), 0);
    EXPECT_EQ(ss7_point_index(3u << 18 | 0x8), 3);
    JsonValue settings;
    l->getSettings(settings);
    EXPECT_EQ(settings.find("apc")->text, "0-0-2");
    EXPECT_EQ(settings.find("slc")->integer, 1);
}

TEST_F(Ss7Test, ALinkSendsPacedKeepsSendingAfterAFailureAndIsPulledByANewInstance)
{
    LogCapture logs;
    // The link exists before its point's instance: the instance pulls it.
    SS7lnk* l = link(4, R"({"type":"SS7lnk","apc":"0-0-2"})");
    EXPECT_EQ(lib.writes[4], 0);
    point(0).applySettings(ITU_POINT);
    ASSERT_TRUE(serve([&] { return lib.writes[4] >= 5; }, 2000));
    // Fill-in units are 3 bytes: one each 10 ms at most, one segment in
    // flight (a loaded machine sends fewer, never more).
    int before = lib.writes[4];
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(serve([&] { return lib.writes[4] >= before + 10; }, 5000));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 9 * PACING);

    // Its connection gone, sending fails; the link asks again 10 ms later.
    ASSERT_EQ(l->destroyConnection(), 0);
    before = lib.writes[4];
    ASSERT_TRUE(serve([&] { return lib.writes[4] > before + 3; }, 5000));
    EXPECT_TRUE(logs.contains("SS7lnk[4]: PassThru() failed"));

    // An oversize frame is refused and named.
    uint8_t big[281] = {};
    l->send(big, 281);
    EXPECT_TRUE(logs.contains("SS7lnk[4]: tx msg is too big (281 bytes)"));
}

TEST_F(Ss7Test, AnUnansweredSegmentTimesOutAndTheLinkGoesOn)
{
    LogCapture logs;
    point(0).applySettings(ITU_POINT);
    link(4, R"({"type":"SS7lnk","apc":"0-0-2"})");
    line({{"cmd", "wire"}, {"timeslot", 4}, {"to", "loop"}});
    line({{"cmd", "fault"}, {"timeslot", 4}, {"kind", "no-answer"}, {"count", 1}});
    ASSERT_TRUE(serve([&] { return logs.contains("HDLC transaction"); }, 3000));
    int before = lib.writes[4];
    EXPECT_TRUE(serve([&] { return lib.writes[4] > before; }, 3000));
    // Looped back, the link hears its own units (a moment later on a loaded machine).
    ASSERT_TRUE(serve([&] { return !lib.received.empty(); }, 3000));
    EXPECT_EQ(lib.received.back(), (std::pair<int, int>{4, 3}));
}

TEST_F(Ss7Test, AnIamBecomesASipCallWithItsCategoryAndTheAnswerGoesBack)
{
    upWithCircuits(2);
    ss7_event e = iam(1, "1234#", 11);
    event(e);
    EXPECT_EQ(ua.take(), std::vector<std::string>{"dial 0 sip:1234@gw.example from <sip:5551@gw.example;cpc=11> ts 2 "
                                                  "[8 0 4 9 18 100 96 99 97 101 13 98]"});
    SS7* c = circuit_at(2);
    EXPECT_EQ(c->state, SS7::CALLING);
    int id = ua.nextId - 1;
    auto* r = new ringing_event_t;
    r->channel = 2;
    r->data = id;
    r->status = 180;
    sipEvent(r);
    EXPECT_EQ(lib.take(), (std::vector<std::string>{"called_status #1 1", "acm #1"}));
    auto* a = new answer_event_t;
    a->channel = 2;
    a->data = id;
    sipEvent(a);
    EXPECT_EQ(lib.take(), std::vector<std::string>{"anm #1"});
    EXPECT_EQ(c->state, SS7::CONNECTED);
    // The SIP side clears with 480: cause 18.
    auto* d = new disconnect_event_t(2, id);
    d->sip_status = 480;
    sipEvent(d);
    EXPECT_EQ(lib.take(), std::vector<std::string>{"rel #1 18"});
    EXPECT_EQ(c->state, SS7::RELEASE);
    event(message(ISUP_EVENT_RLC, 1, e.iam.call));
    EXPECT_EQ(c->state, SS7::IDLE);
    EXPECT_EQ(lib.take(), std::vector<std::string>{"free #1"});

    // Ordinary subscriber, no "#" yet: dial tone, then the digits by SAM.
    e = iam(2, "12");
    event(e);
    SS7* c2 = circuit_at(3);
    EXPECT_EQ(c2->state, SS7::DIALING);
    EXPECT_EQ(lib.take(), std::vector<std::string>{"digit_timeout #2"});
    ss7_event sam{};
    sam.sam.e = ISUP_EVENT_SAM;
    sam.sam.cic = 2;
    sam.sam.opc = FAR_PC;
    sam.sam.call = e.iam.call;
    snprintf(sam.sam.called_party_num, sizeof sam.sam.called_party_num, "3#");
    ua.take();
    event(sam);
    EXPECT_EQ(ua.take(), std::vector<std::string>{"dial 0 sip:123@gw.example from <sip:5551@gw.example> ts 3 "
                                                  "[8 0 4 9 18 100 96 99 97 101 13 98]"});
    EXPECT_EQ(lib.take(), std::vector<std::string>{"acm #2"});
}

TEST_F(Ss7Test, IamRefusalsAndTheDigitTimeOut)
{
    upWithCircuits(1);
    // A bearer the circuit does not carry.
    ss7_event e = iam(1, "55#");
    e.iam.transcap = SS7_TMR_64K_UNRESTRICTED;
    event(e);
    EXPECT_EQ(lib.take(), std::vector<std::string>{"rel #1 65"});
    event(message(ISUP_EVENT_RLC, 1, e.iam.call));
    lib.take();
    // No digits by the time-out: cause 28.
    e = iam(1, "");
    event(e);
    lib.take();
    ss7_event timeout{};
    timeout.digittimeout.e = ISUP_EVENT_DIGITTIMEOUT;
    timeout.digittimeout.cic = 1;
    timeout.digittimeout.opc = FAR_PC;
    timeout.digittimeout.call = e.iam.call;
    event(timeout);
    EXPECT_EQ(lib.take(), std::vector<std::string>{"rel #2 28"});
    // A CIC nobody has: the call is freed.
    e = iam(9, "1#");
    event(e);
    EXPECT_EQ(lib.take(), std::vector<std::string>{"free #3"});
}

TEST_F(Ss7Test, ASipCallBecomesAnIamWithoutAHashOfOurOwnAndItsProgressComesBack)
{
    upWithCircuits(2);
    sipCall(7, "9123", "11");
    EXPECT_EQ(circuit_at(2)->state, SS7::PROCEEDING);
    std::vector<std::string> asked = lib.take();
    EXPECT_EQ(asked, (std::vector<std::string>{"new #1 cic 1 dpc 2", "called #1 123", "calling #1 2001",
                                               "category #1 11", "iam #1"}));
    ss7_event acm{};
    acm.acm.e = ISUP_EVENT_ACM;
    acm.acm.cic = 1;
    acm.acm.opc = FAR_PC;
    acm.acm.call = lib.newCallObject();
    acm.acm.called_party_status_ind = 1;
    ua.take();
    event(acm);
    acm.acm.called_party_status_ind = 0;
    event(acm);
    EXPECT_EQ(ua.take(), (std::vector<std::string>{"ringing 7", "progress 7"}));
    // Released before the answer with cause 17: 486 with the cause.
    ss7_event rel{};
    rel.rel.e = ISUP_EVENT_REL;
    rel.rel.cic = 1;
    rel.rel.opc = FAR_PC;
    rel.rel.cause = 17;
    rel.rel.call = acm.acm.call;
    event(rel);
    asked = ua.take();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0], "response 7 486 reason Q.850;cause=17");
    EXPECT_EQ(asked[1], "hangup 7 Q.850;cause=17");
    EXPECT_EQ(circuit_at(2)->state, SS7::IDLE);

    // With cause 16 no final status is sent here.
    sipCall(8, "9124");
    lib.take();
    rel.rel.cause = 16;
    event(rel);
    EXPECT_EQ(ua.take(),
              (std::vector<std::string>{"codecs 8 [8 0 4 9 18 100 96 99 97 101 13 98]", "hangup 8 Q.850;cause=16"}));

    // A point that is down takes no SIP calls.
    point(0).up = false;
    sipCall(9, "9125");
    EXPECT_EQ(circuit_at(2)->state, SS7::IDLE);
}

TEST_F(Ss7Test, ContinuityChecksOnAShareOfTheOutgoingCalls)
{
    struct {
        int pct;
        int checked;   // of 8 calls
    } cases[] = {{25, 2}, {150, 8}, {0, 0}, {50, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pct);
        clearChannels();
        upWithCircuits(1, ",\"cot-pct\":" + std::to_string(c.pct));
        int checked = 0;
        for (int i = 0; i < 8; i++) {
            sipCall(100 + i, "9123");
            checked += static_cast<int>(lib.take("cot_required").size());
            // Clearing from SIP and the RLC free the circuit again.
            sipEvent(new disconnect_event_t(2, 100 + i));
            event(message(ISUP_EVENT_RLC, 1, circuit_at(2)->call));
        }
        EXPECT_EQ(checked, c.checked);
    }
    // Stock libss7 cannot ask for the check: the calls go without it.
    lib.continuity = false;
    clearChannels();
    upWithCircuits(1, ",\"cot-pct\":100");
    sipCall(200, "9123");
    EXPECT_EQ(circuit_at(2)->state, SS7::PROCEEDING);
}

TEST_F(Ss7Test, TheLibrarysHangUpsAndADualSeizure)
{
    upWithCircuits(1);
    sipCall(7, "9123");
    lib.take();
    ua.take();
    struct ss7* h = point(0).ss7;
    // The far end seized the circuit at the same time and won it: the SIP
    // caller is told why, libss7 forgets its IAM and hands over the far end's.
    EXPECT_EQ(lib.callbacks.hangup(h, 1, FAR_PC, SS7_CAUSE_TRY_AGAIN, SS7_HANGUP_REEVENT_IAM), SS7_CIC_USED);
    EXPECT_EQ(ua.take(), std::vector<std::string>{"hangup 7 Q.850;cause=34;text=\"Dual seizure\""});
    EXPECT_EQ(lib.take(), (std::vector<std::string>{"clear_flags #1 0x200080", "event_iam #1 2"}));
    EXPECT_EQ(circuit_at(2)->state, SS7::IDLE);

    // The other actions, each on a busy circuit.
    struct {
        int action;
        std::vector<std::string> asked;
        int state;
    } cases[] = {
        {SS7_HANGUP_DO_NOTHING, {"free_if_clear #2"}, SS7::IDLE},
        {SS7_HANGUP_SEND_REL, {"rel #3 31"}, SS7::RELEASE},
        {SS7_HANGUP_SEND_RSC, {"rsc #4"}, SS7::RELEASE},
        {SS7_HANGUP_SEND_RLC, {"rlc #5", "free_if_clear #5"}, SS7::IDLE},
        {SS7_HANGUP_FREE_CALL, {"free #6"}, SS7::IDLE},
    };
    int id = 10;
    for (const auto& c : cases) {
        circuit_at(2)->state = SS7::IDLE;
        circuit_at(2)->call = nullptr;
        sipCall(id, "9123");
        lib.take();
        EXPECT_EQ(lib.callbacks.hangup(h, 1, FAR_PC, 31, c.action), SS7_CIC_USED);
        EXPECT_EQ(lib.take(), c.asked) << c.action;
        EXPECT_EQ(circuit_at(2)->state, c.state) << c.action;
        EXPECT_EQ(ua.take().back(), "hangup " + std::to_string(id) + " Q.850;cause=31");
        id++;
    }
    // No such circuit, or an idle one.
    EXPECT_EQ(lib.callbacks.hangup(h, 9, FAR_PC, 16, SS7_HANGUP_SEND_REL), SS7_CIC_NOT_EXISTS);
    circuit_at(2)->state = SS7::IDLE;
    EXPECT_EQ(lib.callbacks.hangup(h, 1, FAR_PC, 16, SS7_HANGUP_SEND_REL), SS7_CIC_IDLE);
}

TEST_F(Ss7Test, GroupResetQueryAndBlockingOverRangesWithMissingCircuits)
{
    upWithCircuits(30);
    // CIC 1 in a call of ours, 2 remotely blocked and idle, 3 idle, 31 missing.
    circuit_at(3)->setRemoteBlocked(true);
    sipCall(7, "9123");
    lib.take();
    ua.take();
    // libss7 hands a range message the call its first CIC has.
    ss7_event cqm = range(ISUP_EVENT_CQM, 1, 3);
    cqm.cqm.call = circuit_at(2)->call;
    event(cqm);
    ASSERT_EQ(lib.calls.front(), "cqr 1-3 pc 2 [08 2e 0c]");
    lib.take();
    event(range(ISUP_EVENT_CQM, 30, 31));
    EXPECT_EQ(lib.calls.front(), "cqr 30-31 pc 2 [0c 00]");
    lib.take();

    // GRS 1-31: the missing circuit answers 1; the others are reset and
    // their SIP call hung up. The GRS carries the call circuit 1 holds: it
    // is freed once, after the answer.
    ss7_event grs = range(ISUP_EVENT_GRS, 1, 31);
    grs.grs.call = circuit_at(2)->call;
    event(grs);
    // (CIC 30 still holds the call the query left it.)
    EXPECT_EQ(lib.take(),
              (std::vector<std::string>{"free #3",
                                        "gra #1 end 31 [0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1]",
                                        "free #1"}));
    EXPECT_EQ(ua.take(), std::vector<std::string>{"hangup 7"});
    EXPECT_EQ(circuit_at(2)->call, nullptr);
    EXPECT_EQ(circuit_at(3)->state, SS7::IDLE);   // unblocked by the reset

    // CGB 29-31: the bit of the missing CIC is cleared in the answer.
    lib.firstCic = 29;
    ss7_event cgb = range(ISUP_EVENT_CGB, 29, 31, {1, 0, 1});
    event(cgb);
    EXPECT_EQ(lib.take(), (std::vector<std::string>{"cgba " + lib.id(cgb.cgb.call) + " end 31 [1 0 0]",
                                                    "free_if_clear " + lib.id(cgb.cgb.call)}));
    EXPECT_EQ(circuit_at(30)->state, SS7::RBLOCKED);
    EXPECT_EQ(circuit_at(31)->state, SS7::IDLE);
    ss7_event cgu = range(ISUP_EVENT_CGU, 29, 31, {1, 1, 1});
    event(cgu);
    EXPECT_EQ(lib.take()[0], "cgua " + lib.id(cgu.cgu.call) + " end 31 [1 1 0]");
    EXPECT_EQ(circuit_at(30)->state, SS7::IDLE);
}

TEST_F(Ss7Test, SingleCircuitSupervisionAndTests)
{
    upWithCircuits(2);
    struct isup_call* c = lib.newCallObject();   // #1
    event(message(ISUP_EVENT_BLO, 2, c));
    EXPECT_EQ(lib.take(), (std::vector<std::string>{"bla #1", "free_if_clear #1"}));
    EXPECT_EQ(circuit_at(3)->state, SS7::RBLOCKED);
    sipCall(7, "9123");   // a blocked circuit takes no SIP call: CIC 1 does
    EXPECT_EQ(circuit_at(2)->state, SS7::PROCEEDING);
    lib.take();
    event(message(ISUP_EVENT_UBL, 2, c));
    EXPECT_EQ(lib.take(), (std::vector<std::string>{"uba #1", "free_if_clear #1"}));
    EXPECT_EQ(circuit_at(3)->state, SS7::IDLE);
    // RSC resets CIC 1 and its SIP call.
    ua.take();
    event(message(ISUP_EVENT_RSC, 1, circuit_at(2)->call));
    EXPECT_EQ(lib.take(), (std::vector<std::string>{"rlc #2", "free_if_clear #2"}));
    EXPECT_EQ(ua.take(), std::vector<std::string>{"hangup 7"});
    EXPECT_EQ(circuit_at(2)->state, SS7::IDLE);
    // Validation and user part tests are answered; UCIC only frees.
    event(message(ISUP_EVENT_CVT, 2, c));
    event(message(ISUP_EVENT_UPT, 2, c));
    event(message(ISUP_EVENT_UCIC, 2, c));
    EXPECT_EQ(lib.take(), (std::vector<std::string>{"cvr 2", "free_if_clear #1", "upa 2", "free_if_clear #1", "free #1"}));
}

class Ss7LoopTest : public testing::Test, public Ss7Fixture {
protected:
    Ss7LoopTest() : Ss7Fixture("2=loop") {}
    int cotMode(const ComcertoChannel& c, int channelId = -1)
    {
        int mode = -1;
        for (const auto& cmd : sim->commands())
            if (cmd.channelId == (channelId >= 0 ? channelId : c.channelId) && cmd.fc == FC_SS7COT)
                mode = msp_get_u16(cmd.bytes.data(), 8);
        return mode;
    }
};

TEST_F(Ss7LoopTest, TheFarEndsTestIsLoopedBackByTheFlagsMode)
{
    upWithCircuits(2);
    struct {
        int bits;
        int mode;
    } cases[] = {{0, 101}, {1, 100}, {2, 69}, {3, 37}, {4, 68}, {5, 36}, {6, 99}, {7, 115}};
    for (const auto& c : cases) {
        SS7* s = circuit_at(2);
        s->setSettings(json_of(("{\"type\":\"SS7\",\"cic\":1,\"dpc\":\"0-0-2\",\"flags\":" +
                                std::to_string(c.bits << 21) + "}")
                                   .c_str()));
        s->state = SS7::IDLE;
        event(message(ISUP_EVENT_CCR, 1, lib.newCallObject()));
        EXPECT_EQ(s->state, SS7::LOOPBACK);
        EXPECT_EQ(cotMode(*s), c.mode) << c.bits;
    }
    // An ITU point sends no LPA; the COT that passes ends the loop, and
    // without an IAM of the call the circuit is released.
    EXPECT_TRUE(lib.take("lpa").empty());
    ss7_event cot{};
    cot.cot.e = ISUP_EVENT_COT;
    cot.cot.cic = 1;
    cot.cot.opc = FAR_PC;
    cot.cot.passed = 1;
    cot.cot.call = circuit_at(2)->call;
    lib.take();
    int looped = circuit_at(2)->channelId;
    event(cot);
    EXPECT_EQ(cotMode(*circuit_at(2), looped), SS7::END_OF_LOOP);
    EXPECT_EQ(lib.take(), std::vector<std::string>{"rel #8 16"});

    // An IAM that asks for the check: looped until the COT, then dialled.
    circuit_at(2)->state = SS7::IDLE;
    ss7_event e = iam(1, "777#");
    e.iam.cot_check_required = 1;
    event(e);
    EXPECT_EQ(circuit_at(2)->state, SS7::LOOPBACK);
    ua.take();
    cot.cot.call = e.iam.call;
    cot.cot.got_sent_msg = ISUP_GOT_IAM;
    event(cot);
    EXPECT_EQ(circuit_at(2)->state, SS7::CALLING);
    EXPECT_EQ(ua.take().size(), 1u);
    // A failed COT leaves the circuit in "COT fail".
    circuit_at(3)->state = SS7::IDLE;
    event(message(ISUP_EVENT_CCR, 2, lib.newCallObject()));
    cot.cot.cic = 2;
    cot.cot.passed = 0;
    event(cot);
    EXPECT_STREQ(circuit_at(3)->getStateName(), "COT fail");

    // An ANSI point answers the loop with LPA.
    point(0).pcType = "ANSI";
    circuit_at(3)->state = SS7::IDLE;
    event(message(ISUP_EVENT_CCR, 2, lib.newCallObject()));
    EXPECT_EQ(lib.take("lpa"), std::vector<std::string>{"lpa 2"});
}

TEST_F(Ss7LoopTest, AnOutgoingContinuityTestFindsTheLoop)
{
    // Timeslot 2 is looped on the line: the test tone comes back.
    upWithCircuits(1, ",\"cot-pct\":100");
    sipCall(7, "9123");
    SS7* c = circuit_at(2);
    EXPECT_EQ(c->state, SS7::COT);
    EXPECT_EQ(cotMode(*c), 113);
    ASSERT_TRUE(serve([&] { return c->state == SS7::PROCEEDING; }, 3000));
    EXPECT_EQ(lib.take("cot "), std::vector<std::string>{"cot #1 1"});
}

int64_t cot_clock_ms = 0;
int cot_clock(timespec* ts)
{
    ts->tv_sec = cot_clock_ms / 1000;
    ts->tv_nsec = (cot_clock_ms % 1000) * 1000000;
    return 0;
}

TEST_F(Ss7Test, AnOutgoingTestWithoutToneFailsTheCallAndRetestsTheCircuit)
{
    cot_clock_ms = 1000000;
    sched_set_clock(cot_clock);
    upWithCircuits(1, ",\"cot-pct\":100");
    sipCall(7, "9123");
    SS7* c = circuit_at(2);
    ASSERT_EQ(c->state, SS7::COT);
    lib.take();
    ua.take();
    cot_clock_ms += SS7::COT_TONE_MS;
    sched_run(main_scheduler);
    EXPECT_STREQ(c->getStateName(), "COT fail");
    EXPECT_EQ(ua.take(), std::vector<std::string>{"response 7 503 reason Q.850;cause=33"});
    EXPECT_EQ(lib.take(), std::vector<std::string>{"cot #1 0"});
    cot_clock_ms += SS7::COT_RETEST_MS;
    sched_run(main_scheduler);
    EXPECT_EQ(c->state, SS7::COT);
    EXPECT_EQ(lib.take(), std::vector<std::string>{"ccr #1"});
    // No SIP call any more: after another failure the retest waits longer.
    cot_clock_ms += SS7::COT_TONE_MS;
    sched_run(main_scheduler);
    cot_clock_ms += SS7::COT_RETEST_MS;
    sched_run(main_scheduler);
    EXPECT_STREQ(c->getStateName(), "COT fail");
    cot_clock_ms += SS7::COT_RETEST_IDLE_MS;
    sched_run(main_scheduler);
    EXPECT_EQ(c->state, SS7::COT);
    clearChannels();
    sched_set_clock(nullptr);
}

}  // namespace
