"""A simulated board never reaches the host: outside a network namespace of
its own, or without a scratch root, the daemon refuses to start; inside, every
command it runs comes from the root's stand-ins, never from PATH."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from linegw_harness import BINARY, KEEP_ETH0, NamespaceUnavailable, Scratch

MAC_HAIRPIN = 0x9700
IPTABLES = ["iptables -t filter -F OUTPUT",
            "iptables -t filter -A OUTPUT -o eth2 -p icmp --icmp-type 3 -j DROP"]


# Run inside the network namespace $ns, runs "$@" from / in a mount namespace
# of its own, with stand-ins over /run, /tmp, /sbin and /dev, every other mount
# read-only, and without the capabilities to change addresses, mounts, the
# clock or to reboot: a daemon that took / for its root can then touch nothing
# of the machine.
FENCE = r"""
set -e
fence=$1; ns=$2; shift 2
# the stand-in /run still names the namespace, as "ip netns add" does
mount -n --bind "/run/netns/$ns" "$fence/run/netns/$ns"
mount -n --rbind "$fence/run" /run
mount -n --bind "$fence/sbin" /sbin
mount -n --bind "$fence/tmp" /tmp
findmnt -rn -o TARGET | while read -r m; do
  case "$m" in /run|/run/*|/tmp|/tmp/*|/sbin|/sbin/*|/usr/sbin|/usr/sbin/*|/dev|/dev/*) continue;; esac
  mount -n -o remount,bind,ro "$m"
done
mount -n --bind / /tmp/root-again
mount -n -o remount,bind,ro /tmp/root-again
mount -n -t tmpfs -o mode=755 fence-dev /dev
mknod -m 666 /dev/null c 1 3
mknod -m 444 /dev/urandom c 1 9
cd /
exec setpriv --inh-caps=-all \
  --bounding-set=-net_admin,-net_raw,-sys_boot,-sys_admin,-sys_time,-sys_module,-sys_rawio,-mknod -- "$@"
"""


class SimBoardTest(unittest.TestCase):
    def test_refused_without_scratch_root_or_namespace(self):
        root = tempfile.mkdtemp(prefix="linegw-guard-")
        self.addCleanup(os.rmdir, root)
        cases = [
            ({"LINEGW_SIM_MSP": root + "/mistyped.sock"}, "scratch root"),
            ({"LINEGW_ROOT": "/", "LINEGW_SIM_MSP": root + "/msp.sock"}, "scratch root"),
            ({"LINEGW_ROOT": "//"}, "scratch root"),
            ({"LINEGW_ROOT": root, "LINEGW_SIM_MSP": root + "/msp.sock"}, "network namespace"),
        ]
        base = {k: v for k, v in os.environ.items() if not k.startswith("LINEGW_")}
        for extra, reason in cases:
            with self.subTest(env=extra):
                # -h: were the guard missing, the daemon would only print its usage.
                p = subprocess.run([BINARY, "-h"], env=dict(base, **extra), timeout=10,
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True)
                self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                self.assertIn(reason, p.stderr)
                self.assertNotIn("Usage", p.stdout + p.stderr)
                self.assertEqual(os.listdir(root), [])

    def test_a_root_that_is_slash_spelt_otherwise_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("mount namespaces need root")
        ns = "lgw-fence-%d" % os.getpid()
        if subprocess.run(["ip", "netns", "add", ns], stderr=subprocess.DEVNULL).returncode:
            self.skipTest("no network namespace")
        self.addCleanup(subprocess.run, ["ip", "netns", "del", ns])
        fence = tempfile.mkdtemp(prefix="linegw-fence-")
        self.addCleanup(shutil.rmtree, fence)
        for d in ("run/netns", "tmp/root-again", "sbin"):
            os.makedirs(os.path.join(fence, d))
        open(os.path.join(fence, "run", "netns", ns), "w").close()
        os.symlink("/", os.path.join(fence, "tmp", "to-root"))
        with open(os.path.join(fence, "sbin", "reboot"), "w") as f:
            f.write('#!/bin/sh\necho reboot "$@" >> /run/reboot.log\n')
        os.chmod(os.path.join(fence, "sbin", "reboot"), 0o755)
        # The fence hides /tmp, where the build tree may be: the daemon runs
        # from a copy in the fence's /sbin.
        daemon = os.path.join(fence, "sbin", "linegw")
        shutil.copy(BINARY, daemon)
        before = sorted(os.walk(fence))
        not_slash = "needs a scratch root other than /"
        cases = [  # (LINEGW_ROOT, message)
            ("/.", not_slash),
            ("/tmp/..", not_slash),
            (".", not_slash),  # run from /
            ("/tmp/to-root", not_slash),
            ("/tmp/root-again", not_slash),  # a bind mount of /: the same directory
            ("/tmp/missing", "scratch root /tmp/missing"),
        ]
        base = {k: v for k, v in os.environ.items() if not k.startswith("LINEGW_")}
        for root, message in cases:
            with self.subTest(root=root):
                try:
                    p = subprocess.run(
                        ["ip", "netns", "exec", ns, "unshare", "--mount", "--propagation", "private",
                         "sh", "-c", FENCE, "fence", fence, ns, "/sbin/linegw", "-d"],
                        env=dict(base, LINEGW_ROOT=root), timeout=10,
                        stdin=subprocess.DEVNULL, capture_output=True, text=True)
                except subprocess.TimeoutExpired as e:
                    self.fail("the daemon ran with root %s: %s" % (root, e.stderr[-2000:].decode()))
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn(message, p.stderr)
                self.assertEqual(sorted(os.walk(fence)), before)

    def test_commands_come_from_the_root_only(self):
        # (case, stand-in removed, fault, stand-in calls, daemon messages)
        cases = [
            ("bare name", None, False, IPTABLES, []),
            ("absolute path", None, True, ["reboot"], []),
            ("no stand-in", "/sbin/iptables", False, [],
             ["command '%s' (pid " % c for c in IPTABLES]),
        ]
        runs = []
        for name, removed, fault, _, _ in cases:
            try:
                s = Scratch()
            except NamespaceUnavailable as e:
                self.skipTest(str(e))
            self.addCleanup(s.close)
            s.write_config(KEEP_ETH0)
            if removed:
                os.unlink(s.path(removed))
            sim = s.start_sim()
            if fault:
                sim.request(cmd="fault", kind="status", fc=MAC_HAIRPIN, status=7)
            d = s.start("-d")
            runs.append((s, d))
        for (name, _, fault, calls, messages), (s, d) in zip(cases, runs):
            with self.subTest(case=name):
                if fault:
                    d.wait_line(r"Rebooting\.\.\.$")
                else:
                    s.sim.wait_started()
                    s.run("ip", "addr", "add", "10.0.0.2/24", "dev", "eth0")
                    d.wait_line(r"command 'iptables .* DROP' \(pid" if messages
                                else r"IP change 127\.0\.0\.1 --> 10\.0\.0\.2")
                deadline = time.monotonic() + 10
                while len(s.stub_calls()) < len(calls) and time.monotonic() < deadline:
                    time.sleep(0.05)
                d.terminate()
                self.assertEqual(d.wait(), 0)
                self.assertEqual(s.stub_calls(), calls)
                self.assertEqual(s.path_calls(), [])
                for m in messages:
                    self.assertTrue(any(l.startswith(m) and l.endswith("exited with return code 1")
                                        for l in d.messages()), m)


if __name__ == "__main__":
    unittest.main()
