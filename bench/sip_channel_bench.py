#!/usr/bin/env python3
"""Calls from SIPp to 256 test lines through the daemon's user agent, the
daemon on the simulated board (linegw-siptest: the daemon with the test-only
"SIPTEST" channel type on the SIP channel base).

Each step places 256 calls, one to each line, at a fixed rate, and holds
every call until the step's time is up (60 s, or longer when placing them
takes more than half of it), so that every timeslot is busy at once. Per
step: p50/p99 of INVITE->180 and INVITE->200, the most calls up at one
instant (from SIPp's own times, and the voice connections the simulated
media processor held), failed calls and how many of them were refused with
503, the daemon's CPU-seconds per call over the whole step and its CPU share
while all 256 calls were up (/proc/PID/stat), and its proportional memory
after the step, the calls ended (pss-MB), and the most of it while every
call was up (pss-up, and its anonymous part anon-up, which does not depend on
what else maps the same libraries; /proc/PID/smaps_rollup).

    bench/sip_channel_bench.py [-b build] [--proxy] [--step-s S] [--sample-s S] [RATE...]
                                                                  (default 10 25 50 100)

With --proxy SIPp sends to the daemon's proxy (127.0.0.1:5060), which hands
the calls to the user agent, instead of to the user agent itself. With
--wake-probe S each step is preceded by S seconds of cyclictest on the
daemon's core at the step's call interval: how late a sleeping thread there
wakes, which every call through an idle daemon pays once before the daemon
reads its INVITE, and which tells whether the core was quiet. (How much of
its caches the core keeps across the gap between calls: bench/cache_retention,
built with -DLINEGW_BENCH=ON.)

Run as root (a network namespace of its own), pinned: the daemon on core 6,
SIPp, the simulator and this script on core 7, under `flock /work/bench.lock`.
The script reads every line the daemon logs; left unpinned, the kernel wakes
its reader next to the writer, on the daemon's core, where it competes with
the calls it measures.
"""
import argparse
import bisect
import ctypes
import math
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

import smaps_breakdown

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))

LINES = 256
FIRST_USER = 1000


def percentile(values, p):
    v = sorted(values)
    if not v:
        return float("nan")
    k = max(0, min(len(v) - 1, int(math.ceil(p / 100.0 * len(v))) - 1))
    return v[k]


def wake_probe(cpu, interval_us, seconds, hist):
    """How late a sleeping thread on CPU wakes from a timer: (median, p99, max)
    in us, by cyclictest (one SCHED_FIFO thread, so no timer slack), or None
    when it is not installed. A quiet pinned core wakes within a few us; every
    INVITE through an idle daemon pays one such wake before the daemon sees it.
    HIST: where cyclictest writes its histogram (removed after)."""
    loops = max(1, int(seconds * 1e6 / interval_us))
    try:
        subprocess.run(["cyclictest", "--laptop", "-q", "-p", "1", "-a", cpu, "-i", str(interval_us),
                        "-l", str(loops), "-h", "5000", "--histfile=" + hist],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        counts = []
        with open(hist) as f:
            for line in f:
                if line[:1].isdigit():
                    v, n = line.split()[:2]
                    counts.append((int(v), int(n)))
    except (OSError, subprocess.CalledProcessError):
        return None
    finally:
        if os.path.exists(hist):
            os.unlink(hist)
    total = sum(n for _, n in counts)
    if not total:
        return None
    def at(q):
        acc = 0
        for v, n in counts:
            acc += n
            if acc >= q * total:
                return v
        return counts[-1][0]
    return at(0.5), at(0.99), max(v for v, n in counts if n)


def invite_180_filter(daemon_port, sipp_port):
    """A classic BPF program (struct sock_fprog) for a datagram packet socket
    (offset 0: the IP header) that keeps what the loopback receives, from SIPp
    to the daemon starting "INVI", from the daemon to SIPp starting "SIP/" with
    "180 " at byte 8 of the payload."""
    LD_B_ABS, LD_H_IND, LD_W_IND, LDX_MSH = 0x30, 0x48, 0x40, 0xb1
    JEQ, RET = 0x15, 0x06
    DROP, KEEP = "drop", "keep"
    prog = [
        (LD_B_ABS, None, None, -0x1000 + 4),      # packet type
        (JEQ, None, DROP, 0),                     # PACKET_HOST
        (LD_B_ABS, None, None, 9),
        (JEQ, None, DROP, 17),                    # UDP
        (LDX_MSH, None, None, 0),                 # X = IP header length
        (LD_H_IND, None, None, 0),                # source port
        (JEQ, "in", None, sipp_port),
        (JEQ, None, DROP, daemon_port),
        (LD_H_IND, None, None, 2),
        (JEQ, None, DROP, sipp_port),
        (LD_W_IND, None, None, 8),
        (JEQ, None, DROP, 0x5349502f),            # "SIP/"
        (LD_W_IND, None, None, 16),
        (JEQ, KEEP, DROP, 0x31383020),            # "180 "
        ("in", LD_H_IND, None, None, 2),
        (JEQ, None, DROP, daemon_port),
        (LD_W_IND, None, None, 8),
        (JEQ, KEEP, DROP, 0x494e5649),            # "INVI"
        (KEEP, RET, None, None, 0xffff),
        (DROP, RET, None, None, 0),
    ]
    labels, code = {}, []
    for ins in prog:
        if isinstance(ins[0], str):
            labels[ins[0]] = len(code)
            ins = ins[1:]
        code.append(ins)
    raw = b""
    for i, (op, jt, jf, k) in enumerate(code):
        rel = lambda t: 0 if t is None else labels[t] - i - 1
        raw += struct.pack("HBBI", op, rel(jt), rel(jf), k & 0xffffffff)
    buf = ctypes.create_string_buffer(raw)
    # the kernel copies the program at setsockopt: buf lives until then
    return struct.pack("HL", len(code), ctypes.addressof(buf)), buf


class WireTimes(threading.Thread):
    """INVITE->180 as the wire shows it: kernel timestamps of the INVITE
    SIPp sends to the daemon's port and of the 180 that comes back, per
    Call-ID, captured on the namespace's loopback. SIPp's own figures carry
    its loop's granularity (its floor is above a millisecond). With WIRE_LEGS
    or WIRE_DUMP every INVITE, 100 and 180 is taken, the daemon's own between
    its proxy and its user agent too, which costs the daemon's core a copy and
    a wake-up of this thread each (about 30 us more at the median at 50/s)."""

    def __init__(self, ns, daemon_port, sipp_port, toggle=False):
        super().__init__(daemon=True)
        self.ns, self.daemon_port, self.sipp_port = ns, daemon_port, sipp_port
        # With toggle the filter comes and goes every second, and take()
        # also gives the calls of either state apart: the capture's own cost
        # measured within one run, whatever the host does meanwhile.
        self.toggle, self.toggles = toggle, []
        self.invites, self.ringing = {}, {}
        self.legs = {}
        self.lock = threading.Lock()
        self.ready = threading.Event()
        self.stopping = False

    def run(self):
        libc = ctypes.CDLL(None, use_errno=True)
        with open("/var/run/netns/" + self.ns) as f:
            if libc.setns(f.fileno(), 0x40000000) != 0:  # CLONE_NEWNET, this thread only
                raise OSError(ctypes.get_errno(), "setns")
        s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
        if self.toggle:
            threading.Thread(target=self.toggle_filter, args=(s,), daemon=True).start()
        elif not (os.environ.get("WIRE_LEGS") or os.environ.get("WIRE_DUMP")):
            # Only the INVITE and the 180 reach this thread: every packet it
            # takes costs the sender a copy and a wake-up of this thread, and
            # the packets between the two are the daemon's, on its core.
            fprog, _program = invite_180_filter(self.daemon_port, self.sipp_port)
            s.setsockopt(socket.SOL_SOCKET, 26, fprog)  # SO_ATTACH_FILTER
        s.bind(("lo", 0x0800))
        s.setsockopt(socket.SOL_SOCKET, 35, 1)  # SO_TIMESTAMPNS
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        s.settimeout(0.2)
        callid = re.compile(rb"\r\n(?:Call-ID|i):\s*([^\r\n]+)", re.I)
        self.ready.set()
        while not self.stopping:
            try:
                data, anc, _, addr = s.recvmsg(65535, 64)
            except socket.timeout:
                continue
            if addr[2] != socket.PACKET_HOST or len(data) < 28 or data[9] != 17:
                continue
            off = (data[0] & 15) * 4
            sport, dport = struct.unpack("!HH", data[off:off + 4])
            payload = data[off + 8:]
            stamp = None
            for level, kind, value in anc:
                if level == socket.SOL_SOCKET and kind == 35:
                    sec, nsec = struct.unpack("qq", value[:16])
                    stamp = sec + nsec / 1e9
            m = callid.search(payload)
            if stamp is None or not m:
                continue
            with self.lock:
                first = payload.split(b" ", 2)[1 if payload.startswith(b"SIP/2.0") else 0]
                if (os.environ.get("WIRE_LEGS") or os.environ.get("WIRE_DUMP")) and first in (b"INVITE", b"100", b"180"):
                    self.legs.setdefault(m.group(1), {}).setdefault((sport, dport, first), stamp)
                if sport == self.sipp_port and dport == self.daemon_port and payload.startswith(b"INVITE "):
                    self.invites.setdefault(m.group(1), stamp)
                elif sport == self.daemon_port and dport == self.sipp_port and payload.startswith(b"SIP/2.0 180"):
                    self.ringing.setdefault(m.group(1), stamp)
        s.close()

    def toggle_filter(self, s):
        on = False
        while not self.stopping:
            time.sleep(1.0)
            on = not on
            if on:
                fprog, _program = invite_180_filter(self.daemon_port, self.sipp_port)
                s.setsockopt(socket.SOL_SOCKET, 26, fprog)  # SO_ATTACH_FILTER
            else:
                s.setsockopt(socket.SOL_SOCKET, 27, 0)  # SO_DETACH_FILTER
            with self.lock:
                self.toggles.append((time.time(), on))

    def print_toggled(self):
        """INVITE->180 of the calls with the filter off and on (each call
        wholly within one state, 5 ms after it began)."""
        times = [t for t, _ in self.toggles]
        by = {False: [], True: []}
        for c, t in self.invites.items():
            if c not in self.ringing:
                continue
            i = bisect.bisect_right(times, t)
            if i == 0 or i != bisect.bisect_right(times, self.ringing[c]) or t - times[i - 1] < 0.005:
                continue
            by[self.toggles[i - 1][1]].append((self.ringing[c] - t) * 1000)
        for on in (False, True):
            v = by[on]
            if v:
                print("    filter %-3s n=%d p50=%.3f p90=%.3f p99=%.3f" % (
                    "on" if on else "off", len(v), percentile(v, 50), percentile(v, 90), percentile(v, 99)))

    def take(self):
        """INVITE->180 in ms of the calls seen since the last take."""
        with self.lock:
            out = [(self.ringing[c] - t) * 1000 for c, t in self.invites.items() if c in self.ringing]
            if self.toggle:
                self.print_toggled()
            dump = os.environ.get("WIRE_DUMP")
            if dump and self.legs:
                # every call's packets with their kernel times, one call a line
                with open(dump, "a") as f:
                    for c, legs in self.legs.items():
                        f.write("%s %s\n" % (c.decode(errors="replace"), " ".join(
                            "%d>%d:%s=%.6f" % (k[0], k[1], k[2].decode(), v) for k, v in sorted(legs.items(), key=lambda kv: kv[1]))))
                    f.write("--\n")
            if self.legs:
                # each packet's time after the call's INVITE, median over the calls
                by = {}
                for c, legs in self.legs.items():
                    t0 = min(legs.values())
                    for k, v in legs.items():
                        by.setdefault(k, []).append((v - t0) * 1000)
                for k, v in sorted(by.items(), key=lambda kv: percentile(kv[1], 50)):
                    print("    %s %.3f ms (%d)" % (k, percentile(v, 50), len(v)))
            self.invites, self.ringing, self.legs = {}, {}, {}
        return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-b", "--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--daemon-cpu", default="6")
    ap.add_argument("--load-cpu", default="7")
    ap.add_argument("--daemon-log", help="write the daemon's log there at the end")
    ap.add_argument("--proxy", action="store_true", help="call through the daemon's proxy on 5060")
    ap.add_argument("--step-s", type=int, default=60, help="length of a step")
    ap.add_argument("--sample-s", type=float, default=0.5,
                    help="how often the simulator's voice connections are counted once every call "
                         "is placed (0: never)")
    ap.add_argument("--default-log", action="store_true",
                    help="the daemon at its default log level, as users run it (else -d: every debug line)")
    ap.add_argument("--toggle-filter", action="store_true",
                    help="with --wire: the capture takes every packet and only the INVITE and 180 by turns, a "
                         "second each, and each step also gives INVITE->180 in either state")
    ap.add_argument("--tool", default="", help="a command line the daemon runs under (strace, valgrind, ...)")
    ap.add_argument("--wire", action="store_true",
                    help="also INVITE->180 from kernel timestamps of the packets on loopback")
    ap.add_argument("--smaps", help="directory for the daemon's /proc/PID/smaps before any call and the first "
                    "time every call of a step is up (bench/smaps_breakdown.py reads them)")
    ap.add_argument("--wake-probe", type=float, default=0, metavar="S",
                    help="before each step, S seconds of cyclictest on the daemon's core at the step's call "
                         "interval: how quiet the core is (needs rt-tests)")
    ap.add_argument("rates", nargs="*", type=int, default=[10, 25, 50, 100])
    a = ap.parse_args()
    # the daemon runs in a scratch directory of its own
    a.build = os.path.abspath(a.build)
    os.sched_setaffinity(0, {int(c) for c in a.load_cpu.split(",")})
    os.environ.setdefault("LINEGW_BINARY", os.path.join(a.build, "daemon", "linegw"))
    os.environ.setdefault("LINEGW_SIM_BINARY", os.path.join(a.build, "sim", "linegw-sim"))
    siptest = os.path.join(a.build, "tests", "e2e", "linegw-siptest")
    import linegw_harness as h

    s = h.Scratch()
    try:
        run(a, s, siptest)
    finally:
        s.close()


def run(a, s, siptest):
    sim = s.start_sim()
    subprocess.run(["taskset", "-a", "-p", "-c", a.load_cpu, str(sim.proc.pid)], stdout=subprocess.DEVNULL)
    sim.request(cmd="set", available=LINES)
    fifo = s.path("/siptest.fifo")
    os.mkfifo(fifo)
    d = s.start(*([] if a.default_log else ["-d"]), env=s.env(LINEGW_TEST_CONTROL=fifo),
                wrapper='exec taskset -c %s %s "%s" "$@"' % (a.daemon_cpu, a.tool, siptest))
    port = 5060 if a.proxy else 6060
    deadline = time.monotonic() + 60
    while not (s.listening("u", 6060) and s.listening("u", port)):
        if d.proc.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("daemon did not start:\n" + "\n".join(d.output()[-30:]))
        time.sleep(0.1)
    sim.wait_started()
    with open(fifo, "w") as f:
        for ts in range(LINES):
            f.write('%d {"type":"SIPTEST","uri":"%d@127.0.0.1","answer-ms":0}\n' % (ts, FIRST_USER + ts))
    time.sleep(2)   # the settings events reach the channels
    users = s.path("/users.csv")
    with open(users, "w") as f:
        f.write("SEQUENTIAL\n")
        for ts in range(LINES):
            f.write("%d\n" % (FIRST_USER + ts))

    tick = os.sysconf("SC_CLK_TCK")

    def cpu():
        with open("/proc/%d/stat" % d.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / tick

    def pss_mb(key="Pss:"):
        with open("/proc/%d/smaps_rollup" % d.pid) as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) / 1024.0
        return float("nan")

    print("calls to 127.0.0.1:%d (%s)" % (port, "the proxy" if a.proxy else "the user agent"))
    print("daemon PSS with %d lines configured, before any call: %.1f MB" % (LINES, pss_mb()))

    def save_smaps(label):
        if a.smaps:
            os.makedirs(a.smaps, exist_ok=True)
            smaps_breakdown.save(d.pid, os.path.join(a.smaps, "%s.smaps" % label))
    save_smaps("before-calls")
    print("steps of at least %d s" % a.step_s)
    wire = None
    if a.wire:
        wire = WireTimes(s.ns, port, 5070, a.toggle_filter)
        wire.start()
        wire.ready.wait(10)
    print("%6s %6s %6s %5s %8s %8s %8s %8s %6s %6s %10s %8s %8s%s" % (
        "rate", "calls", "failed", "503", "180p50", "180p99", "200p50", "200p99", "held", "conns", "cpu-s/call",
        "held-cpu", "pss-MB", "  w180p50  w180p99" if wire else "") + "  pss-up anon-up")
    scenario = os.path.join(TOP, "bench", "sip_channel", "call.xml")
    for rate in a.rates:
        if a.wake_probe > 0:
            probe = wake_probe(a.daemon_cpu, int(1e6 / rate), a.wake_probe, s.path("/wake-probe.hist"))
            print("  wake-up of a thread on core %s every %.1f ms: %s" % (
                a.daemon_cpu, 1000.0 / rate,
                "median %d us, p99 %d us, max %d us" % probe if probe else "cyclictest not installed"))
        placing_ms = int(math.ceil(LINES * 1000.0 / rate))
        hold_ms = max(a.step_s * 1000 - placing_ms, placing_ms + 3000)
        for name in os.listdir(s.root):
            if name.endswith("_logs.log") or name.endswith("_errors.log"):
                os.unlink(os.path.join(s.root, name))
        peak = [0]
        pss_up = [0.0, 0.0]   # the most while every line had its call: PSS, and its anonymous part
        full = []   # (time, daemon CPU-seconds) while every line had its voice connection
        stop = threading.Event()

        # Not while calls are placed: the simulator answers the daemon late
        # while it lists its channels, which would show in the latencies.
        def sample():
            stop.wait(placing_ms / 1000.0 + 1)
            while a.sample_s > 0 and not stop.is_set():
                chans = sim.request(cmd="state")["state"]["channels"]
                n = sum(1 for c in chans if c["type"] == 2 and c["timeslot"] < LINES)
                peak[0] = max(peak[0], n)
                if n == LINES:
                    if not full:
                        save_smaps("up-%d" % rate)
                    full.append((time.monotonic(), cpu()))
                    pss_up[0] = max(pss_up[0], pss_mb())
                    pss_up[1] = max(pss_up[1], pss_mb("Pss_Anon:"))
                stop.wait(a.sample_s)

        sampler = threading.Thread(target=sample)
        sampler.start()
        c0 = cpu()
        r = subprocess.run(["ip", "netns", "exec", s.ns, "taskset", "-c", a.load_cpu, "sipp", "-nostdin",
                            "-i", "127.0.0.1", "-p", "5070", "-sf", scenario, "-inf", users,
                            "-m", str(LINES), "-r", str(rate), "-l", str(LINES), "-d", str(hold_ms),
                            "-max_socket", "1024", "-timeout", "%ds" % (hold_ms // 1000 + 60),
                            "-trace_logs", "-trace_err", "127.0.0.1:%d" % port],
                           cwd=s.root, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(1)
        c1 = cpu()
        stop.set()
        sampler.join()
        lat180, lat200, spans = [], [], []
        for name in os.listdir(s.root):
            if not name.endswith("_logs.log"):
                continue
            with open(os.path.join(s.root, name)) as f:
                for line in f:
                    p = line.split()
                    if len(p) != 10 or p[0] != "lat":
                        continue
                    t = [float(p[i]) + float(p[i + 1]) / 1e6 for i in (2, 4, 6, 8)]
                    lat180.append((t[1] - t[0]) * 1000)
                    lat200.append((t[2] - t[0]) * 1000)
                    spans.append((t[2], t[3]))
        events = sorted([(x, 1) for x, _ in spans] + [(y, -1) for _, y in spans])
        held = most = 0
        for _, step in events:
            held += step
            most = max(most, held)
        failed = LINES - len(spans)
        refused = 0
        for name in os.listdir(s.root):
            if name.endswith("_errors.log"):
                with open(os.path.join(s.root, name)) as f:
                    refused += f.read().count("received 'SIP/2.0 503 ")
        held_cpu = float("nan")
        if len(full) >= 2 and full[-1][0] > full[0][0]:
            held_cpu = 100.0 * (full[-1][1] - full[0][1]) / (full[-1][0] - full[0][0])
        wire_text = ""
        if wire:
            w = wire.take()
            wire_text = "  %8.3f %8.3f" % (percentile(w, 50), percentile(w, 99))
        print("%6d %6d %6d %5d %8.1f %8.1f %8.1f %8.1f %6d %6d %10.4f %7.1f%% %8.1f%s" % (
            rate, LINES, failed, refused, percentile(lat180, 50), percentile(lat180, 99), percentile(lat200, 50),
            percentile(lat200, 99), most, peak[0], (c1 - c0) / LINES, held_cpu, pss_mb(), wire_text) +
            "  %6.1f %7.1f" % (pss_up[0] or float("nan"), pss_up[1] or float("nan")), flush=True)
        if r.returncode != 0 or failed:
            print("  sipp exit %d" % r.returncode, flush=True)
            for name in sorted(os.listdir(s.root)):
                if name.endswith("_errors.log"):
                    with open(os.path.join(s.root, name)) as f:
                        print("  " + "\n  ".join(f.read().splitlines()[:12]), flush=True)
            print("  daemon:\n  " + "\n  ".join(d.output()[-25:]), flush=True)
        time.sleep(2)
    d.terminate()
    d.wait(60)
    if a.daemon_log:
        with open(a.daemon_log, "w") as f:
            f.write("\n".join(d.output()) + "\n")


if __name__ == "__main__":
    main()
