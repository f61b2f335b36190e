"""The demo as a user runs it at a terminal: it shows the daemon's log and
what the daemon asks of the simulated board, tells what the simulator takes
and what the proxy listens on (TLS answers), what to call and how to read a
channel's status; each command line of its guide, pasted into a shell, works
(the softphones register with the passwords it gives, another is refused;
the status line prints a channel's status); the guide comes again when
asked and is still on the screen a minute later; every channel of the demo
configuration answers its state, nothing in the boards' logs is an error of
their own, and a Ctrl-C tells the softphones to quit, stops the daemons
cleanly and leaves no namespace or root behind. Without root, scripts/demo
says so in one line before building. Scripted, at log level 0, the guide's
softphones dial every number the guide prints, each answered and cleared on
both sides, and an FXS phone joins both in a three-way conference by
flash."""

import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import demo_board as board  # noqa: E402
import demo_calls  # noqa: E402

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "linegw_demo.py")
# The demo runs as a user runs it: without the test harness's hang alarm,
# which is set for the test itself.
ENV = {k: v for k, v in os.environ.items() if k != "LINEGW_TEST_HUNG_S"}
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo")



def problems(lines):
    """The daemons' own error and warning lines; the ISDN and SS7 libraries'
    complaints when their peer goes at shutdown are theirs. The sync client
    may try the proxy once before it listens (it starts first) and gets in
    on its next try. On a loaded machine the simulated media processor may
    answer a command too late: the time-out and the failure it makes are the
    machine's."""
    out = []
    for i, l in enumerate(lines):
        if not re.match(r"^(linegw demo: board [BC]: )?linegw\[\d+\]: ", l) or \
                l.endswith("cannot connect to repro: Connection refused") or \
                "DEV_PassThru(): timeout in transaction" in l or \
                (l.endswith("failed (result=-1)") and
                 any("DEV_PassThru(): timeout in transaction" in b for b in lines[max(0, i - 4):i])):
            continue
        low = l.lower()
        if any(w in low for w in ("error", "cannot", "unknown", "failed", "warning")):
            out.append(l)
    return out


# A TLS client in the demo's namespace: sends an OPTIONS to the proxy's TLS
# port and prints the status line of the answer.
TLS_CLIENT = r"""
import socket, ssl, sys
host = sys.argv[1]
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
with context.wrap_socket(socket.create_connection((host, 5061), timeout=10)) as tls:
    tls.sendall(("OPTIONS sip:%s SIP/2.0\r\nVia: SIP/2.0/TLS 10.0.0.9:5099;branch=z9hG4bKdemo1\r\n"
                 "Max-Forwards: 70\r\nFrom: <sip:probe@10.0.0.9>;tag=p1\r\nTo: <sip:%s>\r\n"
                 "Call-ID: tls-probe\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n" % (host, host)).encode())
    print(tls.recv(4096).decode(errors="replace").split("\r\n")[0])
"""


class Terminal:
    """Terminals as a user has them: windows of a tmux server of the test's
    own, 200 columns by 50 rows, each running a shell; text is typed, or
    pasted as a terminal pastes it, and the screen read back."""

    COLUMNS, ROWS = 200, 50

    def __init__(self, directory):
        self.command = ["tmux", "-f", "/dev/null", "-S", os.path.join(directory, "tmux.sock")]
        # What is typed stays out of the history of the user running the test.
        self.env = dict(ENV, HISTFILE="")
        self.started = False

    def tmux(self, *args):
        return subprocess.run(self.command + list(args), env=self.env, check=True, capture_output=True, text=True,
                              timeout=30).stdout

    def open(self, log=None):
        """A new window running a shell, all it shows appended to log."""
        if self.started:
            where = ["new-window", "-t", "demo"]
        else:
            where = ["new-session", "-d", "-s", "demo", "-x", str(self.COLUMNS), "-y", str(self.ROWS)]
        self.started = True
        pane = self.tmux(*where, "-P", "-F", "#{pane_id}", "bash --norc --noprofile").strip()
        if log:
            open(log, "w").close()
            self.tmux("pipe-pane", "-t", pane, "cat >> " + shlex.quote(log))
        return pane

    def type(self, pane, text):
        self.tmux("send-keys", "-t", pane, "-l", text)
        self.tmux("send-keys", "-t", pane, "Enter")

    def keys(self, pane, *keys):
        self.tmux("send-keys", "-t", pane, *keys)

    def paste(self, pane, text):
        """Pasted (bracketed, as the shell asks), then Enter."""
        self.tmux("set-buffer", "--", text)
        self.tmux("paste-buffer", "-p", "-d", "-t", pane)
        self.tmux("send-keys", "-t", pane, "Enter")

    def screen(self, pane):
        """The lines on the screen, those the terminal wrapped joined."""
        return [l.rstrip() for l in self.tmux("capture-pane", "-p", "-J", "-t", pane).split("\n")]

    def text(self, pane):
        """All the window showed, its history too."""
        return self.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", pane)

    def wait_text(self, pane, what, timeout):
        deadline = time.monotonic() + timeout
        while what not in self.text(pane):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.2)
        return True

    def close(self, demo, log):
        """A Ctrl-C lets the demo remove its boards if it still runs; then
        the windows go."""
        if not self.started:
            return
        try:
            def ended():
                with open(log, errors="replace") as f:
                    return "\ndemo exited with" in f.read()
            if not ended():
                self.keys(demo, "C-c")
                deadline = time.monotonic() + 90
                while not ended() and time.monotonic() < deadline:
                    time.sleep(0.5)
        finally:
            self.tmux("kill-server")


class DemoTest(unittest.TestCase):
    @staticmethod
    def stop(p):
        """After a failure: a Ctrl-C lets the demo remove its boards (their
        simulators run in sessions of their own); then whatever is left."""
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGINT)
            try:
                if p.stdout.closed:
                    p.wait(90)
                else:
                    p.communicate(timeout=90)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()

    def test_help_and_a_user_without_root_are_answered_before_building(self):
        # at once: nothing is installed or built for it
        r = subprocess.run([SCRIPT, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(r.stdout.startswith("usage: scripts/demo [--call] [daemon options]"), r.stdout)
        self.assertIn("--call", r.stdout)
        self.assertNotIn("install-deps", r.stdout + r.stderr)
        # Without root, one line says what to do: from a copy of the script
        # alone, where anything it ran before would fail otherwise.
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        os.chmod(work, 0o755)
        os.mkdir(os.path.join(work, "scripts"))
        shutil.copy(SCRIPT, os.path.join(work, "scripts"))
        user = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] if os.geteuid() == 0 else []
        r = subprocess.run(user + [os.path.join(work, "scripts", "demo"), "-l", "4"], capture_output=True, text=True,
                           timeout=30)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", "scripts/demo: needs root (it makes network "
                                                              "namespaces): run it as root, e.g. sudo scripts/demo -l 4\n"))

    def test_runs_and_stops_cleanly(self):
        # As a user at a terminal runs it: the demo in a window of a
        # terminal 200 columns by 50 rows, its lines pasted into windows of
        # their own, the guide asked for again, Ctrl-C typed.
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root")
        for program in ("tmux", "baresip"):
            if not shutil.which(program):
                self.skipTest(program + " is not installed")
        work = tempfile.mkdtemp(prefix="linegw-demo-test-")
        self.addCleanup(shutil.rmtree, work, True)
        log = os.path.join(work, "demo.log")
        term = Terminal(work)
        demo = term.open(log)
        self.addCleanup(term.close, demo, log)
        # A PID file in a folder the scratch root does not have.
        pid_file = "/var/tmp/linegw-demo-test-%d.pid" % os.getpid()
        term.type(demo, "%s %s -d -p %s; echo demo exited with $?" % (sys.executable, DEMO, pid_file))

        def output():
            # Without the terminal's echo of a Ctrl-C before the line after it.
            with open(log, errors="replace") as f:
                return [re.sub(r"^\^C", "", l.rstrip("\r")) for l in f.read().split("\n")]

        def wait(what, condition, timeout):
            # One reading for both questions: the demo may end between two.
            deadline = time.monotonic() + timeout
            while True:
                lines = output()
                if condition(lines):
                    return lines
                if time.monotonic() > deadline or any(l.startswith("demo exited with") for l in lines):
                    self.fail("%s:\n%s" % (what, "\n".join(lines[-60:])))
                time.sleep(0.5)

        # Up, the guide shown, and the FPGA loaded and written, which the
        # poller may do only after the guide.
        shown = ("type guide and press Enter", "sim> FPGA <- bit stream", "sim> FPGA <- register",
                 "linegw demo: the proxy serves SIP users", "board B (namespace", "board C (namespace")
        lines = wait("the guide", lambda ls: all(any(s in l for l in ls) for s in shown), 120)
        text = "\n".join(lines)
        first = next(i for i, l in enumerate(lines) if l.startswith("linegw demo: softphones at "))
        last = next(i for i, l in enumerate(lines) if l.endswith("type guide and press Enter to see this guide again"))
        guide = lines[first:last + 1]
        serves = [l for l in lines if "the proxy serves SIP users" in l]
        ns = re.search(r"namespace (\S+), root (\S+)", text)
        # What the demo says listens, listens: TLS too, with its throw-away certificate.
        self.assertTrue(serves and ns, text)
        root = ns.group(2)
        self.assertIn("linegw demo: PID file %s%s: -p names a file inside the root, removed with it at exit"
                      % (root, pid_file), lines)
        with open(root + pid_file) as f:
            self.assertEqual("linegw[%s]:" % f.read().strip(), re.search(r"^linegw\[\d+\]:", text, re.M).group(0))
        self.assertFalse(os.path.exists(pid_file))
        self.assertTrue(serves[0].endswith(": UDP 5060, TCP 5060, TLS 5061"), serves[0])
        tls = subprocess.run(["ip", "netns", "exec", ns.group(1), sys.executable, "-c", TLS_CLIENT, "10.0.0.1"],
                             capture_output=True, text=True, timeout=30)
        self.assertRegex(tls.stdout, r"^SIP/2\.0 [1-6]\d\d ", tls.stdout + tls.stderr)

        # The guide's command lines: two softphones and a channel's status.
        # As root nothing needs sudo.
        phones = demo_calls.guide_phones(guide)
        self.assertEqual([user for _, user in phones], ["201", "202"], text)
        self.assertIn("sip:9202@10.0.0.1", [uri for uri, _, _ in demo_calls.guide_calls(guide)])
        self.assertNotIn("sudo", text)
        commands = [l for l in guide if not l.startswith(("linegw demo: ", " "))]
        self.assertEqual(len(commands), 3, "\n".join(guide))
        curl = [c for c in commands if " curl " in c]
        self.assertEqual(len(curl), 1, commands)
        self.assertEqual(re.findall(r" -[cb] (\S+) ", curl[0]), [root + "/demo-cookies.txt"] * 2)

        # The proxy asks the softphones for their passwords: the guide's
        # first with another one in its account is refused.
        command, user = phones[0]   # it listens where the guide's first does: before it
        directory = re.search(r" -f (\S+)", command).group(1)
        shutil.copytree(directory, root + "/wrong-password")
        with open(directory + "/accounts") as f:
            account = re.sub(r"auth_pass=([^;]*)", r"auth_pass=not-\1", f.read())
        with open(root + "/wrong-password/accounts", "w") as f:
            f.write(account)
        impostor = demo_calls.Softphone(command.replace(directory, root + "/wrong-password"), user,
                                        root + "/wrong-password.log")
        self.addCleanup(impostor.quit)
        self.assertTrue(impostor.wait("reg: sip:%s@%s: 4" % (user, board.ADDRESS), 20), impostor.text())
        self.assertNotIn("200 OK", impostor.text())
        impostor.quit()

        # Each command line pasted whole into a shell works: each softphone
        # registers with the password its note gives, the status line
        # prints a channel's status.
        pasted = {}
        for command in commands:
            pasted[command] = term.open()
            term.paste(pasted[command], command)
        for line, pane in pasted.items():
            phone = demo_calls.guide_phones([line])
            if phone:
                registered = "%s@%s: {0/UDP/v4} 200 OK" % (phone[0][1], board.ADDRESS)
                self.assertTrue(term.wait_text(pane, registered, 20), term.text(pane))
        window = pasted[curl[0]]
        self.assertTrue(term.wait_text(window, '{"cmd":"snmpget","result"', 30), term.text(window))
        screen = term.text(window)
        answer = json.JSONDecoder().raw_decode(screen[screen.index('{"cmd":"snmpget","result"'):])[0]
        status = answer["result"][".10.226.3.0"]
        self.assertEqual(json.loads(status["value"])["state"], "Idle", status)

        # Every channel of the demo configuration answers its state; a
        # span's B-channels and the SS7 points' circuits too.
        boards = {"A": ns.group(1)}
        boards.update(re.findall(r"board ([BC]) \(namespace (\S+)\)", text))
        for name, namespace in sorted(boards.items()):
            types = board.configured(name)
            if name == "A":
                for first_ts in (1, 33):
                    types.update({ts: "B-channel" for ts in range(first_ts, first_ts + 31) if ts not in types})
            api = board.WebApi(namespace, os.path.join(work, "cookies"))
            deadline = time.monotonic() + 30
            while True:
                statuses = api.statuses(sorted(types))
                wrong = {ts + 1: (types[ts], statuses[ts]) for ts in types
                         if statuses[ts].get("state") != board.IDLE.get(types[ts], "Idle")}
                if not wrong or time.monotonic() > deadline:
                    break
                time.sleep(1)
            self.assertEqual(wrong, {}, "board %s: channel: (type, status)" % name)

        # The newest of the media processor's commands, as the guide asks for them.
        request = next(l.split()[0] for l in guide if l.startswith('  {"cmd":"log"'))
        term.type(demo, request)
        lines = wait("the log's reply", lambda ls: any(l.startswith("  reply: ") for l in ls), 10)
        reply = json.loads(next(l for l in lines if l.startswith("  reply: "))[len("  reply: "):])
        self.assertEqual(len(reply["log"]), 20, reply)

        # The guide on request, and still on the screen a minute later: what
        # the board is asked again and again while idle is summed up, not
        # shown each time.
        term.type(demo, "guide")
        wait("the guide again", lambda ls: sum(l == guide[-1] for l in ls) == 2, 10)
        for moment in ("at once", "60 s later"):
            if moment != "at once":
                time.sleep(60)
            screen = term.screen(demo)
            self.assertEqual([l for l in guide if l not in screen], [],
                             "the guide on the screen %s:\n%s" % (moment, "\n".join(screen)))

        # A Ctrl-C tells the softphones to quit and stops the boards.
        term.keys(demo, "C-c")
        lines = wait("the end", lambda ls: any(l.startswith("demo exited with") for l in ls), 90)
        out = "\n".join(lines)
        self.assertIn("demo exited with 0", lines)
        told = [int(m.group(1)) for m in map(re.compile(r"^linegw demo: softphone (\d+) told to quit$").match, lines)
                if m]
        self.assertEqual(len(told), 2, out)
        deadline = time.monotonic() + 10
        while any(os.path.exists("/proc/%d" % pid) for pid in told) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertFalse([pid for pid in told if os.path.exists("/proc/%d" % pid)])

        sim = [l.split("sim> ", 1)[1] for l in lines if "  sim> " in l]
        msp = [r for r in sim if r.startswith("media processor")]
        self.assertEqual(msp[0], "media processor <- SPU_FEATURES_CONTROL", out)
        for request in ["media processor <- DEVICE_STATUS", "watchdog <- open", "watchdog <- magic close"]:
            self.assertIn(request, sim, out)
        # Runs of one command are a line each, or a few when they span the
        # demo's polls: start-up's 255, then those of the configured channels.
        creates = [re.fullmatch(r"media processor <- SUPVSR_CREATE_CHANNEL( x(\d+))?", r) for r in sim]
        self.assertGreater(sum(int(m.group(2) or 1) for m in creates if m), 255, out)
        self.assertTrue(any(r.startswith("FPGA <- bit stream, 600 bytes") for r in sim), out)
        self.assertTrue(any(r.startswith("FPGA <- register") for r in sim), out)
        # The guide after start-up, then a clean shutdown: the daemon ends before the simulator.
        self.assertLess(out.index("Channels available"), out.index("linegw demo: softphones at "))
        self.assertRegex(out, r"got signal 2\n(.*\n)*.*shutting down\.\.\.")
        # The shutdown's commands still reached the simulator.
        self.assertIn("sim> media processor <- ", out[out.index("shutting down..."):])
        self.assertNotIn("Traceback", out)
        self.assertNotIn("cannot open /dev/mtdblock0", out)  # the simulated board has its flash
        self.assertEqual(problems(lines), [], "\n".join(
            "\n".join(lines[max(0, i - 8):i + 1]) for i, l in enumerate(lines) if l in problems([l])))
        for name in "BC":
            self.assertIn("linegw demo: board %s exited with 0" % name, lines)
        said = [l for l in lines if l.startswith("linegw demo: ")]
        self.assertEqual(said[-1], "linegw demo: daemon exited with 0; namespaces and root removed")
        self.assertFalse(os.path.exists(root))
        self.assertNotIn(ns.group(1), subprocess.run(["ip", "netns", "list"], capture_output=True,
                                                     text=True).stdout)

    def test_softphones_dial_every_number_of_the_guide(self):
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root")
        if not shutil.which("baresip"):
            self.skipTest("baresip is not installed")
        # At log level 0: the guide comes from what the board does, not from its log.
        p = subprocess.Popen([sys.executable, DEMO, "--call", "-l", "0"], stdin=subprocess.DEVNULL, env=ENV,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.addCleanup(self.stop, p)
        out = p.communicate(timeout=560)[0]
        said = [l.split("linegw demo: ", 1)[1] for l in out.splitlines() if l.startswith("linegw demo: ")]
        # Every number the guide prints was dialled and reached who the
        # guide says, the caller and the callee hanging up by turns.
        calls = demo_calls.guide_calls(out.splitlines())
        self.assertGreaterEqual(len(calls), 19, out[-6000:])
        self.assertEqual(len(calls), sum(l.startswith("  sip:") for l in said), "a guide line the test cannot read")
        failed = []
        for uri, (kind, who), _ in calls:
            answered = "the board" if kind == "board" else "%s %s" % (kind, who)
            if not any(re.fullmatch(r"%s: answered by %s in [\d.]+ s, cleared by (the caller|the callee|both) "
                                    r"on both sides" % (re.escape(uri), answered), l) for l in said):
                failed += [l for l in said if l.startswith(uri + ":")] or [uri + ": not dialled"]
        self.assertEqual(failed, [])
        self.assertIn("phone 101 flashed and pressed 3: 3 parties in the board's conference", said)
        self.assertIn("phone 101 and softphone 201 hung up: both softphones' calls ended", said)
        self.assertEqual(p.returncode, 0, out[-6000:])


if __name__ == "__main__":
    unittest.main()
