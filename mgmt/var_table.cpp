/*
 * Defines every management variable as a VarRow (ID, type, access, name, description, read and
 * write handlers) and serves poller reads and writes through it. var_table_init builds a
 * descriptor table once: first table instances only, plus ".11.1." aliases for channel 256, then
 * expanded and indexed by VarIndex, which shares one descriptor among rows with equal texts.
 * poller_read_var and poller_write_var check the descriptor for existence, access and type. They
 * then find the handler with var_row, which folds ".11" IDs back to channel 256 and maps other
 * instances onto the column's first row.
 */
#include "mgmt/var_table.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "core/log.h"
#include "mgmt/var_read.h"
#include "mgmt/var_write.h"

VarIndex varTable;
MyVarTable varTableUnexpanded;

namespace {

constexpr int I8 = MyVarValue::INT8;
constexpr int I16 = MyVarValue::INT16;
constexpr int I32 = MyVarValue::INT32;
constexpr int STR = MyVarValue::STRING;
constexpr int TAB = MyVarValue::TABLE;

}  // namespace

// id, kind, access, name, description, read, write
const VarRow var_rows[] = {
    {".1.0", I16, VAR_RO, "BoardType", "", var_read_board_type, nullptr},
    {".2.0", STR, VAR_RO, "BoardName", "", var_read_board_name, nullptr},
    {".3.0", I8, VAR_RO, "Alarm", "", var_read_alarm_summary, nullptr},
    {".4.0", STR, VAR_RO, "mib", "", var_read_mib, nullptr},
    {".5.0", STR, VAR_RW, "LocalAddress", "", var_read_local_address, var_write_local_address},
    {".6.0", STR, VAR_RW, "SWAddress", "", var_read_sw_address, var_write_sw_address},
    {".7.0", STR, VAR_RW, "GatewayAddress", "", var_read_gateway, var_write_gateway},
    {".8.0", STR, VAR_RW, "netmask", "network mask", var_read_netmask, var_write_netmask},
    {".9.0", STR, VAR_RO, "channel_mask", "", var_read_channel_mask, nullptr},
    {".10.0", TAB, 255, "channel", "#!$n=256", nullptr, nullptr},
    {".10.1.1.0", STR, VAR_RW, "fullConfig", "endpoint config", var_read_channel_settings, var_write_channel_settings},
    {".10.1.2.0", STR, VAR_RO, "shortConfig", "short config", var_read_channel_short_config, nullptr},
    {".10.1.3.0", STR, VAR_RO, "status", "get status", var_read_channel_status, nullptr},
    {".10.1.4.0", I8, VAR_WO, "cmd", "Command register", nullptr, var_write_channel_command},
    {".10.1.5.0", STR, VAR_RO, "longStat", "Long status", var_read_channel_statistics, nullptr},
    {".10.1.6.0", STR, VAR_WO, "cmd2", "DVO register", nullptr, var_write_service_settings},
    {".10.1.10.0", I8, VAR_RO, "LOS", "RTP stream lost", var_read_channel_alarm, nullptr},
    {".10.1.11.0", I8, VAR_RO, "RTCPtimeout", "RTCP timeout", var_read_channel_alarm, nullptr},
    {".10.1.12.0", I8, VAR_RO, "RTdelay", "excessive RT delay", var_read_channel_alarm, nullptr},
    {".10.1.13.0", I8, VAR_RO, "LossRatio", "excessive packet loss", var_read_channel_alarm, nullptr},
    {".10.1.14.0", I8, VAR_RO, "RemLossRatio", "excessive remote packet loss", var_read_channel_alarm, nullptr},
    {".10.1.15.0", I8, VAR_RO, "ExJitter", "excessive jitter", var_read_channel_alarm, nullptr},
    {".10.1.16.0", I8, VAR_RO, "RemJitter", "excessive remote jitter", var_read_channel_alarm, nullptr},
    {".10.1.17.0", I8, VAR_RO, "RHD", "Remote host is down", var_read_channel_alarm, nullptr},
    {".11.0", STR, VAR_RW, "dns", "DNS", var_read_dns, var_write_dns},
    {".12.0", I8, VAR_WO, "cmd", "Command", nullptr, var_write_reboot},
    {".13.0", I8, VAR_RW, "tdm0_mode", "TDM0 mode", var_read_tdm0_mode, var_write_tdm0_mode},
    {".14.0", TAB, 8, "e1", "E1 table", nullptr, nullptr},
    {".14.1.1.0", I8, VAR_RW, "e1num", "E1 number", var_read_e1num, var_write_e1num},
    {".14.1.2.0", I8, VAR_RO, "MF", "MF lost", var_read_e1_alarm, nullptr},
    {".15.0", I32, VAR_RO, "alarms", "alarms", var_read_alarms, nullptr},
    {".16.0", I8, VAR_RW, "master", "Master mode", var_read_master, var_write_master},
    {".17.0", I8, VAR_RW, "syncChan", "clock src channel", var_read_sync_channel, var_write_sync_channel},
    {".18.0", STR, VAR_RO, "info", "device info", var_read_msp_info, nullptr},
    {".19.0", I8, VAR_RO, "load", "device load", var_read_msp_load, nullptr},
    {".20.0", STR, VAR_WO, "comm", "", nullptr, var_write_command},
    {".21.0", I8, VAR_RO, "chann", "channels created", var_read_channel_usage, nullptr},
    {".22.0", I8, VAR_RO, "devclk", "clock deviation", var_read_devclk, nullptr},
    {".30.0", TAB, 8, "params", "", nullptr, nullptr},
    {".30.1.1.0", STR, VAR_RW, "p", "", var_read_ipv6_mode, var_write_ipv6_mode},
    {".30.2.1.0", STR, VAR_RW, "p", "", var_read_msp_ipv6_address, var_write_ipv6_address},
    {".30.3.1.0", STR, VAR_RW, "p", "", var_read_poe_power, nullptr},
    {".30.4.1.0", STR, VAR_RW, "p", "", var_read_poe_register_3a, var_write_board_test},
    {".30.5.1.0", STR, VAR_RW, "p", "", var_read_poe_register_38, nullptr},
    {".30.6.1.0", STR, VAR_RW, "p", "", var_read_syslog, var_write_syslog},
    {".30.7.1.0", STR, VAR_RW, "p", "", var_read_pinger, var_write_pinger},
    {".30.8.1.0", STR, VAR_RW, "p", "", var_read_ntp_override, var_write_ntp_override},
};
const size_t var_rows_count = sizeof var_rows / sizeof var_rows[0];

namespace {

// ".10.5.3.0" -> {10, 5, 3, 0}; empty when it is no dotted ID.
std::vector<int> components(const char* id)
{
    // Also empty for "" and for text without a leading dot; strtol accepts leading spaces and a
    // sign, so ".-3.0" gives {-3, 0}.
    std::vector<int> out;
    while (*id == '.') {
        char* end = nullptr;
        long v = strtol(id + 1, &end, 10);
        // An empty component such as ".." or ".x" refuses the whole ID.
        if (end == id + 1)
            return {};
        out.push_back(int(v));
        id = end;
    }
    // Anything left after the last number, as in ".10x", refuses the ID.
    return *id ? std::vector<int>{} : out;
}

// A table column's later instance (".30.2.1.0"): the controller learns of
// the first only.
bool later_instance(const std::vector<int>& c) { return c.size() >= 4 && c[1] > 1; }

const std::map<std::vector<int>, const VarRow*>& rows_by_id()
{
    // Built on the first call from the parsed IDs of every row.
    static const std::map<std::vector<int>, const VarRow*> index = [] {
        std::map<std::vector<int>, const VarRow*> m;
        for (size_t i = 0; i < var_rows_count; i++)
            m.emplace(components(var_rows[i].id), &var_rows[i]);
        return m;
    }();
    return index;
}

MyVarDescriptor descriptor(const VarRow& r) { return MyVarDescriptor{r.kind, r.access, r.name, r.description}; }

MyVarValue status_only(int status)
{
    // An INT8 zero carrying only a status code.
    MyVarValue v(MyVarValue::INT8, 0);
    v.status = status;
    return v;
}

bool is_integer(int type) { return type >= MyVarValue::INT8 && type <= MyVarValue::INT64; }

bool type_fits(int row, int value, bool strict)
{
    // Strict writes need the exact type; otherwise string rows take only strings, and integer rows
    // take any integer width.
    if (strict)
        return row == value;
    if (row == MyVarValue::STRING)
        return value == MyVarValue::STRING;
    return is_integer(row) && is_integer(value);
}

}  // namespace

const VarRow* var_row(const std::string& id, int* instance)
{
    std::vector<int> c = components(id.c_str());
    // Channel 256 arrives folded: the bytes of ".10.256.3.0" read ".11.1.3.0".
    if (c.size() >= 4 && c[0] == 11) {
        c[0] = 10;
        c[1] += 255;
    }
    *instance = c.size() >= 4 ? c[1] : 0;
    const auto& rows = rows_by_id();
    // An exact match comes first, so ".30.2.1.0" finds its own row, with instance 2.
    if (auto it = rows.find(c); it != rows.end())
        return it->second;
    if (c.size() < 4)
        return nullptr;
    // ".10.7.3.0" falls back to ".10.1.3.0" with instance 7.
    c[1] = 1;   // the column's row
    auto it = rows.find(c);
    return it == rows.end() ? nullptr : it->second;
}

void var_table_build(MyVarTable& table, MyVarTable& unexpanded)
{
    table.clear();
    for (size_t i = 0; i < var_rows_count; i++)
        if (!later_instance(components(var_rows[i].id)))
            table[var_rows[i].id] = descriptor(var_rows[i]);
    // The unexpanded copy, used by the "mib" read, has no ".11.1." aliases and no later instances.
    unexpanded = table;
    // Channel 256 as a controller addresses it, beside ".10.256".
    for (size_t i = 0; i < var_rows_count; i++)
        if (strncmp(var_rows[i].id, ".10.1.", 6) == 0)
            table[std::string(".11.1.") + (var_rows[i].id + 6)] = descriptor(var_rows[i]);
    expand_var_table(table);
}

void VarIndex::build(const MyVarTable& table)
{
    ids_.clear();
    descriptors_.clear();
    ids_.reserve(table.size());
    // Instances hold their column's texts: one descriptor for them all.
    std::map<std::tuple<int, int, const std::string*, const std::string*>, const MyVarDescriptor*> shared;
    for (const auto& [id, d] : table) {
        // The key compares the addresses of the name and description strings, not their text, so
        // only rows pointing at the same string objects share a descriptor.
        auto [at, fresh] = shared.try_emplace({d.type, d.access, &d.name.str(), &d.description.str()}, nullptr);
        if (fresh) {
            descriptors_.push_back(std::make_unique<const MyVarDescriptor>(d));
            at->second = descriptors_.back().get();
        }
        // ids_ follows the table's iteration order; find's binary search needs that order to match
        // var_id_less.
        ids_.emplace_back(id, at->second);
    }
}

const MyVarDescriptor* VarIndex::find(const std::string& id) const
{
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id,
                               [](const auto& row, const std::string& key) { return var_id_less(row.first, key); });
    // Found only when neither ID is less than the other under var_id_less.
    return it != ids_.end() && !var_id_less(id, it->first) ? it->second : nullptr;
}

void var_table_init()
{
    // Only the first call builds; later calls keep the existing index.
    if (!varTable.empty())
        return;
    MyVarTable table;
    var_table_build(table, varTableUnexpanded);
    varTable.build(table);
}

MyVarValue poller_read_var(const std::string& id)
{
    const MyVarDescriptor* d = varTable.find(id);
    if (!d)
        return status_only(VAR_NOT_FOUND);
    // Write-only rows are refused before any handler lookup.
    if (d->access == VAR_WO)
        return status_only(VAR_ACCESS_DENIED);
    int instance = 0;
    const VarRow* row = var_row(id, &instance);
    if (!row || !row->read) {
        // The table matches a name with junk after a number as that number:
        // such a name is none of its variables, and its bytes (a client's)
        // have no place in the log.
        if (id.find_first_not_of(".0123456789") == std::string::npos)
            LOG(LOGF_SYSTEM, 3, "Reading variable %s not implemented", id.c_str());
        return status_only(VAR_NOT_FOUND);
    }
    // The handler gets the ID as sent together with the instance parsed from it.
    return row->read({id, instance});
}

int poller_write_var(const std::string& id, const MyVarValue& value, bool strict)
{
    const MyVarDescriptor* d = varTable.find(id);
    if (!d)
        return VAR_NOT_FOUND;
    if (d->access == VAR_RO)
        return VAR_ACCESS_DENIED;
    if (!type_fits(d->type, value.type, strict))
        return VAR_WRONG_TYPE;
    int instance = 0;
    const VarRow* row = var_row(id, &instance);
    // A writable row without a write handler, such as ".30.3.1.0", reports VAR_OK and changes
    // nothing.
    if (!row || !row->write)
        return VAR_OK;
    return row->write({id, instance}, value);
}
