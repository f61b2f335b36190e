"""scripts/test-all on a copy of it whose install step is a stand-in: its
help and a wrong argument run nothing, and what it started ends with it
however it is ended (Ctrl-C, a signal, its output closed)."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

TEST_ALL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "test-all")

# A build tool at work: it has started a compiler (which, unlike what a shell
# starts in the background, takes Ctrl-C) and writes as it goes.
INSTALL = """#!/bin/sh
env --default-signal=INT sleep 300 &
echo $! $$ > "$0.pids"
while :; do echo working; sleep 0.1; done
"""


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class TestAllTest(unittest.TestCase):
    def copy(self):
        """A tree holding test-all and the stand-in; the file the stand-in
        writes its own and its child's pids to."""
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        os.mkdir(os.path.join(work, "scripts"))
        shutil.copy(TEST_ALL, os.path.join(work, "scripts"))
        install = os.path.join(work, "scripts", "install-deps")
        with open(install, "w") as f:
            f.write(INSTALL)
        os.chmod(install, 0o755)
        pids = install + ".pids"
        self.addCleanup(self.end, pids)
        return os.path.join(work, "scripts", "test-all"), pids

    @staticmethod
    def end(pids):
        """Whatever a failure left."""
        if os.path.exists(pids):
            with open(pids) as f:
                for pid in map(int, f.read().split()):
                    if alive(pid):
                        os.kill(pid, signal.SIGKILL)

    def test_help_and_a_wrong_argument_run_nothing(self):
        script, pids = self.copy()
        for args, code, out, err in [
                (["--help"], 0, "usage: scripts/test-all\n", ""),
                (["-h"], 0, "usage: scripts/test-all\n", ""),
                (["--fast"], 2, "", "scripts/test-all: takes no arguments, not: --fast (see scripts/test-all --help)\n"),
                (["-h", "x"], 0, "usage: scripts/test-all\n", "")]:
            r = subprocess.run([script] + args, capture_output=True, text=True, timeout=10)
            self.assertEqual((r.returncode, r.stdout[:len(out)], r.stderr), (code, out, err), args)
            self.assertFalse(os.path.exists(pids), args)

    def test_what_it_started_ends_with_it(self):
        for how in ("INT", "TERM", "HUP", "output closed"):
            with self.subTest(how):
                script, pids = self.copy()
                p = subprocess.Popen([script], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                self.addCleanup(p.stdout.close)
                self.addCleanup(lambda p=p: p.poll() is None and p.kill())
                while p.stdout.readline() not in (b"working\n", b""):
                    pass
                with open(pids) as f:
                    started = list(map(int, f.read().split()))
                if how == "output closed":
                    p.stdout.close()
                else:
                    p.send_signal(getattr(signal, "SIG" + how))
                p.wait(40)
                deadline = time.monotonic() + 10
                while any(map(alive, started)) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual([pid for pid in started if alive(pid)], [])


if __name__ == "__main__":
    unittest.main()
