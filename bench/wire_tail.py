#!/usr/bin/env python3
"""INVITE->180 of every call in wire dumps of bench/sip_channel_bench.py, per
dump and pooled: the tail shows in the pooled figures, which one noisy run
moves less than it moves its own p99.

    WIRE_DUMP=after.1.txt python3 bench/sip_channel_bench.py --proxy --wire --step-s 30 200
    bench/wire_tail.py after.*.txt

Times are the kernel's stamps on the namespace's loopback, in ms: SIPp's
INVITE to the daemon's port (5060) and the 180 back to SIPp (5070). A dump
holds every step of its run; give --step to read one of them (0 the first).
With --legs, also where the time goes: the pooled median of each packet of
the call after the INVITE (the proxy's 100 and INVITE on, the user agent's
100 and 180, the 180 back).
"""
import argparse

LEGS = ["5060>5070:100", "5060>6060:INVITE", "6060>5060:100", "6060>5060:180", "5060>5070:180"]


def calls(path, step):
    """{packet: stamp} of each call with an INVITE and its 180."""
    out, current = [], 0
    with open(path) as f:
        for line in f:
            if line.startswith("--"):
                current += 1
                continue
            if step is None or current == step:
                packets = dict((k, float(v)) for k, v in (p.rsplit("=", 1) for p in line.split()[1:]))
                if "5070>5060:INVITE" in packets and "5060>5070:180" in packets:
                    out.append(packets)
    return out


def latencies(path, step):
    return sorted((c["5060>5070:180"] - c["5070>5060:INVITE"]) * 1000 for c in calls(path, step))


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
    ap.add_argument("--legs", action="store_true", help="the median time of each packet after the INVITE")
    a = ap.parse_args()
    pooled = []
    for path in a.dumps:
        v = latencies(path, a.step)
        pooled += v
        print("%s: %s" % (path, summary(v)))
    if len(a.dumps) > 1:
        print("all: %s" % summary(sorted(pooled)))
    if a.legs:
        every = [c for path in a.dumps for c in calls(path, a.step)]
        for leg in LEGS:
            v = sorted((c[leg] - c["5070>5060:INVITE"]) * 1000 for c in every if leg in c)
            print("%-18s %s" % (leg, "p50=%.3f (n=%d)" % (v[len(v) // 2], len(v)) if v else "no packets"))


if __name__ == "__main__":
    main()
