"""The voice menus and announcements of the running daemon in a chassis,
with SIPp as the subscriber and the keys sent as the media processor reports
the far end's digits. A subscriber no line owns (a phone of the proxy) gets
no service check and no password: each menu along its main path plays its
prompts in order and hangs up, and its change record, which no channel
names, is published under none. A subscriber whose FXS line owns it (SIPp
calling with the line's "uri" as its From; the line's service bits and
password set by the controller) is checked, asked for its password, and the
change shows on the next call to the line (refused by do-not-disturb,
forwarded), in the password the next menu asks for, and in the record the
line publishes under its own number; the own-number and time announcements
speak their sequences."""

import datetime
import json
import os
import shutil
import unittest

import controller_peer as cp
from linegw_harness import ScratchTestCase
from sipp_calls import SippCalls

PROXY = "127.0.0.1:5060"
SOUNDS = "/usr/share/linegw/sounds/"
NAMES = (["ivr-dnd", "ivr-set", "ivr-enter_ext", "ivr-call_forwarding_has_been_set", "vm-newpassword",
          "vm-and_press_hash", "vm-reenterpassword", "vm-passchanged", "ivr-enter_time", "ivr-start", "ivr-service",
          "ivr-end", "ivr-dnd_set", "vm-enterpassword", "ivr-you_are_number"] +
         ["digits/%d" % n for n in list(range(20)) + list(range(20, 100, 10))] + ["digits/1f", "digits/2f"] +
         ["digits/h-%dn" % n for n in list(range(1, 21)) + [30]] +
         ["time/day-%d" % n for n in range(7)] + ["time/mon-%d" % n for n in range(12)] +
         ["time/" + w for w in ("hour", "hours", "hours-a", "minute", "minutes", "minutes-i")])
# Each prompt is one byte value repeated, so every block played names its file.
PROMPTS = {name: 0x40 + i for i, name in enumerate(NAMES)}
PROMPT_BYTES = 800  # 100 ms
CODES = {"dvoMyNumber": "100", "dvoCurrentTime": "101", "dvoDNDon": "110", "dvoCWon": "120", "dvoFWon": "130",
         "dvoPWDon": "140", "dvoDNDTMon": "150", "tz": "UTC0"}
DIGITS = {c: i for i, c in enumerate("0123456789*#ABCD")}
SUBSCRIBER = "203@127.0.0.1"
LINE = "300@127.0.0.1"   # the FXS line on timeslot 3
TS = 3


def spoken(number, prefix="", suffix="", feminine=False):
    """The digit files a number is spoken with: two digits a group from the
    left, a lone first digit when the count is odd."""
    digits, out = str(number), []
    while digits:
        d = digits[0]
        if len(digits) % 2:
            group = prefix + d + suffix + ("f" if feminine and not prefix and not suffix and d in "12" else "")
            digits = digits[1:]
        elif d == "0":
            group, digits = "0", digits[1:]
        elif d == "1" or digits[1] == "0":
            group, digits = prefix + digits[:2] + suffix, digits[2:]
        else:
            group, digits = d + "0", digits[1:]
        out.append("digits/" + group)
    return out


def ending(n, few):
    m = n % 10 if n > 20 else n
    return "" if m == 1 else few if 2 <= m <= 4 else "s"


def time_spoken(t):
    """What the time service says at t (UTC)."""
    return (["time/day-%d" % ((t.weekday() + 1) % 7)] + spoken(t.day, "h-", "n") + ["time/mon-%d" % (t.month - 1)] +
            spoken(t.hour) + ["time/hour" + ending(t.hour, "s-a")] + spoken(t.minute, feminine=True) +
            ["time/minute" + ending(t.minute, "s-i")])


def played(sim, channel):
    """The prompts the media processor was given for the connection, in
    order: each playback begins with a channel mode command, its blocks
    name their file."""
    names = {value: name for name, value in PROMPTS.items()}
    out, new_playback = [], True
    for ch, fc, text in sim.log():
        if ch != channel:
            continue
        if fc == 0x9400:   # SET_CHANNEL_MODE
            new_playback = True
            continue
        if fc != 0x9403:
            continue
        block = bytes.fromhex(text)
        n = int.from_bytes(block[18:20], "little")
        data = block[20:20 + n]
        if not data:
            continue
        name = names.get(data[0], "?") if len(set(data)) == 1 else "?"
        if new_playback or out[-1] != name:
            out.append(name)
        new_playback = False
    return out


class MenuTest(SippCalls, ScratchTestCase):
    def setUp(self):
        if not shutil.which("sipp"):
            self.skipTest("sipp not installed")

    def start_in_chassis(self):
        s = self.s = self.scratch()
        os.makedirs(s.path(SOUNDS), exist_ok=True)
        for name, value in PROMPTS.items():
            os.makedirs(os.path.dirname(s.path(SOUNDS + name)), exist_ok=True)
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
        self.peer = peer
        return sim, peer

    def set_line(self, **services):
        """The FXS line that owns LINE, and its subscriber's services."""
        settings = json.dumps({"type": "FXS", "uri": LINE})
        var = ".10.%d.1.0" % (TS + 1)
        self.assertEqual(self.peer.set(self.next_request(), [(var, cp.string_value(settings))]), [(var, 0, None)])
        record = json.dumps(dict({"uri": LINE}, **services), separators=(",", ":"), sort_keys=True)
        var = ".10.%d.6.0" % (TS + 1)
        self.assertEqual(self.peer.set(self.next_request(), [(var, cp.string_value(record))]), [(var, 0, None)])
        self.peer.wait(lambda f: f.type == cp.VALUES and any(v == record for _, _, v in cp.parse_list(f.packet[1:])),
                       timeout=10)

    def next_request(self):
        self.request_id = getattr(self, "request_id", 2) + 1
        return self.request_id

    def call_line(self, port):
        """A call to the line from elsewhere: what the caller is answered."""
        p = self.sipp("fxs_caller_refused.xml", "127.0.0.1", port, "-key", "caller", "201", "-key", "name", "X",
                      "-s", LINE.split("@")[0], target=PROXY)
        self.finished(p)
        return self.logged(p)

    def menu(self, sim, peer, code, prompts, keys, record, subscriber=SUBSCRIBER, released=False):
        """Dials code; keys: {number of prompts started: keys sent then}."""
        sim.request(cmd="clear-log")
        p = self.sipp("service_call_released.xml" if released else "service_call.xml", "127.0.0.1", 5302,
                      "-key", "caller", subscriber.split("@")[0], "-s", code, target=PROXY)
        virtual = lambda: [c["id"] for c in sim.request(cmd="state")["state"]["channels"] if c["timeslot"] == 0xFFFF]
        if released:
            # Refused as the answer comes: nothing is played, nothing kept.
            self.finished(p)
            self.assertEqual(sim.log(fc=0x9403), [])
            self.d.wait_until("the service's connection released", lambda: not virtual(), timeout=10)
            return
        self.d.wait_until("the service's connection", lambda: virtual())
        channel = virtual()[0]
        for started, digits in sorted(keys.items()):
            self.d.wait_until("prompt %d of %s" % (started, code),
                              lambda: played(sim, channel)[:started] == prompts[:started], timeout=10)
            for k in digits:
                sim.request(cmd="inject", kind="remote-dtmf", channel=channel, digit=DIGITS[k])
        self.finished(p)
        self.last_played = played(sim, channel)
        if prompts is not None:
            self.assertEqual(self.last_played, prompts, code)
        if record:
            self.assertEqual(self.published(peer, record, subscriber, code),
                             [".10.%d.2.0" % (TS + 1)] if subscriber == LINE else [], record)
        self.d.wait_until("the service's connection released", lambda: not virtual(), timeout=10)

    def published(self, peer, record, subscriber, code):
        """The variables the change record came back to the controller as.
        The line that owns a subscriber publishes it under its own number; a
        subscriber no line owns has none, so nothing is published: the
        service call's record, published after the change, reaches the
        controller no sooner than anything published before it."""
        text = json.dumps(record, separators=(",", ":"), sort_keys=True)
        user = subscriber.split("@")[0]
        call_record = peer.wait(lambda f: f.type == cp.VALUES and any(
            '"org-user":"%s"' % user in v and '"to-user":"%s"' % code in v for _, _, v in cp.parse_list(f.packet[1:])),
            timeout=10)
        self.assertIsNotNone(call_record, code)
        frames = [f for f in peer.frames + [call_record] if f.type == cp.VALUES]
        peer.frames = [f for f in peer.frames if f.type != cp.VALUES]   # the next menu's start afresh
        return sorted({i for f in frames for i, _, v in cp.parse_list(f.packet[1:]) if v == text})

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

    def test_a_line_subscriber_is_checked_asked_its_password_and_served(self):
        sim, peer = self.start_in_chassis()
        self.set_line(dvoEn=4 | 32 | 64, **{"pass": "77"})
        password = ["vm-enterpassword", "vm-and_press_hash"]
        # Do-not-disturb on behind the password: the next call is refused busy.
        self.menu(sim, peer, "110", password + ["ivr-dnd", "ivr-set"], {2: "77#"}, {"dnd": True, "uri": LINE},
                  subscriber=LINE)
        self.assertEqual(self.call_line(5321), ["486"])
        # Call waiting is no service of this subscriber: released unanswered.
        self.menu(sim, peer, "120", [], {}, None, subscriber=LINE, released=True)
        # A new password ...
        self.menu(sim, peer, "140", password + ["vm-newpassword", "vm-and_press_hash", "vm-reenterpassword",
                                                "vm-passchanged"], {2: "77#", 4: "4*#", 5: "4*#"},
                  {"pass": "4*", "uri": LINE}, subscriber=LINE)
        # ... is the one the next menu asks for; the forwarding then takes
        # the line's calls.
        self.menu(sim, peer, "130", password + ["ivr-enter_ext", "ivr-call_forwarding_has_been_set"],
                  {2: "4*#", 3: "555#"}, {"fw": "555", "uri": LINE}, subscriber=LINE)
        self.assertEqual(self.call_line(5322), ["302 <sip:555@127.0.0.1>"])
        self.d.terminate()
        self.assertEqual(self.d.wait(), 0)

    def test_own_number_and_time_for_a_line_subscriber(self):
        sim, peer = self.start_in_chassis()
        self.set_line(dvoEn=1 | 2)
        self.menu(sim, peer, "100", ["ivr-you_are_number"] + spoken(300), {}, None, subscriber=LINE)
        # The time at the answer, in the zone of "tz" (UTC here); the minute
        # may turn while the call is set up.
        before = datetime.datetime.now(datetime.timezone.utc)
        self.menu(sim, peer, "101", None, {}, None, subscriber=LINE)
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertIn(self.last_played, (time_spoken(before), time_spoken(after)))
        # Without its bit the time is refused.
        self.set_line(dvoEn=1)
        self.menu(sim, peer, "101", [], {}, None, subscriber=LINE, released=True)
        self.d.terminate()
        self.assertEqual(self.d.wait(), 0)


if __name__ == "__main__":
    unittest.main()
