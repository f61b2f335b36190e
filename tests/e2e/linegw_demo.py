"""The demo: linegw on the simulated board in a network namespace and scratch
root of its own, its log and, between its lines, what it asked of the
simulated board (media processor commands, FPGA register writes and bit-stream
loads, watchdog, clock) and of the stand-in commands. Ctrl-C stops the daemon
first and the simulator after it. scripts/demo builds and runs it; the tests
run it with LINEGW_BINARY and LINEGW_SIM_BINARY set.

The main board gets the demo configuration (demo_board.py): every channel
type, set through its web API once it is up, wired by the simulator's line
model, with phones on its FXS lines that the simulator plays; two more
boards, quieter, carry the modules the main board's slots have no room for.
Once the proxy listens, the demo tells how to register softphones and what
to call. With --call it does so itself: two headless baresip phones
register, one calls an FXS phone (which the demo takes off hook and hangs
up), then the other across the PRI spans and across the MFC-R2 pair; the
FXS phone then calls both and joins them in a three-way conference by
flash; it exits 0 when all of that was seen.

    python3 linegw_demo.py [--call] [daemon options]
"""

USAGE = """usage: scripts/demo [--call] [daemon options]

Runs linegw on the simulated board (started first) in a network namespace and
a scratch root of its own, with phones on its FXS lines, both PRI spans back
to back, two SS7 points, every trunk family in pairs and the module ports,
shows its log and, marked "sim>", what it asks of the simulated board and of
the stand-in commands. Ctrl-C stops it and removes the namespace and the root.

  --call          two softphones register with the embedded proxy; one calls
                  an FXS phone, the other across the PRI spans and an MFC-R2
                  pair; the FXS phone joins both in a three-way conference;
                  exits 0 when every call was established (the main board
                  only: the module boards are left out)
  -h, --help      this help
  daemon options  given to linegw (default: -d): -d debug mode (log level 7),
                  -l LEVEL log level 0-7, -w no watchdog, -p FILE PID file
"""

import json
import os
import select
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_board as board  # noqa: E402
from linegw_harness import Scratch  # noqa: E402

# What a user can ask of the simulator once the daemon runs.
REQUESTS = [
    ('{"device":"line","cmd":"phones"}', "the phones: hook, ringing, caller ID, tone, voice"),
    ('{"device":"line","cmd":"off-hook","timeslot":%d}' % min(board.PHONES), "take phone %s off hook (answers it when it rings)"
     % board.PHONES[min(board.PHONES)]),
    ('{"device":"line","cmd":"dial","timeslot":%d,"digits":"201"}' % min(board.PHONES), "dial on it (DTMF)"),
    ('{"device":"line","cmd":"flash","timeslot":%d}' % min(board.PHONES), "flash its hook (hold, three-way call)"),
    ('{"device":"line","cmd":"on-hook","timeslot":%d}' % min(board.PHONES), "hang it up"),
    ('{"cmd":"state"}', "the media processor: device, channels, conferences"),
    ('{"cmd":"log"}', "every command it received (add \"fc\":N for one kind)"),
    ('{"cmd":"fault","kind":"status","fc":1039,"status":7}', "make a command fail (also drop, delay, late, ...)"),
    ('{"device":"fpga","cmd":"state"}', "the FPGA: registers, modules, E1 alarms"),
    ('{"device":"line","cmd":"state"}', "the line model: every wired timeslot"),
]

ADDRESS = board.ADDRESS
USERS = board.USERS
# The proxy's transports as /etc/repro.config sets them: (name, ss kind, port).
TRANSPORTS = [("UDP 5060", "u", 5060), ("TCP 5060", "t", 5060), ("TLS 5061", "t", 5061)]


def phone_directory(s, user, password, port):
    """A baresip configuration for user without audio devices (audio loops
    back inside the phone); answers calls by itself."""
    d = s.path("/phones/%s" % user)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "config"), "w") as f:
        f.write("sip_listen %s:%d\n" % (ADDRESS, port)
                + "audio_player aubridge,%s\naudio_source aubridge,%s\naudio_alert aubridge,alert%s\n" % (user, user, user)
                + "audio_srate 8000\naudio_channels 1\nrtp_ports %d-%d\n" % (port * 10, port * 10 + 50)
                + "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aubridge.so\n"
                + "module_app account.so\nmodule_app menu.so\n")
    with open(os.path.join(d, "accounts"), "w") as f:
        f.write("<sip:%s@%s>;auth_pass=%s;answermode=auto;regint=600\n" % (user, ADDRESS, password))
    return d


def phone_command(s, d):
    return ["ip", "netns", "exec", s.ns, "baresip", "-n", ADDRESS, "-f", d]


def guide(s, dirs):
    """What a new user can do with the running board."""
    first = min(board.PHONES)
    pairs = ", ".join("%s%s... (%s)" % (code, "", family) for family, _, _, code in board.CAS_PAIRS)
    out = ["softphones run in the demo's network (the host's own is never touched); from the host:"]
    for (n, p), d in zip(USERS, dirs):
        out.append("  sudo %s      (user %s, password %s, registers at %s)" % (" ".join(phone_command(s, d)), n, p,
                                                                                ADDRESS))
    out += ["then in the first one, /dial one of:",
            "  sip:%s@%s   the FXS phone on channel %d: it rings with caller ID; take it off hook (below)"
            % (board.PHONES[first], ADDRESS, first + 1),
            "  sip:9%s@%s  across the PRI spans (channels 17 and 49) to the other softphone" % (USERS[1][0], ADDRESS),
            "  sip:7%s@%s  across the SS7 points (they align within about 10 s); 6... the other way; 8... PRI the other way" % (USERS[1][0], ADDRESS),
            "  sip:51%s@%s across the R2 pair; trunk pairs by code: %s" % (USERS[1][0], ADDRESS, pairs),
            "  sip:%s@%s   a service code (do not disturb on; %s off)" % (
                board.SERVICE_CODES["dvoDNDon"], ADDRESS, board.SERVICE_CODES["dvoDNDoff"]),
            "  sip:%s@%s  the conference factory (a conference of the board's own)" % (board.CONFERENCE, ADDRESS),
            "  sip:0%s@%s  redirected by the DEFLECTOR to %s" % (USERS[1][0], ADDRESS, USERS[1][0]),
            "a channel's status through the web API (user %s, password %s):" % (board.WEB_USER, board.WEB_PASSWORD),
            "  " + board.curl_line(s.ns)]
    return out


class Phones:
    """The demo's SIP side: eth0's address, the demo configuration, the
    users and the softphones."""

    def __init__(self, s, d):
        self.s, self.d = s, d
        self.dirs = [phone_directory(s, n, p, 5100 + 10 * i) for i, (n, p) in enumerate(USERS)]
        self.procs = []
        self.step = "address"
        self.proxy_moved = None
        self.api = None

    def poll(self, lines):
        """Advances once the daemon is ready for the next step; lines to show."""
        # After start-up cleared eth0's address: the configuration is applied by then.
        if self.step == "address" and any("User directory updated" in l for l in lines):
            # the daemon sets it from the configuration too
            self.s.run("ip", "addr", "replace", ADDRESS + "/24", "dev", "eth0")
            self.step = "channels"
            return ["eth0 <- %s/24 (the board's address)" % ADDRESS]
        if self.step == "channels" and any("HTTP daemon started" in l for l in lines) and \
                self.s.listening("t", 80):
            board.wire(self.s)
            self.api = board.WebApi(self.s.ns, self.s.path("/demo-cookies"))
            result = self.api.set_channels(board.channels())
            refused = sorted(k for k, v in result.items() if v != "OK")
            self.step = "proxy"
            return ["line model <- wiring %s" % board.WIRING,
                    "web API <- %d channels of the demo configuration%s" % (
                        len(result), "; refused: %s" % ", ".join(refused) if refused else "")]
        moved = "record-route enabled (generated): <sip:%s:5060;transport=udp" % ADDRESS
        if self.step == "proxy" and any(moved in l for l in lines):
            # Say what listens once it does; what never comes is left out.
            if self.proxy_moved is None:
                self.proxy_moved = time.monotonic()
            listening = [name for name, proto, port in TRANSPORTS if self.s.listening(proto, port)]
            if len(listening) < len(TRANSPORTS) and time.monotonic() < self.proxy_moved + 15:
                return []
            self.step = "ready"
            return ["the proxy serves SIP users %s at %s: %s" % (
                ", ".join("%s (password %s)" % u for u in USERS), ADDRESS, ", ".join(listening) or "nothing listens")
            ] + guide(self.s, self.dirs)
        return []

    def start(self, index, seconds, *commands):
        """A softphone of USERS[index] for seconds, running commands; its log."""
        log = self.s.path("/phones/%s-%d.log" % (USERS[index][0], len(self.procs)))
        args = ["-t", str(seconds)]
        for c in commands:
            args += ["-e", c]
        p = subprocess.Popen(phone_command(self.s, self.dirs[index]) + args, stdin=subprocess.DEVNULL,
                             stdout=open(log, "w"), stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p, log

    @staticmethod
    def wait_for(p, log, text, timeout=20):
        deadline = time.monotonic() + timeout
        while text not in open(log).read():
            if time.monotonic() > deadline or p.poll() is not None:
                return False
            time.sleep(0.1)
        return True

    def registered(self, index, p, log):
        return self.wait_for(p, log, "%s@%s: {0/UDP/v4} 200 OK" % (USERS[index][0], ADDRESS))

    def wait_phone(self, ts, what, condition, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            phone = self.s.sim.line(cmd="phones")["phones"][str(ts)]
            if condition(phone):
                return phone
            if time.monotonic() > deadline:
                say("phone %s: no %s: %s" % (board.PHONES[ts], what, phone))
                return None
            time.sleep(0.1)

    def call_fxs(self, seconds=25):
        """The first softphone calls the first FXS phone: it rings with the
        caller's number, is taken off hook, the call connects with a voice
        connection, the phone hangs up. True when all that was seen."""
        ts = min(board.PHONES)
        p, log = self.start(0, seconds, "/dial sip:%s@%s" % (board.PHONES[ts], ADDRESS))
        rung = self.wait_phone(ts, "ringing with caller ID", lambda ph: ph["ringing"] and ph["caller_id"])
        if not rung:
            return False
        say("phone %s rings, caller ID %s" % (board.PHONES[ts], json.dumps(rung["caller_id"])))
        self.s.sim.line(cmd="off-hook", timeslot=ts)
        connected = self.wait_for(p, log, "Call established") and self.wait_phone(ts, "voice", lambda ph: ph["voice"])
        say("phone %s off hook: the call %s" % (board.PHONES[ts], "is established" if connected else "FAILED"))
        time.sleep(1)
        self.s.sim.line(cmd="on-hook", timeslot=ts)
        ended = self.wait_for(p, log, "terminated")
        say("phone %s hung up: %s" % (board.PHONES[ts], "the softphone's call ended" if ended else "no end seen"))
        self.quit(p)
        return bool(rung["caller_id"].get("number") == USERS[0][0] and connected and ended)

    def call_across(self, prefix, seconds=8):
        """The first softphone calls the second through the trunks that
        prefix picks; True when both saw the call established and it ended."""
        callee, callee_log = self.start(1, seconds + 14)
        if not self.registered(1, callee, callee_log):
            return False
        caller, caller_log = self.start(0, seconds, "/dial sip:%s%s@%s" % (prefix, USERS[1][0], ADDRESS))
        caller.wait(seconds + 20)
        callee.wait(seconds + 20)
        texts = [open(l).read() for l in (caller_log, callee_log)]
        for (n, _), t in zip(USERS, texts):
            say("%s's phone: %s" % (n, "; ".join(l.strip() for l in t.splitlines()
                                                  if "Call established" in l or "terminated" in l or "200 OK" in l)))
        return caller.returncode == 0 and all("Call established" in t for t in texts) and "terminated" in texts[1]

    def call_conference(self):
        """The first FXS phone calls both softphones and joins them in a
        three-way call by flash and "3": the line brings both into a
        conference of the board's own conference factory. True when the
        media processor mixes the three."""
        ts = min(board.PHONES)
        phones = [self.start(i, 90) for i in (0, 1)]
        if not all(self.registered(i, p, log) for i, (p, log) in enumerate(phones)):
            return False
        dial_tone = lambda ph: (ph["tone"] or {}).get("freq1") == 425 and (ph["tone"] or {}).get("off_ms") == 0

        def call(index):
            number = USERS[index][0]
            if not self.wait_phone(ts, "dial tone", dial_tone):
                return False
            self.s.sim.line(cmd="dial", timeslot=ts, digits=number)
            established = self.wait_for(*phones[index], "Call established", 30)
            say("phone %s dialled %s: %s" % (board.PHONES[ts], number, "answered" if established else "no answer"))
            return established

        self.s.sim.line(cmd="off-hook", timeslot=ts)
        if not call(0):
            return False
        self.s.sim.line(cmd="flash", timeslot=ts)   # holds the first call
        if not call(1):
            return False
        self.s.sim.line(cmd="flash", timeslot=ts)   # holds the second: a command follows
        time.sleep(0.5)
        self.s.sim.line(cmd="dial", timeslot=ts, digits="3")
        deadline = time.monotonic() + 30
        members = []
        while time.monotonic() < deadline:
            conferences = self.s.sim.request(cmd="state")["state"]["conferences"]
            members = max((len(m) for m in conferences.values()), default=0)
            if members >= 3:
                break
            time.sleep(0.2)
        say("phone %s flashed and pressed 3: %d parties in the board's conference" % (board.PHONES[ts], members))
        self.s.sim.line(cmd="on-hook", timeslot=ts)
        for p, _ in phones:
            self.quit(p)
        return members >= 3

    @staticmethod
    def quit(p):
        """Ends a softphone as its user would (it unregisters)."""
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()


def say(text):
    print("linegw demo: " + text, flush=True)


def grouped(items):
    """[(text, count)] of runs of equal texts."""
    out = []
    for t in items:
        if out and out[-1][0] == t:
            out[-1][1] += 1
        else:
            out.append([t, 1])
    return out


class Requests:
    """What the daemon asked of the simulated board and of the stand-ins
    since the last call, as readable lines."""

    def __init__(self, scratch, sim):
        self.s, self.sim = scratch, sim
        self.msp = self.fpga_seq = self.loads = self.stubs = self.watchdog = self.clock = self.kicks = 0

    @staticmethod
    def _lines(path, start):
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [l.rstrip("\n") for l in f][start:]

    def new(self):
        out = []
        log = self.sim.request(cmd="log")["log"][self.msp:]
        self.msp += len(log)
        for (name, channel), n in grouped((e["name"], e["channel"]) for e in log):
            where = "" if channel == 0xFFFF else " on channel %d" % channel
            out.append("media processor <- %s%s%s" % (name, where, " x%d" % n if n > 1 else ""))
        loads = self.sim.fpga(cmd="loads")["loads"][self.loads:]
        self.loads += len(loads)
        for l in loads:
            out.append("FPGA <- bit stream, %d bytes in %d writes" % (l["bytes"], len(l["writes"])))
        writes = [w for w in self.sim.fpga(cmd="log")["log"] if w["seq"] > self.fpga_seq]
        if writes:
            self.fpga_seq = writes[-1]["seq"]
        # Runs of one value into neighbouring registers, or into one register, in a line each.
        runs = []
        for w in writes:
            r = runs[-1] if runs else None
            if r and w["hex"] == r["hex"] and w["reg"] == r["last"] + 1 and r["n"] == 1 + r["last"] - r["reg"]:
                r["last"] = w["reg"]
                r["n"] += 1
            elif r and w["hex"] == r["hex"] and w["reg"] == r["last"] == r["reg"]:
                r["n"] += 1
            else:
                runs.append({"reg": w["reg"], "last": w["reg"], "hex": w["hex"], "n": 1})
        for r in runs:
            if r["last"] != r["reg"]:
                out.append("FPGA <- registers 0x%03x-0x%03x = %s" % (r["reg"], r["last"], r["hex"]))
            else:
                out.append("FPGA <- register 0x%03x = %s%s" % (r["reg"], r["hex"], " x%d" % r["n"] if r["n"] > 1 else ""))
        calls = self.s.stub_calls()[self.stubs:]
        self.stubs += len(calls)
        out += ["command: " + c for c in calls]
        ops = self._lines(self.s.watchdog_log, self.watchdog)
        self.watchdog += len(ops)
        for op in (o.split(" ", 1)[1] for o in ops):
            if op == "W":
                self.kicks += 1
                if self.kicks == 1:
                    out.append("watchdog <- kick (and every few seconds after, not shown)")
            else:
                out.append("watchdog <- " + {"V": "magic close"}.get(op, op))
        sets = self._lines(self.s.path("/clock.log"), self.clock)
        self.clock += len(sets)
        out += ["clock <- set to " + time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(float(t)))
                for t in sets]
        return ["  sim> " + l for l in out]


class ModuleBoard:
    """A board that only carries modules: its ports set from its
    configuration file, its log kept quiet (errors and warnings shown)."""

    def __init__(self, name):
        self.name = name
        self.s = Scratch()
        self.shown = 0
        self.reported = False
        try:
            board.prepare(self.s, name)
            self.s.make_tls_certificate()
            sim = self.s.start_sim()
            board.modules(sim, name)
            self.d = self.s.start("-d")
        except BaseException:
            self.s.close()
            raise

    def poll(self):
        lines = self.d.output()
        out = ["board %s: %s" % (self.name, l) for l in lines[self.shown:] if is_problem(l)]
        self.shown = len(lines)
        if not self.reported and any("HTTP daemon started" in l for l in lines) and self.s.listening("t", 80):
            self.reported = True
            ports = board.configured(self.name)
            statuses = board.WebApi(self.s.ns, self.s.path("/demo-cookies")).statuses(sorted(ports))
            out.append("board %s (namespace %s): %s" % (self.name, self.s.ns, ", ".join(
                "channel %d %s %s" % (ts + 1, ports[ts], statuses[ts].get("state", "?")) for ts in sorted(ports))))
        return out

    def close(self):
        self.d.terminate(signal.SIGINT)
        try:
            rc = self.d.wait(30)
        except subprocess.TimeoutExpired:
            rc = None
        self.s.close()
        return rc


def is_problem(line):
    """A log line of the daemon's own that reports an error or a warning
    (levels 0-4 carry no mark in the log; these words do)."""
    low = line.lower()
    return any(w in low for w in ("error", "cannot", "unknown", "failed", "warning"))


def main(args):
    if "-h" in args or "--help" in args:
        print(USAGE, end="")
        return 0
    call = "--call" in args
    args = [a for a in args if a != "--call"] or ["-d"]
    result = 0
    with Scratch() as s:
        board.prepare(s, "A")
        s.make_tls_certificate()
        say("namespace %s, root %s" % (s.ns, s.root))
        say("linegw %s (Ctrl-C stops it)" % " ".join(args))
        # Ctrl-C reaches the daemon from the terminal too; we pass it on in
        # case it runs without one.
        stop = []
        signal.signal(signal.SIGINT, lambda *_: stop.append(1))
        # The simulated board first: a silent media processor makes start-up slow.
        sim = s.start_sim()
        board.modules(sim, "A")
        say("simulator on %s (control %s); its requests are shown as \"sim>\"" % (sim.msp_path, sim.control_path))
        requests = Requests(s, sim)
        d = s.start(*args)
        others = []
        try:
            # The calls need the main board only.
            others = [] if call else [ModuleBoard(name) for name in ("B", "C")]
            result = run(s, sim, d, requests, others, stop, call)
        finally:
            for o in others:
                rc = o.close()
                say("board %s exited with %s" % (o.name, rc))
    say("daemon exited with %d; namespace and root removed" % d.proc.returncode)
    return result


def run(s, sim, d, requests, others, stop, call):
    result = 0
    phones = Phones(s, d)
    call_deadline = time.monotonic() + 90
    typing = sys.stdin.isatty()
    shown, helped = 0, False
    try:
        while True:
            ended = d.proc.poll() is not None and not d._reader.is_alive()
            lines = d.output()
            for line in lines[shown:]:
                print(line, flush=True)
            shown = len(lines)
            try:
                for line in requests.new():
                    print(line, flush=True)
            except (AssertionError, OSError):
                pass   # the simulator is busy or gone; the next round shows it
            for line in phones.poll(lines):
                say(line)
            for o in others:
                for line in o.poll():
                    say(line)
            if call and not stop and phones.step != "ready" and time.monotonic() > call_deadline:
                say("the proxy was not ready for the phones (step: %s)" % phones.step)
                result = 1
                stop.append(1)
            if not helped and phones.step == "ready":
                helped = True
                say("the simulator takes one JSON request per line on %s%s:" % (
                    sim.control_path, "; type one here and press Enter" if typing else ""))
                for req, what in REQUESTS:
                    print("  %-62s %s" % (req, what), flush=True)
            if call and phones.step == "ready" and not stop:
                ok = phones.call_fxs()
                say("the call to the FXS phone %s" % ("was established and ended" if ok else "FAILED"))
                ok2 = phones.call_across("9")
                say("the call across the PRI spans %s" % ("was established" if ok2 else "FAILED"))
                ok3 = phones.call_across("51")
                say("the call across the MFC-R2 pair %s" % ("was established" if ok3 else "FAILED"))
                ok4 = phones.call_conference()
                say("the three-way conference %s" % ("joined both parties" if ok4 else "FAILED"))
                result = 0 if ok and ok2 and ok3 and ok4 else 1
                stop.append(1)
            if ended:
                break
            if stop and stop[0] == 1:
                d.terminate(signal.SIGINT)
                stop[0] = 2
            if typing and select.select([sys.stdin], [], [], 0.2)[0]:
                line = sys.stdin.readline().strip()
                if line:
                    try:
                        print("  reply: %s" % sim.request_raw(line), flush=True)
                    except (AssertionError, OSError) as e:
                        print("  reply: %s" % e, flush=True)
            else:
                time.sleep(0.2)
    finally:
        phones.close()
    return result


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
