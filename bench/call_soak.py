#!/usr/bin/env python3
"""The whole daemon under a steady call load for an hour: does its memory
stay flat once its tables are full? Not a test.

The daemon with 256 "SIPTEST" lines (linegw-siptest, as in
bench/sip_channel_bench.py: each rings and answers) on the simulated board,
with the default configuration (eth0 10.0.0.1) and 256 users. Two SIPp
loads run through the embedded proxy for --minutes:
  - calls from 127.0.0.1 to the lines in turn at --rate a second, each
    held --hold-ms (a voice connection set up and torn down per call);
  - the 256 phones at 10.0.0.2 registering with digest in turn at
    --register-rate a second (each phone refreshed every 256 / rate s).
Every --sample-s seconds the daemon's anonymous memory (Anonymous and
Pss_Anon of /proc/PID/smaps_rollup, which do not depend on what else maps
the same libraries), its whole PSS and the CPU-seconds it used are
printed; at the end the figures at each of --marks (minutes since the load
began), how far the last is from the first, the calls and registrations
that failed, the CPU-seconds between the marks, and the memory --after-s
after the load ended.

    bench/call_soak.py [-b build] [--minutes M] [--marks 5,30,60] [--rate 40] [--hold-ms 5000]
                       [--register-rate 2] [--sample-s 10]

Run as root (a network namespace of its own), pinned: the daemon on
--daemon-cpu (6), SIPp, the simulator and this script on --load-cpu (7). An
hour-long run need not hold /work/bench.lock, but on a machine others load
run it at a real-time priority: a stall of a few seconds (calls waiting in
the sockets, then handled at once) grows the heap by a megabyte or so, which
glibc keeps, fragmented, under a steady load; the calls failed by each mark
show when one happened. Two builds side by side, each on cores of its own,
meet the same machine:
    chrt -r 10 bench/call_soak.py -b BEFORE --daemon-cpu 2 --load-cpu 3 &
    chrt -r 10 bench/call_soak.py -b AFTER --daemon-cpu 4 --load-cpu 5
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
sys.path.insert(0, os.path.join(TOP, "bench"))

from embedded_proxy_bench import DEFAULT_CONFIG, GATEWAY, password, rollup, tree, user  # noqa: E402

LINES = 256
FIRST_USER = 1000
PHONES = "10.0.0.2"
CALLER_PORT = 5070
PHONE_PORT = 5062


def cpu_seconds(pid):
    """User and system CPU time the process has used."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def daemon_pid(pid, binary):
    """The daemon's own process: under a tool that does not exec it, a descendant."""
    for p in tree(pid):
        try:
            if os.path.realpath("/proc/%d/exe" % p) == os.path.realpath(binary):
                return p
        except OSError:
            pass
    return pid


def sipp_counts(stat_csv):
    """(successful, failed) calls of SIPp's last statistics line."""
    try:
        with open(stat_csv) as f:
            rows = [r.split(";") for r in f.read().splitlines() if r]
    except OSError:
        return None, None
    if len(rows) < 2:
        return None, None
    head, last = rows[0], rows[-1]
    return int(last[head.index("SuccessfulCall(C)")]), int(last[head.index("FailedCall(C)")])


def take_log(a, d):
    """The daemon's lines so far, written to --daemon-log when given; the
    harness keeps none of them (it would keep every call's lines for the hour)."""
    with d._cond:
        lines, d.lines = d.lines, d.lines[-30:]
    if a.daemon_log:
        with open(a.daemon_log, "a") as f:
            f.write("".join(line + "\n" for line in lines))


def run_load(a, s, d, pid, sipp, lines_csv, users_csv, minutes, marks, loads):
    """The two loads (added to loads as they start), the samples and the figures."""
    seconds = minutes * 60
    calls = subprocess.Popen(
        sipp(os.path.join(TOP, "bench", "sip_channel", "call.xml"), "127.0.0.1", CALLER_PORT,
             ["-inf", lines_csv, "-r", str(a.rate), "-m", str(int(a.rate * seconds)), "-d", str(a.hold_ms),
              "-l", str(LINES), "-timeout", "%ds" % (seconds + 120), "127.0.0.1:5060"], "calls"),
        cwd=s.root, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    loads.append(calls)
    phones = subprocess.Popen(
        sipp(os.path.join(TOP, "bench", "embedded_proxy", "register.xml"), PHONES, PHONE_PORT,
             # they sign the Request-URI they send, as phones do: the proxy
             # refuses credentials made for another URI
             ["-auth_uri", GATEWAY, "-inf", users_csv, "-r", str(a.register_rate), "-m", str(int(a.register_rate * seconds)),
              "-timeout", "%ds" % (seconds + 120), "%s:5060" % GATEWAY], "phones"),
        cwd=s.root, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    loads.append(phones)
    t0 = time.monotonic()
    print("load: %g calls/s held %d ms to %d lines, %g registrations/s of %d phones, %g min; daemon on core %s"
          % (a.rate, a.hold_ms, LINES, a.register_rate, LINES, minutes, a.daemon_cpu), flush=True)
    print("%8s %10s %10s %10s %8s %8s %8s" % ("min", "anon-kB", "pss-anon", "pss-kB", "cpu-s", "calls", "failed"),
          flush=True)
    samples = []   # (minutes, Anonymous kB, calls failed, CPU-s)
    while True:
        elapsed = time.monotonic() - t0
        if d.proc.poll() is not None:
            raise SystemExit("the daemon ended:\n" + "\n".join(d.output()[-30:]))
        take_log(a, d)
        r = rollup(pid)
        ok, failed = sipp_counts(s.path("/calls.csv"))
        cpu = cpu_seconds(pid)
        samples.append((elapsed / 60, r["Anonymous"], failed, cpu))
        print("%8.2f %10d %10d %10d %8.1f %8s %8s" % (elapsed / 60, r["Anonymous"], r["Pss_Anon"], r["Pss"], cpu, ok,
                                                     failed), flush=True)
        if calls.poll() is not None and phones.poll() is not None:
            break
        time.sleep(max(0.0, a.sample_s - (time.monotonic() - t0 - elapsed)))
    ok, failed = sipp_counts(s.path("/calls.csv"))
    reg_ok, reg_failed = sipp_counts(s.path("/phones.csv"))
    time.sleep(a.after_s)
    after = rollup(pid)["Anonymous"]

    def at(minute):
        return min(samples, key=lambda m: abs(m[0] - minute))

    print("calls: %s completed, %s failed (sipp exit %d); registrations: %s completed, %s failed (sipp exit %d)"
          % (ok, failed, calls.returncode, reg_ok, reg_failed, phones.returncode))
    first, first_cpu = at(marks[0])[1], at(marks[0])[3]
    for m in marks:
        t, kb, failed, cpu = at(m)
        print("anonymous at %5.1f min: %7d kB (%.2f MB)  %+.2f %%  (calls failed by then: %s; CPU-s since the first"
              " mark: %.1f)" % (t, kb, kb / 1024.0, 100.0 * (kb - first) / first, failed, cpu - first_cpu))
    print("anonymous %d s after the load: %d kB (%.2f MB)" % (a.after_s, after, after / 1024.0))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("-b", "--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--minutes", type=float, help="length of the load (the last mark unless given)")
    ap.add_argument("--marks", default="5,30,60", help="minutes whose figures are reported")
    ap.add_argument("--rate", type=float, default=40, help="calls a second")
    ap.add_argument("--hold-ms", type=int, default=5000)
    ap.add_argument("--register-rate", type=float, default=2, help="registrations a second")
    ap.add_argument("--sample-s", type=float, default=10)
    ap.add_argument("--after-s", type=float, default=60, help="wait after the load before the last figure")
    ap.add_argument("--daemon-cpu", default="6")
    ap.add_argument("--load-cpu", default="7")
    ap.add_argument("--daemon-log", help="write the daemon's log there as it comes")
    ap.add_argument("--tool", default="", help="a command line the daemon runs under (heaptrack -o FILE, ...)")
    a = ap.parse_args()
    # a stop request ends the run with its clean-up (the namespace, the daemon, SIPp)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    marks = [float(m) for m in a.marks.split(",")]
    minutes = a.minutes or marks[-1]
    a.build = os.path.abspath(a.build)
    os.sched_setaffinity(0, {int(c) for c in a.load_cpu.split(",")})
    os.environ["LINEGW_BINARY"] = os.path.join(a.build, "daemon", "linegw")
    os.environ["LINEGW_SIM_BINARY"] = os.path.join(a.build, "sim", "linegw-sim")
    # After the variables: the harness reads them when imported.
    from linegw_harness import Scratch

    with Scratch() as s:
        config = json.loads(json.dumps(DEFAULT_CONFIG))
        config["channels"] = {}
        config["userlist"] = [{"n": user(i), "p": password(i)} for i in range(1, LINES + 1)]
        s.write_config(config)
        s.make_tls_certificate()
        s.run("ip", "addr", "flush", "dev", "eth0p")
        sim = s.start_sim()
        subprocess.run(["taskset", "-a", "-p", "-c", a.load_cpu, str(sim.proc.pid)], stdout=subprocess.DEVNULL)
        sim.request(cmd="set", available=LINES)
        fifo = s.path("/siptest.fifo")
        os.mkfifo(fifo)
        siptest = os.path.join(a.build, "tests", "e2e", "linegw-siptest")
        d = s.start(env=s.env(LINEGW_TEST_CONTROL=fifo),
                    wrapper='exec taskset -c %s %s "%s" "$@"' % (a.daemon_cpu, a.tool, siptest))
        d.wait_line(r"IP change .* --> %s detected" % re.escape(GATEWAY), 600 if a.tool else 60)
        pid = daemon_pid(d.pid, siptest)
        s.run("ip", "addr", "add", PHONES + "/24", "dev", "eth0p")
        s.wait_udp_port(d, 5060, 60)
        sim.wait_started()
        with open(fifo, "w") as f:
            for ts in range(LINES):
                f.write('%d {"type":"SIPTEST","uri":"%d@127.0.0.1","answer-ms":0}\n' % (ts, FIRST_USER + ts))
        time.sleep(2)   # the settings events reach the channels

        lines_csv, users_csv = s.path("/lines.csv"), s.path("/users.csv")
        with open(lines_csv, "w") as f:
            f.write("SEQUENTIAL\n" + "".join("%d\n" % (FIRST_USER + ts) for ts in range(LINES)))
        with open(users_csv, "w") as f:
            f.write("SEQUENTIAL\n")
            for i in range(1, LINES + 1):
                # a contact nobody answers at: the phones are only registered
                f.write("%s;%s;[authentication username=%s password=%s];%s:5999\n" % (
                    user(i), password(i), user(i), password(i), PHONES))

        def sipp(scenario, address, port, extra, name):
            return ["ip", "netns", "exec", s.ns, "taskset", "-c", a.load_cpu, "sipp", "-nostdin", "-i", address,
                    "-p", str(port), "-sf", scenario, "-trace_stat", "-stf", s.path("/%s.csv" % name),
                    "-fd", "10"] + extra

        loads = []
        try:
            run_load(a, s, d, pid, sipp, lines_csv, users_csv, minutes, marks, loads)
        finally:
            for p in loads:
                if p.poll() is None:
                    p.terminate()
                    p.wait()
        os.kill(pid, signal.SIGTERM)
        d.wait(600)


if __name__ == "__main__":
    main()
