#!/usr/bin/env python3
"""The order of the daemon's functions in its text, from callgrind profiles.

    bench/text_order.py BINARY PROFILE [PROFILE ...] > daemon/text_order.txt

The daemon's link puts the functions this list names first, in its order,
and the rest after them. Text pages are mapped in blocks of up to 64 KB
around each page a process touches, so code that runs spread over the whole
binary keeps nearly all of it resident; packed together it keeps what runs.

A profile covers the daemon's whole life (start-up, REGISTER, calls, idle,
shut-down): the benchmarks' --tool option runs it under callgrind, e.g.

    python3 bench/embedded_proxy_bench.py -b build --proxies daemon --proxy-cpu 2 --load-cpu 3 \\
        --park-cpu 4 -u 2000 --prefill-rate 100 --step-s 20 --tool "valgrind --tool=callgrind \\
        --demangle=no --dump-instr=no --callgrind-out-file=/tmp/order/proxy.%p" calls:50
    python3 bench/sip_channel_bench.py -b build --proxy --default-log --daemon-cpu 2 --load-cpu 3 \\
        --tool "valgrind --tool=callgrind --demangle=no --dump-instr=no \\
        --callgrind-out-file=/tmp/order/lines.%p" 10
    python3 bench/embedded_proxy_bench.py -b build --proxies daemon --proxy-cpu 2 --load-cpu 3 \\
        --park-cpu 4 -u 2000 --prefill-rate 100 --step-s 15 --tool "valgrind --tool=callgrind \\
        --demangle=no --dump-instr=no --callgrind-out-file=/tmp/order/overload.%p" register:1000 calls:300

(the last one overloaded under callgrind: its 503s and retransmissions), then
    bench/text_order.py build/daemon/linegw /tmp/order/proxy.* /tmp/order/lines.* /tmp/order/overload.*

The first profile's functions come first, most instructions first, so the
busiest code shares the fewest pages; then those each further profile adds,
so that each profile's code stays together. The profiles may be of any
binary built on the daemon (the channel benchmark runs linegw-siptest);
names BINARY does not define (library functions, code gone since) are left
out. A stale list only costs memory, never correctness. Not a test.
"""
import collections
import re
import subprocess
import sys

HEADER = """\
# The daemon's functions that run as users run it (the embedded proxy's
# benchmark, then what calls to lines and an overload add), busiest first:
# the link puts them at the start of the text (see daemon/CMakeLists.txt).
# Written by bench/text_order.py from callgrind profiles; regenerate it with
# the commands in that script when the code has moved a lot.
"""


def defined_functions(binary):
    out = subprocess.run(["nm", "--defined-only", binary], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TtWw":
            names.add(parts[2])
    return names


def self_costs(path, costs):
    """Adds each function's own instructions (callees' not counted) to costs."""
    functions = {}
    current = None
    after_calls = False
    name_line = re.compile(r"^(ob|cob|fn|cfn|fl|fi|fe|cfi|cfl)=\((\d+)\)(?: (.*))?$")
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = name_line.match(line)
            if m:
                kind, ident, name = m.groups()
                if kind in ("fn", "cfn"):
                    if name:
                        functions[ident] = name
                    if kind == "fn":
                        current = functions[ident]
                        costs[current] += 0
                continue
            if line.startswith("calls="):
                after_calls = True   # the next cost line is the call's, inclusive
                continue
            if current and line[:1] and (line[0].isdigit() or line[0] in "+-*"):
                if after_calls:
                    after_calls = False
                    continue
                fields = line.split()
                if len(fields) >= 2:
                    costs[current] += int(fields[1])


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    binary = sys.argv[1]
    defined = defined_functions(binary)
    listed = set()
    sys.stdout.write(HEADER)
    for path in sys.argv[2:]:
        costs = collections.Counter()
        self_costs(path, costs)
        merged = collections.Counter()
        for name, cost in costs.items():
            name = re.sub(r"'\d+$", "", name)   # callgrind's mark of a recursion level
            if name in defined and name not in listed:
                merged[name] += cost
        for name, _ in sorted(merged.items(), key=lambda item: (-item[1], item[0])):
            print(name)
        listed.update(merged)


if __name__ == "__main__":
    main()
