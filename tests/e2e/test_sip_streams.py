"""One host on the board's network against the proxy's SIP transports over
TCP (5060) and TLS (5061): it may hold only its share of the daemon's
descriptors, and TLS handshakes it never finishes are closed."""

import unittest

from linegw_harness import ScratchTestCase
from sip_stream_flood import closed_by_peer, connect, descriptors

ADDRESS = "10.0.0.1"
HOST = "10.0.0.2"     # the one host
OTHER = "10.0.0.3"    # a phone beside it
PER_ADDRESS = 32      # stream connections one address may hold


class SipStreamsTest(ScratchTestCase):
    def start(self):
        s = self.s = self.scratch()
        s.write_config({"channels": {}, "dvo": {}, "globalconf": {"dhcp": "no", "flags": 0}, "ipaddr": ADDRESS,
                        "netmask": "255.255.255.0", "master": 0, "userlist": [{"n": "201", "p": "pw-201"}]})
        s.make_tls_certificate()
        s.start_sim()
        s.run("ip", "addr", "flush", "dev", "eth0p")
        d = self.d = s.start("-d")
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

    def test_one_address_holds_a_bounded_share_of_the_descriptors(self):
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


if __name__ == "__main__":
    unittest.main()
