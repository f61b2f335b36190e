"""The far end of a timeslot the simulator's line model wired to
"ext:<socket>": a test plays the far exchange or the phone through it.

    sim.line(cmd="wire", timeslot=5, to="ext:" + path)
    far = LineFarEnd(path)
    far.cas(0b1001)                                  # the far end seizes
    far.wait_event("cas", lambda e: e["abcd"] == 1)  # what timeslot 5 sends
    far.signal("r2-forward", 3, on_ms=0)             # I-3 until tone_off()

command() sends one command and returns its answer; events (what the
daemon's side of the timeslot sends: "cas", "line-signal", "frame", "tone",
"tone-off", "cid", "connection", "loopback") arriving meanwhile are kept for
wait_event(). The README's simulator section lists commands and events.
"""

import json
import socket
import time


class FarEndError(AssertionError):
    pass


class LineFarEnd:
    def __init__(self, path, timeout=5):
        deadline = time.monotonic() + timeout
        while True:
            self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self._sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                self._sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        self._buffer = b""
        self.events = []

    def close(self):
        self._sock.close()

    def _line(self, deadline):
        """The next line from the model, or None by the deadline."""
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self._sock.settimeout(left)
            try:
                chunk = self._sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                raise FarEndError("the line model closed the far end's socket")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return json.loads(line)

    def command(self, check=True, timeout=3, **cmd):
        """One command; its answer. Raises when refused unless check is False."""
        self._sock.sendall((json.dumps(cmd) + "\n").encode())
        deadline = time.monotonic() + timeout
        while True:
            line = self._line(deadline)
            if line is None:
                raise FarEndError("no answer to %r" % cmd)
            if "event" in line:
                self.events.append(line)
                continue
            if check and not line.get("ok"):
                raise FarEndError("far end refused %r: %r" % (cmd, line))
            return line

    def wait_event(self, kind=None, match=None, timeout=3):
        """Takes the first kept or arriving event of that kind that matches;
        None after timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if (kind is None or e.get("event") == kind) and (match is None or match(e)):
                    return self.events.pop(i)
            line = self._line(deadline)
            if line is None:
                return None
            self.events.append(line)

    # What the far end sends towards the daemon's timeslot.
    def cas(self, abcd):
        return self.command(cmd="cas", abcd=abcd)

    def pulse(self, value, length_ms):
        """A line-signal train on bit A, as the FPGA sends one."""
        return self.command(cmd="pulse", value=value, length_ms=length_ms)

    def glitch(self, abcd, duration_ms):
        return self.command(cmd="glitch", abcd=abcd, duration_ms=duration_ms)

    def frame(self, data):
        return self.command(cmd="frame", hex=bytes(data).hex())

    def signal(self, set_name, code, on_ms=0, off_ms=0, repeats=0):
        """A signal of a detector's set ("dtmf", "r2-forward", "r2-backward",
        "mf"); on_ms 0 sounds until tone_off()."""
        return self.command(cmd="tone", signal=set_name, code=code, on_ms=on_ms, off_ms=off_ms,
                            repeats=repeats)

    def tone(self, freq1, freq2=0, on_ms=0, off_ms=0, repeats=0):
        return self.command(cmd="tone", freq1=freq1, freq2=freq2, on_ms=on_ms, off_ms=off_ms,
                            repeats=repeats)

    def tone_off(self):
        return self.command(cmd="tone-off")

    def detect(self, tone_id, ticks=None):
        """A tone detector's report as it is."""
        cmd = {"cmd": "detect", "id": tone_id}
        if ticks is not None:
            cmd["ticks"] = ticks
        return self.command(**cmd)

    def call_progress(self, event):
        """A call-progress report: 50 dial tone, 52 busy."""
        return self.command(cmd="call-progress", event=event)

    def caller_id(self, number, name=""):
        return self.command(cmd="cid", number=number, name=name)

    def ping(self):
        """The simulator's clocks now ({"ms": ..., "ticks": ...})."""
        return self.command(cmd="ping")
