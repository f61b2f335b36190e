"""The virtual channels of the running daemon on the simulated board, with
SIPp as the callers: the announcements that refuse a call (a number nobody
has, a caller barred from calling out, a callee barred from being called)
with their early media, prompt, final status and Reason, and nothing left
behind after many of them; barring and global settings that the chassis
controller sets reach the proxy, and the barring is not published back."""

import os
import shutil
import time
import unittest

import controller_peer as cp
from linegw_harness import ScratchTestCase
from sipp_calls import SippCalls

SIPTEST_BINARY = os.environ.get("LINEGW_SIPTEST_BINARY", "linegw-siptest")
PROXY = "127.0.0.1:5060"
SOUNDS = "/usr/share/linegw/sounds/"
# Each prompt is one byte value repeated, so every block played names its file.
PROMPTS = {"vm-doesnt_exist.raw": 0x11, "ivr-no_money.raw": 0x22, "sorry.raw": 0x33}
PROMPT_BYTES = 800  # 100 ms
BARRED = 'final 603 Q.850;cause=21;location=U;text="Administratively prohibited"'
UNKNOWN = "final 404"


def write_prompts(s):
    os.makedirs(s.path(SOUNDS), exist_ok=True)
    for name, value in PROMPTS.items():
        with open(s.path(SOUNDS + name), "wb") as f:
            f.write(bytes([value]) * PROMPT_BYTES)


def played(sim):
    """{prompt: bytes} of the sound the media processor was given to play."""
    names = {value: name for name, value in PROMPTS.items()}
    out = {}
    for _, _, text in sim.log(fc=0x9403):
        block = bytes.fromhex(text)
        n = int.from_bytes(block[18:20], "little")
        data = block[20:20 + n]
        name = names.get(data[0], "?") if data and len(set(data)) == 1 else "?"
        out[name] = out.get(name, 0) + n
    return out


def connections(sim):
    """The media processor's connections without a timeslot: the virtual channels'."""
    return [c for c in sim.request(cmd="state")["state"]["channels"] if c["timeslot"] == 0xFFFF]


class ServicesTest(SippCalls, ScratchTestCase):
    def setUp(self):
        if not shutil.which("sipp"):
            self.skipTest("sipp not installed")

    def announced(self, caller, called, port, calls=1):
        return self.sipp("subscriber_call_announced.xml", "127.0.0.1", port, "-key", "caller", caller, "-s", called,
                         target=PROXY, calls=calls, rate=10 if calls > 1 else None)

    def test_refusals_announce_refuse_and_leave_nothing_behind(self):
        s = self.s = self.scratch()
        write_prompts(s)
        # The service records of configured lines (timeslots the standalone
        # board does not set up itself) go to the proxy.
        s.write_config({"channels": {"5": {"type": "FXS", "uri": "201@127.0.0.1"},
                                     "6": {"type": "FXS", "uri": "202@127.0.0.1"}},
                        "dvo": {"201@127.0.0.1": {"blout": True, "blex": "^112"}, "202@127.0.0.1": {"blin": True}},
                        "globalconf": {"dhcp": "no", "flags": 0}, "master": 0})
        sim = s.start_sim()
        self.d = s.start("-d")
        s.wait_udp_port(self.d, 6060)
        sim.wait_started()
        self.assertEqual(connections(sim), [])

        cases = [("203", "998", "vm-doesnt_exist.raw", UNKNOWN),   # nobody has it
                 ("201", "999", "ivr-no_money.raw", BARRED),       # 201 may call ^112 only
                 ("203", "202", "sorry.raw", BARRED)]              # 202 takes no calls
        for caller, called, prompt, final in cases:
            sim.request(cmd="clear-log")
            p = self.announced(caller, called, 5302)
            self.finished(p)
            self.assertEqual(self.logged(p), [final], called)
            self.assertEqual(played(sim), {prompt: PROMPT_BYTES}, called)

        # Many at once: each gets its own announcement, and every channel
        # and connection goes with its call.
        sim.request(cmd="clear-log")
        calls = 10
        procs = [self.announced(caller, called, 5310 + i, calls) for i, (caller, called, _, _) in enumerate(cases)]
        self.finished(*procs)
        for p, (_, called, _, final) in zip(procs, cases):
            self.assertEqual(self.logged(p), [final] * calls, called)
        self.assertEqual(played(sim), {prompt: calls * PROMPT_BYTES for _, _, prompt, _ in cases})
        self.d.wait_until("every connection released", lambda: connections(sim) == [], timeout=10)

        # A connection the media processor refuses: the call is refused at
        # once, without early media, and nothing is kept for it. (The
        # simulator makes the connection before it answers with the refusal:
        # that one stays in its table.)
        sim.request(cmd="fault", kind="status", fc=0x0010, status=0x11, count=1)
        self.finished(self.sipp("subscriber_call_refused.xml", "127.0.0.1", 5302, "-key", "caller", "203",
                                "-s", "997", target=PROXY))
        self.d.wait_line(r"ts 65535: createConnection\(\) failed")
        refused = connections(sim)
        self.assertEqual(len(refused), 1)
        p = self.announced("203", "996", 5302)
        self.finished(p)
        self.assertEqual(self.logged(p), [UNKNOWN])
        self.d.wait_until("the next call's connection released", lambda: connections(sim) == refused, timeout=10)
        self.assertIsNone(self.d.proc.poll())
        self.d.terminate()
        self.assertEqual(self.d.wait(), 0)

    def test_controller_bars_a_subscriber_and_changes_the_global_settings(self):
        if not os.path.exists(SIPTEST_BINARY) and not shutil.which(SIPTEST_BINARY):
            self.skipTest("linegw-siptest not built")
        s = self.s = self.scratch()
        write_prompts(s)
        fifo = s.path("/siptest.fifo")
        os.mkfifo(fifo)
        sim = s.start_sim()
        sim.fpga(cmd="set", address=3)   # in a chassis
        self.d = s.start("-d", env=s.env(LINEGW_TEST_CONTROL=fifo), wrapper='exec "%s" "$@"' % SIPTEST_BINARY)
        self.d.wait_line(r": board address is 3$")
        s.wait_udp_port(self.d, 6060)
        sim.wait_started()
        for ts, user in ((5, "112"), (6, "999")):
            with open(fifo, "w") as f:
                f.write('%d {"type":"SIPTEST","uri":"%s@127.0.0.1"}\n' % (ts, user))
        peer = cp.ControllerPeer(sim)
        self.assertEqual(peer.set(1, [(".6.0", cp.string_value("10.9.0.1"))]), [(".6.0", 0, None)])

        # 201 may call numbers matching ^112 only.
        record = '{"blex":"^112","blout":true,"uri":"201@127.0.0.1"}'
        self.assertEqual(peer.set(2, [(".10.1.6.0", cp.string_value(record))]), [(".10.1.6.0", 0, None)])
        p = self.announced("201", "999", 5301)
        self.finished(p)
        self.assertEqual(self.logged(p), [BARRED])
        self.assertEqual(played(sim), {"ivr-no_money.raw": PROMPT_BYTES})
        self.finished(self.sipp("subscriber_call.xml", "127.0.0.1", 5301, "-key", "caller", "201", "-s", "112",
                                target=PROXY))
        self.d.wait_line(r"siptest ts 5: incoming call \d+ from 201@")
        # No line owns 201, so no channel names its record: it comes back to
        # the controller under none, least of all under some line's number.
        # The call's record, published after it, reaches the controller no
        # sooner than anything published before.
        call_record = peer.wait(lambda f: f.type == cp.VALUES and any(
            '"org-user":"201"' in v and '"to-user":"112"' in v for _, _, v in cp.parse_list(f.packet[1:])),
            timeout=10)
        self.assertIsNotNone(call_record)
        self.assertEqual([i for f in peer.frames + [call_record] if f.type == cp.VALUES
                          for i, _, v in cp.parse_list(f.packet[1:]) if v == record], [])

        # 202 is barred with no pattern of its own: the global one decides,
        # nothing at first, then what the controller's settings give.
        record = '{"blout":true,"uri":"202@127.0.0.1"}'
        self.assertEqual(peer.set(3, [(".10.1.6.0", cp.string_value(record))]), [(".10.1.6.0", 0, None)])
        p = self.announced("202", "999", 5302)
        self.finished(p)
        self.assertEqual(self.logged(p), [BARRED])
        settings = '{"cmd":"globalconf","blex":"^9"}'
        self.assertEqual(peer.set(4, [(".20.0", cp.string_value(settings))]), [(".20.0", 0, None)])
        self.d.wait_line(r"===> command globalconf received")
        time.sleep(0.2)   # the main loop applies it right after
        self.finished(self.sipp("subscriber_call.xml", "127.0.0.1", 5302, "-key", "caller", "202", "-s", "999",
                                target=PROXY))
        self.d.wait_line(r"siptest ts 6: incoming call \d+ from 202@")
        self.d.wait_until("every connection released", lambda: connections(sim) == [], timeout=10)
        self.assertIsNone(self.d.proc.poll())
        self.d.terminate()
        self.assertEqual(self.d.wait(), 0)


if __name__ == "__main__":
    unittest.main()
