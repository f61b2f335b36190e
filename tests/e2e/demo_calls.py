"""Every number of the demo's guide dialled as its user would: the
softphones started from the command lines the guide prints, keys typed into
their terminals, the FXS phone taken off hook through the simulator. Only
the guide's printed lines say what to dial and who answers, so a promise
the guide makes without a working call fails."""

import os
import pty
import re
import shlex
import subprocess
import time

import demo_board as board

# "<command>   # user 201, password demo-201, registers at 10.0.0.1"
PHONE_LINE = re.compile(r"^(\S.*\sbaresip\s.*?)\s+# user (\S+), password (\S+), registers at (\S+)$")
# "linegw demo:   sip:9202@10.0.0.1   what the call crosses -> who answers"
CALL_LINE = re.compile(r"^linegw demo:   (sip:(\S+)@(\S+))\s+(.*) -> (softphone (\S+)|phone (\S+)|the board\b.*)$")
BOTH_HANG_UP = "hang up on both sides"


def guide_phones(lines):
    """[(command line as printed, user)] of the softphone lines of the guide."""
    return [(m.group(1), m.group(2)) for m in map(PHONE_LINE.match, lines) if m]


def guide_calls(lines):
    """[(uri, callee, both hang up)] of the guide's numbers; callee is
    ("softphone", user), ("phone", number) or ("board", None)."""
    out = []
    for m in map(CALL_LINE.match, lines):
        if not m:
            continue
        callee = ("softphone", m.group(6)) if m.group(6) else ("phone", m.group(7)) if m.group(7) else ("board", None)
        out.append((m.group(1), callee, BOTH_HANG_UP in m.group(4)))
    return out


class Softphone:
    """A softphone run from its printed command line, its terminal a pty
    the keys are typed into, its output in a file."""

    def __init__(self, command, user, log):
        words = shlex.split(command, comments=True)
        self.user, self.log = user, log
        self.out = open(log, "w")
        master, slave = pty.openpty()
        self.proc = subprocess.Popen(words, stdin=slave, stdout=self.out, stderr=subprocess.STDOUT)
        os.close(slave)
        self.keys = master
        self.mark = 0

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def type(self, keys):
        os.write(self.keys, keys.encode())

    def since_mark(self):
        return self.text()[self.mark:]

    def set_mark(self):
        self.mark = len(self.text())

    def wait(self, what, timeout):
        """Waits until the output since the mark holds what; True when it does."""
        deadline = time.monotonic() + timeout
        while what not in self.since_mark():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                return False
            time.sleep(0.05)
        return True

    def registered(self, timeout=20):
        return self.wait("%s@%s: {0/UDP/v4} 200 OK" % (self.user, board.ADDRESS), timeout)

    def quit(self):
        """As its user would: q (it unregisters); killed when it stays."""
        if self.proc.poll() is None:
            self.type("q")
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.out.closed:
            os.close(self.keys)
            self.out.close()


class GuideCalls:
    """Dials the guide's numbers in turn from its first softphone."""

    # Set-up bounds: the slowest families dial pulses and ask the caller's
    # number before they call on.
    ANSWER_S = 40
    CLEAR_S = 20

    def __init__(self, s, lines, say, stopped=lambda: False):
        self.s, self.say, self.stopped = s, say, stopped
        self.phones = []
        self.calls = guide_calls(lines)
        self.api = board.WebApi(s.ns, s.path("/demo-calls-cookies"))
        self.types = board.configured("A")
        for i, (command, user) in enumerate(guide_phones(lines)):
            self.phones.append(Softphone(command, user, s.path("/phones/%s.log" % user)))

    def close(self):
        for p in self.phones:
            p.quit()

    def run(self):
        """Every call of the guide, the caller and the callee hanging up by
        turns; [(uri, callee, set-up seconds or None, note)]."""
        if len(self.phones) != 2 or not all(p.registered() for p in self.phones):
            self.say("the guide's softphones did not register: %s" % [p.user for p in self.phones])
            return [(uri, who, None, "no softphones") for uri, who, _ in self.calls]
        results = []
        for i, (uri, callee, both) in enumerate(self.calls):
            if self.stopped():
                break
            busy = self.api.not_idle(self.types)
            setup, note = self.call(uri, callee, both, caller_clears=i % 2 == 0, busy=busy)
            if note.startswith("FAILED"):
                # What is left of it must not fail the calls after it.
                for p in self.phones:
                    p.type("b")
                for ts in board.PHONES:
                    self.s.sim.line(cmd="on-hook", timeslot=ts)
            self.say("%s: %s" % (uri, note))
            results.append((uri, callee, setup, note))
        return results

    def call(self, uri, callee, both, caller_clears, busy):
        """One call, busy: the channels not idle before it; (set-up seconds,
        what happened)."""
        caller, answering = self.phones[0], None
        for p in self.phones:
            p.set_mark()
        started = time.monotonic()
        caller.type("/dial %s\n" % uri)
        kind, who = callee
        phone_ts = None
        if kind == "softphone":
            answering = next((p for p in self.phones if p.user == who), None)
            if answering is None or not answering.wait("Call established", self.ANSWER_S):
                return None, "FAILED: softphone %s did not answer" % who
        elif kind == "phone":
            phone_ts = next((ts for ts, n in board.PHONES.items() if n == who), None)
            rung = lambda ph: ph["ringing"] and ph["caller_id"]
            if phone_ts is None or not self.phone_until(phone_ts, rung):
                return None, "FAILED: phone %s did not ring" % who
            shown = self.s.sim.line(cmd="phones")["phones"][str(phone_ts)]["caller_id"]
            if shown.get("number") != caller.user:
                return None, "FAILED: phone %s showed the caller ID %s" % (who, shown)
            self.s.sim.line(cmd="off-hook", timeslot=phone_ts)
        if not caller.wait("Call established", self.ANSWER_S):
            return None, "FAILED: the caller's call was not established"
        setup = time.monotonic() - started
        if phone_ts is not None and not self.phone_until(phone_ts, lambda ph: ph["voice"]):
            return setup, "FAILED: phone %s has no voice connection" % who
        time.sleep(1)   # a word or two
        # The board's own services are cleared by the caller.
        callee_clears = not caller_clears and kind != "board"
        if callee_clears:
            if phone_ts is not None:
                self.s.sim.line(cmd="on-hook", timeslot=phone_ts)
            else:
                answering.type("b")
        else:
            caller.type("b")
        sides = [caller] + ([answering] if answering else [])
        if both:
            # Nothing tells the other side: its user hangs up too.
            other = caller if callee_clears else answering
            if other.wait("terminated", 3):
                return setup, "FAILED: the far side cleared although the line has no clearing signal"
            other.type("b")
        ended = [p.user for p in sides if not p.wait("terminated", self.CLEAR_S)]
        if phone_ts is not None and not callee_clears:
            self.s.sim.line(cmd="on-hook", timeslot=phone_ts)
        if ended:
            return setup, "FAILED: not cleared at %s" % ", ".join(ended)
        left = self.until_idle(busy)
        if left:
            return setup, "FAILED: channels left busy: %s" % left
        return setup, "answered by %s in %.1f s, cleared by %s on both sides" % (
            "the board" if kind == "board" else "%s %s" % callee, setup, "both" if both else "the callee" if callee_clears else "the caller")

    def phone_until(self, ts, condition, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition(self.s.sim.line(cmd="phones")["phones"][str(ts)]):
                return True
            time.sleep(0.1)
        return False

    def until_idle(self, before):
        """{channel: status} of what is still busy after CLEAR_S but was
        idle before the call; {} when all of it is idle again."""
        deadline = time.monotonic() + self.CLEAR_S
        while True:
            left = {k: v for k, v in self.api.not_idle(self.types).items() if k not in before}
            if not left or time.monotonic() > deadline:
                return left
            time.sleep(0.3)
