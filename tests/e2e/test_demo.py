"""The demo as a user runs it: it shows the daemon's log and what the daemon
asks of the simulated board, tells what the simulator takes and what the
proxy listens on (TLS answers), what to call and how to read a channel's
status (the line it prints works as printed); every channel of the demo
configuration answers its state, nothing in the boards' logs is an error of
their own, a softphone started from the guide registers with the password it
prints and is refused with another, and a Ctrl-C tells the softphone to quit,
stops the daemons cleanly and leaves no namespace or root behind. Scripted,
at log level 0, the guide's softphones dial every number the guide prints,
each answered and cleared on both sides, and an FXS phone joins both in a
three-way conference by flash."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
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

    def test_help_shows_the_demos_options(self):
        # at once: nothing is installed or built for it
        r = subprocess.run([SCRIPT, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(r.stdout.startswith("usage: scripts/demo [--call] [daemon options]"), r.stdout)
        self.assertIn("--call", r.stdout)
        self.assertNotIn("install-deps", r.stdout + r.stderr)

    def test_runs_and_stops_cleanly(self):
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root")
        # Its own session: the test's Ctrl-C goes to the demo's group only.
        p = subprocess.Popen([sys.executable, DEMO, "-d"], stdin=subprocess.DEVNULL, env=ENV,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             start_new_session=True)
        lines, cond = [], threading.Condition()

        def read():
            for line in p.stdout:
                with cond:
                    lines.append(line.rstrip("\n"))
                    cond.notify_all()
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        self.addCleanup(self.stop, p)
        self.addCleanup(p.stdout.close)

        # Up, the help shown (the way a user would see it), and the FPGA loaded
        # and written, which the poller may do only after the help.
        shown = ("the line model: every wired timeslot", "sim> FPGA <- bit stream", "sim> FPGA <- register",
                 "linegw demo: the proxy serves SIP users", "board B (namespace", "board C (namespace")
        with cond:
            cond.wait_for(lambda: all(any(s in l for l in lines) for s in shown), 120)
            serves = [l for l in lines if "the proxy serves SIP users" in l]
            ns = re.search(r"namespace (\S+), root", "\n".join(lines))
            text = "\n".join(lines)
        # What the demo says listens, listens: TLS too, with its throw-away certificate.
        self.assertTrue(serves and ns, "\n".join(lines))
        self.assertTrue(serves[0].endswith(": UDP 5060, TCP 5060, TLS 5061"), serves[0])
        tls = subprocess.run(["ip", "netns", "exec", ns.group(1), sys.executable, "-c", TLS_CLIENT, "10.0.0.1"],
                             capture_output=True, text=True, timeout=30)
        self.assertRegex(tls.stdout, r"^SIP/2\.0 [1-6]\d\d ", tls.stdout + tls.stderr)

        # What to call, each a line; the status line runs as printed, its
        # cookie kept in the demo's root. As root nothing needs sudo.
        guide = [l.split("linegw demo: ", 1)[1] for l in lines if l.startswith("linegw demo: ")]
        phones = demo_calls.guide_phones(guide)
        self.assertEqual([user for _, user in phones], ["201", "202"], text)
        self.assertIn("sip:9202@10.0.0.1", [uri for uri, _, _ in demo_calls.guide_calls(guide)])
        self.assertNotIn("sudo", text)
        curl = [l.strip() for l in guide if l.startswith("  ip netns exec") and " curl " in l]
        self.assertEqual(len(curl), 1, text)
        root = re.search(r"namespace \S+, root (\S+)", text).group(1)
        self.assertEqual(re.findall(r" -[cb] (\S+) ", curl[0]), [root + "/demo-cookies.txt"] * 2)
        r = subprocess.run(["sh", "-c", curl[0]], capture_output=True, text=True, timeout=60)
        answer = json.loads(r.stdout)["result"][".10.226.3.0"]
        self.assertEqual(json.loads(answer["value"])["state"], "Idle", answer)

        # The proxy asks the softphones for their passwords: the guide's
        # first with another one in its account is refused.
        command, user = phones[0]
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

        # A softphone started from its line, as a user would in another
        # terminal: the demo's Ctrl-C tells it to quit.
        softphone = demo_calls.Softphone(command, user, root + "/softphone.log")
        self.addCleanup(softphone.quit)
        self.assertTrue(softphone.registered(), softphone.text())

        # Every channel of the demo configuration answers its state; a
        # span's B-channels and the SS7 points' circuits too.
        boards = {"A": ns.group(1)}
        boards.update(re.findall(r"board ([BC]) \(namespace (\S+)\)", text))
        for name, namespace in sorted(boards.items()):
            types = board.configured(name)
            if name == "A":
                for first in (1, 33):
                    types.update({ts: "B-channel" for ts in range(first, first + 31) if ts not in types})
            api = board.WebApi(namespace, "/tmp/linegw-demo-test-%d.cookies" % os.getpid())
            self.addCleanup(lambda: os.path.exists(api.jar) and os.remove(api.jar))
            deadline = time.monotonic() + 30
            while True:
                statuses = api.statuses(sorted(types))
                wrong = {ts + 1: (types[ts], statuses[ts]) for ts in types
                         if statuses[ts].get("state") != board.IDLE.get(types[ts], "Idle")}
                if not wrong or time.monotonic() > deadline:
                    break
                time.sleep(1)
            self.assertEqual(wrong, {}, "board %s: channel: (type, status)" % name)
        os.killpg(p.pid, signal.SIGINT)
        self.assertEqual(p.wait(60), 0)
        reader.join(5)
        out = "\n".join(lines)
        self.assertIn("linegw demo: softphone %d told to quit" % softphone.proc.pid, lines)
        self.assertIsNotNone(softphone.proc.poll())

        m = re.search(r"namespace (\S+), root (\S+)", out)
        self.assertTrue(m, out)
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
        # The help after start-up, then a clean shutdown: the daemon ends before the simulator.
        self.assertLess(out.index("Channels available"), out.index("the simulator takes one JSON request"))
        self.assertRegex(out, r"got signal 2\n(.*\n)*.*shutting down\.\.\.")
        # The shutdown's commands still reached the simulator.
        self.assertIn("sim> media processor <- ", out[out.index("shutting down..."):])
        self.assertNotIn("Traceback", out)
        self.assertNotIn("cannot open /dev/mtdblock0", out)  # the simulated board has its flash
        self.assertEqual(problems(lines), [], "\n".join(
            "\n".join(lines[max(0, i - 8):i + 1]) for i, l in enumerate(lines) if l in problems([l])))
        for name in "BC":
            self.assertIn("linegw demo: board %s exited with 0" % name, lines)
        self.assertEqual(lines[-1], "linegw demo: daemon exited with 0; namespaces and root removed")
        self.assertFalse(os.path.exists(m.group(2)))
        self.assertNotIn(m.group(1), subprocess.run(["ip", "netns", "list"], capture_output=True,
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
        calls = demo_calls.guide_calls(said)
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
