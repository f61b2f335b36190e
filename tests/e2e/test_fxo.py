"""The FXO line against the running daemon: the far exchange is the line
model's far end of the line's timeslot (ringing, caller ID, dial tone, busy
tone; it hears the hook and the digits), SIPp is the SIP side through the
embedded proxy. An FXO line on a plain timeslot is made through the
linegw-siptest build's control FIFO; the FO01 port comes from the
configuration file with an FO01 module in the simulated slot."""

import os
import shutil
import time

from linegw_harness import KEEP_ETH0, ScratchTestCase
from sipp_calls import SippCalls

SIPTEST_BINARY = os.environ.get("LINEGW_SIPTEST_BINARY", "linegw-siptest")
TS = 3
FO01 = 7
ON_HOOK, OFF_HOOK = 0xD, 0x5   # what the line sends; also the far end's ring (bit A clear) and no ring
DTMF = {(941, 1336): "0", (697, 1209): "1", (697, 1336): "2", (697, 1477): "3", (770, 1209): "4",
        (770, 1336): "5", (770, 1477): "6", (852, 1209): "7", (852, 1336): "8", (852, 1477): "9"}
NO_DIALTONE = 'SIP;cause=502;text="No dialtone", Q.850;cause=27;location=TN;text="No dialtone"'


class FxoTest(SippCalls, ScratchTestCase):
    def setUp(self):
        if not shutil.which("sipp"):
            self.skipTest("sipp not installed")

    def start_line(self, settings):
        """The daemon with an FXO line on TS and its far end."""
        s = self.scratch()
        self.s = s
        s.write_config(KEEP_ETH0)
        self.fifo = s.path("/siptest.fifo")
        os.mkfifo(self.fifo)
        sim = s.start_sim()
        self.d = s.start("-d", "-w", env=s.env(LINEGW_TEST_CONTROL=self.fifo),
                         wrapper='exec "%s" "$@"' % SIPTEST_BINARY)
        s.wait_udp_port(self.d, 6060)
        sim.wait_started()
        self.far = sim.far_end(TS)
        self.control(settings)
        self.assertIsNotNone(self.far.wait_event("connection", lambda e: e["type"] == 2, timeout=10))

    def control(self, settings):
        with open(self.fifo, "w") as f:
            f.write("%d %s\n" % (TS, settings))

    def hook(self, abcd, timeout=10):
        """Waits until the line sends abcd (off or on hook)."""
        e = self.far.wait_event("cas", lambda e: e["abcd"] == abcd, timeout=timeout)
        self.assertIsNotNone(e, "the line never sent %d\n--- daemon\n%s" % (abcd, "\n".join(self.d.output()[-40:])))

    def ring_twice(self, far):
        """Two ring bursts (the default "numRings" places the call at the second)."""
        for abcd in (OFF_HOOK, ON_HOOK, OFF_HOOK):
            far.cas(abcd)
            time.sleep(0.4)

    def busy_tone(self):
        self.far.tone(425, on_ms=350, off_ms=350, repeats=5)

    def answered_call(self, sipp):
        """The hotline's INVITE as SIPp logged it: {"request", "from", ...}."""
        self.finished(sipp)
        fields = {}
        for line in self.logged(sipp):
            key, _, value = line.partition(" ")
            fields.setdefault(key, value.strip())
        return fields

    def test_a_ringing_line_calls_the_hotline_with_the_callers_id_until_busy_tone(self):
        self.start_line('{"type":"FXO","uri":"300@127.0.0.1","hotline":"200@127.0.0.1:5070"}')
        callee = self.sipp("fxo_callee.xml", "127.0.0.1", 5070)
        time.sleep(0.3)
        self.far.caller_id("(343) 123-45-67", "Bob")   # between the rings, on hook
        time.sleep(0.5)
        self.ring_twice(self.far)
        self.hook(OFF_HOOK)   # answered: the line is seized
        self.far.cas(ON_HOOK)
        # Busy tone from the exchange: three bursts end the call.
        self.busy_tone()
        self.hook(ON_HOOK)
        self.far.tone_off()
        self.d.wait_line(r"---> ts=%d, state=Connected: TDM Call Progress detected, .*data=52$" % TS)
        invite = self.answered_call(callee)
        self.assertEqual(invite["request"], "INVITE sip:200@127.0.0.1:5070 SIP/2.0")
        self.assertTrue(invite["from"].startswith('"Bob" <sip:3431234567@127.0.0.1>;tag='), invite["from"])
        self.assertEqual(invite["to"], "<sip:200@127.0.0.1:5070>")
        self.assertEqual(invite["type"], "FXO")

        # A caller ID that tries to break out of the quotes and the URI.
        callee = self.sipp("fxo_callee.xml", "127.0.0.1", 5070)
        time.sleep(0.3)
        self.far.caller_id('+1 "<>;@', 'Ev"il\\<sip:x>')
        time.sleep(0.5)
        self.ring_twice(self.far)
        self.hook(OFF_HOOK)
        self.far.cas(ON_HOOK)
        self.busy_tone()
        self.hook(ON_HOOK)
        invite = self.answered_call(callee)
        self.assertTrue(invite["from"].startswith(
            '"Ev\\"il\\\\<sip:x>" <sip:+1%22%3C%3E;%40@127.0.0.1>;tag='), invite["from"])
        self.d.kill()

    def test_sip_calls_dialled_out_after_dial_tone_and_refused_without_it(self):
        self.start_line('{"type":"FXO","uri":"300@127.0.0.1","dial-regexp":"^8","mg-pause":300,'
                        '"dialtone-tm":2500}')
        caller = self.sipp("fxo_caller.xml", "127.0.0.1", 5071, "-s", "8343", target="127.0.0.1:5060")
        self.hook(OFF_HOOK)
        self.far.tone(425)   # dial tone, heard after 1.5 s
        digits = ""
        while len(digits) < 4:
            e = self.far.wait_event("tone", timeout=10)
            self.assertIsNotNone(e, "dialled so far: %r\n--- daemon\n%s" % (digits, "\n".join(self.d.output()[-40:])))
            step = e["steps"][0]
            digits += DTMF.get((step["freq1"], step["freq2"]), "?")
            self.far.tone_off()
        self.assertEqual(digits, "8343")
        self.finished(caller)   # answered once dialled, then hung up
        self.hook(ON_HOOK)

        # No dial tone: 502 with the reason; the line is out of service, so
        # a call to its own number is busy.
        refused = self.sipp("fxo_caller_refused.xml", "127.0.0.1", 5072, "-s", "8555", target="127.0.0.1:5060")
        self.hook(OFF_HOOK)
        self.hook(ON_HOOK, timeout=10)
        self.finished(refused)
        logged = self.logged(refused)
        self.assertEqual(logged[0], "status SIP/2.0 502 Bad Gateway")
        reasons = [l[len("reason "):] for l in logged[1:] if l.startswith("reason ") and l != "reason"]
        self.assertEqual(", ".join(r.strip() for r in reasons if r.strip()), NO_DIALTONE)
        self.d.wait_line(r"ts %d: no dialtone$" % TS)
        busy = self.sipp("fxo_caller_refused.xml", "127.0.0.1", 5073, "-s", "300", target="127.0.0.1:5060")
        self.finished(busy)
        self.assertEqual(self.logged(busy)[0], "status SIP/2.0 486 Busy Here")
        self.d.kill()

    def test_the_fo01_port_hooks_through_its_module_and_a_pcm_failure_ends_its_call(self):
        s = self.scratch()
        self.s = s
        for led in ("port1", "port1g", "port1y"):
            os.makedirs(s.path("/sys/class/leds/" + led))
            with open(s.path("/sys/class/leds/%s/brightness" % led), "w") as f:
                f.write("-")
        config = dict(KEEP_ETH0)
        config["channels"] = {"254": {"type": "FO01", "uri": "300@127.0.0.1", "hotline": "200@127.0.0.1:5070"}}
        s.write_config(config)
        sim = s.start_sim()   # board address 31: standalone
        sim.fpga(cmd="set", module1=FO01)
        self.d = s.start("-d", "-w")
        self.d.wait_line(r"module 1 \[FO01\]: init complete$")
        s.wait_udp_port(self.d, 6060)
        far = sim.far_end(254)

        def module():
            return sim.fpga(cmd="module", slot=1)["module"]

        def led(name):
            with open(s.path("/sys/class/leds/%s/brightness" % name)) as f:
                return f.read()

        callee = self.sipp("fxo_callee.xml", "127.0.0.1", 5070)
        time.sleep(0.3)
        self.ring_twice(far)
        self.d.wait_until("the module's line off hook", lambda: module()["hook"] == "off")
        self.assertEqual(led("port1y"), "1")
        far.cas(ON_HOOK)

        # The module loses its PCM clock: four checks later it is reset and
        # the call ends; the line is back on hook once the module runs again.
        sim.fpga(cmd="module", slot=1, pcm_fail=True)
        self.d.wait_line(r"module 1 \[FO01\]: error: PCM Enable bit not set, resetting module$", timeout=30)
        sim.fpga(cmd="module", slot=1, pcm_fail=False)
        invite = self.answered_call(callee)   # the BYE came
        self.assertEqual(invite["type"], "FO01")
        self.d.wait_until("the module brought up again",
                          lambda: self.d.messages().count("module 1 [FO01]: init complete") >= 2)
        self.d.wait_until("the module's line on hook", lambda: module()["hook"] == "on")
        self.d.wait_until("the yellow LED off", lambda: led("port1y") == "0")
        self.assertEqual(led("port1"), "1")
        self.d.terminate()
        self.assertEqual(self.d.wait(), 0)
        for name in ("port1", "port1g", "port1y"):
            self.assertEqual(led(name), "0", name)
