// The simulated media processor as the daemon sees it: answers with data,
// per-channel state, automatic indications, paced playback, and the
// standalone program driven through its control socket.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "msp/msp_transaction.h"
#include "msp/wire/msp_protocol.h"
#include "support/msp_sim_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::pair<uint16_t, uint16_t>> indications;   // fc, channelId

void collect(const uint8_t* m, int, uint16_t channelId) { indications.emplace_back(msp_message_fc(m), channelId); }

size_t seen(uint16_t fc)
{
    size_t n = 0;
    for (auto& i : indications)
        n += i.first == fc;
    return n;
}

// Passes the message through DEV_PassThru and returns its result unchanged: 0 on success, or a
// negative status such as -0x4F when a status fault is set. When the caller gives no response
// buffer, the answer goes into a local 256-byte scratch buffer and is thrown away. `length` starts
// as the buffer's size.
int command(uint16_t channelId, MspMessage m, uint8_t* response = nullptr)
{
    uint8_t buffer[256];
    int length = 256;
    return DEV_PassThru(channelId, m.data(), m.size(), response ? response : buffer, &length);
}

// Sends device command 0x0010, which the log names SUPVSR_CREATE_CHANNEL, with the type at offset
// 8 and the timeslot at 10. The new channel id is read from offset 10 of the answer. Any nonzero
// result gives -1, for example when the timeslot already holds a channel.
int create_channel(int type, int ts)
{
    uint8_t r[256];
    MspMessage m(MSP_CLASS_COMMAND, MSP_TYPE_DEVICE, 0x0010, 4);
    m.u16(8, static_cast<uint16_t>(type)).u16(10, static_cast<uint16_t>(ts));
    return command(MSP_DEVICE_CHANNEL_ID, m, r) == 0 ? msp_get_u16(r, 10) : -1;
}

// Every test starts with an empty indication list and with collect installed. The simulator, pump
// and pump_for come from MspSimFixture.
class MspSimulatorTest : public ::testing::Test, public MspSimFixture {
protected:
    MspSimulatorTest()
    {
        indications.clear();
        msp_set_indication_handler(collect);
    }
};

TEST_F(MspSimulatorTest, ChannelStateFollowsCommands)
{
    int id = create_channel(2, 3);
    ASSERT_GE(id, 0);
    uint16_t ch = static_cast<uint16_t>(id);
    // The ssrc written at offset 18 shows up low byte first at the end of the VOPENA hex that the
    // state checks below.
    MspMessage voice(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, 0x8000, 14);
    voice.u16(8, 1).u8(10, 0x80).u8(11, 8).u32(18, 0x12345678);
    EXPECT_EQ(command(ch, voice), 0);
    MspMessage cas(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, 0x80B5, 2);
    // Only the low four bits are kept as the transmitted ABCD, so 0x55 is read back as cas_tx 5.
    cas.u16(8, 0x55);
    EXPECT_EQ(command(ch, cas), 0);
    MspMessage gain(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, 0x8005, 4);
    // The cast wraps -30 to 65506 on the wire, and the channel reads it back as a signed gain of
    // -30.
    gain.u16(8, static_cast<uint16_t>(-30)).u16(10, 20);
    EXPECT_EQ(command(ch, gain), 0);

    // channel() fills a snapshot and returns false once the channel is gone, which the end of this
    // test relies on.
    MspSimChannel c;
    ASSERT_TRUE(sim->channel(ch, c));
    EXPECT_EQ(c.timeslot, 3);
    EXPECT_EQ(c.voice_mode, 1);
    EXPECT_EQ(c.tx_pt, 8);
    EXPECT_EQ(c.ssrc, 0x12345678u);
    EXPECT_EQ(c.cas_tx, 5);
    EXPECT_EQ(c.rx_gain, -30);
    EXPECT_EQ(c.tx_gain, 20);

    MspMessage rtcp(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, 0x9000, 30);
    // `46 << 2` puts DSCP 46 in the top six bits of the second header byte, and the state reports
    // it as dscp 46.
    const uint8_t ipv4[20] = {0x45, 46 << 2, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    const uint8_t udp[4] = {0x27, 0x1B, 0x4E, 0x21};   // 10011 -> 20001
    rtcp.u8(8, 1).u8(9, 1).bytes(10, ipv4, 20).bytes(30, udp, 4);
    EXPECT_EQ(command(ch, rtcp), 0);
    MspMessage eth(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, 0x9010, 16);
    const uint8_t macs[14] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
    // Entry 1 is what the state lists under eth "1". The 14 bytes are the two MAC addresses
    // followed by an ethertype of 0x0800.
    eth.u16(8, 1).bytes(10, macs, 14);
    EXPECT_EQ(command(ch, eth), 0);
    MspMessage key(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, 0x8201, 72);
    uint8_t material[30];
    for (int i = 0; i < 30; ++i)
        material[i] = static_cast<uint8_t>(i);
    // The value `2 << 10` selects key slot 2. The 30 bytes of material at offset 32 come back as
    // the hex string under srtp_keys "2".
    key.u16(8, 2 << 10).bytes(32, material, 30);
    EXPECT_EQ(command(ch, key), 0);

    // Channel index 0 is this channel, the only one the test created.
    auto state = sim->state()["channels"][0];
    EXPECT_EQ(state["last"]["VOPENA"], "0100800800000000000078563412");
    EXPECT_EQ(state["ip"]["rtcp"]["src"], "10.0.0.1");
    EXPECT_EQ(state["ip"]["rtcp"]["dst"], "10.0.0.2");
    EXPECT_EQ(state["ip"]["rtcp"]["src_port"], 10011);
    EXPECT_EQ(state["ip"]["rtcp"]["dst_port"], 20001);
    EXPECT_EQ(state["ip"]["rtcp"]["dscp"], 46);
    EXPECT_EQ(state["ip"]["rtcp"]["ttl"], 64);
    EXPECT_EQ(state["eth"]["1"]["dst"], "02:00:00:00:00:02");
    EXPECT_EQ(state["eth"]["1"]["ethertype"], 0x0800);
    EXPECT_EQ(state["srtp_keys"]["2"], "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d");
    MspMessage removeEth(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, 0x9010, 2);
    // The same entry number with the top bit set removes the entry, which leaves eth empty.
    removeEth.u16(8, 0x8001);
    EXPECT_EQ(command(ch, removeEth), 0);
    EXPECT_TRUE(sim->state()["channels"][0]["eth"].empty());

    // commands to a channel the device does not hold are refused
    EXPECT_LT(command(static_cast<uint16_t>(ch + 1), cas), 0);

    // Device command 0x0011 destroys the channel whose id sits at offset 8. After it, channel()
    // must fail.
    MspMessage destroy(MSP_CLASS_COMMAND, MSP_TYPE_DEVICE, 0x0011, 2);
    destroy.u16(8, ch);
    EXPECT_EQ(command(MSP_DEVICE_CHANNEL_ID, destroy), 0);
    EXPECT_FALSE(sim->channel(ch, c));
}

TEST_F(MspSimulatorTest, PlantedChannelsAnswerTheTimeslotQuery)
{
    // Timeslot 9 now holds channel 42 without any create command. The timeslot query (0x0010 as a
    // QUERY) answers with the id at offset 8, or 0xFFFF for an empty timeslot.
    sim->plant_channel(9, 42);
    MspMessage q(MSP_CLASS_QUERY, MSP_TYPE_DEVICE, 0x0010, 2);
    uint8_t r[256];
    q.u16(8, 9);
    ASSERT_EQ(command(MSP_DEVICE_CHANNEL_ID, q, r), 0);
    EXPECT_EQ(msp_get_u16(r, 8), 42);
    q.u16(8, 10);
    ASSERT_EQ(command(MSP_DEVICE_CHANNEL_ID, q, r), 0);
    EXPECT_EQ(msp_get_u16(r, 8), 0xFFFF);
    EXPECT_EQ(create_channel(2, 9), -1);   // the timeslot is taken

    // MDIO answers as a query: status at w8, value at w16
    sim->control(R"({"cmd":"set","phy":[13,2,"0x0141"]})");
    // Offsets 10 and 12 carry 13 and 2, matching the first two entries of the "phy" array set just
    // above. The answer comes back as a query response even though it was sent as a command.
    MspMessage read(MSP_CLASS_COMMAND, MSP_TYPE_DEVICE, 0x9331, 8);
    read.u16(10, 13).u16(12, 2);
    ASSERT_EQ(command(MSP_DEVICE_CHANNEL_ID, read, r), 0);
    EXPECT_EQ(r[2], MSP_CLASS_QUERY_RESPONSE);
    EXPECT_EQ(msp_get_u16(r, 16), 0x0141);
}

TEST_F(MspSimulatorTest, AutomaticIndications)
{
    uint16_t ch = static_cast<uint16_t>(create_channel(2, 4));
    // One 10 ms on / 10 ms off burst, so the tone ends on its own and raises completion 0x8010 for
    // ch.
    MspMessage burst(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, 0x8009, 32);
    burst.u16(8, 0x0000).u16(32, 10).u16(34, 10);   // one 10/10 ms burst
    EXPECT_EQ(command(ch, burst), 0);
    MspMessage dialTone(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, 0x8009, 32);
    // A 60000 ms step of 425 Hz on the second channel. It is still playing when the checks run, so
    // it must raise no completion.
    dialTone.u16(8, 0xFF00).u16(24, 425).u16(26, 161).u16(32, 60000);
    uint16_t other = static_cast<uint16_t>(create_channel(2, 5));
    EXPECT_EQ(command(other, dialTone), 0);

    // The params are the 0x8000 word followed by two fields, 2+2+3+2+3 = 12 bytes, of which 10 are
    // the fields copied at offset 10. The channel keeps the number and name, and 0x803D is
    // expected.
    MspMessage cid(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, 0x8039, 2 + 2 + 3 + 2 + 3);
    cid.u16(8, 0x8000).bytes(10, "\x02\x03" "123" "\x07\x03" "Bob", 10);
    EXPECT_EQ(command(ch, cid), 0);

    sim->set_heartbeat(15, 0x7FFB);
    MspMessage on(MSP_CLASS_COMMAND, MSP_TYPE_DEVICE, 0x040F, 6);
    on.u16(8, 1).u16(12, 4);
    // Device command 0x040F with 1 at offset 8 starts periodic 0x040F indications. The pump below
    // needs at least two of them, which shows they repeat.
    EXPECT_EQ(command(MSP_DEVICE_CHANNEL_ID, on), 0);

    ASSERT_TRUE(pump([] { return seen(0x8010) && seen(0x803D) && seen(0x040F) >= 2; }));
    MspSimChannel c;
    sim->channel(ch, c);
    EXPECT_EQ(c.cid_number, "123");
    EXPECT_EQ(c.cid_name, "Bob");
    EXPECT_FALSE(c.tone_playing);
    sim->channel(other, c);
    EXPECT_TRUE(c.tone_playing);   // a continuous tone never completes
    EXPECT_EQ(c.tone.freq1, 425);
    // Every completion must belong to ch, so the continuous tone on the other channel never
    // produced one.
    for (auto& i : indications) {
        if (i.first == 0x8010) {
            EXPECT_EQ(i.second, ch);
        }
    }

    // Sending 0x040F with no params stops the beats. The 20 ms pause lets a beat already sent
    // arrive before counting. The count must then stay the same over the next 60 ms.
    MspMessage off(MSP_CLASS_COMMAND, MSP_TYPE_DEVICE, 0x040F, 6);
    EXPECT_EQ(command(MSP_DEVICE_CHANNEL_ID, off), 0);
    pump_for(20);
    size_t beats = seen(0x040F);
    pump_for(60);
    EXPECT_EQ(seen(0x040F), beats);
}

// A test on a virtual clock reports tone ends itself: the train still ends
// in the simulator, but says nothing until reports are on again.
TEST_F(MspSimulatorTest, ToneEndsGoUnreportedWhileCompletionsAreOff)
{
    uint16_t ch = static_cast<uint16_t>(create_channel(2, 4));
    MspMessage burst(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, 0x8009, 32);
    burst.u16(8, 0x0000).u16(32, 10).u16(34, 10);   // one 10/10 ms burst
    MspSimChannel c;
    // With completions off, the tone still stops inside the simulator (tone_playing goes false),
    // but no 0x8010 is sent. The extra 50 ms gives a late report time to show up.
    sim->set_tone_completions(false);
    ASSERT_EQ(command(ch, burst), 0);
    ASSERT_TRUE(pump([&] { return sim->channel(ch, c) && !c.tone_playing; }));
    pump_for(50);
    EXPECT_EQ(seen(0x8010), 0u);

    // Turning completions back on takes effect for the next tone, which reports exactly once.
    sim->set_tone_completions(true);
    ASSERT_EQ(command(ch, burst), 0);
    ASSERT_TRUE(pump([] { return seen(0x8010) == 1; }));
}

TEST_F(MspSimulatorTest, PlayBlocksArePacedAtTheRealRate)
{
    uint16_t ch = static_cast<uint16_t>(create_channel(2, 6));
    MspMessage mode(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, 0x9400, 4);
    mode.u16(8, 0x0502).u16(10, 0x0501);
    EXPECT_EQ(command(ch, mode), 0);
    auto start = Clock::now();
    for (int i = 0; i < 10; ++i) {
        // Each block carries 160 bytes. Its byte offset, i × 160, is at offset 12. Ten blocks make
        // the 1600 bytes checked below.
        MspMessage block(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, 0x9403, 12 + 160 - 8 + 8);
        block.u16(12, static_cast<uint16_t>(i * 160)).u16(16, 1).u16(18, 160);
        ASSERT_EQ(command(ch, block), 0);
    }
    // The time taken to get all ten answers is measured in milliseconds. It can only reach 100 ms
    // if the simulator held its answers back to the play-out rate.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // 200 ms of audio; the simulator answers up to 60 ms ahead of play-out
    EXPECT_GE(ms, 100);
    // Drain (0x9405) must raise exactly one 0x9406 once play-out finishes.
    MspMessage drain(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, 0x9405, 2);
    EXPECT_EQ(command(ch, drain), 0);
    ASSERT_TRUE(pump([] { return seen(0x9406) == 1; }));
    MspSimChannel c;
    sim->channel(ch, c);
    EXPECT_EQ(c.play_bytes, 1600u);
    ASSERT_EQ(c.play_offsets.size(), 10u);
    // The last block's offset is 9 × 160 = 1440.
    EXPECT_EQ(c.play_offsets[9], 1440u);
}

TEST_F(MspSimulatorTest, AnHdlcChannelKeepsACountAndItsLastFrames)
{
    // A signalling link sends frames all day: its state stays small.
    uint16_t ch = static_cast<uint16_t>(create_channel(23, 65));
    const int frames = 1000;
    for (int i = 0; i < frames; ++i) {
        MspMessage eof(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, 0x9403, 6);
        // Each frame's payload is its index, low byte first, at offset 12.
        eof.u16(8, 5).u16(10, 0).u16(12, static_cast<uint16_t>(i));
        ASSERT_EQ(command(ch, eof), 0);
    }
    MspSimChannel c;
    ASSERT_TRUE(sim->channel(ch, c));
    EXPECT_EQ(c.hdlc_frame_count, static_cast<uint64_t>(frames));
    ASSERT_EQ(c.hdlc_frames.size(), 16u);
    // Only the newest 16 frames are kept. The oldest kept frame is number 984 (0x03D8), stored as
    // {0xD8, 0x03}.
    EXPECT_EQ(c.hdlc_frames.front(), (std::vector<uint8_t>{(frames - 16) & 0xFF, (frames - 16) >> 8}));
    EXPECT_EQ(c.hdlc_frames.back(), (std::vector<uint8_t>{(frames - 1) & 0xFF, (frames - 1) >> 8}));
}

TEST_F(MspSimulatorTest, TheCommandLogCountsFromTheFirstCommandEver)
{
    // A reader asks for what it has not read yet by how many it has read,
    // however many the simulator no longer keeps.
    uint16_t ch = static_cast<uint16_t>(create_channel(2, 3));
    // Sends SET_TDM_SIGNALING with the given ABCD. The ASSERT works here because the lambda
    // returns void.
    auto cas = [&](uint16_t abcd) {
        MspMessage m(MSP_CLASS_COMMAND, MSP_TYPE_CHANNEL, 0x80B5, 2);
        m.u16(8, abcd);
        ASSERT_EQ(command(ch, m), 0);
    };
    cas(1);
    cas(2);
    auto log_from = [&](size_t from) {
        return nlohmann::json::parse(sim->control(R"({"cmd":"log","from":)" + std::to_string(from) + "}"))["log"];
    };
    // `read` counts every entry logged so far: the create command and the two CAS commands.
    size_t read = log_from(0).size();
    // Clearing drops the stored entries, but numbering goes on. That is why asking from `read`
    // returns only the two commands sent after the clear.
    EXPECT_EQ(sim->control(R"({"cmd":"clear-log"})"), R"({"ok":true})");
    cas(3);
    cas(4);
    auto fresh = log_from(read);
    ASSERT_EQ(fresh.size(), 2u);
    // Hex characters 16 to 19 are message bytes 8 and 9, the ABCD word low byte first, so CAS 3
    // reads "0300".
    EXPECT_EQ(fresh[0]["hex"].get<std::string>().substr(16, 4), "0300");
    EXPECT_EQ(log_from(read + 1).size(), 1u);
    // The newest entries only, of one kind too.
    create_channel(2, 4);
    // Flattens a log reply into "name:bytes8-9 " pairs, in the order the reply lists them.
    auto newest = [&](const std::string& request) {
        std::string seen;
        auto reply = nlohmann::json::parse(sim->control(request));
        for (auto& e : reply["log"])
            seen += e["name"].get<std::string>() + ":" + e["hex"].get<std::string>().substr(16, 4) + " ";
        return seen;
    };
    EXPECT_EQ(newest(R"({"cmd":"log","last":2})"), "SET_TDM_SIGNALING:0400 SUPVSR_CREATE_CHANNEL:0200 ");
    // Even with room for five entries, only two SET_TDM_SIGNALING entries remain, because the ones
    // cleared earlier are not kept.
    EXPECT_EQ(newest(R"({"cmd":"log","last":5,"fc":"0x80B5"})"), "SET_TDM_SIGNALING:0300 SET_TDM_SIGNALING:0400 ");
    EXPECT_EQ(newest(R"({"cmd":"log","last":0})"), "");
}

TEST_F(MspSimulatorTest, ControlRequestsInjectAndReport)
{
    // Each request must produce exactly one indication of its fc.
    struct {
        const char* request;
        uint16_t fc;
    } cases[] = {
        {R"({"cmd":"inject","kind":"cas","timeslot":3,"abcd":9})", 0x0420},
        {R"({"cmd":"inject","kind":"dtmf","channel":1,"tone":5})", 0x800D},
        {R"({"cmd":"inject","kind":"cid","channel":1,"number":"5551234","name":"Ann"})", 0x80AD},
        {R"({"cmd":"inject","kind":"alert","type":2,"action":1})", 0x0000},
        {R"({"cmd":"inject","kind":"hdlc","channel":1,"hex":"0102030405"})", 0x9403},
        {R"({"cmd":"inject","fc":"0x80D4","channel":1,"words":[1,2,3]})", 0x80D4},
        {R"({"cmd":"inject","kind":"vinfo","channel":1,"received":99})", 0x801C},
    };
    // `seen` counts over the whole test, so `seen == 1` needs each fc in the table to be different
    // and to arrive only once.
    for (auto& c : cases) {
        EXPECT_EQ(sim->control(c.request), R"({"ok":true})") << c.request;
        ASSERT_TRUE(pump([&] { return seen(c.fc) == 1; })) << c.request;
    }
    // An unknown kind, text that is not JSON, and an fc that does not parse as hex are each
    // refused with "ok":false.
    EXPECT_NE(sim->control(R"({"cmd":"inject","kind":"nonsense"})").find("\"ok\":false"), std::string::npos);
    EXPECT_NE(sim->control("not json").find("\"ok\":false"), std::string::npos);
    EXPECT_NE(sim->control(R"({"cmd":"fault","kind":"status","fc":"0x12x"})").find("\"ok\":false"),
              std::string::npos);
}

// Sends count DEVICE_TYPE queries straight to the simulator, in batches the
// socket queue holds, and counts the answers.
int answered(int count)
{
    // Sends directly on msp_socket instead of through DEV_PassThru, so nothing waits for each
    // answer. A dropped query just never adds to the count.
    MspAddress a = msp_address_make(0);
    msp_address_set_channel(a, MSP_DEVICE_CHANNEL_ID);
    int answers = 0;
    for (int sent = 0; sent < count;) {
        // Batches of at most 50, for example 400 queries go out as eight batches.
        int batch = std::min(50, count - sent);
        for (int i = 0; i < batch; i++, sent++) {
            MspMessage m(MSP_CLASS_QUERY, MSP_TYPE_DEVICE, 0x0031, 0);
            // Byte 1 of each query holds the low byte of its sequence number.
            m.data()[1] = static_cast<uint8_t>(sent);
            if (msp_socket_send(msp_socket, a.bytes, m.data(), static_cast<size_t>(m.size())) != 0)
                return -1;
        }
        // The simulator answers at once; a quiet 100 ms ends the batch.
        pollfd p{msp_socket.load(), POLLIN, 0};
        // The loop keeps draining until poll sees 100 ms with nothing to read. The inner loop
        // empties everything already queued.
        while (poll(&p, 1, 100) > 0) {
            uint8_t buffer[256];
            uint8_t from[MSP_SOCKET_ADDRESS_SIZE];
            while (msp_socket_recv(msp_socket, buffer, sizeof buffer, from) > 0)
                answers++;
        }
    }
    return answers;
}

TEST_F(MspSimulatorTest, TheDropFaultHitsWithItsProbability)
{
    // The bounds are the answers expected out of 400. A drop fault with no probability, or a
    // probability of 1, drops every answer.
    struct {
        const char* fault;
        int low, high;   // answers of 400
    } cases[] = {
        {R"({"cmd":"fault","kind":"drop","fc":"0x0031"})", 0, 0},
        {R"({"cmd":"fault","kind":"drop","fc":"0x0031","probability":1})", 0, 0},
        {R"({"cmd":"fault","kind":"drop","fc":"0x0031","probability":0.5})", 140, 260},
        {R"({"cmd":"fault","kind":"drop","fc":"0x0031","probability":0.1})", 320, 395},
        {R"({"cmd":"fault","kind":"drop","fc":"0x0031","probability":0})", 400, 400},
        {R"({"cmd":"fault","kind":"drop","fc":"0x0031","probability":0.5,"count":30})", 370, 370},
    };
    for (auto& c : cases) {
        ASSERT_EQ(sim->control(c.fault), R"({"ok":true})") << c.fault;
        int n = answered(400);
        EXPECT_GE(n, c.low) << c.fault;
        EXPECT_LE(n, c.high) << c.fault;
        // Faults are cleared between cases so that each case sees only its own fault.
        sim->clear_faults();
    }
    // Probabilities outside 0 to 1, or given as a string, must be refused.
    for (const char* bad : {"1.5", "-0.1", "\"half\""})
        EXPECT_NE(sim->control(std::string(R"({"cmd":"fault","kind":"drop","probability":)") + bad + "}")
                      .find("\"ok\":false"),
                  std::string::npos)
            << bad;
}

// The standalone program, reached by the daemon's transport through
// LINEGW_SIM_MSP and driven over its control socket.
class StandaloneSimulator {
public:
    // Makes a private directory for the two socket paths and forks. The child execs the program.
    // If exec fails, the child exits with 127 and connect_control later fails.
    StandaloneSimulator()
    {
        char tmpl[] = "/tmp/linegw-sim-XXXXXX";
        dir = mkdtemp(tmpl);
        msp = dir + "/msp.sock";
        ctl = dir + "/control.sock";
        pid = fork();
        if (pid == 0) {
            execl(LINEGW_SIM_BIN, "linegw-sim", "--msp", msp.c_str(), "--control", ctl.c_str(), nullptr);
            _exit(127);
        }
    }
    // Kills and reaps the child only if terminate() has not already done so (pid is above 0). It
    // then removes both sockets, the socket with the daemon suffix, and the directory.
    ~StandaloneSimulator()
    {
        if (control_fd >= 0)
            close(control_fd);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        unlink(msp.c_str());
        unlink((msp + MSP_SIM_DAEMON_SUFFIX).c_str());
        unlink(ctl.c_str());
        rmdir(dir.c_str());
    }
    // Retries every 10 ms, 200 times, for about 2 s while the child starts and binds. Each failed
    // socket is closed and a new one is made for the next try.
    bool connect_control()
    {
        for (int i = 0; i < 200; ++i) {
            control_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            strcpy(a.sun_path, ctl.c_str());
            if (connect(control_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                return true;
            close(control_fd);
            control_fd = -1;
            usleep(10000);
        }
        return false;
    }
    // Requests and replies are single lines. The reply is read one byte at a time up to the
    // newline. A short write returns an empty JSON value without reading.
    nlohmann::json request(const std::string& line)
    {
        std::string out = line + "\n";
        if (write(control_fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
            return {};
        std::string reply;
        char c;
        while (read(control_fd, &c, 1) == 1 && c != '\n')
            reply += c;
        return nlohmann::json::parse(reply);
    }
    // Sends SIGTERM and returns the wait status. Setting pid to -1 keeps the destructor from
    // killing the process again.
    int terminate()
    {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }

    std::string dir, msp, ctl;
    pid_t pid = -1;
    int control_fd = -1;
};

TEST(MspSimulatorProgramTest, DrivenThroughItsControlSocket)
{
    StandaloneSimulator program;
    ASSERT_TRUE(program.connect_control());
    main_thread_set();
    msp_set_answer_window(1000);
    // The variable is set only around this open, so this socket goes to the standalone program
    // instead of the device.
    setenv(MSP_SIM_ENV, program.msp.c_str(), 1);
    msp_socket = msp_socket_open(MSP_MAC, 0);
    unsetenv(MSP_SIM_ENV);
    ASSERT_GE(msp_socket.load(), 0);
    EXPECT_TRUE(msp_socket_simulated());

    uint8_t r[256];
    // Device type query 0x0031 answers 1 at offset 8 before the program is told otherwise.
    ASSERT_EQ(command(MSP_DEVICE_CHANNEL_ID, MspMessage(MSP_CLASS_QUERY, MSP_TYPE_DEVICE, 0x0031, 0), r), 0);
    EXPECT_EQ(msp_get_u16(r, 8), 1);

    EXPECT_EQ(program.request(R"({"cmd":"set","device_type":10})")["ok"], true);
    // The status fault on 0x0425 has a count of 1, so the first law command gets -0x4F and the
    // second succeeds.
    EXPECT_EQ(program.request(R"({"cmd":"fault","kind":"status","fc":"0x0425","status":"0x4f","count":1})")["ok"],
              true);
    EXPECT_EQ(program.request(R"({"cmd":"plant-channel","timeslot":12,"id":77})")["ok"], true);

    ASSERT_EQ(command(MSP_DEVICE_CHANNEL_ID, MspMessage(MSP_CLASS_QUERY, MSP_TYPE_DEVICE, 0x0031, 0), r), 0);
    EXPECT_EQ(msp_get_u16(r, 8), 10);
    MspMessage law(MSP_CLASS_COMMAND, MSP_TYPE_DEVICE, 0x0425, 2);
    law.u16(8, 1);
    EXPECT_EQ(command(MSP_DEVICE_CHANNEL_ID, law), -0x4F);
    EXPECT_EQ(command(MSP_DEVICE_CHANNEL_ID, law), 0);   // the fault was for one answer

    indications.clear();
    msp_set_indication_handler(collect);
    EXPECT_EQ(program.request(R"({"cmd":"inject","kind":"dtmf","channel":77,"tone":11})")["ok"], true);
    // Polls the socket in 10 ms steps and dispatches with comcerto_process_socket until an
    // indication arrives or 2 s pass.
    auto end = Clock::now() + std::chrono::seconds(2);
    while (indications.empty() && Clock::now() < end) {
        pollfd p{msp_socket.load(), POLLIN, 0};
        if (poll(&p, 1, 10) > 0)
            comcerto_process_socket();
    }
    ASSERT_EQ(indications.size(), 1u);
    EXPECT_EQ(indications[0], std::make_pair(uint16_t{0x800D}, uint16_t{77}));

    // Both law commands are logged, the faulted one included.
    auto log = program.request(R"({"cmd":"log","fc":"0x0425"})");
    ASSERT_EQ(log["log"].size(), 2u);
    EXPECT_EQ(log["log"][0]["name"], "SUPVSR_SET_PCM_LAW");
    auto state = program.request(R"({"cmd":"state"})");
    EXPECT_EQ(state["state"]["channels"][0]["id"], 77);
    EXPECT_EQ(state["state"]["channels"][0]["timeslot"], 12);
    EXPECT_EQ(program.request(R"({"cmd":"bogus"})")["ok"], false);

    // A restarted daemon opens a new socket; the simulator keeps its channels.
    msp_set_indication_handler(nullptr);
    msp_socket_close(msp_socket.exchange(-1));
    setenv(MSP_SIM_ENV, program.msp.c_str(), 1);
    msp_socket = msp_socket_open(MSP_MAC, 0);
    unsetenv(MSP_SIM_ENV);
    // The program still holds channel 77 on timeslot 12 after the daemon's socket is replaced.
    MspMessage planted(MSP_CLASS_QUERY, MSP_TYPE_DEVICE, 0x0010, 2);
    planted.u16(8, 12);
    ASSERT_EQ(command(MSP_DEVICE_CHANNEL_ID, planted, r), 0);
    EXPECT_EQ(msp_get_u16(r, 8), 77);
    msp_socket_close(msp_socket.exchange(-1));
    msp_set_answer_window(750);
    // SIGTERM must lead to a normal exit with status 0.
    int status = program.terminate();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MspSimulatorProgramTest, AnswersOnlyTheDaemonItServes)
{
    StandaloneSimulator program;
    ASSERT_TRUE(program.connect_control());
    main_thread_set();
    msp_set_answer_window(1000);

    // Another local program sends to the simulator, before and after the daemon.
    int stray = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un self{};
    self.sun_family = AF_UNIX;
    // Binding with only the family's length asks Linux to autobind an abstract address, which
    // gives the stray socket a source address that replies could reach.
    ASSERT_EQ(bind(stray, reinterpret_cast<sockaddr*>(&self), sizeof(sa_family_t)), 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    strcpy(to.sun_path, program.msp.c_str());
    MspAddress a = msp_address_make(0);
    msp_address_set_channel(a, MSP_DEVICE_CHANNEL_ID);
    // Puts the device-channel address bytes in front of a device type query and sends it from the
    // stray socket to the program's socket.
    auto stray_query = [&] {
        MspMessage m(MSP_CLASS_QUERY, MSP_TYPE_DEVICE, 0x0031, 0);
        std::vector<uint8_t> d(a.bytes, a.bytes + MSP_SOCKET_ADDRESS_SIZE);
        d.insert(d.end(), m.data(), m.data() + m.size());
        return sendto(stray, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    // One stray query before the daemon opens its socket, and one more after.
    ASSERT_GT(stray_query(), 0);

    setenv(MSP_SIM_ENV, program.msp.c_str(), 1);
    msp_socket = msp_socket_open(MSP_MAC, 0);
    unsetenv(MSP_SIM_ENV);
    ASSERT_GE(msp_socket.load(), 0);
    uint8_t r[256];
    ASSERT_EQ(command(MSP_DEVICE_CHANNEL_ID, MspMessage(MSP_CLASS_QUERY, MSP_TYPE_DEVICE, 0x0031, 0), r), 0);
    ASSERT_GT(stray_query(), 0);

    // Indications still reach the daemon, and the stray never hears a word.
    indications.clear();
    msp_set_indication_handler(collect);
    // One injected heartbeat must reach the daemon as exactly one indication.
    EXPECT_EQ(program.request(R"({"cmd":"inject","kind":"heartbeat"})")["ok"], true);
    auto end = Clock::now() + std::chrono::seconds(2);
    while (indications.empty() && Clock::now() < end) {
        pollfd p{msp_socket.load(), POLLIN, 0};
        if (poll(&p, 1, 10) > 0)
            comcerto_process_socket();
    }
    EXPECT_EQ(indications.size(), 1u);
    pollfd p{stray, POLLIN, 0};
    // The stray socket must stay silent for 300 ms.
    EXPECT_EQ(poll(&p, 1, 300), 0);
    // Only the daemon's query is logged, so neither stray query was handled.
    EXPECT_EQ(program.request(R"({"cmd":"log","fc":"0x0031"})")["log"].size(), 1u);

    msp_set_indication_handler(nullptr);
    close(stray);
    msp_socket_close(msp_socket.exchange(-1));
    msp_set_answer_window(750);
}

}  // namespace
