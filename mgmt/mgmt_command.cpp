/*
 * Carries out JSON commands given as a variable's text. The text must parse to an object; any file
 * chunk in it is stored first, and then "cmd" picks one action. TLS and SSH key files arrive in
 * chunks written to "<name>.tmp" under TLS_DIR. Each accepted chunk clears tlsApplied, and
 * "sslapply" installs the files, publishes a value and sets it again. Address commands update the
 * device settings and, where needed, globalConfig under globalConfigMutex before applying the
 * network settings.
 */
#include "mgmt/mgmt_command.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include "board/var_store.h"
#include "core/channel_event.h"
#include "core/log.h"
#include "mgmt/config_file.h"
#include "mgmt/device_settings.h"
#include "mgmt/global_config.h"
#include "mgmt/network_settings.h"
#include "mgmt/standalone.h"
#include "platform/paths.h"
#include "platform/wall_clock.h"
#include "proxy/proxy_tables.h"
#include "ua/user_directory.h"

// False from an accepted chunk until ssl_apply runs, and true at start so an "sslapply" without
// chunks does nothing. Atomic because the shown code reads and writes it without a lock.
std::atomic<bool> tlsApplied{true};

namespace {

// The only names a chunk may carry; any other is refused before it can become a path under
// TLS_DIR.
const char* const KEY_FILES[] = {"sslcert", "sslkey", "cafile", "ssh_keys"};

bool known_key_file(const std::string& name)
{
    for (const char* f : KEY_FILES)
        if (name == f)
            return true;
    return false;
}

// Chunks come in order; one at offset 0 starts the file again.
void write_chunk(const std::string& name, long long off, const std::string& data)
{
    std::string path = platform_path(std::string(TLS_DIR) + name + ".tmp");
    // 64 bits: a large offset must not wrap below the limit
    if (off < 0 || off + static_cast<long long>(data.size()) > KEY_FILE_LIMIT) {
        LOG(LOGF_SYSTEM, 6, "%s: size limit reached", path.c_str());
        return;
    }
    if (make_tls_dir() < 0)
        return;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        LOG(LOGF_SYSTEM, 6, "Error opening %s: %s", path.c_str(), strerror(errno));
        return;
    }
    int pos = static_cast<int>(off);
    // Failures are logged and the chunk is lost. The file keeps its earlier contents, or is cut at
    // off if a later step failed.
    if (ftruncate(fd, off) < 0) {
        LOG(LOGF_SYSTEM, 6, "Error truncate %s at pos %d: %s", path.c_str(), pos, strerror(errno));
    } else if (off_t at = lseek(fd, off, SEEK_SET); at < 0) {
        LOG(LOGF_SYSTEM, 6, "Error lseek %s to pos %d: %s", path.c_str(), pos, strerror(errno));
    } else if (at != off) {
        LOG(LOGF_SYSTEM, 6, "invalid lseek %s result: pos %d (expected %d)", path.c_str(), int(at), pos);
    } else if (ssize_t n = write(fd, data.data(), data.size()); n < 0) {
        LOG(LOGF_SYSTEM, 6, "Error write %s: %s", path.c_str(), strerror(errno));
    } else if (size_t(n) != data.size()) {
        LOG(LOGF_SYSTEM, 6, "invalid write %s result: written %d bytes (expected %d)", path.c_str(), int(n),
            int(data.size()));
    }
    close(fd);
}

// Any command may carry a chunk, whatever its cmd. "file", "off" and "data" must all be present
// with the right kinds, and tlsApplied is cleared even if the write then fails.
void file_chunk(const JsonValue& command)
{
    const JsonValue* file = json_member(command, "file", JSON_STRING);
    if (!file)
        return;
    if (!known_key_file(file->text)) {
        LOG(LOGF_SYSTEM, 6, "skipping reception of unknown file '%s'", log_safe_text(file->text).c_str());
        return;
    }
    const JsonValue* off = json_member(command, "off", JSON_INTEGER);
    const JsonValue* data = json_member(command, "data", JSON_STRING);
    if (!off || !data)
        return;
    tlsApplied.store(false);
    write_chunk(file->text, off->integer, data->text);
}

// A present address member into field, when it is an address and differs.
// True when the field changed.
bool take_address(const JsonValue& command, const char* name, std::string DeviceSettings::*field)
{
    const JsonValue* v = json_member(command, name, JSON_STRING);
    if (!v)
        return false;
    if (!ipv4_setting_valid(v->text)) {
        LOG(LOGF_SYSTEM, 4, "command: \"%s\" is not an IPv4 address (%s)", name, log_safe_text(v->text).c_str());
        return false;
    }
    // An unchanged value reports no change, so global_settings applies the network settings only
    // when an address actually moved.
    if (device_setting(field) == v->text)
        return false;
    set_device_setting(field, v->text);
    // apply_network_settings reads eth2 back from the configuration in
    // standalone mode: it must hold the new value too
    if (standaloneMode.load()) {
        std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
        globalConfig[name].setString(v->text);
    }
    return true;
}

// A valid, nonempty "dhcp_server" is stored as dhcp_server_addr, and an absent or empty one
// removes that key. An invalid one leaves the stored value untouched.
void global_settings(const JsonValue& command)
{
    bool changed = take_address(command, "ipaddr2", &DeviceSettings::ipaddr2);
    changed |= take_address(command, "netmask2", &DeviceSettings::netmask2);
    const JsonValue* server = json_member(command, "dhcp_server", JSON_STRING);
    if (server && !ipv4_setting_valid(server->text)) {
        LOG(LOGF_SYSTEM, 4, "command: \"dhcp_server\" is not an IPv4 address (%s)",
            log_safe_text(server->text).c_str());
    } else {
        std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
        const JsonValue* stored = json_member(globalConfig, "dhcp_server_addr", JSON_STRING);
        if (server && !server->text.empty()) {
            if (!stored || stored->text != server->text) {
                globalConfig["dhcp_server_addr"].setString(server->text);
                changed = true;
            }
        } else if (globalConfig.find("dhcp_server_addr")) {
            globalConfig.members.erase("dhcp_server_addr");
            changed = true;
        }
    }
    if (changed)
        apply_network_settings();
    // Posted whether or not anything changed, so the channels see every globalconf command whole.
    postChannelEvent(new JsonEvent_t(-1, EV_CHANNEL_SETTINGS, command));
}

// Acts only after a chunk has arrived. rename_if_differ then renames the ssh_keys staging file
// over authorized_keys, or removes it when it is empty or unchanged.
void ssl_apply()
{
    if (tlsApplied.load())
        return;
    apply_tls_files();
    tlsApplied.store(true);
    poller_publish_var(".2.0", MyVarValue(MyVarValue::INT32, 29));
    rename_if_differ(platform_path(std::string(TLS_DIR) + "ssh_keys.tmp"),
                     platform_path(std::string(TLS_DIR) + "authorized_keys"));
}

void user_list(const JsonValue& command)
{
    const JsonValue* list = json_member(command, "list", JSON_ARRAY);
    if (!list)
        return;
    const JsonValue* clear = json_member(command, "clear", JSON_BOOL);
    // An "end" member of any kind marks the last part of the list, while "clear" counts only as a
    // true boolean.
    ua_update_user_directory(*list, clear && clear->boolean, command.find("end") != nullptr);
}

void set_time(const JsonValue& command)
{
    const JsonValue* t = json_member(command, "time", JSON_INTEGER);
    if (!t)
        return;
    timeval tv{};
    // The integer is taken as whole seconds, with zero microseconds.
    tv.tv_sec = t->integer;
    if (platform_set_wall_clock(&tv) < 0)
        LOG(LOGF_SYSTEM, 6, "error settimg current time: %s", strerror(errno));
}

// Unlike take_address, each valid value is stored even when unchanged, and apply_network_settings
// runs even when no member was valid.
void eth2(const JsonValue& command)
{
    for (auto [name, field] : {std::pair{"ipaddr2", &DeviceSettings::ipaddr2},
                               std::pair{"netmask2", &DeviceSettings::netmask2}}) {
        const JsonValue* v = json_member(command, name, JSON_STRING);
        if (!v)
            continue;
        if (!ipv4_setting_valid(v->text)) {
            LOG(LOGF_SYSTEM, 4, "command: \"%s\" is not an IPv4 address (%s)", name, log_safe_text(v->text).c_str());
            continue;
        }
        {
            std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
            globalConfig[name].setString(v->text);
        }
        // in a chassis nothing reads eth2 back from the configuration
        set_device_setting(field, v->text);
    }
    apply_network_settings();
}

}  // namespace

void mgmt_command(const std::string& id, const std::string& text)
{
    JsonValue command;
    MemDataSource source(text.c_str());
    // Anything but a JSON object is refused before any chunk is written.
    if (!command.parse(source) || command.kind != JSON_HASH) {
        LOG(LOGF_SYSTEM, 4, "set %s: JSON parse error", id.c_str());
        return;
    }
    // Chunks are handled before cmd is read, so a command may carry a chunk and an action
    // together, or a chunk alone.
    file_chunk(command);
    const JsonValue* cmd = json_member(command, "cmd", JSON_STRING);
    if (!cmd)
        return;
    const std::string& name = cmd->text;
    LOG(LOGF_SYSTEM, 6, "===> command %s received", log_safe_text(name).c_str());
    if (name == "globalconf") {
        global_settings(command);
    } else if (name == "sslapply") {
        ssl_apply();
    } else if (name == "userlist") {
        user_list(command);
    } else if (name == "ctime") {
        set_time(command);
    } else if (name == "eth2") {
        eth2(command);
    } else if (name == "callgroups" || name == "routes" || name == "registrations") {
        repro_proxy_chunk(command);
    }
}
