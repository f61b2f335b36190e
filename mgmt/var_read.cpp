/*
 * Read handlers that turn one variable row into a MyVarValue. Network values prefer the configured
 * DeviceSettings strings and fall back to what eth0, the routing table or resolv.conf.auto
 * currently report. PoE values are read from the controller over I2C, and the channel columns are
 * built as compact JSON while channel_table_mutex is held. Per-channel rows use the VarRef
 * instance, counted from 1, so instance n is channel_table[n - 1] or bit n - 1.
 */
#include "mgmt/var_read.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/var_store.h"
#include "channel/comcerto_channel.h"
#include "channel/sip_channel.h"
#include "core/channel_table.h"
#include "core/i2c_util.h"
#include "core/log.h"
#include "core/netif.h"
#include "core/rtnetlink.h"
#include "core/watchdog.h"
#include "mgmt/device_settings.h"
#include "mgmt/pinger.h"
#include "mgmt/poller.h"
#include "msp/comcerto_device.h"
#include "platform/paths.h"

namespace {

constexpr int BOARD_TYPE = 293;
constexpr const char* BOARD_NAME = "ZR-40";

MyVarValue int8(int64_t v) { return MyVarValue(MyVarValue::INT8, v); }
MyVarValue text(std::string s) { return MyVarValue(std::move(s)); }

std::string ipv4_text(const in_addr& a)
{
    char buf[INET_ADDRSTRLEN];
    // "" when the address cannot be formatted.
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

// get fills the address and returns 0 on success, as get_if_addr and get_if_netmask do; ""
// otherwise.
std::string eth0_value(int (*get)(const char*, in_addr*))
{
    in_addr a{};
    return get("eth0", &a) == 0 ? ipv4_text(a) : "";
}

// A PoE controller register in decimal; "" when it cannot be read (the
// controller's -1 would read as a value).
std::string poe_register(int reg)
{
    uint8_t b = 0;
    bool opened = false;
    // Failures are logged only when the controller was opened, so an absent controller gives ""
    // silently.
    if (i2c_read_register(POE_CONTROLLER, reg, &b, 1, &opened) < 0) {
        if (opened)
            LOG(LOGF_SYSTEM, 3, "i2c_read(0x%02x): %s", reg, strerror(errno));
        return "";
    }
    return std::to_string(b);
}

// Column 1 (settings), 2 (short configuration), 3 (status) or 5
// (statistics) of the instance's channel as compact JSON; "{}" for an empty
// timeslot and for a channel that is no media-processor channel.
MyVarValue channel_column(const VarRef& at, int column)
{
    JsonValue out;
    // Set explicitly so that an empty result serializes as "{}" rather than as an empty value.
    out.kind = JSON_HASH;
    // The channel is used only while the table lock is held, so it cannot be removed in the middle
    // of the read.
    MutexLock lock(channel_table_mutex);
    auto* c = dynamic_cast<ComcertoChannel*>(channel_table[at.instance - 1]);
    if (!c)
        return text(out.toString());
    switch (column) {
    case 1:
        c->getSettings(out);
        break;
    case 2:
        // A channel without a type name reports "".
        out["type"] = json_string(c->getTypeName() ? c->getTypeName() : "");
        out["pcmCode"] = json_int(c->pcmCode);
        if (auto* sip = dynamic_cast<SIPChannel*>(c)) {
            out["uri"] = json_string(sip->uri);
            out["realname"] = json_string(sip->realName);
        }
        break;
    case 3:
        c->getStatus(out);
        break;
    case 5:
        c->getStatistics(out);
        break;
    }
    return text(out.toString());
}

}  // namespace

MyVarValue var_read_board_type(const VarRef&) { return MyVarValue(MyVarValue::INT16, BOARD_TYPE); }
MyVarValue var_read_board_name(const VarRef&) { return text(BOARD_NAME); }
MyVarValue var_read_alarm_summary(const VarRef&) { return int8(varStore.summary()); }
MyVarValue var_read_mib(const VarRef&) { return text(describe_var_table(varTableUnexpanded)); }
MyVarValue var_read_tdm0_mode(const VarRef&) { return int8(tdm0_mode.load()); }
MyVarValue var_read_e1num(const VarRef& at) { return int8(e1num[at.instance - 1].load()); }
// Channel alarm bit instance - 1: instance 1 reads bit 0.
MyVarValue var_read_e1_alarm(const VarRef& at) { return int8((e1AlarmBits.load() >> (at.instance - 1)) & 1); }

MyVarValue var_read_alarms(const VarRef&)
{
    uint32_t alarms = e1AlarmBits.load();
    // Bits 0..7 are current E1 alarms, bits 8 and up the status byte, and bits 16 and up events
    // that are not current alarms. With alarms 0x03 and events 0x05, only event bit 2 remains,
    // giving 0x040003 before the status byte.
    uint32_t v = alarms | statusByteSnapshot.load() << 8 | (e1EventSnapshot.load() & ~alarms) << 16;
    return MyVarValue(MyVarValue::INT32, v);
}

MyVarValue var_read_master(const VarRef&) { return int8(device_setting(&DeviceSettings::master)); }
MyVarValue var_read_sync_channel(const VarRef&) { return int8(device_setting(&DeviceSettings::syncChan)); }
MyVarValue var_read_devclk(const VarRef&) { return int8(devclk.load()); }

MyVarValue var_read_poe_power(const VarRef&)
{
    uint8_t b = 0;
    bool opened = false;
    // An unreadable status register gives "" without logging; bit 2 clear gives "0", and set reads
    // register 0x0E.
    if (i2c_read_register(POE_CONTROLLER, 0x10, &b, 1, &opened) < 0)
        return text("");
    return text((b & 4) ? poe_register(0x0E) : "0");
}

MyVarValue var_read_poe_register_3a(const VarRef&) { return text(poe_register(0x3A)); }
MyVarValue var_read_poe_register_38(const VarRef&) { return text(poe_register(0x38)); }

MyVarValue var_read_local_address(const VarRef&)
{
    std::string configured = device_setting(&DeviceSettings::ipaddr);
    return text(!configured.empty() ? configured : eth0_value(get_if_addr));
}

MyVarValue var_read_sw_address(const VarRef&) { return text(device_setting(&DeviceSettings::SWAddress)); }

MyVarValue var_read_gateway(const VarRef&)
{
    std::string configured = device_setting(&DeviceSettings::gateway);
    if (!configured.empty())
        return text(configured);
    in_addr a{};
    // With no configured gateway, the default route comes first, then ppp0's peer address, then
    // "".
    if (get_default_gateway(&a) == 0)
        return text(ipv4_text(a));
    if (get_if_dstaddr("ppp0", &a) == 0)
        return text(ipv4_text(a));
    return text("");
}

MyVarValue var_read_netmask(const VarRef&)
{
    std::string configured = device_setting(&DeviceSettings::netmask);
    return text(!configured.empty() ? configured : eth0_value(get_if_netmask));
}

MyVarValue var_read_dns(const VarRef&)
{
    std::string configured = device_setting(&DeviceSettings::dns);
    if (!configured.empty())
        return text(configured);
    // Without a configured server, the first "nameserver" line of /tmp/resolv.conf.auto is used; a
    // missing file or no such line gives "".
    FILE* f = fopen(platform_path("/tmp/resolv.conf.auto").c_str(), "r");
    if (!f)
        return text("");
    char line[256], server[128];
    std::string found;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "nameserver %127s", server) == 1) {
            found = server;
            break;
        }
    fclose(f);
    return text(found);
}

MyVarValue var_read_ipv6_mode(const VarRef&) { return text(std::to_string(device_setting(&DeviceSettings::ipv6Mode))); }
MyVarValue var_read_syslog(const VarRef&) { return text(poller_syslog_spec()); }
MyVarValue var_read_pinger(const VarRef&) { return text(pinger_status()); }
MyVarValue var_read_ntp_override(const VarRef&) { return text(device_setting(&DeviceSettings::ntpOverride)); }

MyVarValue var_read_channel_mask(const VarRef&)
{
    // 33 bytes of bits, where occupied slot ts sets bit ts + 1: slot 0 sets 0x02 of byte 0 and
    // slot 255 sets bit 0 of byte 32, so bit 0 of byte 0 is never set. The text can contain NUL
    // bytes and keeps its full length.
    std::string mask(33, '\0');
    MutexLock lock(channel_table_mutex);
    for (int ts = 0; ts < CHANNEL_TABLE_SIZE; ts++)
        if (channel_table[ts]) {
            int k = ts + 1;
            mask[size_t(k / 8)] = char(uint8_t(mask[size_t(k / 8)]) | (1u << (k % 8)));
        }
    return text(mask);
}

MyVarValue var_read_channel_settings(const VarRef& at) { return channel_column(at, 1); }
MyVarValue var_read_channel_short_config(const VarRef& at) { return channel_column(at, 2); }
MyVarValue var_read_channel_status(const VarRef& at) { return channel_column(at, 3); }
MyVarValue var_read_channel_statistics(const VarRef& at) { return channel_column(at, 5); }
// Raised under the ID as the controller sent it.
MyVarValue var_read_channel_alarm(const VarRef& at) { return int8(varStore.alarmLevel(at.id)); }

MyVarValue var_read_msp_info(const VarRef&)
{
    JsonValue out;
    out["device_type"].setString(msp_device_name);
    out["fw_rev"].setString(msp_fw_version);
    out["spu_rev"].setString(msp_spu_version);
    // Capacity is left out while it is negative.
    if (int capacity = msp_capacity.load(); capacity >= 0) {
        out["capacity"].kind = JSON_INTEGER;
        out["capacity"].integer = capacity;
    }
    return text(out.toString());
}

MyVarValue var_read_msp_load(const VarRef&) { return int8(comcerto_get_load()); }
MyVarValue var_read_channel_usage(const VarRef&) { return int8(comcerto_get_channel_usage()); }

// "" or "address/length", while the media processor is up.
MyVarValue var_read_msp_ipv6_address(const VarRef&)
{
    if (!msp_ready.load())
        return text("");
    uint8_t address[16] = {};
    int length = -1;
    comcerto_get_ip6(address, &length);
    char buf[INET6_ADDRSTRLEN];
    // A negative length means the media processor has no IPv6 address.
    if (length < 0 || !inet_ntop(AF_INET6, address, buf, sizeof buf))
        return text("");
    return text(std::string(buf) + "/" + std::to_string(length));
}
