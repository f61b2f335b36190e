// The configuration file: its default text, standalone entry applying it in
// order, the TLS files replaced only on change, and saving it back.
#include <filesystem>
#include <sys/stat.h>

#include "mgmt/config_file.h"
#include "mgmt/device_settings.h"
#include "mgmt/global_config.h"
#include "mgmt/sip_user_list.h"
#include "mgmt/standalone.h"
#include "mgmt/var_write.h"
#include "support/file_text.h"
#include "support/msp_sim_fixture.h"
#include "tests/mgmt/fpga_sim_fixture.h"
#include "tests/mgmt/front_end_effects.h"
#include "ua/user_agent.h"
#include "ua/user_directory.h"

namespace {

// Fixture-local shorthand for std::filesystem::exists.
bool exists(const std::string& path) { return std::filesystem::exists(path); }

using front_end::TestDrivers;

// Standalone entry against the simulated FPGA and media processor, in a
// network namespace without eth0 and eth2 (the fixture's).
class ConfigTest : public FpgaSimTest {
protected:
    void SetUp() override
    {
        // The base fixture may skip the test or fail. The rest of SetUp is then skipped, and
        // TearDown runs only the base part of the teardown on the fixture's null pointers.
        FpgaSimTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        device_settings_reset();
        global_config_reset();
        ua_user_directory_reset();
        drivers = std::make_unique<TestDrivers>();
        msp = std::make_unique<MspSimFixture>();
        // Both slots hold FS01 modules unless a test changes them, giving channels 254 and 255.
        moduleSlotTypes[0] = MODULE_FS01;
        moduleSlotTypes[1] = MODULE_FS01;
        std::filesystem::create_directories(root + "/etc");
        std::filesystem::create_directories(root + "/tmp");
        conf = root + "/etc/linegw.conf";
    }
    void TearDown() override
    {
        // Teardown runs in the reverse order of SetUp, so the simulators outlive the state they
        // were built with.
        msp.reset();
        drivers.reset();
        ua_user_directory_reset();
        global_config_reset();
        device_settings_reset();
        FpgaSimTest::TearDown();
    }

    // Every event posted: "<channel> <code> <json>", DVO events with their key.
    std::vector<std::string> events()
    {
        std::vector<std::string> out;
        // drain() hands over every queued event. Subscriber events add their key in brackets and
        // JSON events add their value, so whole sequences compare as text.
        for (auto& e : drain()) {
            std::string line = std::to_string(e->channel) + " " + std::to_string(e->code);
            if (auto* dvo = dynamic_cast<DVOEvent_t*>(e.get()))
                line += " [" + dvo->subscriber + "]";
            if (auto* j = dynamic_cast<JsonEvent_t*>(e.get()))
                line += " " + j->value.toString();
            out.push_back(line);
        }
        return out;
    }

    std::vector<std::string> registerWrites()
    {
        std::vector<std::string> out;
        char text[32];
        for (const FpgaSimAccess& a : sim->writes()) {
            // Each write is logged as a three-digit register and its first data byte, for example
            // "105=10". A write with no data shows 00.
            snprintf(text, sizeof text, "%03x=%02x", a.reg, a.data.empty() ? 0 : a.data[0]);
            out.push_back(text);
        }
        return out;
    }

    // The media processor's clock commands, the network settings applied and
    // the user lists committed, in the order each happened.
    std::vector<std::string> clock() { return front_end::clock_commands(*msp->sim); }
    size_t networkApplications() { return front_end::network_applications(*logs); }
    size_t userLists() { return logs->count("User directory updated"); }

    std::string conf;
    std::unique_ptr<TestDrivers> drivers;
    std::unique_ptr<MspSimFixture> msp;
};

TEST(ConfigDefault, TheDefaultTextIsOneLineOf800BytesThatReadsBackAsAnObject)
{
    // The default text must be exactly 800 bytes on one line. Parsing must also consume all of it,
    // which is why the position ends on the terminating NUL.
    std::string text = DEFAULT_CONFIG_TEXT;
    EXPECT_EQ(text.size(), 800u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    JsonValue v;
    MemDataSource source(text.c_str());
    ASSERT_TRUE(v.parse(source));
    EXPECT_EQ(*source.position(), '\0');
    EXPECT_EQ(v.kind, JSON_HASH);
    EXPECT_EQ(v.members.size(), 13u);
}

TEST_F(ConfigTest, WithoutAFileTheDefaultIsWrittenAndBothFs01PortsAreConfigured)
{
    enter_standalone_mode();
    // A missing file is replaced by the default, and no staging ".tmp" file is left behind.
    EXPECT_EQ(slurp(conf), DEFAULT_CONFIG_TEXT);
    EXPECT_FALSE(exists(conf + ".tmp"));
    EXPECT_TRUE(logs->contains("config file /etc/linegw.conf does not exist"));
    EXPECT_TRUE(logs->contains("creating default config file"));
    EXPECT_TRUE(standaloneMode.load());

    DeviceSettings s = device_settings();
    EXPECT_EQ(s.ipaddr, "192.168.0.254");
    EXPECT_EQ(s.netmask, "255.255.255.0");
    EXPECT_EQ(s.ipaddr2, "192.168.1.254");
    EXPECT_EQ(s.netmask2, "255.255.255.0");
    EXPECT_EQ(s.gateway, "192.168.0.1");
    EXPECT_EQ(s.dns, "192.168.0.1");
    EXPECT_EQ(s.SWAddress, "");
    // The DNS setting is written out as a resolver file under the root.
    EXPECT_EQ(slurp(root + "/tmp/resolv.conf.auto"), "nameserver 192.168.0.1\n");

    // Code 19 events carry settings: the first for the device as a whole (channel -1), then one
    // per FS01 port with its own URI.
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "-1 19 {\"confFactory\":\"\",\"dhcp\":\"no\",\"dvoKeys\":\"0123 \",\"flags\":0,"
                            "\"noServ\":\"noservice\",\"tz\":\"YEKT-5\"}",
                            "254 19 {\"dial-regexp\":\"^1.\",\"pcmCode\":0,\"type\":\"FS01\",\"uri\":\"11@127.0.0.1\"}",
                            "255 19 {\"dial-regexp\":\"^1.\",\"pcmCode\":0,\"type\":\"FS01\",\"uri\":\"12@127.0.0.1\"}",
                        }));
    // The register writes, the clock command and the single network and user-list application
    // together show each step ran once, in this order.
    EXPECT_EQ(registerWrites(), (std::vector<std::string>{"105=10", "106=01", "105=00", "109=00", "10a=00"}));
    EXPECT_EQ(clock(), std::vector<std::string>{"ntg 0 0"});
    EXPECT_EQ(networkApplications(), 1u);
    EXPECT_EQ(userLists(), 1u);
    EXPECT_EQ(TestDrivers::made, (std::vector<std::string>{"driver 0 9", "driver 1 9"}));
    EXPECT_EQ(moduleTable[0].load(), &TestDrivers::drivers[0]);

    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    // The global configuration keeps the default's tdmSelect with its 8 items.
    EXPECT_EQ(globalConfig.find("tdmSelect")->items.size(), 8u);
}

TEST_F(ConfigTest, EachPortGetsTheTypeOfItsModule)
{
    struct Case {
        int module;
        const char* configured;   // port 254's configured object
        const char* event;        // null: no event for the port
    };
    // The slot's module decides the port type. Serial and FO01 ports get only their type, whatever
    // is configured. An EM port keeps EM or RTP objects and turns anything else into RTP. An empty
    // slot or an unknown module value produces no event and no driver.
    const Case cases[] = {
        {MODULE_FS01, R"({"type":"FS01","uri":"7@h","x":1})", R"({"type":"FS01","uri":"7@h","x":1})"},
        {MODULE_FO01, R"({"type":"FS01","uri":"7@h"})", R"({"type":"FO01"})"},
        {MODULE_EM01, R"({"type":"EM","uri":"7@h"})", R"({"type":"EM","uri":"7@h"})"},
        {MODULE_EM01, R"({"type":"RTP","a":2})", R"({"a":2,"type":"RTP"})"},
        {MODULE_EM01, R"({"type":"FS01"})", R"({"type":"RTP"})"},
        {MODULE_R485, R"({"uri":"7@h"})", R"({"type":"R485"})"},
        {MODULE_R422, R"("text")", R"({"type":"R422"})"},
        {MODULE_R232, R"({"type":5})", R"({"type":"R232"})"},
        {MODULE_NONE, R"({"type":"FS01"})", nullptr},
        {3, R"({"type":"FS01"})", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        // The configuration and the standalone flag are reset for each case, so every case enters
        // from the same start.
        global_config_reset();
        standaloneMode = false;
        moduleTable[0] = nullptr;
        moduleSlotTypes[0] = c.module;
        moduleSlotTypes[1] = MODULE_NONE;
        spill(conf, std::string(R"({"channels":{"254":)") + c.configured + "}}");
        enter_standalone_mode();
        std::vector<std::string> seen = events();
        if (c.event) {
            EXPECT_EQ(seen, std::vector<std::string>{std::string("254 19 ") + c.event});
            EXPECT_EQ(moduleTable[0].load(), &TestDrivers::drivers[0]);
        } else {
            EXPECT_TRUE(seen.empty());
            EXPECT_EQ(moduleTable[0].load(), nullptr);
        }
    }
}

TEST_F(ConfigTest, AnExistingDriverIsRestartedNotMadeAgain)
{
    // A driver already in slot 1 is restarted once, and only slot 0 gets a newly made one.
    moduleTable[1] = &TestDrivers::drivers[1];
    spill(conf, "{}");
    enter_standalone_mode();
    EXPECT_EQ(TestDrivers::made, std::vector<std::string>{"driver 0 9"});
    EXPECT_EQ(TestDrivers::drivers[1].restarts, 1);
    EXPECT_EQ(events(), (std::vector<std::string>{"254 19 {\"type\":\"FS01\"}", "255 19 {\"type\":\"FS01\"}"}));
}

TEST_F(ConfigTest, AFileThatDoesNotParseAppliesNothingAndIsKept)
{
    // The three texts are a cut-off object, an array and an empty file. None of them may apply
    // anything.
    for (std::string text : {std::string(R"({"ipaddr":"10.0.0.1","dns":)"), std::string("[1,2]"), std::string("")}) {
        SCOPED_TRACE(text);
        logs->clear();
        standaloneMode = false;
        spill(conf, text);
        enter_standalone_mode();
        EXPECT_TRUE(logs->contains("/etc/linegw.conf: parse error"));
        EXPECT_EQ(device_setting(&DeviceSettings::ipaddr), "");
        EXPECT_TRUE(events().empty());
        EXPECT_TRUE(clock().empty());
        EXPECT_EQ(networkApplications(), 0u);
        EXPECT_EQ(userLists(), 0u);
        // Only the first register write, the one seen before reading the file, appears.
        EXPECT_EQ(registerWrites(), std::vector<std::string>{"105=10"});
        sim->clearLogs();
        // nothing to save over the file that is there
        EXPECT_EQ(global_config_save(), -1);
        EXPECT_EQ(slurp(conf), text);
        // a setting makes a configuration again: the file goes aside first, once
        global_config_store("stName", "lobby");
        std::string kept;
        // The first save after a setting moves the unreadable file to ".unreadable" and reports
        // that name. The second save keeps nothing more, so kept comes back empty.
        ASSERT_EQ(global_config_save(&kept), 0);
        EXPECT_EQ(kept, "/etc/linegw.conf.unreadable");
        EXPECT_EQ(slurp(conf + ".unreadable"), text);
        // A saved configuration is written with an indent of four spaces.
        EXPECT_EQ(slurp(conf), "{\n    \"stName\":\"lobby\"\n}");
        ASSERT_EQ(global_config_save(&kept), 0);
        EXPECT_EQ(kept, "");
        EXPECT_FALSE(exists(conf + ".unreadable.1"));
        std::filesystem::remove(conf + ".unreadable");
        global_config_reset();
    }
}

TEST_F(ConfigTest, AFileThatCouldNotBeReadIsNeverSavedOverUnlessKept)
{
    spill(conf, "{\"stName\":");
    enter_standalone_mode();
    global_config_store("stName", "lobby");
    // earlier ones are kept too: the next free name
    spill(conf + ".unreadable", "older");
    std::string kept;
    ASSERT_EQ(global_config_save(&kept), 0);
    EXPECT_EQ(kept, "/etc/linegw.conf.unreadable.1");
    EXPECT_EQ(slurp(conf + ".unreadable"), "older");
    EXPECT_EQ(slurp(conf + ".unreadable.1"), "{\"stName\":");

    // every name taken: the save is refused and the file stays
    global_config_reset();
    spill(conf, "{\"stName\":");
    standaloneMode = false;
    enter_standalone_mode();
    global_config_store("stName", "lobby");
    // With ".unreadable" and ".unreadable.1" through ".9" all present, the save is refused and
    // neither the file nor a staging file is touched.
    for (int n = 2; n < 10; n++)
        spill(conf + ".unreadable." + std::to_string(n), "older");
    EXPECT_EQ(global_config_save(&kept), -1);
    EXPECT_TRUE(logs->contains("cannot keep /etc/linegw.conf aside: every .unreadable name is taken"));
    EXPECT_EQ(slurp(conf), "{\"stName\":");
    EXPECT_FALSE(exists(conf + ".tmp"));
}

TEST_F(ConfigTest, AnUnreadableFileIsLoggedAndLeavesTheStartValues)
{
    // A directory at the file's path can fail at open or at parse. The check accepts either log
    // line, and neither case may apply anything.
    std::filesystem::create_directories(conf);   // a directory cannot be read as a file
    enter_standalone_mode();
    EXPECT_TRUE(logs->contains("cannot open /etc/linegw.conf") || logs->contains("/etc/linegw.conf: parse error"));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(device_setting(&DeviceSettings::ipaddr), "");
}

TEST_F(ConfigTest, SettingsThatAreNoAddressesAreRefusedBeforeTheyReachAFile)
{
    // The embedded newlines would add lines to the resolver file, so both values are refused. A
    // host name is accepted for "ntp".
    spill(conf, R"({"dns":"1.2.3.4\nnameserver 6.6.6.6","ipaddr2":"1.2.3.4\noption x","gateway":"10.0.0.1",)"
                R"("ntp":"ctl.example","stName":"hall","master":3})");
    enter_standalone_mode();
    DeviceSettings s = device_settings();
    EXPECT_EQ(s.dns, "");
    EXPECT_EQ(s.ipaddr2, "");
    EXPECT_EQ(s.gateway, "10.0.0.1");
    EXPECT_EQ(s.SWAddress, "ctl.example");
    EXPECT_EQ(s.ntpServer, "ctl.example");
    EXPECT_EQ(s.master, 3);
    EXPECT_EQ(station_name(), "hall");
    // The refused DNS value leaves no resolver file at all.
    EXPECT_FALSE(exists(root + "/tmp/resolv.conf.auto"));
    EXPECT_TRUE(logs->contains("\"dns\" is not an IPv4 address"));
    EXPECT_TRUE(logs->contains("\"ipaddr2\" is not an IPv4 address"));
    // "master" 3 shows in the register writes and in the clock command, against the default's
    // writes and its "ntg 0 0".
    EXPECT_EQ(registerWrites(), (std::vector<std::string>{"105=10", "106=01", "105=01", "109=02", "10a=02"}));
    EXPECT_EQ(clock(), std::vector<std::string>{"ntg 1 2"});
}

TEST_F(ConfigTest, EveryConfiguredChannelsSubscriberKeepsItsServiceSettings)
{
    // 255 is configured for a module the slot does not hold, 5 is a
    // timeslot line: their subscribers' settings stay all the same.
    spill(conf, R"({"channels":{"254":{"type":"FS01","uri":"11@127.0.0.1"},"255":{"type":"FO01","uri":"12@h"},)"
                R"("5":{"type":"FXS","uri":"13@h"}},)"
                R"("dvo":{"11@127.0.0.1":{"cfu":"5"},"12@h":{"cfu":"6"},"13@h":{"blin":true},"99@h":{}}})");
    enter_standalone_mode();
    std::vector<std::string> seen = events();
    // There are five events: the device, port 254, and three subscriber events (code 29). Port
    // 255's FO01 object meets an FS01 slot and produces no event of its own.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[2], "-1 29 [11@127.0.0.1] {\"cfu\":\"5\",\"uri\":\"11@127.0.0.1\"}");
    EXPECT_EQ(seen[3], "-1 29 [12@h] {\"cfu\":\"6\",\"uri\":\"12@h\"}");
    EXPECT_EQ(seen[4], "-1 29 [13@h] {\"blin\":true,\"uri\":\"13@h\"}");
    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    // "99@h" belongs to no configured channel, so it is dropped from the stored "dvo". The other
    // three stay, including those of 255 and timeslot 5.
    EXPECT_EQ(globalConfig.find("dvo")->toString(),
              "{\"11@127.0.0.1\":{\"cfu\":\"5\"},\"12@h\":{\"cfu\":\"6\"},\"13@h\":{\"blin\":true}}");
}

TEST_F(ConfigTest, TlsFilesFromTheFileReplaceTheLiveOnesOnlyWhenTheyDiffer)
{
    spill(root + "/tmp/ssl/sslcert", "CERT");
    spill(root + "/tmp/ssl/sslkey", "OLDKEY");
    spill(conf, R"({"sslcert":"CERT","sslkey":"KEY","authorized_keys":"ssh-ed25519 AAAA"})");
    enter_standalone_mode();
    // The certificate was already the same, so it is left in place and no staging file remains.
    EXPECT_EQ(slurp(root + "/tmp/ssl/sslcert"), "CERT");
    EXPECT_FALSE(exists(root + "/tmp/ssl/sslcert.tmp"));
    EXPECT_EQ(slurp(root + "/tmp/ssl/sslkey"), "KEY");
    // The new key file must not be readable by others.
    EXPECT_EQ(std::filesystem::status(root + "/tmp/ssl/sslkey").permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
    EXPECT_EQ(slurp(root + "/tmp/ssl/authorized_keys"), "ssh-ed25519 AAAA");
    // One changed file causes a single restart.
    EXPECT_EQ(logs->count("--> restarting repro"), 1u);

    // the same contents again: nothing restarts
    logs->clear();
    standaloneMode = false;
    spill(conf, R"({"sslcert":"CERT","sslkey":"KEY"})");
    enter_standalone_mode();
    EXPECT_EQ(logs->count("--> restarting repro"), 0u);

    // no "sslcert" with a live one present counts as a change and keeps it
    standaloneMode = false;
    // A missing "sslcert" while a live certificate exists counts as a change and restarts, but the
    // live certificate stays.
    spill(conf, R"({"sslkey":"KEY"})");
    enter_standalone_mode();
    EXPECT_EQ(logs->count("--> restarting repro"), 1u);
    EXPECT_EQ(slurp(root + "/tmp/ssl/sslcert"), "CERT");
}

TEST_F(ConfigTest, ASavedConfigurationIsWhatTheNextStartReads)
{
    enter_standalone_mode();
    drain();
    {
        std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
        // The configuration is changed both directly under its lock and through
        // global_config_store, so the save must cover both paths.
        globalConfig["channels"]["254"]["uri"].setString("21@127.0.0.1");
        globalConfig["dhcp_server_addr"].setString("192.168.1.1");
    }
    global_config_store("ipaddr", "10.1.1.1");
    ASSERT_EQ(global_config_save(), 0);
    EXPECT_FALSE(exists(conf + ".tmp"));
    std::string saved;
    {
        std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
        saved = global_config_text(4);
    }
    // The file is exactly the four-space text of the configuration in memory.
    EXPECT_EQ(slurp(conf), saved);

    global_config_reset();
    device_settings_reset();
    standaloneMode = false;
    enter_standalone_mode();
    EXPECT_EQ(device_setting(&DeviceSettings::ipaddr), "10.1.1.1");
    std::vector<std::string> seen = events();
    ASSERT_GE(seen.size(), 2u);
    // The second event is port 254's, and it carries the URI that was saved.
    EXPECT_NE(seen[1].find("\"uri\":\"21@127.0.0.1\""), std::string::npos);
    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    EXPECT_EQ(global_config_text(4), saved);
}

TEST_F(ConfigTest, SipUsersKeepTheirOrderAndEveryMemberThroughChangesAndASave)
{
    // Besides the users the proxy takes: a name twice, entries without a
    // name or a password, other members and kinds, texts with escapes, a
    // name longer than 127 bytes.
    std::string users =
        R"([{"n":"b","p":"pb","gb":5,"ig":"g1"},{"p":"no name"},7,{"n":"a","p":"p\"a\\\n\t\r","x":[1,{"y":-2147483648}]},)"
        R"({"n":"b","p":"pb2"},"text",[],{},{"n":"c","p":5},{"n":"\u00e9@","p":"pe","gb":"late"},)"
        R"({"n":")" + std::string(200, 'l') + R"(","p":""}])";
    std::string text = R"({"aa":1,"userlist":)" + users + R"(,"zz":{"k":[true,false]}})";
    spill(conf, text);
    JsonValue expected;
    MemDataSource source(text.c_str());
    ASSERT_TRUE(expected.parse(source));
    JsonValue& list = *expected.find("userlist");

    enter_standalone_mode();
    // The whole file comes back unchanged with either indent, including members the code does not
    // use.
    EXPECT_EQ(global_config_text(4), expected.toString(4));
    EXPECT_EQ(global_config_text(0), expected.toString(0));
    JsonValue got;
    ASSERT_TRUE(sip_user_list_get(got));
    EXPECT_EQ(got.toString(), list.toString());
    std::string domain = ua_guess_local_ip(AF_INET);
    auto fed = [&](const char* what, const std::string& name, const char* rest) {
        return std::string(what) + " " + name + " " + domain + " " + rest;
    };
    // Only named users with a text password are fed to the store, in name order. For "b" the later
    // entry wins, an empty password is accepted, and "c", whose password is the number 5, is left
    // out.
    EXPECT_EQ(ua_user_store_recorded(), (std::vector<std::string>{fed("add", "a", "p\"a\\\n\t\r  0"),
                                                                  fed("add", "b", "pb2  0"),
                                                                  fed("add", std::string(200, 'l'), "  0"),
                                                                  fed("add", "\xc3\xa9@", "pe  0")}));

    JsonValue d;
    d["n"].setString("d");
    d["p"].setString("pd");
    sip_user_list_add(d);
    // list refers into expected, so updating it also changes what the saved file is compared with.
    list.items.push_back(d);
    sip_user_list_delete("b");
    JsonValue kept;
    kept.kind = JSON_ARRAY;
    // After a delete, the list holds only objects that have a text "n", minus "b". The nameless
    // entries and the other kinds go too.
    for (const JsonValue& user : list.items)
        if (const JsonValue* n = user.kind == JSON_HASH ? json_member(user, "n", JSON_STRING) : nullptr;
            n && n->text != "b")
            kept.items.push_back(user);
    list = kept;
    ASSERT_TRUE(sip_user_list_get(got));
    EXPECT_EQ(got.toString(), list.toString());
    std::vector<std::string> seen = ua_user_store_recorded();
    // The load made 4 records and each change makes 5 more, so the add ends at record 8 and the
    // erase is the second record of the delete's batch.
    ASSERT_EQ(seen.size(), 4u + 5u + 5u);
    EXPECT_EQ(seen[8], fed("add", "d", "pd  0"));
    EXPECT_EQ(seen[10], "erase b " + domain);

    ASSERT_EQ(global_config_save(), 0);
    EXPECT_EQ(slurp(conf), expected.toString(4));
    global_config_reset();
    // After a reset there is no user list until the next entry reads the file.
    EXPECT_FALSE(sip_user_list_get(got));
    standaloneMode = false;
    enter_standalone_mode();
    EXPECT_EQ(global_config_text(4), expected.toString(4));
}

TEST_F(ConfigTest, ASaveThatCannotBeWrittenLeavesTheOldFile)
{
    enter_standalone_mode();
    global_config_store("ipaddr", "10.1.1.1");
    // A directory already holds the staging name, so writing fails and the old file must stay
    // whole.
    std::filesystem::create_directories(conf + ".tmp");   // the staging name is taken
    EXPECT_EQ(global_config_save(), -1);
    EXPECT_EQ(slurp(conf), DEFAULT_CONFIG_TEXT);
}

// rename_if_differ over every combination of the two files.
TEST(RenameIfDiffer, ReplacesOnlyOnChangeAndTellsWhetherTheOldOneChanged)
{
    char dir[] = "/tmp/rename-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fresh = std::string(dir) + "/f.tmp", old = std::string(dir) + "/f";
    // A null text means the file is absent before the call, or afterwards for oldAfter.
    const char* MISSING = nullptr;
    std::string big(100001, 'x');
    struct Case {
        const char* fresh;
        const char* old;
        bool result;
        const char* oldAfter;   // null: missing
        bool freshStays;
    };
    // In every case the fresh file is gone afterwards. An empty fresh file acts like a missing one
    // and leaves the old file as it was.
    const Case cases[] = {
        {MISSING, MISSING, false, MISSING, false},
        {MISSING, "", false, "", false},
        {MISSING, "A", true, "A", false},
        {"", MISSING, false, MISSING, false},
        {"", "A", true, "A", false},
        {"B", MISSING, true, "B", false},
        {"B", "A", true, "B", false},
        {"BB", "A", true, "BB", false},
        {"A", "A", false, "A", false},
        {big.c_str(), big.c_str(), true, big.c_str(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fresh ? c.fresh : "-").substr(0, 8) + " / " +
                     std::string(c.old ? c.old : "-").substr(0, 8));
        // Both files are removed before each case, so no case sees the files an earlier case left.
        std::filesystem::remove(fresh);
        std::filesystem::remove(old);
        if (c.fresh)
            spill(fresh, c.fresh);
        if (c.old)
            spill(old, c.old);
        EXPECT_EQ(rename_if_differ(fresh, old), c.result);
        EXPECT_EQ(exists(old), c.oldAfter != nullptr);
        if (c.oldAfter) {
            EXPECT_EQ(slurp(old), c.oldAfter);
        }
        EXPECT_EQ(exists(fresh), c.freshStays);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
