// Writing each variable: its effect on the settings, the events posted, the
// files written and what reaches the media processor, the network, the NTP
// client, the proxy and the user directory. Each test runs in a network
// namespace of its own: the writes apply the network settings for real.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <sched.h>
#include <sys/wait.h>

#include "board/fpga.h"
#include "board/module.h"
#include "board/var_store.h"
#include "core/event_queue.h"
#include "core/thread_socket.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "core/reg_sync.h"
#include "core/scheduler.h"
#include "core/watchdog.h"
#include "mgmt/config_file.h"
#include "mgmt/device_settings.h"
#include "mgmt/global_config.h"
#include "mgmt/mgmt_command.h"
#include "mgmt/network_settings.h"
#include "mgmt/poller.h"
#include "mgmt/system_settings.h"
#include "mgmt/var_table.h"
#include "mgmt/var_write.h"
#include "msp/comcerto_device.h"
#include "platform/command.h"
#include "platform/paths.h"
#include "platform/wall_clock.h"
#include "proxy/proxy_tables.h"
#include "proxy/repro_api.h"
#include "proxy/repro_runner.h"
#include "sim/fpga/fpga_simulator.h"
#include "sim/i2c/i2c_simulator.h"
#include "sip/agent/agent.h"
#include "sip/proxy/proxy_stores.h"
#include "support/file_text.h"
#include "support/log_capture.h"
#include "support/msp_sim_fixture.h"
#include "support/net_namespace.h"
#include "tests/mgmt/front_end_effects.h"
#include "ua/user_directory.h"

namespace {

// Short builders for the two value kinds the writes take: text and INT8.
MyVarValue text(const std::string& t) { return MyVarValue(t); }
MyVarValue i8(int v) { return MyVarValue(MyVarValue::INT8, v); }

// Each time the clock setter accepted, in call order; install_clock empties it at every SetUp.
std::vector<timeval> clockSets;

// Takes the place of the platform's clock setter. Negative seconds fail with errno EINVAL and -1,
// which the ctime test expects to see logged. Any other time is only recorded, so the host clock
// is never set.
void install_clock()
{
    clockSets.clear();
    platform_set_wall_clock_setter([](const timeval* tv) {
        if (tv->tv_sec < 0) {
            errno = EINVAL;
            return -1;
        }
        clockSets.push_back(*tv);
        return 0;
    });
}

class VarWrite : public ::testing::Test {
protected:
    // The order matters. First the test leaves unless run as root. It then moves into a network
    // namespace of its own and renews the thread sockets, since a socket stays in the namespace
    // where it was opened. Next it makes a temporary root for every platform path, and creates the
    // event queue once across tests. Finally it drains the queue and resets every piece of global
    // state, so no earlier test leaks in.
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace of its own";
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
        thread_sockets_renew();
        char dir[] = "/tmp/var-write-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        platform_set_root(root);
        std::filesystem::create_directories(root + "/tmp");
        main_thread_set();
        if (!event_queue) {
            ASSERT_EQ(std_queue_create(&event_queue, 2048), 0);
        }
        events();
        var_table_init();
        poller_reset_state();
        varStore.reset();
        device_settings_reset();
        global_config_reset();
        // Starting from true lets the key chunk test see a received chunk turn it false.
        tlsApplied = true;
        install_clock();
    }
    void TearDown() override
    {
        // An empty root means SetUp skipped or failed before mkdtemp, so there is nothing to undo.
        if (root.empty())
            return;
        repro_stop();
        {
            // callGroups is shared with the proxy, so it is cleared under proxyMutex.
            MutexLock lock(proxyMutex);
            callGroups.clear();
        }
        repro_proxy_chunks_reset();
        ua_user_directory_reset();
        sipagent::Agent::setLocalIpOverride("");
        stop_network_children();
        platform_set_wall_clock_setter(nullptr);
        standaloneMode = false;
        events();
        global_config_reset();
        device_settings_reset();
        poller_reset_state();
        varStore.reset();
        // The platform root is cleared before the directory goes, so nothing resolves paths into a
        // removed tree.
        platform_set_root("");
        std::filesystem::remove_all(root);
    }

    // Strict writes refuse a value of the wrong kind. For example, an INT32 written to .13.0 gives
    // VAR_WRONG_TYPE with strict set and VAR_OK without it.
    int set(const std::string& id, const MyVarValue& v, bool strict = true) { return poller_write_var(id, v, strict); }
    // JSON commands go through the command variable .20.0 as text.
    int command(const std::string& json) { return set(".20.0", text(json)); }

    // "<channel> <code> <data or json>", DVO events with their key.
    static std::vector<std::string> events()
    {
        // Drains the queue, deleting each event once it is formatted. For example, a hangup on
        // channel 4 reads "4 <EV_HANGUP> 0", and service settings read "-1 29 [7@h] {...}".
        std::vector<std::string> out;
        // Before the queue exists there is nothing to drain.
        while (event_queue) {
            channel_event_t* e = std_queue_dequeue(event_queue);
            if (!e)
                break;
            std::string line = std::to_string(e->channel) + " " + std::to_string(e->code);
            if (auto* dvo = dynamic_cast<DVOEvent_t*>(e))
                line += " [" + dvo->subscriber + "]";
            if (auto* j = dynamic_cast<JsonEvent_t*>(e))
                line += " " + j->value.toString();
            else
                line += " " + std::to_string(e->data);
            out.push_back(line);
            delete e;
        }
        return out;
    }

    std::string config(const char* key)
    {
        std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
        const JsonValue* v = globalConfig.find(key);
        return v ? v->toString() : "-";
    }

    // Runs write with the NTP client up (a stand-in the poller would start);
    // true when the write ended it with SIGTERM, as a new server does.
    bool endsNtpClient(const std::function<void()>& write)
    {
        // The client is started only when none runs. It is a script in the root that sleeps for
        // 600 seconds, so only a signal ends it within the test.
        if (network_children().ntpclient_pid == 0) {
            spill(root + "/usr/sbin/ntpclient", "#!/bin/sh\nexec sleep 600\n");
            std::filesystem::permissions(root + "/usr/sbin/ntpclient", std::filesystem::perms::owner_all);
            EXPECT_TRUE(supervise_network_children("ntp.test"));
        }
        // The pid is taken before the write, because a restart puts a new client in its place.
        pid_t pid = network_children().ntpclient_pid;
        write();
        auto ended = [pid] {
            siginfo_t info{};
            // WNOHANG returns at once, and WNOWAIT leaves the child unreaped for the supervision
            // code. The check is true only for a child killed by SIGTERM.
            return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid &&
                   info.si_code == CLD_KILLED && info.si_status == SIGTERM;
        };
        // a client the write left alone is given a second to show it
        bool stopped = NetNamespaces::eventually(ended, 1000);
        child_supervision_service(false);
        return stopped;
    }

    std::string root;
    LogCapture logs{7};
    front_end::TestDrivers drivers;
};

// .5.0, .7.0, .8.0 and .11.0: the address settings.
TEST_F(VarWrite, NetworkSettingsChangeOnlyOnANewValueAndAreKeptInStandalone)
{
    // field points at the DeviceSettings member the write must set, and key names the global
    // config entry kept in standalone mode.
    struct Case {
        const char* id;
        std::string DeviceSettings::*field;
        const char* key;
        size_t applications;   // of the network settings, for a first value
    };
    const Case cases[] = {
        {".5.0", &DeviceSettings::ipaddr, "ipaddr", 1},
        {".7.0", &DeviceSettings::gateway, "gateway", 1},
        {".8.0", &DeviceSettings::netmask, "netmask", 1},
        {".11.0", &DeviceSettings::dns, "dns", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Each address variable is run once in chassis mode and once in standalone mode, from
        // reset settings.
        for (bool standalone : {false, true}) {
            standaloneMode = standalone;
            device_settings_reset();
            global_config_reset();
            logs.clear();
            EXPECT_EQ(set(c.id, text("10.0.0.1")), VAR_OK);
            EXPECT_EQ(device_setting(c.field), "10.0.0.1");
            EXPECT_EQ(front_end::network_applications(logs), c.applications);
            // Only standalone mode stores the value in the global config; otherwise the key stays
            // absent.
            EXPECT_EQ(config(c.key), standalone ? "\"10.0.0.1\"" : "-");
            // the same value again: nothing is touched
            logs.clear();
            EXPECT_EQ(set(c.id, text("10.0.0.1")), VAR_OK);
            EXPECT_EQ(front_end::network_applications(logs), 0u);
            // text that is no address never reaches a setting or a file
            EXPECT_EQ(set(c.id, text("10.0.0.2\nnameserver 6.6.6.6")), VAR_ERROR);
            EXPECT_EQ(device_setting(c.field), "10.0.0.1");
        }
    }
    // The DNS case ran last, so resolv.conf.auto holds its single nameserver and nothing from the
    // refused text.
    EXPECT_EQ(slurp(root + "/tmp/resolv.conf.auto"), "nameserver 10.0.0.1\n");
}

TEST_F(VarWrite, ANewLocalAddressLeavesTheProxyDomainOfTheOldOne)
{
    spill(root + "/etc/repro.config", "");
    ASSERT_TRUE(repro_start());
    set(".5.0", text("10.0.0.1"));
    repro_add_domain("10.0.0.1");   // as the address change adds it
    repro_add_domain("10.0.0.9");
    logs.clear();
    set(".5.0", text("10.0.0.9"));
    // The change removes the old address's domain and keeps the one already added for the new
    // address.
    std::map<std::string, int> domains = sipproxy::proxy_stores().config.getDomains();
    EXPECT_EQ(domains.count("10.0.0.1"), 0u);
    EXPECT_EQ(domains.count("10.0.0.9"), 1u);
    // The change from .1 to .9 applies the network settings once.
    EXPECT_EQ(front_end::network_applications(logs), 1u);
}

// .6.0 and .30.8.1.0: the controller's address and the NTP server.
TEST_F(VarWrite, TheControllerAddressIsTheNtpServerUnlessOverridden)
{
    standaloneMode = true;
    // Writing the controller address also makes it the NTP server, so the running client is ended.
    EXPECT_TRUE(endsNtpClient([&] { EXPECT_EQ(set(".6.0", text("10.9.0.1")), VAR_OK); }));
    DeviceSettings s = device_settings();
    EXPECT_EQ(s.SWAddress, "10.9.0.1");
    EXPECT_EQ(s.ntpServer, "10.9.0.1");
    EXPECT_EQ(config("ntp"), "\"10.9.0.1\"");

    // the client is started again with a new server only
    EXPECT_TRUE(endsNtpClient([&] { set(".30.8.1.0", text("ntp.example")); }));
    EXPECT_FALSE(endsNtpClient([&] { set(".30.8.1.0", text("ntp.example")); }));
    EXPECT_FALSE(endsNtpClient([&] { set(".6.0", text("10.9.0.2")); }));   // the override holds
    EXPECT_EQ(device_setting(&DeviceSettings::ntpServer), "ntp.example");
    EXPECT_TRUE(endsNtpClient([&] { set(".30.8.1.0", text("")); }));       // back to the controller
    EXPECT_EQ(device_setting(&DeviceSettings::ntpServer), "10.9.0.2");
}

// .10.k.1.0: channel configuration.
TEST_F(VarWrite, ChannelConfigurationIsPostedAndModulePortsGetTheirModulesType)
{
    // Slot 0 has an FS01 module and slot 1 has none; channels 255 and 256 are the module ports
    // here.
    moduleSlotTypes[0] = MODULE_FS01;
    moduleSlotTypes[1] = MODULE_NONE;
    const char* sent = R"({"type":"SIP","pcmCode":1,"uri":"5@h"})";
    EXPECT_EQ(set(".10.255.1.0", text(sent)), VAR_OK);
    EXPECT_EQ(set(".10.256.1.0", text(sent)), VAR_OK);
    EXPECT_EQ(set(".10.3.1.0", text(sent)), VAR_OK);
    EXPECT_EQ(set(".11.1.1.0", text(R"({"type":"X"})")), VAR_OK);   // channel 256
    // Event channels count from 0, so .10.255 posts on 254 and .10.3 on 2. On a module port the
    // type becomes the module's and pcmCode 0. The port with no module gets {}, as channel 256
    // does again through .11.1.1.0. Keys come out sorted.
    EXPECT_EQ(events(), (std::vector<std::string>{
                            R"(254 19 {"pcmCode":0,"type":"FS01","uri":"5@h"})",
                            "255 19 {}",
                            R"(2 19 {"pcmCode":1,"type":"SIP","uri":"5@h"})",
                            "255 19 {}",
                        }));
    EXPECT_EQ(front_end::TestDrivers::made, std::vector<std::string>{"driver 0 9"});
    EXPECT_EQ(moduleTable[0].load(), &front_end::TestDrivers::drivers[0]);

    // EM01 keeps "RTP" and "EM"
    moduleSlotTypes[1] = MODULE_EM01;
    // With an EM01 module, "EM" and "RTP" are kept, while "FS01" is posted as "RTP".
    for (const char* type : {"EM", "RTP", "FS01"})
        set(".10.256.1.0", text(std::string(R"({"type":")") + type + "\"}"));
    EXPECT_EQ(events(), (std::vector<std::string>{R"(255 19 {"pcmCode":0,"type":"EM"})",
                                                  R"(255 19 {"pcmCode":0,"type":"RTP"})",
                                                  R"(255 19 {"pcmCode":0,"type":"RTP"})"}));

    // standalone: stored and posted as sent
    standaloneMode = true;
    set(".10.255.1.0", text(sent));
    EXPECT_EQ(events(), std::vector<std::string>{R"(254 19 {"pcmCode":1,"type":"SIP","uri":"5@h"})"});
    EXPECT_EQ(config("channels"), R"({"254":{"pcmCode":1,"type":"SIP","uri":"5@h"}})");

    // malformed text: logged, nothing posted
    EXPECT_EQ(set(".10.3.1.0", text("{\"type\":")), VAR_OK);
    EXPECT_TRUE(logs.contains("set .10.3.1.0: JSON parse error ({\"type\":)"));
    EXPECT_TRUE(events().empty());
}

// .10.k.4.0, .10.k.6.0: channel commands and service settings.
TEST_F(VarWrite, ChannelCommandsAndServiceSettingsArePosted)
{
    set(".10.5.4.0", i8(1));
    set(".10.5.4.0", i8(7));
    set(".10.5.6.0", text(R"({"uri":"7@h","cfu":"8"})"));
    set(".10.5.6.0", text(R"({"cfu":"8"})"));
    set(".10.5.6.0", text("nonsense"));
    // Channel 5 posts as 4. Value 1 posts a hangup with data 0, and any other value, here 7, posts
    // a channel command carrying it. Service settings post on channel -1 with code 29, keyed by
    // their uri or by an empty key when there is none. Text that does not parse is only logged.
    EXPECT_EQ(events(), (std::vector<std::string>{"4 " + std::to_string(EV_HANGUP) + " 0",
                                                  "4 " + std::to_string(EV_CHANNEL_COMMAND) + " 7",
                                                  R"(-1 29 [7@h] {"cfu":"8","uri":"7@h"})",
                                                  R"(-1 29 [] {"cfu":"8"})"}));
    EXPECT_TRUE(logs.contains("set .10.5.6.0: JSON parse error (nonsense)"));
}

// .12.0, .13.0, .14.n.1.0, .16.0, .17.0 and the alarm test: the board's own
// words and registers.
TEST_F(VarWrite, BoardWordsReachTheirRegisters)
{
    MspSimFixture msp;
    FpgaSimulator fpga;
    fpga.setConfigured(true);
    // SPI is opened through the simulator, and the live handle is closed so the next access
    // reopens through it.
    spi_set_opener(fpga.opener());
    fpgaSpi.close();
    // The destructor undoes the redirection on every exit, including a failed ASSERT.
    struct Restore {
        ~Restore()
        {
            fpgaSpi.close();
            spi_set_opener(nullptr);
            msp_ready = false;
            comcerto_device_reset();
        }
    } restore;

    // The refused strict write must not touch the register.
    EXPECT_EQ(set(".13.0", MyVarValue(MyVarValue::INT32, 1)), VAR_WRONG_TYPE);
    EXPECT_EQ(fpga.reg(FPGA_TDM0_MODE), -1);
    EXPECT_EQ(set(".13.0", MyVarValue(MyVarValue::INT32, 1), false), VAR_OK);
    EXPECT_EQ(tdm0_mode.load(), 1);
    EXPECT_EQ(fpga.reg(FPGA_TDM0_MODE), 1);
    set(".14.3.1.0", i8(0x21));
    set(".14.3.2.0", i8(0x55));
    // E1 stream n uses index n-1: stream 3 lands in e1num[2] and at register FPGA_E1NUM + 2.
    EXPECT_EQ(e1num[2].load(), 0x21);
    EXPECT_EQ(fpga.reg(FPGA_E1NUM + 2), 0x21);

    // the clock master: mode, clock source and bit 1; the media processor
    // only hears of it once it is up
    struct Master {
        int value;
        bool ready;
        int mode, clock, bit1;
        std::vector<std::string> sent;   // to the media processor
    };
    // Worked through: 3 with the processor up sets mode 1, clock 2 and bit 1 (value 2), and sends
    // "ntg 1 2". 2 with it down sets mode 1, clock 0 and bit 2, and sends nothing. 0 clears all
    // three and sends "ntg 0 0".
    const Master masters[] = {
        {3, true, 1, 2, 2, {"ntg 1 2"}},
        {2, false, 1, 0, 2, {}},
        {0, true, 0, 0, 0, {"ntg 0 0"}},
    };
    for (const Master& m : masters) {
        SCOPED_TRACE(m.value);
        msp_ready = m.ready;
        msp.sim->clear_commands();
        EXPECT_EQ(set(".16.0", i8(m.value)), VAR_OK);
        EXPECT_EQ(device_setting(&DeviceSettings::master), m.value);
        EXPECT_EQ(fpga.reg(FPGA_MODE), m.mode);
        EXPECT_EQ(fpga.reg(FPGA_MASTER_CLOCK), m.clock);
        EXPECT_EQ(fpga.reg(FPGA_MASTER_BIT1), m.bit1);
        EXPECT_EQ(front_end::clock_commands(*msp.sim), m.sent);
    }

    // the clock source: the recovery stays on 255 while the generator is off
    msp.sim->clear_commands();
    msp_ready = false;
    set(".17.0", i8(12));
    // The setting is stored even while the processor is down; only the command waits for it.
    EXPECT_EQ(device_setting(&DeviceSettings::syncChan), 12);
    EXPECT_TRUE(front_end::clock_commands(*msp.sim).empty());
    msp_ready = true;
    set(".17.0", i8(13));
    EXPECT_EQ(msp_sync_channel.load(), 13);
    EXPECT_EQ(front_end::clock_commands(*msp.sim), std::vector<std::string>{"nt recovery 255"});

    // The alarm test raises the relay, and the finishing step, called directly here, lowers it.
    EXPECT_EQ(set(".30.4.1.0", text("alarmTest")), VAR_OK);
    EXPECT_EQ(fpga.reg(FPGA_RELAY), 1);
    finish_alarm_test(nullptr);
    EXPECT_EQ(fpga.reg(FPGA_RELAY), 0);
}

// .12.0: only 1 reboots, after the registrations are saved.
TEST_F(VarWrite, OnlyOneRebootsTheBoard)
{
    // Counts the registration saves asked for before a reboot.
    struct Saves : RegSyncTarget {
        int n = 0;
        void requestSave() override { n++; }
    } saves;
    regsync_set_target(&saves);
    // The reboot command in the root only records that it ran.
    spill(root + "/sbin/reboot", "#!/bin/sh\necho \"$0\" >> " + root + "/rebooted\n");
    std::filesystem::permissions(root + "/sbin/reboot", std::filesystem::perms::owner_all);
    // The reboot path's sleep is made a no-op, so the test does not wait.
    poller_set_sleep([](int) {});
    // Any value but 1 neither saves nor reboots.
    EXPECT_EQ(set(".12.0", i8(2)), VAR_OK);
    EXPECT_EQ(saves.n, 0);
    EXPECT_EQ(set(".12.0", i8(1)), VAR_OK);
    poller_set_sleep(nullptr);
    regsync_set_target(nullptr);
    EXPECT_EQ(saves.n, 1);
    EXPECT_EQ(slurp(root + "/rebooted"), root + "/sbin/reboot\n");
}

// .20.0: key file chunks.
TEST_F(VarWrite, KeyFileChunksAreWrittenInOrderWithinTheLimit)
{
    std::string staging = root + "/tmp/ssl/sslkey.tmp";
    // The first chunk marks the TLS files as no longer applied.
    command(R"({"file":"sslkey","off":0,"data":"ABCDEF"})");
    EXPECT_FALSE(tlsApplied.load());
    command(R"({"file":"sslkey","off":3,"data":"xy"})");
    // Worked through: "ABCDEF" at 0, then "xy" at 3, gives "ABCxy", so a chunk cuts off whatever
    // lay past its end.
    EXPECT_EQ(slurp(staging), "ABCxy");
    EXPECT_EQ(std::filesystem::status(staging).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);

    struct Case {
        const char* json;
        const char* log;
    };
    // Each of these leaves the staging file as it was. 50000 + 60000 bytes passes the 100000
    // limit, and so do a negative offset and one near the int maximum. A path is not a known file
    // name. An offset given as a string, or missing, is dropped without any log line.
    const Case refused[] = {
        {R"({"file":"sslkey","off":50000,"data":"$60000"})", "sslkey.tmp: size limit reached"},
        {R"({"file":"sslkey","off":-3,"data":"zz"})", "sslkey.tmp: size limit reached"},
        {R"({"file":"sslkey","off":2147483647,"data":"zz"})", "sslkey.tmp: size limit reached"},
        {R"({"file":"../../etc/passwd","off":0,"data":"zz"})", "skipping reception of unknown file '../../etc/passwd'"},
        {R"({"file":"sslkey","off":"0","data":"zz"})", nullptr},
        {R"({"file":"sslkey","data":"zz"})", nullptr},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.json);
        std::string json = c.json;
        if (size_t at = json.find("$60000"); at != std::string::npos)
            json.replace(at, 6, std::string(60000, 'k'));
        logs.clear();
        EXPECT_EQ(command(json), VAR_OK);
        EXPECT_EQ(slurp(staging), "ABCxy");
        if (c.log) {
            EXPECT_TRUE(logs.contains(c.log));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(root + "/etc/passwd"));
    // 99998 + 2 = 100000, exactly the limit, which is still accepted.
    command(R"({"file":"sslkey","off":99998,"data":"zz"})");   // up to the limit exactly
    EXPECT_EQ(std::filesystem::file_size(staging), 100000u);
}

// .20.0 "sslapply": the received files go live once.
TEST_F(VarWrite, SslApplyPutsReceivedFilesInPlaceOnce)
{
    spill(root + "/tmp/ssl/sslcert", "OLD");
    spill(root + "/tmp/ssl/authorized_keys", "K1");
    command(R"({"file":"sslcert","off":0,"data":"NEW"})");
    // The ssh_keys chunk ends up in authorized_keys.
    command(R"({"file":"ssh_keys","off":0,"data":"K2"})");
    command(R"({"cmd":"sslapply"})");
    EXPECT_EQ(slurp(root + "/tmp/ssl/sslcert"), "NEW");
    EXPECT_EQ(slurp(root + "/tmp/ssl/authorized_keys"), "K2");
    EXPECT_TRUE(tlsApplied.load());
    EXPECT_TRUE(logs.contains("===> command sslapply received"));
    EXPECT_EQ(logs.count("--> restarting repro"), 1u);
    {
        // the controller learns that the files are in place
        MutexLock lock(varStore.mutex);
        // After applying, the store holds 29 as an INT32 under .2.0 for the controller to read.
        auto v = varStore.values.find(".2.0");
        ASSERT_NE(v, varStore.values.end());
        EXPECT_EQ(v->second.type, MyVarValue::INT32);
        EXPECT_EQ(v->second.value, 29);
    }

    logs.clear();
    // A .tmp file written outside the chunk command is not applied: sslapply acts only after
    // chunks have arrived since the last apply.
    spill(root + "/tmp/ssl/sslcert.tmp", "NEWER");
    command(R"({"cmd":"sslapply"})");   // no chunk since: nothing
    EXPECT_EQ(slurp(root + "/tmp/ssl/sslcert"), "NEW");
    EXPECT_FALSE(logs.contains("--> restarting repro"));
}

// .20.0 "globalconf", "eth2", "userlist", "ctime", proxy tables.
TEST_F(VarWrite, Commands)
{
    logs.clear();
    standaloneMode = true;
    // In standalone mode, globalconf stores ipaddr2 and stores dhcp_server under dhcp_server_addr,
    // then posts the whole command on channel -1 with code 19.
    command(R"({"cmd":"globalconf","ipaddr2":"192.168.5.1","netmask2":"255.255.255.0","dhcp_server":"192.168.5.9","dhcp":"-x"})");
    DeviceSettings s = device_settings();
    EXPECT_EQ(s.ipaddr2, "192.168.5.1");
    EXPECT_EQ(config("dhcp_server_addr"), "\"192.168.5.9\"");
    EXPECT_EQ(config("ipaddr2"), "\"192.168.5.1\"");
    EXPECT_EQ(events(), std::vector<std::string>{
                            R"(-1 19 {"cmd":"globalconf","dhcp":"-x","dhcp_server":"192.168.5.9","ipaddr2":"192.168.5.1","netmask2":"255.255.255.0"})"});
    // unchanged settings and no server: the server goes, the network is applied again
    command(R"({"cmd":"globalconf","ipaddr2":"192.168.5.1"})");
    EXPECT_EQ(config("dhcp_server_addr"), "-");
    command(R"({"cmd":"globalconf"})");
    // A newline in the server address keeps it out of the config.
    command(R"({"cmd":"globalconf","dhcp_server":"1.2.3.4\noption dhcp-script /tmp/x"})");
    EXPECT_EQ(config("dhcp_server_addr"), "-");
    EXPECT_EQ(front_end::network_applications(logs), 2u);
    // One event is posted for each of the three later globalconf commands.
    EXPECT_EQ(events().size(), 3u);

    logs.clear();
    standaloneMode = false;
    // eth2 stores the second address in both places even outside standalone mode.
    command(R"({"cmd":"eth2","ipaddr2":"10.2.2.2"})");
    EXPECT_EQ(device_setting(&DeviceSettings::ipaddr2), "10.2.2.2");   // a chassis reads the setting
    EXPECT_EQ(config("ipaddr2"), "\"10.2.2.2\"");
    EXPECT_EQ(front_end::network_applications(logs), 1u);
    // "clear" is a boolean and "end" counts when present: one list, committed
    // by the second command
    sipagent::Agent::setLocalIpOverride("192.0.2.7");
    command(R"({"cmd":"userlist","list":[{"n":"a","p":"pa"}],"clear":true})");
    command(R"({"cmd":"userlist","list":[],"clear":1,"end":0})");
    command(R"({"cmd":"userlist","list":{}})");
    EXPECT_EQ(ua_user_store_recorded(), std::vector<std::string>{"add a 192.0.2.7 pa  0"});
    EXPECT_EQ(logs.count("User directory updated"), 1u);
    EXPECT_FALSE(logs.contains("got 'end' without 'clear'"));
    // data is itself JSON text, parsed into the call groups.
    command(R"({"cmd":"callgroups","off":0,"data":"{\"g\":[\"a\",\"b\"]}"})");
    {
        MutexLock lock(proxyMutex);
        EXPECT_EQ(callGroups, (std::map<std::string, std::set<std::string>>{{"g", {"a", "b"}}}));
    }

    command(R"({"cmd":"ctime","time":1700000000})");
    command(R"({"cmd":"ctime","time":-5})");
    // The setter refuses -5, so only the first time is recorded, whole seconds with no
    // microseconds.
    ASSERT_EQ(clockSets.size(), 1u);
    EXPECT_EQ(clockSets[0].tv_sec, 1700000000);
    EXPECT_EQ(clockSets[0].tv_usec, 0);
    EXPECT_TRUE(logs.contains("error settimg current time: Invalid argument"));

    logs.clear();
    // Truncated text and a JSON array each log one parse error.
    command("{\"cmd\":");
    command("[1]");
    EXPECT_EQ(logs.count("set .20.0: JSON parse error"), 2u);
}

// .30.4.1.0: PoE reset and the alarm test.
TEST_F(VarWrite, PoeResetAndAlarmTest)
{
    I2cSimulator i2c;
    i2c.install();
    // A reset writes once to the PoE device.
    EXPECT_EQ(set(".30.4.1.0", text("reset")), VAR_OK);
    EXPECT_EQ(i2c.writes(I2cSimulator::POE), (std::vector<std::vector<uint8_t>>{{26, 4}}));
    // The finishing step, called directly, leaves register 20 of the PoE device reading 0xFF.
    finish_poe_reset(nullptr);
    EXPECT_EQ(i2c.poeRegister(20), 0xFF);
    // An unknown action still returns VAR_OK, and the device count shows one more write.
    EXPECT_EQ(set(".30.4.1.0", text("other")), VAR_OK);
    EXPECT_EQ(i2c.writes(I2cSimulator::POE).size(), 2u);
}

// .30.6.1.0: syslog settings.
TEST_F(VarWrite, SyslogSettingsRewriteTheLoggerConfiguration)
{
    // log_level is global, so it is saved here and restored at the end.
    int level = log_level;
    poller_set_syslog("", "");
    // the logger is restarted through the root's shell, never the host's
    spill(root + "/bin/sh", "#!/bin/sh\necho \"$@\" >> " + root + "/sh.calls\n");
    std::filesystem::permissions(root + "/bin/sh", std::filesystem::perms::owner_all);
    spill(root + "/etc/config/system", "config system\n        option hostname gw\n        option log_size 64\n");
    // A lone level sets log_level and defaults the type to circular. Hostname is kept, log_size is
    // replaced by 10240, and the log options are appended.
    EXPECT_EQ(set(".30.6.1.0", text("7")), VAR_OK);
    EXPECT_EQ(log_level.load(), 7);
    EXPECT_EQ(slurp(root + "/etc/config/system"),
              "config system\n        option hostname gw\n"
              "        option log_type circular\n        option log_file /www/messages\n"
              "        option log_size 10240\n        option log_prio 7\n");
    EXPECT_EQ(poller_syslog_spec(), "7");
    EXPECT_EQ(poller_syslog_type(), "circular");

    std::filesystem::remove(root + "/etc/config/system");
    // With no file, only the log options are written. Priority 9 goes into the file, but log_level
    // stays at 7.
    EXPECT_EQ(set(".30.6.1.0", text("9,file")), VAR_OK);
    EXPECT_EQ(log_level.load(), 7);
    EXPECT_EQ(slurp(root + "/etc/config/system"),
              "        option log_type file\n        option log_file /www/messages\n"
              "        option log_size 10240\n        option log_prio 9\n");
    EXPECT_EQ(poller_syslog_type(), "file");

    // a type that would add lines to the file, a priority that is no number:
    // refused, and the controller is told so
    for (const char* bad : {"5,file\noption x y", "five,file", "0x,file"}) {
        EXPECT_EQ(set(".30.6.1.0", text(bad)), VAR_ERROR);
        EXPECT_EQ(poller_syslog_spec(), "9,file");
    }
    EXPECT_EQ(slurp(root + "/etc/config/system").find("option x"), std::string::npos);
    // One restart for each accepted write, circular then file, and none for the refused ones.
    EXPECT_EQ(slurp(root + "/sh.calls"), "-c killall syslogd; syslogd -C1024\n"
                                         "-c killall syslogd; syslogd -s 10240 -O /www/messages -b 10 -S\n");
    log_level = level;
}

// A failed fork of the logger's restart and a failed rename of its
// configuration file are logged as the system's own (level 3 and 6); the
// type changes all the same.
TEST_F(VarWrite, SyslogSettingsFailuresAreLoggedAndTheTypeStillChanges)
{
    int level = log_level;
    poller_set_syslog("", "circular");
    // A directory where the configuration file belongs makes the rename fail.
    std::filesystem::create_directories(root + "/etc/config/system/held");  // no file goes over it
    {
        LogCapture log(7);
        command_fail_next_fork(EAGAIN);
        // The first write logs only the failed fork, not the rename.
        EXPECT_EQ(set(".30.6.1.0", text("5,file")), VAR_OK);  // the log level becomes 5
        EXPECT_TRUE(log.contains("cannot fork: " + std::string(strerror(EAGAIN))));
        EXPECT_FALSE(log.contains("fork() error"));
        EXPECT_FALSE(log.contains("cannot rename"));
    }
    EXPECT_EQ(poller_syslog_type(), "file");
    {
        LogCapture log(7);
        EXPECT_EQ(set(".30.6.1.0", text("6,file")), VAR_OK);
        EXPECT_TRUE(log.contains("cannot rename " + root + "/etc/config/system.tmp to " + root + "/etc/config/system: "));
    }
    log_level = level;
}

// .30.1.1.0 and .30.2.1.0: eth0's IPv6, in a network of the test's own.
class VarWriteIpv6 : public VarWrite {
protected:
    void SetUp() override
    {
        VarWrite::SetUp();
        // When the base SetUp skipped or failed, there is no namespace or root to build on.
        if (IsSkipped() || HasFatalFailure())
            return;
        net.build();
        if (HasFatalFailure())
            return;
        // Writes to eth0's IPv6 proc settings land in the temporary root.
        std::filesystem::create_directories(root + "/proc/sys/net/ipv6/conf/eth0");
    }
    std::string eth0()
    {
        // Lists eth0's IPv6 addresses one per line, sorted, so comparisons do not depend on the
        // order the kernel reports them in.
        FILE* p = popen("ip -6 -o addr show dev eth0 | awk '{print $4}' | sort", "r");
        std::string out;
        char line[128];
        while (p && fgets(line, sizeof line, p))
            out += line;
        if (p)
            pclose(p);
        return out;
    }
    std::string pinfo() { return slurp(root + "/proc/sys/net/ipv6/conf/eth0/accept_ra_pinfo"); }
    NetNamespaces net;
};

TEST_F(VarWriteIpv6, ModesAndTheStaticAddress)
{
    MspSimFixture msp;
    std::string start = eth0();
    ASSERT_NE(start.find("2001:db8:1::1/64"), std::string::npos);
    ASSERT_NE(start.find("fe80::"), std::string::npos);

    set(".30.2.1.0", text("2001:db8:1::5"));   // mode 0: not taken
    EXPECT_EQ(eth0(), start);

    set(".30.1.1.0", text("1"));
    EXPECT_EQ(pinfo(), "0\n");
    set(".30.2.1.0", text("2001:db8:1::5"));
    // An address given with no prefix is added as a /128 and replaces the /64 address, while the
    // link-local address stays.
    std::string now = eth0();
    EXPECT_NE(now.find("2001:db8:1::5/128"), std::string::npos);
    EXPECT_EQ(now.find("2001:db8:1::1/64"), std::string::npos);
    EXPECT_NE(now.find("fe80::"), std::string::npos);
    set(".30.2.1.0", text("2001:db8:1::6/64"));
    EXPECT_NE(eth0().find("2001:db8:1::6/64"), std::string::npos);
    // A bad hex group, a prefix over 128, an empty prefix and an IPv4 address are each logged as
    // invalid.
    for (const char* bad : {"2001:db8::zz", "2001:db8::1/129", "2001:db8::1/", "10.0.0.1"}) {
        set(".30.2.1.0", text(bad));
        EXPECT_TRUE(logs.contains(std::string("invalid IPv6 address received: ") + bad)) << bad;
    }

    set(".30.1.1.0", text("2"));
    // Mode 2 removes every eth0 address, link-local included, and clears the media processor's
    // address to all zeros, which leaves its prefix at -1.
    EXPECT_EQ(eth0(), "");
    // the media processor's own IPv6 address goes too
    EXPECT_EQ(front_end::clock_commands(*msp.sim), std::vector<std::string>{"ip6 " + std::string(32, '0')});
    int prefix = 0;
    uint8_t address[16];
    comcerto_get_ip6(address, &prefix);
    EXPECT_EQ(prefix, -1);
    set(".30.1.1.0", text("0"));
    // Back in mode 0, prefix information is accepted again.
    EXPECT_EQ(pinfo(), "1\n");
    EXPECT_EQ(device_setting(&DeviceSettings::ipv6Mode), 0);
    // a mode that is no number is refused, and the controller is told so
    for (const char* bad : {"", "one", "1x", "99999999999"}) {
        EXPECT_EQ(set(".30.1.1.0", text(bad)), VAR_ERROR) << bad;
        EXPECT_EQ(device_setting(&DeviceSettings::ipv6Mode), 0) << bad;
    }
}

}  // namespace
