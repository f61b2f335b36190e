"""Two phones on the FS01 modules' ports of the running daemon on the
simulated board: the default configuration with a bell relay ("gb") on each
port and each port's account registered (with a registrar stub of the
test's: the user agent registers nowhere on the gateway itself). A call
from one port to the other goes through the embedded proxy; the called
port's module chip rings with the port's cadence, caller ID goes on its
timeslot, the bell relay closes after "gb" seconds of ringing, the LEDs
follow each line. The phones are the line model's far ends of timeslots 254
and 255; the status and the deletion of a port go through the web API."""

import json
import os
import subprocess
import sys
import time
import unittest

from linegw_harness import ScratchTestCase
from web_client import WebGateway

FS01 = 9
ON_HOOK, OFF_HOOK = 0xD, 0x5
RELAY = 0x10E
REGISTRAR = "127.0.0.1:5070"
# The default configuration file as the daemon writes it when there is none.
DEFAULT = {
    "channels": {
        "254": {"pcmCode": 0, "type": "FS01", "uri": "11@127.0.0.1", "dial-regexp": "^1."},
        "255": {"pcmCode": 0, "type": "FS01", "uri": "12@127.0.0.1", "dial-regexp": "^1."},
    },
    "dns": "192.168.0.1", "dvo": {}, "gateway": "192.168.0.1",
    "globalconf": {"confFactory": "", "dhcp": "no", "dvoKeys": "0123 ", "flags": 0, "noServ": "noservice",
                   "tz": "YEKT-5"},
    "ipaddr": "192.168.0.254", "ipaddr2": "192.168.1.254", "master": 0, "netmask": "255.255.255.0",
    "netmask2": "255.255.255.0", "tdm0mode": 0, "tdmSelect": [0] * 8, "userlist": [],
}

# A registrar that takes every REGISTER for an hour and says whose it took.
REGISTRAR_STUB = r"""
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 5070))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(65535)
    lines = data.decode(errors="replace").split("\r\n")
    if not lines[0].startswith("REGISTER "):
        continue
    keep = [l for l in lines[1:] if l.split(":", 1)[0].lower() in ("via", "from", "to", "call-id", "cseq", "contact")]
    keep = [l + ";tag=registrar" if l.lower().startswith("to:") else l for l in keep]
    s.sendto(("SIP/2.0 200 OK\r\n" + "\r\n".join(keep) + "\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n").encode(), peer)
    print(next(l for l in keep if l.lower().startswith("from:")), flush=True)
"""


def eventually(condition, timeout=15):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class Fs01PortsTest(ScratchTestCase):
    def setUp(self):
        s = self.s = self.scratch()
        w = self.w = WebGateway(s)
        for led in ("port1", "port1g", "port1y", "port2", "port2g", "port2y"):
            os.makedirs(s.path("/sys/class/leds/" + led))
            with open(s.path("/sys/class/leds/%s/brightness" % led), "w") as f:
                f.write("-")
        registrar = subprocess.Popen(["ip", "netns", "exec", s.ns, sys.executable, "-c", REGISTRAR_STUB],
                                     stdout=subprocess.PIPE, text=True)
        self.addCleanup(registrar.stdout.close)
        self.addCleanup(registrar.wait)
        self.addCleanup(registrar.kill)
        self.assertEqual(registrar.stdout.readline().strip(), "ready")
        config = json.loads(json.dumps(DEFAULT))
        for port in ("254", "255"):
            config["channels"][port].update({"registrar": REGISTRAR, "gb": 2, "ring-on": 800, "ring-off": 3200})
        s.write_config(config)
        w.users("admin:adminpw:1:\n")
        sim = self.sim = s.start_sim()   # board address 31: standalone
        sim.fpga(cmd="set", module1=FS01, module2=FS01)
        d = self.d = s.start("-d", "-w", env=w.env())
        for slot in (1, 2):
            d.wait_line(r"module %d \[FS01\]: init complete$" % slot)
        w.wait_up(d)
        self.admin = w.cookies("admin", "adminpw")
        self.phones = {ts: sim.far_end(ts) for ts in (254, 255)}
        for phone in self.phones.values():
            self.addCleanup(phone.close)

    def tearDown(self):
        failed = any(e for _, e in getattr(self._outcome, "errors", []) if e) or \
            (hasattr(self._outcome, "result") and self._outcome.result.failures)
        if failed and getattr(self, "d", None):
            print("--- daemon\n" + "\n".join(self.d.output()[-150:]))

    def led(self, name):
        with open(self.s.path("/sys/class/leds/%s/brightness" % name)) as f:
            return f.read()

    def status(self, port):
        var = ".10.%d.3.0" % (port + 1)
        a = self.w.api({"cmd": "snmpget", "varlist": [var]}, cookies=self.admin)[1]
        return json.loads(a["result"][var]["value"] or "{}")

    def state(self, port):
        return self.status(port).get("state")

    def wait_state(self, port, state, timeout=15):
        self.assertTrue(eventually(lambda: self.state(port) == state, timeout),
                        "port %d: %s, not %s" % (port, self.status(port), state))

    def chip(self, slot):
        return self.sim.fpga(cmd="module", slot=slot)["module"]

    def relay(self):
        return [int(e["hex"][-2:], 16) for e in self.sim.fpga(cmd="log", reg=RELAY)["log"]]

    def set_channel(self, port, settings):
        var = ".10.%d.1.0" % (port + 1)
        a = self.w.api({"cmd": "snmpset", "varlist": {var: json.dumps(settings)}}, cookies=self.admin)[1]
        self.assertEqual(a["result"], {var: "OK"})

    def dial(self, phone, digits):
        for d in digits:
            phone.signal("dtmf", int(d), on_ms=80)
            time.sleep(0.2)

    def ring(self):
        """Port 254 calls port 255 (user 12); returns once 255 rings."""
        caller = self.phones[254]
        caller.cas(OFF_HOOK)
        self.wait_state(254, "Dialtone")
        self.dial(caller, "12")
        self.wait_state(255, "Ringing")
        self.wait_state(254, "Calling")

    def test_a_call_between_the_ports_rings_through_the_module_and_ends_from_either_side(self):
        for port, n in ((254, 1), (255, 2)):
            self.assertTrue(eventually(lambda: self.status(port).get("reged") is True, 30), self.status(port))
            self.assertTrue(eventually(lambda: self.led("port%dg" % n) == "1"))
            self.assertEqual(self.led("port%dy" % n), "0")
            self.assertEqual(self.led("port%d" % n), "1")   # the driver's: module up

        self.sim.fpga(cmd="clear-log")
        callee = self.phones[255]
        self.ring()
        self.assertEqual(self.led("port1y"), "1")
        self.assertTrue(eventually(lambda: self.led("port2y") == "1"))
        self.assertTrue(eventually(lambda: self.chip(2)["ringing"]))
        chip = self.chip(2)
        self.assertEqual((chip["ring_on_ms"], chip["ring_off_ms"]), (800, 3200))
        self.assertFalse(self.chip(1)["ringing"])
        # Caller ID in the first ring pause, on the called port's timeslot.
        cid = callee.wait_event("cid", timeout=10)
        self.assertIsNotNone(cid)
        self.assertEqual(cid["number"], "11")
        self.assertTrue(self.chip(2)["ringing"])   # the chip keeps its own cadence
        # Two seconds of ringing close the bell relay.
        self.assertTrue(eventually(lambda: self.relay() == [1], 10), self.relay())

        # The called phone answers: the ringing stops, the relay opens.
        callee.cas(OFF_HOOK)
        self.wait_state(255, "Connected")
        self.wait_state(254, "Connected")
        self.assertTrue(eventually(lambda: not self.chip(2)["ringing"]))
        self.assertEqual(self.relay(), [1, 0])
        # The caller hangs up: both legs end.
        self.phones[254].cas(ON_HOOK)
        self.wait_state(254, "Idle")
        self.wait_state(255, "Busy")
        callee.cas(ON_HOOK)
        self.wait_state(255, "Idle")
        self.assertTrue(eventually(lambda: self.led("port1y") == "0" and self.led("port2y") == "0"))

        # Again; the callee hangs up. Answered at once, the relay stays open
        # (or, on a slow machine, closed and opened again).
        self.sim.fpga(cmd="clear-log")
        self.ring()
        callee.cas(OFF_HOOK)
        self.wait_state(254, "Connected")
        callee.cas(ON_HOOK)
        self.wait_state(255, "Idle")
        self.wait_state(254, "Busy")
        self.phones[254].cas(ON_HOOK)
        self.wait_state(254, "Idle")
        self.assertIn(self.relay(), ([], [1, 0]))
        self.assertFalse(self.chip(2)["ringing"])
        self.assertIsNone(self.d.proc.poll())

    def test_a_port_deleted_while_it_rings_stops_ringing_and_opens_the_relay(self):
        self.sim.fpga(cmd="clear-log")
        self.ring()
        self.assertTrue(eventually(lambda: self.relay() == [1], 10), self.relay())
        self.assertTrue(self.chip(2)["ringing"])

        self.set_channel(255, {})
        self.assertTrue(eventually(lambda: not self.chip(2)["ringing"]))
        self.assertEqual(self.relay(), [1, 0])
        for name in ("port2", "port2g", "port2y"):
            self.assertEqual(self.led(name), "0", name)
        # The caller's call ends with it.
        self.wait_state(254, "Busy")
        self.phones[254].cas(ON_HOOK)
        self.wait_state(254, "Idle")
        time.sleep(2.5)   # no bell timer of the deleted port runs any more
        self.assertEqual(self.relay(), [1, 0])
        self.assertIsNone(self.d.proc.poll())


if __name__ == "__main__":
    unittest.main()
