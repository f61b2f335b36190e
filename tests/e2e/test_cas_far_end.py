"""CAS trunks of the running daemon against a distant exchange that the test
plays through the line model's far end (a timeslot wired to "ext:"): the
line's debounce, the compelled MF-R2 register exchanges in both directions
and their time-outs, with SIPp on the SIP side."""

import os
import shutil
import time
import unittest

from line_far_end import LineFarEnd
from linegw_harness import ScratchTestCase
from sipp_calls import SippCalls
from trunk_calls import TrunkCalls

TS = 1
IDLE, SEIZE, ACK, ANSWER = 9, 1, 13, 5
FORWARD = (1380, 1500, 1620, 1740, 1860, 1980)
BACKWARD = (1140, 1020, 900, 780, 660, 540)
PAIRS = {n: p for n, p in enumerate([(3, 4), (0, 1), (0, 2), (1, 2), (0, 3), (1, 3), (2, 3), (0, 4), (1, 4),
                                     (2, 4), (3, 4), (0, 5), (1, 5), (2, 5), (3, 5), (4, 5)]) if n}


def r2_signal(event, table):
    """The MF-R2 signal number of a tone the daemon sends, None for another tone."""
    step = event["steps"][0]
    pair = tuple(sorted((step["freq1"], step["freq2"]), key=lambda f: -f if table is BACKWARD else f))
    for n, (i, j) in PAIRS.items():
        if pair == (table[i], table[j]):
            return n
    return None


class CasFarEndTest(TrunkCalls, SippCalls, ScratchTestCase):
    def setUp(self):
        if not shutil.which("sipp"):
            self.skipTest("sipp not installed")

    def start_far(self, settings):
        self.start_trunks("", {})
        path = self.s.path("/far.sock")
        self.sim.line(cmd="wire", timeslot=TS, to="ext:" + path)
        self.far = LineFarEnd(path)
        self.addCleanup(self.far.close)
        self.configure(TS, settings)
        self.far.cas(IDLE)
        self.wait_state(TS, "Idle")
        while self.far.wait_event(timeout=0.2):
            pass

    def sent(self, abcd, timeout=3):
        e = self.far.wait_event("cas", lambda e: e["abcd"] == abcd, timeout=timeout)
        self.assertIsNotNone(e, "no CAS %d from the daemon\n--- daemon\n%s" % (abcd, "\n".join(self.d.output()[-60:])))
        return e

    def heard(self, table, timeout=4):
        """The next MF-R2 signal the daemon sends."""
        e = self.far.wait_event("tone", timeout=timeout)
        self.assertIsNotNone(e, "no signal from the daemon\n--- daemon\n%s" % "\n".join(self.d.output()[-60:]))
        return r2_signal(e, table)

    def test_debounce_and_the_far_outgoing_register(self):
        self.start_far({"type": "R2", "uri": "300@127.0.0.1", "max-digits": 3, "to-domain": "127.0.0.1:5070"})
        # A 2 ms seizure and a change of bit c alone are no line signals (the
        # pulse well inside the debounce: its end may reach the daemon late).
        self.far.glitch(SEIZE, 2)
        self.far.cas(IDLE | 2)
        self.assertIsNone(self.far.wait_event("cas", lambda e: e["abcd"] == ACK, timeout=0.5))
        self.far.cas(IDLE)

        callee = self.callee("cas_callee.xml")
        # Seizure, then the number 200 and the caller's category 1 and 22
        # digits, each forward signal held until the backward one answers it.
        self.far.cas(SEIZE)
        self.sent(ACK)
        number, ani = list("200"), list("1" + "2345678901234567890123")
        requests = []
        forward = int(number.pop(0))
        while True:
            self.far.signal("r2-forward", forward or 10)
            request = self.heard(BACKWARD)
            requests.append(request)
            self.far.tone_off()
            if request == 3 and not number:
                break
            self.assertIsNotNone(self.far.wait_event("tone-off"))
            if request == 5:
                forward = int(ani.pop(0)) if ani else 15
            else:
                self.assertIn(request, (1, 3))
                forward = int(number.pop(0))
        # The ANI stops at 20 characters: A-1 follows the twentieth.
        self.assertEqual(requests, [5] * 20 + [1, 1, 3])
        self.assertIsNotNone(self.far.wait_event("tone-off"))
        self.far.signal("r2-forward", 1)   # category: group II
        self.assertEqual(self.heard(BACKWARD), 6)   # once the callee rings
        self.far.tone_off()
        self.sent(ANSWER)
        self.far.cas(IDLE)   # clear-forward
        self.sent(IDLE)
        self.finished(callee)
        self.assertRegex(self.logged(callee)[0],
                         r"^invite sip:200@127\.0\.0\.1:5070 <sip:2345678901234567890@127\.0\.0\.1;cpc=1>;tag=")
        self.assertEqual(self.logged(callee)[1:], ["bye received"])
        self.wait_state(TS, "Idle")

    def test_far_incoming_register_missing_acknowledgement_and_unknown_b_signal(self):
        self.start_far({"type": "R2", "uri": "100@127.0.0.1", "call-regexp": "/^9(\\d+)/\\1"})
        # No acknowledgement of the seizure: released after 1 s.
        caller = self.caller("cas_caller_refused.xml", "9123", 5080)
        seized = self.sent(SEIZE)
        released = self.sent(IDLE)
        # On the simulator's stamps; the daemon's timer may run late on a
        # loaded machine, never early.
        self.assertGreaterEqual(released["ms"] - seized["ms"], 1000 - 30)
        self.assertLess(released["ms"] - seized["ms"], 1500)
        self.finished(caller)
        self.assertEqual(self.logged(caller), ["final 603"])

        # Acknowledged: I-1, A-1, I-2, A-3, then the category (II-3 for
        # category 3) and a B-4 that means nothing: logged, released after 3 s.
        caller = self.caller("cas_caller_refused.xml", "9123", 5082, cpc="3")
        self.sent(SEIZE)
        self.far.cas(ACK)
        for answer in (1, 3):
            self.heard(FORWARD)
            self.far.signal("r2-backward", answer)
            self.assertIsNotNone(self.far.wait_event("tone-off"))
            self.far.tone_off()
        self.assertEqual(self.heard(FORWARD), 3)
        self.far.signal("r2-backward", 4)
        self.assertIsNotNone(self.far.wait_event("tone-off"))
        self.far.tone_off()
        self.d.wait_line(r"==> ts 1: unknown command B4")
        self.sent(IDLE, timeout=5)
        self.finished(caller)
        self.assertEqual(self.logged(caller), ["final 603"])


    def test_a_cancel_reaches_the_outgoing_register_before_the_number_is_out(self):
        self.start_far({"type": "R2", "uri": "100@127.0.0.1", "call-regexp": "/^9(\\d+)/\\1"})
        # The caller gives up 300 ms after its 100 while the far end holds
        # the first digit unanswered: the line is cleared and the caller's
        # INVITE ends with 487.
        caller = self.caller("caller_cancels_after_trying.xml", "9123", 5080, hold_ms=300)
        self.sent(SEIZE)
        self.far.cas(ACK)
        self.assertEqual(self.heard(FORWARD), 1)
        self.sent(IDLE)
        self.finished(caller)
        self.assertEqual(self.logged(caller), ["cancelled"])
        self.far.cas(IDLE)   # the far end releases in turn
        self.wait_state(TS, "Idle")

if __name__ == "__main__":
    unittest.main()
