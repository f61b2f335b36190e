// TCP and TLS: a listening socket, a table of connections keyed by remote
// address (used for responses and later requests alike), Content-Length
// framing, idle clean-up; within the stack's stream budget: connections in
// all and per peer, bytes buffered, reads paused while answers wait unread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/log_rate.h"
#include "sip/core/stream_budget.h"
#include "sip/core/stream_framer.h"
#include "sip/core/transport.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace sipcore {

struct tls_options_t {
    std::string cert_file;  // PEM server certificate (chain)
    std::string key_file;   // PEM private key
    std::string key_password;  // of an encrypted key file; never asked on a terminal
    std::string ca_file;    // PEM CAs trusted for peer certificates
    // Certificates asked of clients that connect to us.
    enum class Verify { None, Optional, Mandatory } client_verify = Verify::None;
    bool verify_server = false;  // outgoing connections check the server against ca_file
};

class TcpTransport : public Transport {
public:
    // budget: shared by the stack's stream transports, and outlives them.
    static std::unique_ptr<TcpTransport> open(TransportHost* host, TransportType type, const std::string& ip, int port,
                                              const tls_options_t* tls, StreamBudget* budget, int* error,
                                              int64_t idle_ms = 300000);
    ~TcpTransport() override;

    TransportType type() const override { return tls_ctx ? TransportType::TLS : TransportType::TCP; }
    int send(const std::string& data, const sock_addr_t& dest, const local_ip_t& source, int connection_id,
             int* used_connection) override;
    int setReceiveBuffer(int bytes) override;
    void housekeeping(int64_t now_ms) override;
    size_t connectionCount() const override { return conns.size(); }

private:
    struct conn_t;
    TcpTransport(TransportHost* h, int fd, SSL_CTX* ctx, StreamBudget* b, int64_t idle);
    void accept_ready();
    void event(int id, short revents);
    void handshake(conn_t& c);
    // hangup: read even while paused, to learn how it ended.
    void read_ready(conn_t& c, bool hangup = false);
    // Hands on the whole messages read; false when the connection is gone.
    bool deliver(conn_t& c, const peer_t& from);
    void enqueue(conn_t& c, const std::string& data);
    void flush(conn_t& c);
    bool paused(const conn_t& c) const;
    void rewatch(conn_t& c);
    // Counts what the connection's buffers hold in the budget.
    void account(conn_t& c);
    void close_conn(int id, int error);
    conn_t* add_conn(int fd, const sock_addr_t& remote, bool outgoing);
    bool admit(const sock_addr_t& remote, const char* what);

    TransportHost* host;
    int listener;
    SSL_CTX* tls_ctx = nullptr;
    StreamBudget* budget;
    int64_t idle_ms;
    std::map<int, std::unique_ptr<conn_t>> conns;
    std::map<std::string, int> by_addr;
    // Refused peers, logged at a bounded rate (stack thread).
    LogRate refused_log{"SIP transport: connections refused", LOGF_GENERAL, 4};
    LogRate handshake_log{"TLS transport: failed handshakes", LOGF_GENERAL, 4};
    LogRate unframeable_log{"SIP transport: unframeable streams", LOGF_GENERAL, 4};
    LogRate connect_log{"SIP transport: failed connects", LOGF_GENERAL, 4};
    LogRate dropped_log{"SIP transport: dropped connections", LOGF_GENERAL, 4};
};

}  // namespace sipcore
