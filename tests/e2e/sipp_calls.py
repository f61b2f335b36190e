"""SIPp as the callers and phones of an end-to-end test: a mixin for a
ScratchTestCase whose self.s is its Scratch and self.d its Daemon."""

import os
import subprocess
import time

SIPP_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sipp")


class SippCalls:
    def sipp(self, scenario, ip, port, *args, target=None, calls=1, rate=None, timeout_s=30):
        """SIPp in the background (calls calls, rate a second when given),
        failing after timeout_s; finished() waits for it. What the scenario
        logs goes to p.messages."""
        stamp = "%s-%d" % (scenario, time.monotonic_ns())
        log = self.s.path("/sipp-%s.err" % stamp)
        messages = self.s.path("/sipp-%s.log" % stamp)
        cmd = ["ip", "netns", "exec", self.s.ns, "sipp", "-sf", os.path.join(SIPP_DIR, scenario), "-m", str(calls),
               "-timeout", str(timeout_s), "-timeout_error", "-nostdin", "-i", ip, "-p", str(port), "-trace_err",
               "-error_file", log, "-trace_logs", "-log_file", messages]
        if rate:
            cmd += ["-r", str(rate), "-l", str(calls)]
        cmd += list(args) + ([target] if target else [])
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        p.log = log
        p.messages = messages
        p.scenario = scenario
        p.timeout_s = timeout_s
        return p

    def finished(self, *procs):
        for p in procs:
            out = p.communicate(timeout=p.timeout_s + 30)[0]
            if p.returncode != 0:
                errors = open(p.log).read()[-3000:] if os.path.exists(p.log) else ""
                self.fail("SIPp %s failed (%d): %s\n%s\n--- daemon\n%s" % (
                    p.scenario, p.returncode, out[-1500:], errors, "\n".join(self.d.output()[-80:])))

    @staticmethod
    def logged(p):
        """The lines the scenario logged, once it has finished."""
        if not os.path.exists(p.messages):
            return []
        with open(p.messages) as f:
            return [line.rstrip() for line in f if line.strip()]
