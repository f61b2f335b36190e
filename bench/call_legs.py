#!/usr/bin/env python3
"""Where each call's INVITE->180 goes on the daemon's core: which thread ran,
and for how long the core was idle, between the INVITE reaching the proxy and
the 180 leaving it, from a scheduler trace of that core and the wire dump of
bench/sip_channel_bench.py.

    taskset -c 4 perf record -k mono -e sched:sched_switch -C 6 -o sched.data -- sleep 70 &
    WIRE_DUMP=wire.txt python3 bench/sip_channel_bench.py --proxy --wire --step-s 30 50 200
    perf script -i sched.data -F comm,tid,cpu,time,event,trace > sched.txt
    bench/call_legs.py sched.txt wire.txt [--slowest N]

perf stamps with CLOCK_MONOTONIC (-k mono), the wire dump with the kernel's
CLOCK_REALTIME; their difference is taken now, so read the trace on the boot
that made it and with the clock not stepped since (or give --offset). Per
step of the dump: the time per thread (the idle task as "idle") inside the
calls' windows, median, mean and most, then the slowest calls' packets and
the core's timeline through them. perf itself runs on another core, so that
it does not show in what it records.
"""
import argparse
import bisect
import itertools
import re
import statistics
import time

SWITCH = re.compile(r"^\s*\S.*?\s+\d+\s+\[\d+\]\s+([\d.]+):\s+sched:sched_switch:.*next_comm=(.*?) next_pid=(\d+)")


def read_switches(path, offset):
    """(time, task) from each switch: the task that runs from then on."""
    out = []
    with open(path) as f:
        for line in f:
            m = SWITCH.match(line)
            if m:
                name = "idle" if m.group(3) == "0" else m.group(2) + "/" + m.group(3)
                out.append((float(m.group(1)) + offset, name))
    return out


def read_calls(path):
    """Steps (one per '--' line of the dump), each a list of calls, each a
    list of (leg, time) in the order they went."""
    steps, calls = [], []
    with open(path) as f:
        for line in f:
            if line.startswith("--"):
                steps.append(calls)
                calls = []
                continue
            legs = [(k, float(v)) for k, v in (p.rsplit("=", 1) for p in line.split()[1:])]
            if legs:
                calls.append(legs)
    if calls:
        steps.append(calls)
    return steps


def timeline(switches, times, t0, t1):
    """[(task, start, length)] on the core from t0 to t1."""
    i = bisect.bisect_right(times, t0) - 1
    task = switches[i][1] if i >= 0 else "?"
    out, t = [], t0
    for at, nxt in itertools.islice(switches, i + 1, None):
        if at >= t1:
            break
        out.append((task, t, at - t))
        task, t = nxt, at
    out.append((task, t, t1 - t))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("sched")
    ap.add_argument("wire")
    ap.add_argument("--offset", type=float, help="CLOCK_REALTIME less CLOCK_MONOTONIC when the trace was made")
    ap.add_argument("--slowest", type=int, default=3, help="calls whose timeline is printed, per step")
    a = ap.parse_args()
    offset = a.offset if a.offset is not None else time.time() - time.monotonic()
    switches = read_switches(a.sched, offset)
    if not switches:
        raise SystemExit("no sched_switch events in " + a.sched)
    times = [s[0] for s in switches]
    for n, calls in enumerate(read_calls(a.wire)):
        rows = []
        for legs in calls:
            # the INVITE (the first packet) and the 180 sent back to where it came from
            invite, t0 = legs[0]
            src, dst = invite.split(":")[0].split(">")
            ends = [t for k, t in legs if k == "%s>%s:180" % (dst, src)]
            if not ends or t0 < times[0] or ends[0] > times[-1]:
                continue
            line = timeline(switches, times, t0, ends[0])
            by = {}
            for task, _, length in line:
                name = task.split("/")[0]
                by[name] = by.get(name, 0.0) + length * 1000
            rows.append(((ends[0] - t0) * 1000, by, legs, line))
        if not rows:
            print("step %d: no call inside the trace" % (n + 1))
            continue
        rows.sort(key=lambda r: r[0])
        print("step %d: %d calls, INVITE->180 median %.3f ms" % (n + 1, len(rows), statistics.median(r[0] for r in rows)))
        for name in sorted({k for r in rows for k in r[1]}):
            v = [r[1].get(name, 0.0) for r in rows]
            print("  %-20s median %.3f  mean %.3f  most %.3f ms" % (name, statistics.median(v), statistics.mean(v), max(v)))
        for total, _, legs, line in rows[len(rows) - max(a.slowest, 0):]:
            t0 = legs[0][1]
            print("  call of %.3f ms" % total)
            for k, t in legs:
                print("    wire %-22s %8.3f" % (k, (t - t0) * 1000))
            for task, start, length in line:
                print("    %-24s %8.3f +%.3f" % (task, (start - t0) * 1000, length * 1000))


if __name__ == "__main__":
    main()
