// Conferences on the virtual clock, a recording user agent and the
// simulated media processor: the factory's focus with its URI and token,
// who may join and who is refused (exactly one final answer, nothing placed
// after it), REFERs with the texts their transferor is told, the order in
// which a conference comes down, and a participant whose connection is
// replaced under a new id.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include "services/conference_focus.h"
#include "services/conference_participant.h"
#include "services/dvo_announce183.h"
#include "services_fixture.h"
#include "support/msp_function_codes.h"
#include "ua/ua_events.h"

namespace {

// Base64 of the 18 bytes of the test root's /dev/urandom.
const std::string TOKEN = "MDEyMzQ1Njc4OWFiY2RlZmdo";
const std::string FOCUS_URI = "conference2001@192.0.2.1;x-id=" + TOKEN;
const std::string CONTACT = "<sip:" + FOCUS_URI + ">;isfocus";
const std::string CHECK = std::string(" [") + CONFERENCE_CODECS + "]";

class Conference : public testing::Test, public ServicesFixture {
protected:
    // Opens a conference with call callId: the focus.
    ConferenceFocus* open(int callId)
    {
        dispatch(call(callId, "conference-factory"));
        for (int id = 2000; id < 2100; id++)
            if (auto* focus = dynamic_cast<ConferenceFocus*>(manager->find(id)))
                return focus;
        return nullptr;
    }
    // A call to the focus's URI, with the x-id given (none when null).
    static call_event_t* to_focus(int callId, const char* xid, const std::string& user = "conference2001")
    {
        call_event_t* c = call(callId, user);
        if (xid)
            c->params["x-id"] = xid;
        return c;
    }
    static refer_event_t* refer(int participant, int callId, const char* xid)
    {
        auto* r = new refer_event_t;
        r->channel = participant;
        r->data = callId;
        r->did = 7;
        r->refer_to = "<sip:300@10.0.0.9>";
        r->referred_by = "<sip:202@gw>";
        if (xid)
            r->params["x-id"] = xid;
        return r;
    }
    // What the user agent was asked, registrations aside (a focus's own
    // address is the gateway's: it never registers).
    std::vector<std::string> asked()
    {
        std::vector<std::string> out;
        for (auto& line : ua.take())
            if (line.rfind("reg ", 0) != 0 && line.rfind("unreg ", 0) != 0)
                out.push_back(line);
        return out;
    }
    // The conference commands the media processor got, in order.
    std::vector<std::string> conference_commands()
    {
        std::vector<std::string> out;
        for (const auto& c : sim->commands()) {
            auto w = [&](size_t at) { return c.bytes[at] | c.bytes[at + 1] << 8; };
            if (c.fc == fc::CONF_DESTROY_PARTICIPANT)
                out.push_back("leave " + std::to_string(w(8)));
            else if (c.fc == fc::CONF_DESTROY_CONFERENCE)
                out.push_back("destroy " + std::to_string(w(8)));
        }
        return out;
    }
    void set_fresh_participant_ids()
    {
        ASSERT_TRUE(sim->control_request(R"({"cmd":"set","fresh_participant_ids":true})"_json)["ok"].get<bool>());
    }
};

TEST_F(Conference, TheFactoryOpensAConferenceWhoseFirstCallIsAnswered1msLaterAsTheFocus)
{
    ConferenceFocus* focus = open(40);
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->uri, FOCUS_URI);
    EXPECT_EQ(focus->xId(), TOKEN);
    EXPECT_STREQ(focus->getTypeName(), "Conf");
    EXPECT_EQ(focus->codecs, CONFERENCE_CODECS);
    EXPECT_EQ(finished(), std::vector<std::string>{"bound 40 1000"});
    EXPECT_EQ(focus->participantCount(), 1u);
    auto* first = dynamic_cast<ConferenceParticipant*>(manager->find(1000));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->sessionExpires, 1800);
    EXPECT_EQ(first->codecs, CONFERENCE_CODECS);
    EXPECT_EQ(first->activeCall.callId, 40);
    EXPECT_EQ(asked(), std::vector<std::string>{"codecs 40" + CHECK});
    EXPECT_EQ(sim->state()["conferences"], R"({"1":[0]})"_json);

    advance(1);
    EXPECT_EQ(asked(), std::vector<std::string>{"response 40 200 sdp contact " + CONTACT});
    EXPECT_TRUE(logs.contains("---> ConferenceFocus()"));
    EXPECT_TRUE(logs.contains("---> ConferenceParticipant[1000]: Incoming call, ts=1000, flags=0005, data=40"));
}

// Who may join by calling the focus: a refusal is the call's pending status
// with EVF_MATCHED, so the call gets exactly one final answer and nothing
// else places it.
TEST_F(Conference, AdmissionByTheUriTheTokenTheCodecsAndTheLimit)
{
    ConferenceFocus* focus = open(40);
    ASSERT_NE(focus, nullptr);
    advance(1);
    asked();
    finished().clear();
    struct {
        const char* name;
        const char* user;
        const char* xid;
        bool codecs;
        const char* outcome;   // "joined" or the final answer
        const char* logged;
    } cases[] = {
        {"the user in capitals", "CONFERENCE2001", TOKEN.c_str(), true, "joined", nullptr},
        {"no token", "conference2001", nullptr, true, "403",
         "ConferenceFocus: invalid or missing x-id parameter in INVITE"},
        {"a wrong token", "conference2001", "MDEyMzQ1Njc4OWFiY2RlZmdp", true, "403", nullptr},
        {"the token in other letters", "conference2001", "mdeymzq1njc4owfiy2rlzmdo", true, "403", nullptr},
        {"no common codec", "conference2001", TOKEN.c_str(), false, "488", "ConferenceFocus: no supported payload"},
        {"the third", "conference2001", TOKEN.c_str(), true, "joined", nullptr},
        {"the fourth, over the limit of 3", "Conference2001", TOKEN.c_str(), true, "480", nullptr},
    };
    int callId = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ua.codecOk = c.codecs;
        size_t before = focus->participantCount();
        dispatch(to_focus(++callId, c.xid, c.user));
        std::vector<std::string> lines = asked();
        if (std::string(c.outcome) == "joined") {
            EXPECT_EQ(focus->participantCount(), before + 1);
            ASSERT_EQ(finished().size(), 1u);
            EXPECT_EQ(finished()[0].rfind("bound " + std::to_string(callId) + " 10", 0), 0u) << finished()[0];
            advance(1);
            EXPECT_EQ(asked(), std::vector<std::string>{"response " + std::to_string(callId) + " 200 sdp contact " +
                                                        CONTACT});
        } else {
            EXPECT_EQ(focus->participantCount(), before);
            EXPECT_EQ(finished(), std::vector<std::string>{"refused " + std::to_string(callId) + " " + c.outcome});
            // Nothing answered it meanwhile, nor later: no announcement.
            for (const auto& line : lines)
                EXPECT_EQ(line.rfind("codecs ", 0), 0u) << line;
            advance(3000);
            EXPECT_TRUE(asked().empty());
        }
        if (c.logged) {
            EXPECT_TRUE(logs.contains(c.logged));
        }
        finished().clear();
    }
    EXPECT_EQ(manager->size(), 4u);   // the focus and three participants
    ua.codecOk = true;
}

// A REFER in a participant's call goes to the focus, which checks the token
// and the limit, and makes a participant that calls the target as the focus.
TEST_F(Conference, ReferInAParticipantsCall)
{
    ConferenceFocus* focus = open(40);
    ASSERT_NE(focus, nullptr);
    dispatch(to_focus(41, TOKEN.c_str()));
    advance(1);
    asked();
    ASSERT_EQ(focus->participantCount(), 2u);

    // Without the token the transferor is told 403.
    dispatch(refer(1001, 41, nullptr));
    EXPECT_EQ(asked(), std::vector<std::string>{"notify_refer 7 SIP/2.0 403 Forbidden\r\n"});
    EXPECT_TRUE(logs.contains("ConferenceFocus: invalid or missing x-id parameter in REFER"));

    // The user agent cannot act on it: the participant made for it ends.
    ua.result = -1;
    dispatch(refer(1001, 41, TOKEN.c_str()));
    ua.result = 0;
    EXPECT_EQ(asked(), std::vector<std::string>{"refer_to 0 41 1002 " + CONTACT + " <sip:300@10.0.0.9>" + CHECK +
                                                " 7 <sip:202@gw>"});
    run_queue();
    EXPECT_EQ(manager->find(1002), nullptr);
    EXPECT_EQ(focus->participantCount(), 2u);

    // With the token: the new participant calls the target and takes the
    // call the user agent placed for it.
    dispatch(refer(1001, 41, TOKEN.c_str()));
    EXPECT_EQ(asked(), std::vector<std::string>{"refer_to 0 41 1002 " + CONTACT + " <sip:300@10.0.0.9>" + CHECK +
                                                " 7 <sip:202@gw>"});
    EXPECT_EQ(focus->participantCount(), 3u);
    auto* replaced = new cid_replace_t;
    replaced->channel = 1002;
    replaced->data = 41;
    replaced->new_call_id = 60;
    dispatch(replaced);
    EXPECT_EQ(manager->find(1002)->activeCall.callId, 60);

    // At the limit the transferor is told 486.
    dispatch(refer(1000, 40, TOKEN.c_str()));
    EXPECT_EQ(asked(), std::vector<std::string>{"notify_refer 7 SIP/2.0 486 Busy Here\r\n"});
    EXPECT_EQ(focus->participantCount(), 3u);

    // The participant made for the REFER hangs its call up when the
    // conference ends.
    dispatch(new disconnect_event_t(1000, 40));
    dispatch(new disconnect_event_t(1001, 41));
    run_queue();
    EXPECT_EQ(asked(), std::vector<std::string>{"hangup 60"});
    EXPECT_EQ(manager->size(), 0u);
}

// One leaves, then another: the last is hung up, then the conference goes,
// after every participant has left it.
TEST_F(Conference, TheLastButOneLeavingEndsTheConference)
{
    open(40);
    dispatch(to_focus(41, TOKEN.c_str()));
    dispatch(to_focus(42, TOKEN.c_str()));
    advance(1);
    asked();
    ASSERT_EQ(manager->size(), 4u);

    dispatch(new disconnect_event_t(1000, 40));   // the caller hung up
    run_queue();
    EXPECT_EQ(manager->size(), 3u);
    EXPECT_TRUE(asked().empty());

    dispatch(new disconnect_event_t(1002, 42));
    run_queue();
    EXPECT_EQ(asked(), std::vector<std::string>{"hangup 41"});
    EXPECT_EQ(conference_commands(), (std::vector<std::string>{"leave 0", "leave 2", "leave 1", "destroy 1"}));
    EXPECT_EQ(manager->size(), 0u);
    EXPECT_EQ(msp_open_connections.load(), 0);
    EXPECT_TRUE(sim->state()["conferences"].empty());
    EXPECT_TRUE(sim->state()["channels"].empty());
    EXPECT_TRUE(logs.contains("---> ~ConferenceFocus()"));

    // A conference whose only participant leaves goes too.
    sim->clear_commands();
    ASSERT_NE(open(43), nullptr);
    dispatch(new disconnect_event_t(1000, 43));
    run_queue();
    EXPECT_EQ(conference_commands(), (std::vector<std::string>{"leave 0", "destroy 2"}));
    EXPECT_EQ(manager->size(), 0u);
}

// A first call the focus cannot take, or a conference or participant the
// media processor refuses: the call is refused once, through its pending
// status, and nothing is kept.
TEST_F(Conference, AConferenceThatCannotStartRefusesItsCallAndGoes)
{
    struct {
        const char* name;
        int failing;   // the command the media processor refuses, 0 none
        bool codecs;
        const char* refused;
        std::vector<std::string> commands;   // the conference's end
    } cases[] = {
        {"no common codec", 0, false, "refused 40 488", {"destroy 1"}},
        // (the simulator keeps what it made before it refused)
        {"no conference", fc::CONF_CREATE_CONFERENCE, true, "refused 40 503", {}},
        {"no participant", fc::CONF_CREATE_PARTICIPANT, true, "refused 40 503", {"destroy 3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        finished().clear();
        sim->clear_commands();
        ua.codecOk = c.codecs;
        if (c.failing) {
            MspSimFault fault;
            fault.fc = c.failing;
            fault.status = 0x10;
            fault.count = 1;
            sim->add_fault(fault);
        }
        dispatch(call(40, "conference-factory"));
        run_queue();
        EXPECT_EQ(finished(), std::vector<std::string>{c.refused});
        EXPECT_EQ(manager->size(), 0u);
        EXPECT_EQ(msp_open_connections.load(), 0);
        EXPECT_EQ(conference_commands(), c.commands);
        advance(3000);
        for (const auto& line : asked())
            EXPECT_EQ(line.rfind("codecs ", 0), 0u) << line;
    }
    ua.codecOk = true;
}

// A participant's connection made again comes with another id from the
// media processor: the participant keeps the id it is known by, its
// reports follow it, its departure still counts, and a new connection that
// brings the old id back takes a spare one.
TEST_F(Conference, AParticipantMadeAgainKeepsItsIdAndStillEndsTheConference)
{
    set_fresh_participant_ids();
    open(40);
    dispatch(to_focus(41, TOKEN.c_str()));
    advance(1);
    asked();
    auto* first = dynamic_cast<ConferenceParticipant*>(manager->find(1000));
    ASSERT_NE(first, nullptr);

    ASSERT_EQ(first->createConnection(2, true), 0);
    EXPECT_EQ(first->id(), 1000);
    EXPECT_EQ(first->channelId, 2);
    EXPECT_EQ(sim->state()["conferences"], R"({"1":[1,2]})"_json);
    sim->control_request(R"({"cmd":"inject","kind":"drain","channel":2})"_json);
    EXPECT_TRUE(await(1000, EV_PLAY_FINISHED));

    // An announcement's connection gets media-processor channel 0 again.
    std::unique_ptr<call_event_t> other(call(70, "x"));
    other->flags = EVF_PASS1 | EVF_MATCHED;
    ASSERT_TRUE(manager->place(std::make_unique<DVOAnnounce183>("/none.raw", 404, ""), other.get()));
    EXPECT_EQ(other->channel, VIRTUAL_SPARE_IDS);
    EXPECT_EQ(manager->find(1000), first);
    sim->control_request(R"({"cmd":"inject","kind":"drain","channel":0})"_json);
    EXPECT_TRUE(await(VIRTUAL_SPARE_IDS, EV_PLAY_FINISHED));
    dispatch(new disconnect_event_t(VIRTUAL_SPARE_IDS, 70));
    other->data = -1;

    dispatch(new disconnect_event_t(1000, 40));
    run_queue();
    EXPECT_EQ(asked(), std::vector<std::string>{"hangup 41"});
    EXPECT_EQ(manager->size(), 0u);
    EXPECT_TRUE(sim->state()["conferences"].empty());
    EXPECT_TRUE(sim->state()["channels"].empty());
}

// The token's 18 bytes come from /dev/urandom; without them the conference
// opens with an empty token, and says why.
TEST_F(Conference, TheTokenAndWhyThereIsNone)
{
    EXPECT_EQ(conference_token(), TOKEN);
    std::string root = testing::TempDir() + "/conference-token-XXXXXX";
    ASSERT_NE(mkdtemp(root.data()), nullptr);
    mkdir((root + "/dev").c_str(), 0755);
    platform_set_root(root);
    EXPECT_EQ(conference_token(), "");
    EXPECT_TRUE(logs.contains("cannot open /dev/urandom: No such file or directory"));
    std::ofstream(root + "/dev/urandom") << "short";
    EXPECT_EQ(conference_token(), "");
    EXPECT_TRUE(logs.contains("cannot read /dev/urandom: short read (5)"));
    std::remove((root + "/dev/urandom").c_str());
    mkdir((root + "/dev/urandom").c_str(), 0755);
    EXPECT_EQ(conference_token(), "");
    EXPECT_TRUE(logs.contains("cannot read /dev/urandom: Is a directory"));

    // An empty token is the focus's: calls without one may join.
    ConferenceFocus* focus = open(40);
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->uri, "conference2001@192.0.2.1;x-id=");
    dispatch(to_focus(41, nullptr));
    EXPECT_EQ(focus->participantCount(), 2u);
    rmdir((root + "/dev/urandom").c_str());
    rmdir((root + "/dev").c_str());
    rmdir(root.c_str());
}

}  // namespace
