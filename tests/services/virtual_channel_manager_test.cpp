// The manager's routing and offers with probe channels, its DVO records
// towards the proxy, and its placing of calls no line took: the codec
// check, the service codes, the unknown number, and a channel that got no
// media connection.
#include <gtest/gtest.h>

#include <functional>

#include "board/var_store.h"
#include "proxy/repro_api.h"
#include "services/dvo_announce183.h"
#include "services/dvo_record.h"
#include "services/service_codes.h"
#include "services_fixture.h"
#include "support/json_text.h"

namespace {

std::vector<std::string> trace;

// A virtual channel that says what it was handed; act may claim or add.
class Probe : public VirtualChannel {
public:
    explicit Probe(int id, std::function<void(Probe&, channel_event_t*)> act_ = {}) : act(std::move(act_))
    {
        timeslot = id;
    }
    ~Probe() override { trace.push_back("deleted " + std::to_string(timeslot)); }
    const char* getTypeName() const override { return "probe"; }
    const char* getStateName() const override { return "OK"; }
    void processEvent(channel_event_t* e) override
    {
        trace.push_back(std::to_string(timeslot) + ": " + eventName(e->code) + " ch " + std::to_string(e->channel));
        SIPChannel::processEvent(e);
        if (act)
            act(*this, e);
    }
    std::function<void(Probe&, channel_event_t*)> act;
};

class Manager : public testing::Test, public ServicesFixture {
protected:
    void SetUp() override { trace.clear(); }
    Probe* probe(int id, std::function<void(Probe&, channel_event_t*)> act = {})
    {
        auto* p = new Probe(id, std::move(act));
        manager->add(id, p);
        return p;
    }
};

TEST_F(Manager, RoutesOffersAndDeletesOnDisconnect)
{
    Probe* a = probe(1003);
    probe(1001);
    EXPECT_EQ(manager->find(1003), a);
    EXPECT_EQ(manager->find(1002), nullptr);
    // The user agent finds them by number as it finds a timeslot's.
    EXPECT_EQ(channel_by_number(1003), a);
    EXPECT_EQ(channel_by_number(1002), nullptr);
    EXPECT_EQ(channel_by_number(300), nullptr);

    dispatch(new channel_event_t(1003, EV_PLAY_FINISHED, 0));
    dispatch(new channel_event_t(1002, EV_PLAY_FINISHED, 0));   // nobody: dropped
    dispatch(new channel_event_t(-1, EV_IP_ADDRESS_CHANGED, 0));
    EXPECT_EQ(trace, (std::vector<std::string>{"1003: Play/Recording finished ch 1003",
                                               "1001: IP address changed ch -1",
                                               "1003: IP address changed ch -1"}));

    // The channel handles its disconnect, then goes.
    trace.clear();
    dispatch(new disconnect_event_t(1001, 7));
    EXPECT_EQ(trace, (std::vector<std::string>{"1001: Call disconnected ch 1001", "deleted 1001"}));
    EXPECT_EQ(manager->find(1001), nullptr);

    // A disconnect naming a call the channel does not have, while it has
    // another, belongs to an earlier holder of the id.
    trace.clear();
    a->activeCall.callId = 12;
    dispatch(new disconnect_event_t(1003, 9));
    EXPECT_TRUE(trace.empty());
    dispatch(new disconnect_event_t(1003, 12));
    EXPECT_EQ(trace, (std::vector<std::string>{"1003: Call disconnected ch 1003", "deleted 1003"}));
    EXPECT_EQ(manager->size(), 0u);

    // One that names no call ends the channel whatever call it has: how a
    // channel (a transfer that could not start) or its focus ends it.
    trace.clear();
    probe(1006)->activeCall.callId = 14;
    dispatch(new disconnect_event_t(1006, -1));
    EXPECT_EQ(trace, (std::vector<std::string>{"1006: Call disconnected ch 1006", "deleted 1006"}));
    EXPECT_EQ(manager->size(), 0u);
}

TEST_F(Manager, OffersInIdOrderUntilAClaimAndToChannelsAddedMeanwhile)
{
    probe(1005, [](Probe& p, channel_event_t* e) {
        if (e->code == EV_DVO)
            e->channel = p.timeslot;
    });
    probe(1002, [this](Probe&, channel_event_t* e) {
        if (e->code != EV_DVO)
            return;
        probe(1001);   // earlier: not offered this time
        probe(1004);   // later: offered
    });
    auto* dvo = new DVOEvent_t("7@gw", json_of(R"({"sender":1009,"getFlags":true})"));
    dvo->flags = EVF_PASS1;
    manager->processEvent(dvo);
    EXPECT_EQ(dvo->channel, 1005);
    delete dvo;
    EXPECT_EQ(trace, (std::vector<std::string>{"1002: DVO event ch -1", "1004: DVO event ch -1",
                                               "1005: DVO event ch -1"}));

    // add replaces without deleting; the destructor deletes in id order.
    trace.clear();
    Probe spare(1004);
    SIPChannel* old = manager->find(1004);
    manager->add(1004, &spare);
    EXPECT_EQ(manager->find(1004), &spare);
    manager->add(1004, old);
    manager.reset();
    virtualChannelManager = nullptr;
    EXPECT_EQ(trace, (std::vector<std::string>{"deleted 1001", "deleted 1002", "deleted 1004", "deleted 1005"}));
    trace.clear();
}

TEST_F(Manager, ChangeRecordsReachTheProxyUnderTheUserPartAndNoneIsPublished)
{
    standaloneMode = false;
    {
        MutexLock lock(varStore.mutex);
        varStore.values.clear();
    }
    // A registered subscriber's barring, as the controller sets it.
    dispatch(new DVOEvent_t("301@10.0.0.1", json_of(R"({"uri":"301@10.0.0.1","blout":true,"blex":"^2"})")));
    // A question no line answered: no proxy runs, so no group either.
    auto* question = new DVOEvent_t("302@10.0.0.1",
                                    json_of(R"({"sender":1003,"getPassword":true,"getInterceptGroup":true})"));
    question->flags = EVF_PASS1;
    manager->processEvent(question);
    EXPECT_EQ(question->value.toString(), R"({"getInterceptGroup":true,"getPassword":true,"sender":1003})");
    delete question;
    // Nor does one a line answered become a service record.
    dispatch(new DVOEvent_t("303@10.0.0.1", json_of(R"({"sender":1003,"getPassword":"1234","blin":true})")));
    // A record that asks not to be published is still applied.
    dispatch(new DVOEvent_t("sip:304@10.0.0.1", json_of(R"({"blin":true,"notify":false})")));

    {
        MutexLock g(proxyMutex);
        ASSERT_EQ(proxyUserOptions.count("301"), 1u);
        EXPECT_TRUE(proxyUserOptions["301"].blout);
        EXPECT_EQ(proxyUserOptions["301"].blex, "^2");
        EXPECT_EQ(proxyUserOptions.count("302"), 0u);
        EXPECT_EQ(proxyUserOptions.count("303"), 0u);
        EXPECT_TRUE(proxyUserOptions["304"].blin);   // whatever the key's scheme
        proxyUserOptions.clear();
    }
    // None is published: no line owns these subscribers, so no channel
    // names their records.
    MutexLock lock(varStore.mutex);
    EXPECT_TRUE(varStore.values.empty()) << varStore.values.begin()->first;
}

TEST_F(Manager, ChangeRecordsCarryTheSubscriberKey)
{
    for (const char* caller : {"sip:201@gw", "SIP:201@gw", "Sip:201@gw", "201@gw"}) {
        std::unique_ptr<DVOEvent_t> r(dvo_change_record(caller, json_of(R"({"dnd":true,"uri":"x"})")));
        EXPECT_EQ(r->subscriber, "201@gw") << caller;
        EXPECT_EQ(r->channel, -1);
        EXPECT_EQ(r->code, EV_DVO);
        EXPECT_EQ(r->value.toString(), R"({"dnd":true,"uri":"201@gw"})");
    }
    EXPECT_EQ(dvo_user_part("201@gw"), "201");
    EXPECT_EQ(dvo_user_part("201"), "201");
}

// How the manager places a call no line took, by number and pass.
TEST_F(Manager, PlacesCallsNoLineTook)
{
    global_settings_apply(json_of(R"({"noServ":"000","dvoMyNumber":"100","dvoFWon":"*21"})"));
    struct {
        const char* name;
        const char* called;
        bool codecs;
        int flags;
        int status;          // pending status before the offer
        int flagsAfter;
        const char* type;    // the channel that claimed the call, or null
        int statusAfter;
    } cases[] = {
        {"no service", "000", true, EVF_PASS1, 404, EVF_PASS1 | EVF_MATCHED, "Announce183", 404},
        {"barred caller", "ivr-no_money.raw", true, EVF_PASS1, 404, EVF_PASS1 | EVF_MATCHED, "Announce183", 404},
        {"barred callee", "ivr-sorry.raw", true, EVF_PASS1, 404, EVF_PASS1 | EVF_MATCHED, "Announce183", 404},
        {"no common codec, even for a service", "000", false, EVF_PASS1, 404, EVF_PASS1, nullptr, 488},
        {"no common codec in the second offer", "555", false, EVF_PASS2, 404, EVF_PASS2, nullptr, 488},
        {"an unset code matches nothing", "", true, EVF_PASS1, 404, EVF_PASS1, nullptr, 404},
        {"unknown number, second offer", "conference-factory", true, EVF_PASS2, 404, EVF_PASS2, "Announce183", 404},
        {"redirected meanwhile", "555", true, EVF_PASS2, 302, EVF_PASS2, nullptr, 302},
        {"a service code only counts in the first offer", "000", true, EVF_PASS2, 486, EVF_PASS2, nullptr, 486},
    };
    int callId = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ua.codecOk = c.codecs;
        std::unique_ptr<call_event_t> e(call(++callId, c.called));
        e->flags = c.flags;
        e->status = c.status;
        manager->processEvent(e.get());
        EXPECT_EQ(e->flags, c.flagsAfter);
        EXPECT_EQ(e->status, c.statusAfter);
        if (c.type) {
            SIPChannel* ch = manager->find(e->channel);
            ASSERT_NE(ch, nullptr);
            EXPECT_STREQ(ch->getTypeName(), c.type);
            EXPECT_EQ(ch->activeCall.callId, callId);
        } else {
            EXPECT_EQ(e->channel, -1);
        }
        EXPECT_EQ(ua.take(), std::vector<std::string>{"codecs " + std::to_string(callId) + " [" + PLACING_CODECS + "]"});
        e->data = -1;   // finished by hand below
    }
    EXPECT_TRUE(logs.contains("---> VirtualChannelManager: Incoming call, ts=-1, flags=0001, data=41"));
    EXPECT_EQ(manager->size(), 4u);
    EXPECT_EQ(msp_open_connections.load(), 4);
}

// A code never set, or set empty, is no code: a call with an empty called
// user (an INVITE to the gateway's bare address) starts no service.
TEST_F(Manager, AnUnsetCodeMatchesNoCall)
{
    for (const char* settings : {"{}", R"({"noServ":""})"}) {
        global_settings_apply(json_of(settings));
        std::unique_ptr<call_event_t> e(call(62, ""));
        e->flags = EVF_PASS1;
        manager->processEvent(e.get());
        EXPECT_EQ(e->channel, -1) << settings;
        EXPECT_EQ(e->flags, EVF_PASS1) << settings;
        EXPECT_EQ(e->status, 404) << settings;
        EXPECT_EQ(manager->size(), 0u) << settings;
        e->data = -1;
    }
}

// An announcement whose media connection failed is never registered (a
// second one would take its place at 65535); its call is refused at once
// with the status and Reason the prompt would have ended with.
TEST_F(Manager, AChannelWithoutMediaIsNotKeptAndItsCallIsRefusedAtOnce)
{
    global_settings_apply(json_of(R"({"noServ":"000"})"));
    MspSimFault refuse;
    refuse.kind = MspSimFault::Status;
    refuse.fc = 0x0010;   // SUPVSR_CREATE_CHANNEL
    refuse.status = 0x10;
    sim->add_fault(refuse);
    dispatch(call(51, "000"));
    dispatch(call(52, "ivr-sorry.raw"));
    dispatch(call(53, "556"));
    EXPECT_EQ(finished(), (std::vector<std::string>{
                              "refused 51 603 reason Q.850;cause=21;location=U;text=\"Administratively prohibited\"",
                              "refused 52 603 reason Q.850;cause=21;location=U;text=\"Administratively prohibited\"",
                              "refused 53 404"}));
    EXPECT_EQ(manager->size(), 0u);
    EXPECT_EQ(msp_open_connections.load(), 0);
    EXPECT_TRUE(logs.contains("ts 65535: createConnection() failed (result="));
    for (const auto& line : ua.take())   // the codec checks only: no 183
        EXPECT_EQ(line.rfind("codecs ", 0), 0u) << line;
}

// A channel of another class that cannot get its media refuses with 503.
TEST_F(Manager, AServiceWithoutMediaRefusesWith503)
{
    std::unique_ptr<call_event_t> e(call(60, "100"));
    e->flags = EVF_PASS1 | EVF_MATCHED;
    EXPECT_FALSE(manager->place(std::make_unique<Probe>(VIRTUAL_CHANNEL_NO_ID), e.get()));
    EXPECT_EQ(e->status, 503);
    EXPECT_EQ(e->channel, -1);
    EXPECT_EQ(trace, std::vector<std::string>{"deleted 65535"});
    EXPECT_EQ(manager->size(), 0u);
    e->data = -1;
}

}  // namespace
