"""АДАСЭ lines of the running daemon: two channels wired back to back by the
simulator's line model, whose tone detector reports the 1200/1600 Hz
bursts with their stamps, carry SIPp calls both ways (seizure, dial tone,
pulse digits, answer, release); a line the test plays on an "ext:"
timeslot dials by DTMF, goes to "hotline" and "hotline2", and answers and
releases SIP calls; and the "hotline2" party preempts a busy line: the
current call hears the announcement and is released, and the new call
seizes the line with 1600 Hz and is put through."""

import json
import os
import shutil
import unittest

import controller_peer as cp
from line_far_end import LineFarEnd
from linegw_harness import ScratchTestCase
from sipp_calls import SippCalls
from trunk_calls import TrunkCalls
from trunk_pairs import TrunkPairs

TYPE = "АДАСЭ"
SEIZE_1600, NO_PREEMPTION = 0x20000, 0x10000
ANNOUNCEMENT = "/usr/share/linegw/sounds/misc-your_call_has_been_terminated.raw"


class AdaseTrunkTest(TrunkPairs, TrunkCalls, SippCalls, ScratchTestCase):
    def setUp(self):
        if not shutil.which("sipp"):
            self.skipTest("sipp not installed")
        super().setUp()

    def configure_escaped(self, ts, settings):
        """The settings as a controller may write them: every character
        outside ASCII \\u-escaped."""
        var = ".10.%d.1.0" % (ts + 1)
        text = json.dumps(settings)
        self.assertIn("\\u0410\\u0414", text)
        self.assertEqual(self.peer.set(self.request_id(), [(var, cp.string_value(text))]), [(var, 0, None)])

    def test_a_pair_carries_calls_both_ways(self):
        pairs = [(1, 33, {})]
        self.start_pairs(TYPE, pairs)
        # Each end's release burst at its creation ends in Idle.
        self.wait_state(1, "Idle")
        self.wait_state(33, "Idle")
        # 183 goes once the last digit is out, which the callee's answer may
        # overtake.
        self.all_pairs(TYPE, pairs, lambda pair: None)
        self.assertIsNone(self.d.proc.poll())

    def test_a_line_dials_by_dtmf_uses_its_hotlines_and_answers_sip_calls(self):
        self.start_trunks("", {})
        path = self.s.path("/far.sock")
        self.sim.line(cmd="wire", timeslot=1, to="ext:" + path)
        far = LineFarEnd(path)
        self.addCleanup(far.close)
        self.configure_escaped(1, {"type": TYPE, "uri": "300@127.0.0.1", "sig-tx": "-10.0",
                                   "flags": SEIZE_1600, "dial-regexp": "/^(\\d\\d)$/\\1@127.0.0.1:5070"})

        def burst(timeout=3):
            """The next burst of signalling tone the daemon sends."""
            e = far.wait_event("tone", lambda e: e["steps"][0]["freq1"] in (1200, 1600), timeout=timeout)
            self.assertIsNotNone(e, "\n".join(self.d.output()[-60:]))
            return [(s["freq1"], s["freq2"], s["level1"], s["on_ms"], s["off_ms"]) for s in e["steps"]]

        # The release burst of a new channel, before its settings: at the
        # default -7.0 dB (70 + 62); later bursts at -10 dB (100 + 62).
        self.assertEqual(burst(), [(1200, 1600, 132, 700, 100)])
        self.wait_state(1, "Idle")

        # Seizure, dial tone, two DTMF digits: the call; the callee's answer
        # is the answer burst; the line's release ends the call.
        callee = self.callee("cas_callee.xml")
        far.tone(1200, on_ms=250)
        e = far.wait_event("tone", lambda e: e["steps"][0]["freq1"] == 425)
        self.assertIsNotNone(e, "no dial tone")
        self.assertEqual(self.status(1)["state"], "NumRecv")
        far.signal("dtmf", 4, on_ms=100)
        self.d.wait_line(r"---> ts=1, state=NumRecv: .*data=4$", timeout=5)
        far.signal("dtmf", 2, on_ms=100)
        self.assertEqual(burst(timeout=10), [(1200, 0, 162, 200, 100)])   # the answer
        self.wait_state(1, "Connected")
        far.tone(1200, 1600, on_ms=700)
        self.finished(callee)
        self.assertRegex(self.logged(callee)[0],
                         r"^invite sip:42@127\.0\.0\.1:5070 <sip:300@127\.0\.0\.1>;tag=\S+ %s$" % TYPE)
        self.assertEqual(self.logged(callee)[1:], ["bye received"])
        self.wait_state(1, "Idle")

        # A seizure without 1600 Hz goes to "hotline", one with it to "hotline2".
        self.configure(1, {"type": TYPE, "uri": "300@127.0.0.1", "flags": SEIZE_1600,
                           "hotline": "31@127.0.0.1:5070", "hotline2": "32@127.0.0.1:5070"})
        for freqs, number in (((1200, 0), "31"), ((1200, 1600), "32")):
            callee = self.callee("cas_callee.xml")
            far.tone(*freqs, on_ms=250)
            self.assertEqual(burst(timeout=10), [(1200, 0, 132, 200, 100)])
            far.tone(1200, 1600, on_ms=700)
            self.finished(callee)
            self.assertRegex(self.logged(callee)[0], r"^invite sip:%s@127\.0\.0\.1:5070 " % number)
            self.wait_state(1, "Idle")

        # A SIP call to the own number seizes with 1600 Hz (bit 17) and sends
        # no digits; the line answers, then releases.
        caller = self.caller("cas_caller_cleared.xml", "300", 5080)
        self.assertEqual(burst(), [(1600, 0, 132, 200, 0)])
        self.wait_state(1, "Dialed")
        far.tone(1200, on_ms=200)
        self.wait_state(1, "Connected")
        far.tone(1200, 1600, on_ms=700)
        self.finished(caller)
        self.assertEqual(self.logged(caller), ["progress", "answered", "bye received"])
        self.wait_state(1, "Idle")

        # The caller clears: the line gets the release burst.
        caller = self.caller("cas_caller.xml", "300", 5082, hold_ms=500)
        self.assertEqual(burst(), [(1600, 0, 132, 200, 0)])
        self.wait_state(1, "Dialed")
        far.tone(1200, on_ms=200)
        self.finished(caller)
        self.assertEqual(burst(), [(1200, 1600, 132, 700, 100)])
        self.wait_state(1, "Idle")

    def test_the_priority_caller_preempts_a_busy_line(self):
        # X (1) takes "9..." and its own number 101; its "hotline2" party
        # 555 is the priority caller. Y (33) completes two digits at the
        # callee on 5072 and goes to 41 on 5074 when seized with 1600 Hz.
        x, y = 1, 33
        self.start_trunks("%d=%d" % (x, y), {
            x: {"type": TYPE, "uri": "101@127.0.0.1", "call-regexp": "/^9(\\d+)/\\1", "hotline2": "555@127.0.0.1",
                "flags": SEIZE_1600 | NO_PREEMPTION},
            y: {"type": TYPE, "uri": "301@127.0.0.1", "dial-regexp": "/^(\\d\\d)$/\\1@127.0.0.1:5072",
                "hotline2": "41@127.0.0.1:5074"},
        })
        sounds = self.s.path(os.path.dirname(ANNOUNCEMENT))
        os.makedirs(sounds, exist_ok=True)
        with open(self.s.path(ANNOUNCEMENT), "wb") as f:
            f.write(bytes([0x44]) * 800)
        self.wait_state(x, "Idle")
        self.wait_state(y, "Idle")

        first_callee = self.callee("cas_callee.xml", port=5072)
        first = self.caller("cas_caller_cleared.xml", "921", 5082)
        self.wait_state(x, "Connected", timeout=20)
        self.wait_state(y, "Connected")

        # With bit 16 even the priority caller is busy.
        p = self.caller("cas_caller_refused.xml", "101", 5084, caller="555")
        self.finished(p)
        self.assertEqual(self.logged(p), ["final 486"])
        self.assertEqual(self.status(x)["state"], "Connected")

        self.configure(x, {"type": TYPE, "uri": "101@127.0.0.1", "call-regexp": "/^9(\\d+)/\\1",
                           "hotline2": "555@127.0.0.1", "flags": SEIZE_1600})
        self.sim.request(cmd="clear-log")
        second_callee = self.callee("cas_callee.xml", port=5074)
        # Anyone else is busy; the priority caller is refused in the first
        # pass with a retry and taken in the second.
        p = self.caller("cas_caller_refused.xml", "101", 5086, caller="201")
        self.finished(p)
        self.assertEqual(self.logged(p), ["final 486"])
        priority = self.caller("cas_caller.xml", "101", 5088, caller="555", hold_ms=1000)
        self.finished(first, first_callee)
        self.assertEqual([line for line in self.logged(first) if line != "progress"], ["answered", "bye received"])
        self.assertEqual(self.logged(first_callee)[1:], ["bye received"])
        self.finished(priority, second_callee)
        self.assertRegex(self.logged(second_callee)[0],
                         r"^invite sip:41@127\.0\.0\.1:5074 <sip:301@127\.0\.0\.1>;tag=\S+ %s$" % TYPE)
        self.assertEqual(self.logged(second_callee)[1:], ["bye received"])
        self.assertEqual([line for line in self.logged(priority) if line != "progress"], ["answered", "bye sent"])
        self.wait_state(x, "Idle")
        self.wait_state(y, "Idle")

        out = "\n".join(self.d.output())
        # The second pass found the call matched (and retried) by the first.
        self.assertRegex(out, r"---> ts=1, state=Connected: [^\n]*, ts=-1, flags=0006,")
        # The current call heard the announcement, whole and once.
        blocks = [bytes.fromhex(h) for _, _, h in self.sim.log(fc=0x9403)]
        sound = b"".join(b[20:20 + int.from_bytes(b[18:20], "little")] for b in blocks)
        self.assertEqual(sound, bytes([0x44]) * 800)
        # Y heard the re-seizure with 1600 Hz.
        self.assertRegex(out, r"ADASE\[33\]: duration 2\d\d ms \(1600=on\)")


if __name__ == "__main__":
    unittest.main()
