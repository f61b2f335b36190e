/*
 * Carries each checked variable write to whatever owns the value: the device settings and network
 * commands, the FPGA registers, the media processor, or a channel's event queue. The exported
 * var_write_* handlers are the rows' write functions. They unpack the VarRef and the value, then
 * hand the text or the 32-bit integer to a helper in the anonymous namespace. Several of those
 * helpers return early when the new value equals the stored one. In standalone mode, some writes
 * are also stored through global_config_store. A handler returns VAR_ERROR only when a text is
 * refused or the pinger cannot start; every other handler returns VAR_OK.
 */
#include "mgmt/var_write.h"

#include <cstdio>

#include "board/fpga.h"
#include "board/module.h"
#include "board/var_store.h"
#include "core/channel_event.h"
#include "core/i2c_util.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "core/watchdog.h"
#include "mgmt/config_file.h"
#include "mgmt/device_settings.h"
#include "mgmt/global_config.h"
#include "mgmt/mgmt_command.h"
#include "mgmt/network_settings.h"
#include "mgmt/pinger.h"
#include "mgmt/poller.h"
#include "mgmt/standalone.h"
#include "mgmt/system_settings.h"
#include "mgmt/var_table.h"
#include "msp/comcerto_device.h"
#include "platform/paths.h"
#include "proxy/repro_api.h"

namespace {

// The NTP server follows, unless overridden; the poller's supervision starts
// the client again with the new one.
void set_ntp_server(const std::string& server)
{
    // An unchanged server returns here, so the running client is not stopped for nothing.
    if (server == device_setting(&DeviceSettings::ntpServer))
        return;
    set_device_setting(&DeviceSettings::ntpServer, server);
    stop_ntpclient();
}

void write_sw_address(const std::string& address)
{
    // the controller introduced itself: the summary leaves its start value
    varStore.updateSummary();
    // updateSummary runs before this check, so every write of the address refreshes the summary,
    // even one that repeats the current address.
    if (address == device_setting(&DeviceSettings::SWAddress))
        return;
    set_device_setting(&DeviceSettings::SWAddress, address);
    if (standaloneMode.load())
        global_config_store("ntp", address);
    // With no override, the NTP server follows the controller's address. write_ntp_override makes
    // the same choice from the other side.
    if (device_setting(&DeviceSettings::ntpOverride).empty())
        set_ntp_server(address);
}

// .5.0, .7.0, .8.0: eth0's address, gateway and netmask.
int write_network(const std::string& id, std::string DeviceSettings::*field, const char* key,
                  const std::string& value)
{
    // they reach the network commands and, in standalone mode, the file
    if (!ipv4_setting_valid(value)) {
        LOG(LOGF_SYSTEM, 4, "set %s: not an IPv4 address (%s)", id.c_str(), log_safe_text(value).c_str());
        return VAR_ERROR;
    }
    // Copied before set_device_setting, so the old local address is still known when its domain is
    // removed below.
    std::string old = device_setting(field);
    if (value == old)
        return VAR_OK;
    // The proxy's domain for the old local address is removed before the new address is stored.
    // This step is skipped when no address was set.
    if (field == &DeviceSettings::ipaddr && !old.empty())
        repro_remove_domain(old);
    set_device_setting(field, value);
    // Reapplies the network from the settings, so the new value takes effect at once rather than
    // at the next start.
    apply_network_settings();
    if (standaloneMode.load())
        global_config_store(key, value);
    return VAR_OK;
}

int write_dns(const std::string& id, const std::string& dns)
{
    // the text becomes a line of the resolver file: only an address may go there
    if (!ipv4_setting_valid(dns)) {
        LOG(LOGF_SYSTEM, 4, "set %s: not an IPv4 address (%s)", id.c_str(), log_safe_text(dns).c_str());
        return VAR_ERROR;
    }
    if (dns == device_setting(&DeviceSettings::dns))
        return VAR_OK;
    set_device_setting(&DeviceSettings::dns, dns);
    if (standaloneMode.load())
        global_config_store("dns", dns);
    // If an empty text gets past the check, it is stored, but the resolver file keeps what it had.
    if (!dns.empty())
        write_resolver_file(dns);
    return VAR_OK;
}

void write_ntp_override(const std::string& text)
{
    if (text == device_setting(&DeviceSettings::ntpOverride))
        return;
    set_device_setting(&DeviceSettings::ntpOverride, text);
    // Clearing the override (an empty text) hands set_ntp_server the controller's address instead.
    set_ntp_server(text.empty() ? device_setting(&DeviceSettings::SWAddress) : text);
}

// A JSON object from the text, or false after logging.
bool parse_object(const std::string& id, const std::string& text, JsonValue& out)
{
    MemDataSource source(text.c_str());
    // The top level must be an object. A valid array, string or number is refused and logged like
    // a syntax error.
    if (out.parse(source) && out.kind == JSON_HASH)
        return true;
    LOG(LOGF_SYSTEM, 4, "set %s: JSON parse error (%s)", id.c_str(),
        log_safe_text(text, LOG_MESSAGE_LIMIT).c_str());
    return false;
}

// A module port in a chassis takes its module's type whatever was sent.
void force_module_type(int ts, JsonValue& settings)
{
    // Timeslots from 254 upward belong to the module slots: timeslot 254 is slot 0 and 255 is slot
    // 1.
    int slot = ts - 254;
    int type = moduleSlotTypes[slot].load();
    const char* name = module_port_type(type);
    // A slot type with no port name leaves an empty object, so nothing from the sent text reaches
    // the channel.
    if (!name) {
        settings = JsonValue();
        settings.kind = JSON_HASH;
        return;
    }
    const JsonValue* sent = settings.find("type");
    // Only an EM01 port may keep a sent string type, and only "RTP" or "EM". Any other type, or
    // none, is replaced by the module's name.
    bool keep = type == MODULE_EM01 && sent && sent->kind == JSON_STRING && (sent->text == "RTP" || sent->text == "EM");
    if (!keep)
        settings["type"].setString(name);
    // pcmCode is forced to the integer 0, whatever was sent.
    settings["pcmCode"].kind = JSON_INTEGER;
    settings["pcmCode"].integer = 0;
    module_driver_for(slot, type, false);
}

void write_channel_config(const std::string& id, int ts, const std::string& text)
{
    JsonValue settings;
    if (!parse_object(id, text, settings))
        return;
    // In standalone mode the settings are stored under channels with the timeslot as a decimal
    // key, and no module type is forced. Otherwise, only timeslots 254 and up get their module's
    // type.
    if (standaloneMode.load()) {
        std::lock_guard<std::recursive_mutex> lock(globalConfigMutex);
        JsonValue& channels = globalConfig["channels"];
        // A missing or non-object "channels" entry is replaced by a fresh JsonValue before it is
        // indexed.
        if (channels.kind != JSON_HASH)
            channels = JsonValue();
        channels[std::to_string(ts)] = settings;
    } else if (ts >= 254) {
        force_module_type(ts, settings);
    }
    // settings is moved into the event and must not be used after this line. The channel applies
    // it when it handles the event.
    postEvent(ts, new JsonEvent_t(ts, EV_CHANNEL_SETTINGS, std::move(settings)));
}

void write_service_settings(const std::string& id, const std::string& text)
{
    JsonValue settings;
    if (!parse_object(id, text, settings))
        return;
    const JsonValue* uri = settings.find("uri");
    // The service's key is its "uri" text; with no uri, the key is an empty string.
    std::string key = uri ? uri->text : std::string();
    postChannelEvent(new DVOEvent_t(key, std::move(settings)));
}

// A write's integer, as the controller's 32 bits.
int int_value(const MyVarValue& value) { return int(int32_t(uint32_t(value.value))); }

}  // namespace

void write_master(int value, bool ntg)
{
    // Stored first, so the setting holds the value even when ntg is false and the media processor
    // is not told. Any positive value sets FPGA_MODE to 1. Bit 0 picks the master clock register
    // value 2 or 0, and bit 1 goes on as value & 2. For example, 3 gives mode 1, clock 2 and bit-1
    // register 2.
    set_device_setting(&DeviceSettings::master, value);
    fpga_write_reg(FPGA_MODE, value > 0 ? 1 : 0);
    if (ntg)
        comcerto_NTG_CONFIG(value > 0, false, value > 0, false);
    fpga_write_reg(FPGA_MASTER_CLOCK, (value & 1) ? 2 : 0);
    fpga_write_reg(FPGA_MASTER_BIT1, value & 2);
}

int var_write_local_address(const VarRef& at, const MyVarValue& value)
{
    return write_network(at.id, &DeviceSettings::ipaddr, "ipaddr", value.text);
}

int var_write_sw_address(const VarRef&, const MyVarValue& value)
{
    write_sw_address(value.text);
    return VAR_OK;
}

int var_write_gateway(const VarRef& at, const MyVarValue& value)
{
    return write_network(at.id, &DeviceSettings::gateway, "gateway", value.text);
}

int var_write_netmask(const VarRef& at, const MyVarValue& value)
{
    return write_network(at.id, &DeviceSettings::netmask, "netmask", value.text);
}

int var_write_dns(const VarRef& at, const MyVarValue& value) { return write_dns(at.id, value.text); }

int var_write_ntp_override(const VarRef&, const MyVarValue& value)
{
    write_ntp_override(value.text);
    return VAR_OK;
}

// A text that is refused is no success: the controller would read back
// what was there before.
int var_write_ipv6_mode(const VarRef& at, const MyVarValue& value)
{
    return write_ipv6_mode(at.id, value.text) ? VAR_OK : VAR_ERROR;
}

int var_write_ipv6_address(const VarRef& at, const MyVarValue& value)
{
    // Always VAR_OK: whatever write_ipv6_address makes of the text is not passed back to the
    // controller.
    write_ipv6_address(at.id, value.text);
    return VAR_OK;
}

int var_write_syslog(const VarRef& at, const MyVarValue& value)
{
    return write_syslog_settings(at.id, value.text) ? VAR_OK : VAR_ERROR;
}

int var_write_pinger(const VarRef& at, const MyVarValue& value)
{
    // A pinger that cannot start is logged at level 3 and reported to the writer as VAR_ERROR.
    if (!pinger_start(value.text)) {
        LOG(LOGF_SYSTEM, 3, "Writing variable %s: the pinger is not running", at.id.c_str());
        return VAR_ERROR;
    }
    return VAR_OK;
}

int var_write_command(const VarRef& at, const MyVarValue& value)
{
    mgmt_command(at.id, value.text);
    return VAR_OK;
}

int var_write_reboot(const VarRef&, const MyVarValue& value)
{
    // Only the integer 1 reboots. Any other value is accepted and does nothing.
    if (int_value(value) == 1)
        poller_reboot();
    return VAR_OK;
}

int var_write_tdm0_mode(const VarRef&, const MyVarValue& value)
{
    int v = int_value(value);
    tdm0_mode.store(v);
    fpga_write_reg(FPGA_TDM0_MODE, v);
    return VAR_OK;
}

int var_write_e1num(const VarRef& at, const MyVarValue& value)
{
    int v = int_value(value);
    // The instance runs 1..8. Instance 1 is e1num[0] and register FPGA_E1NUM; instance 8 is
    // e1num[7] and FPGA_E1NUM + 7.
    e1num[at.instance - 1].store(v);
    fpga_write_reg(FPGA_E1NUM + unsigned(at.instance) - 1, v);
    return VAR_OK;
}

int var_write_master(const VarRef&, const MyVarValue& value)
{
    // The network timing generator is configured only when msp_ready says the media processor can
    // be told.
    write_master(int_value(value), msp_ready.load());
    return VAR_OK;
}

int var_write_sync_channel(const VarRef&, const MyVarValue& value)
{
    int v = int_value(value);
    // Always stored, but pushed to the media processor only once it is ready.
    set_device_setting(&DeviceSettings::syncChan, v);
    if (msp_ready.load())
        comcerto_set_sync_channel(v);
    return VAR_OK;
}

// "alarmTest": the relay output for a second; "reset": the PoE port's.
int var_write_board_test(const VarRef&, const MyVarValue& value)
{
    uint64_t timer = 0;
    // Any text other than these two is accepted and does nothing. Each test is ended by its finish
    // callback, on a 1000 timer on the main scheduler.
    if (value.text == "alarmTest") {
        fpga_write_reg(FPGA_RELAY, 1);
        if (main_scheduler)
            sched_add_timer(main_scheduler, "alarmTest", 1000, finish_alarm_test, nullptr, &timer);
    } else if (value.text == "reset") {
        i2c_write(POE_CONTROLLER, 26, 4);
        if (main_scheduler)
            sched_add_timer(main_scheduler, "reset", 1000, finish_poe_reset, nullptr, &timer);
    }
    return VAR_OK;
}

int var_write_channel_settings(const VarRef& at, const MyVarValue& value)
{
    // Instance 1..256 becomes timeslot 0..255, so instances 255 and 256 reach the module ports,
    // timeslots 254 and 255. A JSON text that fails to parse is only logged, and the write still
    // reports VAR_OK.
    write_channel_config(at.id, at.instance - 1, value.text);
    return VAR_OK;
}

// 1 hangs up, anything else is the channel's command.
int var_write_channel_command(const VarRef& at, const MyVarValue& value)
{
    // Instance 3 with value 1 posts EV_HANGUP to timeslot 2. Any other value, including 0, goes to
    // the channel as EV_CHANNEL_COMMAND carrying that value.
    int ts = at.instance - 1, v = int_value(value);
    if (v == 1)
        postEvent(ts, new channel_event_t(ts, EV_HANGUP, 0));
    else
        postEvent(ts, new channel_event_t(ts, EV_CHANNEL_COMMAND, v));
    return VAR_OK;
}

int var_write_service_settings(const VarRef& at, const MyVarValue& value)
{
    // Always VAR_OK: a refused JSON text is only logged by parse_object.
    write_service_settings(at.id, value.text);
    return VAR_OK;
}
