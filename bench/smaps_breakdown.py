#!/usr/bin/env python3
"""Where a process's memory is: /proc/PID/smaps summed by mapping. Not a test.

    bench/smaps_breakdown.py PID|FILE [...]

One row per file (the binary, each library), and for anonymous memory:
[heap], the main [stack], thread stacks (a read-write block right above a
no-access guard page, as glibc's pthread_create maps them), malloc arenas
(read-write part of a 64 MB reservation whose rest is no-access) and other
anonymous mappings. Columns in kB: Rss, Pss, Anonymous, Rss_File (Rss less
Anonymous), Private_Clean, Private_Dirty, and the mapping's size. PSS
divides shared pages among the processes that map them, so the file rows
move with what else runs; Private_* and Anonymous do not.

The benchmarks save smaps files with --smaps DIR; this reads them (or a
running process) and prints the table.
"""
import os
import re
import sys

FIELDS = ("Size", "Rss", "Pss", "Anonymous", "Private_Clean", "Private_Dirty", "Swap")


def read_mappings(text):
    maps = []
    cur = None
    for line in text.splitlines():
        m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$", line)
        if m:
            cur = {"start": int(m.group(1), 16), "end": int(m.group(2), 16), "perms": m.group(3),
                   "path": m.group(4).strip()}
            maps.append(cur)
            continue
        k, _, v = line.partition(":")
        if cur is not None and k in FIELDS:
            cur[k] = int(v.split()[0])
    return maps


def classify(maps):
    """The group each mapping belongs to."""
    out = []
    for i, m in enumerate(maps):
        path = m["path"]
        if path and not path.startswith("["):
            name = os.path.basename(path.replace(" (deleted)", ""))
        elif path:
            name = path
        elif m["perms"].startswith("---"):
            name = "(no access)"
        else:
            prev = maps[i - 1] if i else None
            nxt = maps[i + 1] if i + 1 < len(maps) else None
            name = "anon"
            if prev and prev["perms"].startswith("---") and not prev["path"] and prev["end"] == m["start"] \
                    and prev["end"] - prev["start"] <= 64 * 1024:
                name = "thread stacks"
            elif nxt and nxt["perms"].startswith("---") and not nxt["path"] and nxt["start"] == m["end"] \
                    and (nxt["end"] - m["start"]) in (64 << 20, 128 << 20) or \
                    (m["end"] - m["start"]) in (64 << 20, 128 << 20) and m["start"] % (64 << 20) == 0:
                name = "malloc arenas"
        out.append((name, m))
    return out


def summary(text):
    rows = {}
    counts = {}
    for name, m in classify(read_mappings(text)):
        r = rows.setdefault(name, dict.fromkeys(FIELDS, 0))
        for k in FIELDS:
            r[k] += m.get(k, 0)
        counts[name] = counts.get(name, 0) + 1
    return rows, counts


def table(text, title=""):
    rows, counts = summary(text)
    lines = []
    if title:
        lines.append(title)
    lines.append("%-34s %4s %8s %8s %8s %8s %8s %8s %9s" % (
        "mapping", "n", "Rss", "Pss", "Anon", "Rss_File", "Priv_Cl", "Priv_Dt", "Size"))
    total = dict.fromkeys(FIELDS, 0)
    for name, r in sorted(rows.items(), key=lambda kv: -kv[1]["Pss"]):
        for k in FIELDS:
            total[k] += r[k]
        if not r["Rss"]:
            continue
        lines.append("%-34s %4d %8d %8d %8d %8d %8d %8d %9d" % (
            name[:34], counts[name], r["Rss"], r["Pss"], r["Anonymous"], r["Rss"] - r["Anonymous"],
            r["Private_Clean"], r["Private_Dirty"], r["Size"]))
    lines.append("%-34s %4d %8d %8d %8d %8d %8d %8d %9d" % (
        "total", sum(counts.values()), total["Rss"], total["Pss"], total["Anonymous"],
        total["Rss"] - total["Anonymous"], total["Private_Clean"], total["Private_Dirty"], total["Size"]))
    return "\n".join(lines)


def save(pid, path):
    """Copies the process's smaps (and its thread count) to path."""
    try:
        with open("/proc/%d/smaps" % pid) as f:
            text = f.read()
        threads = len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return
    with open(path, "w") as f:
        f.write("# threads %d\n" % threads)
        f.write(text)


def main():
    for arg in sys.argv[1:]:
        if arg.isdigit():
            with open("/proc/%s/smaps" % arg) as f:
                text = f.read()
            title = "pid %s, %d threads" % (arg, len(os.listdir("/proc/%s/task" % arg)))
        else:
            with open(arg) as f:
                text = f.read()
            m = re.match(r"# threads (\d+)", text)
            title = "%s%s" % (arg, ", %s threads" % m.group(1) if m else "")
        print(table(text, title))
        print()


if __name__ == "__main__":
    main()
