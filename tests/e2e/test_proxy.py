"""The daemon's embedded proxy in its namespace: the transports of the
shipped /etc/repro.config (TLS once /tmp/ssl holds a certificate and key), a
call through it to the user agent on 127.0.0.1:6060, and its move to a new
address, and TLS files damaged before a start, which leave SIP answering
on the plain transports."""

import os
import shutil
import socket
import subprocess
import time
import unittest
import uuid

from linegw_harness import KEEP_ETH0, ScratchTestCase

SIPP_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "proxy", "sipp")


def register(s, kind, timeout=10):
    """The status line the proxy answers a REGISTER with, over UDP or TCP on
    127.0.0.1:5060 (asked again until the deadline); None when none came."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sock = s.ns_socket(socket.AF_INET, kind)
        sock.settimeout(0.5)
        try:
            if kind == socket.SOCK_STREAM:
                sock.connect(("127.0.0.1", 5060))
            else:
                sock.bind(("127.0.0.1", 0))
            port = sock.getsockname()[1]
            tag = uuid.uuid4().hex[:12]
            req = ("REGISTER sip:127.0.0.1 SIP/2.0\r\n"
                   "Via: SIP/2.0/%s 127.0.0.1:%d;branch=z9hG4bK%s;rport\r\n"
                   "Max-Forwards: 70\r\nFrom: <sip:201@127.0.0.1>;tag=%s\r\nTo: <sip:201@127.0.0.1>\r\n"
                   "Call-ID: %s@127.0.0.1\r\nCSeq: 1 REGISTER\r\nContact: <sip:201@127.0.0.1:%d>\r\n"
                   "Expires: 60\r\nContent-Length: 0\r\n\r\n"
                   % ("TCP" if kind == socket.SOCK_STREAM else "UDP", port, tag, tag, tag, port))
            sock.sendto(req.encode(), ("127.0.0.1", 5060))
            answer = b""
            while b"\r\n" not in answer:
                data = sock.recv(4096)
                if not data:
                    break
                answer += data
            if answer.startswith(b"SIP/2.0 "):
                return answer.split(b"\r\n")[0].decode()
        except OSError:
            time.sleep(0.2)
        finally:
            sock.close()
    return None


class ProxyTest(ScratchTestCase):
    def sipp(self, s, scenario, target, *args):
        # A local port of its own: SIPp's default is 5060, which it would take
        # whenever the proxy's transports are down for a restart.
        r = subprocess.run(["ip", "netns", "exec", s.ns, "sipp", target, "-sf", os.path.join(SIPP_DIR, scenario),
                            "-p", "5070", "-m", "1", "-timeout", "20", "-timeout_error", "-nostdin", "-trace_err",
                            "-error_file", s.path("/sipp-errors.log")] + list(args),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        errors = ""
        if os.path.exists(s.path("/sipp-errors.log")):
            with open(s.path("/sipp-errors.log")) as f:
                errors = f.read()
        return r.returncode, r.stdout[-2000:] + errors

    def test_transports_call_to_the_user_agent_and_address_change(self):
        s = self.scratch()
        s.write_config(KEEP_ETH0)
        s.make_tls_certificate()
        s.start_sim()
        d = s.start("-d")
        # The TLS files found at start-up differ from the board configuration's
        # (none): entering standalone mode restarts the proxy. Its transports
        # are bound once the last of them logged its record-route again.
        tls_rr = "Transport specific record-route enabled (generated): <sip:127.0.0.1:5061;transport=tls;lr>"
        d.wait_line(r"--> restarting repro$")
        d.wait_until("the proxy did not start again", lambda: d.messages().count(tls_rr) >= 2)
        for proto, port in (("u", 5060), ("t", 5060), ("t", 5061)):
            d.wait_until("nothing listens on %s %d" % (proto, port), lambda: s.listening(proto, port))
        d.wait_until("the user agent does not listen", lambda: s.listening("u", 6060))

        rc, out = self.sipp(s, "call_ua.xml", "127.0.0.1:5060", "-s", "100")
        self.assertEqual(rc, 0, out + "\n--- daemon\n" + "\n".join(d.output()[-40:]))
        self.assertTrue([m for m in d.messages() if m.startswith("INVITE received: sip:100@127.0.0.1:6060")],
                        d.messages())

        # An address on eth0: the proxy starts again and record-routes with it.
        s.run("ip", "addr", "add", "10.0.0.2/24", "dev", "eth0")
        d.wait_line(r"Transport specific record-route enabled \(generated\): <sip:10\.0\.0\.2:5061;transport=tls;lr>")
        for proto, port in (("u", 5060), ("t", 5060), ("t", 5061)):
            d.wait_until("nothing listens on %s %d" % (proto, port), lambda: s.listening(proto, port))
        rc, out = self.sipp(s, "call_ua.xml", "10.0.0.2:5060", "-s", "101", "-i", "10.0.0.2")
        self.assertEqual(rc, 0, out + "\n--- daemon\n" + "\n".join(d.output()[-40:]))

        d.terminate()
        self.assertEqual(d.wait(), 0)
        self.assertFalse([m for m in d.messages() if "repro_start(): rr->run()" in m or "restart failed" in m],
                         d.messages())

    def test_damaged_tls_files_skip_tls_alone(self):
        # A certificate or key the TLS transport cannot load, damaged before
        # a start, skips that transport with a line naming the file; UDP and
        # TCP 5060 answer REGISTERs all the same. (Garbage texts of either
        # file: the proxy's unit test.)
        s = self.scratch()
        s.write_config(KEEP_ETH0)
        s.make_tls_certificate()
        with open(s.path("/tmp/ssl/sslcert")) as f:
            cert = f.read()
        other = subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
                               check=True, capture_output=True, text=True).stdout
        with open(s.path("/tmp/ssl/sslkey")) as f:
            key = f.read()
        cases = [
            ("key of another pair", cert, other,
             "key /tmp/ssl/sslkey does not belong to certificate /tmp/ssl/sslcert"),
            ("empty key", cert, "", "cannot load key /tmp/ssl/sslkey: "),
            ("certificate cut in half", cert[:len(cert) // 2], key, "cannot load certificate /tmp/ssl/sslcert: "),
            ("certificate path a directory", None, key, "/tmp/ssl/sslcert is not a file"),
        ]
        s.start_sim()
        for name, cert_text, key_text, why in cases:
            with self.subTest(name):
                shutil.rmtree(s.path("/tmp/ssl/sslcert"), ignore_errors=True)
                if os.path.exists(s.path("/tmp/ssl/sslcert")):
                    os.unlink(s.path("/tmp/ssl/sslcert"))
                if cert_text is None:
                    os.mkdir(s.path("/tmp/ssl/sslcert"))
                else:
                    with open(s.path("/tmp/ssl/sslcert"), "w") as f:
                        f.write(cert_text)
                with open(s.path("/tmp/ssl/sslkey"), "w") as f:
                    f.write(key_text)
                d = s.start("-d")
                try:
                    for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
                        self.assertIsNotNone(register(s, kind), "%s: no answer over %s\n%s" % (
                            name, kind.name, "\n".join(d.output()[-20:])))
                    self.assertTrue([m for m in d.messages() if m.startswith("--> skipping secure transport: " + why)],
                                    d.messages())
                    self.assertFalse(s.listening("t", 5061))
                finally:
                    d.kill()   # its orderly stop takes seconds and shows nothing here


if __name__ == "__main__":
    unittest.main()
