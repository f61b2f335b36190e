/*
 * Validates and applies three management writes: the syslog priority and type, eth0's IPv6 mode,
 * and its static IPv6 address. Syslog text is split into a priority and a type; the daemon's log
 * level is set, the logging options in /etc/config/system are rewritten, and syslogd is restarted
 * through the shell only when the type differs from the one the poller recorded. The IPv6 handlers
 * keep the mode in DeviceSettings and act on /proc, the media processor and eth0's addresses.
 */
#include "mgmt/system_settings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/if_inet6.h"
#include "core/log.h"
#include "core/netif.h"
#include "mgmt/config_file.h"
#include "mgmt/device_settings.h"
#include "mgmt/poller.h"
#include "msp/comcerto_device.h"
#include "platform/command.h"
#include "platform/paths.h"

namespace {

// A whole number in text (decimal, "0x" hexadecimal or "0" octal with base 0).
bool whole_number(const std::string& text, int base, long* out)
{
    // Empty text is refused. strtol skips leading spaces but any trailing character is refused:
    // with base 0, "0x1F" gives 31 and " 5" gives 5, but "5 " fails.
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, base);
    // Values beyond the 32-bit int range are refused, even where long is wider.
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = v;
    return true;
}

// The log type goes into the logger's configuration file as a word.
bool log_type_valid(const std::string& t)
{
    // Only 1 to 32 letters, digits, '_' or '-' pass, so the type is written into the "option
    // log_type" line as one word, with no space or newline that could add other options.
    if (t.empty() || t.size() > 32)
        return false;
    for (char c : t)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            return false;
    return true;
}

void rewrite_system_config(const std::string& type, long priority)
{
    std::string path = platform_path("/etc/config/system");
    std::string kept;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        bool ours = false;
        // A line is dropped if it contains any of the four keys anywhere, not just as an option
        // name.
        for (const char* key : {"log_type", "log_file", "log_size", "log_prio"})
            ours |= line.find(key) != std::string::npos;
        if (!ours)
            kept += line + "\n";
    }
    // The four options are appended at the end. If the file cannot be read, the rewritten file
    // holds only these lines.
    kept += "        option log_type " + type + "\n";
    kept += "        option log_file /www/messages\n";
    kept += "        option log_size 10240\n";
    kept += "        option log_prio " + std::to_string(priority) + "\n";
    write_file_atomically(path, kept, 0644, 6);
}

void restart_syslogd(const std::string& type)
{
    // "file" logs to /www/messages; any other type gets the in-memory log.
    const char* line = type == "file" ? "killall syslogd; syslogd -s 10240 -O /www/messages -b 10 -S"
                                      : "killall syslogd; syslogd -C1024";
    // resolved like every helper: the root's shell on the simulated board
    run_program("/bin/sh", {"sh", "-c", line},
                [](int error) { LOG(LOGF_SYSTEM, 3, "cannot fork: %s", strerror(error)); });
}

}  // namespace

bool write_syslog_settings(const std::string& id, const std::string& text)
{
    // Text equal to the current spec changes nothing and succeeds.
    if (text == poller_syslog_spec())
        return true;
    std::string first = text.substr(0, text.find(','));
    // "3,file" gives type "file", "3,file,x" also "file", and "3" alone gives "circular".
    std::string type = text.find(',') == std::string::npos ? "circular" : text.substr(text.find(',') + 1);
    type = type.substr(0, type.find(','));
    long priority = 5;
    // Empty text keeps priority 5 and type "circular". Otherwise the part before the first comma
    // must be a whole number in any base, so "0x3,file" gives priority 3.
    if (!text.empty() && !whole_number(first, 0, &priority)) {
        LOG(LOGF_SYSTEM, 4, "set %s: invalid log priority (%s)", id.c_str(), log_safe_text(text).c_str());
        return false;
    }
    if (!log_type_valid(type)) {
        LOG(LOGF_SYSTEM, 4, "set %s: invalid log type (%s)", id.c_str(), log_safe_text(text).c_str());
        return false;
    }
    std::string oldType = poller_syslog_type();
    // The text is recorded with the old type first; after a restart it is recorded again with the
    // new one.
    poller_set_syslog(text, oldType);
    // A priority outside 0..7 is still written to the system configuration, but the daemon's log
    // level keeps its value.
    if (priority >= 0 && priority <= 7)
        log_level = static_cast<int>(priority);
    rewrite_system_config(type, priority);
    if (type != oldType) {
        restart_syslogd(type);
        poller_set_syslog(text, type);
    }
    return true;
}

bool write_ipv6_mode(const std::string& id, const std::string& text)
{
    long m = 0;
    // Decimal only. Any number in the int32 range is stored; only 0 and 2 have steps of their own
    // below.
    if (!whole_number(text, 10, &m)) {
        LOG(LOGF_SYSTEM, 3, "set %s: invalid IPv6 mode (%s)", id.c_str(), log_safe_text(text).c_str());
        return false;
    }
    int old = device_setting(&DeviceSettings::ipv6Mode);
    if (m == old)
        return true;
    // Leaving mode 2 restores eth0's link-local address; a failure is logged and the change goes
    // on.
    if (old == 2 && poller_restore_link_local() < 0)
        LOG(LOGF_SYSTEM, 3, "cannot set link-local address on eth0: %s", strerror(errno));
    set_device_setting(&DeviceSettings::ipv6Mode, static_cast<int>(m));
    const char* proc = "/proc/sys/net/ipv6/conf/eth0/accept_ra_pinfo";
    FILE* f = fopen(platform_path(proc).c_str(), "we");
    if (!f) {
        LOG(LOGF_SYSTEM, 3, "cannot open %s: %s", proc, strerror(errno));
        // The mode is already stored, so the write still counts as done.
        return true;
    }
    // Only mode 0 takes prefix information from router advertisements.
    fputs(m == 0 ? "1\n" : "0\n", f);
    fclose(f);
    if (m != 2)
        return true;
    const uint8_t none[16] = {};
    // Mode 2 clears the media processor's IPv6 address, passing an all-zero address with length
    // -1, then drops eth0's IPv6 addresses.
    comcerto_set_ip6(none, -1);
    if (flush_ipv6_addrs("eth0", true) < 0)
        LOG(LOGF_SYSTEM, 3, "cannot drop IPv6 address on eth0: %s", strerror(errno));
    return true;
}

void write_ipv6_address(const std::string& id, const std::string& text)
{
    // In any mode but 1 the text is ignored without a log entry.
    if (device_setting(&DeviceSettings::ipv6Mode) != 1)
        return;
    size_t slash = text.find('/');
    std::string address = text.substr(0, slash);
    long prefix = 128;
    in6_addr a{};
    // "2001:db8::1/64" gives prefix 64, and no slash gives 128. A prefix that is not a decimal
    // number in 0..128 refuses the whole text.
    if (inet_pton(AF_INET6, address.c_str(), &a) != 1 ||
        (slash != std::string::npos && (!whole_number(text.substr(slash + 1), 10, &prefix) || prefix < 0 ||
                                        prefix > 128))) {
        LOG(LOGF_SYSTEM, 3, "invalid IPv6 address received: %s", log_safe_text(text).c_str());
        return;
    }
    if (flush_ipv6_addrs("eth0", false) < 0)
        LOG(LOGF_SYSTEM, 3, "cannot drop IPv6 address on eth0: %s", strerror(errno));
    // The address is still set when dropping the old ones failed.
    if (set_if_addr6("eth0", &a, static_cast<int>(prefix)) < 0)
        LOG(LOGF_SYSTEM, 3, "cannot set address %s on eth0: %s", text.c_str(), strerror(errno));
}
