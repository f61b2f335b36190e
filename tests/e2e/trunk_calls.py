"""Trunk channels of the running daemon on the simulated board: a mixin for
a ScratchTestCase (with SippCalls) that starts the daemon in a chassis,
wires timeslots through the line model, sets channels as the controller
does and reads their state. SIPp plays the SIP callers through the
embedded proxy and the callees the channels dial ("to-domain")."""

import json
import time

import controller_peer as cp

PROXY = "127.0.0.1:5060"
CALLEE = "127.0.0.1:5070"


class TrunkCalls:
    def start_trunks(self, wiring, channels):
        """The daemon with the timeslots wired ("1=33") and each channel of
        channels ({timeslot: settings}) set."""
        self.ident = 0
        s = self.s = self.scratch()
        sim = self.sim = s.start_sim()
        sim.fpga(cmd="set", address=3)   # in a chassis: the controller sets the channels
        self.d = s.start("-d")
        self.d.wait_line(r": board address is 3$")
        s.wait_udp_port(self.d, 6060)
        sim.wait_started()
        sim.line(cmd="wire", table=wiring)
        self.peer = cp.ControllerPeer(sim)
        for ts, settings in channels.items():
            self.configure(ts, settings)

    def request_id(self):
        self.ident = (self.ident + 1) & 0x7F
        return self.ident

    def configure(self, ts, settings):
        var = ".10.%d.1.0" % (ts + 1)
        text = json.dumps(settings, ensure_ascii=False)
        self.assertEqual(self.peer.set(self.request_id(), [(var, cp.string_value(text))]), [(var, 0, None)])

    def status(self, ts):
        var = ".10.%d.3.0" % (ts + 1)
        got = self.peer.get(self.request_id(), [var])
        self.assertEqual(len(got), 1)
        value = got[0][2]
        return json.loads(value) if value else {}

    def wait_state(self, ts, state, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            now = self.status(ts).get("state")
            if now == state:
                return
            if time.monotonic() > deadline:
                self.fail("timeslot %d: state %r, not %r\n--- daemon\n%s" % (
                    ts, now, state, "\n".join(self.d.output()[-80:])))
            time.sleep(0.05)

    def caller(self, scenario, called, port, caller="301", cpc="1", hold_ms=1500, timeout_s=30):
        return self.sipp(scenario, "127.0.0.1", port, "-key", "caller", caller, "-key", "cpc", cpc, "-s", called,
                         "-d", str(hold_ms), target=PROXY, timeout_s=timeout_s)

    def callee(self, scenario, hold_ms=1500, port=5070, ring_ms=300):
        return self.sipp(scenario, "127.0.0.1", port, "-d", str(hold_ms), "-key", "ring_ms", str(ring_ms))
