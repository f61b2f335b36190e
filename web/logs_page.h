// "/logs.php": the persistent log directory as a gzip-compressed tar
// archive named after the host and eth0's address.
#pragma once

#include <microhttpd.h>
#include <string>

class ConnectionInfo;

MHD_Result handle_logs_request(MHD_Connection* connection, ConnectionInfo& info);

// "logs-<host>[-<eth0 address>].tar.gz".
std::string log_archive_name();
