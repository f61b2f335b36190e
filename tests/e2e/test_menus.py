"""The voice menus of the running daemon in a chassis, with SIPp as a
subscriber no line owns (a phone of the proxy: no service check, no
password) and the keys sent as the media processor reports the far end's
digits: each menu along its main path plays its prompts in order, hangs up,
and its change record reaches the chassis controller as the subscriber's
published service record."""

import json
import os
import shutil
import unittest

import controller_peer as cp
from linegw_harness import ScratchTestCase
from sipp_calls import SippCalls

PROXY = "127.0.0.1:5060"
SOUNDS = "/usr/share/linegw/sounds/"
NAMES = ["ivr-dnd", "ivr-set", "ivr-enter_ext", "ivr-call_forwarding_has_been_set", "vm-newpassword",
         "vm-and_press_hash", "vm-reenterpassword", "vm-passchanged", "ivr-enter_time", "ivr-start", "ivr-service",
         "ivr-end", "ivr-dnd_set"]
# Each prompt is one byte value repeated, so every block played names its file.
PROMPTS = {name: 0x40 + i for i, name in enumerate(NAMES)}
PROMPT_BYTES = 800  # 100 ms
CODES = {"dvoDNDon": "110", "dvoFWon": "130", "dvoPWDon": "140", "dvoDNDTMon": "150"}
DIGITS = {c: i for i, c in enumerate("0123456789*#ABCD")}
SUBSCRIBER = "203@127.0.0.1"


def played(sim, channel):
    """The prompts the media processor was given for the connection, in order."""
    names = {value: name for name, value in PROMPTS.items()}
    out = []
    for ch, _, text in sim.log(fc=0x9403):
        block = bytes.fromhex(text)
        n = int.from_bytes(block[18:20], "little")
        data = block[20:20 + n]
        if ch != channel or not data:
            continue
        name = names.get(data[0], "?") if len(set(data)) == 1 else "?"
        if not out or out[-1] != name:
            out.append(name)
    return out


class MenuTest(SippCalls, ScratchTestCase):
    def setUp(self):
        if not shutil.which("sipp"):
            self.skipTest("sipp not installed")

    def start_in_chassis(self):
        s = self.s = self.scratch()
        os.makedirs(s.path(SOUNDS), exist_ok=True)
        for name, value in PROMPTS.items():
            with open(s.path(SOUNDS + name + ".raw"), "wb") as f:
                f.write(bytes([value]) * PROMPT_BYTES)
        sim = s.start_sim()
        sim.fpga(cmd="set", address=3)
        self.d = s.start("-d")
        self.d.wait_line(r": board address is 3$")
        s.wait_udp_port(self.d, 6060)
        sim.wait_started()
        peer = cp.ControllerPeer(sim)
        self.assertEqual(peer.set(1, [(".6.0", cp.string_value("10.9.0.1"))]), [(".6.0", 0, None)])
        settings = json.dumps(dict(cmd="globalconf", **CODES))
        self.assertEqual(peer.set(2, [(".20.0", cp.string_value(settings))]), [(".20.0", 0, None)])
        self.d.wait_line(r"===> command globalconf received")
        return sim, peer

    def menu(self, sim, peer, code, prompts, keys, record):
        """Dials code; keys: {number of prompts started: keys sent then}."""
        sim.request(cmd="clear-log")
        p = self.sipp("service_call.xml", "127.0.0.1", 5302, "-key", "caller", SUBSCRIBER.split("@")[0], "-s", code,
                      target=PROXY)
        virtual = lambda: [c["id"] for c in sim.request(cmd="state")["state"]["channels"] if c["timeslot"] == 0xFFFF]
        self.d.wait_until("the service's connection", lambda: virtual())
        channel = virtual()[0]
        for started, digits in sorted(keys.items()):
            self.d.wait_until("prompt %d of %s" % (started, code),
                              lambda: played(sim, channel)[:started] == prompts[:started], timeout=10)
            for k in digits:
                sim.request(cmd="inject", kind="remote-dtmf", channel=channel, digit=DIGITS[k])
        self.finished(p)
        self.assertEqual(played(sim, channel), prompts, code)
        text = json.dumps(record, separators=(",", ":"), sort_keys=True)
        published = peer.wait(lambda f: f.type == cp.VALUES and
                              any(v == text for _, _, v in cp.parse_list(f.packet[1:])), timeout=10)
        self.assertIsNotNone(published, text)
        self.d.wait_until("the service's connection released", lambda: not virtual(), timeout=10)

    def test_confirmation_and_call_forwarding(self):
        sim, peer = self.start_in_chassis()
        self.menu(sim, peer, "110", ["ivr-dnd", "ivr-set"], {}, {"dnd": True, "uri": SUBSCRIBER})
        self.menu(sim, peer, "130", ["ivr-enter_ext", "ivr-call_forwarding_has_been_set"], {1: "555#"},
                  {"fw": "555", "uri": SUBSCRIBER})
        self.d.terminate()
        self.assertEqual(self.d.wait(), 0)

    def test_service_password_and_do_not_disturb_window(self):
        sim, peer = self.start_in_chassis()
        self.menu(sim, peer, "140", ["vm-newpassword", "vm-and_press_hash", "vm-reenterpassword", "vm-passchanged"],
                  {2: "1*A#", 3: "1*A#"}, {"pass": "1*a", "uri": SUBSCRIBER})
        start, end = ["ivr-enter_time", "ivr-start", "ivr-service"], ["ivr-enter_time", "ivr-end", "ivr-service"]
        self.menu(sim, peer, "150", start + end + ["ivr-dnd_set"], {3: "2200", 6: "0600"},
                  {"dndT": "2200-0600", "uri": SUBSCRIBER})
        self.d.terminate()
        self.assertEqual(self.d.wait(), 0)


if __name__ == "__main__":
    unittest.main()
