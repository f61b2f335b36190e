"""R1.5 trunks of the running daemon. Outgoing channels wired back to back
by the simulator's line model (detector latency on) with incoming ones
carry SIPp calls, one pair with decade pulses and one through the MF
registers: the incoming channel asks for the caller by AON, so that the far
INVITE's From carries the caller's last seven digits and category; answer
and clearing from either side reach both SIP legs. A distant exchange the
test plays on an "ext:" timeslot forces the MF register's decade fallback,
and a SIP call offered to an incoming-only channel is refused busy.
Another that it plays asks for the caller and answers a few ms after the
end of its request: the SIP caller is answered.

The outgoing channel answers its SIP caller once the AON is sent, before
the far end's own answer, and back to back the far end's answer usually
comes first: the tests do not assert which. The callees answer at once, so
that the far end's answer may follow the end of its request closely."""

import shutil
import threading
import time
import unittest

from line_far_end import LineFarEnd
from linegw_harness import ScratchTestCase
from sipp_calls import SippCalls
from trunk_calls import TrunkCalls

AB11, AB10, AB01, AB00 = 13, 9, 5, 1


class R15TrunkTest(TrunkCalls, SippCalls, ScratchTestCase):
    def setUp(self):
        if not shutil.which("sipp"):
            self.skipTest("sipp not installed")
        self.lock = threading.Lock()

    def status(self, ts):
        with self.lock:   # the pairs' threads share the controller link
            return TrunkCalls.status(self, ts)

    def sent(self, far, kind, match, what):
        """The far end's next event of that kind that matches: what the daemon sent."""
        e = far.wait_event(kind, match, timeout=5)
        self.assertIsNotNone(e, "no %s\n--- daemon\n%s" % (what, "\n".join(self.d.output()[-60:])))
        return e

    def pair_calls(self, k, a, b):
        """Pair k: a call from a's SIP side to b's, cleared by the caller,
        then one cleared by the callee, then one cleared by the caller
        again (the callee's clearing leaves nothing of its call's answer
        behind); both ends idle after each."""
        port = 5070 + 2 * k
        for caller_port, caller_clears in ((5080 + 2 * k, True), (5090 + 2 * k, False), (5100 + 2 * k, True)):
            if caller_clears:
                callee = self.callee("cas_callee.xml", port=port, ring_ms=0)
                caller = self.caller("cas_caller.xml", "9%d21" % k, caller_port, caller="74951234567", cpc="3")
                ends = ["answered", "bye sent"]
            else:
                callee = self.callee("cas_callee_hangs_up.xml", hold_ms=800, port=port, ring_ms=0)
                caller = self.caller("cas_caller_cleared.xml", "9%d21" % k, caller_port, caller="301")
                ends = ["answered", "bye received"]
            self.finished(caller, callee)
            number = "1234567@127\\.0\\.0\\.1;cpc=3" if caller_clears else "0000301@127\\.0\\.0\\.1;cpc=1"
            self.assertRegex(self.logged(callee)[0], r"^invite sip:21@127\.0\.0\.1:%d <sip:%s>;tag=\S+ R1\.5$"
                             % (port, number), "\n".join(line for line in self.d.output() if "AON" in line))
            # 183 may come once the number is out, or not before the answer.
            self.assertEqual([line for line in self.logged(caller) if line != "progress"], ends)
            self.wait_state(a, "Idle")
            self.wait_state(b, "Idle")

    def test_decade_and_mf_pairs_carry_the_caller_by_aon(self):
        pairs = [(1, 33, 0), (2, 34, 1)]
        channels = {}
        for k, (a, b, dial_type) in enumerate(pairs, 1):
            channels[a] = {"type": "R1.5", "uri": "10%d@127.0.0.1" % k, "call-regexp": "/^9%d(\\d+)/\\1" % k,
                           "dial-type": dial_type}
            # A second request when the first packet fails: its signals are
            # waited for 100 ms each, which a loaded machine may miss.
            channels[b] = {"type": "R1.5", "uri": "30%d@127.0.0.1" % k, "direction": 1, "dial-type": dial_type,
                           "dial-regexp": "^\\d\\d$", "to-domain": "127.0.0.1:%d" % (5070 + 2 * k),
                           "max-aon-req": 2}
        self.start_trunks(",".join("%d=%d" % (a, b) for a, b, _ in pairs), channels)
        for a, b, _ in pairs:
            self.wait_state(a, "Idle")
            self.wait_state(b, "Idle")

        failures = []

        def run(k, a, b):
            try:
                self.pair_calls(k, a, b)
            except BaseException as e:   # reported on the test's thread
                failures.append(e)

        threads = [threading.Thread(target=run, args=(k, a, b)) for k, (a, b, _) in enumerate(pairs, 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if failures:
            raise failures[0]
        for ts in (33, 34):
            self.assertTrue(any(m.startswith("ts=%d: raw AON=" % ts) for m in self.d.messages()))
        self.assertIsNone(self.d.proc.poll())

    def test_caller_is_answered_when_the_far_end_answers_just_after_its_aon_request(self):
        # The far exchange asks for the caller after the number, ends its
        # request 90 ms after the AON and its callee answers at once: the
        # end of the request lasts a few ms only.
        self.start_trunks("", {})
        far = self.sim.far_end(1)
        self.addCleanup(far.close)
        far.cas(AB01)
        self.configure(1, {"type": "R1.5", "uri": "100@127.0.0.1", "call-regexp": "/^9(\\d+)/\\1"})
        self.wait_state(1, "Idle")

        caller = self.caller("cas_caller.xml", "95", 5080, caller="74951234567", cpc="3", hold_ms=500,
                             timeout_s=15)
        self.sent(far, "cas", lambda e: e["abcd"] == AB10, "seizure")
        far.cas(AB11)
        self.wait_state(1, "Dialed")
        far.events.clear()   # the connection made with the channel is no end of the AON
        far.cas(AB10)
        far.tone(500, on_ms=500)
        self.sent(far, "connection", lambda e: e["type"] == 17, "AON")
        self.sent(far, "connection", lambda e: e["type"] == 2, "end of the AON")
        time.sleep(0.09)
        far.cas(AB11)
        far.cas(AB10)
        self.finished(caller)
        self.assertEqual(self.logged(caller), ["progress", "answered", "bye sent"])
        self.sent(far, "cas", lambda e: e["abcd"] == AB11, "clear-forward")
        far.cas(AB01)
        self.wait_state(1, "Idle")

    def test_far_register_forces_decade_pulses_and_incoming_channels_refuse_sip_calls(self):
        self.start_trunks("", {})
        path = self.s.path("/far.sock")
        self.sim.line(cmd="wire", timeslot=1, to="ext:" + path)
        far = LineFarEnd(path)
        self.addCleanup(far.close)
        far.cas(AB01)   # an idle incoming side
        self.configure(1, {"type": "R1.5", "uri": "100@127.0.0.1", "call-regexp": "/^9(\\d+)/\\1", "dial-type": 1})
        self.configure(3, {"type": "R1.5", "uri": "103@127.0.0.1", "call-regexp": "/^7(\\d+)/\\1", "direction": 1})
        self.wait_state(1, "Idle")

        def mf(e):
            step = e["steps"][0]
            return sorted((step["freq1"], step["freq2"])), step["on_ms"]

        caller = self.caller("cas_caller_cleared.xml", "9205", 5080)
        self.sent(far, "cas", lambda e: e["abcd"] == AB10, "seizure")
        far.cas(AB11)
        self.wait_state(1, "MF-A")
        # The first digit wanted, then, after it, the whole number as decade pulses.
        far.signal("mf", 1, on_ms=45)
        self.assertEqual(mf(self.sent(far, "tone", None, "digit 2")), ([700, 1100], 45))
        far.signal("mf", 8, on_ms=45)
        self.assertEqual(mf(self.sent(far, "tone", None, "acknowledgement")), ([900, 1700], 45))
        trains = [self.sent(far, "line-signal", lambda e: e["length_ms"] > 0, "pulses") for _ in range(3)]
        self.assertEqual([(e["value"], e["length_ms"]) for e in trains], [(1, 48), (9, 48), (4, 48)])
        self.wait_state(1, "Dialed")
        far.cas(AB10)   # answer, no AON request
        self.wait_state(1, "Connected")
        far.cas(AB00)   # clear-back
        self.finished(caller)
        self.assertEqual(self.logged(caller), ["progress", "answered", "bye received"])
        self.sent(far, "cas", lambda e: e["abcd"] == AB11, "clear-forward")
        far.cas(AB01)
        self.wait_state(1, "Idle")

        caller = self.caller("cas_caller_refused.xml", "7200", 5082)
        self.finished(caller)
        self.assertEqual(self.logged(caller), ["final 486"])
        self.assertIsNone(self.d.proc.poll())


if __name__ == "__main__":
    unittest.main()
