// Simulated media processor: answers the control protocol over a local
// datagram socket (each datagram = 32-byte driver address + message), keeps
// per-channel state, sends indications on request and on its own, injects
// faults and logs every command. Runs its own thread; every public call is
// thread-safe. Usable in-process (socketpair) or standalone (bound path) as
// the simulator program's "msp" device.
//
// Where things are: msp_simulator.cpp (thread, socket, command log),
// msp_sim_protocol.cpp (commands to the device), msp_sim_channels.cpp
// (per-channel commands and state), msp_sim_indications.cpp (indications,
// heartbeat), msp_sim_faults.cpp (fault injection), msp_sim_control.cpp
// (control requests and state), msp_sim_line.cpp (what the line model sees
// and sends), msp_device.cpp (the program's registration).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/sim_clock.h"
#include "sim/sim_device.h"

struct MspSimFault {
    enum Kind { Status, Drop, Delay, Late, Duplicate, Truncate, Class, Index };
    Kind kind = Status;
    int fc = -1;           // -1: every function code
    int channel = -1;      // -1: every channelId
    int status = 0;        // Status: answered as class 0x02 with this status
    int delay_ms = 0;      // Delay, Late
    int length = 0;        // Truncate: bytes of the answer kept
    int cls = -1;          // Class: answer class byte (Index: the answer's index is off by one)
    int count = -1;        // answers it still applies to; -1 for ever
    double probability = 1;   // chance that it hits a matching answer
};

// One received command, as logged.
struct MspSimCommand {
    int64_t time_ms = 0;   // since the simulator started
    uint16_t channelId = 0;
    uint8_t cls = 0, type = 0, index = 0;
    uint16_t fc = 0;
    std::vector<uint8_t> bytes;   // the message as received (without the address)
};

struct MspSimTone {
    uint16_t control = 0, freq1 = 0, level1 = 0, freq2 = 0, level2 = 0, on_ms = 0, off_ms = 0;
};

// One step of a tone generator: a burst of one or two frequencies (0: none)
// for on_ms, then silence for off_ms. on_ms 0 sounds until stopped.
struct MspSimToneStep {
    uint16_t freq1 = 0, level1 = 0, freq2 = 0, level2 = 0;
    int on_ms = 0, off_ms = 0;
};

// What a connection plays towards its timeslot: its steps in turn, the whole
// played plays times (-1: until stopped).
struct MspSimGenerator {
    std::string kind;   // "tone" (TONEGEN), "aon" (the tone engine's train), "cot" (continuity test)
    std::vector<MspSimToneStep> steps;
    int plays = 1;
    // How long it plays; -1 when it never ends by itself.
    int64_t duration_ms() const;
};

// The detectors a connection was set up with.
struct MspSimDetectors {
    int signal_mask = 0;     // SIGDET: 1 MF-R2 backward, 2 MF-R2 forward, 4 MF 2-of-6
    int tone_control = 0;    // TONECTRL word
    int country = -1;        // CNRTYCODE; -1 never set
    int ptd_freq = 0;        // PTDOPT: the programmable detector's frequency
    int cot_mode = 112;      // SS7COT: 112 off, 113 or 97 test tone, any other loops back
    bool caller_id = false;  // CNDDETCTL
};

// A header the media processor stamps on the connection's packets.
struct MspSimEthHeader {
    std::string dst, src;   // "aa:bb:cc:dd:ee:ff"
    uint16_t ethertype = 0;
};
struct MspSimIpHeader {
    int version = 4;
    std::string src, dst;
    uint16_t src_port = 0, dst_port = 0;
    int ttl = 0;
    int dscp = 0;   // IPv4 only
};

struct MspSimChannel {
    uint16_t id = 0;
    int type = 0;                // connection type it was created with
    int timeslot = 0xFFFF;       // 0xFFFF: none
    int conference = -1;         // conference id of a participant
    int voice_mode = -1;         // last VOPENA w8
    int tx_pt = -1;
    uint32_t ssrc = 0;
    int cas_tx = -1;             // transmitted ABCD bits (SET_TDM_SIGNALING)
    bool tone_playing = false;
    MspSimTone tone;
    int tone_offs = 0;
    int tone_generation = 0;
    int cnd_stops = 0;
    std::string cid_number, cid_name;
    int channel_mode = -1;       // SET_CHANNEL_MODE w8
    uint64_t play_bytes = 0;
    std::vector<uint32_t> play_offsets;
    int64_t play_until_ms = 0;   // when the buffered audio runs out
    int drains = 0, as_stops = 0;
    bool srtp_active = false;
    std::map<int, std::string> srtp_keys;   // direction -> key and salt (hex)
    std::map<int, MspSimEthHeader> eth;     // by protocol: 1 IPv4, 6 IPv6, 8 PPPoE
    std::map<int, MspSimIpHeader> ip;       // by part: 0 RTP, 1 RTCP
    int ip_mode = -1;                       // SET_CHANNEL_IP_MODE: 1 IPv6, 0 IPv4
    int pppoe_session = -1;
    std::vector<uint16_t> voice_options;    // VCEOPT w8..w16
    int dtmf_options = -1;
    int echo_canceller = -1;
    int jb_min = -1, jb_max = -1, jb_init = -1;
    int rx_gain = 0, tx_gain = 0;
    // HDLC frames sent: a count and the last few (a link's idle frames run
    // all day; the command log keeps what came before).
    std::deque<std::vector<uint8_t>> hdlc_frames;
    uint64_t hdlc_frame_count = 0;
    std::vector<uint8_t> hdlc_partial;
    bool htdm = false;                      // HDLC enabled (the 0x9351 word)
    int signaling_mode = 0;                 // SIGNALING_ENABLE: 0 reports no CAS
    MspSimDetectors detectors;
    std::vector<std::array<int, 3>> cadence;   // PROGRAM_CADENCE_ENGINE: tone code, on ms, off ms
    int cadence_cycles = 1;
    std::vector<MspSimToneStep> tone_engine;   // PROGRAM_TONE_ENGINE: the tone of each code from 1
    std::map<uint16_t, std::vector<uint8_t>> last;   // parameters of the last command per FC
};

// What the line model sees of a timeslot's receiving side.
struct MspSimTimeslot {
    int channelId = -1;   // the connection on the timeslot, -1 none
    int type = 0;         // its connection type
    bool monitored = false;   // CAS monitoring on
    int idle = 0;             // the monitoring's idle pattern
    bool htdm = false;
    int signaling = 0;        // the connection's signalling mode
    MspSimDetectors detectors;
};

// The line model's view of the commands that reach a timeslot's line. Called
// with the simulator's lock held: an implementation takes no lock but its own
// and never calls back into the simulator.
class MspSimLineTap {
public:
    virtual ~MspSimLineTap() = default;
    // A connection on the timeslot came or went.
    virtual void connectionChanged(int timeslot) = 0;
    // The signalling of the timeslot's connection was switched on.
    virtual void signalingOn(int timeslot) = 0;
    virtual void monitorChanged(int timeslot, bool on, int idle) = 0;
    virtual void casSent(int timeslot, int abcd) = 0;
    virtual void toneStarted(int timeslot, const MspSimGenerator& generator) = 0;
    virtual void toneStopped(int timeslot) = 0;
    // The connection loops what it hears back (continuity loop) or stops.
    virtual void loopback(int timeslot, bool on) = 0;
    virtual void callerIdSent(int timeslot, const std::string& number, const std::string& name) = 0;
    // One HDLC segment the daemon sent, its data after the message header.
    // The status to answer with, or -1 for no answer.
    virtual int hdlcSegment(int timeslot, const uint8_t* data, size_t length, bool last) = 0;
    // txMsg, txBytes, txLenErr, rxMsg, rxBytes, dropped, rxLenErr, crcErr.
    virtual void hdlcStats(int timeslot, uint32_t counters[8]) = 0;
    // The connection's detectors (signal mask, tone control, country) changed.
    virtual void detectorsChanged(int /*timeslot*/) {}
};

class MspSimulator : public SimDevice {
public:
    // In-process: a socketpair; hand daemon_fd() to the daemon's transport.
    MspSimulator();
    // Standalone: a datagram socket bound at path, serving the daemon whose
    // socket is bound at path + MSP_SIM_DAEMON_SUFFIX; others are ignored.
    explicit MspSimulator(const std::string& path);
    ~MspSimulator() override;
    MspSimulator(const MspSimulator&) = delete;
    MspSimulator& operator=(const MspSimulator&) = delete;

    // The daemon's end of the socketpair (ownership passes; -1 afterwards).
    int take_daemon_fd();

    void start() override;
    void stop() override;

    void add_fault(const MspSimFault& fault);
    void clear_faults();
    std::vector<MspSimCommand> commands() const;
    size_t count(uint16_t fc) const;
    void clear_commands();

    // A channel left over from an earlier run: survives as long as the simulator.
    void plant_channel(int timeslot, uint16_t channelId, int type = 2);
    bool channel(uint16_t channelId, MspSimChannel& out) const;
    // Channel bound to a timeslot, -1 when none.
    int channel_of_timeslot(int timeslot) const;

    // Sends an indication (class 0x03 unless given) concerning channelId.
    void send_indication(uint16_t channelId, uint16_t fc, const std::vector<uint8_t>& parameters,
                         uint8_t cls = 0x03, uint8_t type = 0x02);
    // Sends raw message bytes with channelId in the address.
    void send_raw(uint16_t channelId, const std::vector<uint8_t>& message);

    // Heartbeat period and status word; play pacing on or off.
    void set_heartbeat(int period_ms, uint16_t status);
    void set_pacing(bool on);
    // Whether a tone train that ends by itself reports its end (FC_TCMPLT)
    // on the simulator's clock; off for a test on a virtual clock that
    // reports the ends itself, where a report in real time would come at
    // no defined point of the test.
    void set_tone_completions(bool on);

    nlohmann::json state() const;
    // One control request (JSON object text) -> one reply line (JSON text).
    std::string control(const std::string& line);
    // The same for a parsed request; throws for a malformed one.
    nlohmann::json control_request(const nlohmann::json& request) override;
    std::string describe() const override;

    // Sim clock in 125 us ticks, as indications carry it.
    uint32_t ticks() const;
    SimClock& clock() { return clock_; }

    // The line model (msp_sim_line.cpp). The tap sees the commands that reach
    // a timeslot's line; null detaches it.
    void set_line_tap(MspSimLineTap* tap);
    MspSimTimeslot timeslot_view(int timeslot) const;
    // An indication to the timeslot's connection, sent only while channelId
    // is still that connection.
    void line_indication(int timeslot, int channelId, uint16_t fc, const std::vector<uint8_t>& parameters);
    // A CAS change seen by the timeslot's monitoring, sent only while it is on
    // and the timeslot has no connection.
    void line_monitor_report(int timeslot, int abcd, uint32_t stamp_ms);

private:
    struct Answer {
        std::vector<uint8_t> bytes;
        int delay_ms = 0;
    };
    struct Device {
        int device_type = 1;        // M82530
        int revision = 0;
        std::string arm_version = "ARM 5.2.1";
        std::string spu_version = "SPU 5.2.1";
        uint32_t available = 64;
        std::map<int, uint16_t> phy;   // (phy << 8 | reg) -> value
        uint16_t mdio_status = 0;      // status word MDIO_BUS_READ answers with
        bool heartbeat = false;
        int heartbeat_period_ms = 1000;
        uint16_t heartbeat_status = 0x7FFB;
        std::map<int, int> monitored;   // timeslot -> monitor word
        std::map<uint16_t, std::vector<uint8_t>> last;   // last device command parameters per FC
    };

    // Every *_locked member, and everything run from timers, runs under m.

    // msp_simulator.cpp: thread, socket, timers
    void run();
    void wake();
    int64_t now_ms() const;
    void at(int64_t delay_ms, std::function<void()> action);
    void send_locked(uint16_t channelId, const std::vector<uint8_t>& message);
    void on_datagram(const uint8_t* data, size_t length);
    bool from_daemon(const sockaddr_un& from, socklen_t length) const;

    // msp_sim_protocol.cpp
    Answer handle(uint16_t channelId, const uint8_t* m, size_t length);
    struct DeviceCommand;   // what the handler of a function code sees
    Answer handle_device(const uint8_t* m, size_t length, uint8_t cls, uint16_t fc);

    // msp_sim_channels.cpp
    struct ChannelCommand;   // what the handler of a function code sees
    Answer handle_channel(uint16_t channelId, const uint8_t* m, size_t length, uint8_t cls, uint16_t fc);
    // The lowest free id from first up.
    int allocate_channel_locked(int type, int timeslot, uint16_t first = 0);
    void plant_channel_locked(int timeslot, uint16_t channelId, int type);
    nlohmann::json channel_json(const MspSimChannel& c) const;

    // msp_sim_indications.cpp
    void indication_locked(uint16_t channelId, uint16_t fc, const std::vector<uint8_t>& parameters,
                           uint8_t cls = 0x03, uint8_t type = 0x02);
    void heartbeat_locked(int generation);
    // A tone train that ends by itself: after delay_ms it stops and reports
    // its end, unless the channel started or stopped a tone since generation.
    void tone_end_locked(uint16_t channelId, int generation, int64_t delay_ms);
    nlohmann::json inject_locked(const nlohmann::json& request);

    // msp_sim_faults.cpp
    bool apply_faults(const MspSimCommand& c, Answer& a, bool& duplicate, bool& late);
    nlohmann::json fault_locked(const nlohmann::json& request);

    // msp_sim_line.cpp: the commands the line model sees
    struct LineCommand;   // what the handler of a function code sees
    void line_command_locked(MspSimChannel& c, const uint8_t* m, size_t length, uint16_t fc);
    void line_connection_locked(int timeslot, bool gone);
    void line_hdlc_locked(const MspSimChannel& c, const uint8_t* m, size_t length, uint16_t fc, Answer& a);
    std::vector<uint8_t> hdlc_statistics_locked(uint16_t channelId, const uint8_t* m);

    // msp_sim_control.cpp
    nlohmann::json state_locked() const;
    nlohmann::json control_locked(const nlohmann::json& request);
    nlohmann::json set_locked(const nlohmann::json& request);
    nlohmann::json log_locked(const nlohmann::json& request) const;

    mutable std::mutex m;
    SimClock clock_;
    MspSimLineTap* line_tap = nullptr;   // guarded by m
    int sock = -1;
    int daemon_fd = -1;
    std::string bound_path;
    int wake_pipe[2] = {-1, -1};
    std::thread thread;
    bool running = false;
    bool pacing = true;
    bool tone_completions = true;
    int64_t started_ms;
    std::multimap<int64_t, std::function<void()>> timers;   // by due instant of clock_, in us
    std::vector<MspSimFault> faults;
    std::mt19937 fault_dice{20260101};   // fixed seed: a run can be repeated
    std::deque<MspSimCommand> log;
    size_t log_dropped = 0;   // commands no longer kept: "log" counts from the first ever
    std::set<uint64_t> late_pending;
    Device device;
    std::map<uint16_t, MspSimChannel> channels;
    std::map<int, std::vector<uint16_t>> conferences;
    int next_conference = 1;
    // Participants get ids above every participant id given before, so a
    // participant made again never gets its old id back (set
    // "fresh_participant_ids"); 0: the lowest free id, like any channel.
    bool fresh_participant_ids = false;
    uint16_t next_participant_id = 0;
    int heartbeat_generation = 0;
};
