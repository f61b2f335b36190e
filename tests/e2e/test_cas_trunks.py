"""CAS trunks of the running daemon, two channels of a family wired back to
back by the simulator's line model: a SIPp caller's call through the proxy
is taken by one channel ("call-regexp"), seizes the trunk and sends the
number; the other channel receives it and calls the SIPp callee. Answer
and clearing from either side reach both SIP legs."""

import shutil
import unittest

from linegw_harness import ScratchTestCase
from sipp_calls import SippCalls
from trunk_calls import TrunkCalls

A, B = 1, 33   # the two ends of the trunk


class CasTrunkTest(TrunkCalls, SippCalls, ScratchTestCase):
    def setUp(self):
        if not shutil.which("sipp"):
            self.skipTest("sipp not installed")

    def back_to_back(self, family, **far):
        self.start_trunks("%d=%d" % (A, B), {
            A: {"type": family, "uri": "100@127.0.0.1", "call-regexp": "/^9(\\d+)/\\1"},
            B: dict({"type": family, "uri": "300@127.0.0.1", "max-digits": 3, "to-domain": "127.0.0.1:5070"}, **far),
        })
        self.wait_state(A, "Idle")
        self.wait_state(B, "Idle")

    def call_through(self, from_pattern, family):
        """A call answered at the far end and hung up by the caller, then one
        hung up by the callee; both trunk ends idle after each."""
        callee = self.callee("cas_callee.xml")
        caller = self.caller("cas_caller.xml", "9200", 5080, hold_ms=1000)
        self.finished(caller, callee)
        invite = self.logged(callee)[0]
        self.assertRegex(invite, r"^invite sip:200@127\.0\.0\.1:5070 %s;tag=\S+ %s$" % (from_pattern, family))
        self.assertEqual(self.logged(callee)[1:], ["bye received"])
        self.assertEqual(self.logged(caller), ["progress", "answered", "bye sent"])
        self.wait_state(A, "Idle")
        self.wait_state(B, "Idle")

        callee = self.callee("cas_callee_hangs_up.xml", hold_ms=1000)
        caller = self.caller("cas_caller_cleared.xml", "9200", 5082)
        self.finished(caller, callee)
        self.assertEqual(self.logged(caller), ["progress", "answered", "bye received"])
        self.wait_state(A, "Idle")
        self.wait_state(B, "Idle")

    def test_r2dtmf_call_both_ways_of_clearing(self):
        self.back_to_back("R2DTMF")
        # R2DTMF carries no caller: the far channel calls as itself.
        self.call_through(r"<sip:300@127\.0\.0\.1>", "R2DTMF")

    def test_mfcr2_caller_and_category_reach_the_far_invite_and_busy_comes_back(self):
        self.back_to_back("R2")
        self.call_through(r"<sip:301@127\.0\.0\.1;cpc=1>", "R2")

        callee = self.callee("cas_callee_busy.xml")
        caller = self.caller("cas_caller_refused.xml", "9200", 5084)
        self.finished(caller, callee)
        self.assertEqual(self.logged(caller), ["final 486"])
        self.wait_state(A, "Idle")
        self.wait_state(B, "Idle")
        self.assertIsNone(self.d.proc.poll())


if __name__ == "__main__":
    unittest.main()
