#!/usr/bin/env python3
"""The whole gateway with the demo configuration (tests/e2e/demo_board.py:
every channel type, the phones the simulator plays, both PRI spans back to
back), under calls at stepped fixed rates. Not a test.

SIPp callers in the board's namespace call through the embedded proxy:
  fxs:RATE   the FXS lines in turn; each call rings the phone, is timed to
             its 180 and given up after 300 ms (CANCEL)
  pri:RATE   across the PRI spans (9<number>): span 1 calls a SIPp callee
             that answers; the caller hangs up after --hold-ms. 30
             B-channels: at RATE x hold above 30 every B-channel is busy
             and the calls beyond are refused (counted as failures)
Per step (--step-s seconds, 60 by default): offered rate, calls completed
and failed, p50 and p99 of INVITE to 180 (SIPp's per-call response times),
the daemon's CPU-seconds per completed call (less its rate without calls,
measured for --idle-s seconds before the steps), and its PSS at the step's end.
Before the steps, --users phones (256) register with digest through the
proxy; the daemon's PSS is reported then (target: under 12 MB).

    bench/demo_gateway_bench.py [-b build] [--users N] [--step-s S] [--hold-ms MS] [STEP...]
    default steps: fxs:1 fxs:2 fxs:4 pri:2 pri:4 pri:8

Run as root (network namespaces), pinned, under `flock /work/bench.lock`:
the daemon on --daemon-cpu (6), SIPp, the simulator and this script on
--load-cpu (7). The Release build (build/) by default.
"""
import argparse
import json
import os
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
sys.path.insert(0, os.path.join(TOP, "bench"))
HERE = os.path.join(TOP, "bench", "demo_gateway")
REGISTER = os.path.join(TOP, "bench", "embedded_proxy", "register.xml")
PROXY = "127.0.0.1:5060"
PHONES = "10.0.0.3"   # the registering phones' address (10.0.0.2 is the RTP stream's far end)
CALLEE_PORT = 5070
TICK = os.sysconf("SC_CLK_TCK")


def percentile(values, p):
    if not values:
        return None
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("-b", "--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--users", type=int, default=256)
    ap.add_argument("--step-s", type=int, default=60)
    ap.add_argument("--hold-ms", type=int, default=5000)
    ap.add_argument("--idle-s", type=int, default=20)
    ap.add_argument("--daemon-cpu", default="6")
    ap.add_argument("--load-cpu", default="7")
    ap.add_argument("steps", nargs="*", default=["fxs:1", "fxs:2", "fxs:4", "pri:2", "pri:4", "pri:8"])
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    os.environ["LINEGW_BINARY"] = os.path.join(a.build, "daemon", "linegw")
    os.environ["LINEGW_SIM_BINARY"] = os.path.join(a.build, "sim", "linegw-sim")
    # After the variables: the harness reads them when imported.
    import demo_board as board
    from embedded_proxy_bench import proc_ticks, tree_pss_mb
    from linegw_harness import Scratch

    with Scratch() as s:
        board.prepare(s, "A")
        config = board.configuration("A")
        config["userlist"] += [{"n": "u%d" % i, "p": "p%d" % i} for i in range(1, a.users + 1)]
        s.write_config(config)
        s.make_tls_certificate()
        sim = s.start_sim()
        subprocess.run(["taskset", "-a", "-p", "-c", a.load_cpu, str(sim.proc.pid)], stdout=subprocess.DEVNULL)
        board.modules(sim, "A")
        d = s.start(wrapper='exec taskset -c %s "$0" "$@"' % a.daemon_cpu)
        # The daemon takes its address from the configuration (at its
        # default log level, that is what it says of its start).
        d.wait_line(r"IP change .* --> %s detected" % board.ADDRESS.replace(".", r"\."), 60)
        deadline = time.monotonic() + 60
        while not s.listening("t", 80):
            assert time.monotonic() < deadline, "the web server does not listen"
            time.sleep(0.1)
        board.wire(s)
        channels = board.channels()
        # Span 1's calls go to the bench's callee, not back into the proxy.
        channels[board.PRI_USER]["to-domain"] = "127.0.0.1:%d" % CALLEE_PORT
        api = board.WebApi(s.ns, s.path("/bench-cookies"))
        api.set_channels(channels)
        deadline = time.monotonic() + 60
        while True:
            states = api.statuses([board.PRI_NETWORK, board.PRI_USER])
            if all(v.get("state") == "Up" for v in states.values()):
                break
            assert time.monotonic() < deadline, "the PRI spans are not up: %r" % states
            time.sleep(0.5)
        s.wait_udp_port(d, 5060)

        def sipp(scenario, port, extra, address="127.0.0.1"):
            return ["ip", "netns", "exec", s.ns, "taskset", "-c", a.load_cpu, "sipp", "-nostdin", "-i", address,
                    "-p", str(port), "-sf", scenario] + extra

        # The phones register with digest from an address of their own (the
        # proxy challenges no one on its own host), with a contact nobody
        # answers at.
        s.run("ip", "addr", "add", PHONES + "/24", "dev", "eth0p")
        users_csv = s.path("/users.csv")
        with open(users_csv, "w") as f:
            f.write("SEQUENTIAL\n")
            for i in range(1, a.users + 1):
                f.write("u%d;p%d;[authentication username=u%d password=p%d];%s:5999\n" % (i, i, i, i, PHONES))
        r = subprocess.run(sipp(REGISTER, 5062, ["-inf", users_csv, "-r", "50", "-m", str(a.users),
                                                 "-timeout", "60s", "%s:5060" % board.ADDRESS], PHONES),
                           cwd=s.root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode != 0:
            raise SystemExit("not every phone registered (sipp exit %d)" % r.returncode)
        print("registered %d phones" % a.users)
        time.sleep(2)
        print("PSS with the demo configuration and %d registered phones: %.1f MB" % (a.users, tree_pss_mb(d.pid)))

        callee = subprocess.Popen(sipp(os.path.join(HERE, "callee.xml"), CALLEE_PORT, []), cwd=s.root,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        lines_csv = s.path("/lines.csv")
        with open(lines_csv, "w") as f:
            f.write("SEQUENTIAL\n" + "".join("%s\n" % n for n in board.PHONES.values()))
        pri_csv = s.path("/pri.csv")
        with open(pri_csv, "w") as f:
            f.write("SEQUENTIAL\n" + "".join("9%d\n" % (1000 + i) for i in range(100)))

        # What the daemon spends with no call (the SS7 links' steady
        # signalling, timers), taken off each step's CPU time.
        c0 = proc_ticks(d.pid)
        time.sleep(a.idle_s)
        idle = (proc_ticks(d.pid) - c0) / TICK / a.idle_s
        print("idle: %.3f CPU-s/s" % idle)
        print("%-8s %8s %8s %8s %9s %9s %12s %8s" % ("step", "offered", "ok", "failed", "p50 ms", "p99 ms",
                                                     "CPU-s/call", "PSS MB"))
        for n, step in enumerate(a.steps):
            kind, rate = step.split(":")
            rate = float(rate)
            count = int(rate * a.step_s)
            scenario, inf = (("ring.xml", lines_csv) if kind == "fxs" else ("trunk_call.xml", pri_csv))
            work = s.path("/step%d" % n)
            os.makedirs(work)
            stat = os.path.join(work, "stat.csv")
            extra = ["-inf", inf, "-r", str(rate), "-m", str(count), "-l", str(max(4, int(rate * 10))),
                     "-timeout", "%ds" % (a.step_s + 60), "-trace_stat", "-stf", stat, "-trace_rtt",
                     "-rtt_freq", "1", "-default_behaviors", "all,-bye"]
            if kind == "pri":
                extra += ["-d", str(a.hold_ms)]
            c0, t0 = proc_ticks(d.pid), time.monotonic()
            subprocess.run(sipp(os.path.join(HERE, scenario), 5100 + 2 * n, extra + [PROXY]), cwd=work,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            c1, t1 = proc_ticks(d.pid), time.monotonic()
            ok = failed = 0
            with open(stat) as f:
                rows = [l.rstrip("\n").split(";") for l in f]
            head, last = rows[0], rows[-1]
            ok = int(last[head.index("SuccessfulCall(C)")])
            failed = int(last[head.index("FailedCall(C)")])
            rtts = []
            for name in os.listdir(work):
                if name.endswith("_rtt.csv"):
                    with open(os.path.join(work, name)) as f:
                        for line in f:
                            parts = line.strip().split(";")
                            try:
                                rtts.append(float(parts[1]))
                            except (IndexError, ValueError):
                                pass
            cpu = (c1 - c0) / TICK - idle * (t1 - t0)
            p50, p99 = percentile(rtts, 50), percentile(rtts, 99)
            print("%-8s %8d %8d %8d %9s %9s %12s %8.1f" % (
                step, count, ok, failed, "%.1f" % p50 if p50 is not None else "-",
                "%.1f" % p99 if p99 is not None else "-", "%.4f" % (cpu / ok) if ok else "-", tree_pss_mb(d.pid)),
                flush=True)
            time.sleep(a.hold_ms / 1000.0 + 2)   # the last calls end
        callee.kill()
        callee.wait()
        d.terminate()
        print("daemon exited with %d" % d.wait(60))
    return 0


if __name__ == "__main__":
    sys.exit(main())
