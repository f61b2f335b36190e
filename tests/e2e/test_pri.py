"""Two PRI spans of the running daemon wired back to back by the line model:
span 0 (timeslots 1-31, D-channel 16) the network side, span 1 (33-63, 48)
the user side. SIPp calls into one span, the call crosses the E1 to the
other and comes out to a SIPp callee; the controller configures the spans
as a chassis controller does. A span also meets a far exchange of the
test's own: libpri on the far end of its D-channel."""

import shutil
import time
import unittest

import controller_peer as cp
from linegw_harness import ScratchTestCase
from trunk_peer import PriPeer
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
                         "-key", "fromparams", "", target=PROXY)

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


class PriPeerTest(SippCalls, TrunkGateway, ScratchTestCase):
    """A span of the daemon (network side) against a far exchange of the
    test's own: libpri on the far end of its D-channel."""

    SPAN = {"type": "PRI", "uri": "pri0@127.0.0.1", "to-domain": "127.0.0.1:5082", "call-regexp": "^1234$",
            "dialing": 800, "dial-regexp": "/^9(\\d+)/\\1"}

    def setUp(self):
        if not shutil.which("sipp"):
            self.skipTest("sipp not installed")

    def start_span(self, span=None, far_node=2):
        self.start_gateway()
        self.far = PriPeer(self.sim, 16, node=far_node)
        self.addCleanup(self.far.close)
        self.channel(16, span or self.SPAN)
        self.far.wait("up", timeout=15)
        self.d.wait_until("span up", lambda: self.channel_status(16)["state"] == "Up", timeout=10)

    def state(self, ts):
        return self.channel_status(ts)["state"]

    def test_overlap_busy_channel_bearer_restart_and_dialling_time_out(self):
        self.start_span()
        callee = self.sipp("trunk_callee.xml", "127.0.0.1", 5082)

        # Overlap: "12" is not complete by "call-regexp"; "34" completes it.
        self.far.command(cmd="call", id=1, channel=1, exclusive=True, called="12", complete=False, caller="4001")
        self.far.wait("setup_ack", id=1)
        self.assertEqual(self.state(1), "Dialing")
        self.far.command(cmd="info", id=1, digits="34")
        self.far.wait("proceeding", id=1)
        self.far.wait("ringing", id=1)
        self.far.wait("answer", id=1)

        # An exclusive request for the busy channel is refused with cause 6;
        # the call on it goes on.
        self.far.command(cmd="call", id=2, channel=1, exclusive=True, called="555", complete=True)
        self.assertEqual(self.far.cleared(2), 6)
        self.assertEqual(self.state(1), "Connected")

        # Bearers the span does not carry: unrestricted digital, and speech
        # in a layer 1 other than the G.711 laws.
        self.far.command(cmd="call", id=3, channel=2, called="555", complete=True, ctype=8)
        self.assertEqual(self.far.cleared(3), 65)
        self.far.command(cmd="call", id=4, channel=2, called="555", complete=True, layer1=0x21)
        self.assertEqual(self.far.cleared(4), 65)

        # RESTART of channel 1: its SIP call ends with cause 41.
        self.far.command(cmd="restart", channel=1)
        self.far.wait("restart_ack")
        self.finished(callee)
        self.assertEqual(self.logged(callee), ["INVITE sip:1234@127.0.0.1:5082 from <sip:4001@127.0.0.1>",
                                               "BYE reason=Q.850;cause=41"])
        self.assertEqual(self.state(1), "Idle")

        # No more digits: the number is dialled as it is when "dialing" runs
        # out; the callee's 486 comes back as cause 17.
        busy = self.sipp("trunk_callee_busy.xml", "127.0.0.1", 5082)
        self.far.command(cmd="call", id=5, channel=3, called="55", complete=False)
        self.far.wait("setup_ack", id=5)
        self.assertEqual(self.far.cleared(5), 17)
        self.finished(busy)
        self.assertIsNone(self.d.proc.poll())
        self.d.terminate()
        self.assertEqual(self.d.wait(), 0)

    def test_a_calling_name_with_control_characters_is_placed_with_a_clean_display_name(self):
        # The far exchange is the network side: it sends the calling name.
        self.start_span(dict(self.SPAN, node=1), far_node=1)
        callee = self.sipp("trunk_callee.xml", "127.0.0.1", 5082)
        self.far.command(cmd="call", id=1, channel=1, called="700", complete=True, caller="4001",
                         name='Eve "E"\r\nX\0')
        self.far.wait("answer", id=1)
        self.far.command(cmd="hangup", id=1, cause=16)
        self.finished(callee)
        self.assertEqual(self.logged(callee), ['INVITE sip:700@127.0.0.1:5082 from "Eve \\"E\\"X" <sip:4001@127.0.0.1>',
                                               'BYE reason=Q.850;cause=16;text="Normal Clearing"'])
        self.d.terminate()
        self.assertEqual(self.d.wait(), 0)

    def test_d_channel_loss_clears_calls_in_set_up_at_once_and_connected_ones_after_t309(self):
        self.start_span()
        connected = self.sipp("trunk_callee.xml", "127.0.0.1", 5082)
        self.far.command(cmd="call", id=1, channel=1, called="700", complete=True, caller="4001")
        self.far.wait("answer", id=1)

        # A second call is being set up (its callee not yet ringing) when the
        # D-channel goes silent; the ALERTING its ringing sends is lost, and
        # with it the link.
        self.channel(16, dict(self.SPAN, **{"to-domain": "127.0.0.1:5086"}))
        ringing = self.sipp("trunk_callee_cancelled.xml", "127.0.0.1", 5086)
        self.far.command(cmd="call", id=2, channel=2, called="701", complete=True, caller="4002")
        self.far.wait("proceeding", id=2)
        self.sim.line(cmd="fault", timeslot=16, kind="cut", count=1)
        self.finished(ringing)
        lost = time.monotonic()
        self.assertEqual(self.logged(ringing), ['CANCEL reason=Q.850;cause=27;text="Destination out of order"'])
        self.assertEqual(self.state(16), "Down")
        self.assertEqual(self.state(1), "Connected")
        # The connected call is cleared when T309 runs out (6 s).
        self.finished(connected)
        self.assertGreater(time.monotonic() - lost, 4)
        self.assertEqual(self.logged(connected), ["INVITE sip:700@127.0.0.1:5082 from <sip:4001@127.0.0.1>",
                                                  'BYE reason=Q.850;cause=27;text="Destination out of order"'])
        self.d.terminate()
        self.assertEqual(self.d.wait(), 0)

if __name__ == "__main__":
    unittest.main()
