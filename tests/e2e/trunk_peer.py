"""The far exchange of a trunk for the end-to-end tests: a program of the
tests' own on the far end of a signalling timeslot, which the line model
wired to an ext: socket. linegw-pri-peer runs libpri on a PRI span's
D-channel, linegw-ss7-peer stock libss7 on an SS7 link; both take JSON-line
commands and report JSON-line events.

    peer = PriPeer(sim, 16, node=2)       # the user side of timeslot 16
    peer.wait("up")
    peer.command(cmd="call", id=1, channel=1, called="12", complete=False)
    peer.wait("setup_ack", id=1)
"""

import json
import os
import subprocess
import threading
import time

PRI_PEER = os.environ.get("LINEGW_PRI_PEER", "linegw-pri-peer")
SS7_PEER = os.environ.get("LINEGW_SS7_PEER", "linegw-ss7-peer")


class TrunkPeer:
    def __init__(self, sim, timeslot, program, *args):
        path = "%s-far%d.sock" % (sim.control_path[:-len(".sock")], timeslot)
        sim.line(cmd="wire", timeslot=timeslot, to="ext:" + path)
        self.events = []
        self._cond = threading.Condition()
        # Neither library has a way to free its instance: the peer ends without.
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        self.proc = subprocess.Popen([program, path] + [str(a) for a in args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1, env=env)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.events.append(json.loads(line))
                self._cond.notify_all()

    def command(self, **c):
        self.proc.stdin.write(json.dumps(c) + "\n")
        self.proc.stdin.flush()

    def wait(self, event, timeout=10, **fields):
        """The first event of that kind (or kinds, a tuple) with those fields
        (taken), or an AssertionError."""
        kinds = event if isinstance(event, tuple) else (event,)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for e in self.events:
                    if e["event"] in kinds and all(e.get(k) == v for k, v in fields.items()):
                        self.events.remove(e)
                        return e
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %s %r from the peer in %r" % (event, fields, self.events))
                self._cond.wait(left)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class PriPeer(TrunkPeer):
    def __init__(self, sim, timeslot, node=2):
        super().__init__(sim, timeslot, PRI_PEER, node)

    def cleared(self, call, timeout=10):
        """The cause with which the gateway cleared the call (DISCONNECT or RELEASE)."""
        return self.wait(("hangup_req", "hangup"), timeout, id=call)["cause"]


class Ss7Peer(TrunkPeer):
    def __init__(self, sim, timeslot, variant, own, adjacent):
        super().__init__(sim, timeslot, SS7_PEER, variant, own, adjacent)
