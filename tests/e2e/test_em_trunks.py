"""E&M trunks of the running daemon: pairs of channels wired back to back by
the simulator's line model carry SIPp calls both ways in each start
variant, with pulse or DTMF digits and either polarity; a distant exchange
the test plays on an "ext:" timeslot meets the wink start and its time-out
and sends pulses; an E&M module's port sets its module to 4-wire with its
levels and shows the line on its LEDs."""

import os
import shutil
import unittest

import controller_peer as cp

from line_far_end import LineFarEnd
from linegw_harness import ScratchTestCase
from sipp_calls import SippCalls
from trunk_calls import TrunkCalls
from trunk_pairs import TrunkPairs

INVERTED, DTMF = 1 << 16, 1 << 17
A_ON, A_OFF = 5, 13   # the far end's A under normal polarity
EM01 = 10


def variant(v):
    return v << 18


class EmTrunkTest(TrunkPairs, TrunkCalls, SippCalls, ScratchTestCase):
    def setUp(self):
        if not shutil.which("sipp"):
            self.skipTest("sipp not installed")
        super().setUp()

    def back_to_back(self, *pairs):
        """Pairs (a, b, flags), each carrying a call both ways."""
        self.start_pairs("EM", [(a, b, {"flags": flags}) for a, b, flags in pairs])
        for a, b, flags in pairs:
            if flags & INVERTED:
                # Under inverted polarity the line's idle (13) is a seizure:
                # each end takes it until the other shows its own idle.
                for ts in (a, b):
                    self.d.wait_line(r"ts %d: disconnect received$" % ts)
            self.wait_state(a, "Idle")
            self.wait_state(b, "Idle")
        # A caller answered before the callee must not hang up before the
        # callee answers (a loaded machine takes its time).
        self.all_pairs("EM", pairs, self.progress, lambda pair: 4000 if pair[2] >> 18 & 7 == 3 else 1500)

    @staticmethod
    def progress(pair):
        """With the seizure acknowledged the caller is answered once the
        number is out, before the callee; otherwise 183 comes then, unless
        (slow pulses) the callee answers first."""
        flags = pair[2]
        if flags >> 18 & 7 == 3:
            return []
        return ["progress"] if flags & DTMF else None

    def test_immediate_and_wink_starts(self):
        self.back_to_back((1, 33, variant(0)), (2, 34, variant(1) | DTMF | INVERTED))
        self.assertIn("ts 2: wink received", self.d.messages())
        self.assertIsNone(self.d.proc.poll())

    def test_delay_dial_and_seizure_acknowledgement(self):
        self.back_to_back((3, 35, variant(2) | INVERTED), (4, 36, variant(3) | DTMF))
        self.assertIsNone(self.d.proc.poll())

    def test_a_far_end_whose_call_fails_clears_the_caller_answered_at_once(self):
        # The far end dials the host of its own "uri", the gateway itself,
        # which has no such user: 404. It gives busy tone for 60 s, then
        # drops the A that acknowledged the seizure, which clears the caller.
        self.start_trunks("1=33", {
            1: {"type": "EM", "uri": "100@127.0.0.1", "call-regexp": "/^9(\\d+)/\\1", "flags": variant(3)},
            33: {"type": "EM", "uri": "300@127.0.0.1", "dial-regexp": "^\\d\\d$", "flags": variant(3)},
        })
        self.wait_state(1, "Idle")
        self.wait_state(33, "Idle")
        caller = self.caller("cas_caller_cleared.xml", "921", 5080, timeout_s=90)
        self.wait_state(33, "Busy")
        self.finished(caller)
        self.assertEqual(self.logged(caller), ["answered", "bye received"])
        self.wait_state(1, "Idle")
        self.wait_state(33, "Idle")
        self.assertNotIn("cannot set CAS A", "\n".join(self.d.output()))

    # ---- a distant exchange of the test's ----

    def far_end(self, settings):
        self.start_trunks("", {})
        path = self.s.path("/far.sock")
        self.sim.line(cmd="wire", timeslot=1, to="ext:" + path)
        self.far = LineFarEnd(path)
        self.addCleanup(self.far.close)
        self.far.cas(A_OFF)
        self.configure(1, settings)
        self.wait_state(1, "Idle")

    def sent(self, abcd, timeout=3):
        e = self.far.wait_event("cas", lambda e: e["abcd"] == abcd, timeout=timeout)
        self.assertIsNotNone(e, "no CAS %d\n--- daemon\n%s" % (abcd, "\n".join(self.d.output()[-60:])))
        return e

    def test_wink_start_against_a_far_exchange(self):
        self.far_end({"type": "EM", "uri": "100@127.0.0.1", "flags": variant(1), "call-regexp": "/^9(\\d+)/\\1",
                      "interdig": 300})
        # No wink: the SIP caller is refused 480, 500 ms after the seizure.
        caller = self.caller("cas_caller_refused.xml", "9305", 5080)
        seized = self.sent(A_ON)
        released = self.sent(A_OFF)
        self.finished(caller)
        self.assertEqual(self.logged(caller), ["final 480"])
        self.assertGreaterEqual(released["ms"] - seized["ms"], 500 - 1)
        self.assertLess(released["ms"] - seized["ms"], 700)

        # A wink: the number follows as breaks of 48 ms, 3, 0 (ten) and 5,
        # each train one pulse every 100 ms; the far end answers and clears.
        caller = self.caller("cas_caller_cleared.xml", "9305", 5082)
        self.sent(A_ON)
        self.far.pulse(0, 120)
        trains = []
        for _ in range(3):
            e = self.far.wait_event("line-signal", lambda e: e["length_ms"] > 0)
            self.assertIsNotNone(e, "\n".join(self.d.output()[-60:]))
            trains.append(e)
        self.assertEqual([(e["value"], e["length_ms"]) for e in trains], [(2, 48), (9, 48), (4, 48)])
        # A train of n pulses, then 300 ms of "interdig" (in 125 us ticks,
        # within the millisecond the daemon's timers keep).
        self.assertGreaterEqual(trains[1]["ticks"] - trains[0]["ticks"], (300 + 300 - 1) * 8)
        self.assertGreaterEqual(trains[2]["ticks"] - trains[1]["ticks"], (1000 + 300 - 1) * 8)
        self.wait_state(1, "Dialed")   # 183 once the number is out
        self.far.cas(A_ON)   # answer
        self.wait_state(1, "Connected")
        self.far.cas(A_OFF)  # clear
        self.finished(caller)
        self.assertEqual(self.logged(caller), ["progress", "answered", "bye received"])
        self.wait_state(1, "Idle")

    def test_seizures_from_a_far_exchange(self):
        self.far_end({"type": "EM", "uri": "300@127.0.0.1", "flags": variant(1),
                      "dial-regexp": "/^(\\d\\d)$/\\1@127.0.0.1:5070"})
        # A seizure of 5 ms is no seizure.
        self.far.glitch(A_ON, 5)
        self.assertIsNone(self.far.wait_event("line-signal", timeout=0.5))
        # A seizure gets the wink; the number comes as breaks.
        callee = self.callee("cas_callee.xml")
        self.far.cas(A_ON)
        wink = self.far.wait_event("line-signal", lambda e: e["length_ms"] > 0)
        self.assertEqual((wink["value"], wink["length_ms"]), (0, 120))
        for digit in (2, 1):
            self.far.pulse(digit - 1, 48)
            self.d.wait_line(r"ts 1: digit '%d' received" % digit, timeout=5)
        self.wait_state(1, "Connected")   # the callee answered: our A on
        self.far.cas(A_OFF)
        self.finished(callee)
        self.assertRegex(self.logged(callee)[0], r"^invite sip:21@127\.0\.0\.1:5070 <sip:300@127\.0\.0\.1>;tag=")
        self.assertEqual(self.logged(callee)[1:], ["bye received"])
        self.wait_state(1, "Idle")

        # Eleven breaks: busy tone.
        while self.far.wait_event(timeout=0.2):
            pass
        self.far.cas(A_ON)
        self.wait_state(1, "NumRecv")
        self.far.pulse(10, 48)
        tone = self.far.wait_event("tone", timeout=5)
        self.assertIsNotNone(tone)
        self.assertEqual([(s["freq1"], s["on_ms"], s["off_ms"]) for s in tone["steps"]], [(425, 350, 350)])
        self.assertEqual(self.status(1)["state"], "Busy")
        self.far.cas(A_OFF)
        self.wait_state(1, "Idle")


class EmModulePortTest(TrunkCalls, ScratchTestCase):
    def led(self, name):
        with open(self.s.path("/sys/class/leds/%s/brightness" % name)) as f:
            return f.read()

    def test_an_em01_port_is_four_wire_with_its_levels_and_leds(self):
        s = self.s = self.scratch()
        for led in ("port1g", "port1y"):
            os.makedirs(s.path("/sys/class/leds/" + led))
            with open(s.path("/sys/class/leds/%s/brightness" % led), "w") as f:
                f.write("-")
        self.ident = 0
        sim = self.sim = s.start_sim()
        sim.fpga(cmd="set", address=3, module1=EM01)
        self.d = s.start("-d")
        self.d.wait_line(r": board address is 3$")
        sim.wait_started()
        path = s.path("/far.sock")
        sim.line(cmd="wire", timeslot=254, to="ext:" + path)
        far = LineFarEnd(path)
        self.addCleanup(far.close)
        self.peer = cp.ControllerPeer(sim)

        # The port as an RTP stream on 2 wires first, then E&M: 4 wires.
        self.configure(254, {"type": "RTP", "flags": 1 << 24})
        self.d.wait_until("2-wire", lambda: sim.fpga(cmd="module", slot=1)["module"]["wires"] == 2)
        self.configure(254, {"type": "EM", "uri": "300@127.0.0.1", "lvlIn": "-3.5", "lvlOut": "0.0"})

        def module():
            return sim.fpga(cmd="module", slot=1)["module"]

        self.d.wait_until("4-wire with the levels", lambda: (module()["wires"], module()["input_gain"],
                                                              module()["output_gain"]) == (4, 133, 177))
        self.wait_state(254, "Idle")
        self.assertEqual(self.led("port1y"), "0")
        far.cas(A_ON)
        self.wait_state(254, "NumRecv")
        self.assertEqual(self.led("port1y"), "1")
        # Another type for the port deletes the channel: both LEDs go out.
        self.configure(254, {"type": "RTP"})
        self.d.wait_until("LEDs out", lambda: self.led("port1y") == "0" and self.led("port1g") == "0")


if __name__ == "__main__":
    unittest.main()
