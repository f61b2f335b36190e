"""Lines to a fixed destination on the running daemon. PPS and DS
timeslots wired back to back by the simulator's line model signal to each
other with single DTMF digits: a SIP call to one end's own number is
announced to the other end with A, answered once the digit has been
played, and the other end calls its "hotline"; D ends the connection on
both sides. A DS end calls "hotline" from its direct number, holds a
media-less call to the direct number while connected, ends the connection
with D when either of its SIP calls ends, takes "hotline"'s calls to the
direct number and redirects a call to its own line to "hotline". An МБ
timeslot on an "ext:" far end rings the line with 2100 Hz before answering
a SIP call, gives busy tone when SIP clears, and calls "hotline" when the
line sends 2100 Hz. SIPp plays each SIP party."""

import shutil
import time
import unittest

from line_far_end import LineFarEnd
from linegw_harness import ScratchTestCase
from sipp_calls import SippCalls
from trunk_calls import TrunkCalls

SEND_RELEASE = 1 << 16
MB = "\u041c\u0411"


class HotlineLineTest(TrunkCalls, SippCalls, ScratchTestCase):
    def setUp(self):
        if not shutil.which("sipp"):
            self.skipTest("sipp not installed")
        super().setUp()

    def pps(self, user, hotline):
        return {"type": "PPS", "uri": "%s@127.0.0.1" % user, "hotline": hotline, "flags": SEND_RELEASE}

    def start_pps_and_ds(self):
        """PPS ts 2 (102, hotline 21 on port 5070) wired to DS ts 34 (direct
        number 55, hotline 201), both sending D at a release. The DS end's
        calls go by its "proxy" to port 5074, where one SIPp takes both."""
        self.start_trunks("2=34", {
            2: self.pps(102, "21@127.0.0.1:5070"),
            34: {"type": "DS", "uri": "302@127.0.0.1", "proxy": "127.0.0.1:5074", "hotline": "201@127.0.0.1",
                 "dial-regexp": "55", "flags": SEND_RELEASE},
        })
        self.wait_state(2, "Idle")
        self.wait_state(34, "Idle")

    def test_pps_to_pps_both_ways(self):
        self.start_trunks("1=33", {1: self.pps(101, "21@127.0.0.1:5070"), 33: self.pps(301, "22@127.0.0.1:5072")})
        self.wait_state(1, "Idle")
        self.wait_state(33, "Idle")

        # To 101: ts 1 answers once its A is out; ts 33 calls its hotline;
        # the caller's BYE goes out as D, which ends the far call.
        callee = self.callee("cas_callee.xml", port=5072)
        caller = self.caller("cas_caller.xml", "101", 5080, hold_ms=2500)
        self.finished(caller, callee)
        self.assertEqual(self.logged(caller), ["answered", "bye sent"])
        self.assertRegex(self.logged(callee)[0], r"^invite sip:22@127\.0\.0\.1:5072 <sip:301@127\.0\.0\.1>;tag=\S+ PPS$")
        self.assertEqual(self.logged(callee)[1:], ["bye received"])
        self.wait_state(1, "Idle")
        self.wait_state(33, "Idle")

        # To 301, cleared by the callee ts 1 called: D back to ts 33.
        callee = self.callee("cas_callee_hangs_up.xml", hold_ms=1500, port=5070)
        caller = self.caller("cas_caller_cleared.xml", "301", 5082)
        self.finished(caller, callee)
        self.assertEqual(self.logged(caller), ["answered", "bye received"])
        self.assertRegex(self.logged(callee)[0], r"^invite sip:21@127\.0\.0\.1:5070 <sip:101@127\.0\.0\.1>;tag=\S+ PPS$")
        self.wait_state(1, "Idle")
        self.wait_state(33, "Idle")

    def test_pps_to_ds_companion_call_and_release(self):
        self.start_pps_and_ds()

        # A call to the PPS end: its A makes the DS end call "hotline" from
        # the direct number, then the direct number without media. The
        # caller's BYE goes out as D, which ends both calls of the DS end.
        parties = self.sipp("companion_callee.xml", "127.0.0.1", 5074, calls=2)
        caller = self.caller("cas_caller.xml", "102", 5080, hold_ms=3000)
        self.finished(caller, parties)
        self.assertEqual(self.logged(caller), ["answered", "bye sent"])
        logged = self.logged(parties)
        self.assertEqual(len(logged), 4, logged)
        self.assertRegex(logged[0], r"^invite sip:201@127\.0\.0\.1 <sip:55@127\.0\.0\.1>;tag=\S+ DS 127\.0\.0\.1$")
        self.assertRegex(logged[1], r"^invite sip:55@127\.0\.0\.1 <sip:302@127\.0\.0\.1>;tag=\S+ DS 0\.0\.0\.0$")
        self.assertEqual(logged[2:], ["bye received"] * 2)
        self.wait_state(2, "Idle")
        self.wait_state(34, "Idle")

        # "hotline" calls the direct number: the DS end takes it, its A
        # makes the PPS end call its own hotline, and the media-less call
        # follows the answer. The PPS end's callee hangs up: its D ends
        # both calls of the DS end.
        callee = self.callee("cas_callee_hangs_up.xml", hold_ms=2000, port=5070)
        companion = self.sipp("companion_callee.xml", "127.0.0.1", 5074)
        caller = self.caller("cas_caller_cleared.xml", "55", 5082, caller="201")
        self.finished(caller, callee, companion)
        self.assertEqual(self.logged(caller), ["answered", "bye received"])
        self.assertRegex(self.logged(callee)[0], r"^invite sip:21@127\.0\.0\.1:5070 <sip:102@127\.0\.0\.1>;tag=\S+ PPS$")
        self.assertRegex(self.logged(companion)[0],
                         r"^invite sip:55@127\.0\.0\.1 <sip:302@127\.0\.0\.1>;tag=\S+ DS 0\.0\.0\.0$")
        self.assertEqual(self.logged(companion)[1:], ["bye received"])
        self.wait_state(2, "Idle")
        self.wait_state(34, "Idle")

        # A call to the DS end's own line is sent to "hotline".
        caller = self.sipp("line_caller_redirected.xml", "127.0.0.1", 5084, "-key", "caller", "400", "-key", "cpc",
                           "1", "-key", "line", "34", "-s", "302", target="127.0.0.1:5060")
        self.finished(caller)
        self.assertEqual(self.logged(caller), ["final 302 <sip:201@127.0.0.1>"])
        self.assertEqual(self.status(34)["state"], "Idle")

        # "hotline" refuses the DS end's call 1.5 s in, after the PPS end
        # answered its caller: D all the same, which ends that call.
        callee = self.callee("callee_busy_late.xml", hold_ms=1500, port=5074)
        caller = self.caller("cas_caller_cleared.xml", "102", 5086)
        self.finished(caller, callee)
        self.assertEqual(self.logged(caller), ["answered", "bye received"])
        self.wait_state(2, "Idle")
        self.wait_state(34, "Idle")

    def test_ds_connection_from_hotline_ends_with_either_sip_leg(self):
        self.start_pps_and_ds()

        # "hotline" calls the direct number and the PPS end calls its own
        # hotline; then one of the DS end's SIP legs ends: the DS end's D
        # must end the PPS end's call, and the DS end its other leg.
        cases = [
            # who clears, caller's scenario and log, companion's scenario and its last line
            ("hotline caller", "cas_caller.xml", ["answered", "bye sent"], "companion_callee.xml", "bye received"),
            ("direct-number party", "cas_caller_cleared.xml", ["answered", "bye received"],
             "cas_callee_hangs_up.xml", "bye sent"),
        ]
        for who, caller_scenario, caller_log, companion_scenario, companion_end in cases:
            with self.subTest(who):
                callee = self.callee("cas_callee.xml", port=5070)
                companion = self.callee(companion_scenario, hold_ms=2000, port=5074)
                caller = self.caller(caller_scenario, "55", 5082, caller="201", hold_ms=2500)
                self.finished(caller, companion, callee)
                self.assertEqual(self.logged(caller), caller_log)
                self.assertRegex(self.logged(companion)[0],
                                 r"^invite sip:55@127\.0\.0\.1 <sip:302@127\.0\.0\.1>;tag=\S+ DS\b")
                self.assertEqual(self.logged(companion)[1:], [companion_end])
                self.assertRegex(self.logged(callee)[0],
                                 r"^invite sip:21@127\.0\.0\.1:5070 <sip:102@127\.0\.0\.1>;tag=\S+ PPS$")
                self.assertEqual(self.logged(callee)[1:], ["bye received"])
                self.wait_state(2, "Idle")
                self.wait_state(34, "Idle")

    def test_a_cancel_right_after_trying_ends_the_call_both_ways(self):
        """A PPS line on a far end of the test's: a SIP caller that cancels
        5 ms after its 100 gets 487, never the answer the line gives 0.4 s
        in; the station's call to a hotline that answers only 100 is
        cancelled when the station clears with D."""
        self.start_trunks("", {})
        path = self.s.path("/far.sock")
        self.sim.line(cmd="wire", timeslot=4, to="ext:" + path)
        far = LineFarEnd(path)
        self.addCleanup(far.close)
        # The station's calls go through the board's proxy, as a line's do
        # towards the phones registered there.
        self.configure(4, dict(self.pps(104, "21@127.0.0.1:5070"), proxy="127.0.0.1"))
        self.wait_state(4, "Idle")

        caller = self.caller("caller_cancels_after_trying.xml", "104", 5080, hold_ms=5)
        self.finished(caller)
        self.assertEqual(self.logged(caller), ["cancelled"])
        self.wait_state(4, "Idle")
        time.sleep(0.6)   # past the digit: the cancelled call is not answered
        self.assertNotIn("channel 4: answer", "\n".join(self.d.output()))

        callee = self.callee("callee_trying_cancelled.xml", port=5070)
        far.signal("dtmf", 12, on_ms=100)
        self.wait_state(4, "Calling")
        far.signal("dtmf", 15, on_ms=100)
        self.finished(callee)
        self.assertEqual(self.logged(callee), ["cancelled"])
        self.wait_state(4, "Idle")

    def test_mb_rings_the_line_and_clears_with_busy(self):
        self.start_trunks("", {})
        path = self.s.path("/far.sock")
        self.sim.line(cmd="wire", timeslot=3, to="ext:" + path)
        far = LineFarEnd(path)
        self.addCleanup(far.close)
        self.configure(3, {"type": MB, "uri": "103@127.0.0.1", "hotline": "21@127.0.0.1:5070", "ring-on": 3000,
                           "sig-tx": "-10.0"})
        self.wait_state(3, "Idle")

        def tone(freq, on_ms, timeout=10):
            """The next tone of freq with bursts of on_ms: its steps and plays."""
            e = far.wait_event("tone", lambda e: (e["steps"][0]["freq1"], e["steps"][0]["on_ms"]) == (freq, on_ms),
                               timeout=timeout)
            self.assertIsNotNone(e, "\n".join(self.d.output()[-60:]))
            return [(s["freq1"], s["level1"], s["on_ms"], s["off_ms"]) for s in e["steps"]], e["plays"]

        # A SIP call: 3 s of 2100 Hz at -10 dB, then the answer; the
        # caller's BYE: five bursts of busy tone.
        caller = self.caller("cas_caller.xml", "103", 5080, hold_ms=1000)
        self.assertEqual(tone(2100, 3000), ([(2100, 162, 3000, 0)], 1))
        rung = time.monotonic()
        self.d.wait_line(r"channel 3: answer$", timeout=10)
        self.assertGreater(time.monotonic() - rung, 2.0)
        self.finished(caller)
        self.assertEqual(self.logged(caller), ["answered", "bye sent"])
        self.assertEqual(tone(425, 250), ([(425, 161, 250, 250)], 5))
        self.wait_state(3, "Idle")

        # The line's 2100 Hz calls "hotline"; ringback while it rings; the
        # callee's BYE gives busy.
        callee = self.callee("cas_callee_hangs_up.xml", hold_ms=1000, port=5070)
        far.tone(2100, on_ms=500)
        self.finished(callee)
        self.assertRegex(self.logged(callee)[0], r"^invite sip:21@127\.0\.0\.1:5070 <sip:103@127\.0\.0\.1>;tag=\S+ "
                         + MB + "$")
        self.assertEqual(tone(425, 250), ([(425, 161, 250, 250)], 5))
        self.wait_state(3, "Idle")


if __name__ == "__main__":
    unittest.main()
