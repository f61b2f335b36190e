"""1IND trunks of the running daemon. Two channels wired back to back by the
simulator's line model (detector latency as the model has it): a SIPp
caller's call through the proxy is taken by the first ("call-regexp"),
which seizes the trunk and dials the number as decade pulses; the second
collects it, asks for the caller by AON (long pulse and 500 Hz), decodes
the MF packet the first sends and calls the SIPp callee with the caller's
last seven digits and category. A distant exchange the test plays on an
"ext:" timeslot meets a hang-up while the AON goes out and a seizure
collision."""

import os
import shutil
import signal
import time
import unittest

from line_far_end import LineFarEnd
from linegw_harness import ScratchTestCase
from sipp_calls import SippCalls
from trunk_calls import TrunkCalls

A, B = 1, 33          # A takes SIP calls to 9<number>, B calls the callee
WAIT_AON = 1 << 17    # flags: send the AON only when asked
A_ACTIVE, A_IDLE = 5, 13
# B's request tone has ended; A's AON goes on for another half second.
REQUEST_TONE_ENDED = r"---> ts=33, state=AONrequest: Tone completed"


class IndTrunkTest(TrunkCalls, SippCalls, ScratchTestCase):
    def setUp(self):
        if not shutil.which("sipp"):
            self.skipTest("sipp not installed")

    def back_to_back(self, a=None, b=None):
        # A shorter "interdig" gets A's 183 out well before B's answer pulse
        # (B still needs 200 ms without a pulse between digits).
        self.start_trunks("%d=%d" % (A, B), {
            A: dict({"type": "1IND", "uri": "100@127.0.0.1", "call-regexp": "/^9(\\d+)/\\1", "interdig": 250},
                    **(a or {})),
            B: dict({"type": "1IND", "uri": "300@127.0.0.1", "max-digits": 2, "to-domain": "127.0.0.1:5070"},
                    **(b or {})),
        })
        self.wait_state(A, "Idle")
        self.wait_state(B, "Idle")

    def progress_once(self, caller):
        """What the caller logged, a repeated "progress" once: A sends 183
        when its number is out, and again after the AON; the AON request may
        come before the first."""
        out = []
        for line in self.logged(caller):
            if not (line == "progress" and out[-1:] == ["progress"]):
                out.append(line)
        return out

    def stall_after_request_tone(self, nth):
        """Stops the daemon for 150 ms once B's nth request tone has ended,
        as a busy machine may: B then reads the AON signals that came
        meanwhile after its wait for more has run out, decodes half a packet
        early and dials the callee, whose answer at once comes while A's AON
        still goes out."""
        self.d.wait_line(REQUEST_TONE_ENDED, timeout=10, nth=nth)
        os.kill(self.d.pid, signal.SIGSTOP)
        time.sleep(0.15)
        os.kill(self.d.pid, signal.SIGCONT)

    def call_through(self, called, from_uri, ruri_user, caller="4951234567", cpc="3", callee_clears=True,
                     aon=True, ring_ms=0, tone=1):
        """A call answered at the far end and hung up by the caller, then
        (callee_clears) one hung up by the callee; both ends idle after each.
        The first callee answers ring_ms after it rings, the second at once;
        where B asks for the AON (aon), the daemon stalls after each request
        tone, the first call's being B's toneth."""
        callee = self.callee("cas_callee.xml", ring_ms=ring_ms)
        first = self.caller("cas_caller.xml", called, 5080, caller=caller, cpc=cpc, hold_ms=1000)
        if aon:
            self.stall_after_request_tone(tone)
        self.finished(first, callee)
        self.assertRegex(self.logged(callee)[0], r"^invite sip:%s@127\.0\.0\.1:5070 <sip:%s>;tag=\S+ 1IND$"
                         % (ruri_user, from_uri))
        self.assertEqual(self.logged(callee)[1:], ["bye received"])
        self.assertEqual(self.progress_once(first), ["progress", "answered", "bye sent"])
        self.wait_state(A, "Idle")
        self.wait_state(B, "Idle")
        if not callee_clears:
            return

        callee = self.callee("cas_callee_hangs_up.xml", hold_ms=1000, ring_ms=0)
        second = self.caller("cas_caller_cleared.xml", called, 5082, caller=caller, cpc=cpc)
        if aon:
            self.stall_after_request_tone(tone + 1)
        self.finished(second, callee)
        self.assertEqual(self.progress_once(second), ["progress", "answered", "bye received"])
        self.wait_state(A, "Idle")
        self.wait_state(B, "Idle")

    def test_aon_request_brings_the_callers_last_seven_digits_and_category(self):
        self.back_to_back()
        # The AON request is the far end's first long pulse: A sends the
        # AON, dials nothing more (183) and takes the next long pulse as the answer.
        self.call_through("921", r"1234567@127\.0\.0\.1;cpc=3", "21")
        self.assertIn("--> ts=33: raw AON=", "\n".join(self.d.messages()))
        self.assertIsNone(self.d.proc.poll())

    def test_without_the_aon_request_the_caller_waits_for_it(self):
        # B never asks, so A must not take B's answer pulse for a request.
        self.back_to_back(a={"flags": WAIT_AON}, b={"max-aon-req": 0})
        self.call_through("921", r"300@127\.0\.0\.1", "21", aon=False)
        self.assertNotIn("raw AON=", "\n".join(self.d.messages()))

    def test_trunk_prefix_seizes_short_and_pauses(self):
        # B, seized short, sends a long pulse on ringing and another on the
        # answer: A connects its caller 600 ms after the first. Only the
        # caller releases such a call: the callee's hang-up is a clear-back
        # (long pulse) that leaves B waiting for A's release. However soon
        # the callee answers, A sees two pulses, not one longer pulse that
        # would be a disconnect (from 27 ms between them on).
        self.back_to_back(a={"mg-pause": 300}, b={"max-digits": 3})
        for tone, ring_ms in enumerate((0, 50), 1):
            with self.subTest(ring_ms=ring_ms):
                self.call_through("9821", r"1234567@127\.0\.0\.1;cpc=3", "821", callee_clears=False,
                                  ring_ms=ring_ms, tone=tone)
        self.assertIn("channel 33 (Idle): short signal received", "\n".join(self.d.messages()))

    # ---- a distant exchange of the test's ----

    def far_end(self, channels):
        self.start_trunks("", channels)
        path = self.s.path("/far.sock")
        self.sim.line(cmd="wire", timeslot=A, to="ext:" + path)
        self.far = LineFarEnd(path)
        self.addCleanup(self.far.close)
        self.far.cas(A_IDLE)
        for ts in channels:
            self.wait_state(ts, "Idle")

    def line_signal(self, timeout=5):
        e = self.far.wait_event("line-signal", lambda e: e["length_ms"] > 0, timeout=timeout)
        self.assertIsNotNone(e, "\n".join(self.d.output()[-60:]))
        return e

    def test_hang_up_while_the_aon_goes_out_waits_for_its_end(self):
        self.far_end({A: {"type": "1IND", "uri": "100@127.0.0.1", "call-regexp": "/^9(\\d+)/\\1"}})
        caller = self.caller("ind_caller_cancels.xml", "91", 5080, hold_ms=700)
        seizure, digit = self.line_signal(), self.line_signal()
        self.assertEqual([(seizure["value"], seizure["length_ms"]), (digit["value"], digit["length_ms"])],
                         [(0, 88), (0, 48)])   # a long pulse, then "1"
        self.wait_state(A, "Dialed")   # 183: the caller cancels 700 ms later
        self.far.pulse(0, 88)          # the AON request
        aon = self.far.wait_event("tone", lambda e: e["kind"] == "aon", timeout=5)
        self.assertIsNotNone(aon, "\n".join(self.d.output()[-60:]))
        # A's line as the far end sees it (pulses included) after the AON began.
        released = self.far.wait_event("cas", lambda e: e["abcd"] == A_ACTIVE and e["ticks"] > aon["ticks"], timeout=5)
        self.assertIsNotNone(released, "\n".join(self.d.output()[-60:]))
        idle = self.far.wait_event("cas", lambda e: e["abcd"] == A_IDLE and e["ticks"] > released["ticks"], timeout=5)
        self.assertIsNotNone(idle)
        self.finished(caller)
        self.assertEqual(self.logged(caller), ["progress", "cancelled"])
        # Three cycles of nine 40 ms signals, then the release: A active 400 ms.
        self.assertGreaterEqual(released["ticks"] - aon["ticks"], (3 * 9 * 40 - 1) * 8)
        self.assertGreaterEqual(idle["ticks"] - released["ticks"], (400 - 1) * 8)
        self.wait_state(A, "Idle")

    def test_seizure_collision_gives_the_sip_call_to_another_channel(self):
        # Timeslot 2 takes the same numbers on a trunk wired to nothing.
        settings = {"type": "1IND", "uri": "100@127.0.0.1", "call-regexp": "/^9(\\d+)/\\1"}
        self.far_end({A: settings, 2: settings})
        # The far end seizes as soon as it sees A's seizure; a machine too
        # slow for A's 88 ms is tried again (the late seizure is then a
        # short pulse while A dials: busy).
        for attempt in range(5):
            caller = self.caller("ind_caller_cancels.xml", "921", 5080 + 2 * attempt, hold_ms=300)
            self.line_signal()
            self.far.pulse(0, 20)
            try:
                self.d.wait_line(r"channel 1: seizure collision$", timeout=1)
                break
            except AssertionError:
                pass
            caller.communicate(timeout=60)
            self.wait_state(A, "Idle")
            while self.far.wait_event(timeout=0.2):
                pass
        else:
            self.fail("no collision in 5 attempts")
        # A took the far end's call (seized short); timeslot 2 dials ours.
        self.wait_state(A, "NumRecv")
        self.finished(caller)
        self.assertEqual(self.logged(caller), ["progress", "cancelled"])
        self.wait_state(2, "Idle")
        self.far.cas(A_ACTIVE)   # the far end gives up: A releases
        time.sleep(0.4)
        self.far.cas(A_IDLE)
        self.wait_state(A, "Idle")


if __name__ == "__main__":
    unittest.main()
