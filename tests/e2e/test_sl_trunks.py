"""SL trunks of the running daemon: pairs of channels in each tone variant
(2100 Hz, 2600 Hz, 600 + 750 Hz) wired back to back by the simulator's
line model, whose detectors report the bursts with their stamps, carry
SIPp calls both ways; a distant exchange the test plays on an "ext:"
timeslot sees the release burst of the first settings, seizes, hears dial
tone, dials pulses and gets the answer burst."""

import shutil
import unittest

from line_far_end import LineFarEnd
from linegw_harness import ScratchTestCase
from sipp_calls import SippCalls
from trunk_calls import TrunkCalls
from trunk_pairs import TrunkPairs


def variant(v):
    return v << 18


class SlTrunkTest(TrunkPairs, TrunkCalls, SippCalls, ScratchTestCase):
    def setUp(self):
        if not shutil.which("sipp"):
            self.skipTest("sipp not installed")
        super().setUp()

    def test_each_variant_carries_calls_both_ways(self):
        pairs = [(1, 33, {"flags": variant(0)}), (2, 34, {"flags": variant(1)}), (3, 35, {"flags": variant(2)})]
        self.start_pairs("SL", pairs)
        for a, b, _ in pairs:
            # Each end's release burst at its first settings ends in Idle.
            self.wait_state(a, "Idle")
            self.wait_state(b, "Idle")
        # 183 goes once the last digit is out, which the callee's answer may
        # overtake.
        self.all_pairs("SL", pairs, lambda pair: None)
        self.assertIsNone(self.d.proc.poll())

    def test_a_far_exchange_seizes_dials_and_releases(self):
        self.start_trunks("", {})
        path = self.s.path("/far.sock")
        self.sim.line(cmd="wire", timeslot=1, to="ext:" + path)
        far = LineFarEnd(path)
        self.addCleanup(far.close)
        self.configure(1, {"type": "SL", "uri": "300@127.0.0.1", "flags": variant(1), "sig-tx": "-10.0",
                           "dial-regexp": "/^(\\d\\d)$/\\1@127.0.0.1:5070"})

        def burst(timeout=3):
            """The next burst of 2600 Hz the daemon sends: its steps and plays."""
            e = far.wait_event("tone", lambda e: e["steps"][0]["freq1"] == 2600, timeout=timeout)
            self.assertIsNotNone(e, "\n".join(self.d.output()[-60:]))
            return [(s["freq1"], s["freq2"], s["level1"], s["on_ms"], s["off_ms"]) for s in e["steps"]], e["plays"]

        # The release burst, at -10 dB (100 + 62).
        self.assertEqual(burst(), ([(2600, 0, 162, 800, 100)], 1))
        self.wait_state(1, "Idle")

        callee = self.callee("cas_callee.xml")
        far.tone(2600, on_ms=100, off_ms=100)    # seizure
        e = far.wait_event("tone")
        self.assertEqual([s["freq1"] for s in e["steps"]], [425])   # dial tone
        self.assertEqual(self.status(1)["state"], "NumRecv")
        # Digits of one pulse each: a loaded machine's late reports cannot
        # split them (two pulses are counted in the tests back to back).
        far.tone(2600, on_ms=50, off_ms=50)   # 1
        self.d.wait_line(r"ts 01: digit '1'$", timeout=5)
        far.tone(2600, on_ms=50, off_ms=50)   # 1
        self.assertEqual(burst(timeout=10), ([(2600, 0, 162, 100, 100)], 1))   # the answer
        self.wait_state(1, "Connected")
        far.tone(2600, on_ms=800, off_ms=100)            # release
        self.finished(callee)
        self.assertRegex(self.logged(callee)[0], r"^invite sip:11@127\.0\.0\.1:5070 <sip:300@127\.0\.0\.1>;tag=\S+ SL$")
        self.assertEqual(self.logged(callee)[1:], ["bye received"])
        self.wait_state(1, "Idle")


if __name__ == "__main__":
    unittest.main()
