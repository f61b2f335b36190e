// The stack over TCP and TLS: framing, the connection table, idle clean-up,
// connection errors, verified TLS peers; and IPv6.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "sip/core/resolver.h"
#include "sip/core/response.h"
#include "sip/core/tcp_transport.h"
#include "sip_peer.h"
#include "support/tls_cert.h"

using namespace sipcore;
using namespace siptest;

namespace {

void answer_200(Recorder& rec)
{
    rec.answer([](Stack& s, int tid, const Message& req) { s.sendResponse(tid, make_response(req, 200)); });
}

Message request_to(const std::string& uri, const char* method = "OPTIONS")
{
    Message req = Message::parse(options_text(1, "x", "127.0.0.1", "UDP", method));
    req.popVia();
    req.setRequestUri(Uri::parse(uri));
    return req;
}

}  // namespace

TEST(StackTcp, FramesStreamAndAnswersOnTheSameConnection)
{
    Recorder rec;
    Stack stack(&rec);
    rec.stack = &stack;
    answer_200(rec);
    int tp = stack.addTransport(TransportType::TCP, "127.0.0.1", 0);
    ASSERT_GT(tp, 0);
    stack.start();
    TcpPeer peer(stack.localAddress(tp));
    ASSERT_TRUE(peer.ok);
    // two messages in one write, a third split across writes, keep-alives between
    std::string a = options_text(5999, "z9hG4bKt1", "192.0.2.1", "TCP");
    std::string b = options_text(5999, "z9hG4bKt2", "192.0.2.1", "TCP");
    std::string c = options_text(5999, "z9hG4bKt3", "192.0.2.1", "TCP");
    peer.send(a + b + "\r\n\r\n" + c.substr(0, 40));
    usleep(20000);
    peer.send(c.substr(40));
    std::set<std::string> branches;
    for (int i = 0; i < 3; ++i) {
        Message r = Message::parse(peer.recv());
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r.statusCode(), 200);
        branches.insert(r.topBranch());
    }
    EXPECT_EQ(branches.size(), 3u);
    EXPECT_EQ(stack.connectionCount(tp), 1u);

    // garbage with no Content-Length cannot be framed: the connection goes
    TcpPeer bad(stack.localAddress(tp));
    bad.send("OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/TCP 1.2.3.4\r\n\r\n");
    EXPECT_TRUE(bad.closedByPeer());
    TcpPeer huge(stack.localAddress(tp));
    huge.send(std::string(300 * 1024, 'A'));
    EXPECT_TRUE(huge.closedByPeer());
    // the first connection still works
    peer.send(options_text(5999, "z9hG4bKt4", "192.0.2.1", "TCP"));
    EXPECT_EQ(status_of(peer.recv()), 200);
}

TEST(StackTcp, ReusesConnectionsForLaterRequests)
{
    Recorder rec;
    Stack stack(&rec);
    rec.stack = &stack;
    int tp = stack.addTransport(TransportType::TCP, "127.0.0.1", 0);
    ASSERT_GT(tp, 0);
    stack.start();
    sock_addr_t la = make_addr("127.0.0.1", 0);
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(lfd, la.sa(), la.len), 0);
    listen(lfd, 4);
    sock_addr_t srv;
    srv.len = sizeof srv.ss;
    getsockname(lfd, srv.sa(), &srv.len);
    std::string uri = "sip:peer@127.0.0.1:" + std::to_string(srv.port()) + ";transport=tcp";

    int tid = stack.sendRequest(request_to(uri));
    ASSERT_GT(tid, 0);
    TcpPeer conn(accept(lfd, nullptr, nullptr));
    Message req = Message::parse(conn.recv());
    ASSERT_TRUE(req);
    EXPECT_EQ(req.via().protocol, "TCP");
    conn.send(make_response(req, 200).toString());
    report_t r;
    ASSERT_TRUE(rec.next("response", &r));
    EXPECT_EQ(r.tid, tid);

    int tid2 = stack.sendRequest(request_to(uri));
    Message req2 = Message::parse(conn.recv());
    ASSERT_TRUE(req2) << "second request on the same connection";
    conn.send(make_response(req2, 404).toString());
    ASSERT_TRUE(rec.next("response", &r));
    EXPECT_EQ(r.tid, tid2);
    EXPECT_EQ(r.code, 404);
    pollfd p{lfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0) << "no second connection";
    EXPECT_EQ(stack.connectionCount(tp), 1u);

    // the peer goes away: a request to a closed port is a transport error
    close(lfd);
    int tid3 = stack.sendRequest(request_to("sip:peer@127.0.0.1:1;transport=tcp"));
    ASSERT_TRUE(rec.next("error", &r));
    EXPECT_EQ(r.tid, tid3);
    ASSERT_TRUE(rec.next("terminated", &r));
}

TEST(StackTcp, IdleConnectionsAreClosed)
{
    std::atomic<int64_t> now{1000};
    Recorder rec;
    stack_config_t cfg;
    cfg.clock_ms = [&] { return now.load(); };
    cfg.idle_connection_ms = 30000;
    Stack stack(&rec, cfg);
    rec.stack = &stack;
    answer_200(rec);
    int tp = stack.addTransport(TransportType::TCP, "127.0.0.1", 0);
    // driven by hand: no thread, the clock moves when the test says
    TcpPeer peer(stack.localAddress(tp));
    peer.send(options_text(5999, "z9hG4bKidle", "127.0.0.1", "TCP"));
    for (int i = 0; i < 5; ++i)
        stack.runOnce(20);
    EXPECT_EQ(status_of(peer.recv(100)), 200);
    EXPECT_EQ(stack.connectionCount(tp), 1u);
    now += 20000;
    stack.runOnce(0);
    EXPECT_EQ(stack.connectionCount(tp), 1u);
    now += 11000;
    stack.runOnce(0);
    EXPECT_EQ(stack.connectionCount(tp), 0u);
    EXPECT_TRUE(peer.closedByPeer(100));
}

TEST(StackIpv6, UdpAndTcpOnLoopback)
{
    Recorder rec;
    Stack stack(&rec);
    rec.stack = &stack;
    answer_200(rec);
    int udp = stack.addTransport(TransportType::UDP, "::1", 0);
    if (udp < 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    int tcp = stack.addTransport(TransportType::TCP, "::1", 0);
    ASSERT_GT(tcp, 0);
    stack.start();
    UdpPeer peer("::1");
    peer.send(options_text(peer.port(), "z9hG4bK6u", "[::1]"), stack.localAddress(udp));
    std::string r = peer.recv();
    EXPECT_EQ(status_of(r), 200) << r;
    TcpPeer tpeer(stack.localAddress(tcp));
    tpeer.send(options_text(5060, "z9hG4bK6t", "[::1]", "TCP"));
    EXPECT_EQ(status_of(tpeer.recv()), 200);
}

TEST(SipResolver, NumericAndHostsFile)
{
    Recorder rec;
    Stack stack(&rec);
    std::vector<sock_addr_t> got;
    int err = 1;
    stack.resolver().resolve("192.0.2.9", 5061, [&](int e, std::vector<sock_addr_t> a) {
        err = e;
        got = std::move(a);
    });
    ASSERT_EQ(err, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].key(), "192.0.2.9:5061");
    stack.resolver().resolve("[2001:db8::1]", 5060, [&](int e, std::vector<sock_addr_t> a) { got = std::move(a); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].key(), "[2001:db8::1]:5060");
    // "localhost" comes from the hosts file, no DNS traffic
    err = 1;
    got.clear();
    stack.resolver().resolve("localhost", 5060, [&](int e, std::vector<sock_addr_t> a) {
        err = e;
        got = std::move(a);
    });
    for (int i = 0; i < 100 && err == 1; ++i)
        stack.runOnce(10);
    ASSERT_EQ(err, 0);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got[0].ip() == "127.0.0.1" || got[0].ip() == "::1") << got[0].ip();
    EXPECT_EQ(got[0].port(), 5060);
}

TEST(StackTls, RequestAndResponseWithVerifiedPeers)
{
    testsupport::TlsCert certs;
    tls_options_t tls;
    tls.cert_file = certs.cert;
    tls.key_file = certs.key;
    tls.ca_file = certs.cert;
    tls.client_verify = tls_options_t::Verify::Optional;
    tls.verify_server = true;

    Recorder server_rec, client_rec;
    Stack server(&server_rec), client(&client_rec);
    server_rec.stack = &server;
    client_rec.stack = &client;
    answer_200(server_rec);
    int stp = server.addTransport(TransportType::TLS, "127.0.0.1", 0, &tls);
    ASSERT_GT(stp, 0);
    ASSERT_GT(client.addTransport(TransportType::TLS, "127.0.0.1", 0, &tls), 0);
    server.start();
    client.start();
    int port = server.localAddress(stp).port();
    int tid = client.sendRequest(request_to("sip:srv@127.0.0.1:" + std::to_string(port) + ";transport=tls"));
    ASSERT_GT(tid, 0);
    report_t r;
    ASSERT_TRUE(client_rec.next("response", &r, 5000));
    EXPECT_EQ(r.code, 200);
    ASSERT_TRUE(server_rec.next("request", &r));
    EXPECT_EQ(r.from.transport, TransportType::TLS);
    EXPECT_TRUE(r.from.tls_verified);
    EXPECT_NE(r.from.tls_subject.find("localhost"), std::string::npos) << r.from.tls_subject;

    // a plain TCP client speaking to the TLS port fails the handshake and is dropped
    TcpPeer plain(server.localAddress(stp));
    plain.send(options_text(5061, "z9hG4bKplain", "127.0.0.1", "TLS"));
    EXPECT_TRUE(plain.closedByPeer(3000));

    // bad certificate files are refused at listen time
    tls_options_t broken = tls;
    broken.cert_file = "/nonexistent/cert.pem";
    EXPECT_LT(server.addTransport(TransportType::TLS, "127.0.0.1", 0, &broken), 0);
    EXPECT_LT(server.addTransport(TransportType::TLS, "127.0.0.1", 0, nullptr), 0);
}

TEST(StackTls, MandatoryClientCertificate)
{
    testsupport::TlsCert certs;
    tls_options_t srv_tls;
    srv_tls.cert_file = certs.cert;
    srv_tls.key_file = certs.key;
    srv_tls.ca_file = certs.cert;
    srv_tls.client_verify = tls_options_t::Verify::Mandatory;
    tls_options_t anon;  // a client with no certificate of its own
    Recorder server_rec, client_rec;
    Stack server(&server_rec), client(&client_rec);
    server_rec.stack = &server;
    answer_200(server_rec);
    int stp = server.addTransport(TransportType::TLS, "127.0.0.1", 0, &srv_tls);
    ASSERT_GT(client.addTransport(TransportType::TLS, "127.0.0.1", 0, &anon), 0);
    server.start();
    client.start();
    int port = server.localAddress(stp).port();
    int tid = client.sendRequest(request_to("sip:srv@127.0.0.1:" + std::to_string(port) + ";transport=tls"));
    report_t r;
    ASSERT_TRUE(client_rec.next("error", &r, 5000));
    EXPECT_EQ(r.tid, tid);
    EXPECT_FALSE(server_rec.next("request", &r, 200));
}

namespace {

sock_addr_t addr(const std::string& ip, int port = 5060)
{
    sock_addr_t a = make_addr(ip, port);
    if (a.family() == AF_INET6 && ip.rfind("fe80", 0) == 0)
        reinterpret_cast<sockaddr_in6*>(&a.ss)->sin6_scope_id = ip.back() == '1' ? 2 : 3;
    return a;
}

// A client of the stack from a loopback address of its own choice.
int connect_from(const std::string& source, const sock_addr_t& to, int rcvbuf = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sock_addr_t src = make_addr(source, 0);
    if (bind(fd, src.sa(), src.len) != 0 || connect(fd, to.sa(), to.len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Connections are counted per IPv4 address and per IPv6 /64 (one host holds
// every address of its /64), in all, and their buffers against one pool.
TEST(StreamBudget, CountsPeersByAddressAndIpv6Prefix)
{
    stream_limits_t lim;
    lim.per_peer = 2;
    lim.connections = 6;
    StreamBudget b(lim);
    using A = StreamBudget::Admit;
    struct {
        const char* ip;
        A expected;
    } cases[] = {
        {"192.0.2.1", A::Yes},
        {"192.0.2.1", A::Yes},            // another port of it
        {"::ffff:192.0.2.1", A::PeerFull},  // the same address written as IPv6
        {"192.0.2.2", A::Yes},
        {"2001:db8::1", A::Yes},
        {"2001:db8::ffff:2", A::Yes},
        {"2001:db8::3", A::PeerFull},     // the same /64
        {"2001:db8:0:1::1", A::Yes},      // another /64
        {"2001:db8:0:2::1", A::Full},     // six in all
    };
    for (const auto& c : cases)
        EXPECT_EQ(b.admit(addr(c.ip)), c.expected) << c.ip;
    EXPECT_EQ(b.connections(), 6u);
    b.release(addr("2001:db8::1"));
    EXPECT_EQ(b.admit(addr("2001:db8::5")), A::Yes);
    b.release(addr("192.0.2.2"));
    b.release(addr("2001:db8::5"));
    // link-local neighbours on two links are two peers
    EXPECT_EQ(b.admit(addr("fe80::1")), A::Yes);
    EXPECT_EQ(b.admit(addr("fe80::1")), A::Yes);
    EXPECT_EQ(b.admit(addr("fe80::2")), A::Full);
    b.release(addr("192.0.2.1"));
    EXPECT_EQ(b.admit(addr("fe80::2")), A::Yes);

    // past its allowance a connection draws on the pool
    lim.allowance = 100;
    lim.pool = 1000;
    StreamBudget p(lim);
    EXPECT_TRUE(p.fits(0, 600));
    p.hold(0, 600);
    p.hold(0, 600);
    EXPECT_EQ(p.pooledBytes(), 1000u);
    EXPECT_FALSE(p.fits(0, 101));
    EXPECT_TRUE(p.fits(0, 100));
    EXPECT_TRUE(p.fits(600, 600));
    EXPECT_FALSE(p.fits(600, 700));  // not while the other holds its 600 too
    p.hold(600, 0);
    EXPECT_TRUE(p.fits(600, 1000));
    EXPECT_EQ(p.pooledBytes(), 500u);
}

// One address cannot take the stack's descriptors: what it opens past its
// share is closed at once, while another address still gets in.
TEST(StackTcp, ConnectionsAreBoundedInAllAndPerAddress)
{
    Recorder rec;
    stack_config_t cfg;
    cfg.streams.per_peer = 2;
    cfg.streams.connections = 3;
    Stack stack(&rec, cfg);
    rec.stack = &stack;
    answer_200(rec);
    int tp = stack.addTransport(TransportType::TCP, "0.0.0.0", 0);
    ASSERT_GT(tp, 0);
    sock_addr_t to = make_addr("127.0.0.1", stack.localAddress(tp).port());
    stack.start();
    TcpPeer a(connect_from("127.0.0.1", to)), b(connect_from("127.0.0.1", to)), c(connect_from("127.0.0.1", to));
    EXPECT_TRUE(c.closedByPeer());
    TcpPeer d(connect_from("127.0.0.2", to));
    d.send(options_text(5999, "z9hG4bKother", "127.0.0.2", "TCP"));
    EXPECT_EQ(status_of(d.recv()), 200) << "another address gets in";
    TcpPeer e(connect_from("127.0.0.3", to));
    EXPECT_TRUE(e.closedByPeer()) << "three in all";
    EXPECT_EQ(stack.connectionCount(tp), 3u);
    a.send(options_text(5999, "z9hG4bKfirst", "127.0.0.1", "TCP"));
    EXPECT_EQ(status_of(a.recv()), 200);
    // one closed leaves room for the next
    close(b.fd);
    b.fd = -1;
    for (int i = 0; i < 100 && stack.connectionCount(tp) > 2; ++i)
        usleep(10000);
    TcpPeer f(connect_from("127.0.0.1", to));
    f.send(options_text(5999, "z9hG4bKagain", "127.0.0.1", "TCP"));
    EXPECT_EQ(status_of(f.recv()), 200);
}

// What a connection leaves unfinished is bounded: a head past its bound,
// or a message the shared pool has no more room for, closes the
// connection, and the others go on.
TEST(StackTcp, UnfinishedMessagesAreBounded)
{
    Recorder rec;
    stack_config_t cfg;
    cfg.streams.max_head = 4096;
    cfg.streams.allowance = 4096;
    cfg.streams.pool = 20 * 1024;
    Stack stack(&rec, cfg);
    rec.stack = &stack;
    answer_200(rec);
    int tp = stack.addTransport(TransportType::TCP, "127.0.0.1", 0);
    ASSERT_GT(tp, 0);
    stack.start();
    TcpPeer head(stack.localAddress(tp));
    head.send("OPTIONS sip:stack@127.0.0.1 SIP/2.0\r\nX-Long: " + std::string(5000, 'a'));
    EXPECT_TRUE(head.closedByPeer()) << "a head past its bound";

    // each holds 12 KB of a body: 8 KB past its allowance
    std::string body(20000, 'b');
    std::string text = options_text(5999, "z9hG4bKbody", "127.0.0.1", "TCP");
    text.replace(text.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(body.size()));
    std::string start = text + body.substr(0, 12 * 1024);
    TcpPeer b1(stack.localAddress(tp)), b2(stack.localAddress(tp)), b3(stack.localAddress(tp));
    b1.send(start);
    EXPECT_FALSE(b1.closedByPeer(200));
    b2.send(start);
    EXPECT_FALSE(b2.closedByPeer(200));
    b3.send(start);
    EXPECT_TRUE(b3.closedByPeer()) << "the pool has room for two";
    b1.send(body.substr(12 * 1024));
    EXPECT_EQ(status_of(b1.recv()), 200);
    // what b1 held is free again
    TcpPeer b4(stack.localAddress(tp));
    b4.send(start);
    EXPECT_FALSE(b4.closedByPeer(200));
}

// A TLS connection must finish its handshake in time, whatever it sends.
TEST(StackTls, HandshakesNotDoneInTimeAreClosed)
{
    testsupport::TlsCert certs;
    tls_options_t tls;
    tls.cert_file = certs.cert;
    tls.key_file = certs.key;
    std::atomic<int64_t> now{1000};
    Recorder rec;
    stack_config_t cfg;
    cfg.clock_ms = [&] { return now.load(); };
    Stack stack(&rec, cfg);
    int tp = stack.addTransport(TransportType::TLS, "127.0.0.1", 0, &tls);
    ASSERT_GT(tp, 0);
    TcpPeer silent(stack.localAddress(tp)), talking(stack.localAddress(tp));
    for (int i = 0; i < 5; ++i)
        stack.runOnce(10);
    EXPECT_EQ(stack.connectionCount(tp), 2u);
    now += 9000;
    talking.send(std::string("\x16\x03\x01\x00", 4));  // a record that never ends
    stack.runOnce(10);
    stack.runOnce(0);
    EXPECT_EQ(stack.connectionCount(tp), 2u);
    now += 1000;
    stack.runOnce(0);
    EXPECT_EQ(stack.connectionCount(tp), 0u);
    EXPECT_TRUE(silent.closedByPeer(100));
    EXPECT_TRUE(talking.closedByPeer(100));
}

// A peer that reads none of its answers is read no further once they wait
// past a bound, and is dropped when they have not moved for a while.
TEST(StackTcp, UnreadAnswersPauseReadingThenDropTheConnection)
{
    std::atomic<int64_t> now{1000};
    Recorder rec;
    stack_config_t cfg;
    cfg.clock_ms = [&] { return now.load(); };
    Stack stack(&rec, cfg);
    rec.stack = &stack;
    // answers of 16 KB: the kernel's buffers fill after a few hundred
    rec.answer([](Stack& s, int tid, const Message& req) {
        Message r = make_response(req, 200);
        r.addHeader("X-Pad", std::string(16000, 'p'));
        s.sendResponse(tid, std::move(r));
    });
    int tp = stack.addTransport(TransportType::TCP, "127.0.0.1", 0);
    ASSERT_GT(tp, 0);
    TcpPeer deaf(connect_from("127.0.0.1", stack.localAddress(tp), 4096));
    ASSERT_TRUE(deaf.ok);
    fcntl(deaf.fd, F_SETFL, O_NONBLOCK);
    size_t sent = 0, request_size = 0;
    for (int i = 0, blocked = 0; i < 100000 && blocked < 100; ++i) {
        std::string text = options_text(5999, "z9hG4bKdeaf" + std::to_string(i), "127.0.0.1", "TCP");
        request_size = text.size();
        ssize_t n = ::send(deaf.fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(text.size()))
            ++sent;
        else
            ++blocked;
        if (n > 0 && n < static_cast<ssize_t>(text.size()))
            break;
        stack.runOnce(0);
    }
    size_t handled = rec.count("request");
    EXPECT_LT(handled, sent) << "read on while " << handled << " answers waited";
    for (int i = 0; i < 20; ++i)
        stack.runOnce(1);
    EXPECT_EQ(rec.count("request"), handled) << "read while its answers waited";
    EXPECT_GT(sent * request_size, 64u * 1024) << "stopped before its answers waited";
    now += 9000;
    stack.runOnce(0);
    EXPECT_EQ(stack.connectionCount(tp), 1u);
    now += 1000;
    stack.runOnce(0);
    EXPECT_EQ(stack.connectionCount(tp), 0u) << "answers unread for 10 s";
}
