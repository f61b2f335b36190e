// The early-media announcement on the virtual clock and the simulated media
// processor: 183 after 100 ms, the prompt 800 ms later, the final status
// 800 ms after its end, and the channel and its connection gone after it;
// a missing prompt, a caller who hangs up, and other calls meanwhile.
#include <gtest/gtest.h>

#include "services/dvo_announce183.h"
#include "services_fixture.h"
#include "support/msp_function_codes.h"

namespace {

constexpr const char* PROMPT = "/usr/share/linegw/sounds/prompt400.raw";
constexpr const char* REASON = "Q.850;cause=21;location=U;text=\"Administratively prohibited\"";

class Announce183 : public testing::Test, public ServicesFixture {
protected:
    // Places a new announcement for call callId; its id.
    int start(int callId, const char* prompt, int status, const std::string& reason)
    {
        std::unique_ptr<call_event_t> e(call(callId, "x"));
        e->flags = EVF_PASS1 | EVF_MATCHED;
        EXPECT_TRUE(manager->place(std::make_unique<DVOAnnounce183>(prompt, status, reason), e.get()));
        return e->channel;
    }
    size_t played(uint16_t channelId) const
    {
        size_t n = 0;
        for (const auto& c : sim->commands())
            if (c.channelId == channelId && c.fc == fc::SYNCEOF)
                n++;
        return n;
    }
};

TEST_F(Announce183, EarlyMediaPromptThenTheFinalStatusAndTheChannelGoes)
{
    int id = start(70, PROMPT, 603, REASON);
    ASSERT_GE(id, 1000);
    EXPECT_EQ(finished(), std::vector<std::string>{"bound 70 " + std::to_string(id)});
    EXPECT_EQ(msp_open_connections.load(), 1);
    advance(99);
    EXPECT_TRUE(ua.take().empty());
    advance(1);
    EXPECT_EQ(ua.take(), std::vector<std::string>{"progress 70"});
    advance(799);
    EXPECT_EQ(played(id - 1000), 0u);
    advance(1);
    ASSERT_TRUE(await(id, EV_PLAY_FINISHED));
    EXPECT_GT(played(id - 1000), 0u);
    advance(799);
    EXPECT_TRUE(ua.take().empty());
    advance(1);
    EXPECT_EQ(ua.take(), std::vector<std::string>{std::string("response 70 603 reason ") + REASON});
    // Nothing reports the end of a call we refused: the channel ends itself.
    EXPECT_EQ(manager->size(), 0u);
    EXPECT_EQ(msp_open_connections.load(), 0);
    EXPECT_TRUE(sim->state()["channels"].empty());
}

TEST_F(Announce183, AMissingPromptEndsTheCallRightAfterTheEarlyMedia)
{
    int id = start(71, "/usr/share/linegw/sounds/none.raw", 404, "");
    advance(100);
    EXPECT_EQ(ua.take(), std::vector<std::string>{"progress 71"});
    advance(800);
    EXPECT_EQ(ua.take(), std::vector<std::string>{"response 71 404"});
    EXPECT_EQ(manager->find(id), nullptr);
    EXPECT_EQ(msp_open_connections.load(), 0);
}

TEST_F(Announce183, ACallerWhoHangsUpHearsNoMoreAndOtherCallsLeaveItAlone)
{
    int first = start(72, PROMPT, 603, REASON);
    advance(100);
    advance(800);
    EXPECT_EQ(ua.take(), std::vector<std::string>{"progress 72"});

    // Another caller's call is offered to it and gets its own announcement.
    dispatch(call(73, "555"));
    int second = -1;
    for (int id = 1000; id < 1100 && second < 0; id++)
        if (id != first && manager->find(id))
            second = id;
    ASSERT_GT(second, 0);
    std::string check = "codecs 73 [" + std::string(PLACING_CODECS) + "]";
    EXPECT_EQ(ua.take(), (std::vector<std::string>{check, check}));   // in both offers

    // The first caller hangs up while its prompt plays: the playback stops,
    // nothing more is sent for its call, and the channel goes.
    dispatch(new disconnect_event_t(first, 72));
    EXPECT_EQ(manager->find(first), nullptr);
    size_t stops = 0;
    for (const auto& c : sim->commands())
        stops += c.channelId == first - 1000 && c.fc == fc::SET_AS_STOP;
    EXPECT_GT(stops, 0u);
    EXPECT_TRUE(ua.take().empty());

    // The other announcement goes on (its prompt is missing here).
    advance(100);
    EXPECT_EQ(ua.take(), std::vector<std::string>{"progress 73"});
    advance(800);
    EXPECT_EQ(ua.take(), std::vector<std::string>{"response 73 404"});
    advance(5000);
    EXPECT_TRUE(ua.take().empty());
    EXPECT_EQ(manager->size(), 0u);
    EXPECT_EQ(msp_open_connections.load(), 0);
}

}  // namespace
