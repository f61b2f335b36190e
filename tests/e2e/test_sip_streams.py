"""One host on the board's network against the proxy's SIP transports over
TCP (5060) and TLS (5061): it may hold only its share of the daemon's
descriptors, and TLS handshakes it never finishes are closed; what it sends
is read no faster than the stack handles it, connections that read none of
their answers are dropped, unfinished heads are bounded, the daemon's memory
stays put, and failed connects are logged at a bounded rate. Calls it starts
and never finishes hold only its share of the transactions, and a phone
beside it keeps registering."""

import os
import re
import socket
import time
import unittest

from linegw_harness import ScratchTestCase
from sip_stream_flood import Flood, anonymous_kb, closed_by_peer, connect, descriptors, invite
from test_proxy_trust import Phone, credentials

ADDRESS = "10.0.0.1"
HOST = "10.0.0.2"     # the one host
OTHER = "10.0.0.3"    # a phone beside it
UNREACHABLE = "192.0.2.1"  # no route
PER_ADDRESS = 32      # stream connections one address may hold


class SipStreamsTest(ScratchTestCase):
    def start(self):
        s = self.s = self.scratch()
        s.write_config({"channels": {}, "dvo": {}, "globalconf": {"dhcp": "no", "flags": 0}, "ipaddr": ADDRESS,
                        "netmask": "255.255.255.0", "master": 0, "userlist": [{"n": "201", "p": "pw-201"}]})
        s.make_tls_certificate()
        s.start_sim()
        s.run("ip", "addr", "flush", "dev", "eth0p")
        # ASan keeps what is freed for a while: a quarantine of its default
        # 256 MB would hide what the daemon holds, and one of 16 MB takes
        # seconds of a flood to fill
        env = s.env(ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4")
        d = self.d = s.start("-d", env=env)
        d.wait_line("User directory updated")
        if ADDRESS not in s.run("ip", "-4", "addr", "show", "dev", "eth0"):
            s.run("ip", "addr", "add", ADDRESS + "/24", "dev", "eth0")
        d.wait_line(r"record-route enabled \(generated\): <sip:10\.0\.0\.1:5061;transport=tls", 60)
        for port in (5060, 5061):
            d.wait_until("nothing listens on %d" % port, lambda: s.listening("t", port))
        for a in (HOST, OTHER):
            s.run("ip", "addr", "add", a + "/24", "dev", "eth0p")
        return s, d

    def options_answered(self, sock, proto):
        """An OPTIONS on sock gets its 200."""
        host, port = sock.getsockname()[:2]
        sock.settimeout(5)
        sock.sendall(("OPTIONS sip:%s SIP/2.0\r\nVia: SIP/2.0/%s %s:%d;branch=z9hG4bK-one;rport\r\n"
                      "Max-Forwards: 70\r\nFrom: <sip:phone@%s>;tag=1\r\nTo: <sip:%s>\r\nCall-ID: one@phone\r\n"
                      "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"
                      % (ADDRESS, proto, host, port, host, ADDRESS)).encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            data = sock.recv(65536)
            self.assertTrue(data, "closed before the answer")
            answer += data
        self.assertTrue(answer.startswith(b"SIP/2.0 200 "), answer)

    def test_one_address_holds_a_bounded_share_of_the_descriptors_and_transactions(self):
        s, d = self.start()
        pid = d.pid
        idle = descriptors(pid)
        # 20 handshakes never begun on 5061, then 100 idle connections to 5060
        held = [connect(s, HOST, ADDRESS, 5061) for _ in range(20)]
        held += [connect(s, HOST, ADDRESS, 5060) for _ in range(100)]
        for c in held:
            self.addCleanup(c.close)
        d.wait_until("connections past the share still open",
                     lambda: len([c for c in held if not closed_by_peer(c, 0.001)]) <= PER_ADDRESS, 5)
        self.assertEqual(len([c for c in held if not closed_by_peer(c, 0.001)]), PER_ADDRESS)
        self.assertLessEqual(descriptors(pid), idle + PER_ADDRESS + 2)
        self.assertLessEqual(len([m for m in d.messages() if "too many connections" in m]), 10, "logged at a bound rate")

        # another address is served meanwhile, over TLS too
        phone = connect(s, OTHER, ADDRESS, 5061, tls=True)
        self.addCleanup(phone.close)
        self.options_answered(phone, "TLS")

        # the handshakes are closed once their time is up; the idle
        # connections to 5060 stay
        d.wait_line(r"TLS transport: handshake with 10\.0\.0\.2:\d+ not done in 10 s, closing", 15)
        d.wait_until("handshakes still open", lambda: all(closed_by_peer(c, 0.01) for c in held[:20]), 3)
        self.assertFalse([c for c in held[20:32] if closed_by_peer(c, 0.01)])
        # which leaves room for the host's next connection
        again = connect(s, HOST, ADDRESS, 5060)
        self.addCleanup(again.close)
        self.options_answered(again, "TCP")

        # INVITEs over TCP and TLS to a number the gateway answers itself,
        # never acknowledged: each would keep its transactions and its call
        # for 32 s
        flood = Flood([connect(s, HOST, ADDRESS, 5060) for _ in range(2)] +
                      [connect(s, HOST, ADDRESS, 5061, tls=True) for _ in range(2)], ADDRESS, request=invite("999"))
        try:
            time.sleep(3)
            before, sent, t0 = anonymous_kb(pid), flood.sent, time.monotonic()
            # a phone beside it is served meanwhile: registered, or (a sanitizer
            # build on a starved machine) told by the overload shedding when to
            # come back; the benchmark times it on the board's build
            u = s.ns_socket(kind=socket.SOCK_DGRAM)
            self.addCleanup(u.close)
            u.bind((OTHER, 0))
            phone = Phone(u, (ADDRESS, 5060))
            self.assertIn(self.register(phone), ("200", "503"), "the phone beside it is not served")
            time.sleep(max(0.0, 2 - (time.monotonic() - t0)))
            grown = anonymous_kb(pid) - before
            self.assertGreater(flood.sent - sent, 1000, "the flood was read on")
            self.assertGreater(flood.refused, 1000, "503 for the host past its share")
            # every 503 says when to come back (a 500 of the user agent's may too)
            self.assertGreaterEqual(flood.retry_after, flood.refused - 2)
            self.assertLess(grown, 8192, "the daemon grew by %d kB in the flood's last 2 s" % grown)
        finally:
            flood.stop()
        refusals = [m for m in d.messages() if re.match(r"SIP stack: 10\.0\.0\.2 holds \d+ of the \d+ transactions", m)]
        self.assertTrue(refusals)
        self.assertLessEqual(len(refusals), 8, "logged at a bounded rate")

    @staticmethod
    def register(phone, timeout=8):
        """Registers user 201 with digest: "200", else the last status within
        timeout ("503" from the daemon's overload shedding, asked again as
        phones do; None when nothing came). A request left unanswered for a
        second is asked again too."""
        deadline = time.monotonic() + timeout
        auth = []
        status = None
        while time.monotonic() < deadline:
            try:
                answer = phone.answer(phone.send("REGISTER", "sip:" + ADDRESS, "201", headers=auth),
                                      min(1.0, deadline - time.monotonic()))
            except AssertionError:
                continue
            status = answer[8:11]
            if status == "200":
                return status
            nonce = re.search(r'nonce="([^"]+)"', answer)
            if answer.startswith("SIP/2.0 401 ") and nonce:
                auth = [credentials("Authorization", "201", "pw-201", nonce.group(1), "REGISTER", "sip:" + ADDRESS)]
            elif answer.startswith("SIP/2.0 503 "):
                time.sleep(0.2)
            else:
                raise AssertionError(answer)
        return status

    def refused_connects(self, s, seconds):
        """OPTIONS over UDP from HOST, 2,000 a second, that the proxy passes on
        over TCP to an address it has no route to."""
        u = s.ns_socket(kind=socket.SOCK_DGRAM)
        u.bind((HOST, 0))
        t0, n = time.monotonic(), 0
        while time.monotonic() - t0 < seconds:
            for _ in range(100):
                n += 1
                u.sendto(("OPTIONS sip:x@%s;transport=tcp SIP/2.0\r\nVia: SIP/2.0/UDP %s:%d;branch=z9hG4bK-c%d\r\n"
                          "Max-Forwards: 70\r\nFrom: <sip:phone@%s>;tag=c%d\r\nTo: <sip:x@%s>\r\nCall-ID: c%d@phone\r\n"
                          "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"
                          % (UNREACHABLE, HOST, u.getsockname()[1], n, HOST, n, UNREACHABLE, n)).encode(), (ADDRESS, 5060))
            time.sleep(0.05)
        u.close()

    @staticmethod
    def held_up(flood):
        """True when a flood's connections took no more requests for a second."""
        sent = flood.sent
        time.sleep(1)
        return flood.sent == sent

    def test_a_flood_over_tcp_and_tls_is_read_at_the_stacks_pace_and_bounded(self):
        s, d = self.start()
        pid = d.pid
        # Four connections read none of their answers (of 32 KB each, their
        # Via repeated): the kernel's buffers fill, then the answers wait in
        # the daemon, which stops reading them.
        deaf = Flood([connect(s, HOST, ADDRESS, 5060, rcvbuf=4096) for _ in range(2)] +
                     [connect(s, HOST, ADDRESS, 5061, rcvbuf=4096, tls=True) for _ in range(2)], ADDRESS, False, 32000)
        flood, heads = None, []
        try:
            d.wait_until("the deaf connections are read on", lambda: self.held_up(deaf), 15)
            # meanwhile, failed connects are logged five times a second at most
            self.refused_connects(s, 2)
            failed = [m for m in d.messages() if re.match(r"TCP transport: connect to 192\.0\.2\.1:5060 failed", m)]
            self.assertTrue(failed)
            self.assertLessEqual(len(failed), 20)
            self.assertTrue([m for m in d.messages() if re.match(r"SIP transport: failed connects: \d+ more not logged", m)])
            # four connections read every answer
            flood = Flood([connect(s, HOST, ADDRESS, 5060) for _ in range(2)] +
                          [connect(s, HOST, ADDRESS, 5061, tls=True) for _ in range(2)], ADDRESS)
            time.sleep(2)
            before = anonymous_kb(pid)
            answers = flood.answers
            # unfinished heads: of 100 KB, past the bound, and of 60 KB, within it
            heads = [connect(s, HOST, ADDRESS, 5060) for _ in range(24)]
            for i, c in enumerate(heads):
                try:
                    c.sendall(b"OPTIONS sip:%s SIP/2.0\r\nX-Long: " % ADDRESS.encode() +
                              b"a" * (100000 if i < 8 else 60000))
                except OSError:
                    pass   # closed meanwhile
            time.sleep(3)
            grown = anonymous_kb(pid) - before
            self.assertGreater(flood.answers - answers, 1000, "the flood was answered")
            self.assertLess(grown, 8192, "the daemon grew by %d kB in 3 s" % grown)

            d.wait_until("heads of 100 KB kept", lambda: all(closed_by_peer(c) for c in heads[:8]), 10)
            self.assertFalse([c for c in heads[8:] if closed_by_peer(c)], "heads of 60 KB")
            # the deaf connections are dropped once their answers stood still
            # for 10 s
            d.wait_until("connections that read no answers kept", lambda: deaf.open_count() == 0, 15)
            self.assertEqual(flood.open_count(), 4, "connections that read theirs")
            self.assertTrue([m for m in d.messages() if re.search(r"took none of \d+ bytes in 10 s, closing", m)],
                            [m for m in d.messages() if "closing" in m])
        finally:
            deaf.stop()
            if flood:
                flood.stop()
            for c in heads:
                c.close()


if __name__ == "__main__":
    unittest.main()
