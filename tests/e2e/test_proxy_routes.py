"""Static routes of the daemon's proxy, fed by the chassis controller: the
route table arrives in chunks of the ".20.0" command, a routed call is
rewritten and forked to two SIPp peers (the loser is cancelled), the table
is replaced while calls run, a request the proxy could not pass on as it
came is refused instead of routed, and routed requests meet the RFC's edges
(big requests go by TCP, strict routers are routed for, the challenges of
forked branches reach the caller together)."""

import json
import os
import re
import socket
import subprocess
import time
import unittest

import controller_peer as cp
from linegw_harness import ScratchTestCase
from sip_peer import datagram_of_call

SIPP_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sip_proxy", "sipp")

# Targets forked at once (0x8), and the rest of the request chain skipped
# once a route matched (0x4).
FLAGS = "12"


def sip_request(method, ruri, call, via, body="", headers=()):
    """A request of a phone at 127.0.0.1:5070 with a body of body."""
    return ("%s %s SIP/2.0\r\n"
            "Via: SIP/2.0/%s;branch=z9hG4bK-%s;rport\r\n"
            "Max-Forwards: 70\r\n"
            "From: <sip:phone@127.0.0.1>;tag=%s\r\n"
            "To: <%s>\r\n"
            "Call-ID: %s\r\n"
            "CSeq: 1 %s\r\n"
            "Contact: <sip:phone@127.0.0.1:5070>\r\n"
            "%s"
            "Content-Type: text/plain\r\n"
            "Content-Length: %d\r\n\r\n%s"
            % (method, ruri, via, call, call, ruri, call, method, "".join(h + "\r\n" for h in headers),
               len(body), body)).encode()


def sip_answer(request, status, headers=()):
    """An answer to request (bytes) that repeats its Vias, From, To, Call-ID
    and CSeq, with a To tag."""
    head = request.split(b"\r\n\r\n", 1)[0].decode()
    lines = ["SIP/2.0 %s" % status]
    for line in head.split("\r\n")[1:]:
        name = line.split(":", 1)[0].strip().lower()
        if name == "to":
            line += ";tag=far"
        if name in ("via", "from", "to", "call-id", "cseq"):
            lines.append(line)
    return ("\r\n".join(lines + list(headers) + ["Content-Length: 0", "", ""])).encode()


def read_stream(conn, timeout=10):
    """One message from a stream socket, framed by its Content-Length."""
    data = b""
    deadline = time.monotonic() + timeout
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            m = re.search(rb"\r\n(?:Content-Length|l)[ \t]*:[ \t]*(\d+)", data[:end + 2], re.I)
            total = end + 4 + (int(m.group(1)) if m else 0)
            if len(data) >= total:
                return data[:total]
        conn.settimeout(max(deadline - time.monotonic(), 0.01))
        chunk = conn.recv(65536)
        if not chunk:
            raise AssertionError("the connection closed after %r" % data[:200])
        data += chunk


class ProxyRoutesTest(ScratchTestCase):
    def setUp(self):
        self.ident = 0
        self.peers = []

    def tearDown(self):
        for p in self.peers:
            if p.poll() is None:
                p.kill()
            p.wait()

    def start_gateway(self):
        s = self.scratch()
        s.write_config({"globalconf": {"dhcp": "no", "flags": FLAGS}, "master": 0})
        sim = s.start_sim()
        d = s.start("-d")
        d.wait_until("the proxy does not listen", lambda: s.listening("u", 5060))
        # The management link answers once the poller runs; a Get may be sent again.
        peer = cp.ControllerPeer(sim)
        self.assertIsNotNone(peer.request(cp.GET, 0, cp.get_body([".5.0"]), timeout=30),
                             "the management link does not answer")
        return s, peer, d

    def command(self, peer, command):
        self.ident = (self.ident + 1) % 256
        # One try: a Set sent again would carry its chunk twice.
        got = peer.request(cp.SET, self.ident, cp.set_body([(".20.0", cp.string_value(json.dumps(command)))]),
                           timeout=10, retry=10)
        self.assertIsNotNone(got, command)
        self.assertEqual(cp.parse_list(got.packet[2:], status_only=True), [(".20.0", 0, None)])

    def send_table(self, peer, cmd, value, size=40):
        """value's JSON text in chunks of size bytes."""
        text = json.dumps(value, separators=(",", ":"))
        for off in range(0, len(text), size):
            self.command(peer, {"cmd": cmd, "off": off, "data": text[off:off + size]})

    def sipp(self, s, scenario, port, *args, wait=False):
        """A SIPp instance in the namespace on 127.0.0.1:port, messages in <root>/<port>.msg."""
        cmd = ["ip", "netns", "exec", s.ns, "sipp", "-sf", os.path.join(SIPP_DIR, scenario), "-i", "127.0.0.1",
               "-p", str(port), "-nostdin", "-timeout", "30", "-timeout_error", "-trace_err", "-trace_msg",
               "-message_file", s.path("/%d.msg" % port), "-error_file", s.path("/%d.err" % port)] + list(args)
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.peers.append(p)
        if not wait:
            deadline = time.monotonic() + 10
            while not s.listening("u", port):
                self.assertIsNone(p.poll(), p.stdout.read() if p.poll() is not None else "")
                self.assertLess(time.monotonic(), deadline, "SIPp does not listen on %d" % port)
                time.sleep(0.02)
        return p

    def finished(self, s, p, port, d):
        out, _ = p.communicate(timeout=60)
        errors = ""
        if os.path.exists(s.path("/%d.err" % port)):
            with open(s.path("/%d.err" % port)) as f:
                errors = f.read()
        self.assertEqual(p.returncode, 0, "SIPp on %d\n%s\n%s\n--- daemon\n%s"
                         % (port, out[-2000:], errors, "\n".join(d.output()[-40:])))

    def received(self, s, port, pattern):
        """Requests SIPp on port received whose first line matches pattern."""
        with open(s.path("/%d.msg" % port), errors="replace") as f:
            text = f.read()
        return re.findall(r"^" + pattern, text, re.M)

    def test_a_routed_call_is_rewritten_and_forked_and_the_loser_cancelled(self):
        s, peer, d = self.start_gateway()
        self.send_table(peer, "routes", [
            {"p": "^sip:9([0-9]+)@", "o": 1, "t": "sip:win$1@127.0.0.1:5081"},
            {"p": "^sip:(9)([0-9]+)@", "o": 2, "t": "sip:lose$2@127.0.0.1:5082"},
        ])
        win = self.sipp(s, "uas_answer.xml", 5081, "-m", "1")
        lose = self.sipp(s, "uas_cancelled.xml", 5082, "-m", "1")
        caller = self.sipp(s, "uac_call.xml", 5070, "127.0.0.1:5060", "-s", "9123", "-m", "1", wait=True)
        for p, port in ((caller, 5070), (win, 5081), (lose, 5082)):
            self.finished(s, p, port, d)
        self.assertEqual(len(self.received(s, 5081, r"INVITE sip:win123@127\.0\.0\.1:5081 ")), 1)
        self.assertEqual(len(self.received(s, 5082, r"INVITE sip:lose123@127\.0\.0\.1:5082 ")), 1)
        self.assertEqual(len(self.received(s, 5082, r"CANCEL sip:lose123@")), 1)

        # A registrations batch reaches the sync agent the same way.
        self.send_table(peer, "registrations", [])
        d.wait_line(r"--> registrations updated\.$")
        d.terminate()
        self.assertEqual(d.wait(), 0)

    def test_the_route_table_is_replaced_while_calls_run(self):
        s, peer, d = self.start_gateway()
        self.send_table(peer, "routes", [{"p": "^sip:8([0-9]+)@", "o": 1, "t": "sip:old$1@127.0.0.1:5081"}])
        old = self.sipp(s, "uas_answer.xml", 5081)
        new = self.sipp(s, "uas_answer.xml", 5082)
        calls = 30
        caller = self.sipp(s, "uac_call.xml", 5070, "127.0.0.1:5060", "-s", "8123", "-r", "10", "-l", "10",
                           "-m", str(calls), wait=True)
        # Once some calls went to the old route, the controller sends a new table.
        d.wait_until("no call reached the old route",
                        lambda: os.path.exists(s.path("/5081.msg"))
                        and len(self.received(s, 5081, r"INVITE sip:old")) >= 5)
        self.send_table(peer, "routes", [{"p": "^sip:8([0-9]+)@", "o": 1, "t": "sip:new$1@127.0.0.1:5082"},
                                         {"p": "^sip:7", "o": 2, "t": "sip:other@127.0.0.1:5083"}])
        self.finished(s, caller, 5070, d)
        for p in (old, new):
            p.terminate()
            p.wait(timeout=30)
        to_old = len(self.received(s, 5081, r"INVITE sip:old123@"))
        to_new = len(self.received(s, 5082, r"INVITE sip:new123@"))
        self.assertGreater(to_old, 0)
        self.assertGreater(to_new, 0)
        self.assertEqual(to_old + to_new, calls)
        # Each call ended on the peer that answered it.
        self.assertEqual(len(self.received(s, 5081, r"BYE ")), to_old)
        self.assertEqual(len(self.received(s, 5082, r"BYE ")), to_new)
        d.terminate()
        self.assertEqual(d.wait(), 0)

    def test_a_request_that_would_not_pass_on_as_it_came_is_refused(self):
        """A phone's INVITE whose Content-Type has a parameter without a value,
        or whose To is an addr-spec holding '>', would go on as text the next
        hop reads otherwise (a Content-Type that swallows Max-Forwards, a To
        that does not parse): the phone gets 400 and the route's target
        nothing. The same INVITE written soundly goes on as it came."""
        s, peer, d = self.start_gateway()
        self.send_table(peer, "routes", [{"p": "^sip:9([0-9]+)@", "o": 1, "t": "sip:far$1@127.0.0.1:5081"}])
        far = s.ns_socket(socket.AF_INET, socket.SOCK_DGRAM)
        far.bind(("127.0.0.1", 5081))
        phone = s.ns_socket(socket.AF_INET, socket.SOCK_DGRAM)
        phone.bind(("127.0.0.1", 5070))
        sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"

        def invite(call, content_type="application/sdp", to="<sip:9123@127.0.0.1>"):
            phone.sendto(("INVITE sip:9123@127.0.0.1 SIP/2.0\r\n"
                          "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-%s;rport\r\n"
                          "Max-Forwards: 70\r\n"
                          "From: <sip:phone@127.0.0.1>;tag=%s\r\n"
                          "To: %s\r\n"
                          "Call-ID: %s\r\n"
                          "CSeq: 1 INVITE\r\n"
                          "Contact: <sip:phone@127.0.0.1:5070>\r\n"
                          "Content-Type: %s\r\n"
                          "Content-Length: %d\r\n\r\n%s"
                          % (call, call, to, call, content_type, len(sdp), sdp)).encode(), ("127.0.0.1", 5060))

        def receive(sock, call):
            """The first message on sock of that Call-ID, and the ones of other calls before it."""
            deadline = time.monotonic() + 10
            others = []
            while True:
                sock.settimeout(max(deadline - time.monotonic(), 0.01))
                try:
                    text = sock.recv(65536).decode(errors="replace")
                except socket.timeout:
                    self.fail("nothing of call %s\n--- daemon\n%s" % (call, "\n".join(d.output()[-20:])))
                if re.search(r"^Call-ID: %s\r$" % call, text, re.M):
                    return text, others
                others.append(text)

        for call, kwargs in (("media-parameter", {"content_type": "application/sdp;x"}),
                             ("to-bracket", {"to": "si:lm>"})):
            invite(call, **kwargs)
            answer, _ = receive(phone, call)
            self.assertTrue(answer.startswith("SIP/2.0 400 "), answer)
        invite("sound")
        forwarded, before = receive(far, "sound")
        self.assertEqual(before, [])
        self.assertTrue(forwarded.startswith("INVITE sip:far123@127.0.0.1:5081 SIP/2.0\r\n"), forwarded)
        self.assertRegex(forwarded, r"\r\nMax-Forwards: 69\r\n")
        self.assertRegex(forwarded, r"\r\nContent-Type: application/sdp\r\n")
        self.assertRegex(forwarded, r"\r\nTo: <sip:9123@127\.0\.0\.1>\r\n")
        self.assertTrue(forwarded.endswith("\r\n\r\n" + sdp), forwarded)
        d.terminate()
        self.assertEqual(d.wait(), 0)

    def udp(self, s, port):
        sock = s.ns_socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", port))
        return sock

    def take(self, sock, call, d, timeout=10):
        """The first datagram on sock of that Call-ID (others are dropped)."""
        data = datagram_of_call(sock, call, timeout)
        if data is None:
            self.fail("nothing of call %s\n--- daemon\n%s" % (call, "\n".join(d.output()[-20:])))
        return data

    def test_big_requests_strict_routers_and_forked_challenges(self):
        """What the proxy passes on where the RFC asks it to act, on one
        board: big requests, strict routers, challenges of forked branches."""
        s, peer, d = self.start_gateway()
        self.send_table(peer, "routes", [
            {"p": "^sip:96([0-9]+)@", "o": 1, "t": "sip:96$1@127.0.0.1:5081"},
            {"p": "^sip:97([0-9]+)@", "o": 1, "t": "sip:97$1@127.0.0.1:5082"},
            {"p": "^sip:98([0-9]+)@", "o": 1, "t": "sip:98$1@127.0.0.1:5081;transport=udp"},
            {"p": "^sip:95([0-9]+)@", "o": 1, "t": "sip:95$1@127.0.0.1:5070"},
            {"p": "^sip:94([0-9]+)@", "o": 1, "t": "sip:a$1@127.0.0.1:5081"},
            {"p": "^sip:(9)(4[0-9]+)@", "o": 2, "t": "sip:b$2@127.0.0.1:5082"},
        ])
        phone = self.udp(s, 5070)
        far = self.udp(s, 5081)
        far_udp_only = self.udp(s, 5082)
        listener = s.ns_socket()
        listener.bind(("127.0.0.1", 5081))
        listener.listen(4)
        listener.settimeout(10)
        tcp_phone = s.ns_socket()
        try:
            self.big_requests(s, d, phone, far, far_udp_only, listener, tcp_phone)
            self.strict_routers(d, phone, far)
            self.forked_challenges(d, phone, far, far_udp_only)
        finally:
            for sock in (phone, far, far_udp_only, listener, tcp_phone):
                sock.close()
        d.terminate()
        self.assertEqual(d.wait(), 0)

    def big_requests(self, s, d, phone, far, far_udp_only, listener, tcp_phone):
        """A request over 1,300 bytes whose next hop names no transport
        leaves by TCP, whether it came by UDP or TCP; by UDP again when the
        next hop refuses the connection, or when the route names UDP. Small
        ones stay on UDP, and answers go back on the transport the request
        came on."""
        connections = []

        def by_tcp(call):
            if not connections:
                conn, _ = listener.accept()
                connections.append(conn)
            data = read_stream(connections[0])
            self.assertIn(b"\r\nCall-ID: %s\r\n" % call.encode(), data)
            return data

        try:
            for call, number, size, leaves, sock in (
                    ("small", "96001", 100, "UDP", far),
                    ("big", "96002", 1400, "TCP", None),
                    ("refused", "97001", 1400, "UDP", far_udp_only),
                    ("named-udp", "98001", 1400, "UDP", far)):
                with self.subTest(call):
                    phone.sendto(sip_request("MESSAGE", "sip:%s@127.0.0.1" % number, call, "UDP 127.0.0.1:5070",
                                             "x" * size), ("127.0.0.1", 5060))
                    got = self.take(sock, call, d) if sock else by_tcp(call)
                    self.assertRegex(got, rb"^MESSAGE sip:%s@127\.0\.0\.1:508[12][; ]" % number.encode())
                    self.assertRegex(got, rb"\r\nVia: SIP/2\.0/%s [^\r]*\r\nVia: SIP/2\.0/UDP 127\.0\.0\.1:5070;"
                                     % leaves.encode())
                    self.assertTrue(got.endswith(b"\r\n\r\n" + b"x" * size))
                    answer = sip_answer(got, "200 OK")
                    if sock:
                        sock.sendto(answer, ("127.0.0.1", 5060))
                    else:
                        connections[0].sendall(answer)
                    self.assertTrue(self.take(phone, call, d).startswith(b"SIP/2.0 200 OK\r\n"))

            # A phone on TCP: its big request leaves by TCP too, its answer
            # comes back on its connection.
            tcp_phone.connect(("127.0.0.1", 5060))
            tcp_phone.sendall(sip_request("MESSAGE", "sip:96003@127.0.0.1", "over-tcp", "TCP 127.0.0.1:5070",
                                          "y" * 2000))
            got = by_tcp("over-tcp")
            self.assertRegex(got, rb"\r\nVia: SIP/2\.0/TCP [^\r]*\r\nVia: SIP/2\.0/TCP 127\.0\.0\.1:5070;")
            connections[0].sendall(sip_answer(got, "200 OK"))
            self.assertTrue(read_stream(tcp_phone).startswith(b"SIP/2.0 200 OK\r\n"))
        finally:
            for conn in connections:
                conn.close()
    def strict_routers(self, d, phone, far):
        """A next hop whose Route has no lr gets its own URI as the
        Request-URI and the old one as the last Route, for the INVITE and its
        CANCEL; a strict router's request addressed to the proxy's
        Record-Route URI is routed by its last Route, the Request-URI it
        stood for, not taken as the board's own."""
        phone.sendto(sip_request("INVITE", "sip:96001@127.0.0.1", "to-strict", "UDP 127.0.0.1:5070",
                                 headers=["Route: <sip:127.0.0.1:5081>"]), ("127.0.0.1", 5060))
        invite = self.take(far, "to-strict", d)
        self.assertTrue(invite.startswith(b"INVITE sip:127.0.0.1:5081 SIP/2.0\r\n"), invite)
        self.assertEqual(re.findall(rb"\r\nRoute: ([^\r]*)", invite), [b"<sip:96001@127.0.0.1>"])
        record_route = re.search(rb"\r\nRecord-Route: <([^>\r]*)>", invite).group(1)
        far.sendto(sip_answer(invite, "180 Ringing"), ("127.0.0.1", 5060))
        while not self.take(phone, "to-strict", d).startswith(b"SIP/2.0 180 "):
            pass
        phone.sendto(sip_request("CANCEL", "sip:96001@127.0.0.1", "to-strict", "UDP 127.0.0.1:5070",
                                 headers=["Route: <sip:127.0.0.1:5081>"]), ("127.0.0.1", 5060))
        cancel = self.take(far, "to-strict", d)
        self.assertTrue(cancel.startswith(b"CANCEL sip:127.0.0.1:5081 SIP/2.0\r\n"), cancel)
        self.assertEqual(re.findall(rb"\r\nRoute: ([^\r]*)", cancel), [b"<sip:96001@127.0.0.1>"])
        far.sendto(sip_answer(cancel, "200 OK"), ("127.0.0.1", 5060))
        far.sendto(sip_answer(invite, "487 Request Terminated"), ("127.0.0.1", 5060))

        # The far end, a strict router, calls back by the route set it was given.
        for method in ("MESSAGE", "INVITE"):
            with self.subTest(method):
                call = "from-strict-" + method
                far.sendto(sip_request(method, record_route.decode(), call, "UDP 127.0.0.1:5081",
                                       headers=["Route: <sip:95001@127.0.0.1>"])
                           .replace(b"To: <%s>" % record_route, b"To: <sip:95001@127.0.0.1>"),
                           ("127.0.0.1", 5060))
                got = self.take(phone, call, d)
                self.assertTrue(got.startswith(b"%s sip:95001@127.0.0.1:5070 SIP/2.0\r\n" % method.encode()), got)
                self.assertNotIn(b"\r\nRoute:", got)
                phone.sendto(sip_answer(got, "486 Busy Here"), ("127.0.0.1", 5060))
    def forked_challenges(self, d, phone, a, b):
        """Two branches answer 401 and 407, or two 407s of two realms: the
        answer passed back carries every branch's challenge as written."""
        www_a = 'WWW-Authenticate: Digest realm="a", nonce="n1",\r\n algorithm=MD5,  qop="auth"'
        proxy_a = 'Proxy-Authenticate: Digest  realm="a",nonce="n2"'
        proxy_b = 'Proxy-Authenticate: Digest realm="b", nonce="n3", opaque="o"'
        for call, first, second, status, want in (
                ("401-407", ("401 Unauthorized", www_a), ("407 Proxy Authentication Required", proxy_b),
                 b"401", [www_a, proxy_b]),
                ("407-407", ("407 Proxy Authentication Required", proxy_a),
                 ("407 Proxy Authentication Required", proxy_b), b"407", [proxy_a, proxy_b])):
            with self.subTest(call):
                phone.sendto(sip_request("MESSAGE", "sip:94001@127.0.0.1", call, "UDP 127.0.0.1:5070", "hi"),
                             ("127.0.0.1", 5060))
                to_a, to_b = self.take(a, call, d), self.take(b, call, d)
                a.sendto(sip_answer(to_a, first[0], [first[1]]), ("127.0.0.1", 5060))
                time.sleep(0.05)
                b.sendto(sip_answer(to_b, second[0], [second[1]]), ("127.0.0.1", 5060))
                got = self.take(phone, call, d)
                self.assertTrue(got.startswith(b"SIP/2.0 " + status), got)
                challenges = re.findall(rb"\r\n((?:WWW|Proxy)-Authenticate:[^\r]*(?:\r\n[ \t][^\r]*)*)", got)
                self.assertEqual(sorted(challenges), sorted(w.encode() for w in want))

if __name__ == "__main__":
    unittest.main()
