#!/usr/bin/env python3
"""INVITE->180 of every call in wire dumps of bench/sip_channel_bench.py, per
dump and pooled: the tail shows in the pooled figures, which one noisy run
moves less than it moves its own p99.

    WIRE_DUMP=after.1.txt python3 bench/sip_channel_bench.py --proxy --wire --step-s 30 200
    bench/wire_tail.py after.*.txt

Times are the kernel's stamps on the namespace's loopback, in ms: SIPp's
INVITE to the daemon's port (5060) and the 180 back to SIPp (5070). A dump
holds every step of its run; give --step to read one of them (0 the first).
"""
import argparse
import re

INVITE = re.compile(r"5070>5060:INVITE=([\d.]+)")
RINGING = re.compile(r"5060>5070:180=([\d.]+)")


def latencies(path, step):
    out, current = [], 0
    with open(path) as f:
        for line in f:
            if line.startswith("--"):
                current += 1
                continue
            if step is not None and current != step:
                continue
            i, r = INVITE.search(line), RINGING.search(line)
            if i and r:
                out.append((float(r.group(1)) - float(i.group(1))) * 1000)
    return sorted(out)


def summary(v):
    if not v:
        return "no calls"
    at = lambda q: v[min(len(v) - 1, int(len(v) * q))]
    return "n=%d p50=%.3f p90=%.3f p95=%.3f p99=%.3f >0.5ms=%.1f%% >1ms=%.1f%%" % (
        len(v), at(0.5), at(0.9), at(0.95), at(0.99), 100.0 * sum(x > 0.5 for x in v) / len(v),
        100.0 * sum(x > 1 for x in v) / len(v))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dumps", nargs="+")
    ap.add_argument("--step", type=int)
    a = ap.parse_args()
    pooled = []
    for path in a.dumps:
        v = latencies(path, a.step)
        pooled += v
        print("%s: %s" % (path, summary(v)))
    if len(a.dumps) > 1:
        print("all: %s" % summary(sorted(pooled)))


if __name__ == "__main__":
    main()
