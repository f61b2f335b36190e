"""An analog phone on an FXS line of the running daemon, played through the
simulated board's line model: it goes off hook, hears dial tone, dials by
pulses and by DTMF, and its call reaches SIPp through the embedded proxy;
SIPp callers ring it with caller ID, wait while it is busy, are forwarded
or refused by the subscriber's services, are swapped, dropped, conferenced
and transferred by flash commands. The daemon runs in a chassis; the
controller sets the line and the subscriber's services and reads the
line's status over the management link."""

import json
import os
import shutil
import struct
import time
import unittest

import controller_peer as cp
from linegw_harness import ScratchTestCase
from sipp_calls import SippCalls

TS = 3
CHANNEL = TS + 1
ON_HOOK, OFF_HOOK = 0xD, 0x5
TONEGEN = 0x8009
DIAL_TONE = (0xFF00, 425, 161, 0, 0, 60000, 0)
RINGBACK = (1000, 3000)
BUSY = (350, 350)
WAITING = (300, 10000)
# Timers run on the daemon's clock, hook changes are judged on the media
# processor's stamps: on a loaded machine a report can come late, so the
# tests give the line room (flash limit index 6, 950 ms; long dial pulses,
# whose digit waits 250 ms). The unit tests hold the exact limits.
ROOMY = 6 << 18
LONG_PULSES = 1 << 22
FLASH_COMMANDS = 1 << 17
PROXY = "127.0.0.1:5060"
BARRED = '603 Q.850;cause=21;location=U;text="Administratively prohibited"'


def status(state, caller="", callee="", codec="", reged=False):
    """The status text as the controller reads it: compact, keys in order."""
    return json.dumps({"callee": callee, "caller": caller, "codec": codec, "reged": reged, "secure": False,
                       "state": state}, separators=(",", ":"), sort_keys=True)


def cadence(event):
    step = event["steps"][0]
    return step["on_ms"], step["off_ms"]


class FxsLineTest(SippCalls, ScratchTestCase):
    def setUp(self):
        if not shutil.which("sipp"):
            self.skipTest("sipp not installed")
        self.ident = 0

    def tearDown(self):
        # The line's own story when a test failed.
        failed = any(e for _, e in getattr(self._outcome, "errors", []) if e) or \
            (hasattr(self._outcome, "result") and self._outcome.result.failures)
        if failed and getattr(self, "d", None):
            lines = [l for l in self.d.output() if "fxs_" in l or "ua_" in l or "flash" in l]
            print("--- the line's log\n" + "\n".join(lines[-250:]))

    def start(self, **settings):
        s = self.s = self.scratch()
        sim = self.sim = s.start_sim()
        sim.fpga(cmd="set", address=3)   # in a chassis
        self.d = s.start("-d")
        self.d.wait_line(r": board address is 3$")
        s.wait_udp_port(self.d, 6060)
        sim.wait_started()
        self.peer = cp.ControllerPeer(sim)
        # The controller introduces itself: from then on it is told of changes.
        self.assertEqual(self.peer.set(self.request_id(), [(".6.0", cp.string_value("10.9.0.1"))]),
                         [(".6.0", 0, None)])
        self.phone = sim.far_end(TS)
        self.addCleanup(self.phone.close)
        self.configure(**settings)

    def request_id(self):
        self.ident = (self.ident + 1) & 0x7F
        return self.ident

    def configure(self, **settings):
        text = json.dumps(dict({"type": "FXS", "uri": "100@127.0.0.1"}, **settings))
        var = ".10.%d.1.0" % CHANNEL
        self.assertEqual(self.peer.set(self.request_id(), [(var, cp.string_value(text))]), [(var, 0, None)])
        # The main loop makes the line a moment after the controller's Set is answered.
        self.d.wait_until("the line", lambda: self.status() != "{}", timeout=10)

    def status(self):
        var = ".10.%d.3.0" % CHANNEL
        got = self.peer.get(self.request_id(), [var])
        self.assertEqual(len(got), 1)
        return got[0][2]

    def wait_status(self, expected, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            now = self.status()
            if now == expected or time.monotonic() > deadline:
                self.assertEqual(now, expected)
                return
            time.sleep(0.05)

    def tone(self, timeout=5):
        e = self.phone.wait_event("tone", timeout=timeout)
        self.assertIsNotNone(e, "no tone\n--- daemon\n%s" % "\n".join(self.d.output()[-60:]))
        return e

    def last_tonegen(self):
        hexes = [h for _, _, h in self.sim.log(fc=TONEGEN)]
        self.assertTrue(hexes)
        m = bytes.fromhex(hexes[-1])
        return struct.unpack_from("<H", m, 8) + struct.unpack_from("<6H", m, 24)

    def media_port(self):
        """Where the line's voice connection sends RTP, 0 for nowhere."""
        for c in self.sim.request(cmd="state")["state"]["channels"]:
            if c["timeslot"] == TS and c["type"] == 2:
                return c["ip"].get("rtp", {}).get("dst_port", 0)
        return 0

    def dtmf(self, digits):
        for d in digits:
            self.phone.signal("dtmf", int(d), on_ms=80)
            time.sleep(0.2)

    def caller(self, number, port, scenario="fxs_caller.xml", name="Caller"):
        """A SIPp caller of the line through the proxy."""
        return self.sipp(scenario, "127.0.0.1", port, "-key", "caller", number, "-key", "name", name,
                         "-s", "100", target=PROXY)

    def services(self, **record):
        """The subscriber's service record, as the controller sends it."""
        text = json.dumps(dict({"uri": "100@127.0.0.1"}, **record), separators=(",", ":"), sort_keys=True)
        var = ".10.%d.6.0" % CHANNEL
        self.assertEqual(self.peer.set(self.request_id(), [(var, cp.string_value(text))]), [(var, 0, None)])
        return text

    def flash(self):
        """A hook flash of 80 ms, timed by the line signal."""
        self.phone.pulse(0, 80)

    def wait_state(self, state, timeout=10):
        self.d.wait_until("state %s: %s" % (state, self.status()),
                          lambda: json.loads(self.status()).get("state") == state, timeout=timeout)

    def wait_caller(self, number, timeout=10):
        self.d.wait_until("caller %s: %s" % (number, self.status()),
                          lambda: number in json.loads(self.status()).get("caller", ""), timeout=timeout)

    def off_hook_dial_tone(self):
        self.phone.cas(OFF_HOOK)
        e = self.tone()
        self.assertEqual((e["steps"][0]["freq1"], cadence(e)), (425, (60000, 0)))
        self.assertEqual(self.last_tonegen(), DIAL_TONE)
        self.wait_status(status("Dialtone"))

    def hang_up(self):
        self.phone.cas(ON_HOOK)
        self.wait_status(status("Idle"))

    def test_a_call_dialled_by_pulses_and_dtmf_rings_answers_and_is_hung_up(self):
        self.start(**{"to-domain": "127.0.0.1:5070", "dial-regexp": "^200$", "flags": ROOMY | LONG_PULSES})
        self.assertEqual(self.status(), status("Idle"))
        callee = self.sipp("fxs_callee.xml", "127.0.0.1", 5070)

        self.off_hook_dial_tone()
        # "2" as two breaks of 48 ms 100 ms apart: the dial tone stops at
        # the first, the digit counts once no third comes.
        self.phone.pulse(1, 48)
        self.assertIsNotNone(self.phone.wait_event("tone-off"))
        self.wait_status(status("Dialing"))
        self.dtmf("00")

        # One INVITE as the callee checks it; its 180 is ringback, its 183
        # with SDP early media; ringing again over early media stops the
        # ringback; its 200 is the call.
        calling = status("Calling", "100@127.0.0.1", "sip:200@127.0.0.1:5070")
        self.wait_status(calling)
        self.assertEqual(cadence(self.tone()), RINGBACK)
        self.d.wait_until("early media to the callee", lambda: self.media_port() == 4010, timeout=5)
        self.assertIsNotNone(self.phone.wait_event("tone-off", timeout=5))
        self.assertEqual(self.status(), status("Calling", "100@127.0.0.1", "sip:200@127.0.0.1:5070", "PCMA"))
        self.wait_status(status("Connected", "100@127.0.0.1", "sip:200@127.0.0.1:5070", "PCMA"))

        # The phone hangs up: BYE without a Reason.
        self.hang_up()
        self.finished(callee)
        self.assertEqual(self.logged(callee), ["bye"])
        self.assertEqual(len([l for l in self.d.output() if "ts 3: dialing 200" in l]), 1)
        self.assertIsNone(self.d.proc.poll())

    def test_far_end_hangs_up_is_busy_and_does_not_answer(self):
        self.start(**{"to-domain": "127.0.0.1:5070", "max-digits": 1, "call": 2, "flags": ROOMY})
        # The callee answers and hangs up: busy tone.
        callee = self.sipp("fxs_callee_hangs_up.xml", "127.0.0.1", 5070)
        self.off_hook_dial_tone()
        self.dtmf("7")
        self.wait_status(status("Connected", "100@127.0.0.1", "sip:7@127.0.0.1:5070", "PCMA"))
        self.finished(callee)
        self.assertEqual(cadence(self.tone()), BUSY)
        self.wait_status(status("Busy"))
        self.hang_up()

        # The callee is busy: busy tone.
        callee = self.sipp("fxs_callee_busy.xml", "127.0.0.1", 5070)
        self.off_hook_dial_tone()
        self.dtmf("7")
        self.finished(callee)
        self.assertEqual(cadence(self.tone()), BUSY)
        self.wait_status(status("Busy"))
        self.hang_up()

        # Nobody answers within "call" seconds: cancelled, busy tone.
        callee = self.sipp("fxs_callee_cancelled.xml", "127.0.0.1", 5070)
        self.off_hook_dial_tone()
        # The daemon dials once it has the digit: its 2 s run from after this.
        dialled = time.monotonic()
        self.dtmf("7")
        self.assertEqual(cadence(self.tone()), RINGBACK)
        self.finished(callee)
        self.assertGreaterEqual(time.monotonic() - dialled, 2.0)
        self.assertEqual(cadence(self.tone()), BUSY)
        self.wait_status(status("Busy"))
        self.hang_up()
        self.assertIsNone(self.d.proc.poll())

    def test_an_incoming_call_rings_with_caller_id_and_is_answered(self):
        self.start(**{"ring-on": 500, "ring-off": 1500, "flags": ROOMY})
        caller = self.caller("5551234", 5310, name="Alice")
        # The cadence on the line as the phone sees it, and caller ID in the
        # first two ring pauses only.
        seen = []
        deadline = time.monotonic() + 15
        while sum(1 for e in seen if e[0] == "cas" and e[1] == 0x5) < 4 and time.monotonic() < deadline:
            e = self.phone.wait_event(timeout=1)
            if e and e["event"] == "cas":
                if e["abcd"] == 0x5 or seen:
                    seen.append(("cas", e["abcd"], e["ms"]))
            elif e and e["event"] == "cid":
                seen.append(("cid", e["number"], e["name"]))
        kinds = [e[1] if e[0] == "cas" else "cid" for e in seen]
        self.assertEqual(kinds, [5, 13, "cid", 5, 13, "cid", 5, 13, 5], seen)
        self.assertEqual(seen[2][1:], ("5551234", "Alice"))
        # Timers run late on a loaded machine, never early: each step is at
        # least as long as set, and the shortest of each kind near it.
        rings = [e[2] for e in seen if e[0] == "cas"]
        steps = [(rings[i + 1] - rings[i]) % 2**32 for i in range(len(rings) - 1)]
        for step, want in zip(steps, [500, 1500, 500, 1500, 500, 1500]):
            self.assertGreaterEqual(step, want - 20, steps)
        self.assertLess(min(steps[0::2]), 500 + 250, steps)
        self.assertLess(min(steps[1::2]), 1500 + 250, steps)
        self.assertEqual(json.loads(self.status())["state"], "Ringing")

        # Off-hook answers with SDP; the phone hangs up later.
        self.phone.cas(OFF_HOOK)
        self.wait_state("Connected")
        self.hang_up()
        self.finished(caller)
        self.assertEqual(self.logged(caller), ["ringing", "answered", "bye"])

    def test_call_waiting_and_flash_commands(self):
        self.start(flags=ROOMY)
        a = self.caller("201", 5311)
        self.wait_state("Ringing")
        self.phone.cas(OFF_HOOK)
        self.wait_state("Connected")

        # Busy without call waiting.
        b = self.caller("202", 5312, scenario="fxs_caller_refused.xml")
        self.finished(b)
        self.assertEqual(self.logged(b), ["486"])

        # With it: the second caller hears ringing, the phone the waiting tone.
        record = self.services(dvoEn=16, cw=True)
        published = self.peer.wait(lambda f: f.type == cp.VALUES and
                                   any(v == record for _, _, v in cp.parse_list(f.packet[1:])), timeout=10)
        self.assertIsNotNone(published)
        # under the line's own number, and under no other line's
        self.assertEqual([i for i, _, v in cp.parse_list(published.packet[1:]) if v == record],
                         [".10.%d.2.0" % CHANNEL])
        b = self.caller("202", 5313)
        self.assertEqual(cadence(self.tone()), WAITING)

        # A flash answers it and holds the first call.
        self.flash()
        self.wait_caller("202")
        # With flash commands: a flash holds the active call and gives dial
        # tone; "1" drops it and the held call comes back.
        self.configure(flags=ROOMY | FLASH_COMMANDS)
        self.flash()
        self.assertEqual(cadence(self.tone()), (60000, 0))
        self.dtmf("1")
        self.finished(b)
        self.assertEqual(self.logged(b), ["ringing", "answered", "reinvite inactive", "bye"])
        self.wait_caller("201")
        self.hang_up()
        self.finished(a)
        self.assertEqual(self.logged(a), ["ringing", "answered", "reinvite inactive", "reinvite sendrecv", "bye"])

    def test_forwarding_and_barring(self):
        s = self
        self.start(flags=ROOMY)
        sounds = self.s.path("/usr/share/linegw/sounds/")
        os.makedirs(sounds, exist_ok=True)
        with open(sounds + "sorry.raw", "wb") as f:
            f.write(bytes([0x33]) * 800)

        def refused(number, port):
            p = s.caller(number, port, scenario="fxs_caller_refused.xml")
            s.finished(p)
            return s.logged(p)

        self.services(dvoEn=64, fw="300")
        self.assertEqual(refused("201", 5321), ["302 <sip:300@127.0.0.1>"])
        # On no answer: the phone rings, then the call goes elsewhere and
        # the ringing stops.
        self.services(dvoEn=256, fwna="302:1")
        p = self.caller("201", 5322, scenario="fxs_caller_refused.xml")
        self.assertIsNotNone(self.phone.wait_event("cas", lambda e: e["abcd"] == 0x5))
        self.finished(p)
        self.assertEqual(self.logged(p), ["ringing", "302 <sip:302@127.0.0.1>"])
        self.wait_state("Idle")
        # On busy: the phone is off hook.
        self.services(dvoEn=128, fwb="301")
        self.off_hook_dial_tone()
        self.assertEqual(refused("201", 5323), ["302 <sip:301@127.0.0.1>"])
        self.hang_up()
        # Barred from being called: the announcement, then 603.
        self.services(dvoEn=0, blin=True)
        self.sim.request(cmd="clear-log")
        self.assertEqual(refused("201", 5324), ["early media", BARRED])
        blocks = [bytes.fromhex(h) for _, _, h in self.sim.log(fc=0x9403)]
        sound = b"".join(b[20:20 + int.from_bytes(b[18:20], "little")] for b in blocks)
        self.assertEqual(sound, bytes([0x33]) * 800)   # "sorry.raw", once
        self.assertEqual(json.loads(self.status())["blocked"], True)

    def test_three_way_conference_and_transfer(self):
        self.start(flags=ROOMY)
        self.services(dvoEn=16, cw=True)
        settings = '{"cmd":"globalconf","confFactory":"conf@127.0.0.1:5090"}'
        self.assertEqual(self.peer.set(self.request_id(), [(".20.0", cp.string_value(settings))]),
                         [(".20.0", 0, None)])
        for round, command in enumerate(("3", "4")):
            a = self.caller("201", 5331 + 2 * round)
            self.wait_state("Ringing")
            self.phone.cas(OFF_HOOK)
            self.wait_state("Connected")
            b = self.caller("202", 5332 + 2 * round)
            self.assertEqual(cadence(self.tone()), WAITING)
            self.flash()
            self.wait_caller("202")
            self.configure(flags=ROOMY | FLASH_COMMANDS)
            if command == "3":
                focus = self.sipp("fxs_focus.xml", "127.0.0.1", 5090)
            self.flash()
            self.assertEqual(cadence(self.tone()), (60000, 0))
            self.dtmf(command)
            if command == "3":
                # The focus is called and asked to bring in the held party,
                # then the active one, each with Replaces.
                self.d.wait_until("two REFERs", lambda: len(
                    [l for l in self.d.output() if "conference URI is <sip:conf1@127.0.0.1:5090>;isfocus" in l]) == 1,
                    timeout=10)
                self.wait_status_caller_focus()
                self.hang_up()
                self.finished(focus)
                log = self.logged(focus)
                self.assertEqual([l.split(" ")[0] for l in log], ["invite", "refer", "refer", "bye"], log)
                self.assertTrue(all("Replaces=" in l for l in log[1:3]), log)
                self.assertIn("sip:201@", log[1])
                self.assertIn("sip:202@", log[2])
                for p in (a, b):   # nobody replaced their calls: they go with the test
                    p.kill()
                    p.communicate()
                self.configure(flags=ROOMY)
            else:
                # Transfer: the active party is referred to the held one with
                # Replaces; once it reports success both calls end here.
                self.finished(b)
                log = self.logged(b)
                self.assertEqual([l.split(" ")[0] for l in log], ["ringing", "answered", "reinvite", "refer", "bye"])
                self.assertIn("sip:201@", log[3])
                self.assertIn("Replaces=", log[3])
                self.finished(a)
                self.assertEqual(self.logged(a)[-1], "bye")
                self.assertEqual(cadence(self.tone()), BUSY)
                self.wait_state("Busy")
                self.hang_up()

    def wait_status_caller_focus(self):
        self.d.wait_until("the focus as the active call", lambda: "conf1@127.0.0.1:5090" in
                          json.loads(self.status()).get("callee", ""), timeout=10)


if __name__ == "__main__":
    unittest.main()
