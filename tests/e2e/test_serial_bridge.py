"""The serial module bridge of the running daemon on the simulated board: a
serial module in a slot, TCP peers of the test's in the daemon's namespace
(IPv4 and IPv6 on its loopback), the module's line fed and read through the
simulator, and the port's status read with the web API's "snmpget"."""

import json
import unittest
import socket
import subprocess
import sys
import time

from linegw_harness import KEEP_ETH0, ScratchTestCase
from web_client import WebGateway

R485 = 4
R232 = 8
NONE = 31
SERVER = 65536   # "flags" bit 16
PORT = 12912     # the default port
LISTENER = 23500

# A name server on 127.0.0.1: "peer.test" has 127.0.0.1 and ::1, "silent.test"
# gets no answer at all, other names do not exist.
DNS_STUB = r"""
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    q, peer = s.recvfrom(512)
    i, labels = 12, []
    while i < len(q) and q[i]:
        labels.append(q[i + 1:i + 1 + q[i]].decode())
        i += q[i] + 1
    name, qtype = ".".join(labels), q[i + 1] << 8 | q[i + 2]
    if name == "silent.test":
        continue
    r = bytearray(q[:i + 5])
    r[2:4] = b"\x81\x80"
    r[6:12] = bytes(6)
    if name == "peer.test" and qtype == 1:
        r[7] = 1
        r += bytes([0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4]) + socket.inet_aton("127.0.0.1")
    elif name == "peer.test" and qtype == 28:
        r[7] = 1
        r += bytes([0xC0, 12, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16]) + socket.inet_pton(socket.AF_INET6, "::1")
    elif name != "peer.test":
        r[3] |= 3
    s.sendto(bytes(r), peer)
"""


def eventually(condition, timeout=15):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class SerialBridgeTest(ScratchTestCase):
    def start(self, channels, module1=R232, module2=NONE, resolver=False, before=None):
        s = self.s = self.scratch()
        if before:
            before(s)
        w = self.w = WebGateway(s)
        for led in ("port1", "port1g", "port1y", "port2", "port2g", "port2y"):
            for attribute in ("brightness", "trigger", "delay_on", "delay_off"):
                path = s.path("/sys/class/leds/%s/%s" % (led, attribute))
                s.run("mkdir", "-p", path.rsplit("/", 1)[0])
                with open(path, "w") as f:
                    f.write("-")
        if resolver:
            # this c-ares takes its time-out (ms) and tries as "retrans" and "retry"
            with open(s.path("/etc/resolv.conf"), "w") as f:
                f.write("nameserver 127.0.0.1\noptions retrans:1000 retry:1\n")
            dns = subprocess.Popen(["ip", "netns", "exec", s.ns, sys.executable, "-c", DNS_STUB],
                                   stdout=subprocess.PIPE, text=True)
            self.addCleanup(dns.stdout.close)
            self.addCleanup(dns.wait)
            self.addCleanup(dns.kill)
            self.assertEqual(dns.stdout.readline().strip(), "ready")
        s.write_config(dict(KEEP_ETH0, channels=channels))
        w.users("admin:adminpw:1:\n")
        sim = self.sim = s.start_sim()
        sim.fpga(cmd="set", module1=module1, module2=module2)
        for slot, module in ((1, module1), (2, module2)):
            if module != NONE:
                sim.fpga(cmd="module", slot=slot, rate=0)   # the line sends what the test flushes
        d = self.d = s.start("-d", "-w", env=w.env())
        w.wait_up(d)
        self.admin = w.cookies("admin", "adminpw")
        return s, sim, d

    def led(self, name, attribute="brightness"):
        with open(self.s.path("/sys/class/leds/%s/%s" % (name, attribute))) as f:
            return f.read()

    def status(self, port):
        var = ".10.%d.3.0" % (port + 1)
        a = self.w.api({"cmd": "snmpget", "varlist": [var]}, cookies=self.admin)[1]
        return json.loads(a["result"][var]["value"])

    def set_channel(self, port, settings):
        var = ".10.%d.1.0" % (port + 1)
        a = self.w.api({"cmd": "snmpset", "varlist": {var: json.dumps(settings)}}, cookies=self.admin)[1]
        self.assertEqual(a["result"], {var: "OK"})

    def feed(self, slot, data):
        self.sim.fpga(**{"cmd": "serial", "slot": slot, "in": data.hex()})

    def line_sent(self, slot, expected, timeout=15):
        """What the module's line sends, until it is expected (or the time is up)."""
        got = b""
        deadline = time.monotonic() + timeout
        while got != expected and time.monotonic() < deadline:
            got += bytes.fromhex(self.sim.fpga(cmd="serial", slot=slot, flush=True)["out"])
            time.sleep(0.02)
        return got

    @staticmethod
    def received(c, n, timeout=15):
        c.settimeout(timeout)
        got = b""
        while len(got) < n:
            chunk = c.recv(4096)
            if not chunk:
                break
            got += chunk
        return got

    def client(self, family, address, port=PORT):
        c = self.s.ns_socket(family)
        self.addCleanup(c.close)
        c.settimeout(10)
        c.connect((address, port))
        return c

    def test_server_takes_one_client_at_a_time_over_both_families(self):
        s, sim, d = self.start({"254": {"type": "R232", "flags": SERVER}})
        self.assertTrue(eventually(lambda: s.listening("t", PORT)), "nothing listens on the default port")
        self.assertEqual(self.status(254), {"callee": "", "caller": "", "state": "Listen"})
        self.assertEqual((self.led("port1"), self.led("port1y"), self.led("port1g")), ("1", "1", "-"))

        c = self.client(socket.AF_INET, "127.0.0.1")
        self.assertTrue(eventually(lambda: self.status(254)["state"] == "Connected"))
        self.assertEqual((self.led("port1y"), self.led("port1g")), ("0", "1"))
        self.assertEqual(self.status(254), {"callee": "::ffff:127.0.0.1:%d" % c.getsockname()[1],
                                            "caller": "::ffff:127.0.0.1:%d" % PORT, "state": "Connected"})
        c.sendall(b"to the line")
        self.assertEqual(self.line_sent(1, b"to the line"), b"to the line")
        self.feed(1, b"to the network")
        self.assertEqual(self.received(c, 14), b"to the network")
        # one client at a time: nothing listens while it is connected
        with self.assertRaises(ConnectionRefusedError):
            self.client(socket.AF_INET6, "::1")
        c.close()
        d.wait_line(r"module 1: connection closed by remote host$")
        self.assertTrue(eventually(lambda: self.status(254)["state"] == "Listen"))

        c6 = self.client(socket.AF_INET6, "::1")
        self.assertTrue(eventually(lambda: self.status(254)["state"] == "Connected"))
        st = self.status(254)
        self.assertEqual((st["callee"], st["caller"]), ("::1:%d" % c6.getsockname()[1], "::1:%d" % PORT))
        self.feed(1, b"six")
        self.assertEqual(self.received(c6, 3), b"six")

        # "timeout" in seconds: the line's bytes keep coming, yet the gateway
        # closes a connection the network side leaves idle
        self.set_channel(254, {"type": "R232", "flags": SERVER, "timeout": 1})
        c6.settimeout(0.2)
        deadline, closed = time.monotonic() + 15, False
        while not closed and time.monotonic() < deadline:
            self.feed(1, b".")
            try:
                closed = c6.recv(4096) == b""
            except socket.timeout:
                pass
        self.assertTrue(closed, "the idle connection stayed")
        d.wait_line(r"module 1: inactivity timeout$")

        # deleting the port's channel stops the bridge
        self.assertTrue(eventually(lambda: s.listening("t", PORT)))
        c = self.client(socket.AF_INET, "127.0.0.1")
        self.assertTrue(eventually(lambda: self.status(254)["state"] == "Connected"))
        self.set_channel(254, {})
        self.assertEqual(self.received(c, 1), b"")
        self.assertTrue(eventually(lambda: not s.listening("t", PORT)))
        self.assertEqual(self.status(254), {})
        d.terminate()
        self.assertEqual(d.wait(), 0)

    def test_client_connects_by_name_and_reconnects_and_a_lookup_times_out(self):
        listeners = []

        def listen(s):
            listener = s.ns_socket(socket.AF_INET)
            self.addCleanup(listener.close)
            listener.bind(("127.0.0.1", LISTENER))
            listener.listen(4)
            listener.settimeout(20)
            listeners.append(listener)

        s, sim, d = self.start({"254": {"type": "R232", "server": "silent.test", "port": LISTENER},
                                "255": {"type": "R485", "server": "peer.test", "port": LISTENER}},
                               module1=R232, module2=R485, resolver=True, before=listen)
        listener = listeners[0]
        # "peer.test" has both families; IPv4 is tried first
        a = listener.accept()[0]
        self.addCleanup(a.close)
        self.assertTrue(eventually(lambda: self.status(255)["state"] == "Connected"))
        self.assertEqual(self.status(255)["callee"], "127.0.0.1:%d" % LISTENER)
        d.wait_line(r"module 2: connected to server$")
        self.feed(2, b"up")
        self.assertEqual(self.received(a, 2), b"up")
        a.sendall(b"down")
        self.assertEqual(self.line_sent(2, b"down"), b"down")

        # the far end closes: a new lookup and a new connection
        a.close()
        d.wait_line(r"module 2: connection closed by remote host$")
        a = listener.accept()[0]
        self.addCleanup(a.close)
        self.assertEqual(sum(m == "module 2: looking up peer.test..." for m in d.messages()), 2)

        # a keepalive of its own on the open connection, without reconnecting
        self.set_channel(255, {"type": "R485", "server": "peer.test", "port": LISTENER, "keepalive": 30})

        def keepalive_timer():
            out = s.run("ss", "-tnoH", "state", "established", "dport = :%d" % LISTENER)
            return "timer:(keepalive" in out

        self.assertTrue(eventually(keepalive_timer), s.run("ss", "-tno"))
        self.feed(2, b"same")
        self.assertEqual(self.received(a, 4), b"same")

        # no server: no lookup, nothing to connect to
        self.set_channel(255, {"type": "R485", "port": LISTENER})
        self.assertEqual(self.received(a, 1), b"")
        self.assertEqual(self.status(255), {"callee": "", "caller": "", "state": "Initial"})

        # a name server that never answers: the lookup times out (the retry
        # 30000 passes later, most of a minute here, is the unit tests' part)
        d.wait_line(r"error resolving silent.test$")
        self.assertEqual(self.status(254), {"callee": "", "caller": "", "state": "Error"})
        self.assertEqual(sum(m == "module 2: looking up peer.test..." for m in d.messages()), 2)
        d.terminate()
        self.assertEqual(d.wait(), 0)


if __name__ == "__main__":
    unittest.main()
