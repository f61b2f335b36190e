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
Once what it names works, the demo prints its guide: how to start two
softphones and what to dial, each number with what it crosses and who
answers. The softphones run in a namespace of their own on the board's
network (eth0's far end), where the proxy asks them for their passwords as
it asks any phone. With --call the demo does so itself (demo_calls.py): the
softphones start from the guide's lines and dial every number it printed;
then an FXS phone calls both and joins them in a three-way conference by
flash; it exits 0 when all of that was seen.

What the daemon asks again and again while idle (the SS7 links' idle frames,
the poller's module reads) is shown the first times, then counted and
summed up once a minute; at a terminal, "guide" shows the guide again.

    python3 linegw_demo.py [--call] [daemon options]
"""

USAGE = """usage: scripts/demo [--call] [daemon options]

Runs linegw on the simulated board (started first) in a network namespace and
a scratch root of its own, with phones on its FXS lines, both PRI spans back
to back, two SS7 points, every trunk family in pairs and the module ports,
shows its log and, marked "sim>", what it asks of the simulated board and of
the stand-in commands, and how to start two softphones on the board's network
(a namespace of their own). Ctrl-C (or closing the terminal) tells them to
quit, stops the boards and removes the namespaces and the root.

  --call          the guide's two softphones dial every number it prints,
                  each answered and cleared on both sides; then an FXS
                  phone joins both in a three-way conference; exits 0 when
                  all of it worked (the main board only: the module boards
                  are left out)
  -h, --help      this help
  daemon options  given to linegw (default: -d): -d debug mode (log level 7),
                  -l LEVEL log level 0-7, -w no watchdog, -p FILE PID file:
                  like every file of the daemon, inside the scratch root
                  (-p /run/x.pid writes <root>/run/x.pid) and removed with
                  it at exit

Once the board is ready it prints its guide; at a terminal, type "guide" and
Enter to see it again.
"""

import os
import select
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_board as board  # noqa: E402
import demo_calls  # noqa: E402
from linegw_harness import NamespaceUnavailable, Scratch  # noqa: E402

# What a user can ask of the simulator once the daemon runs.
REQUESTS = [
    ('{"device":"line","cmd":"phones"}', "the phones: hook, ringing, caller ID, tone, voice"),
    ('{"device":"line","cmd":"off-hook","timeslot":%d}' % min(board.PHONES),
     "take phone %s (channel %d) off hook (answers it when it rings)" % (board.PHONES[min(board.PHONES)], min(board.PHONES) + 1)),
    ('{"device":"line","cmd":"dial","timeslot":%d,"digits":"201"}' % min(board.PHONES), "dial on it (DTMF)"),
    ('{"device":"line","cmd":"flash","timeslot":%d}' % min(board.PHONES), "flash its hook (hold, three-way call)"),
    ('{"device":"line","cmd":"on-hook","timeslot":%d}' % min(board.PHONES), "hang it up"),
    ('{"cmd":"state"}', "the media processor: device, channels, conferences"),
    ('{"cmd":"log","last":20}', "the newest 20 commands it received (add \"fc\":N for one kind)"),
    ('{"cmd":"fault","kind":"status","fc":1039,"status":7}', "make a command fail (also drop, delay, late, ...)"),
    ('{"device":"fpga","cmd":"state"}', "the FPGA: registers, modules, E1 alarms"),
    ('{"device":"line","cmd":"state"}', "the line model: every wired timeslot"),
]

ADDRESS = board.ADDRESS
PHONE_ADDRESS = board.PHONE_ADDRESS
USERS = board.USERS
# The proxy's transports as /etc/repro.config sets them: (name, ss kind, port).
TRANSPORTS = [("UDP 5060", "u", 5060), ("TCP 5060", "t", 5060), ("TLS 5061", "t", 5061)]


def phone_directory(s, user, password, port):
    """A baresip configuration for user without audio devices (audio loops
    back inside the phone) that takes keys from its terminal; answers calls
    by itself."""
    d = s.path("/phones/%s" % user)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "config"), "w") as f:
        f.write("sip_listen %s:%d\n" % (PHONE_ADDRESS, port)
                + "audio_player aubridge,%s\naudio_source aubridge,%s\naudio_alert aubridge,alert%s\n" % (user, user, user)
                + "audio_srate 8000\naudio_channels 1\nrtp_ports %d-%d\n" % (port * 10, port * 10 + 50)
                + "module_path /usr/lib/baresip/modules\nmodule stdio.so\nmodule g711.so\nmodule aubridge.so\n"
                + "module_app account.so\nmodule_app menu.so\n")
    with open(os.path.join(d, "accounts"), "w") as f:
        f.write("<sip:%s@%s>;auth_pass=%s;answermode=auto;regint=600\n" % (user, ADDRESS, password))
    return d


def phone_command(ns, d):
    return ["ip", "netns", "exec", ns, "baresip", "-n", PHONE_ADDRESS, "-f", d]


class PhoneNetwork:
    """The softphones' namespace: eth0's far end moved into it with an
    address of its own on the board's network. From there the proxy meets
    them as it meets any phone: it takes a REGISTER over UDP from the
    board's own address or its loopback on trust, and a phone beside the
    daemon could send from either."""

    def __init__(self, s, address=PHONE_ADDRESS):
        self.ns = s.ns + "-phones"
        subprocess.run(["ip", "netns", "add", self.ns], check=True, capture_output=True)
        try:
            s.run("ip", "link", "set", "eth0p", "netns", self.ns)
            subprocess.run(["ip", "netns", "exec", self.ns, "sh", "-c",
                            "ip link set lo up && ip addr add %s/24 dev eth0p && ip link set eth0p up"
                            % address], check=True, capture_output=True)
        except BaseException:
            self.close()
            raise

    def close(self):
        subprocess.run(["ip", "netns", "del", self.ns], stderr=subprocess.DEVNULL)


def calls():
    """What the guide offers to dial: (number, what the call crosses, who answers)."""
    first = min(board.PHONES)
    callee = USERS[1][0]
    softphone = "softphone " + callee
    ss7 = ", ".join("%d-%d" % (c[0] + 1, c[-1] + 1) for c in board.SS7_CIRCUITS)
    out = [(board.PHONES[first], "the FXS line on channel %d (the simulator's timeslot %d): the phone rings with "
            "caller ID; take it off hook (below)" % (first + 1, first), "phone " + board.PHONES[first]),
           ("9" + callee, "the PRI spans, network side to user side (channels %d, %d)"
            % (board.PRI_NETWORK + 1, board.PRI_USER + 1), softphone),
           ("8" + callee, "the PRI spans, user side to network side", softphone),
           ("7" + callee, "the SS7 points 0-0-1 to 0-0-2 (circuits on channels %s)" % ss7, softphone),
           ("6" + callee, "the SS7 points 0-0-2 to 0-0-1", softphone)]
    for family, a, b, code in board.CAS_PAIRS:
        pair = "(channels %d, %d)" % (a + 1, b + 1)
        # A line of the guide fits a terminal 200 columns wide.
        if family == "DS":
            out.append((code, "a PPS line into a DS line %s, which calls its \"hotline\" %s and holds a call "
                        "without media to the conference factory" % (pair, callee), softphone))
        elif family in board.FIXED_DESTINATION:
            out.append((code, "the %s pair %s, a line to one place; the far end calls its "
                        "\"hotline\" %s%s" % (family, pair, callee,
                                               "; no clearing signal: hang up on both sides" if family == "МБ" else ""),
                        softphone))
        else:
            out.append((code + callee, "the %s pair %s" % (family, pair), softphone))
    out += [(board.SERVICE_CODES["dvoDNDon"], "a service code: do not disturb on", "the board (an announcement)"),
            (board.SERVICE_CODES["dvoDNDoff"], "a service code: do not disturb off", "the board (an announcement)"),
            (board.CONFERENCE, "the board's conference factory", "the board (a conference of its own)"),
            ("0" + callee, "the DEFLECTOR on channel %d, which redirects it to %s" % (board.DEFLECTOR + 1, callee),
             softphone)]
    return out


def guide(s, phones_ns, dirs):
    """What a new user can do with the running board, as printed: the
    command lines bare, so that a line copied whole pastes into a shell,
    their notes after a "#"."""
    said = lambda text: "linegw demo: " + text
    out = [said("softphones at %s on the board's network (a namespace of their own; the proxy asks their "
                "passwords): paste each line below into a terminal of its own:" % PHONE_ADDRESS)]
    for (n, p), d in zip(USERS, dirs):
        out.append("%s   # user %s, password %s, registers at %s" % (
            " ".join(phone_command(phones_ns, d)), n, p, ADDRESS))
    out += [said("they take keys: in the first, type /dial and a number below (what the call crosses -> who "
                 "answers), then Enter; b hangs up, q quits (so does Ctrl-C here); the second answers by itself")]
    out += [said("  %-32s %s -> %s" % ("sip:%s@%s" % (number, ADDRESS), what, who)) for number, what, who in calls()]
    out += [said("a channel's status through the web API (user %s, password %s), a line to paste:"
                 % (board.WEB_USER, board.WEB_PASSWORD)),
            board.curl_line(s.ns, s.path("/demo-cookies.txt"))]
    return out


def quit_softphones(ns):
    """Tells the softphones started in their namespace to quit: their
    network goes with the demo. Returns their process ids."""
    pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split()
    told = []
    for pid in pids:
        try:
            with open("/proc/%s/comm" % pid) as f:
                if f.read().strip() != "baresip":
                    continue
            os.kill(int(pid), signal.SIGTERM)
            told.append(pid)
        except (OSError, ValueError):
            pass   # gone meanwhile
    return told


class Phones:
    """The demo's SIP side: eth0's address, the demo configuration, the
    users and the softphones; the guide once what it names works."""

    def __init__(self, s, d, net):
        self.s, self.d, self.net = s, d, net
        self.dirs = [phone_directory(s, n, p, 5100 + 10 * i) for i, (n, p) in enumerate(USERS)]
        self.step = "channels"
        self.api = None
        self.settle_deadline = None
        self.next_look = 0
        self.types = board.configured("A")
        self.guide_lines = []

    def poll(self, quiet=True):
        """Advances once the daemon is ready for the next step; lines to show.
        It reads the daemon's state, not its log, which any log level may
        leave out; quiet: the board was asked nothing new for a while (the
        SS7 points exchange their first messages once their links are up),
        so that the guide is not pushed off the screen as it appears."""
        now = time.monotonic()
        if now < self.next_look:
            return []
        self.next_look = now + 1
        if self.step == "channels" and self.s.listening("t", 80):
            # Start-up has applied the configuration by then; the daemon sets
            # the address from it too.
            self.s.run("ip", "addr", "replace", ADDRESS + "/24", "dev", "eth0")
            board.wire(self.s)
            self.api = board.WebApi(self.s.ns, self.s.path("/demo-cookies"))
            result = self.api.set_channels(board.channels())
            refused = sorted(k for k, v in result.items() if v != "OK")
            self.step = "settling"
            self.settle_deadline = now + 90
            return ["eth0 <- %s/24 (the board's address)" % ADDRESS,
                    "line model <- wiring %s" % board.WIRING,
                    "web API <- %d channels of the demo configuration%s" % (
                        len(result), "; refused: %s" % ", ".join(refused) if refused else "")]
        if self.step == "settling":
            waiting = self.waiting()
            if (waiting or not quiet) and now < self.settle_deadline:
                return []
            self.step = "ready"
            listening = [name for name, proto, port in TRANSPORTS if self.s.listening(proto, port)]
            out = ["the proxy serves SIP users %s at %s: %s" % (
                ", ".join("%s (password %s)" % u for u in USERS), ADDRESS, ", ".join(listening) or "nothing listens")]
            if waiting:
                out.append("not up after 90 s: %s" % ", ".join(sorted(waiting)))
            self.guide_lines = guide(self.s, self.net.ns, self.dirs)
            return out
        return []

    def waiting(self):
        """What the guide names that does not work yet: the proxy's
        transports and domain, spans, links, points and every channel in
        its idle state."""
        out = {name: "not listening" for name, proto, port in TRANSPORTS if not self.s.listening(proto, port)}
        if not self.proxy_serves_domain():
            out["the proxy's domain %s" % ADDRESS] = "not served yet"
        out.update(self.api.not_idle(self.types))
        return out

    def proxy_serves_domain(self):
        """Whether the proxy answers for the board's address, which it takes
        on once it sees the address."""
        sock = self.s.ns_socket(socket.AF_INET, socket.SOCK_DGRAM)
        with sock:
            sock.settimeout(2)
            sock.bind((ADDRESS, 0))
            port = sock.getsockname()[1]
            sock.sendto(("OPTIONS sip:%s SIP/2.0\r\nVia: SIP/2.0/UDP %s:%d;branch=z9hG4bKdemo%d\r\n"
                         "Max-Forwards: 70\r\nFrom: <sip:demo@%s>;tag=demo\r\nTo: <sip:%s>\r\n"
                         "Call-ID: demo-%d@%s\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"
                         % (ADDRESS, ADDRESS, port, port, ADDRESS, ADDRESS, port, ADDRESS)).encode(), (ADDRESS, 5060))
            try:
                return sock.recv(4096).startswith(b"SIP/2.0 200 ")
            except OSError:
                return False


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
    since the last call, as readable lines. A command the board was given
    alike in two earlier rounds within REPEAT_S (the poller's module read
    every second) is a repeat, and so is an HDLC frame sent alike in one
    (an SS7 link's idle frame sixty times a second; a frame that carries a
    call differs from the last by its sequence numbers): counted, and the
    counts shown once every SUMMARY_S, so that what a call makes stays
    readable and the guide stays on screen."""

    REPEAT_S = 35
    SUMMARY_S = 60

    def __init__(self, scratch, sim):
        self.s, self.sim = scratch, sim
        self.msp = self.fpga_seq = self.loads = self.stubs = self.watchdog = self.clock = self.kicks = 0
        self.rounds = {}    # command: when the last two rounds that had it came
        self.repeats = {}   # line: how many were not shown since the last summary
        self.summed_up = self.last_shown = time.monotonic()

    @staticmethod
    def _lines(path, start):
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [l.rstrip("\n") for l in f][start:]

    def _fresh(self, items, now):
        """[(line, command)] -> those whose command is not a repeat; the
        others counted by line."""
        repeat = {}
        for line, command in items:
            if command not in repeat:
                recent = [t for t in self.rounds.get(command, ()) if now - t < self.REPEAT_S]
                repeat[command] = len(recent) >= (1 if " SYNC" in line else 2)
                self.rounds[command] = (recent + [now])[-2:]
        for line, command in items:
            if repeat[command]:
                self.repeats[line] = self.repeats.get(line, 0) + 1
        return [(line, command) for line, command in items if not repeat[command]]

    def _summary(self, now):
        if now - self.summed_up < self.SUMMARY_S:
            return []
        out = []
        if self.repeats:
            # A line: each device's count and its most frequent.
            by_device = {}
            for line, n in sorted(self.repeats.items(), key=lambda r: -r[1]):
                device, what = line.split(" <- ", 1)
                by_device.setdefault(device, []).append((what, n))
            out.append("repeats not shown in the last %d s: %s" % (now - self.summed_up, ", ".join(
                "%s x%d (%s x%d%s)" % (device, sum(n for _, n in r), r[0][0], r[0][1],
                                       ", %d others" % (len(r) - 1) if len(r) > 1 else "")
                for device, r in by_device.items())))
        self.summed_up = now
        self.repeats = {}
        self.rounds = {c: t for c, t in self.rounds.items() if now - t[-1] < self.REPEAT_S}
        return out

    def new(self):
        out = []
        now = time.monotonic()
        log = self.sim.request(cmd="log", **{"from": self.msp})["log"]
        self.msp += len(log)
        # A command without its transaction index, which differs each time.
        commands = []
        for e in log:
            where = "" if e["channel"] == 0xFFFF else " on channel %d" % e["channel"]
            commands.append(("media processor <- %s%s" % (e["name"], where), (e["channel"], e["hex"][:2] + e["hex"][4:])))
        for line, n in grouped(line for line, _ in self._fresh(commands, now)):
            out.append(line + (" x%d" % n if n > 1 else ""))
        loads = self.sim.fpga(cmd="loads")["loads"][self.loads:]
        self.loads += len(loads)
        for l in loads:
            out.append("FPGA <- bit stream, %d bytes in %d writes" % (l["bytes"], len(l["writes"])))
        writes = self.sim.fpga(cmd="log", after=self.fpga_seq)["log"]
        if writes:
            self.fpga_seq = writes[-1]["seq"]
        writes = [w for _, w in self._fresh([("FPGA <- register 0x%03x = %s" % (w["reg"], w["hex"]), (w["reg"], w["hex"]))
                                             for w in writes], now)]
        # Runs of one value into neighbouring registers, or into one register, in a line each.
        runs = []
        for reg, value in writes:
            r = runs[-1] if runs else None
            if r and value == r["hex"] and reg == r["last"] + 1 and r["n"] == 1 + r["last"] - r["reg"]:
                r["last"] = reg
                r["n"] += 1
            elif r and value == r["hex"] and reg == r["last"] == r["reg"]:
                r["n"] += 1
            else:
                runs.append({"reg": reg, "last": reg, "hex": value, "n": 1})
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
        if out:
            self.last_shown = now
        out += self._summary(now)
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


def terminal_gone():
    """What is still said goes nowhere, rather than fail on a closed terminal."""
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, sys.stdout.fileno())
    os.dup2(null, sys.stderr.fileno())
    os.close(null)


def pid_file_option(args):
    """The file of the daemon's last -p, read as its getopt reads it; None
    without one."""
    out, i = None, 0
    while i < len(args):
        a = args[i]
        if a == "--":
            break
        if a.startswith("-") and len(a) > 1:
            for j, letter in enumerate(a[1:], 2):
                if letter in "lp":
                    value = a[j:] or (args[i + 1] if i + 1 < len(args) else None)
                    i += 0 if a[j:] else 1
                    if letter == "p":
                        out = value
                    break
        i += 1
    return out or None


def main(args):
    if "-h" in args or "--help" in args:
        print(USAGE, end="")
        return 0
    call = "--call" in args
    args = [a for a in args if a != "--call"] or ["-d"]
    result = 0
    try:
        scratch = Scratch()
    except NamespaceUnavailable as e:
        say("cannot make its network namespace (%s): run it as root" % e)
        return 1
    with scratch as s:
        board.prepare(s, "A")
        s.make_tls_certificate()
        say("namespace %s, root %s" % (s.ns, s.root))
        say("linegw %s (Ctrl-C stops it)" % " ".join(args))
        pid_file = pid_file_option(args)
        if pid_file:
            # The daemon's files are the root's: its folder has to be there.
            where = os.path.join(s.root, pid_file.lstrip("/"))
            os.makedirs(os.path.dirname(where), exist_ok=True)
            say("PID file %s: -p names a file inside the root, removed with it at exit" % where)
        # Ctrl-C reaches the daemon from the terminal too; we pass it on in
        # case it runs without one. A closed terminal or a TERM stop all of
        # it as well, where they would leave the boards running.
        stop = []
        signal.signal(signal.SIGINT, lambda *_: stop.append(1))
        signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
        signal.signal(signal.SIGHUP, lambda *_: (terminal_gone(), stop.append(1)))
        # The simulated board first: a silent media processor makes start-up slow.
        sim = s.start_sim()
        board.modules(sim, "A")
        say("simulator on %s (control %s); its requests are shown as \"sim>\"" % (sim.msp_path, sim.control_path))
        requests = Requests(s, sim)
        net = PhoneNetwork(s)
        others = []
        try:
            say("softphones' namespace %s: %s/24 on eth0's far end" % (net.ns, PHONE_ADDRESS))
            d = s.start(*args)
            # The calls need the main board only.
            others = [] if call else [ModuleBoard(name) for name in ("B", "C")]
            result = run(s, sim, d, requests, others, stop, call, net)
        finally:
            for o in others:
                rc = o.close()
                say("board %s exited with %s" % (o.name, rc))
            net.close()
    say("daemon exited with %d; namespaces and root removed" % d.proc.returncode)
    return result


def conference(s, phones):
    """The first FXS phone calls both softphones and joins them in a
    three-way call by flash and "3": the line brings both into a
    conference of the board's own conference factory. True when the media
    processor mixes the three."""
    ts = min(board.PHONES)
    dial_tone = lambda ph: (ph["tone"] or {}).get("freq1") == 425 and (ph["tone"] or {}).get("off_ms") == 0

    def phone_until(what, condition, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            phone = s.sim.line(cmd="phones")["phones"][str(ts)]
            if condition(phone):
                return True
            if time.monotonic() > deadline:
                say("phone %s: no %s: %s" % (board.PHONES[ts], what, phone))
                return False
            time.sleep(0.1)

    def call(phone):
        if not phone_until("dial tone", dial_tone):
            return False
        phone.set_mark()
        s.sim.line(cmd="dial", timeslot=ts, digits=phone.user)
        established = phone.wait("Call established", 30)
        say("phone %s dialled %s: %s" % (board.PHONES[ts], phone.user, "answered" if established else "no answer"))
        return established

    s.sim.line(cmd="off-hook", timeslot=ts)
    members = 0
    if call(phones[0]):
        s.sim.line(cmd="flash", timeslot=ts)   # holds the first call
        if call(phones[1]):
            s.sim.line(cmd="flash", timeslot=ts)   # holds the second: a command follows
            time.sleep(0.5)
            s.sim.line(cmd="dial", timeslot=ts, digits="3")
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                conferences = s.sim.request(cmd="state")["state"]["conferences"]
                members = max((len(m) for m in conferences.values()), default=0)
                if members >= 3:
                    break
                time.sleep(0.2)
            say("phone %s flashed and pressed 3: %d parties in the board's conference" % (board.PHONES[ts], members))
    for p in phones:
        p.set_mark()
    # The other two stay in the conference; once one of them hangs up too,
    # the board ends it.
    s.sim.line(cmd="on-hook", timeslot=ts)
    phones[0].type("b")
    ended = all(p.wait("terminated", 20) for p in phones)
    say("phone %s and softphone %s hung up: %s" % (board.PHONES[ts], phones[0].user,
                                                   "both softphones' calls ended" if ended else "a call stayed"))
    return members >= 3 and ended


def call_everything(s, guide_lines, stop):
    """--call: every number of the guide, then the three-way conference,
    until a Ctrl-C; True when all of it worked."""
    calls = demo_calls.GuideCalls(s, guide_lines, say, lambda: bool(stop))
    try:
        results = calls.run()
        failed = [uri for uri, _, _, note in results if note.startswith("FAILED")]
        say("%d of %d numbers of the guide reached their callee and cleared%s" % (
            len(results) - len(failed), len(results), "; failed: " + ", ".join(failed) if failed else ""))
        joined = len(calls.phones) == 2 and not stop and conference(s, calls.phones)
        say("the three-way conference %s" % ("joined both parties" if joined else "FAILED"))
        return bool(results) and not failed and joined
    finally:
        calls.close()


def requests_guide(sim, typing):
    """The guide's part on the simulator's requests, and how to see the
    guide again."""
    ts = min(board.PHONES)
    out = ["linegw demo: the simulator takes a JSON request a line on %s (timeslot %d is the guide's channel %d)%s:"
           % (sim.control_path, ts, ts + 1, "; type one here and press Enter" if typing else "")]
    out += ["  %-62s %s" % (req, what) for req, what in REQUESTS]
    if typing:
        out.append("linegw demo: type guide and press Enter to see this guide again")
    return out


def run(s, sim, d, requests, others, stop, call, net):
    result = 0
    phones = Phones(s, d, net)
    call_deadline = time.monotonic() + 150
    typing = sys.stdin.isatty()
    shown = 0
    guide_lines = None
    guide_due = False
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
        if not stop and guide_lines is None:
            try:
                for line in phones.poll(quiet=time.monotonic() - requests.last_shown > 3):
                    say(line)
            except (AssertionError, OSError) as e:
                say("the web API or the proxy did not answer (%s); trying again" % e)
            if phones.step == "ready":
                # Printed in the next round, after what the daemon logged of the last look.
                guide_lines = phones.guide_lines + requests_guide(sim, typing)
                guide_due = True
        elif guide_due:
            print("\n".join(guide_lines), flush=True)
            guide_due = False
        for o in others:
            for line in o.poll():
                say(line)
        if call and not stop and guide_lines is None and time.monotonic() > call_deadline:
            say("the board was not ready for the phones (step: %s)" % phones.step)
            result = 1
            stop.append(1)
        if call and guide_lines is not None and not guide_due and not stop:
            result = 0 if call_everything(s, guide_lines, stop) else 1
            stop.append(1)
        if ended:
            if guide_lines is None and not stop:
                say("the daemon ended before the board was ready; its lines above say why")
                result = 1
            break
        if stop and stop[0] == 1:
            for pid in quit_softphones(net.ns):
                say("softphone %s told to quit" % pid)
            d.terminate(signal.SIGINT)
            stop[0] = 2
        if typing and select.select([sys.stdin], [], [], 0.2)[0]:
            line = sys.stdin.readline().strip()
            if line == "guide" and guide_lines:
                print("\n".join(guide_lines), flush=True)
            elif line:
                try:
                    print("  reply: %s" % sim.request_raw(line), flush=True)
                except (AssertionError, OSError) as e:
                    print("  reply: %s" % e, flush=True)
        else:
            time.sleep(0.2)
    return result


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
