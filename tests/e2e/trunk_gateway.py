"""A gateway in a chassis for the trunk tests: the simulator with its line
model, the daemon at board address 3, and the chassis controller that sets
its channels (".10.<ts + 1>.1.0") and global settings (".20.0") over the
management link, as a controller configures trunks."""

import json
import os

import controller_peer as cp


class TrunkGateway:
    """Mix into a ScratchTestCase; start_gateway() sets self.s, self.sim,
    self.d and self.peer."""

    def start_gateway(self, wiring=None):
        s = self.s = self.scratch()
        # The TAP channel opens the tun device through the root.
        os.makedirs(s.path("/dev/net"), exist_ok=True)
        os.symlink("/dev/net/tun", s.path("/dev/net/tun"))
        self.sim = s.start_sim()
        self.sim.fpga(cmd="set", address=3)   # in a chassis
        if wiring:
            self.sim.line(cmd="wire", table=wiring)
        self.d = s.start("-d")
        self.d.wait_line(r": board address is 3$")
        s.wait_udp_port(self.d, 6060)
        self.sim.wait_started()
        self.peer = cp.ControllerPeer(self.sim)
        self._ident = 1
        return s

    def _next(self):
        self._ident = self._ident % 250 + 1
        return self._ident

    def channel(self, ts, settings):
        """Sets timeslot ts's channel settings (a dict)."""
        ident = ".10.%d.1.0" % (ts + 1)
        text = json.dumps(settings, separators=(",", ":"))
        self.assertEqual(self.peer.set(self._next(), [(ident, cp.string_value(text))]), [(ident, 0, None)])

    def global_settings(self, settings):
        """Sends the global settings (a dict) as the controller's command."""
        body = dict(settings, cmd="globalconf")
        text = json.dumps(body, separators=(",", ":"))
        self.assertEqual(self.peer.set(self._next(), [(".20.0", cp.string_value(text))]), [(".20.0", 0, None)])

    def published(self, ident, timeout=10):
        """The next value the gateway publishes for ident, or None."""
        f = self.peer.wait(lambda f: f.type == cp.VALUES and
                           any(i == ident for i, _, _ in cp.parse_list(f.packet[1:])), timeout=timeout)
        if f is None:
            return None
        return [v for i, _, v in cp.parse_list(f.packet[1:]) if i == ident][-1]

    def channel_status(self, ts):
        """The status the gateway reports for timeslot ts (".10.<ts + 1>.3.0"), as a dict."""
        got = self.peer.get(self._next(), [".10.%d.3.0" % (ts + 1)])
        return json.loads(got[0][2]) if got and got[0][1] == 0 else None

    def tail(self, n=80):
        return "\n".join(self.d.output()[-n:])
