"""SS7 signalling points of the running daemon on the simulated board: two
points of one daemon, their link and circuits wired back to back by the line
model, align and carry SIPp calls as ISUP calls both ways; the chassis
controller sets the points (global settings "ssp0".."ssp3"), the links and
the circuits, and sees each point's status."""

import json
import shutil
import subprocess
import time
import unittest

import controller_peer as cp
from linegw_harness import ScratchTestCase
from sipp_calls import SippCalls
from trunk_gateway import TrunkGateway
from trunk_peer import Ss7Peer

PROXY = "127.0.0.1:5060"


def point(variant, pc):
    return json.dumps({"PCType": variant, "PC": pc, "uri": "ss7@127.0.0.1"})


def flags(index):
    """The media "flags" that attach a link or circuit to point index."""
    return index << 18


class Ss7BackToBackTest(SippCalls, TrunkGateway, ScratchTestCase):
    def setUp(self):
        if not shutil.which("sipp"):
            self.skipTest("sipp not installed")

    def start_points(self, variant, codes, wiring, link, circuits, prefixes):
        """Points 0 and 1 (or 2 and 3): a link each and circuits on
        consecutive timeslots; calls with prefixes[i] leave through point i."""
        self.start_gateway(wiring=wiring)
        # The controller introduces itself: from then on it hears the values.
        self.assertEqual(self.peer.set(self._next(), [(".6.0", cp.string_value("10.9.0.1"))]), [(".6.0", 0, None)])
        first = 0 if variant == "ITU" else 2
        self.global_settings({"ssp%d" % (first + i): point(variant, codes[i]) for i in (0, 1)})
        for i in (0, 1):
            far = codes[1 - i]
            self.channel(link[i], {"type": "SS7lnk", "apc": far, "slc": 0, "flags": flags(first + i)})
            for n, ts in enumerate(circuits[i]):
                self.channel(ts, {"type": "SS7", "cic": n + 1, "dpc": far, "flags": flags(first + i),
                                  "call-regexp": "/^%s(\\d+)/\\1" % prefixes[i],
                                  "proxy": "127.0.0.1:%d" % (5084 if i == 0 else 5082)})
        for index in (first, first + 1):
            self.wait_status(index, "Up", 20)
        self.assertEqual(self.channel_status(link[0])["state"], "Up")

    def wait_status(self, index, status, timeout):
        """Waits for the controller to be told point index's status."""
        ident = ".4.%d.0" % (index + 1)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = self.published(ident, timeout=max(0.1, deadline - time.monotonic()))
            if value == json.dumps({"status": status}, separators=(",", ":")):
                return
        self.fail("point %d never reported %s\n%s" % (index, status, self.tail()))

    def caller(self, scenario, called, port, params="", number="2001"):
        return self.sipp(scenario, "127.0.0.1", port, "-s", called, "-key", "caller", number, "-key", "name",
                         "Alice", "-key", "fromparams", params, target=PROXY)

    def idle(self, *timeslots):
        self.d.wait_until("circuits %r idle" % (timeslots,),
                          lambda: all(self.channel_status(ts)["state"] == "Idle" for ts in timeslots), timeout=10)

    def test_itu_points_align_and_calls_cross_with_category_causes_and_a_dual_seizure(self):
        self.start_points("ITU", ["0-0-1", "0-0-2"], "1=33,2-3=34-35", [1, 33], [[2, 3], [34, 35]], ["9", "8"])

        # Point 0 to point 1 with category 11: the number arrives whole (no
        # "#"), the category in the From; the callee's cause 17 comes back.
        callee = self.sipp("trunk_callee_hangs_up.xml", "127.0.0.1", 5082)
        caller = self.caller("trunk_caller_hung_up.xml", "9123", 5070, ";cpc=11")
        self.finished(caller, callee)
        self.assertEqual(self.logged(callee), ["INVITE sip:123@127.0.0.1 from <sip:2001@127.0.0.1;cpc=11>"])
        self.assertEqual(self.logged(caller), ["BYE reason=Q.850;cause=17"])
        self.idle(2, 34)

        # A busy callee: 486 is cause 17 on the ISUP side, and 486 again.
        callee = self.sipp("trunk_callee_busy.xml", "127.0.0.1", 5082)
        caller = self.caller("trunk_caller_busy.xml", "9124", 5072)
        self.finished(caller, callee)
        self.assertEqual(self.logged(caller), ["486 reason=Q.850;cause=17"])
        self.idle(2, 34)

        # Point 1 to point 0; the caller's BYE is normal clearing.
        callee = self.sipp("trunk_callee.xml", "127.0.0.1", 5084)
        caller = self.caller("trunk_caller_answered.xml", "8555", 5074)
        self.finished(caller, callee)
        self.assertEqual(self.logged(callee), ["INVITE sip:555@127.0.0.1 from <sip:2001@127.0.0.1>",
                                               "BYE reason=Q.850;cause=16"])
        self.idle(2, 34)

        # Both ends seize CIC 1 at once (the link slowed so that the IAMs
        # cross). Point 1 (the higher code) loses CIC 1, odd: its SIP caller
        # is told why, and the IAM of point 0 goes on to the callee. One SIPp
        # places both calls, a millisecond apart: two would start further
        # apart than the link's delay on a loaded machine.
        self.sim.line(cmd="set", hdlc_delay_ms=300)
        callee = self.sipp("trunk_callee.xml", "127.0.0.1", 5082)
        calls = self.s.path("/crossing.csv")
        with open(calls, "w") as f:
            f.write("SEQUENTIAL\n9200;2002\n8300;3003\n")
        callers = self.sipp("trunk_callers_crossing.xml", "127.0.0.1", 5076, "-inf", calls, target=PROXY,
                            calls=2, rate=1000)
        self.finished(callers, callee)
        self.assertEqual(sorted(self.logged(callers)),
                         ["2002 answered", '3003 603 reason=Q.850;cause=34;text="Dual seizure"'])
        # (The name is the one libss7 kept in the call object: ITU carries none.)
        self.assertRegex(self.logged(callee)[0], r"^INVITE sip:200@127\.0\.0\.1 from .*<sip:2002@127\.0\.0\.1>$")
        self.idle(2, 34)
        self.assertFalse([l for l in self.d.output() if "isn't in idle state" in l])
        self.assertIsNone(self.d.proc.poll())
        self.d.terminate()
        self.assertEqual(self.d.wait(), 0)

    def test_ansi_points_align_carry_a_call_and_report_a_cut_link_down_and_up(self):
        self.start_points("ANSI", ["1-1-1", "1-1-2"], "6=38,7=39", [6, 38], [[7], [39]], ["7", "6"])
        callee = self.sipp("trunk_callee.xml", "127.0.0.1", 5084)
        caller = self.caller("trunk_caller_answered.xml", "6001", 5070)
        self.finished(caller, callee)
        # ANSI carries the caller's name as a generic name.
        self.assertEqual(self.logged(callee)[0], 'INVITE sip:001@127.0.0.1 from "Alice" <sip:2001@127.0.0.1>')
        self.idle(7, 39)

        # The link is cut; the next IAM is never acknowledged and the link
        # fails: the point reports Down, its caller hears cause 41. Restored,
        # the link aligns again and the point reports Up.
        self.sim.line(cmd="fault", timeslot=6, kind="cut", count=1)
        caller = self.caller("trunk_caller_refused.xml", "7002", 5072)
        self.wait_status(2, "Down", 15)
        self.finished(caller)
        self.assertEqual(self.logged(caller), ["603 reason=Q.850;cause=41"])
        self.assertEqual(self.channel_status(6)["state"], "Down")
        self.sim.line(cmd="clear-faults", timeslot=6)
        self.wait_status(2, "Up", 20)
        self.assertEqual(self.channel_status(6)["state"], "Up")
        self.d.terminate()
        self.assertEqual(self.d.wait(), 0)


class Ss7PeerTest(SippCalls, TrunkGateway, ScratchTestCase):
    """Point 2 of the daemon (ANSI 1-1-1, circuits CIC 1-4 on timeslots 7-10)
    against a far exchange of the test's own: stock libss7 (1-1-2) on the far
    end of its link on timeslot 6."""

    def setUp(self):
        if not shutil.which("sipp"):
            self.skipTest("sipp not installed")

    def state(self, ts):
        return self.channel_status(ts)["state"]

    def group_reset_answer(self):
        """The GRA's status. (ANSI libss7 sends its GRS twice; the second
        answer reaches the peer a moment later and goes with the call of the
        range's first CIC, so the next range begins elsewhere.)"""
        return self.far.wait("gra")["status"]

    def start_point(self):
        self.start_gateway()
        self.far = Ss7Peer(self.sim, 6, "ANSI", 0x010102, 0x010101)
        self.addCleanup(self.far.close)
        self.global_settings({"ssp2": point("ANSI", "1-1-1")})
        self.channel(6, {"type": "SS7lnk", "apc": "1-1-2", "slc": 0, "flags": flags(2)})
        for ts in (7, 8, 9, 10):
            self.channel(ts, {"type": "SS7", "cic": ts - 6, "dpc": "1-1-2", "flags": flags(2),
                              "proxy": "127.0.0.1:5082"})
        self.far.wait("up", timeout=20)

    def test_far_end_supervision_is_answered_and_a_reset_clears_a_call(self):
        self.start_point()

        # Group reset over CIC 1-5: CIC 5 is nobody's.
        self.far.command(cmd="grs", start=1, end=5)
        self.assertEqual(self.group_reset_answer(), [0, 0, 0, 0, 1])
        # Group blocking: the bit of CIC 5 comes back cleared.
        self.far.command(cmd="cgb", start=2, end=5, status=[1, 0, 1, 1])
        self.assertEqual(self.far.wait("cgba")["status"], [1, 0, 1, 0])
        self.assertEqual([self.state(ts) for ts in (7, 8, 9, 10)], ["Idle", "RBlocked", "Idle", "RBlocked"])
        self.far.command(cmd="cgu", start=2, end=5, status=[1, 1, 1, 1])
        self.assertEqual(self.far.wait("cgua")["status"], [1, 1, 1, 0])
        self.assertEqual([self.state(ts) for ts in (7, 8, 9, 10)], ["Idle", "Idle", "Idle", "Idle"])
        # One circuit blocked and unblocked, one reset.
        self.far.command(cmd="blo", cic=2)
        self.far.wait("bla", cic=2)
        self.assertEqual(self.state(8), "RBlocked")
        self.far.command(cmd="ubl", cic=2)
        self.far.wait("uba", cic=2)
        self.assertEqual(self.state(8), "Idle")
        self.far.command(cmd="rsc", cic=3)
        self.far.wait("rlc", cic=3)
        # UCIC only frees what libss7 held; the point goes on.
        self.far.command(cmd="ucic", cic=3)

        # A group reset of the CICs of a call in progress: the reset carries
        # that very call, the circuit's SIP call is hung up, GRA answers.
        # (CIC 2: the peer's libss7 keeps the repeated GRA of CIC 1 as a call.)
        callee = self.sipp("trunk_callee.xml", "127.0.0.1", 5082)
        self.far.command(cmd="iam", cic=2, called="700", calling="4001")
        self.far.wait("anm", cic=2)
        self.assertEqual(self.state(8), "Connected")
        self.far.command(cmd="grs", start=2, end=3)
        self.assertEqual(self.group_reset_answer(), [0, 0])
        self.finished(callee)
        self.assertEqual(self.logged(callee), ['INVITE sip:700@127.0.0.1 from <sip:4001@127.0.0.1>', "BYE reason="])
        self.assertEqual(self.state(8), "Idle")
        self.assertIsNone(self.d.proc.poll())
        self.d.terminate()
        self.assertEqual(self.d.wait(), 0)

    def test_a_generic_name_with_control_characters_is_placed_with_a_clean_display_name(self):
        self.start_point()
        callee = self.sipp("trunk_callee.xml", "127.0.0.1", 5082)
        self.far.command(cmd="iam", cic=1, called="700", calling="4001", name='Eve "E"\r\nX\0')
        self.far.wait("anm", cic=1)
        self.far.command(cmd="rel", cic=1, cause=16)
        self.far.wait("rlc", cic=1)
        self.finished(callee)
        self.assertEqual(self.logged(callee), ['INVITE sip:700@127.0.0.1 from "Eve \\"E\\"X" <sip:4001@127.0.0.1>',
                                               "BYE reason=Q.850;cause=16"])
        self.assertIsNone(self.d.proc.poll())
        self.d.terminate()
        self.assertEqual(self.d.wait(), 0)


if __name__ == "__main__":
    unittest.main()
