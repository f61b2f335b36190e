"""Two PRI spans of the running daemon wired back to back by the line model:
span 0 (timeslots 1-31, D-channel 16) the network side, span 1 (33-63, 48)
the user side. SIPp calls into one span, the call crosses the E1 to the
other and comes out to a SIPp callee; the controller configures the spans
as a chassis controller does."""

import shutil
import time
import unittest

import controller_peer as cp

from linegw_harness import ScratchTestCase
from sipp_calls import SippCalls
from trunk_gateway import TrunkGateway

PROXY = "127.0.0.1:5060"
WIRING = "16=48,1-15=33-47,17-31=49-63"
NETWORK = {"type": "PRI", "uri": "pri0@127.0.0.1", "to-domain": "127.0.0.1:5082",
           "dial-regexp": "/^9(\\d+)/\\1"}
USER = {"type": "PRI", "node": 1, "uri": "pri1@127.0.0.1", "to-domain": "127.0.0.1:5084",
        "dial-regexp": "/^8(\\d+)/\\1"}


class PriBackToBackTest(SippCalls, TrunkGateway, ScratchTestCase):
    def setUp(self):
        if not shutil.which("sipp"):
            self.skipTest("sipp not installed")

    def start_spans(self):
        self.start_gateway(wiring=WIRING)
        self.channel(16, NETWORK)
        self.channel(48, USER)
        for ts in (16, 48):
            self.d.wait_until("span of %d up" % ts,
                              lambda: (self.channel_status(ts) or {}).get("state") == "Up", timeout=15)

    def caller(self, scenario, called, number, name, port):
        return self.sipp(scenario, "127.0.0.1", port, "-s", called, "-key", "caller", number, "-key", "name", name,
                         target=PROXY)

    def callee(self, scenario, port):
        return self.sipp(scenario, "127.0.0.1", port)

    def idle(self, *timeslots):
        self.d.wait_until("B-channels %r idle" % (timeslots,),
                          lambda: all(self.channel_status(ts)["state"] == "Idle" for ts in timeslots), timeout=10)

    def test_calls_cross_both_ways_and_clear_with_their_causes(self):
        self.start_spans()

        # Network side to user side: the number and the name arrive, the
        # callee's early media rings the caller with SDP, the caller's BYE
        # reaches the callee as normal clearing.
        callee = self.callee("trunk_callee.xml", 5084)
        caller = self.caller("trunk_caller.xml", "9123", "2001", "Alice", 5070)
        self.finished(caller, callee)
        self.assertEqual(self.logged(caller), ["180 sdp=application/sdp"])
        self.assertEqual(self.logged(callee), ['INVITE sip:123@127.0.0.1:5084 from "Alice" <sip:2001@127.0.0.1>',
                                               'BYE reason=Q.850;cause=16;text="Normal Clearing"'])
        self.idle(1, 33)

        # User side to network side: no name (the user side sends none); the
        # callee hangs up with cause 17, which the caller's BYE carries.
        callee = self.callee("trunk_callee_hangs_up.xml", 5082)
        caller = self.caller("trunk_caller_hung_up.xml", "8555", "3003", "Bob", 5072)
        self.finished(caller, callee)
        self.assertEqual(self.logged(callee), ["INVITE sip:555@127.0.0.1:5082 from <sip:3003@127.0.0.1>"])
        self.assertEqual(self.logged(caller), ['BYE reason=Q.850;cause=17;text="User busy"'])
        self.idle(1, 33)

        # A busy callee: 486 becomes cause 17 across the span and the caller
        # is declined with it.
        callee = self.callee("trunk_callee_busy.xml", 5084)
        caller = self.caller("trunk_caller_refused.xml", "9124", "2001", "Alice", 5074)
        self.finished(caller, callee)
        self.assertEqual(self.logged(caller), ['603 reason=Q.850;cause=17;text="User busy"'])
        self.idle(1, 2, 33, 34)
        self.assertIsNone(self.d.proc.poll())
        self.d.terminate()
        self.assertEqual(self.d.wait(), 0)

    def test_a_node_change_clears_the_spans_calls_with_cause_41(self):
        self.start_spans()
        callee = self.callee("trunk_callee.xml", 5084)
        caller = self.caller("trunk_caller_hung_up.xml", "9777", "2001", "Alice", 5070)
        self.d.wait_until("call connected", lambda: self.channel_status(33)["state"] == "Connected", timeout=15)
        self.channel(16, dict(NETWORK, node=1))
        self.finished(caller)
        self.assertEqual(self.logged(caller), ["BYE reason=Q.850;cause=41"])
        self.assertEqual(self.channel_status(16)["state"], "Down")
        # The other span's leg is hung up by the controller's command.
        self.assertEqual(self.peer.set(self._next(), [(".10.34.4.0", cp.int_value(cp.INT8, 1))]), [(".10.34.4.0", 0, None)])
        self.finished(callee)
        self.idle(1, 33)
        self.d.terminate()
        self.assertEqual(self.d.wait(), 0)


if __name__ == "__main__":
    unittest.main()
