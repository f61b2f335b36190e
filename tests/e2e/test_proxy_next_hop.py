"""The proxy judged by a real next hop: Kamailio behind a static route of
the gateway. Every request of sip_forms (legal forms and seeded mutations)
goes once straight to Kamailio and once through the gateway; a relay in
front of Kamailio keeps what the gateway passed on. A legal request must be
passed on with the caller's bytes in every header the proxy does not own,
and Kamailio must read it as it reads the caller's own text (Request-URI
after routing, From, To, Call-ID, CSeq, body); an illegal one in a header
the proxy reads must get a 4xx and not be passed on. Some go by TCP, some
are over 1,300 bytes (those must reach the next hop by TCP). For some the
relay answers itself, legal but unusual answers (several Via lines, folded
and unknown headers, a 3xx with several Contacts, challenges, a 2xx with
Record-Route): the caller must get each as the next hop wrote it, less the
proxy's Via.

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


def frames(buf):
    """The whole messages at the head of a stream buffer (framed by
    Content-Length, 0 when absent) and what is left."""
    out = []
    while True:
        end = buf.find(b"\r\n\r\n")
        if end < 0:
            return out, buf
        m = re.search(rb"\r\n(?:content-length|l)[ \t]*:[ \t]*(\d+)", buf[:end + 2], re.I)
        total = end + 4 + (int(m.group(1)) if m else 0)
        if len(buf) < total:
            return out, buf
        out.append(buf[:total])
        buf = buf[total:]


def without_top_via(answer):
    """The answer less its first Via line (the proxy's own, alone on it)."""
    lines = answer.split(b"\r\n")
    for i, line in enumerate(lines[1:], 1):
        if sip_forms.kind(line.split(b":", 1)[0].decode(errors="replace")) == "via":
            return b"\r\n".join(lines[:i] + lines[i + 1:])
    return answer


def answer_lines(request):
    """The lines an answer repeats of request: every Via line as it came,
    From, To with a tag, Call-ID, CSeq."""
    _, fields, _ = split(request)
    out = []
    for k, raw in fields:
        if k == "to":
            raw += b";tag=nh"
        if k in ("via", "from", "to", "call-id", "cseq"):
            out.append(raw)
    return out


def body_of(text):
    return b"Content-Length: %d\r\n\r\n%s" % (len(text), text)


# The next hop's own answers, legal but unusual: name -> what it answers to
# a request (bytes).
ANSWERS = {
    "unknown and folded headers": lambda r: b"\r\n".join(
        [b"SIP/2.0 200 Fine  by  me"] + answer_lines(r) +
        [b"X-Unknown-Header:   ;;,,; odd", b"Subject: an answer\r\n   on two lines", b"x-lower: yes",
         b"Server:Next Hop/1.0", body_of(b"")]),
    "3xx with several Contacts": lambda r: b"\r\n".join(
        [b"SIP/2.0 302 Moved Temporarily"] + answer_lines(r) +
        [b"Contact: <sip:a@127.0.0.1:5090>;q=0.5, \"B\" <sip:b@127.0.0.1:5091;transport=tcp>;q=0.9",
         b"m: <sip:c@[2001:db8::3]>;expires=60", b"Expires: 60", body_of(b"")]),
    "401 challenges": lambda r: b"\r\n".join(
        [b"SIP/2.0 401 Unauthorized"] + answer_lines(r) +
        [b'WWW-Authenticate: Digest realm="nh", nonce="1a2b",\r\n qop="auth,auth-int", algorithm=MD5',
         b'WWW-Authenticate: NewScheme  realm="nh",x=y', body_of(b"")]),
    "407 challenge": lambda r: b"\r\n".join(
        [b"SIP/2.0 407 Proxy Authentication Required"] + answer_lines(r) +
        [b'Proxy-Authenticate:Digest   realm="nh" ,nonce="3c4d" , stale=FALSE', body_of(b"")]),
    "2xx with Record-Route": lambda r: b"\r\n".join(
        [b"SIP/2.0 200 OK"] + answer_lines(r)[:1] + [b"Record-Route: <sip:nh.example.com;lr>"] +
        [raw for k, raw in split(r)[1] if k == "record-route"] + answer_lines(r)[1:] +
        [b"Contact: <sip:9123@127.0.0.1:5080>", b"Content-Type: application/sdp",
         body_of(sip_forms.SDP.encode())]),
}


def answer_cases(first):
    """Requests the relay answers itself, one per answer of ANSWERS, the
    caller's Via in two lines (a proxy before it)."""
    out = []
    for i, (name, _) in enumerate(sorted(ANSWERS.items())):
        method = "INVITE" if name.startswith("2xx") else "MESSAGE"
        r = sip_forms.base(method, 0)
        r.headers.insert(1, ["Via", ": ", "SIP/2.0/UDP 10.9.9.9:5060;branch=z9hG4bKbefore;received=10.9.9.9"])
        c = sip_forms.Case("answer: " + name, r.render(), "pass")
        c.answer = name
        out.append(c)
    return sip_forms.numbered(out, first)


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
        self.listener = s.ns_socket()
        self.listener.bind(("127.0.0.1", RELAY_PORT))
        self.listener.listen(8)
        self.streams = {}  # connection -> what it sent that is not yet a whole message
        self.gateway = None
        self.kept = {}  # mark -> [what the gateway passed on]
        self.by_tcp = {}  # mark -> the connection a request of it came on
        self.answer_with = {}  # mark -> name in ANSWERS: the relay answers it
        self.answered = {}  # mark -> what the relay answered
        deadline = time.monotonic() + 30
        while not s.listening("u", KAMAILIO_PORT):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("kamailio did not start:\n" + open(s.path("/kamailio.log")).read())
            time.sleep(0.05)

    def sockets(self):
        return [self.front, self.back, self.listener] + list(self.streams)

    def pump(self, sock):
        if sock is self.listener:
            conn, _ = sock.accept()
            self.streams[conn] = b""
            return
        if sock in self.streams:
            chunk = sock.recv(65536)
            if not chunk:
                del self.streams[sock]
                sock.close()
                return
            messages, self.streams[sock] = frames(self.streams[sock] + chunk)
            for data in messages:
                self.from_gateway(data, sock)
            return
        data, addr = sock.recvfrom(65536)
        if sock is self.front:
            self.gateway = addr
            self.from_gateway(data, None)
            return
        # Kamailio's answer: back by the transport its request came on
        conn = self.by_tcp.get(mark_of(data))
        if conn is not None:
            conn.sendall(data.replace(b"SIP/2.0/UDP ", b"SIP/2.0/TCP ", 1))
        elif self.gateway:
            self.front.sendto(data, self.gateway)

    def from_gateway(self, data, conn):
        mark = mark_of(data)
        if status_of(data) is not None:
            return
        self.kept.setdefault(mark, []).append(data)
        if conn is not None:
            self.by_tcp[mark] = conn
        if mark in self.answer_with and not data.startswith((b"ACK ", b"CANCEL ")):
            answer = ANSWERS[self.answer_with[mark]](data)
            self.answered[mark] = answer
            if conn is not None:
                conn.sendall(answer)
            else:
                self.front.sendto(answer, self.gateway)
            return
        # Kamailio listens on UDP alone: it reads a TCP request as the same
        # text with UDP in the proxy's Via
        if conn is not None:
            data = data.replace(b"SIP/2.0/TCP ", b"SIP/2.0/UDP ", 1)
        self.back.sendto(data, ("127.0.0.1", KAMAILIO_PORT))

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        for sock in [self.front, self.back, self.listener] + list(self.streams):
            sock.close()


class Caller:
    """The caller at 127.0.0.1:5070, by UDP or over one TCP connection to
    the gateway."""

    def __init__(self, s, tcp=False):
        self.tcp = tcp
        self.sock = s.ns_socket(socket.AF_INET, socket.SOCK_STREAM if tcp else socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", CALLER_PORT))
        self.buf = b""
        if tcp:
            self.sock.connect(("127.0.0.1", 5060))

    def fileno(self):
        return self.sock.fileno()

    def send(self, text, port):
        if self.tcp:
            self.sock.sendall(text)
        else:
            self.sock.sendto(text, ("127.0.0.1", port))

    def read(self):
        if not self.tcp:
            return [self.sock.recv(65536)]
        messages, self.buf = frames(self.buf + self.sock.recv(65536))
        return messages

    def close(self):
        self.sock.close()


def exchange(caller, nexthop, cases, port, window, wait_s):
    """Sends each case to port, at most window unanswered at once; returns
    mark -> the final answer (or the last provisional one, or None) within
    wait_s of its sending."""
    answers = {}
    pending = {}  # mark -> sent at
    todo = list(cases)
    while todo or pending:
        now = time.monotonic()
        while todo and len(pending) < window:
            mark, text = todo.pop(0)
            caller.send(text, port)
            pending[mark] = time.monotonic()
            answers[mark] = None
        for mark, at in list(pending.items()):
            if now - at > wait_s:
                del pending[mark]
        socks = [caller] + (nexthop.sockets() if nexthop else [])
        ready, _, _ = select.select(socks, [], [], 0.02)
        for sock in ready:
            if sock is not caller:
                nexthop.pump(sock)
                continue
            for data in caller.read():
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
        if what not in ("passed on as written", "passed on as written, not read by the next hop", "refused",
                        "answer passed back as written"):
            self.faults.append("%s: %s %s" % (what, case.name, detail))

    def judge(self, case, direct, answer, kept, nexthop):
        code = status_of(answer) if answer else None
        sent = case.text
        mark = mark_of(sent)
        if kept and len(kept[0]) > 1300 and mark not in nexthop.by_tcp:
            self.note("big, passed on by UDP", case, "%d bytes" % len(kept[0]))
            return
        if getattr(case, "answer", None):
            given = nexthop.answered.get(mark)
            if given is None:
                self.note("not passed on to be answered", case)
            elif answer != without_top_via(given):
                self.note("answer passed back otherwise", case, "%r became %r" % (given, answer))
            else:
                self.note("answer passed back as written", case)
            return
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
    callers = [Caller(s)]
    try:
        def udp_text(c):
            # the caller's own Via says how it sent; Kamailio is asked by UDP
            return c.text.replace(b"SIP/2.0/TCP %s;" % sip_forms.CALLER.encode(),
                                  b"SIP/2.0/UDP %s;" % sip_forms.CALLER.encode(), 1)

        direct = exchange(callers[0], None, [(mark_of(c.text), udp_text(c)) for c in cases
                                             if not getattr(c, "answer", None)], KAMAILIO_PORT, 32, 1.0)
        nexthop.answer_with = {mark_of(c.text): c.answer for c in cases if getattr(c, "answer", None)}
        via_gateway = exchange(callers[0], nexthop, [(mark_of(c.text), c.text) for c in cases
                                                     if not getattr(c, "tcp", False)], 5060, 16, 3.0)
        by_tcp = [(mark_of(c.text), c.text) for c in cases if getattr(c, "tcp", False)]
        if by_tcp:
            callers.append(Caller(s, tcp=True))
            via_gateway.update(exchange(callers[1], nexthop, by_tcp, 5060, 16, 3.0))
        judge = Judge(verbose)
        for c in cases:
            m = mark_of(c.text)
            judge.judge(c, direct.get(m), via_gateway.get(m), nexthop.kept.get(m, []), nexthop)
        return judge, d
    finally:
        for caller in callers:
            caller.close()
        nexthop.close()


def framed(case):
    """Whether a case's text is one whole message by its Content-Length, as
    a stream needs."""
    whole, rest = frames(case.text)
    return len(whole) == 1 and not rest


def over_tcp(case):
    """The case as a caller on TCP writes it; None where its Via is not
    written plainly enough to say so."""
    udp = b"SIP/2.0/UDP %s;" % sip_forms.CALLER.encode()
    if udp not in case.text:
        return None
    c = sip_forms.Case(case.name + " (TCP)", case.text.replace(udp, b"SIP/2.0/TCP %s;" % sip_forms.CALLER.encode(), 1),
                       case.expect)
    c.tcp = True
    return c


def cases(mutations, seed):
    table = sip_forms.numbered(sip_forms.table() + sip_forms.big(), 1)
    n = len(table) + 1
    # legal forms and the big ones again by TCP: those a stream can frame,
    # but REGISTER (relayed for a caller of another domain only from the
    # trusted loopback over UDP)
    tcp = [over_tcp(c) for c in sip_forms.table() + sip_forms.big()
           if c.expect == "pass" and framed(c) and not c.text.startswith(b"REGISTER ")]
    tcp = sip_forms.numbered([c for c in tcp if c], n)
    for c in tcp:
        # a branch of its own: with the UDP one's, the proxy would take it for
        # that request sent again
        at = c.text.index(b"SIP/2.0/TCP %s;" % sip_forms.CALLER.encode())
        at = c.text.lower().index(b"z9hg4bk", at) + len(b"z9hG4bK")
        c.text = c.text[:at] + b"t" + c.text[at:]
    n += len(tcp)
    answers = answer_cases(n)
    n += len(answers)
    return table + tcp + answers + sip_forms.mutations(mutations, seed, n)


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
