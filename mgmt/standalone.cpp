/*
 * Loads the board's JSON configuration file and applies it when the board enters standalone mode.
 * enter_standalone_mode first writes a default file if none exists, then parses the file under
 * globalConfigMutex. Only an object replaces globalConfig; apply_config then hands each part to
 * its owner: device address settings, channel events, the FPGA, TLS and SSH key files, network
 * settings, the module ports, the SIP user list and the per-subscriber service settings. TLS files
 * are written as ".tmp" staging copies and only become live through apply_tls_files, which
 * restarts repro once if any file changed.
 */
#include "mgmt/standalone.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <malloc.h>
#include <set>
#include <sys/stat.h>

#include "board/fpga.h"
#include "board/module.h"
#include "board/var_store.h"
#include "core/channel_event.h"
#include "core/log.h"
#include "mgmt/config_file.h"
#include "mgmt/device_settings.h"
#include "mgmt/global_config.h"
#include "mgmt/network_settings.h"
#include "mgmt/sip_user_list.h"
#include "mgmt/var_write.h"
#include "modules/module_drivers.h"
#include "platform/paths.h"
#include "proxy/repro_api.h"

namespace {

// Used for every staged TLS file, while the default configuration and authorized_keys are written
// 0644.
constexpr mode_t STAGING_MODE = 0640;   // a private key passes through

// Writes the default file when there is none.
void write_default_when_missing(const std::string& path)
{
    struct stat st{};
    // Only a definite ENOENT writes the default; a file that exists, or a stat failing for any
    // other reason (for example EACCES), leaves the path alone.
    if (stat(path.c_str(), &st) == 0 || errno != ENOENT)
        return;
    LOG(LOGF_SYSTEM, 3, "config file %s does not exist", CONFIG_FILE);
    LOG(LOGF_SYSTEM, 3, "creating default config file");
    write_file_atomically(path, DEFAULT_CONFIG_TEXT, 0644);
}

// Copies each address key found as a string into DeviceSettings, in the table's order; keys that
// are missing or not strings are skipped.
void apply_addresses(const JsonValue& config)
{
    struct Key {
        const char* name;
        // Member pointer naming the DeviceSettings string this key fills, so one loop serves every
        // key.
        std::string DeviceSettings::*field;
    };
    static const Key keys[] = {
        {"ipaddr", &DeviceSettings::ipaddr},   {"ntp", &DeviceSettings::SWAddress},
        {"netmask", &DeviceSettings::netmask}, {"ipaddr2", &DeviceSettings::ipaddr2},
        {"netmask2", &DeviceSettings::netmask2}, {"gateway", &DeviceSettings::gateway},
        {"dns", &DeviceSettings::dns},
    };
    for (const Key& k : keys) {
        const JsonValue* v = json_member(config, k.name, JSON_STRING);
        if (!v)
            continue;
        // The "ntp" entry is recognised by its member pointer: its text goes into both SWAddress
        // and ntpServer as given, without the IPv4 check below.
        if (k.field == &DeviceSettings::SWAddress) {
            set_device_setting(&DeviceSettings::SWAddress, v->text);
            set_device_setting(&DeviceSettings::ntpServer, v->text);
            continue;
        }
        // they reach files and commands: nothing but an address goes there
        if (!ipv4_setting_valid(v->text)) {
            LOG(LOGF_SYSTEM, 3, "%s: \"%s\" is not an IPv4 address: ignored", CONFIG_FILE, k.name);
            continue;
        }
        set_device_setting(k.field, v->text);
        // Only a non-empty dns value also rewrites the resolver file.
        if (k.field == &DeviceSettings::dns && !v->text.empty())
            write_resolver_file(v->text);
    }
    // The station name is stored as given.
    if (const JsonValue* v = json_member(config, "stName", JSON_STRING))
        set_station_name(v->text);
}

// Writes each TLS_FILES entry present in the configuration to "<TLS_DIR><name>.tmp"; the live
// files stay as they are until apply_tls_files. The directory is made only once some entry is
// present, and if that fails the remaining entries are not written.
void write_tls_staging(const JsonValue& config)
{
    for (const char* name : TLS_FILES) {
        const JsonValue* v = json_member(config, name, JSON_STRING);
        if (!v)
            continue;
        if (make_tls_dir() < 0)
            return;
        std::string staging = platform_path(std::string(TLS_DIR) + name + ".tmp");
        write_file_atomically(staging, v->text, STAGING_MODE);
    }
}

// Unlike the TLS files, authorized_keys is written straight to its live path, with no staging
// copy.
void apply_authorized_keys(const JsonValue& config)
{
    const JsonValue* v = json_member(config, "authorized_keys", JSON_STRING);
    if (!v || make_tls_dir() < 0)
        return;
    write_file_atomically(platform_path(std::string(TLS_DIR) + "authorized_keys"), v->text, 0644);
}

// The module ports 254 and 255.
void apply_module_ports(const JsonValue& config)
{
    // Ports 254 and 255 map to module slots 0 and 1. A slot whose type has no port name is
    // skipped, and so is any further setup for it.
    const JsonValue* channels = json_member(config, "channels", JSON_HASH);
    for (int t = 254; t <= 255; t++) {
        int slot = t - 254;
        int type = moduleSlotTypes[slot].load();
        const char* name = module_port_type(type);
        if (!name)
            continue;
        // Creates the slot's driver or, if one exists, restarts it.
        module_driver_for(slot, type, true);

        std::string typeName = name;
        const JsonValue* port = channels ? json_member(*channels, std::to_string(t).c_str(), JSON_HASH) : nullptr;
        const JsonValue* configured = port ? json_member(*port, "type", JSON_STRING) : nullptr;
        JsonValue settings;
        // An EM01 module's port is named "RTP", but a configured "EM" is kept as well: the
        // configured hash is posted for "EM" or "RTP", and any other configured type gives just
        // {"type":"RTP"}.
        if (configured && type == MODULE_EM01 && configured->text == "EM")
            typeName = "EM";
        // A configured type that matches the module's passes the whole port hash; otherwise the
        // port gets only its type, and settings written for a different module are not passed on.
        if (configured && configured->text == typeName) {
            settings = *port;
        } else {
            settings["type"].setString(typeName);
        }
        postEvent(t, new JsonEvent_t(t, EV_CHANNEL_SETTINGS, std::move(settings)));
    }
}

// The "uri" of every channel of the configuration.
std::set<std::string> configured_uris(const JsonValue& config)
{
    // Channels without a string "uri" add nothing, and equal URIs count once.
    std::set<std::string> uris;
    const JsonValue* channels = json_member(config, "channels", JSON_HASH);
    if (!channels)
        return uris;
    for (const auto& [number, channel] : channels->members)
        if (const JsonValue* uri = json_member(channel, "uri", JSON_STRING))
            uris.insert(uri->text);
    return uris;
}

// Service settings of subscribers that are no configured channel's are
// dropped from the configuration; the others go to their subscribers,
// whatever kind of channel they are (a timeslot line's too, though only
// the module ports are set up here).
void apply_dvo(JsonValue& config)
{
    std::set<std::string> uris = configured_uris(config);
    JsonValue* dvo = config.find("dvo");
    if (!dvo || dvo->kind != JSON_HASH)
        return;
    // Erases in the configuration itself; apply_config passes globalConfig, so the dropped entries
    // are gone from the stored configuration too.
    dvo->members.erase_if([&](const auto& m) { return !uris.count(m.first); });
    for (const auto& [name, value] : dvo->members) {
        JsonValue settings = value;
        // The member name is the subscriber's URI and overwrites any "uri" the value holds.
        settings["uri"].setString(name);
        postChannelEvent(new DVOEvent_t(name, std::move(settings)));
    }
}

// globalConfigMutex is held.
void apply_config(JsonValue& config)
{
    // sip_user_list_apply reads globalConfig, so it runs after the caller has stored the parsed
    // file there; apply_tls_files runs after write_tls_staging so that it sees this file's staging
    // copies.
    apply_addresses(config);
    if (const JsonValue* global = json_member(config, "globalconf", JSON_HASH))
        postChannelEvent(new JsonEvent_t(-1, EV_CHANNEL_SETTINGS, *global));
    // TDM0 is set to mode 1 on every load, whatever the file holds.
    fpga_write_reg(FPGA_TDM0_MODE, 1);
    if (const JsonValue* master = json_member(config, "master", JSON_INTEGER))
        write_master(master->integer, true);
    write_tls_staging(config);
    apply_tls_files();
    apply_authorized_keys(config);
    apply_network_settings();
    apply_module_ports(config);
    sip_user_list_apply();
    apply_dvo(config);
}

}  // namespace

// Maps a module type to the port type name used in channel settings; nullptr for any other type,
// which apply_module_ports skips.
const char* module_port_type(int moduleType)
{
    switch (moduleType) {
    case MODULE_R485: return "R485";
    case MODULE_R232: return "R232";
    case MODULE_R422: return "R422";
    case MODULE_FO01: return "FO01";
    case MODULE_FS01: return "FS01";
    case MODULE_EM01: return "RTP";
    default: return nullptr;
    }
}

// With restart false, an existing driver is left as it is.
void module_driver_for(int slot, int moduleType, bool restart)
{
    if (Module* driver = moduleTable[slot].load()) {
        if (restart)
            driver->restart();
        return;
    }
    // web writes race the poller here: the first driver stored stays
    Module* fresh = create_module_driver(slot, moduleType);
    Module* none = nullptr;
    // Of two drivers created at once, only the one stored first stays; the loser is deleted, and a
    // null from create_module_driver leaves the slot empty.
    if (fresh && !moduleTable[slot].compare_exchange_strong(none, fresh))
        delete fresh;
}

// An existing directory is no error, since create_directories then reports no error code; -1 only
// when the path cannot be made.
int make_tls_dir()
{
    std::error_code ec;
    std::filesystem::create_directories(platform_path("/tmp/ssl"), ec);
    if (ec) {
        LOG(LOGF_SYSTEM, 3, "cannot create /tmp/ssl: %s", ec.message().c_str());
        return -1;
    }
    return 0;
}

bool apply_tls_files()
{
    bool changed = false;
    for (const char* name : TLS_FILES) {
        std::string live = platform_path(std::string(TLS_DIR) + name);
        // Each staging copy replaces its live file only when the two differ; changed records
        // whether any did.
        changed |= rename_if_differ(live + ".tmp", live);
    }
    if (changed) {
        LOG(LOGF_SYSTEM, 6, "--> restarting repro");
        // repro is restarted once, however many files changed.
        repro_restart();
    }
    return changed;
}

void enter_standalone_mode()
{
    LOG(LOGF_BOARD, 6, "switching to standalone mode");
    // The FPGA mode follows the stored master setting, which apply_config may change afterwards
    // through write_master.
    fpga_write_reg(FPGA_MODE, device_setting(&DeviceSettings::master) > 0 ? 0x11 : 0x10);
    standaloneMode.store(true, std::memory_order_release);

    std::string path = platform_path(CONFIG_FILE);
    write_default_when_missing(path);
    FILE* f = fopen(path.c_str(), "re");
    if (!f) {
        int err = errno;
        LOG(LOGF_SYSTEM, 3, "cannot open %s: %s", CONFIG_FILE, strerror(err));
        // A file that is still missing (the default could not be written) leaves the configuration
        // state alone; any other open error marks it unread.
        if (err != ENOENT)
            global_config_mark_unread();
        return;
    }
    // The lock is held from the parse through apply_config, so no other thread sees globalConfig
    // half-applied.
    std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
    JsonValue config;
    FileDataSource source(f);
    bool parsed = config.parse(source);
    fclose(f);
    // a file that is no object has no settings either: the same as unreadable
    if (!parsed || config.kind != JSON_HASH) {
        LOG(LOGF_SYSTEM, 3, "%s: parse error", CONFIG_FILE);
        global_config_mark_unread();
        return;
    }
    // globalConfig is replaced only after a successful parse of an object; on failure the previous
    // configuration stays.
    globalConfig = std::move(config);
    apply_config(globalConfig);
    // Reading a configuration of thousands of users leaves a megabyte or two
    // of scratch memory free in this thread's heap, where nothing comes to
    // reuse it: it goes back to the system.
    malloc_trim(0);
}
