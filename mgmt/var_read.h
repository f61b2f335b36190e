// The read handlers of the variable rows (mgmt/var_table.cpp): each reads
// one variable from its owner. Poller thread and web server threads.
#pragma once

#include "mgmt/var_table.h"

// The board and its alarms.
MyVarValue var_read_board_type(const VarRef& at);
MyVarValue var_read_board_name(const VarRef& at);
MyVarValue var_read_alarm_summary(const VarRef& at);
MyVarValue var_read_mib(const VarRef& at);
MyVarValue var_read_tdm0_mode(const VarRef& at);
MyVarValue var_read_e1num(const VarRef& at);
MyVarValue var_read_e1_alarm(const VarRef& at);
MyVarValue var_read_alarms(const VarRef& at);
MyVarValue var_read_master(const VarRef& at);
MyVarValue var_read_sync_channel(const VarRef& at);
MyVarValue var_read_devclk(const VarRef& at);
MyVarValue var_read_poe_power(const VarRef& at);
MyVarValue var_read_poe_register_3a(const VarRef& at);
MyVarValue var_read_poe_register_38(const VarRef& at);

// The network and the system.
MyVarValue var_read_local_address(const VarRef& at);
MyVarValue var_read_sw_address(const VarRef& at);
MyVarValue var_read_gateway(const VarRef& at);
MyVarValue var_read_netmask(const VarRef& at);
MyVarValue var_read_dns(const VarRef& at);
MyVarValue var_read_ipv6_mode(const VarRef& at);
MyVarValue var_read_syslog(const VarRef& at);
MyVarValue var_read_pinger(const VarRef& at);
MyVarValue var_read_ntp_override(const VarRef& at);

// The channels, by the instance 1..256.
MyVarValue var_read_channel_mask(const VarRef& at);
MyVarValue var_read_channel_settings(const VarRef& at);
MyVarValue var_read_channel_short_config(const VarRef& at);
MyVarValue var_read_channel_status(const VarRef& at);
MyVarValue var_read_channel_statistics(const VarRef& at);
MyVarValue var_read_channel_alarm(const VarRef& at);

// The media processor.
MyVarValue var_read_msp_info(const VarRef& at);
MyVarValue var_read_msp_load(const VarRef& at);
MyVarValue var_read_channel_usage(const VarRef& at);
MyVarValue var_read_msp_ipv6_address(const VarRef& at);
