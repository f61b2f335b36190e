#!/usr/bin/env python3
"""The daemon's embedded proxy as users run it, against Kamailio in the same
run. Not a test.

The daemon runs on the simulated board with the default configuration (its
addresses moved to the benchmark's: eth0 10.0.0.1) plus USERS users in
"userlist", at the default log level. SIPp phones at 10.0.0.2 register
those users with digest (401, then credentials), each with a contact at a
SIPp callee, and SIPp callers call registered users through the proxy:
INVITE, 200 with Record-Route, ACK and BYE along the route set. Kamailio
(bench/embedded_proxy/kamailio.cfg: the same users' A1 hashes in memory,
digest, usrloc in memory, record-routing, calls to the registered contact)
takes the same steps on the same cores, listening on 10.0.0.1:5080.

Steps, each a fixed offered rate (SIPp -r) for --step-s seconds:
  register:RATE   REGISTER with digest of every user in turn (refreshes)
  calls:RATE      calls to every user in turn
  storm[:RATE]    the first REGISTER of every user after a fresh start, all
                  of them within 10 s (RATE: USERS / 10 per second unless given)
A storm comes first in each run (the proxy is started afresh for it), so
that every user is registered for the steps after it; without one in the
list, the users are registered at 2,000/s before the first step and that
is not reported.

Per step and proxy: offered and achieved rate, completed and failed
transactions, CPU-seconds of the proxy (the daemon's process; Kamailio's
process tree) less its idle rate times the step's length (the idle rate is
measured over --idle-s before the steps; when the users are registered
before the steps, --settle-s after that, for its transactions to end;
--idle-after measures it after the steps too), completed per CPU-second,
PSS (smaps_rollup, summed over the tree) at the step's end, UDP datagrams the namespace's
kernel dropped for full receive buffers, the CPU-seconds SIPp used, and the
machine's 1-minute load. Under it, a line with the proxy's minor and major
page faults, voluntary and involuntary context switches, the time its
threads ran and waited to run (schedstat, to the nanosecond) over the
step, the proxy core's busy time and time stolen by the host (/proc/stat,
in ticks: a proxy that wakes thousands of times a second for a few
microseconds is under-counted there),
and its CPU-seconds per thread name (beside each, net of that thread's rate
in the idle window), then the step's CPU-seconds net by thread (each
thread less its own idle rate, none below zero); the idle window gets the
same line. --sample-s N adds
these every N seconds of a step, to see when in it the cost falls;
--switches records the scheduler's switches on the proxy's core (perf) and
prints how long the proxy, the idle task and every other task ran there.

The proxies take turns step by step, so that the VM's slow and fast
spells (which move the proxies' figures by a third between rounds minutes
apart) fall on all alike: each is started (and its users registered)
once, and each round takes every step on each in turn and again in the
reverse order (A B B A; A B C C B A with three; A is the first of
--proxies). While one is measured, the others and the daemons' simulators
wait on --park-cpu (5); the one measured gets the proxy's core, and its
idle rate is measured there over --idle-s right before each of its steps,
--settle-s after its previous step ended (that step's transactions end
while it is parked or over that wait, and are counted in no step). After
each turn of a step on every proxy a "pair" line gives their figures and
the ratio of the first's completed per net CPU-second over each other's
(daemon/Kamailio by default); at the end every turn's ratios per step and
their median. --proxies names "daemon", "kamailio" or NAME=BUILD, the daemon
of another build tree shown as NAME (one run compares builds: `--proxies
daemon,other=/path/to/build,kamailio`).
--sequential runs each round's whole list on one proxy, then on the next,
with the idle rate measured once per proxy and round.

With --contacts K each user registers K contacts (the phones of one user),
so that the cost of a REGISTER can be compared at 1,000 and 100,000
registered contacts: `-u 1000 register:1000` against
`-u 10000 --contacts 10 register:1000` (the database holds 20,000 records).
A REGISTER of a user with ten phones answers with ten contacts and syncs a
record of ten; `-u 100 --contacts 10` against `-u 10000 --contacts 10`
keeps that the same and changes only how many are registered.

    bench/embedded_proxy_bench.py [-b build] [-u USERS] [--contacts K] [--rounds N] [--step-s S]
                                  [--proxies daemon,kamailio] [STEP...]
    default steps: storm register:1000 register:2000 register:5000 calls:200 calls:500 calls:1000

Instruction counts instead (--callgrind DIR): the daemon alone runs under
valgrind's callgrind, instrumented only during each step (and during an
idle window of the same length, whose count is subtracted); prints the
instructions per completed REGISTER or call and leaves one profile per step
in DIR (callgrind_annotate reads them). Rates there are what valgrind can
carry, e.g. `--callgrind /tmp/prof --step-s 20 storm:500 register:100 calls:50`.

Run as root (network namespaces), pinned, under `flock /work/bench.lock`:
the proxy on --proxy-cpu (6), SIPp and this script on --load-cpu (7), the
simulator on --sim-cpu (the proxy's core unless given). The simulator stands
for the board's FPGA, whose SPI transfers the kernel does on the daemon's
own core: on another core every one of the poller's transfers (a thousand
a second) would cost the daemon a wake-up of that core, which the board
does not have (on this VM the idle daemon then used half as much CPU again).
"""
import argparse
import glob
import hashlib
import json
import os
import re
import subprocess
import sys
import threading
import time

import smaps_breakdown

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
HERE = os.path.join(TOP, "bench", "embedded_proxy")

GATEWAY = "10.0.0.1"
PHONES = "10.0.0.2"
KAMAILIO_PORT = 5080
UAS_PORT = 5070
OTHER_PHONES_PORT = 40000   # + the phone's number from 1: nothing listens there
RCVBUF = 1048576
TICK = os.sysconf("SC_CLK_TCK")

# The daemon's default configuration (mgmt/config_file.cpp) with the
# benchmark's addresses: nothing here may point outside the namespace.
DEFAULT_CONFIG = {
    "channels": {
        "254": {"pcmCode": 0, "type": "FS01", "uri": "11@127.0.0.1", "dial-regexp": "^1."},
        "255": {"pcmCode": 0, "type": "FS01", "uri": "12@127.0.0.1", "dial-regexp": "^1."},
    },
    "dns": "10.0.0.254", "dvo": {}, "gateway": "10.0.0.254",
    "globalconf": {"confFactory": "", "dhcp": "no", "dvoKeys": "0123 ", "flags": 0, "noServ": "noservice",
                   "tz": "YEKT-5"},
    "ipaddr": GATEWAY, "ipaddr2": "10.0.1.254", "master": 0, "netmask": "255.255.255.0",
    "netmask2": "255.255.255.0", "tdm0mode": 0, "tdmSelect": [0] * 8, "userlist": [],
}


def user(i):
    return "u%d" % i


def password(i):
    return "p%d" % i


def proc_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return 0


def counters(pids):
    """Page faults (minor, major) and context switches (voluntary,
    involuntary) of the processes, and CPU ticks per thread name."""
    c = {"minflt": 0, "majflt": 0, "vcs": 0, "ivcs": 0, "ran": 0, "waited": 0, "threads": {}}
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            c["minflt"] += int(fields[7])
            c["majflt"] += int(fields[9])
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        seen = {}
        for tid in sorted(tids, key=int):
            base = "/proc/%d/task/%s/" % (pid, tid)
            try:
                with open(base + "comm") as f:
                    name = f.read().strip()
                with open(base + "stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(base + "status") as f:
                    status = f.read()
                with open(base + "schedstat") as f:
                    ran, waited = f.read().split()[:2]
                c["ran"] += int(ran)
                c["waited"] += int(waited)
            except OSError:
                continue
            # threads of one name in a process apart, in the order they were
            # made (the daemon's start makes them in the same order)
            seen[name] = seen.get(name, 0) + 1
            if seen[name] > 1:
                name += "#%d" % seen[name]
            c["threads"][name] = c["threads"].get(name, 0) + int(fields[11]) + int(fields[12])
            for line in status.splitlines():
                if line.startswith("voluntary_ctxt_switches:"):
                    c["vcs"] += int(line.split()[1])
                elif line.startswith("nonvoluntary_ctxt_switches:"):
                    c["ivcs"] += int(line.split()[1])
    return c


def core_times(core):
    """Seconds the core spent busy (not idle or iowait) and stolen by the
    host, from /proc/stat."""
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("cpu%d " % core):
                v = [int(x) for x in line.split()[1:]]
                return (sum(v[:8]) - v[3] - v[4] - v[7]) / TICK, v[7] / TICK
    return 0.0, 0.0


def counters_delta(c0, c1):
    d = {k: c1[k] - c0[k] for k in ("minflt", "majflt", "vcs", "ivcs", "ran", "waited", "core_busy", "core_steal")}
    d["threads"] = {n: (c1["threads"].get(n, 0) - c0["threads"].get(n, 0)) / TICK
                    for n in set(c0["threads"]) | set(c1["threads"])}
    return d


def counters_text(d, secs, idle=None):
    """One line: faults, switches, and CPU-s per thread (net of the idle
    window's rate of the same thread when given)."""
    text = ("faults minor %d major %d, switches vol %d invol %d, ran %.2f s, waited to run %.2f s; core busy %.2f s, "
            "stolen %.2f s; threads cpu-s") % (
        d["minflt"], d["majflt"], d["vcs"], d["ivcs"], d["ran"] / 1e9, d["waited"] / 1e9, d["core_busy"],
        d["core_steal"])
    for name, cpu in sorted(d["threads"].items(), key=lambda kv: -kv[1]):
        if cpu <= 0:
            continue
        text += " %s=%.2f" % (name, cpu)
        if idle is not None:
            text += "(net %.2f)" % (cpu - idle["threads"].get(name, 0) * secs)
    return text


def tree(pid):
    """pid and its descendants."""
    out, i = [pid], 0
    while i < len(out):
        try:
            with open("/proc/%d/task/%d/children" % (out[i], out[i])) as f:
                out += [int(c) for c in f.read().split()]
        except OSError:
            pass
        i += 1
    return out


def tree_ticks(pid):
    return sum(proc_ticks(p) for p in tree(pid))


def rollup(pid):
    """{"Anonymous": kB, "Pss_Anon": kB, ...} of the process."""
    out = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if v.strip().endswith("kB"):
                out[k] = int(v.split()[0])
    return out


def tree_pss_mb(pid):
    total = 0
    for p in tree(pid):
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024.0


def cpu_list(text):
    """"6", "0-5", "6,7" as a set of cores."""
    cores = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return cores


def load1():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


class Run:
    """One proxy in a namespace of its own, with the SIPp callee beside it."""

    def __init__(self, a, proxy, s):
        """proxy: "daemon", "kamailio", or NAME=BUILD (the daemon of another
        build, shown as NAME)."""
        self.a, self.s = a, s
        self.name, _, build = proxy.partition("=")
        self.kind = "daemon" if build else self.name
        self.binary = os.path.join(os.path.abspath(build), "daemon", "linegw") if build else None
        self.pid = None
        self.daemon = None
        self.callee = None
        self.valgrind = False
        self.idle_counters = None
        self.kamailio = None
        # with both proxies up: since when it waits off the proxy's core, and
        # its CPU ticks then
        self.parked = None
        self.registered = False
        self.busy_until = None
        self.users_csv = s.path("/users.csv")
        self.callees_csv = s.path("/callees.csv")
        with open(self.users_csv, "w") as f:
            f.write("SEQUENTIAL\n")
            for i in range(1, a.users + 1):
                for k in range(a.contacts):
                    # a contact of its own per phone of the user: only the
                    # first answers calls, the others' ports have no
                    # listener. (SIPp splits an injection field at ';', so a
                    # parameter cannot tell them apart.)
                    where = "%s:%d" % (PHONES, UAS_PORT if k == 0 else OTHER_PHONES_PORT + k)
                    f.write("%s;%s;[authentication username=%s password=%s];%s\n" % (
                        user(i), password(i), user(i), password(i), where))
        with open(self.callees_csv, "w") as f:
            f.write("SEQUENTIAL\n")
            for i in range(1, a.users + 1):
                f.write("%s\n" % user(i))

    @property
    def target(self):
        return "%s:%d" % (GATEWAY, 5060 if self.kind == "daemon" else KAMAILIO_PORT)

    def sipp(self, scenario, port, extra, log_name):
        # The phones sign the Request-URI they send (sip:GATEWAY), as phones
        # do, not SIPp's default of the proxy's address and port: the proxy
        # refuses credentials made for another URI.
        return ["ip", "netns", "exec", self.s.ns, "taskset", "-c", self.a.load_cpu, "sipp", "-nostdin",
                "-i", PHONES, "-p", str(port), "-sf", os.path.join(HERE, scenario), "-buff_size", str(RCVBUF),
                "-auth_uri", GATEWAY, "-trace_err", "-error_file", self.s.path("/%s_errors.log" % log_name)] + extra

    def start_callee(self):
        self.callee = subprocess.Popen(self.sipp("uas.xml", UAS_PORT, [], "uas"), cwd=self.s.root,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)

    def start(self):
        s = self.s
        if self.kind == "daemon":
            self.start_daemon()
        else:
            self.start_kamailio()
        if not self.callee:
            self.start_callee()
        # One phone's registration shows the proxy serves the users' domain.
        deadline = time.monotonic() + (600 if self.valgrind or self.a.tool else 60)
        while True:
            r = subprocess.run(self.sipp("register.xml", 5098, ["-inf", self.users_csv, "-m", "1", "-timeout", "10s",
                                                                 self.target], "probe"),
                               cwd=s.root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if r.returncode == 0:
                break
            if time.monotonic() > deadline:
                raise SystemExit("%s does not register phones:\n%s" % (self.name, self.tail()))
            time.sleep(1)

    def start_daemon(self):
        s, a = self.s, self.a
        config = json.loads(json.dumps(DEFAULT_CONFIG))
        config["userlist"] = [{"n": user(i), "p": password(i)} for i in range(1, a.users + 1)]
        s.write_config(config)
        s.make_tls_certificate()
        s.run("ip", "addr", "flush", "dev", "eth0p")
        sim = s.start_sim()
        subprocess.run(["taskset", "-a", "-p", "-c", a.sim_cpu, str(sim.proc.pid)], stdout=subprocess.DEVNULL)
        wrapper = 'exec taskset -c %s %s "%s" "$@"' % (a.proxy_cpu, a.tool, self.binary or "$0")
        if a.callgrind:
            self.valgrind = True
            wrapper = ('exec taskset -c %s valgrind --tool=callgrind --instr-atstart=no --dump-instr=no '
                       '--callgrind-out-file=%s/callgrind.%s.%%p "$0" "$@"' % (
                           a.proxy_cpu, a.callgrind, a.label))
        self.daemon = s.start(env=s.env(), wrapper=wrapper)
        self.pid = self.daemon.pid
        # The addresses come from the configuration; the phones' once the
        # daemon has taken eth0's for its own.
        self.daemon.wait_line(r"IP change .* --> %s detected" % re.escape(GATEWAY),
                              600 if self.valgrind or a.tool else 60)
        s.run("ip", "addr", "add", PHONES + "/24", "dev", "eth0p")

    def start_kamailio(self):
        s, a = self.s, self.a
        if not self.callee:
            s.run("ip", "addr", "add", GATEWAY + "/24", "dev", "eth0")
            s.run("ip", "addr", "add", PHONES + "/24", "dev", "eth0p")
        db = s.path("/kamailio-db")
        os.makedirs(db, exist_ok=True)
        with open(os.path.join(db, "version"), "w") as f:
            f.write("table_name(str) table_version(int)\nusers:2\nversion:1\n")
        with open(os.path.join(db, "users"), "w") as f:
            f.write("id(int,auto) key_name(str) key_type(int) value_type(int) key_value(str) expires(int)\n")
            for i in range(1, a.users + 1):
                a1 = hashlib.md5(("%s:%s:%s" % (user(i), GATEWAY, password(i))).encode()).hexdigest()
                f.write("%d:%s:0:0:%s:0\n" % (i, user(i), a1))
        with open(os.path.join(HERE, "kamailio.cfg")) as f:
            cfg = f.read()
        for k, v in (("@ADDR@", GATEWAY), ("@PORT@", str(KAMAILIO_PORT)), ("@DB@", db), ("@RCVBUF@", str(RCVBUF))):
            cfg = cfg.replace(k, v)
        with open(s.path("/kamailio.cfg"), "w") as f:
            f.write(cfg)
        self.kamailio_log = open(s.path("/kamailio.log"), "w")
        self.kamailio = subprocess.Popen(
            ["ip", "netns", "exec", s.ns, "taskset", "-c", a.proxy_cpu, "kamailio", "-f", s.path("/kamailio.cfg"),
             "-DD", "-E", "-m", str(a.kamailio_shm_mb), "-M", "16", "-w", s.root, "-P", s.path("/kamailio.pid")],
            stdin=subprocess.DEVNULL, stdout=self.kamailio_log, stderr=subprocess.STDOUT)
        self.pid = self.kamailio.pid
        deadline = time.monotonic() + 30
        while not s.listening("u", KAMAILIO_PORT):
            if self.kamailio.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("kamailio did not start:\n" + self.tail())
            time.sleep(0.1)

    def tail(self):
        if self.daemon:
            return "\n".join(self.daemon.output()[-30:])
        with open(self.s.path("/kamailio.log")) as f:
            return "".join(f.readlines()[-30:])

    def stop(self):
        if self.kind == "daemon":
            if self.daemon:
                self.daemon.terminate()
                try:
                    self.daemon.wait(120)
                except subprocess.TimeoutExpired:
                    self.daemon.kill()
            if self.s.sim:
                self.s.sim.close()
                self.s.sim = None
            self.daemon = None
        elif self.kamailio:
            self.kamailio.terminate()
            try:
                self.kamailio.wait(30)
            except subprocess.TimeoutExpired:
                self.kamailio.kill()
                self.kamailio.wait()
            self.kamailio_log.close()

    def close(self):
        try:
            self.stop()
        finally:
            if self.callee:
                self.callee.terminate()
                self.callee.wait()
            self.s.close()

    def move(self, proxy_cpu, sim_cpu):
        """All threads of the proxy's processes (and of the daemon's
        simulator) to the cores given."""
        moves = [(p, proxy_cpu) for p in tree(self.pid)]
        if self.s.sim:
            moves += [(p, sim_cpu) for p in tree(self.s.sim.proc.pid)]
        for pid, cpus in moves:
            for _ in range(3):
                subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(pid)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                try:
                    if all(os.sched_getaffinity(int(t)) == cpu_list(cpus) for t in os.listdir("/proc/%d/task" % pid)):
                        break
                except OSError:
                    break  # gone
            else:
                raise SystemExit("%s: could not move process %d to core %s" % (self.name, pid, cpus))

    def park(self):
        """Off the proxy's core while the other proxy is measured."""
        if self.parked is None:
            self.move(self.a.park_cpu, self.a.park_cpu)
            self.parked = (time.monotonic(), self.ticks())

    def unpark(self):
        if self.parked is not None:
            self.move(self.a.proxy_cpu, self.a.sim_cpu)
            t0, c0 = self.parked
            self.parked = None
            # its previous work's tail ran there (ends of transactions)
            print("  %s was parked on core %s for %.0f s: %.2f CPU-s" % (
                self.name, self.a.park_cpu, time.monotonic() - t0, (self.ticks() - c0) / TICK), flush=True)

    def ticks(self):
        return proc_ticks(self.pid) if self.kind == "daemon" else tree_ticks(self.pid)

    def counters(self):
        c = counters([self.pid] if self.kind == "daemon" else tree(self.pid))
        c["core_busy"], c["core_steal"] = core_times(min(cpu_list(self.a.proxy_cpu)))
        return c

    def drops(self):
        text = self.s.run("cat", "/proc/net/snmp")
        rows = [l.split() for l in text.splitlines() if l.startswith("Udp:")]
        return int(rows[1][rows[0].index("RcvbufErrors")])

    def save_smaps(self, label):
        """The daemon's smaps in the --smaps directory, for bench/smaps_breakdown.py."""
        if not self.a.smaps or self.kind != "daemon":
            return None
        os.makedirs(self.a.smaps, exist_ok=True)
        path = os.path.join(self.a.smaps, "%s-%s.smaps" % (self.a.label, label))
        smaps_breakdown.save(self.pid, path)
        return path

    def callgrind(self, *args):
        subprocess.run(["callgrind_control"] + list(args) + [str(self.pid)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)


class CoreSwitches:
    """What ran on the proxy's core during a step: its sched_switch events
    recorded by perf (on cores other than the two under test), summed per
    task."""

    PATTERN = re.compile(r"\[\d+\]\s+([\d.]+): sched:sched_switch: prev_comm=.*? prev_pid=\d+ .*==> "
                         r"next_comm=(.*?) next_pid=(\d+)")

    def __init__(self, run):
        self.run = run
        self.path = run.s.path("/switches.data")
        others = ",".join(str(c) for c in sorted(set(range(os.cpu_count())) - cpu_list(run.a.proxy_cpu) -
                                                   cpu_list(run.a.load_cpu))) or run.a.load_cpu
        self.proc = subprocess.Popen(["taskset", "-c", others, "perf", "record", "-q", "-e", "sched:sched_switch",
                                      "-C", str(min(cpu_list(run.a.proxy_cpu))), "-o", self.path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.proc.send_signal(2)
        self.proc.wait()
        text = subprocess.run(["perf", "script", "-i", self.path], capture_output=True, text=True).stdout
        mine = set()
        for pid in ([self.run.pid] if self.run.kind == "daemon" else tree(self.run.pid)):
            try:
                mine.update(os.listdir("/proc/%d/task" % pid))
            except OSError:
                pass
        busy, cur, since, first, last = {}, None, None, None, None
        for line in text.splitlines():
            m = self.PATTERN.search(line)
            if not m:
                continue
            t = float(m.group(1))
            first = t if first is None else first
            last = t
            if cur is not None:
                busy[cur] = busy.get(cur, 0) + t - since
            cur, since = (m.group(2), m.group(3)), t
        proxy = sum(v for (comm, pid), v in busy.items() if pid in mine)
        others = sorted(((v, comm) for (comm, pid), v in busy.items()
                         if pid not in mine and pid != "0"), reverse=True)
        byname = {}
        for v, comm in others:
            byname[comm] = byname.get(comm, 0) + v
        top = sorted(byname.items(), key=lambda kv: -kv[1])[:6]
        return "core switches over %.1f s: proxy %.2f s, idle %.2f s, others %.3f s (%s)" % (
            (last - first) if first is not None else 0, proxy,
            sum(v for (comm, pid), v in busy.items() if pid == "0"), sum(v for v, _ in others),
            " ".join("%s=%.3f" % kv for kv in top))


class Sampler:
    """Every few seconds of a step: the proxy's CPU, faults and the busiest
    threads over the interval, to see when in the step the cost falls."""

    def __init__(self, run, every):
        self.run, self.every, self.lines = run, every, []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        t0, c0 = time.monotonic(), self.run.counters()
        start = t0
        while not self.done.wait(self.every):
            t1, c1 = time.monotonic(), self.run.counters()
            d = counters_delta(c0, c1)
            top = sorted(d["threads"].items(), key=lambda kv: -kv[1])[:4]
            self.lines.append("%5.0f s: cpu %.2f minflt %d majflt %d vcs %d ivcs %d waited %.3f core %.2f steal %.2f %s" % (
                t1 - start, sum(d["threads"].values()), d["minflt"], d["majflt"], d["vcs"], d["ivcs"],
                d["waited"] / 1e9, d["core_busy"], d["core_steal"],
                " ".join("%s=%.2f" % kv for kv in top)))
            t0, c0 = t1, c1

    def stop(self):
        self.done.set()
        self.thread.join()


def callgrind_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    raise SystemExit("no totals in " + path)


def run_step(run, kind, rate, secs, measured=True):
    a, s = run.a, run.s
    profiled = a.callgrind and measured
    count = rate * secs
    if kind == "calls":
        scenario, port, inf = "call.xml", 5064, run.callees_csv
    else:
        scenario, port, inf = "register.xml", 5062, run.users_csv
    stat = s.path("/stat.csv")
    if os.path.exists(stat):
        os.unlink(stat)
    cmd = ["/usr/bin/time", "-f", "%U %S", "-o", s.path("/sipp.time")] + run.sipp(
        scenario, port, ["-inf", inf, "-r", str(rate), "-m", str(count), "-l", str(rate * 4),
                         "-timeout", "%ds" % (secs + 60), "-trace_stat", "-stf", stat, run.target], "step")
    if profiled:
        run.callgrind("--instr=on")
        run.callgrind("--zero")
    c0, d0, t0 = run.ticks(), run.drops(), time.monotonic()
    k0 = run.counters()
    log0 = len(run.daemon.output()) if run.daemon else 0
    u0 = proc_ticks(run.callee.pid)
    sampler = Sampler(run, a.sample_s) if a.sample_s and measured else None
    switches = CoreSwitches(run) if a.switches and measured else None
    mid = None
    if a.smaps and measured and run.kind == "daemon":
        mid = threading.Timer(secs / 2, run.save_smaps, ("%s-%d-mid" % (kind, rate),))
        mid.start()
    subprocess.run(cmd, cwd=s.root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if mid:
        mid.cancel()
    t1, c1, d1 = time.monotonic(), run.ticks(), run.drops()
    k1 = run.counters()
    if sampler:
        sampler.stop()
    switches_text = switches.stop() if switches else None
    u1 = proc_ticks(run.callee.pid)
    ir = None
    if profiled:
        before = set(glob.glob("%s/callgrind.%s.*" % (a.callgrind, a.label)))
        run.callgrind("--dump=%s:%d" % (kind, rate))
        run.callgrind("--instr=off")
        after = sorted(set(glob.glob("%s/callgrind.%s.*" % (a.callgrind, a.label))) - before)
        ir = callgrind_total(after[-1]) if after else None
        if after:
            os.rename(after[-1], "%s/%s-%s-%d-u%d.out" % (a.callgrind, a.label, kind, rate, a.users))
    ok = failed = 0
    try:
        with open(stat) as f:
            rows = [l.rstrip("\n").split(";") for l in f if l.strip()]
        col = {name: i for i, name in enumerate(rows[0])}
        ok = int(rows[-1][col["SuccessfulCall(C)"]])
        failed = int(rows[-1][col["FailedCall(C)"]])
    except (OSError, IndexError, KeyError, ValueError):
        pass
    try:
        with open(s.path("/sipp.time")) as f:
            u, sy = f.read().split()[-2:]
        sipp_cpu = float(u) + float(sy) + (u1 - u0) / TICK
    except (OSError, ValueError):
        sipp_cpu = float("nan")
    return {"ok": ok, "failed": failed, "secs": t1 - t0, "cpu": (c1 - c0) / TICK, "drops": d1 - d0,
            "sipp_cpu": sipp_cpu, "pss": tree_pss_mb(run.pid), "ir": ir, "count": count,
            "counters": counters_delta(k0, k1), "samples": sampler.lines if sampler else [],
            "switches": switches_text,
            "log": run.daemon.output()[log0:] if run.daemon else [],
            "smaps": run.save_smaps("%s-%d-end" % (kind, rate)) if measured else None}


def parse_steps(a):
    steps = []
    for text in a.steps:
        kind, _, rate = text.partition(":")
        if kind not in ("register", "calls", "storm"):
            raise SystemExit("unknown step " + text)
        if kind == "storm":
            steps.append(("storm", int(rate) if rate else max(1, a.users * a.contacts // 10), None))
        else:
            steps.append((kind, int(rate), a.step_s))
    return steps


def measure_idle(run, secs):
    if run.a.callgrind:
        run.callgrind("--instr=on")
        run.callgrind("--zero")
    c0, t0, k0 = run.ticks(), time.monotonic(), run.counters()
    time.sleep(secs)
    c1, t1, k1 = run.ticks(), time.monotonic(), run.counters()
    run.idle_counters = counters_delta(k0, k1)
    run.idle_counters["threads"] = {n: v / (t1 - t0) for n, v in run.idle_counters["threads"].items()}
    print("  %s idle %.0f s: %s" % (run.name, t1 - t0, counters_text(counters_delta(k0, k1), t1 - t0)), flush=True)
    ir = None
    if run.a.callgrind:
        before = set(glob.glob("%s/callgrind.%s.*" % (run.a.callgrind, run.a.label)))
        run.callgrind("--dump=idle")
        run.callgrind("--instr=off")
        after = sorted(set(glob.glob("%s/callgrind.%s.*" % (run.a.callgrind, run.a.label))) - before)
        ir = callgrind_total(after[-1]) / (t1 - t0) if after else None
        if after:
            os.rename(after[-1], "%s/%s-idle-u%d.out" % (run.a.callgrind, run.a.label, run.a.users))
    return (c1 - c0) / TICK / (t1 - t0), ir


def prefill(run):
    """Registers every phone before the steps (not reported)."""
    a = run.a
    rate = max(1, min(a.prefill_rate, a.users * a.contacts // 10))
    r = run_step(run, "register", rate, max(1, a.users * a.contacts // rate), measured=False)
    if r["failed"]:
        print("  %s: %d of %d phones failed to register before the steps" % (run.name, r["failed"], r["count"]))


def print_idle(run, idle, idle_ir):
    print("%s: idle %.4f CPU-s per s%s, PSS %.1f MB, load %s" % (
        run.name, idle, "" if idle_ir is None else ", %.0f instructions per s" % idle_ir, tree_pss_mb(run.pid),
        load1()), flush=True)


def print_step(run, step, rate, r, idle, idle_ir):
    """The step's line and the lines under it; returns its net CPU-s and
    completed per net CPU-s."""
    net = r["cpu"] - idle * r["secs"]
    per = r["ok"] / net if net > 0 else float("nan")
    line = "%-8s %-9s %7d %8.0f %8d %6d %7.2f %7.2f %9.0f %7.1f %6d %8.1f %5s" % (
        run.name, step, rate, r["ok"] / r["secs"], r["ok"], r["failed"], r["cpu"], net, per, r["pss"],
        r["drops"], r["sipp_cpu"], load1())
    if r["ir"] is not None and r["ok"]:
        line += " %10.0f" % ((r["ir"] - (idle_ir or 0) * r["secs"]) / r["ok"])
    print(line, flush=True)
    print("  " + counters_text(r["counters"], r["secs"], run.idle_counters), flush=True)
    # Each thread less its own idle rate, none below zero: the
    # board poller's rate wanders between windows by more than a
    # REGISTER step's difference, and this does not carry that.
    by_thread = sum(max(0.0, cpu - run.idle_counters["threads"].get(name, 0) * r["secs"])
                    for name, cpu in r["counters"]["threads"].items())
    print("  net by thread %.2f CPU-s, %.0f per CPU-s" % (
        by_thread, r["ok"] / by_thread if by_thread > 0 else float("nan")), flush=True)
    if r["switches"]:
        print("  " + r["switches"], flush=True)
    for sample in r["samples"]:
        print("    " + sample, flush=True)
    if r["failed"] or r["ok"] < r["count"]:
        errors = run.s.path("/step_errors.log")
        if os.path.exists(errors):
            with open(errors) as f:
                text = f.read()
            print("  " + "\n  ".join(text.splitlines()[:6]), flush=True)
            # every call SIPp gave up, by what it waited for and what came
            kinds = {}
            for m in re.finditer(r"(Aborting call on unexpected message|Aborting call on UDP retransmission timeout|"
                                 r"timed out|timeout)(?:[^\n]*while expecting '([^']*)'[^\n]*"
                                 r"received '([^\n]*))?", text):
                key = " ".join(x for x in m.groups() if x)
                kinds[key] = kinds.get(key, 0) + 1
            for key, n in sorted(kinds.items(), key=lambda kv: -kv[1]):
                print("  SIPp: %d x %s" % (n, key), flush=True)
        # what the daemon said while it failed them (an overload it shed
        # requests for, a transport error)
        if r["log"]:
            print("  the daemon's log over the step:\n    " + "\n    ".join(r["log"][-12:]), flush=True)
    return net, per


def print_with_mean(run, step, rate, r, mean):
    net = r["cpu"] - mean * r["secs"]
    print("%-8s %-9s %7d  with the mean idle %.4f: net-s %.2f, per-cpu-s %.0f" % (
        run.name, step, rate, mean, net, r["ok"] / net if net > 0 else float("nan")), flush=True)


def open_run(a, proxy):
    import linegw_harness as h
    return Run(a, proxy, h.Scratch())


def run_proxy(a, proxy, steps):
    run = open_run(a, proxy)
    try:
        run.start()
        if steps[0][0] != "storm":
            prefill(run)
            # The prefill's transactions end over their completed-state
            # timers (32 s on UDP): until then the daemon is not idle.
            time.sleep(a.settle_s)
        idle, idle_ir = measure_idle(run, a.idle_s)
        run.save_smaps("idle")
        print_idle(run, idle, idle_ir)
        done = []
        for i, (step, rate, secs) in enumerate(steps):
            if step == "storm":
                if i:
                    # after an outage: nothing registered
                    run.stop()
                    run.start()
                    idle, idle_ir = measure_idle(run, a.idle_s)
                r = run_step(run, "register", rate, max(1, a.users * a.contacts // rate))
            else:
                r = run_step(run, step, rate, secs)
            done.append((step, rate, r))
            print_step(run, step, rate, r, idle, idle_ir)
        if a.idle_after:
            # the same window after the steps, once their transactions ended:
            # an idle rate that grew with the registrations shows here
            time.sleep(a.settle_s)
            after, _ = measure_idle(run, a.idle_s)
            run.save_smaps("idle-after")
            print("%s: idle after the steps %.4f CPU-s per s (before them %.4f), PSS %.1f MB, load %s" % (
                run.name, after, idle, tree_pss_mb(run.pid), load1()), flush=True)
            # the idle rate wanders between windows: the mean of both is
            # what the steps' figures are also given with
            for step, rate, r in done:
                print_with_mean(run, step, rate, r, (idle + after) / 2)
    finally:
        run.close()


def ratio(x, y):
    return x / y if y else float("nan")


def median(values):
    v = sorted(x for x in values if x == x)
    if not v:
        return float("nan")
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def run_alternating(a, proxies, steps):
    """All proxies up at once; each step taken by each in turn, then by each
    again in the reverse order (A B B A per round; A B C C B A with three),
    so that the VM's slow and fast spells fall on all alike. The proxies not
    measured wait on --park-cpu with their simulators; the one measured gets
    the proxy's core, and its idle rate is measured there over --idle-s right
    before each of its steps (once its previous work's transactions ended,
    --settle-s)."""
    runs = []
    done = []  # (round, step index, run, step, rate, result, idle, net, per)
    try:
        for proxy in proxies:
            run = open_run(a, proxy)
            runs.append(run)
            run.start()
            if steps[0][0] != "storm":
                prefill(run)
                run.registered = True
                run.busy_until = time.monotonic()
            run.park()
        for rnd in range(a.rounds):
            for i, (step, rate, secs) in enumerate(steps):
                group = {}
                for run in runs + runs[::-1]:
                    for other in runs:
                        if other is not run:
                            other.park()
                    run.unpark()
                    if step == "storm" and run.registered:
                        # a storm registers everyone afresh: after an outage
                        run.stop()
                        run.start()
                        run.busy_until = None
                    wait = run.busy_until + a.settle_s - time.monotonic() if run.busy_until else 0
                    if wait > 0:
                        # its last step's (or the prefill's) transactions end
                        # over their completed-state timers (32 s on UDP); what
                        # that costs is counted in no step
                        c0 = run.ticks()
                        time.sleep(wait)
                        print("  %s waited %.0f s for its last transactions to end: %.2f CPU-s" % (
                            run.name, wait, (run.ticks() - c0) / TICK), flush=True)
                    idle, idle_ir = measure_idle(run, a.idle_s)
                    if len(done) < len(runs):
                        run.save_smaps("idle")
                    print_idle(run, idle, idle_ir)
                    if step == "storm":
                        r = run_step(run, "register", rate, max(1, a.users * a.contacts // rate))
                    else:
                        r = run_step(run, step, rate, secs)
                    run.busy_until = time.monotonic()
                    run.registered = True
                    net, per = print_step(run, step, rate, r, idle, idle_ir)
                    done.append((rnd, i, run, step, rate, r, idle, net, per))
                    group[run.name] = (r, net, per)
                    if len(group) == len(runs):
                        print_group(step, rate, runs, group)
                        group = {}
        if a.idle_after:
            after = {}
            for run in runs:
                for other in runs:
                    if other is not run:
                        other.park()
                run.unpark()
                time.sleep(max(0.0, run.busy_until + a.settle_s - time.monotonic()))
                after[run.name], _ = measure_idle(run, a.idle_s)
                run.save_smaps("idle-after")
                print("%s: idle after the steps %.4f CPU-s per s (before them %.4f-%.4f), PSS %.1f MB, load %s" % (
                    run.name, after[run.name], min(d[6] for d in done if d[2] is run),
                    max(d[6] for d in done if d[2] is run), tree_pss_mb(run.pid), load1()), flush=True)
            # each step with the mean of its own idle window and this one
            for _, _, run, step, rate, r, idle, _, _ in done:
                print_with_mean(run, step, rate, r, (idle + after[run.name]) / 2)
        print_summary(steps, runs, done)
    finally:
        for run in runs:
            run.close()


def print_group(step, rate, runs, group):
    """Each proxy's figures for one turn of a step, and the first proxy's
    completed per net CPU-s over each other's."""
    first = runs[0].name
    text = "pair     %-9s %7d" % (step, rate)
    for run in runs:
        r, net, per = group[run.name]
        text += "  %s %.0f/s failed %d net-s %.2f per-cpu-s %.0f pss %.1f MB" % (
            run.name, r["ok"] / r["secs"], r["failed"], net, per, r["pss"])
    for run in runs[1:]:
        text += "  %s/%s %.2f" % (first, run.name, ratio(group[first][2], group[run.name][2]))
    print(text, flush=True)


def print_summary(steps, runs, done):
    """The first proxy's completed per net CPU-s over each other's, turn by
    turn, by step."""
    first = runs[0].name
    for other in runs[1:]:
        print("%s/%s per net CPU-s, turn by turn (A B, B A each round), and the median:" % (first, other.name),
              flush=True)
        for i, (step, rate, _) in enumerate(steps):
            ratios, group = [], {}
            for _, k, run, _, _, _, _, _, per in done:
                if k != i:
                    continue
                group[run.name] = per
                if len(group) == len(runs):
                    ratios.append(ratio(group[first], group[other.name]))
                    group = {}
            print("  %-9s %7d  %s  median %.2f" % (step, rate, " ".join("%.2f" % x for x in ratios),
                                                  median(ratios)), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("-b", "--build", default=os.path.join(TOP, "build"))
    ap.add_argument("-u", "--users", type=int, default=10000)
    ap.add_argument("--contacts", type=int, default=1,
                    help="contacts each user registers (registered contacts: users x contacts)")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--step-s", type=int, default=60)
    ap.add_argument("--idle-s", type=int, default=30)
    ap.add_argument("--settle-s", type=int, default=35,
                    help="wait after registering the phones before the steps (and after the steps with "
                         "--idle-after) before the idle window, for the transactions to end")
    ap.add_argument("--idle-after", action="store_true",
                    help="measure the idle rate again after the steps and print it beside the first")
    ap.add_argument("--proxies", default="daemon,kamailio",
                    help="daemon, kamailio, or NAME=BUILD (the daemon of another build tree), comma-separated")
    ap.add_argument("--proxy-cpu", default="6")
    ap.add_argument("--load-cpu", default="7")
    ap.add_argument("--sim-cpu", help="the simulator's core (default: the proxy's)")
    ap.add_argument("--park-cpu", default="5",
                    help="where the proxy not measured (and the daemon's simulator) waits while the other one "
                    "takes its step, when both run at once")
    ap.add_argument("--sequential", action="store_true",
                    help="each round runs all steps on one proxy, then all on the other (one at a time) instead "
                    "of both up at once taking each step in turn")
    ap.add_argument("--prefill-rate", type=int, default=2000,
                    help="registrations per second before the steps, when they start with no storm")
    ap.add_argument("--kamailio-shm-mb", type=int, default=1024)
    ap.add_argument("--callgrind", help="directory for the daemon's profiles (the daemon alone, under callgrind)")
    ap.add_argument("--tool", default="", help="a command line the daemon runs under (heaptrack, valgrind, ...)")
    ap.add_argument("--label", default="run", help="names the profiles in the --callgrind (and --smaps) directory")
    ap.add_argument("--sample-s", type=float, default=0,
                    help="print the proxy's CPU, faults and busiest threads every SAMPLE_S seconds of each step")
    ap.add_argument("--switches", action="store_true",
                    help="record what runs on the proxy's core during each step (perf, sched:sched_switch) and "
                    "print the proxy's, the idle task's and the other tasks' time there")
    ap.add_argument("--smaps", help="directory for the daemon's /proc/PID/smaps at the idle window, halfway "
                    "through and at the end of each step (bench/smaps_breakdown.py reads them)")
    ap.add_argument("steps", nargs="*",
                    default=["storm", "register:1000", "register:2000", "register:5000", "calls:200", "calls:500",
                             "calls:1000"])
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    a.sim_cpu = a.sim_cpu or a.proxy_cpu
    os.sched_setaffinity(0, cpu_list(a.load_cpu))
    os.environ.setdefault("LINEGW_BINARY", os.path.join(a.build, "daemon", "linegw"))
    os.environ.setdefault("LINEGW_SIM_BINARY", os.path.join(a.build, "sim", "linegw-sim"))
    proxies = a.proxies.split(",")
    if a.callgrind:
        proxies = ["daemon"]
        a.rounds = 1
        os.makedirs(a.callgrind, exist_ok=True)
        a.callgrind = os.path.abspath(a.callgrind)
    steps = parse_steps(a)
    alternating = len(proxies) > 1 and not a.sequential
    print("%s load %s; %d users x %d contacts; proxy on core %s, SIPp on core %s, simulator on core %s%s; %s" % (
        time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), load1(), a.users, a.contacts, a.proxy_cpu, a.load_cpu,
        a.sim_cpu, ", the proxy not measured on core %s" % a.park_cpu if alternating else "", " ".join(a.steps)),
        flush=True)
    print("%-8s %-9s %7s %8s %8s %6s %7s %7s %9s %7s %6s %8s %5s%s" % (
        "proxy", "step", "offered", "achieved", "done", "failed", "cpu-s", "net-s", "per-cpu-s", "pss-MB", "drops",
        "sipp-cpu", "load1", " instr/op" if a.callgrind else ""), flush=True)
    if alternating:
        run_alternating(a, proxies, steps)
        return
    for _ in range(a.rounds):
        for proxy in proxies:
            run_proxy(a, proxy, steps)


if __name__ == "__main__":
    main()
