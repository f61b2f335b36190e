// Two channels of one daemon hear each other through the simulated board's
// line model: the commands the channel base sends (setCAS, the FPGA line
// signal, sendHtdm, startTone) arrive on the other side as its events.
#include <gtest/gtest.h>

#include "board/fpga.h"
#include "core/channel_table.h"
#include "core/event_queue.h"
#include "msp/msp_indications.h"
#include "support/line_sim_fixture.h"
#include "support/test_channel.h"

namespace {

// A channel that keeps the HDLC data it is given.
class FrameChannel : public TestChannel {
public:
    using TestChannel::TestChannel;
    void onSyncData(const uint8_t* data, int length, bool last) override
    {
        gathered.insert(gathered.end(), data, data + length);
        frames += last;
    }
    std::vector<uint8_t> gathered;
    int frames = 0;
};

class ChannelLineTest : public testing::Test, public LineSimFixture {
protected:
    ChannelLineTest() : LineSimFixture("1=2,3=4")
    {
        std_queue_create(&event_queue, 256);
        msp_indications_reset();
        passIndicationsTo(msp_process_indication);
        fpgaSpi.close();   // reopened on this FPGA
    }
    ~ChannelLineTest() override
    {
        fpgaSpi.close();
        drain();
        msp_indications_reset();
        std_queue_destroy(&event_queue);
    }
    // The events of code for channel, as the main loop would dispatch them.
    std::vector<std::unique_ptr<channel_event_t>> events(int code, int channel)
    {
        std::vector<std::unique_ptr<channel_event_t>> out;
        for (auto& e : drain())
            if (e->code == code && e->channel == channel)
                out.push_back(std::move(e));
        return out;
    }
};

TEST_F(ChannelLineTest, TwoChannelsHearEachOtherThroughTheBoard)
{
    TestChannel one(1), two(2);
    for (TestChannel* c : {&one, &two}) {
        ASSERT_GE(test_open_connection(*c), 0);
        ASSERT_EQ(c->setSignalingMode(1), 0);   // as createConnection ends
    }
    ASSERT_TRUE(waitFor(FC_SET_ATM_SIGNALING, two.channelId, 1));

    // CAS, then a dial digit 2 as two 48 ms pulses of bit A.
    ASSERT_EQ(one.setCAS(9), 0);
    ASSERT_TRUE(one.sendLineSignal(48, 1));
    ASSERT_TRUE(waitFor(FC_SET_ATM_SIGNALING, two.channelId, 6));
    std::vector<int> values;
    std::vector<uint32_t> stamps;
    for (auto& e : events(EV_CAS, 2)) {
        values.push_back(e->data);
        stamps.push_back(static_cast<CAS_event_t*>(e.get())->timestamp);
    }
    ASSERT_EQ(values, (std::vector<int>{0xD, 9, 1, 9, 1, 9}));
    EXPECT_EQ(stamps[3] - stamps[2], 48u);
    EXPECT_EQ(stamps[4] - stamps[2], 100u);

    // A DTMF digit: its start and end on the other side, completion on this one.
    ASSERT_EQ(one.startTone(0, MspToneId(5), false), 0);
    ASSERT_TRUE(waitFor(FC_TCMPLT, one.channelId, 1));
    auto digits = events(EV_DTMF_DETECTED, 2);
    ASSERT_EQ(digits.size(), 1u);
    EXPECT_EQ(digits[0]->data, 5);

    // An HDLC frame in the daemon's segments arrives whole, header first.
    FrameChannel three(3), four(4);
    ASSERT_GE(test_open_connection(three, MSP_CONN_HDLC), 0);
    ASSERT_GE(test_open_connection(four, MSP_CONN_HDLC), 0);
    ASSERT_EQ(four.htdmEna(1), 0);
    channel_table[4] = &four;
    std::vector<uint8_t> frame(485);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(i * 3);
    ASSERT_EQ(three.sendHtdm(frame.data(), static_cast<int>(frame.size())), 0);
    EXPECT_TRUE(pump([&] { return four.frames == 1; }));
    channel_table[4] = nullptr;
    ASSERT_EQ(four.gathered.size(), 489u);
    EXPECT_EQ(four.gathered[0], 5);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), four.gathered.begin() + 4));
}

}  // namespace
