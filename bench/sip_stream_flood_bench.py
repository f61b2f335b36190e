#!/usr/bin/env python3
"""The daemon's size, and a good phone's REGISTER and call times over UDP,
while one host floods the proxy over TCP (5060) and TLS (5061). Not a test.

The daemon runs on the simulated board (eth0 10.0.0.1, a throw-away TLS
certificate, users 201 and 202). The one host has --addresses IPv4
addresses (10.0.0.2, then 10.0.0.4 up), each flooding as tests/e2e/
sip_stream_flood.py does, run in the board's namespace. The good phone at
10.0.0.3 registers user 201 with digest (401, then credentials) and calls
it through the proxy from another port: INVITE answered 200 at once, ACK
and BYE along the Record-Route, every --interval-ms.

Phases, --phase-s seconds each, from every address of the host:
  idle   nothing
  flood  OPTIONS over 4 TCP and 4 TLS connections, every answer read
  deaf   OPTIONS over 8 TCP and 8 TLS connections whose answers (32 KB:
         the Via repeated) are never read
  hold   16 connections holding an unfinished head of 60 KB, 16 TLS
         connections never beginning their handshake; each reopened as
         the daemon closes it
  all    2+2 flood, 4+4 deaf, 10 heads, 10 handshakes at once
  invite INVITEs over 2 TCP and 2 TLS connections to user 202 (known, not
         registered: the proxy answers), every answer read, none
         acknowledged
  invite-ua  the same to 999, which the gateway's user agent answers (a
         call of its own each)
After an invite phase the next waits 35 s, until what it left has ended
(an unacknowledged answer is kept 32 s).
Per phase: the daemon's Anonymous memory (smaps_rollup) at its end and at
most (sampled every second) less its idle size before the phases, its PSS,
the CPU it used (percent of a core), its descriptors at most; the phone's
REGISTER, INVITE-to-200 and BYE-to-200 times (median and max) and the
rounds that failed (no final answer within 5 s, or one other than 200);
what the host's loads counted (requests sent, answers read, connections
the daemon closed).

    bench/sip_stream_flood_bench.py [-b build] [--addresses N] [--phase-s S] [--interval-ms MS] [PHASE...]

Run as root (a network namespace of its own), pinned: the daemon on
--daemon-cpu (6), the host's loads on --load-cpu (7), the phone and this
script on --phone-cpu (5).
"""
import argparse
import hashlib
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
sys.path.insert(0, os.path.join(TOP, "bench"))
from embedded_proxy_bench import rollup  # noqa: E402
FLOOD = os.path.join(TOP, "tests", "e2e", "sip_stream_flood.py")

GATEWAY = "10.0.0.1"
PHONE = "10.0.0.3"
CALLER_PORT, CALLEE_PORT = 5070, 5072
USER, PASSWORD = "201", "pw-201"
TICK = os.sysconf("SC_CLK_TCK")

PHASES = {
    "idle": [],
    "flood": [("flood", ["--tcp", "4", "--tls", "4"])],
    "deaf": [("deaf", ["--tcp", "8", "--tls", "8", "--pad", "32000"])],
    "hold": [("head", ["--count", "16"]), ("bare-tls", ["--count", "16"])],
    "all": [("flood", ["--tcp", "2", "--tls", "2"]), ("deaf", ["--tcp", "4", "--tls", "4", "--pad", "32000"]),
            ("head", ["--count", "10"]), ("bare-tls", ["--count", "10"])],
    "invite": [("invite", ["--tcp", "2", "--tls", "2", "--user", "202"])],
    "invite-ua": [("invite", ["--tcp", "2", "--tls", "2", "--user", "999"])],
}


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def header(text, name):
    m = re.search(r"^%s:\s*(.*?)\r$" % name, text, re.M | re.I)
    return m.group(1) if m else ""


class Phone:
    """User 201 registered from CALLEE_PORT, answering every INVITE and BYE
    with 200; calls to it from CALLER_PORT."""

    def __init__(self, s):
        self.callee = s.ns_socket(kind=socket.SOCK_DGRAM)
        self.callee.bind((PHONE, CALLEE_PORT))
        self.caller = s.ns_socket(kind=socket.SOCK_DGRAM)
        self.caller.bind((PHONE, CALLER_PORT))
        self.n = 0
        self.answers = {}   # Call-ID -> [responses], for what either socket sent
        self.cond = threading.Condition()
        for sock in (self.callee, self.caller):
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        while True:
            try:
                data, source = sock.recvfrom(65536)
            except OSError:
                return
            text = data.decode(errors="replace")
            if text.startswith("SIP/2.0 "):
                with self.cond:
                    self.answers.setdefault(header(text, "Call-ID"), []).append(text)
                    self.cond.notify_all()
            elif text.startswith("INVITE ") or text.startswith("BYE "):
                keep = [line for line in text.split("\r\n") if re.match(r"(Via|From|Call-ID|CSeq|Record-Route):", line, re.I)]
                to = header(text, "To") + (";tag=callee" if text.startswith("INVITE ") else "")
                sock.sendto("\r\n".join(["SIP/2.0 200 OK"] + keep + [
                    "To: " + to, "Contact: <sip:%s@%s:%d>" % (USER, PHONE, CALLEE_PORT), "Content-Length: 0", "", ""
                ]).encode(), source)

    def _final(self, call_id, deadline):
        with self.cond:
            while True:
                for r in self.answers.get(call_id, []):
                    if not r.startswith("SIP/2.0 1"):
                        self.answers[call_id].remove(r)
                        return r
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def _request(self, sock, method, ruri, call_id, cseq, to, tag, extra=(), dest=(GATEWAY, 5060)):
        port = sock.getsockname()[1]
        self.n += 1
        lines = ["%s %s SIP/2.0" % (method, ruri),
                 "Via: SIP/2.0/UDP %s:%d;branch=z9hG4bK-ph%d-%d;rport" % (PHONE, port, self.n, time.monotonic_ns()),
                 "Max-Forwards: 70", "From: <sip:%s@%s>;tag=%s" % ("caller" if port == CALLER_PORT else USER,
                                                                   PHONE if port == CALLER_PORT else GATEWAY, tag),
                 "To: " + to, "Call-ID: " + call_id, "CSeq: %d %s" % (cseq, method),
                 "Contact: <sip:%s@%s:%d>" % ("caller" if port == CALLER_PORT else USER, PHONE, port)]
        sock.sendto("\r\n".join(lines + list(extra) + ["Content-Length: 0", "", ""]).encode(), dest)

    def register(self):
        """ms to the 200 of a REGISTER with digest, or None and why."""
        t0 = time.monotonic()
        call_id = "reg-%d@phone" % time.monotonic_ns()
        ruri = "sip:" + GATEWAY
        to = "<sip:%s@%s>" % (USER, GATEWAY)
        self._request(self.callee, "REGISTER", ruri, call_id, 1, to, "r1", ["Expires: 600"])
        r = self._final(call_id, t0 + 5)
        if not r or not r.startswith("SIP/2.0 401"):
            return None, r.split("\r\n")[0] if r else "no answer"
        ch = header(r, "WWW-Authenticate")
        realm, nonce = re.search(r'realm="([^"]*)"', ch).group(1), re.search(r'nonce="([^"]*)"', ch).group(1)
        ha1, ha2 = md5("%s:%s:%s" % (USER, realm, PASSWORD)), md5("REGISTER:" + ruri)
        resp = md5(":".join((ha1, nonce, "00000001", "0a4f113b", "auth", ha2)))
        auth = ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, nc=00000001, '
                'cnonce="0a4f113b", response="%s", algorithm=MD5' % (USER, realm, nonce, ruri, resp))
        self._request(self.callee, "REGISTER", ruri, call_id, 2, to, "r1", ["Expires: 600", auth])
        r = self._final(call_id, t0 + 5)
        if not r or not r.startswith("SIP/2.0 200"):
            return None, r.split("\r\n")[0] if r else "no answer"
        return (time.monotonic() - t0) * 1000, None

    def call(self):
        """ms to the 200 of the INVITE and of the BYE, or None and why."""
        call_id = "call-%d@phone" % time.monotonic_ns()
        to = "<sip:%s@%s>" % (USER, GATEWAY)
        t0 = time.monotonic()
        self._request(self.caller, "INVITE", "sip:%s@%s" % (USER, GATEWAY), call_id, 1, to, "c1")
        r = self._final(call_id, t0 + 5)
        if not r or not r.startswith("SIP/2.0 200"):
            return None, None, r.split("\r\n")[0] if r else "no answer"
        invite_ms = (time.monotonic() - t0) * 1000
        to = header(r, "To")
        contact = re.search(r"<([^>]+)>", header(r, "Contact")).group(1)
        routes = [rr for h in re.findall(r"^Record-Route:\s*(.*?)\r$", r, re.M | re.I) for rr in h.split(",")]
        route = ["Route: " + ", ".join(reversed([x.strip() for x in routes]))] if routes else []
        self._request(self.caller, "ACK", contact, call_id, 1, to, "c1", route)
        t1 = time.monotonic()
        self._request(self.caller, "BYE", contact, call_id, 2, to, "c1", route)
        r = self._final(call_id, t1 + 5)
        if not r or not r.startswith("SIP/2.0 200"):
            return invite_ms, None, "BYE: " + (r.split("\r\n")[0] if r else "no answer")
        return invite_ms, (time.monotonic() - t1) * 1000, None


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def med_max(values):
    if not values:
        return "      -       -"
    return "%7.1f %7.1f" % (statistics.median(values), max(values))


def run_phase(a, s, d, phone, name, hosts, idle_anon):
    loads = []
    for host in hosts:
        for mode, args in PHASES[name]:
            cmd = ["ip", "netns", "exec", s.ns, "taskset", "-c", a.load_cpu, sys.executable, FLOOD, "--source", host,
                   "--target", GATEWAY, "--mode", mode, "--seconds", str(a.phase_s + 2)] + args
            loads.append(subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True))
    pid = d.pid
    t0 = time.monotonic()
    ticks0 = cpu_ticks(pid)
    reg, inv, bye, failed, peak, fds = [], [], [], [], 0, 0
    next_sample = t0
    while time.monotonic() - t0 < a.phase_s:
        ms, why = phone.register()
        reg.append(ms) if ms is not None else failed.append("REGISTER: " + why)
        i_ms, b_ms, why = phone.call()
        if why:
            failed.append(why)
        if i_ms is not None:
            inv.append(i_ms)
        if b_ms is not None:
            bye.append(b_ms)
        if time.monotonic() >= next_sample:
            peak = max(peak, rollup(pid)["Anonymous"])
            fds = max(fds, len(os.listdir("/proc/%d/fd" % pid)))
            next_sample += 1
        time.sleep(max(0.0, a.interval_ms / 1000.0 - (time.monotonic() - t0) % (a.interval_ms / 1000.0)))
    seconds = time.monotonic() - t0
    cpu = 100.0 * (cpu_ticks(pid) - ticks0) / TICK / seconds
    r = rollup(pid)
    peak = max(peak, r["Anonymous"])
    fds = max(fds, len(os.listdir("/proc/%d/fd" % pid)))
    counts = {}
    for p in loads:
        out, _ = p.communicate(timeout=60)
        lines = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
        for k, v in (lines[-1] if lines else {}).items():
            counts[k] = counts.get(k, 0) + v
    print("%-6s %8d %8d %8d %5.0f %5d | %s | %s | %s | %3d | %s" % (
        name, r["Anonymous"] - idle_anon, peak - idle_anon, r["Pss"], cpu, fds, med_max(reg), med_max(inv),
        med_max(bye), len(failed), " ".join("%s %d" % kv for kv in sorted(counts.items()))), flush=True)
    if failed:
        print("       failed: %s" % "; ".join(sorted(set(failed))[:4]), flush=True)
    if name.startswith("invite"):
        time.sleep(35)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("-b", "--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--addresses", type=int, default=4, help="addresses of the one host")
    ap.add_argument("--phase-s", type=float, default=20)
    ap.add_argument("--interval-ms", type=float, default=500, help="between the phone's rounds")
    ap.add_argument("--daemon-cpu", default="6")
    ap.add_argument("--load-cpu", default="7")
    ap.add_argument("--phone-cpu", default="5")
    ap.add_argument("phases", nargs="*", default=["idle", "flood", "deaf", "hold", "all", "invite", "invite-ua", "idle"])
    a = ap.parse_args()
    for p in a.phases:
        if p not in PHASES:
            ap.error("unknown phase %s" % p)
    a.build = os.path.abspath(a.build)
    os.sched_setaffinity(0, {int(c) for c in a.phone_cpu.split(",")})
    os.environ["LINEGW_BINARY"] = os.path.join(a.build, "daemon", "linegw")
    os.environ["LINEGW_SIM_BINARY"] = os.path.join(a.build, "sim", "linegw-sim")
    from linegw_harness import Scratch

    with Scratch() as s:
        s.write_config({"channels": {}, "dvo": {}, "globalconf": {"dhcp": "no", "flags": 0}, "ipaddr": GATEWAY,
                        "netmask": "255.255.255.0", "master": 0,
                        "userlist": [{"n": USER, "p": PASSWORD}, {"n": "202", "p": "pw-202"}]})
        s.make_tls_certificate()
        sim = s.start_sim()
        subprocess.run(["taskset", "-a", "-p", "-c", a.phone_cpu, str(sim.proc.pid)], stdout=subprocess.DEVNULL)
        s.run("ip", "addr", "flush", "dev", "eth0p")
        d = s.start(wrapper='exec taskset -c %s "$0" "$@"' % a.daemon_cpu)
        d.wait_line(r"IP change .* --> %s detected" % re.escape(GATEWAY), 60)
        hosts = ["10.0.0.2"] + ["10.0.0.%d" % (3 + i) for i in range(1, a.addresses)]
        for addr in [PHONE] + hosts:
            s.run("ip", "addr", "add", addr + "/24", "dev", "eth0p")
        for port in (5060, 5061):
            d.wait_until("nothing listens on %d" % port, lambda: s.listening("t", port), 60)
        s.wait_udp_port(d, 5060, 60)
        phone = Phone(s)
        ms, why = phone.register()
        if ms is None:
            raise SystemExit("the phone does not register: %s" % why)
        time.sleep(3)
        idle_anon = rollup(d.pid)["Anonymous"]
        print("daemon on core %s, host's loads on %s, phone on %s; one host of %d addresses; %g s a phase; "
              "idle Anonymous %d kB" % (a.daemon_cpu, a.load_cpu, a.phone_cpu, len(hosts), a.phase_s, idle_anon))
        print("%-6s %8s %8s %8s %5s %5s | %15s | %15s | %15s | %3s | %s" % (
            "phase", "anon+kB", "peak+kB", "pss-kB", "cpu%", "fds", "REGISTER ms", "INVITE ms", "BYE ms", "bad",
            "host's counts"))
        print("%-6s %8s %8s %8s %5s %5s | %15s | %15s | %15s |" % ("", "", "", "", "", "", "med     max",
                                                                 "med     max", "med     max"))
        for name in a.phases:
            run_phase(a, s, d, phone, name, hosts, idle_anon)
        d.terminate()
        d.wait(60)


if __name__ == "__main__":
    main()
