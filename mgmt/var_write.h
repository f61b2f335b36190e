// The write handlers of the variable rows (mgmt/var_table.cpp): each carries
// one variable's write to its owner, after poller_write_var checked it. Any
// thread.
#pragma once

#include "mgmt/var_table.h"

// The board.
int var_write_reboot(const VarRef& at, const MyVarValue& value);
int var_write_tdm0_mode(const VarRef& at, const MyVarValue& value);
int var_write_e1num(const VarRef& at, const MyVarValue& value);
int var_write_master(const VarRef& at, const MyVarValue& value);
int var_write_sync_channel(const VarRef& at, const MyVarValue& value);
int var_write_board_test(const VarRef& at, const MyVarValue& value);

// The network and the system.
int var_write_local_address(const VarRef& at, const MyVarValue& value);
int var_write_sw_address(const VarRef& at, const MyVarValue& value);
int var_write_gateway(const VarRef& at, const MyVarValue& value);
int var_write_netmask(const VarRef& at, const MyVarValue& value);
int var_write_dns(const VarRef& at, const MyVarValue& value);
int var_write_ntp_override(const VarRef& at, const MyVarValue& value);
int var_write_ipv6_mode(const VarRef& at, const MyVarValue& value);
int var_write_ipv6_address(const VarRef& at, const MyVarValue& value);
int var_write_syslog(const VarRef& at, const MyVarValue& value);
int var_write_pinger(const VarRef& at, const MyVarValue& value);
int var_write_command(const VarRef& at, const MyVarValue& value);

// The channels, by the instance 1..256.
int var_write_channel_settings(const VarRef& at, const MyVarValue& value);
int var_write_channel_command(const VarRef& at, const MyVarValue& value);
int var_write_service_settings(const VarRef& at, const MyVarValue& value);

// The clock master mode: its FPGA registers and, with ntg (when the media
// processor may be told), the network timing generator.
void write_master(int value, bool ntg);
