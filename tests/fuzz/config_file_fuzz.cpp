// Arbitrary bytes as the configuration file of a standalone board (one the
// board wrote during a power cut, or one edited by hand), read at standalone
// entry and applied: device settings, files, the events posted to the
// channels, the board's registers, the user directory.
// Oracle: saved again (the text the web API's "saveall" writes, without its
// sync() of every file system) and read again, the configuration is the same
// and is applied the same way.
//
// In a network namespace of its own with only lo up: the settings reach the
// interfaces.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "board/var_store.h"
#include "fuzz_board.h"
#include "fuzz_netns.h"
#include "mgmt/config_file.h"
#include "mgmt/device_settings.h"
#include "mgmt/global_config.h"
#include "mgmt/network_settings.h"
#include "mgmt/poller.h"
#include "mgmt/standalone.h"
#include "ua/user_directory.h"

namespace {

std::string file_text(const std::string& path)
{
    std::ifstream in(platform_path(path), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Everything a reading of the file did.
std::string applied()
{
    std::string s;
    {
        std::lock_guard<std::recursive_mutex> g(globalConfigMutex);
        s += "config " + global_config_text(0) + "\n";
    }
    DeviceSettings d = device_settings();
    for (const std::string* f : {&d.ipaddr, &d.netmask, &d.ipaddr2, &d.netmask2, &d.gateway, &d.dns, &d.SWAddress,
                                 &d.ntpServer, &d.ntpOverride})
        s += "setting " + *f + "\n";
    s += "master " + std::to_string(d.master) + "\nstation " + station_name() + "\n";
    for (const auto& e : fuzz::drain_events())
        s += "event " + e + "\n";
    for (const auto& b : fuzz::RecordingBoard::get().take())
        s += b + "\n";
    for (const auto& u : ua_user_store_recorded())
        s += "user " + u + "\n";
    for (const char* f : {"/tmp/resolv.conf.auto", "/tmp/ssl/sslcert", "/tmp/ssl/sslkey", "/tmp/ssl/cafile",
                          "/tmp/ssl/authorized_keys", "/etc/config/dhcp"})
        s += std::string("file ") + f + " " + file_text(f) + "\n";
    return s;
}

// The board as it was before the file was read, with the file in place.
void fresh(const std::string& file)
{
    fuzz::clear_root();
    std::filesystem::create_directories(platform_path("/etc"));
    std::ofstream(platform_path(CONFIG_FILE), std::ios::binary) << file;
    standaloneMode.store(false);
    global_config_reset();
    device_settings_reset();
    set_station_name("");
    network_settings_reset();
    ua_user_directory_reset();
    fuzz::drain_events();
    fuzz::RecordingBoard::get().take();
    fuzz::reap_children();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_netns("config_file_fuzz");
    fuzz::scratch_root("config-file-fuzz");
    fuzz::RecordingBoard::install();
    fuzz::make_event_queue();
    poller_set_sleep([](int) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fresh(std::string(reinterpret_cast<const char*>(data), size));
    enter_standalone_mode();
    std::string first = applied();
    bool loaded;
    {
        std::lock_guard<std::recursive_mutex> g(globalConfigMutex);
        loaded = globalConfig.kind == JSON_HASH;
    }
    if (!loaded)
        return 0;  // refused as a whole: nothing to save
    std::string saved;
    {
        std::lock_guard<std::recursive_mutex> g(globalConfigMutex);
        saved = global_config_text(4);
    }

    fresh(saved);
    enter_standalone_mode();
    std::string second = applied();
    fuzz::check(first == second, "the saved configuration reads back otherwise",
                "first:\n" + first + "\nsecond:\n" + second);
    return 0;
}
