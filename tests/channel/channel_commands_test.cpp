// The channel command set, byte for byte as the simulator receives it, with
// the failure message of each; payload maps, codec table, HDLC pieces, the
// IP headers, conferences and line signals.
#include <arpa/inet.h>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>

#include "board/fpga.h"
#include "sim/fpga/fpga_simulator.h"
#include "support/hex_text.h"
#include "support/log_capture.h"
#include "support/msp_sim_fixture.h"
#include "support/test_channel.h"

namespace {

// check() replaces this value with the id the fixture's connection actually got, and build() gives
// it the channel message type, not the device type.
constexpr uint16_t CHANNEL = 0;   // Expect::to: the channel's own MSP channel

// One message as it must arrive: every byte not named is 0.
struct Expect {
    // Written at byte offset 4 by build().
    uint16_t fc;
    // In every row this is length rounded up to a multiple of four, e.g. 10 → 12, 34 → 36, 58 →
    // 60; build() allocates exactly this many zeroed bytes.
    int sent;          // bytes on the wire
    int length;        // byte 0
    // Pairs of byte offset and 16-bit value, written with msp_put_u16 after the header fields.
    std::vector<std::pair<int, uint16_t>> words = {};
    // Byte runs copied at an offset with std::copy, which checks no bounds, so each run must end
    // within sent bytes.
    std::vector<std::pair<int, std::vector<uint8_t>>> bytes = {};
    // Queries override this with MSP_CLASS_QUERY.
    uint8_t cls = MSP_CLASS_COMMAND;
    uint16_t to = CHANNEL;
};

// Builds the expected wire image: a zeroed buffer of sent bytes, header fields at bytes 0, 2, 3
// and 4, then words and byte runs in that order. Byte 1 stays 0 because check() blanks the
// transaction index in the captured message before comparing.
std::vector<uint8_t> build(const Expect& e)
{
    std::vector<uint8_t> m(static_cast<size_t>(e.sent), 0);
    m[0] = static_cast<uint8_t>(e.length);
    m[2] = e.cls;
    // Only the device channel id selects the device message type; every other target, CHANNEL
    // included, is a channel message.
    m[3] = e.to == MSP_DEVICE_CHANNEL_ID ? MSP_TYPE_DEVICE : MSP_TYPE_CHANNEL;
    msp_put_u16(m.data(), 4, e.fc);
    for (const auto& [offset, v] : e.words)
        msp_put_u16(m.data(), static_cast<size_t>(offset), v);
    for (const auto& [offset, b] : e.bytes)
        std::copy(b.begin(), b.end(), m.begin() + offset);
    return m;
}

// The header test reads these back from the simulator as colon-separated text.
const uint8_t SRC_MAC[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t DST_MAC[6] = {0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc};
// Wraps a six-byte address as a vector so it can serve as an Expect byte run.
std::vector<uint8_t> mac(const uint8_t* m) { return {m, m + 6}; }

// Bytes run 0xA0 to 0xBD, so a shifted or truncated copy of the key shows up in the byte
// comparison.
std::vector<uint8_t> srtp_key()
{
    std::vector<uint8_t> k(30);
    for (int i = 0; i < 30; i++)
        k[static_cast<size_t>(i)] = static_cast<uint8_t>(0xA0 + i);
    return k;
}

// Chooses IPv6 whenever the text contains a colon, otherwise IPv4; the port is stored in network
// order through htons.
sockaddr_storage address(const char* text, uint16_t port)
{
    // Zero-initialised, so the bytes of the larger storage that neither branch sets stay 0.
    sockaddr_storage s{};
    if (strchr(text, ':')) {
        auto& a = reinterpret_cast<sockaddr_in6&>(s);
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &a.sin6_addr);
        a.sin6_port = htons(port);
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(s);
        a.sin_family = AF_INET;
        inet_pton(AF_INET, text, &a.sin_addr);
        a.sin_port = htons(port);
    }
    return s;
}

// One table entry: the wrapper call, the messages it must send when the simulator accepts
// everything, and what must be logged and returned when every command is refused.
struct Row {
    const char* name;
    std::function<int(TestChannel&)> call;
    std::vector<Expect> expect;
    const char* failure;     // logged when the media processor refuses every command
    bool alwaysZero = false; // returns 0 even then
    int result = 0;          // when every command succeeds
};

// Opens one connection on timeslot 5 before each test and exposes the simulator's command log; sim
// comes from MspSimFixture, and LogCapture collects the log lines for the contains and count
// checks.
class ChannelCommandsTest : public ::testing::Test, public MspSimFixture {
protected:
    void SetUp() override
    {
        // The open-connection counter is global; zeroing it before the open gives the conference
        // test a known base for its counts.
        msp_open_connections = 0;
        channel = std::make_unique<TestChannel>(5);
        // In the table test SetUp is called directly, and there a failed ASSERT only returns from
        // SetUp.
        ASSERT_GE(test_open_connection(*channel), 0);
        // Drops the commands the open itself sent, so each test's log starts with its own
        // commands.
        sim->clear_commands();
    }
    void TearDown() override { channel.reset(); }

    // Returns the commands logged since the last call and empties the log, so successive calls see
    // disjoint slices.
    std::vector<MspSimCommand> sent()
    {
        auto log = sim->commands();
        sim->clear_commands();
        return log;
    }

    // Requires the same count, the same bytes once the transaction index is blanked, and the right
    // target channel, message by message.
    void check(const Row& row, const std::vector<MspSimCommand>& log)
    {
        ASSERT_EQ(log.size(), row.expect.size());
        for (size_t i = 0; i < log.size(); i++) {
            SCOPED_TRACE(i);
            const Expect& e = row.expect[i];
            std::vector<uint8_t> got = log[i].bytes;
            // The transaction index differs from send to send, while build() leaves it 0.
            got.at(1) = 0;   // the transaction index
            // Comparing hex text makes a mismatch print as readable byte strings.
            EXPECT_EQ(hex(got), hex(build(e)));
            // CHANNEL is mapped to the connection's real id; other targets, such as the device
            // channel id, are compared as they are.
            EXPECT_EQ(log[i].channelId, e.to == CHANNEL ? channel->channelId : e.to);
        }
    }

    // The table test tears this down and recreates it for every row.
    std::unique_ptr<TestChannel> channel;
    LogCapture logs;
};

// Each row runs twice: first with every command accepted, checking exact bytes, return value and
// that nothing "failed" is logged; then with every command refused, checking that the same number
// of messages still goes out, that the row's failure text is logged, and that the result is 0 for
// alwaysZero rows and -5 otherwise.
TEST_F(ChannelCommandsTest, EveryWrapperSendsItsMessageAndLogsItsFailure)
{
    const auto key = srtp_key();
    // Each Expect reads function code, bytes sent, length byte, words, byte runs, then optional
    // class and target. As a worked case, the expected values for set_tdm_gain(-3.5, 2.56) are ten
    // times each gain truncated, -35 as 0xFFDD and 25, with NaN going out as 0 and -1e30 as
    // 0x8000; setCAS(0x5) repeats the nibble as 0x55, and 0x1F gives 0xFF.
    const Row rows[] = {
        {"FAXSPLOPT", [](TestChannel& c) { return c.send_FAXSPLOPT(); }, {{0x8085, 12, 10, {{8, 0x70}}}},
         "ts 5: send_FAXSPLOPT() failed (result=-5)", true},
        {"FAXSPLOPT 0x40",
         [](TestChannel& c) {
             // Setting option bit 0x40 turns word 8 from 0x70 into 0x30, so the sent value loses
             // that bit.
             c.t38Options |= 0x40;
             return c.send_FAXSPLOPT();
         },
         {{0x8085, 12, 10, {{8, 0x30}}}}, "send_FAXSPLOPT() failed", true},
        {"FAXOPT ecm",
         [](TestChannel& c) {
             // With the same options, ecm true gives word 8 0xF738 and false gives 0xE738; the
             // flag controls bit 0x1000 only.
             c.t38Options = 0x1F7FF;
             return c.send_FAXOPT(true);
         },
         {{0x8003, 16, 14, {{8, 0xF738}, {10, 0x2320}, {12, 0xFF}}}}, "ts 5: send_FAXOPT() failed", true},
        {"FAXOPT",
         [](TestChannel& c) {
             c.t38Options = 0x1F7FF;
             return c.send_FAXOPT(false);
         },
         {{0x8003, 16, 14, {{8, 0xE738}, {10, 0x2320}, {12, 0xFF}}}}, "send_FAXOPT() failed", true},
        {"FAXLVL",
         [](TestChannel& c) {
             // The wrapper's return is not used; the lambda returns 0 so the result check passes.
             c.send_FAXLVL();
             return 0;
         },
         {{0x8026, 12, 10, {{8, 0xA}}}}, "ts 5: send_FAXLVL() failed", true},
        {"FOIP_SET_DATAGRAM", [](TestChannel& c) { return c.setT38DatagramSize(272); },
         {{0x808B, 12, 10, {{8, 272}}}}, "ts 5: setT38DatagramSize() failed", true},
        {"FOIP_GET_DATAGRAM", [](TestChannel& c) { return c.getT38DatagramSize(); },
         {{0x808C, 8, 8, {}, {}, MSP_CLASS_QUERY}}, "ts 5: getT38DatagramSize() failed", false, 272},
        {"FOIP_FILLBIT_CTRL", [](TestChannel& c) { return c.setT38Fillbit(true); }, {{0x808E, 12, 10, {{8, 1}}}},
         "ts 5: setT38Fillbit() failed", true},
        {"DTMFOPT none", [](TestChannel& c) { return c.send_DTMFOPT(-1, true); }, {{0x8002, 12, 10, {{8, 0x35}}}},
         "ts 5: send_DTMFOPT() failed", true},
        {"DTMFOPT flag", [](TestChannel& c) { return c.send_DTMFOPT(101, true); }, {{0x8002, 12, 10, {{8, 0xB4}}}},
         "send_DTMFOPT() failed", true},
        {"DTMFOPT", [](TestChannel& c) { return c.send_DTMFOPT(101, false); }, {{0x8002, 12, 10, {{8, 0x26}}}},
         "send_DTMFOPT() failed", true},
        {"VOIP_LEARN_IND",
         [](TestChannel& c) {
             c.send_FFT_GLOBAL_CFG(7);
             return 0;
         },
         {{0x9116, 16, 16, {{8, 7}, {10, 1}, {12, 0x1414}}}}, "ts 5: send_FFT_GLOBAL_CFG() failed", true},
        {"VOIP_TDET_CFG",
         [](TestChannel& c) {
             // The first argument, 99, appears nowhere in the expected 36 bytes; 2 and 3 land at
             // words 18 and 20.
             c.send_FFT_CFG(99, 1, 2, 3);
             return 0;
         },
         {{0x9117, 36, 34, {{8, 1}, {10, 1}, {18, 2}, {20, 3}}}}, "ts 5: send_FFT_CFG() failed", true},
        {"ETH_HDR_CHAN delete",
         [](TestChannel& c) {
             // Deleting sends three messages, one per header kind: word 8 is 1, 6 and 8 (the
             // values the set rows below use for IPv4, IPv6 and PPPoE) with bit 15 added. When
             // refused, all three still go out and the logged failure names the IPv6 one.
             c.del_eth_hdr_chan();
             return 0;
         },
         {{0x9010, 12, 10, {{8, 0x8001}}}, {0x9010, 12, 10, {{8, 0x8006}}}, {0x9010, 12, 10, {{8, 0x8008}}}},
         "ts 5: del_eth_hdr_chan(SET_ETH_HDR_PROTOCOL_IP_V6) failed (result=-5)", true},
        {"ETH_HDR_CHAN IPv4", [](TestChannel& c) { return c.set_eth_hdr_chan(SRC_MAC, DST_MAC, false, false); },
         {{0x9010, 24, 24, {{8, 1}}, {{10, mac(DST_MAC)}, {16, mac(SRC_MAC)}, {22, {0x08, 0x00}}}}},
         "ts 5: set_eth_hdr_chan() failed"},
        {"ETH_HDR_CHAN IPv6", [](TestChannel& c) { return c.set_eth_hdr_chan(SRC_MAC, DST_MAC, false, true); },
         {{0x9010, 24, 24, {{8, 6}}, {{10, mac(DST_MAC)}, {16, mac(SRC_MAC)}, {22, {0x86, 0xDD}}}}},
         "set_eth_hdr_chan() failed"},
        {"ETH_HDR_CHAN PPPoE", [](TestChannel& c) { return c.set_eth_hdr_chan(SRC_MAC, DST_MAC, true, true); },
         {{0x9010, 24, 24, {{8, 8}}, {{10, mac(DST_MAC)}, {16, mac(SRC_MAC)}, {22, {0x88, 0x64}}}}},
         "set_eth_hdr_chan() failed"},
        {"SET_PPPOE_HDR_CHAN", [](TestChannel& c) { return c.set_pppoe_hdr_chan(0x1234); },
         {{0x9060, 16, 16, {{8, 0x1100}, {10, 0x1234}, {14, 0x21}}}}, "ts 5: set_pppoe_hdr_chan() failed"},
        {"VINFOTMR", [](TestChannel& c) { return c.setInfoTimer(5); }, {{0x801A, 12, 10, {{8, 5}}}},
         "ts 5: setInfoTimer() failed"},
        {"HTDMSTAT", [](TestChannel& c) { return c.htdmEna(1); }, {{0x9351, 12, 10, {{8, 1}}}},
         "ts 5: htdmEna() failed"},
        {"QoS_THRESHOLD off", [](TestChannel& c) { return c.QoS_thresholds(false); }, {{0x80D3, 12, 10, {{8, 0}}}},
         "ts 5: QoS_thresholds() failed"},
        {"QoS_THRESHOLD on",
         [](TestChannel& c) {
             // The seven thresholds 100..106 go out as words 10..22 after the on flag at word 8,
             // which is why this message is 24 bytes while the off message is 10.
             for (int i = 0; i < 7; i++)
                 c.qosThresholds[i] = 100 + i;
             return c.QoS_thresholds(true);
         },
         {{0x80D3, 24, 24,
           {{8, 1}, {10, 100}, {12, 101}, {14, 102}, {16, 103}, {18, 104}, {20, 105}, {22, 106}}}},
         "QoS_thresholds() failed"},
        {"SET_TDM_SIGNALING", [](TestChannel& c) { return c.setCAS(0x5); }, {{0x80B5, 12, 10, {{8, 0x55}}}},
         "ts 5: setCAS() failed"},
        {"SET_TDM_SIGNALING wide", [](TestChannel& c) { return c.setCAS(0x1F); }, {{0x80B5, 12, 10, {{8, 0xFF}}}},
         "setCAS() failed"},
        {"RTCPENA", [](TestChannel& c) { return c.set_RTCP(true); }, {{0x80A0, 12, 10, {{8, 0x125}}}},
         "ts 5: set_RTCP() failed"},
        {"RTCPENA off", [](TestChannel& c) { return c.set_RTCP(false); }, {{0x80A0, 12, 10, {{8, 0}}}},
         "set_RTCP() failed"},
        {"RTCPSTATTMR", [](TestChannel& c) { return c.set_RTCPStatTmr(5); }, {{0x80FC, 12, 12, {{8, 5}, {10, 1}}}},
         "ts 5: set_RTCPStatTmr() failed"},
        {"RTP_MONITOR_ENA", [](TestChannel& c) { return c.RTPMonitorEna(1, 500); },
         {{0x80EE, 16, 14, {{8, 1}, {10, 500}}}}, "ts 5: RTPMonitorEna() failed"},
        {"PASSTHRU_AUTOSWITCH off", [](TestChannel& c) { return c.set_passthru_autoswitch(-1, false); },
         {{0x80BE, 20, 18, {{8, 0}, {12, 0x3CFF}}}}, "ts 5: set_passthru_autoswitch() failed"},
        {"PASSTHRU_AUTOSWITCH flag", [](TestChannel& c) { return c.set_passthru_autoswitch(8, true); },
         {{0x80BE, 20, 18, {{8, 0x19}, {12, 0x3C08}}}}, "set_passthru_autoswitch() failed"},
        {"PASSTHRU_AUTOSWITCH", [](TestChannel& c) { return c.set_passthru_autoswitch(96, false); },
         {{0x80BE, 20, 18, {{8, 0x319}, {12, 0x3C60}}}}, "set_passthru_autoswitch() failed"},
        {"LOOPBACK", [](TestChannel& c) { return c.set_loopback(1); }, {{0x8012, 12, 10, {{8, 1}}}},
         "ts 5: set_loopback(1) failed (result=-5)"},
        {"SS7COT", [](TestChannel& c) { return c.ss7cot(2); }, {{0x8029, 12, 10, {{8, 2}}}},
         "ts 5: ss7cot(2) failed (result=-5)"},
        {"SET_CHANNEL_MODE play", [](TestChannel& c) { return c.setChannelMode(2, 1); },
         {{0x9400, 12, 12, {{8, 0x502}, {10, 0x510}}}}, "ts 5: setChannelMode() failed"},
        {"SET_CHANNEL_MODE 1", [](TestChannel& c) { return c.setVoiceChannelMode(1, 0x13); },
         {{0x9400, 12, 12, {{8, 0x501}, {10, 0x503}}}}, "setChannelMode() failed"},
        {"SET_CHANNEL_MODE normal", [](TestChannel& c) { return c.setChannelMode(0, 1); },
         {{0x9400, 12, 12, {{8, 0x500}, {10, 0x500}}}}, "setChannelMode() failed"},
        {"SET_AS_STOP", [](TestChannel& c) { return c.asStop(); }, {{0x9407, 8, 8}}, "ts 5: asStop() failed"},
        {"SET_AS_DRAIN", [](TestChannel& c) { return c.drainPlayRecBuffer(); }, {{0x9405, 12, 10, {{8, 0}}}},
         "ts 5: drainPlayRecBuffer() failed"},
        {"JBOPT own values",
         [](TestChannel& c) {
             // The four fields land at words 8..14 in the order jbMin, jbMax, jbInit, jbAp; words
             // 16 and 18 come out as 0 and 500, as in the presets test.
             c.jbMin = 30, c.jbMax = 180, c.jbInit = 40, c.jbAp = 9000;
             return c.sendJBOpt();
         },
         {{0x8090, 20, 20, {{8, 30}, {10, 180}, {12, 40}, {14, 9000}, {18, 500}}}},
         "ts 5: sendJBOpt failed (result=-5)"},
        {"PTDOPT", [](TestChannel& c) { return c.setPTDOPT(600, 3, 1000, 5); },
         {{0x806A, 16, 16, {{8, 600}, {10, 0x403}, {12, 1000}, {14, 0x405}}}}, "ts 5: setPTDOPT() failed"},
        {"SET_CHANNEL_IP_MODE 6", [](TestChannel& c) { return c.setConnIpMode(AF_INET6); },
         {{0x9003, 12, 10, {{8, 1}}}}, "ts 5: setConnIpMode() failed"},
        {"SET_CHANNEL_IP_MODE 4", [](TestChannel& c) { return c.setConnIpMode(AF_INET); },
         {{0x9003, 12, 10, {{8, 0}}}}, "setConnIpMode() failed"},
        {"SET_IP_HDR_CHANNEL RTP",
         [](TestChannel& c) {
             // Index 0 sits at byte 8 and a 1 at byte 9; the IPv4 header starts at 10 with 0x45,
             // TOS 46 << 2, DF flag 0x40, TTL 64 and protocol 17 (UDP), while total length, id and
             // checksum stay 0. The addresses follow, then ports 5004 = 0x138C and 6000 = 0x1770
             // in network order.
             return c.SetConnIpParams(0, address("10.0.0.2", 5004), address("192.168.7.9", 6000), 64, 46);
         },
         {{0x9000, 40, 38, {},
           {{8, {0, 1, 0x45, 46 << 2, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 2, 192, 168, 7, 9, 0x13, 0x8C,
                 0x17, 0x70}}}}},
         "ts 5: SetConnIpParams() failed"},
        {"SET_IP_HDR_CHANNEL RTCP",
         [](TestChannel& c) {
             // Index 1 shifts both ports up by one (5005 = 0x138D, 6001 = 0x1771); DSCP 0 leaves
             // the TOS byte 0.
             return c.SetConnIpParams(1, address("10.0.0.2", 5004), address("192.168.7.9", 6000), 128, 0);
         },
         {{0x9000, 40, 38, {},
           {{8, {1, 1, 0x45, 0, 0, 0, 0, 0, 0x40, 0, 128, 17, 0, 0, 10, 0, 0, 2, 192, 168, 7, 9, 0x13, 0x8D, 0x17,
                 0x71}}}}},
         "SetConnIpParams() failed"},
        {"SET_IP_HDR_CHANNEL IPv6",
         [](TestChannel& c) { return c.SetConnIpParams(1, address("fd00::2", 10010), address("2001:db8::9", 7078), 9, 46); },
         {{0x9000, 60, 58, {{8, 1}},
           {{10, {0x60, 0, 0, 0, 0, 0, 17, 9, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2,
                  0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0x27, 0x1B, 0x1B, 0xA7}}}}},
         "SetConnIpParams() failed"},
        {"SRTP_OPT", [](TestChannel& c) { return c.setSrtpOptions(2, 10, 1); },
         {{0x8200, 20, 18, {{8, 0xA812}, {12, 0x70}, {14, 0x70}, {16, 0x28A0}}}},
         "ts 5: CIPHER_SRTP_OPT failed (result=-5)"},
        {"SRTP_OPT query", [](TestChannel& c) { return c.getSrtpState(); }, {{0x8200, 8, 8, {}, {}, MSP_CLASS_QUERY}},
         "ts 5: CIPHER_SRTP_OPT request failed (result=-5)", false, 0},
        {"SRTP_KEY_DERIVATION",
         [&key](TestChannel& c) { return c.setSrtpKey(2, key.data(), 0x123456789ABCull, 5); },
         {{0x8201, 80, 80, {{8, 0x800}, {10, 0x1234}, {12, 0x5678}, {14, 0x9ABC}, {18, 5}}, {{32, key}}}},
         "ts 5: CIPHER_SRTP_KEY_DERIVATION failed (result=-5)"},
        {"SRTP_KEY_DERIVATION wide",
         [&key](TestChannel& c) { return c.setSrtpKey(1, key.data(), 1ull << 48, 0x8000); },
         {{0x8201, 80, 80, {{8, 0x400}}, {{32, key}}}}, "CIPHER_SRTP_KEY_DERIVATION failed"},
        {"PTMNG",
         [](TestChannel& c) {
             // Codec 2 gets transmit type 96 and receive type 101. Each map message holds one byte
             // per codec from offset 8, so 96 sits at byte 10 of 0x8018 and 101 at byte 10 of
             // 0x802C. Both maps cover 56 codecs (12 + 44 and 3 + 53 bytes), and 255 marks a codec
             // without a type.
             c.setPayloadType(2, 96, 101);
             return c.setPayloadTypeMap();
         },
         {{0x8018, 64, 64, {},
           {{8, {13, 127, 96, 255, 0, 8, 4, 15, 18, 2, 255, 3}}, {20, std::vector<uint8_t>(44, 255)}}},
          {0x802C, 64, 64, {}, {{8, {255, 255, 101}}, {11, std::vector<uint8_t>(53, 255)}}}},
         "ts 5: VOIP_PTMNGRXOVR failed (result=-5)"},
        {"EVRC_RTP_OPTIONS 0", [](TestChannel& c) { return c.send_EVRC_OPTIONS(0, 0); },
         {{0x80B2, 12, 12, {{8, 0}, {10, 0}}}}, "ts 5: send_EVRC_OPTIONS() failed"},
        {"EVRC_RTP_OPTIONS", [](TestChannel& c) { return c.send_EVRC_OPTIONS(2, 5); },
         {{0x80B2, 16, 14, {{8, 2}, {10, 5}, {12, 1}}}}, "send_EVRC_OPTIONS() failed"},
        {"SET_BWE_PARAMS",
         [](TestChannel& c) {
             // set_BWE_PARAMS takes no arguments, so these channel fields must be set before the
             // call.
             c.amrMode = 5;
             c.rtp.amr_flags = 0x3A5;
             return c.set_BWE_PARAMS();
         },
         {{0x8610, 16, 16, {{8, 0x4140}, {10, 0x508}, {12, 0xEA5}, {14, 2}}}}, "ts 5: set_BWE_PARAMS() failed"},
        {"CDMA_DTX", [](TestChannel& c) { return c.enableDTX(true, 300, 40, 20); },
         {{0x81EA, 12, 10, {{8, 1}}}, {0x81EB, 20, 20, {{8, 255}, {10, 12}, {12, 32}, {14, 2}, {16, 50}, {18, 16}}}},
         "ts 5: enableDTX() failed (result=-5)"},
        {"CDMA_DTX off", [](TestChannel& c) { return c.enableDTX(false, 1, 12, 32); }, {{0x81EA, 12, 10, {{8, 0}}}},
         "enableDTX() failed"},
        {"AGCSET", [](TestChannel& c) { return c.send_AGCSET(true, false); },
         {{0x80D1, 24, 22,
           {{8, 0xC1}, {10, 0x98}, {12, 0x98}, {14, 0x140}, {16, 0xFEC0}, {18, 0x140}, {20, 0xFEC0}}}},
         "ts 5: send_AGCSET() failed"},
        {"DGAIN", [](TestChannel& c) { return c.set_tdm_gain(-3.5f, 2.56f); },
         {{0x8005, 12, 12, {{8, 0xFFDD}, {10, 25}}}}, "ts 5: set_tdm_gain() failed"},
        {"DGAIN out of range",
         [](TestChannel& c) { return c.set_tdm_gain(std::nanf(""), -1e30f); },
         {{0x8005, 12, 12, {{8, 0}, {10, 0x8000}}}}, "set_tdm_gain() failed"},
        {"CNRTYCODE", [](TestChannel& c) { return c.setCountryCode(7); },
         {{0x805A, 20, 18, {{8, 7}, {10, 7}, {14, 7}, {16, 7}}}}, "ts 5: setCountryCode() failed"},
        {"ECHOCAN", [](TestChannel& c) { return c.set_EC(true); }, {{0x8006, 12, 10, {{8, 0x800F}}}},
         "ts 5: set_EC(ECHOCAN) failed (result=-5)"},
        {"ECHOCAN kept off",
         [](TestChannel& c) {
             // Flag 0x08 makes applyEchoCanceller(true) send word 8 = 0 instead of the 0x800F that
             // set_EC(true) sends; the failure text still names set_EC.
             c.channelFlags = 0x08;
             return c.applyEchoCanceller(true);
         },
         {{0x8006, 12, 10, {{8, 0}}}}, "set_EC(ECHOCAN) failed"},
        {"SIGDET", [](TestChannel& c) { return c.enableSignalDetection(3); },
         {{0x8006, 12, 10, {{8, 0}}}, {0x8000, 12, 10, {{8, 7}}}, {0x805D, 12, 10, {{8, 0x1800}}}},
         "ts 5: SIGDET failed (result=-5)"},
        {"TONECTRL", [](TestChannel& c) { return c.send_TONECTRL(0x17); }, {{0x805B, 20, 18, {{8, 0x17}}}},
         "ts 5: send_TONECTRL() failed"},
        {"SIGNALING_ENABLE", [](TestChannel& c) { return c.setSignalingMode(1); }, {{0x80B3, 12, 10, {{8, 1}}}},
         "ts 5: setSignalingMode() failed"},
        {"SUPVSR_DESTROY_CHANNEL", [](TestChannel& c) { return c.destroyConnection(); },
         {{0x0011, 12, 10, {{8, 0}}, {}, MSP_CLASS_COMMAND, MSP_DEVICE_CHANNEL_ID}},
         "ts 5: FC_SUPVSR_DESTROY_CHANNEL failed (result=-5)"},
    };
    for (bool refused : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (refused ? " refused" : ""));
            // Faults are cleared before SetUp reopens the connection; otherwise the previous row's
            // refusal fault would make the open fail.
            sim->clear_faults();
            // A fresh channel per row keeps options, modes or maps stored by one wrapper from
            // changing the next row's bytes.
            TearDown();
            SetUp();
            // Read before the call because destroyConnection sets channelId back to -1.
            int id = channel->channelId;
            logs.clear();
            if (refused)
                sim->add_fault({MspSimFault::Status, -1, -1, 0x0005});
            int result = row.call(*channel);
            auto log = sent();
            if (!refused) {
                // Expectations naming w8 = channelId fill it in here.
                std::vector<Expect> expect = row.expect;
                for (auto& e : expect)
                    if (e.fc == 0x0011)
                        e.words = {{8, static_cast<uint16_t>(id)}};
                // A copy of the row carrying the patched expectations; check() reads only expect.
                check({row.name, row.call, expect, row.failure}, log);
                EXPECT_EQ(result, row.result);
                EXPECT_EQ(logs.count("failed"), 0u);
            } else {
                // Refusal never changes how many messages go out, so multi-message wrappers send
                // all of theirs even after the first one is refused.
                EXPECT_EQ(log.size(), row.expect.size());
                EXPECT_TRUE(logs.contains(row.failure));
                if (row.alwaysZero)
                    EXPECT_EQ(result, 0);
                else
                    EXPECT_EQ(result, -5);
            }
        }
    }
}

// Values the media processor accepted are kept; refused ones are not.
TEST_F(ChannelCommandsTest, AcceptedValuesAreStored)
{
    // Each setter succeeds, so its value becomes the channel's stored field.
    EXPECT_EQ(channel->setCountryCode(7), 0);
    EXPECT_EQ(channel->send_TONECTRL(0x16), 0);
    EXPECT_EQ(channel->setSignalingMode(3), 0);
    EXPECT_EQ(channel->setConnIpMode(AF_INET6), 0);
    EXPECT_EQ(channel->setChannelMode(2, 1), 0);
    EXPECT_TRUE(channel->playRecordMode);
    // From here every command is refused, so none of the calls below may overwrite a stored value.
    sim->add_fault({MspSimFault::Status, -1, -1, 0x0005});
    channel->setCountryCode(9);
    channel->send_TONECTRL(1);
    channel->setSignalingMode(0);
    channel->setConnIpMode(AF_INET);
    // Mode 0 is refused, so the playRecordMode set by mode 2 stays true.
    channel->setChannelMode(0, 1);
    EXPECT_EQ(channel->countryCode, 7);
    EXPECT_EQ(channel->toneControl, 0x16);
    EXPECT_EQ(channel->signalingMode, 3);
    EXPECT_EQ(channel->ipMode, AF_INET6);
    EXPECT_TRUE(channel->playRecordMode);
    // PTDOPT values are kept whether or not they were sent
    channel->setPTDOPT(700, 1, 800, 2);
    // Index 2 holds the third argument, 800.
    EXPECT_EQ(channel->ptdParams[2], 800);
}

// Commands that need a voice connection, and what happens without any.
TEST_F(ChannelCommandsTest, ConnectionPreconditions)
{
    // With a T38 connection, loopback, SS7 continuity and a non-normal voice mode return -1, while
    // mode 0, gain and AGC return 0; none of them sends anything.
    channel->connectionType = MSP_CONN_T38;
    EXPECT_EQ(channel->set_loopback(1), -1);
    EXPECT_EQ(channel->ss7cot(1), -1);
    EXPECT_EQ(channel->setVoiceChannelMode(2, 1), -1);
    EXPECT_EQ(channel->setVoiceChannelMode(0, 1), 0);
    EXPECT_EQ(channel->applyTdmGain(1, 1), 0);
    EXPECT_EQ(channel->applyAGC(true, true), 0);
    // tdmfreq 600 is logged as out of range and ipfreq 1000 is not; the call still returns 0 and
    // sends nothing here.
    EXPECT_EQ(channel->setPTDOPT(600, 0, 1000, 0), 0);
    EXPECT_TRUE(logs.contains("ts 5: setPTDOPT(): tdmfreq (600) is out of range"));
    EXPECT_FALSE(logs.contains("ipfreq"));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(logs.count("failed"), 0u);

    // Families other than AF_INET and AF_INET6 are refused before any message is built; the zeroed
    // storage below has family 0.
    EXPECT_EQ(channel->setConnIpMode(3), -1);
    EXPECT_TRUE(logs.contains("ts 5: setConnIpMode(): unsupported address family 3"));
    sockaddr_storage none{};
    EXPECT_EQ(channel->SetConnIpParams(0, none, none, 1, 1), -1);
    EXPECT_TRUE(logs.contains("ts 5: SetConnIpParams(): unsupported address family 0"));
    // A 29-byte key, one short of the 30 bytes used elsewhere, is refused with -1.
    EXPECT_EQ(channel->setSrtpKey(2, std::string(29, 'k')), -1);
    EXPECT_TRUE(sent().empty());

    // A channel that was never opened keeps channelId -1, so PassThru refuses it and each wrapper
    // logs its own failure with result -1.
    TestChannel idle(9);
    EXPECT_EQ(idle.setCAS(1), -1);
    EXPECT_TRUE(logs.contains("ts 9: PassThru(): invalid channelId (-1)"));
    EXPECT_TRUE(logs.contains("ts 9: setCAS() failed (result=-1)"));
    EXPECT_EQ(idle.stopCallerId(), -1);   // never to the device's channel id
    EXPECT_TRUE(logs.contains("ts 9: CND_STOP failed (result=-1)"));
    // Without a connection, the SRTP state query and destroy both return 0 and send nothing.
    EXPECT_EQ(idle.getSrtpStateIfConnected(), 0);
    EXPECT_EQ(idle.destroyConnection(), 0);
    EXPECT_TRUE(sent().empty());
}

TEST_F(ChannelCommandsTest, JitterBufferPresets)
{
    // Words 8, 10, 12 and 14 for presets 0..7, in the same order as the JBOPT row.
    const int presets[8][4] = {{0, 200, 0, 10000},     {10, 10, 10, 10000},   {20, 20, 20, 10000},
                               {50, 50, 50, 10000},    {100, 100, 100, 10000}, {200, 200, 200, 10000},
                               {0, 50, 20, 1000},      {60, 200, 100, 10000}};
    for (int p = 0; p < 8; p++) {
        SCOPED_TRACE(p);
        // With 0xF0 also set, p still selects row p; 0xF6, for example, gives {0, 50, 20, 1000}.
        channel->channelFlags = 0xF0u | static_cast<uint32_t>(p);
        ASSERT_EQ(channel->sendJBOpt(), 0);
        auto log = sent();
        ASSERT_EQ(log.size(), 1u);
        const uint8_t* m = log[0].bytes.data();
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(msp_get_u16(m, static_cast<size_t>(8 + 2 * i)), presets[p][i]);
        // Words 16 and 18 do not depend on the preset.
        EXPECT_EQ(msp_get_u16(m, 16), 0);
        EXPECT_EQ(msp_get_u16(m, 18), 500);
    }
}

TEST_F(ChannelCommandsTest, PayloadMapsKeepOneCodecPerPayload)
{
    TestChannel& c = *channel;
    // The arguments are codec, transmit type, receive type: codec 5 takes transmit 0 and receive
    // 8.
    EXPECT_EQ(c.setPayloadType(5, 0, 8), 0);
    // Codec 4 takes transmit 0, so codec 5 loses it and reads 255, while its receive type 8 stays.
    EXPECT_EQ(c.setPayloadType(4, 0, 0), 0);
    EXPECT_EQ(c.getTxPayloadType(5), 255);
    EXPECT_EQ(c.getRxPayloadType(5), 8);
    EXPECT_EQ(c.getTxPayloadType(4), 0);
    // The array entry is 255 while the getter returns 0, so getRxPayloadType(4) does not just read
    // rxPayloadMap[4].
    EXPECT_EQ(c.rxPayloadMap[4], 255);
    EXPECT_EQ(c.getRxPayloadType(4), 0);
    // a receive number moves to the codec that takes it
    EXPECT_EQ(c.setPayloadType(8, 18, 8), 0);
    // Codec 5's entry is cleared to 255 once codec 8 takes receive type 8.
    EXPECT_EQ(c.rxPayloadMap[5], 255);
    EXPECT_EQ(c.getRxPayloadType(8), 8);
    // 255 clears nothing else
    EXPECT_EQ(c.setPayloadType(9, 255, 255), 0);
    EXPECT_EQ(c.getTxPayloadType(4), 0);
    // The PTMNG maps hold 56 entries, codecs 0..55, so 56 is refused with -1 and leaves the maps
    // untouched.
    EXPECT_EQ(c.setPayloadType(56, 1, 1), -1);
    EXPECT_TRUE(logs.contains("ts 5: setPayloadType(): invalid codec number 56"));
    EXPECT_EQ(c.getTxPayloadType(56), 255);
    // setPayloadType only edits the channel's maps and sends nothing.
    EXPECT_TRUE(sent().empty());
}

TEST(MspCodecTableTest, LookupByNameWithOctetAlignedAmr)
{
    struct Row {
        const char* name;
        uint32_t amrFlags;
        int codec, frame, maxPtime;
    };
    // Each row holds name, AMR flags, codec number, frame length and maximum packet time in ms.
    // AMR with 0xFF gives codec 31, and the extra 0x400 bit in 0x4FF gives codec 19.
    const Row rows[] = {
        {"PCMU", 0, 4, 5, 60},   {"PCMA", 0, 5, 5, 60},     {"G722", 0, 48, 20, 20},  {"G723", 0, 6, 30, 90},
        {"G729", 0, 8, 10, 60},  {"iLBC", 0, 29, 30, 240},  {"AMR", 0xFF, 31, 20, 80}, {"AMR", 0x4FF, 19, 20, 80},
        {"EVRC0", 0, 20, 20, 440}, {"EVRCB0", 0, 32, 20, 440}, {"G7291", 0, 45, 20, 120}, {"RAW", 0x400, 12, 5, 60},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const MspCodec* c = msp_codec_find(r.name, r.amrFlags);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->codec, r.codec);
        EXPECT_EQ(c->frameMs, r.frame);
        EXPECT_EQ(c->maxPtimeMs, r.maxPtime);
    }
    // Lookup is case-sensitive, and G711 is not a table name.
    EXPECT_EQ(msp_codec_find("pcmu", 0), nullptr);
    EXPECT_EQ(msp_codec_find("G711", 0), nullptr);

    // selectVoiceCodec turns G711 into PCMU (codec 4) and sets both payload types to 0, replacing
    // the 96 set before.
    TestChannel c(1);
    c.rtp.codec = "G711";
    c.rtp.tx_pt = c.rtp.rx_pt = 96;
    EXPECT_EQ(c.selectVoiceCodec(), 4);
    EXPECT_EQ(c.rtp.codec, "PCMU");
    EXPECT_EQ(c.rtp.tx_pt, 0);
    EXPECT_EQ(c.rtp.rx_pt, 0);
}

TEST_F(ChannelCommandsTest, HdlcFramesGoOutInPieces)
{
    TestChannel hdlc(30);
    // sent() below drops the commands this second connection sent when it opened.
    ASSERT_GE(test_open_connection(hdlc, MSP_CONN_HDLC), 0);
    sent();
    // Byte i is i * 7 mod 256, so a misplaced piece changes the compared data.
    std::vector<uint8_t> frame(500);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = static_cast<uint8_t>(i * 7);
    // 500 bytes leave as three pieces of 240, 244 and 16 data bytes. The first has a 12-byte
    // header carrying a 32-bit 5 at offset 8 (12 + 240 = 252), the others an 8-byte header (8 +
    // 244 = 252, 8 + 16 = 24); only the last uses 0x9403.
    ASSERT_EQ(hdlc.sendHtdm(frame.data(), 500), 0);
    auto log = sent();
    ASSERT_EQ(log.size(), 3u);
    const int lengths[] = {252, 252, 24}, datas[] = {240, 244, 16};
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].fc, i == 2 ? 0x9403 : 0x9402);
        EXPECT_EQ(log[i].bytes[0], lengths[i]);
        // The wire size is the length byte rounded up to four; 252 and 24 are already multiples of
        // four.
        EXPECT_EQ(log[i].bytes.size(), msp_round4(static_cast<size_t>(lengths[i])));
        int header = i == 0 ? 12 : 8;
        if (i == 0) {
            EXPECT_EQ(msp_get_u32(log[i].bytes.data(), 8), 5u);
        }
        EXPECT_TRUE(std::equal(frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at) + datas[i],
                               log[i].bytes.begin() + header));
        at += static_cast<size_t>(datas[i]);
    }
    // 240 bytes fit in a first piece, so the whole frame goes out as a single final 0x9403 of
    // length 252.
    ASSERT_EQ(hdlc.sendHtdm(frame.data(), 240), 0);
    log = sent();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].fc, 0x9403);
    EXPECT_EQ(log[0].bytes[0], 252);
    // Zero and negative lengths send nothing and still return 0.
    EXPECT_EQ(hdlc.sendHtdm(frame.data(), 0), 0);
    EXPECT_EQ(hdlc.sendHtdm(frame.data(), -3), 0);
    EXPECT_TRUE(sent().empty());

    // The simulator reassembles the pieces, so it holds exactly the two frames sent, byte for
    // byte.
    MspSimChannel state;
    ASSERT_TRUE(sim->channel(static_cast<uint16_t>(hdlc.channelId), state));
    ASSERT_EQ(state.hdlc_frames.size(), 2u);
    EXPECT_EQ(state.hdlc_frames[0], frame);
    EXPECT_EQ(state.hdlc_frames[1], std::vector<uint8_t>(frame.begin(), frame.begin() + 240));

    // the first refused piece ends the frame
    sim->add_fault({MspSimFault::Status, 0x9402, -1, 0x0005});
    EXPECT_EQ(hdlc.sendHtdm(frame.data(), 500), -5);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_TRUE(logs.contains("ts 30: sendHtdm() failed (result=-5)"));
}

// What the simulator decodes from the headers matches what was meant.
TEST_F(ChannelCommandsTest, SimulatorSeesTheHeaders)
{
    TestChannel& c = *channel;
    ASSERT_EQ(c.set_eth_hdr_chan(SRC_MAC, DST_MAC, false, false), 0);
    ASSERT_EQ(c.SetConnIpParams(0, address("10.0.0.2", 5004), address("192.168.7.9", 6000), 64, 46), 0);
    // Index 1 lands in ip[1] with both ports raised by one, 10011 and 7079, as in the RTCP table
    // row.
    ASSERT_EQ(c.SetConnIpParams(1, address("fd00::2", 10010), address("2001:db8::9", 7078), 9, 46), 0);
    MspSimChannel state;
    ASSERT_TRUE(sim->channel(static_cast<uint16_t>(c.channelId), state));
    // The IPv4 header, set with word 8 = 1, is read back from eth[1].
    EXPECT_EQ(state.eth[1].dst, "00:1b:21:aa:bb:cc");
    EXPECT_EQ(state.eth[1].src, "02:11:22:33:44:55");
    EXPECT_EQ(state.eth[1].ethertype, 0x0800);
    EXPECT_EQ(state.ip[0].src, "10.0.0.2");
    EXPECT_EQ(state.ip[0].dst, "192.168.7.9");
    EXPECT_EQ(state.ip[0].src_port, 5004);
    EXPECT_EQ(state.ip[0].dst_port, 6000);
    EXPECT_EQ(state.ip[0].ttl, 64);
    EXPECT_EQ(state.ip[0].dscp, 46);
    EXPECT_EQ(state.ip[1].version, 6);
    EXPECT_EQ(state.ip[1].dst, "2001:db8::9");
    EXPECT_EQ(state.ip[1].src_port, 10011);
    EXPECT_EQ(state.ip[1].dst_port, 7079);
    EXPECT_EQ(state.ip[1].ttl, 9);
}

TEST_F(ChannelCommandsTest, TeardownForgetsTheConnection)
{
    TestChannel& c = *channel;
    int id = c.channelId;
    // State that destroyConnection must clear or undo.
    c.playRecordMode = true;
    c.tonePlaying = true;
    c.ipMode = AF_INET;
    c.secure.set(true);
    EXPECT_EQ(msp_channel_timeslot[id], 5);
    // Because playRecordMode is set, two messages go out rather than one.
    ASSERT_EQ(c.destroyConnection(), 0);
    auto log = sent();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].fc, 0x9400);   // back to the normal channel mode first
    EXPECT_EQ(log[1].fc, 0x0011);
    EXPECT_EQ(c.channelId, -1);
    EXPECT_EQ(c.ipMode, 0);
    EXPECT_FALSE(c.tonePlaying);
    EXPECT_FALSE(c.secure.get());
    EXPECT_EQ(msp_open_connections, 0);
    // The global timeslot table and the simulator both forget timeslot 5.
    EXPECT_EQ(msp_channel_timeslot[id], MSP_CHANNEL_UNMAPPED);
    EXPECT_EQ(sim->channel_of_timeslot(5), -1);
    // A second destroy finds channelId -1 and returns 0 without sending.
    EXPECT_EQ(c.destroyConnection(), 0);
    EXPECT_TRUE(sent().empty());
}

TEST_F(ChannelCommandsTest, ConferenceFocusAndParticipants)
{
    // Conference ids are numbered apart from channel ids (from 1 in the
    // simulator): the focus gets the id of this timeslot channel's connection,
    // whose indications must still reach timeslot 6.
    TestChannel six(6);
    // This connection gets id 1, the same number the focus receives below.
    ASSERT_EQ(test_open_connection(six), 1);
    // 0xFFFF is only the starting timeslot; createConference replaces it with conference + 2000.
    TestChannel focus(0xFFFF);
    ASSERT_EQ(focus.createConference(), 0);
    int conference = focus.channelId;
    ASSERT_EQ(conference, six.channelId);
    EXPECT_EQ(focus.timeslot, conference + 2000);
    // The focus leaves channel 1's timeslot mapping alone but counts as a third open connection,
    // next to the fixture's and six's.
    EXPECT_EQ(msp_channel_timeslot[conference], 6);
    EXPECT_EQ(msp_open_connections, 3);
    // nor do the focus's channel commands reach that channel
    sent();
    // rx-gain, rtp-ttl and jbmax are accepted without any command reaching channel 1, and the two
    // calls that follow send nothing either.
    JsonValue settings;
    settings["rx-gain"].setString("2.5");
    settings["rtp-ttl"].kind = JSON_INTEGER;
    settings["rtp-ttl"].integer = 5;
    settings["jbmax"].kind = JSON_INTEGER;
    settings["jbmax"].integer = 300;
    focus.setSettings(settings);
    EXPECT_EQ(focus.applyEchoCanceller(true), 0);
    // PassThru treats the conference id as an invalid channel id, so setCAS fails before sending.
    EXPECT_EQ(focus.setCAS(1), -1);
    EXPECT_TRUE(logs.contains("PassThru(): invalid channelId (" + std::to_string(conference) + ")"));
    EXPECT_TRUE(sent().empty());
    // The focus already has a channelId, so a second create fails.
    EXPECT_EQ(focus.createConference(), -1);
    EXPECT_TRUE(logs.contains("createConference(): channelId != -1 (already created?)"));

    // the channel's own connection is replaced by a participant bound to its timeslot
    channel->destroyConnection();
    // With a codec and both 30-byte SRTP keys set, creating the participant also sends the payload
    // maps and the SRTP option and key messages.
    channel->rtp.codec = "PCMA";
    channel->rtp.tx_pt = channel->rtp.rx_pt = 8;
    channel->rtp.srtp_local_key = std::string(30, 'L');
    channel->rtp.srtp_remote_key = std::string(30, 'R');
    sent();
    // The create message carries 1, the timeslot 5 and the conference id at words 8, 10 and 12.
    ASSERT_EQ(channel->createConferenceParticipant(1, conference), 0);
    auto log = sent();
    std::vector<uint16_t> fcs;
    for (const auto& m : log)
        fcs.push_back(m.fc);
    EXPECT_EQ(fcs, (std::vector<uint16_t>{0x9312, 0x8018, 0x802C, 0x8001, 0x8200, 0x8201, 0x8201}));   // 0x8001: voice options
    EXPECT_EQ(msp_get_u16(log[0].bytes.data(), 8), 1);
    EXPECT_EQ(msp_get_u16(log[0].bytes.data(), 10), 5);
    EXPECT_EQ(msp_get_u16(log[0].bytes.data(), 12), conference);
    EXPECT_EQ(channel->connectionType, MSP_CONN_PARTICIPANT);
    // Participants take timeslot channelId + 1000, and the global table maps them there.
    EXPECT_EQ(channel->timeslot, channel->channelId + 1000);
    EXPECT_EQ(msp_channel_timeslot[channel->channelId], channel->timeslot);
    EXPECT_TRUE(channel->secure.get());
    // PCMA is codec 5 in the codec table, so transmit type 8 set above is reported for it.
    EXPECT_EQ(channel->getTxPayloadType(5), 8);
    MspSimChannel state;
    ASSERT_TRUE(sim->channel(static_cast<uint16_t>(channel->channelId), state));
    EXPECT_EQ(state.conference, conference);
    // The simulator stores each key as hex text of the raw key bytes.
    EXPECT_EQ(state.srtp_keys[SRTP_KEY_LOCAL], hex(std::vector<uint8_t>(30, 'L')));
    EXPECT_EQ(state.srtp_keys[SRTP_KEY_REMOTE], hex(std::vector<uint8_t>(30, 'R')));
    EXPECT_TRUE(state.srtp_active);
    EXPECT_EQ(channel->getSrtpState(), 1);
    sent();

    int participant = channel->channelId;
    // Leaving sends 0x8000 to the participant (its refusal is logged as FC_VOPENA further down),
    // then 0x9313 carrying the participant and conference ids.
    EXPECT_EQ(channel->destroyConferenceParticipant(conference), 0);
    log = sent();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].fc, 0x8000);
    EXPECT_EQ(log[0].channelId, participant);
    EXPECT_EQ(log[0].bytes[0], 10);
    EXPECT_EQ(log[1].fc, 0x9313);
    EXPECT_EQ(log[1].bytes[0], 12);
    EXPECT_EQ(msp_get_u16(log[1].bytes.data(), 8), participant);
    EXPECT_EQ(msp_get_u16(log[1].bytes.data(), 10), conference);
    EXPECT_EQ(channel->channelId, -1);
    EXPECT_EQ(msp_channel_timeslot[participant], MSP_CHANNEL_UNMAPPED);

    EXPECT_EQ(channel->destroyConferenceParticipant(conference), 0);   // nothing left to destroy

    // Destroying the conference sends one 0x9311 with its id; open connections fall to 1, and
    // timeslot 6 keeps its mapping because the conference only shares channel 1's number.
    EXPECT_EQ(focus.destroyConference(), 0);
    log = sent();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].fc, 0x9311);
    EXPECT_EQ(msp_get_u16(log[0].bytes.data(), 8), conference);
    EXPECT_EQ(focus.channelId, -1);
    EXPECT_EQ(msp_open_connections, 1);
    EXPECT_EQ(msp_channel_timeslot[conference], 6);

    // refusals
    TestChannel other(7);
    // Conference 77 was never created, so the simulator refuses it and the channel keeps channelId
    // -1.
    EXPECT_EQ(other.createConferenceParticipant(1, 77), -1);
    EXPECT_TRUE(logs.contains("createConferenceParticipant() failed (result=-5)"));
    EXPECT_EQ(other.channelId, -1);
    // The focus already has channelId -1, so this returns 0 without a message.
    EXPECT_EQ(focus.destroyConference(), 0);
    EXPECT_TRUE(sent().size() == 1u);   // the refused participant only

    auto focus2 = std::make_unique<TestChannel>(0xFFFF);
    ASSERT_EQ(focus2->createConference(), 0);
    ASSERT_EQ(other.createConferenceParticipant(0, focus2->channelId), 0);
    TestChannel eight(8);
    // Timeslot 8's connection gets the same number as focus2's conference, the clash the end of
    // the test relies on.
    ASSERT_EQ(test_open_connection(eight), focus2->channelId);
    sent();
    // With every command refused, leaving still sends both messages, returns -5 and keeps the
    // participant's channelId.
    sim->add_fault({MspSimFault::Status, -1, -1, 0x0005});
    EXPECT_EQ(other.destroyConferenceParticipant(focus2->channelId), -5);
    EXPECT_TRUE(logs.contains(": FC_VOPENA failed (result=-5)"));
    EXPECT_TRUE(logs.contains(": FC_CONF_DESTROY_PARTICIPANT failed (result=-5)"));
    EXPECT_EQ(sent().size(), 2u);   // the destroy goes out after the refused VOPENA
    EXPECT_GE(other.channelId, 0);
    // A refused conference destroy also returns -5 and leaves focus2 with its id.
    EXPECT_EQ(focus2->destroyConference(), -5);
    EXPECT_TRUE(logs.contains(": FC_CONF_DESTROY_CONFERENCE failed (result=-5)"));
    EXPECT_EQ(focus2->channelId, eight.channelId);
    sim->clear_faults();
    sent();

    // A focus deleted with its conference still up destroys the conference,
    // not the MSP channel that happens to have the same number.
    focus2.reset();
    log = sent();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].fc, 0x9311);
    EXPECT_EQ(msp_get_u16(log[0].bytes.data(), 8), eight.channelId);
    EXPECT_TRUE(sim->channel(static_cast<uint16_t>(eight.channelId), state));
    EXPECT_EQ(msp_channel_timeslot[eight.channelId], 8);
}

TEST(LineSignalTest, OneFpgaWriteWithTheDurationInEightMsUnits)
{
    FpgaSimulator fpga;
    fpga.setConfigured(true);
    spi_set_opener(fpga.opener());
    fpgaSpi.close();
    TestChannel c(17);
    // 100 ms rounds up to 13 units of 8 ms (100 / 8 = 12.5), so register 0x211 gets 0x3D, value 3
    // in the high nibble and 13 in the low; the simulator decodes 13 × 8 = 104 ms.
    EXPECT_TRUE(c.sendLineSignal(100, 3));
    // Value 15 with zero duration gives 0xF0.
    EXPECT_TRUE(c.sendLineSignal(0, 15));
    std::vector<FpgaSimAccess> w = fpga.writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].reg, 0x211u);
    EXPECT_EQ(w[0].data, std::vector<uint8_t>{0x3D});
    EXPECT_EQ(w[1].data, std::vector<uint8_t>{0xF0});
    std::vector<FpgaSimPulse> p = fpga.pulses();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].timeslot, 17);
    EXPECT_EQ(p[0].value, 3);
    EXPECT_EQ(p[0].duration_ms, 104);
    EXPECT_EQ(p[1].value, 15);
    EXPECT_EQ(p[1].duration_ms, 0);

    // One transfer to register 0x211 fails with EIO, so sendLineSignal returns false and logs the
    // SPI failure.
    fpga.failTransfers(1, EIO, 0x211);
    LogCapture logs;
    EXPECT_FALSE(c.sendLineSignal(100, 3));
    EXPECT_TRUE(logs.contains("ts 17: sendLineSignal(): SPI transfer failed"));
    // Closing the handle and clearing the opener before fpga goes out of scope keeps later tests
    // from reaching this simulator.
    fpgaSpi.close();
    spi_set_opener(nullptr);
}

}  // namespace
