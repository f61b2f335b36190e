// A TLS client's bytes into the accept and handshake paths of the SIP
// stack's TLS transport, and a TLS server's bytes into its connect path.
// The first byte says how the transport checks client certificates (bits
// 0-1: none, optional, mandatory), how the input is cut into writes (bits
// 2-4) and which way it goes (bits 5-6):
//   0  the input as a client's raw bytes (a mutated ClientHello, say),
//   1  a real handshake (bit 7: with a client certificate), then the input
//      as the SIP stream inside it,
//   2  the stack sends a request over TLS to a server whose raw bytes are the
//      input,
//   3  the same after a real handshake: the input is the SIP stream the
//      server answers with ($B: the branch of the stack's request, $P its port).
// Oracles: nothing reaches the stack's user without a finished handshake
// (and, with mandatory checks, a client certificate); every request it gets
// and everything it writes back inside TLS parses; once the peer has gone
// and the clock has run on, the transport holds no connection.
//
// In a network namespace of its own with only lo up.
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <netinet/tcp.h>
#include <string>
#include <sys/time.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "fuzz_netns.h"
#include "sip/core/response.h"
#include "sip/core/stack.h"
#include "sip/core/stream_framer.h"
#include "sip/core/tcp_transport.h"
#include "tests/support/sip_grammar.h"
#include "tests/support/tls_cert.h"

using namespace sipcore;
using fuzz::check;

namespace {

int64_t fake_ms = 1700000000000;
testsupport::TlsCert* certs = nullptr;
SSL_CTX* client_ctx = nullptr;       // without a certificate
SSL_CTX* client_cert_ctx = nullptr;  // with one
SSL_CTX* server_ctx = nullptr;

struct User : StackUser {
    Stack* stack = nullptr;
    int requests = 0;
    bool verified_seen = false;
    void onRequest(int tid, Message req, const request_info_t& info) override
    {
        ++requests;
        check(req.wellFormed() || req.method() == "ACK", "a request that does not parse reached the user");
        verified_seen |= info.from.tls_verified;
        if (req.method() != "ACK" && req.method() != "CANCEL")
            stack->sendResponse(tid, make_response(req, 200));
    }
    void onResponse(int, Message resp) override { check(bool(resp), "an empty response reached the user"); }
};

// Feeds decrypted bytes to a framer; every message must follow the grammar. The top
// branch of the last request, or "".
std::string parse_all(StreamFramer& framer, const std::string& bytes)
{
    framer.feed(bytes.data(), bytes.size());
    std::string out, branch;
    for (StreamFramer::Result r; (r = framer.next(&out)) != StreamFramer::Result::NeedMore;) {
        if (r != StreamFramer::Result::Message)
            break;
        std::string why;
        check(testsupport::sent_soundly(out, &why), "the stack wrote a message the grammar refuses", why + "\n" + out);
        Message m = Message::parse(out);
        if (!m)
            continue;  // a 400 that repeats what the peer wrote
        if (m.isRequest())
            branch = m.topBranch();
    }
    return branch;
}

int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    check(rc == 0 || errno == EINPROGRESS, "connect", strerror(errno));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void close_reset(int fd)
{
    linger l{1, 0};  // no TIME_WAIT piles up over a long run
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

struct Run {
    Stack& stack;
    User& user;
    int tp;
    void rounds(int n)
    {
        for (int i = 0; i < n; ++i)
            stack.runOnce(0);
    }
    // Writes the input in pieces of `piece` bytes, plainly or through ssl.
    void write(int fd, SSL* ssl, const std::string& input, size_t piece)
    {
        for (size_t at = 0; at < input.size(); at += piece) {
            size_t n = std::min(piece, input.size() - at);
            if (ssl)
                SSL_write(ssl, input.data() + at, int(n));
            else
                (void)!send(fd, input.data() + at, n, MSG_NOSIGNAL);
            rounds(2);
        }
    }
    // A handshake driven against the stack; false when it failed.
    bool handshake(SSL* ssl)
    {
        for (int i = 0; i < 200; ++i) {
            int rc = SSL_do_handshake(ssl);
            if (rc == 1)
                return true;
            int e = SSL_get_error(ssl, rc);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                return false;
            rounds(1);
        }
        return false;
    }
    std::string read(SSL* ssl)
    {
        std::string got;
        char buf[4096];
        for (int i = 0; i < 4; ++i) {
            rounds(1);
            for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
                got.append(buf, size_t(n));
        }
        ERR_clear_error();
        return got;
    }
    // The peer has gone: the clock runs on until the transport lets go.
    void settle()
    {
        for (int i = 0; i < 40 && stack.connectionCount(tp) > 0; ++i) {
            fake_ms += 10000;
            rounds(2);
        }
        check(stack.connectionCount(tp) == 0, "a connection left after the peer went",
              std::to_string(stack.connectionCount(tp)));
        ERR_clear_error();
    }
};

SSL_CTX* make_ctx(bool server, bool with_cert)
{
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (with_cert) {
        check(SSL_CTX_use_certificate_chain_file(ctx, certs->cert.c_str()) == 1 &&
                  SSL_CTX_use_PrivateKey_file(ctx, certs->key.c_str(), SSL_FILETYPE_PEM) == 1,
              "the harness's certificate");
    }
    return ctx;
}

std::string request_line(int port)
{
    return "OPTIONS sip:peer@127.0.0.1:" + std::to_string(port) + ";transport=tls SIP/2.0\r\n";
}

}  // namespace

// osip's transaction timers run on the harness's clock.
extern "C" int osip_gettimeofday(struct timeval* tp, void*)
{
    tp->tv_sec = fake_ms / 1000;
    tp->tv_usec = (fake_ms % 1000) * 1000;
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_netns("tls_fuzz");
    signal(SIGPIPE, SIG_IGN);  // as the daemon does: TLS writes to a closed peer
    certs = new testsupport::TlsCert();
    client_ctx = make_ctx(false, false);
    client_cert_ctx = make_ctx(false, true);
    server_ctx = make_ctx(true, true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    unsigned flags = data[0];
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    static const size_t pieces[] = {1, 5, 64, 200, 512, 1500, 4096, 65536};
    size_t piece = pieces[(flags >> 2) & 7];
    int way = (flags >> 5) & 3;

    tls_options_t tls;
    tls.cert_file = certs->cert;
    tls.key_file = certs->key;
    tls.ca_file = certs->cert;
    static const tls_options_t::Verify verify[] = {tls_options_t::Verify::None, tls_options_t::Verify::Optional,
                                                   tls_options_t::Verify::Mandatory, tls_options_t::Verify::None};
    tls.client_verify = verify[flags & 3];
    User user;
    stack_config_t sc;
    sc.clock_ms = [] { return fake_ms; };
    sc.idle_connection_ms = 60000;
    Stack stack(&user, sc);
    user.stack = &stack;
    int tp = stack.addTransport(TransportType::TLS, "127.0.0.1", 0, &tls);
    check(tp > 0, "TLS transport", strerror(-tp));
    int port = stack.localAddress(tp).port();
    Run run{stack, user, tp};

    if (way == 0) {
        // plain bytes on the TLS port never reach the user
        int fd = connect_to(port);
        run.rounds(2);
        run.write(fd, nullptr, input, piece);
        run.rounds(4);
        check(user.requests == 0, "a request reached the user without a handshake");
        close_reset(fd);
    } else if (way == 1) {
        int fd = connect_to(port);
        bool with_cert = flags & 0x80;
        SSL* ssl = SSL_new(with_cert ? client_cert_ctx : client_ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_connect_state(ssl);
        bool up = run.handshake(ssl);
        bool mandatory = (flags & 3) == 2;
        if (up) {
            run.write(fd, ssl, input, piece);
            StreamFramer framer;
            parse_all(framer, run.read(ssl));
            if (mandatory && !with_cert)
                check(user.requests == 0, "a request reached the user without the client certificate it must send");
            check(!user.verified_seen || with_cert, "a client without a certificate counted as verified");
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        close_reset(fd);
    } else {
        // the stack connects out to a server of the harness
        int lport = 0;
        int listener = fuzz::loopback_socket(SOCK_STREAM, &lport);
        Message req = Message::parse(request_line(lport) + "Via: SIP/2.0/TLS 127.0.0.1:" + std::to_string(port) +
                                     "\r\nFrom: <sip:stack@127.0.0.1>;tag=s1\r\nTo: <sip:peer@127.0.0.1>\r\n"
                                     "Call-ID: tls1@stack\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n"
                                     "Content-Length: 0\r\n\r\n");
        check(stack.sendRequest(std::move(req)) > 0, "the stack's request");
        int fd = -1;
        for (int i = 0; i < 50 && fd < 0; ++i) {
            run.rounds(1);
            fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        }
        check(fd >= 0, "the stack did not connect");
        if (way == 2) {
            run.write(fd, nullptr, input, piece);
            run.rounds(4);
        } else {
            SSL* ssl = SSL_new(server_ctx);
            SSL_set_fd(ssl, fd);
            SSL_set_accept_state(ssl);
            if (run.handshake(ssl)) {
                StreamFramer framer;
                // $B in the input is the branch of the stack's request
                fuzz::replace_all(&input, "$B", parse_all(framer, run.read(ssl)));
                fuzz::replace_all(&input, "$P", std::to_string(port));
                run.write(fd, ssl, input, piece);
                run.rounds(4);
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
        }
        close_reset(fd);
        close(listener);
    }
    run.settle();
    fake_ms += 3600000;
    return 0;
}
