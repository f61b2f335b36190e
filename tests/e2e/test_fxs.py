"""An analog phone on an FXS line of the running daemon, played through the
simulated board's line model: it goes off hook, hears dial tone, dials by
pulses and by DTMF, and its call reaches SIPp through the embedded proxy.
The daemon runs in a chassis; the controller sets the line and reads its
status over the management link."""

import json
import shutil
import struct
import time
import unittest

import controller_peer as cp
from linegw_harness import ScratchTestCase
from sipp_calls import SippCalls

TS = 3
CHANNEL = TS + 1
ON_HOOK, OFF_HOOK = 0xD, 0x5
TONEGEN = 0x8009
DIAL_TONE = (0xFF00, 425, 161, 0, 0, 60000, 0)
RINGBACK = (1000, 3000)
BUSY = (350, 350)


def status(state, caller="", callee="", codec="", reged=False):
    """The status text as the controller reads it: compact, keys in order."""
    return json.dumps({"callee": callee, "caller": caller, "codec": codec, "reged": reged, "secure": False,
                       "state": state}, separators=(",", ":"), sort_keys=True)


def cadence(event):
    step = event["steps"][0]
    return step["on_ms"], step["off_ms"]


class FxsLineTest(SippCalls, ScratchTestCase):
    def setUp(self):
        if not shutil.which("sipp"):
            self.skipTest("sipp not installed")
        self.ident = 0

    def start(self, **settings):
        s = self.s = self.scratch()
        sim = self.sim = s.start_sim()
        sim.fpga(cmd="set", address=3)   # in a chassis
        self.d = s.start("-d")
        self.d.wait_line(r": board address is 3$")
        s.wait_udp_port(self.d, 6060)
        sim.wait_started()
        self.peer = cp.ControllerPeer(sim)
        self.phone = sim.far_end(TS)
        self.addCleanup(self.phone.close)
        self.configure(**settings)

    def request_id(self):
        self.ident = (self.ident + 1) & 0x7F
        return self.ident

    def configure(self, **settings):
        text = json.dumps(dict({"type": "FXS", "uri": "100@127.0.0.1"}, **settings))
        var = ".10.%d.1.0" % CHANNEL
        self.assertEqual(self.peer.set(self.request_id(), [(var, cp.string_value(text))]), [(var, 0, None)])

    def status(self):
        var = ".10.%d.3.0" % CHANNEL
        got = self.peer.get(self.request_id(), [var])
        self.assertEqual(len(got), 1)
        return got[0][2]

    def wait_status(self, expected, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            now = self.status()
            if now == expected or time.monotonic() > deadline:
                self.assertEqual(now, expected)
                return
            time.sleep(0.05)

    def tone(self, timeout=5):
        e = self.phone.wait_event("tone", timeout=timeout)
        self.assertIsNotNone(e, "no tone\n--- daemon\n%s" % "\n".join(self.d.output()[-60:]))
        return e

    def last_tonegen(self):
        hexes = [h for _, _, h in self.sim.log(fc=TONEGEN)]
        self.assertTrue(hexes)
        m = bytes.fromhex(hexes[-1])
        return struct.unpack_from("<H", m, 8) + struct.unpack_from("<6H", m, 24)

    def media_port(self):
        """Where the line's voice connection sends RTP, 0 for nowhere."""
        for c in self.sim.request(cmd="state")["state"]["channels"]:
            if c["timeslot"] == TS and c["type"] == 2:
                return c["ip"].get("rtp", {}).get("dst_port", 0)
        return 0

    def dtmf(self, digits):
        for d in digits:
            self.phone.signal("dtmf", int(d), on_ms=80)
            time.sleep(0.2)

    def off_hook_dial_tone(self):
        self.phone.cas(OFF_HOOK)
        e = self.tone()
        self.assertEqual((e["steps"][0]["freq1"], cadence(e)), (425, (60000, 0)))
        self.assertEqual(self.last_tonegen(), DIAL_TONE)
        self.wait_status(status("Dialtone"))

    def hang_up(self):
        self.phone.cas(ON_HOOK)
        self.wait_status(status("Idle"))

    def test_a_call_dialled_by_pulses_and_dtmf_rings_answers_and_is_hung_up(self):
        self.start(**{"to-domain": "127.0.0.1:5070", "dial-regexp": "^200$"})
        self.assertEqual(self.status(), status("Idle"))
        callee = self.sipp("fxs_callee.xml", "127.0.0.1", 5070)

        self.off_hook_dial_tone()
        # "2" as two breaks of 48 ms 100 ms apart: the dial tone stops at
        # the first, the digit counts once no third comes.
        self.phone.pulse(1, 48)
        self.assertIsNotNone(self.phone.wait_event("tone-off"))
        self.wait_status(status("Dialing"))
        self.dtmf("00")

        # One INVITE as the callee checks it; its 180 is ringback, its 183
        # with SDP early media; ringing again over early media stops the
        # ringback; its 200 is the call.
        calling = status("Calling", "100@127.0.0.1", "sip:200@127.0.0.1:5070")
        self.wait_status(calling)
        self.assertEqual(cadence(self.tone()), RINGBACK)
        self.d.wait_until("early media to the callee", lambda: self.media_port() == 4010, timeout=5)
        self.assertIsNotNone(self.phone.wait_event("tone-off", timeout=5))
        self.assertEqual(self.status(), status("Calling", "100@127.0.0.1", "sip:200@127.0.0.1:5070", "PCMA"))
        self.wait_status(status("Connected", "100@127.0.0.1", "sip:200@127.0.0.1:5070", "PCMA"))

        # The phone hangs up: BYE without a Reason.
        self.hang_up()
        self.finished(callee)
        self.assertEqual(self.logged(callee), ["bye"])
        self.assertEqual(len([l for l in self.d.output() if "ts 3: dialing 200" in l]), 1)
        self.assertIsNone(self.d.proc.poll())

    def test_far_end_hangs_up_is_busy_and_does_not_answer(self):
        self.start(**{"to-domain": "127.0.0.1:5070", "max-digits": 1, "call": 2})
        # The callee answers and hangs up: busy tone.
        callee = self.sipp("fxs_callee_hangs_up.xml", "127.0.0.1", 5070)
        self.off_hook_dial_tone()
        self.dtmf("7")
        self.wait_status(status("Connected", "100@127.0.0.1", "sip:7@127.0.0.1:5070", "PCMA"))
        self.finished(callee)
        self.assertEqual(cadence(self.tone()), BUSY)
        self.wait_status(status("Busy"))
        self.hang_up()

        # The callee is busy: busy tone.
        callee = self.sipp("fxs_callee_busy.xml", "127.0.0.1", 5070)
        self.off_hook_dial_tone()
        self.dtmf("7")
        self.finished(callee)
        self.assertEqual(cadence(self.tone()), BUSY)
        self.wait_status(status("Busy"))
        self.hang_up()

        # Nobody answers within "call" seconds: cancelled, busy tone.
        callee = self.sipp("fxs_callee_cancelled.xml", "127.0.0.1", 5070)
        self.off_hook_dial_tone()
        self.dtmf("7")
        self.assertEqual(cadence(self.tone()), RINGBACK)
        started = time.monotonic()
        self.finished(callee)
        self.assertGreater(time.monotonic() - started, 1.0)
        self.assertEqual(cadence(self.tone()), BUSY)
        self.wait_status(status("Busy"))
        self.hang_up()
        self.assertIsNone(self.d.proc.poll())


if __name__ == "__main__":
    unittest.main()
