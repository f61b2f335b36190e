"""The proxy judged by a real next hop: Kamailio behind a static route of
the gateway. Every request of sip_forms (legal forms and seeded mutations)
goes once straight to Kamailio and once through the gateway; a relay in
front of Kamailio keeps what the gateway passed on. A legal request must be
passed on with the caller's bytes in every header the proxy does not own,
and Kamailio must read it as it reads the caller's own text (Request-URI
after routing, From, To, Call-ID, CSeq, body); an illegal one in a header
the proxy reads must get a 4xx and not be passed on.

Run as a script to count what a build gets wrong among more mutations:
    LINEGW_BINARY=build/daemon/linegw LINEGW_SIM_BINARY=build/sim/linegw-sim \\
        tests/e2e/test_proxy_next_hop.py --mutations 2000 [--seed N] [-v]"""

import argparse
import binascii
import glob
import hashlib
import json
import os
import re
import select
import socket
import subprocess
import sys
import time
import unittest

import controller_peer as cp
import sip_forms
from linegw_harness import Scratch, ScratchTestCase

HERE = os.path.dirname(os.path.abspath(__file__))
KAMAILIO_PORT = 5081
RELAY_PORT = 5080
CALLER_PORT = 5070
# What the proxy may change in what it passes on (and Content-Length).
OWNED = {"via", "max-forwards", "record-route", "route", "content-length"}
MUTATIONS = 300


def mark_of(data):
    m = re.search(rb"oracle-(\d+)", data)
    return int(m.group(1)) if m else None


def status_of(data):
    m = re.match(rb"SIP/2\.0 (\d{3}) ", data)
    return int(m.group(1)) if m else None


def read_of(data):
    """Kamailio's X-Read of an answer, as a dict of texts (bytes)."""
    m = re.search(rb"\r\nX-Read: ([^\r\n]*)", data, re.I)
    if not m:
        return None
    out = {}
    for item in m.group(1).split(b" "):
        k, _, v = item.partition(b"=")
        out[k.decode()] = v if k == b"b" else binascii.unhexlify(v)
    return out


def split(text):
    """Start line, header fields [(kind, raw text)] and body of a message
    written with CRLF line ends; the body cut at Content-Length."""
    head, _, body = text.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    fields = []
    for line in lines[1:]:
        if line[:1] in (b" ", b"\t") and fields:
            fields[-1][1] += b"\r\n" + line
        else:
            fields.append([sip_forms.kind(line.split(b":", 1)[0].decode(errors="replace")), line])
    for k, raw in fields:
        if k == "content-length":
            digits = raw.split(b":", 1)[1].strip()
            if digits.isdigit():
                body = body[:int(digits)]
    return lines[0], fields, body


def rewritten(sent, forwarded):
    """Why the forwarded text is not the sent one but for the proxy's own
    headers; "" when it is."""
    s_start, s_fields, s_body = split(sent)
    f_start, f_fields, f_body = split(forwarded)
    if s_start.split(b" ")[0] != f_start.split(b" ")[0] or s_start.split(b" ")[-1] != f_start.split(b" ")[-1]:
        return "start line %r" % f_start[:80]
    mine = [raw for k, raw in s_fields if k not in OWNED]
    theirs = [raw for k, raw in f_fields if k not in OWNED]
    if mine != theirs:
        for a, b in zip(mine + [b""] * len(theirs), theirs + [b""] * len(mine)):
            if a != b:
                return "header %r became %r" % (a[:100], b[:100])
    if s_body != f_body:
        return "body"
    return ""


class Next:
    """Kamailio in the namespace with the relay in front of it that keeps
    what reaches it."""

    def __init__(self, s):
        self.s = s
        mods = os.path.dirname((glob.glob("/usr/lib/*/kamailio/modules/sl.so") +
                                glob.glob("/usr/lib/kamailio/modules/sl.so"))[0])
        with open(os.path.join(HERE, "kamailio_reader.cfg")) as f:
            cfg = f.read().replace("@PORT@", str(KAMAILIO_PORT)).replace("@MODULES@", mods)
        with open(s.path("/kamailio.cfg"), "w") as f:
            f.write(cfg)
        self.log = open(s.path("/kamailio.log"), "w")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", s.ns, "kamailio", "-f", s.path("/kamailio.cfg"), "-DD", "-E", "-m", "32",
             "-M", "8", "-w", s.root, "-P", s.path("/kamailio.pid")],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.front = s.ns_socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", RELAY_PORT))
        self.back = s.ns_socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind(("127.0.0.1", 0))
        self.gateway = None
        self.kept = {}  # mark -> [what the gateway passed on]
        deadline = time.monotonic() + 30
        while not s.listening("u", KAMAILIO_PORT):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("kamailio did not start:\n" + open(s.path("/kamailio.log")).read())
            time.sleep(0.05)

    def pump(self, sock):
        data, addr = sock.recvfrom(65536)
        if sock is self.front:
            self.gateway = addr
            if status_of(data) is None:
                self.kept.setdefault(mark_of(data), []).append(data)
            self.back.sendto(data, ("127.0.0.1", KAMAILIO_PORT))
        elif self.gateway:
            self.front.sendto(data, self.gateway)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        self.front.close()
        self.back.close()


def exchange(caller, nexthop, cases, port, window, wait_s):
    """Sends each case to port, at most window unanswered at once; returns
    mark -> the final answer (or the last provisional one, or None) within
    wait_s of its sending."""
    answers = {}
    pending = {}  # mark -> sent at
    todo = list(cases)
    socks = [caller] + ([nexthop.front, nexthop.back] if nexthop else [])
    while todo or pending:
        now = time.monotonic()
        while todo and len(pending) < window:
            mark, text = todo.pop(0)
            caller.sendto(text, ("127.0.0.1", port))
            pending[mark] = time.monotonic()
            answers[mark] = None
        for mark, at in list(pending.items()):
            if now - at > wait_s:
                del pending[mark]
        ready, _, _ = select.select(socks, [], [], 0.02)
        for sock in ready:
            if sock is not caller:
                nexthop.pump(sock)
                continue
            data = caller.recv(65536)
            mark, code = mark_of(data), status_of(data)
            if mark in answers and code and (code >= 200 or answers[mark] is None):
                answers[mark] = data
                if code >= 200:
                    pending.pop(mark, None)
    return answers


class Judge:
    def __init__(self, verbose=False):
        self.verbose = verbose
        self.counts = {}
        self.faults = []

    def note(self, what, case, detail=""):
        self.counts[what] = self.counts.get(what, 0) + 1
        if what not in ("passed on as written", "passed on as written, not read by the next hop", "refused"):
            self.faults.append("%s: %s %s" % (what, case.name, detail))

    def judge(self, case, direct, answer, kept):
        code = status_of(answer) if answer else None
        sent = case.text
        if case.expect in ("400", "drop"):
            if kept:
                self.note("illegal, passed on", case, repr(kept[0][:300]))
            elif case.expect == "400" and (code is None or code < 400):
                self.note("illegal, left unanswered", case)
            else:
                self.note("refused", case)
            return
        if not kept:
            if code is None or code < 200:
                self.note("legal, dropped", case)
            else:
                self.note("legal, refused", case, answer.split(b"\r\n")[0].decode(errors="replace"))
            return
        why = rewritten(sent, kept[0])
        want = read_of(direct) if direct else None
        if want:
            # the body is what Content-Length says (what follows it in a
            # datagram is not the message's), whatever Kamailio reads of it
            want["b"] = hashlib.md5(split(sent)[2]).hexdigest().encode()
        if want is None:
            # Kamailio does not read it from the caller either: what it was
            # sent is all there is to judge
            self.note("legal, rewritten" if why else "passed on as written, not read by the next hop", case, why)
            return
        got = read_of(answer) if answer and code == 200 else None
        if got is None:
            self.note("legal, passed on as the next hop cannot read", case, repr(kept[0][:300]))
            return
        differs = [k for k in want if k not in ("ru", "rU") and want[k] != got.get(k)]
        if want["rU"] != got.get("rU"):
            differs.append("rU")
        relayed = want["ru"].startswith(b"sip:" + sip_forms.NEXT_HOP.encode())
        ru = want["ru"] if relayed else b"sip:" + want["rU"] + b"@" + sip_forms.NEXT_HOP.encode()
        if got.get("ru") != ru:
            differs.append("ru")
        if differs:
            self.note("legal, read otherwise", case,
                      " ".join("%s: %r -> %r" % (k, want.get(k), got.get(k)) for k in differs))
            return
        if why:
            self.note("legal, rewritten", case, why)
            return
        self.note("passed on as written", case)

    def report(self):
        lines = ["%5d %s" % (n, what) for what, n in sorted(self.counts.items())]
        if self.verbose:
            lines += self.faults
        return "\n".join(lines)


def start_gateway(s):
    s.write_config({"globalconf": {"dhcp": "no", "flags": "12"}, "master": 0})
    sim = s.start_sim()
    d = s.start("-d")
    d.wait_until("the proxy does not listen", lambda: s.listening("u", 5060))
    peer = cp.ControllerPeer(sim)
    if peer.request(cp.GET, 0, cp.get_body([".5.0"]), timeout=30) is None:
        raise AssertionError("the management link does not answer")
    table = json.dumps([{"p": "^sip:(9[^@]*)@", "o": 1, "t": "sip:$1@" + sip_forms.NEXT_HOP}],
                       separators=(",", ":"))
    for ident, off in enumerate(range(0, len(table), 40), 1):
        command = {"cmd": "routes", "off": off, "data": table[off:off + 40]}
        got = peer.request(cp.SET, ident, cp.set_body([(".20.0", cp.string_value(json.dumps(command)))]),
                           timeout=10, retry=10)
        if got is None:
            raise AssertionError("the route table was not taken")
    return d


def run(s, cases, verbose=False):
    """Sends the cases both ways; the judge of what the gateway did."""
    d = start_gateway(s)
    nexthop = Next(s)
    caller = s.ns_socket(socket.AF_INET, socket.SOCK_DGRAM)
    caller.bind(("127.0.0.1", CALLER_PORT))
    try:
        marked = [(mark_of(c.text), c.text) for c in cases]
        direct = exchange(caller, None, marked, KAMAILIO_PORT, 32, 1.0)
        via_gateway = exchange(caller, nexthop, marked, 5060, 16, 3.0)
        judge = Judge(verbose)
        for c in cases:
            m = mark_of(c.text)
            judge.judge(c, direct.get(m), via_gateway.get(m), nexthop.kept.get(m, []))
        return judge, d
    finally:
        caller.close()
        nexthop.close()


def cases(mutations, seed):
    table = sip_forms.numbered(sip_forms.table(), 1)
    return table + sip_forms.mutations(mutations, seed, len(table) + 1)


class ProxyNextHopTest(ScratchTestCase):
    def setUp(self):
        if not glob.glob("/usr/lib/*/kamailio/modules/sl.so"):
            self.skipTest("kamailio not installed")

    def test_the_next_hop_reads_what_the_caller_wrote(self):
        s = self.scratch()
        judge, d = run(s, cases(MUTATIONS, 89), verbose=True)
        self.assertEqual(judge.faults, [], "\n" + judge.report() + "\n--- daemon\n" + "\n".join(d.output()[-20:]))
        d.terminate()
        self.assertEqual(d.wait(), 0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--mutations", type=int, default=MUTATIONS)
    ap.add_argument("--seed", type=int, default=89)
    ap.add_argument("-v", "--verbose", action="store_true")
    a = ap.parse_args()
    with Scratch() as s:
        judge, d = run(s, cases(a.mutations, a.seed), a.verbose)
        print(judge.report())
        d.terminate()
        d.wait()


if __name__ == "__main__":
    main()
