"""A SIP phone over UDP inside a test's namespace, driven step by step by
the test: it places calls (INVITE, CANCEL, BYE) and takes them (100, 180,
200, a refusal, BYE), acknowledges what RFC 3261 has it acknowledge,
answers BYE, CANCEL and in-dialog requests, and retransmits its requests
and final answers over UDP. Each call keeps what crossed it, stamped, so a
test can ask how it ended and whether anything of it was left open.

    callee = SipPeer(s, 5170, "211"); callee.register()
    caller = SipPeer(s, 5171, "caller")
    call = caller.invite("sip:9211@10.0.0.1")
    far = callee.incoming_call(10); far.ring(); far.answer()
    call.wait(lambda c: c.answered); call.bye()
"""

import itertools
import re
import socket
import threading
import time

PROXY = ("10.0.0.1", 5060)
COMPACT = {"v": "via", "f": "from", "t": "to", "i": "call-id", "m": "contact", "l": "content-length",
           "c": "content-type", "k": "supported", "s": "subject"}
T1, T2 = 0.5, 4.0
SDP = ("v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       "m=audio %d RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n")
_ids = itertools.count(1)


def split_list(value):
    """A header's comma-separated values, commas inside <> or quotes kept."""
    out, depth, quoted, start = [], 0, False, 0
    for i, ch in enumerate(value):
        if ch == '"':
            quoted = not quoted
        elif not quoted and ch == "<":
            depth += 1
        elif not quoted and ch == ">":
            depth -= 1
        elif not quoted and depth == 0 and ch == ",":
            out.append(value[start:i].strip())
            start = i + 1
    out.append(value[start:].strip())
    return [v for v in out if v]


def uri_of(name_addr):
    m = re.search(r"<([^>]*)>", name_addr)
    return m.group(1) if m else name_addr.split(";")[0].strip()


def host_port(uri):
    m = re.match(r"sips?:(?:[^@;>]*@)?([^:;>]+)(?::(\d+))?", uri)
    return m.group(1), int(m.group(2) or 5060)


def tag_of(value):
    m = re.search(r";\s*tag=([^;>\s]+)", value.split(">")[-1] if ">" in value else value)
    return m.group(1) if m else None


def datagram_of_call(sock, call, timeout):
    """The first datagram on sock whose Call-ID (or i) is call, as bytes;
    others are dropped. None when none came within timeout seconds."""
    deadline = time.monotonic() + timeout
    pattern = re.compile(rb"^(Call-ID|i) *: *" + re.escape(call.encode()) + rb"\r?$", re.M | re.I)
    while True:
        sock.settimeout(max(deadline - time.monotonic(), 0.01))
        try:
            data = sock.recv(65536)
        except socket.timeout:
            return None
        if pattern.search(data):
            return data


class Message:
    def __init__(self, data):
        text = data.decode(errors="replace")
        head, _, self.body = text.partition("\r\n\r\n")
        lines = head.split("\r\n")
        self.first = lines[0]
        self.headers = []
        for line in lines[1:]:
            if line[:1] in " \t" and self.headers:
                name, value = self.headers[-1]
                self.headers[-1] = (name, value + " " + line.strip())
            elif ":" in line:
                name, value = line.split(":", 1)
                name = name.strip().lower()
                self.headers.append((COMPACT.get(name, name), value.strip()))
        parts = self.first.split(" ", 2)
        self.is_response = parts[0].startswith("SIP/")
        self.status = int(parts[1]) if self.is_response else None
        self.method = None if self.is_response else parts[0]
        self.uri = None if self.is_response else parts[1]

    def get(self, name):
        return next((v for n, v in self.headers if n == name), None)

    def all(self, name):
        """Every value of the header, its comma-separated lists split."""
        return [item for n, v in self.headers if n == name for item in split_list(v)]

    @property
    def call_id(self):
        return self.get("call-id")

    @property
    def cseq(self):
        number, method = self.get("cseq").split()
        return int(number), method

    @property
    def branch(self):
        m = re.search(r";\s*branch=([^;,\s]+)", self.all("via")[0])
        return m.group(1) if m else None


class Call:
    """One call of the peer; role "uac" (placed) or "uas" (taken). Every
    message it sent or received is in log as (monotonic time, text)."""

    def __init__(self, peer, role):
        self.peer, self.role = peer, role
        self.log = []
        self.provisional = []      # statuses of the 1xx received (uac) or sent (uas)
        self.final = None          # the INVITE's final status
        self.answered = False      # a 2xx crossed
        self.ended = None          # "bye sent", "bye received", or the final status of a refusal
        self.ended_at = None
        self.acked = False         # uas: the final answer was acknowledged
        self.cancel_final = None   # uac: the CANCEL's answer
        self.bye_final = None      # the status our BYE got
        self.route = []
        self.remote_target = None
        self.cseq = 1
        self.started = time.monotonic()

    def note(self, text):
        self.log.append((time.monotonic(), text))

    def wait(self, condition, timeout=10):
        """Waits until condition(call) holds; whether it did."""
        with self.peer.cond:
            return self.peer.cond.wait_for(lambda: condition(self), timeout)

    @property
    def over(self):
        """Nothing of the call is left open on this side."""
        if self.ended is None:
            return False
        return self.role == "uac" or self.acked or self.final is None or self.final < 200

    def summary(self):
        """The call as its user saw it: "183 487", "180 200 bye sent", ..."""
        return " ".join([str(s) for s in self.provisional if s != 100] + [self.outcome()])

    def outcome(self):
        """How it ended: "487", "200 bye sent", "200 bye received", ..."""
        if not self.answered:
            return str(self.final) if self.final else "no final"
        return "%d %s" % (self.final, self.ended or "still up")

    # ---- in a dialog ----

    def bye(self):
        with self.peer.cond:
            self.note("BYE sent")
            self.ended, self.ended_at = "bye sent", time.monotonic()
            self.peer.cond.notify_all()
            self.cseq += 1
            self.peer.request("BYE", self.remote_target, self.local, self.remote, self.call_id, self.cseq,
                              "".join("Route: %s\r\n" % r for r in self.route), None, self)


class UacCall(Call):
    def __init__(self, peer, uri):
        super().__init__(peer, "uac")
        n = next(_ids)
        self.uri = uri
        self.call_id = "%d-%d@127.0.0.1" % (peer.port, n)
        self.local = "<sip:%s@127.0.0.1>;tag=c%d" % (peer.user, n)
        self.remote = "<%s>" % uri
        self.branch = "z9hG4bK-%d-%d" % (peer.port, n)
        self.invite = None
        self.cancelled = False

    def start(self):
        sdp = SDP % (self.peer.port + 10000)
        self.invite = self.peer.message(
            "INVITE %s SIP/2.0" % self.uri, self.branch, self.local, self.remote, self.call_id, "1 INVITE",
            "Contact: <sip:%s@127.0.0.1:%d>\r\nContent-Type: application/sdp\r\n" % (self.peer.user, self.peer.port),
            sdp)
        self.note("INVITE sent")
        self.peer.send(self.invite, PROXY, retransmit=self)

    def cancel(self):
        """CANCEL once a provisional answer came; returns at once."""
        with self.peer.cond:
            self.cancelled = True
            self.note("CANCEL sent")
            msg = self.peer.message("CANCEL %s SIP/2.0" % self.uri, self.branch, self.local, self.remote,
                                    self.call_id, "1 CANCEL", "", None)
            self.peer.send(msg, PROXY, retransmit=("CANCEL", self))

    def give_up(self):
        """CANCEL before the final answer, else BYE."""
        with self.peer.cond:
            if self.final is None:
                self.cancel()
            elif self.answered and self.ended is None:
                self.bye()

    def on_response(self, m):
        number, method = m.cseq
        if method == "CANCEL":
            self.cancel_final = m.status
            self.peer.stop_retransmit(("CANCEL", self))
            return
        if method == "BYE":
            self.bye_final = m.status
            self.peer.stop_retransmit(("BYE", self))
            return
        if method != "INVITE":
            return
        self.peer.stop_retransmit(self)
        if m.status < 200:
            self.note("%d received" % m.status)
            self.provisional.append(m.status)
            return
        to = m.get("to")
        if 200 <= m.status < 300:
            # Every 2xx (retransmissions too) is acknowledged; one that
            # crossed our CANCEL is ended at once.
            first = not self.answered
            if first:
                self.note("%d received" % m.status)
                self.final, self.answered = m.status, True
                self.remote = to
                self.route = list(reversed(m.all("record-route")))
                self.remote_target = uri_of(m.get("contact"))
            self.peer.request("ACK", self.remote_target, self.local, self.remote, self.call_id, 1,
                              "".join("Route: %s\r\n" % r for r in self.route), None, None, cseq_method="ACK")
            if first and self.cancelled and self.ended is None:
                self.bye()
            return
        if self.final is None:
            self.note("%d received" % m.status)
            self.final = m.status
            self.ended, self.ended_at = str(m.status), time.monotonic()
        ack = self.peer.message("ACK %s SIP/2.0" % self.uri, self.branch, self.local, to, self.call_id, "1 ACK", "",
                                None)
        self.peer.send(ack, PROXY)


class UasCall(Call):
    def __init__(self, peer, invite, source):
        super().__init__(peer, "uas")
        self.invite, self.source = invite, source
        self.call_id = invite.call_id
        self.tag = "s%d" % next(_ids)
        self.remote = invite.get("from")
        self.local = invite.get("to") + ";tag=" + self.tag
        self.route = invite.all("record-route")
        self.remote_target = uri_of(invite.get("contact") or "<%s>" % uri_of(invite.get("from")))
        self.cseq = 0
        self.last = None
        self.cancelled = False
        self.note("INVITE received")

    def _respond(self, status, reason, body=None, final=False):
        with self.peer.cond:
            if self.final is not None:
                return
            msg = self.peer.response(self.invite, status, reason, self.tag if status > 100 else None, body,
                                     dialog=status < 300)
            self.last = msg
            if status < 200:
                self.provisional.append(status)
            else:
                self.final = status
                self.answered = status < 300
                if not self.answered:
                    self.ended, self.ended_at = str(status), time.monotonic()
            self.note("%d sent" % status)
            self.peer.send(msg, self.source, retransmit=("final", self) if final else None)
            self.peer.cond.notify_all()

    def trying(self):
        self._respond(100, "Trying")

    def ring(self):
        self._respond(180, "Ringing")

    def answer(self):
        self._respond(200, "OK", SDP % (self.peer.port + 10000), final=True)

    def refuse(self, status):
        self._respond(status, {486: "Busy Here", 603: "Decline"}.get(status, "Refused"), final=True)

    def on_cancel(self, m, source):
        self.peer.send(self.peer.response(m, 200, "OK", self.tag), source)
        self.note("CANCEL received")
        self.cancelled = True
        if self.final is None:
            self._respond(487, "Request Terminated", final=True)


class SipPeer:
    def __init__(self, scratch, port, user):
        self.port, self.user = port, user
        self.sock = scratch.ns_socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.sock.settimeout(0.05)
        self.cond = threading.Condition()
        self.calls = {}           # Call-ID: call
        self.taken = []           # calls taken, in order
        self.pending = {}         # retransmission key: [data, address, next time, interval, deadline]
        self.registered = None
        self.unexpected = []      # requests the peer had no call for
        self.closed = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def close(self):
        self.closed = True
        self.thread.join(2)
        self.sock.close()

    # ---- building ----

    def message(self, first, branch, frm, to, call_id, cseq, extra, body):
        body = body or ""
        return ("%s\r\nVia: SIP/2.0/UDP 127.0.0.1:%d;branch=%s;rport\r\nMax-Forwards: 70\r\nFrom: %s\r\nTo: %s\r\n"
                "Call-ID: %s\r\nCSeq: %s\r\n%sContent-Length: %d\r\n\r\n%s"
                % (first, self.port, branch, frm, to, call_id, cseq, extra, len(body), body)).encode()

    def request(self, method, uri, frm, to, call_id, cseq, route, body, call, cseq_method=None):
        branch = "z9hG4bK-%d-r%d" % (self.port, next(_ids))
        extra = route + "Contact: <sip:%s@127.0.0.1:%d>\r\n" % (self.user, self.port)
        if body:
            extra += "Content-Type: application/sdp\r\n"
        msg = self.message("%s %s SIP/2.0" % (method, uri), branch, frm, to, call_id,
                           "%d %s" % (cseq, cseq_method or method), extra, body)
        first_route = uri_of(route.split("\r\n")[0][len("Route: "):]) if route else uri
        self.send(msg, host_port(first_route), retransmit=(method, call) if call and method != "ACK" else None)
        return msg

    def response(self, req, status, reason, tag=None, body=None, dialog=False):
        lines = ["SIP/2.0 %d %s" % (status, reason)]
        lines += ["Via: %s" % v for v in req.all("via")]
        to = req.get("to")
        if tag and not tag_of(to):
            to += ";tag=" + tag
        lines += ["From: %s" % req.get("from"), "To: %s" % to, "Call-ID: %s" % req.call_id, "CSeq: %s" % req.get("cseq")]
        if dialog and status > 100 and req.method == "INVITE":
            lines += ["Record-Route: %s" % r for r in req.all("record-route")]
            lines.append("Contact: <sip:%s@127.0.0.1:%d>" % (self.user, self.port))
        body = body or ""
        if body:
            lines.append("Content-Type: application/sdp")
        lines.append("Content-Length: %d" % len(body))
        return ("\r\n".join(lines) + "\r\n\r\n" + body).encode()

    # ---- sending ----

    def send(self, data, address, retransmit=None):
        self.sock.sendto(data, address)
        if retransmit is not None:
            now = time.monotonic()
            self.pending[retransmit] = [data, address, now + T1, T1, now + 32]

    def stop_retransmit(self, key):
        self.pending.pop(key, None)

    def _retransmit(self):
        now = time.monotonic()
        for key, p in list(self.pending.items()):
            if now >= p[4]:
                del self.pending[key]
            elif now >= p[2]:
                self.sock.sendto(p[0], p[1])
                p[3] = min(p[3] * 2, T2)
                p[2] = now + p[3]

    # ---- the phone's user ----

    def register(self, timeout=10):
        """Registers the user at the proxy from this address (loopback: no challenge)."""
        n = next(_ids)
        msg = self.message("REGISTER sip:%s SIP/2.0" % PROXY[0], "z9hG4bK-%d-reg%d" % (self.port, n),
                           "<sip:%s@%s>;tag=r%d" % (self.user, PROXY[0], n), "<sip:%s@%s>" % (self.user, PROXY[0]),
                           "reg-%d-%d" % (self.port, n), "1 REGISTER",
                           "Contact: <sip:%s@127.0.0.1:%d>\r\nExpires: 3600\r\n" % (self.user, self.port), None)
        with self.cond:
            self.registered = None
            self.send(msg, PROXY, retransmit="REGISTER")
            if not self.cond.wait_for(lambda: self.registered is not None, timeout) or self.registered != 200:
                raise AssertionError("%s did not register: %s" % (self.user, self.registered))

    def invite(self, uri):
        with self.cond:
            call = UacCall(self, uri)
            self.calls[call.call_id] = call
            call.start()
            return call

    def incoming_call(self, timeout, after=0):
        """The call taken after the first `after` ones, once it came; None after timeout."""
        with self.cond:
            if self.cond.wait_for(lambda: len(self.taken) > after, timeout):
                return self.taken[after]
            return None

    # ---- receiving ----

    def _run(self):
        while not self.closed:
            try:
                data, source = self.sock.recvfrom(65536)
            except socket.timeout:
                data = None
            except OSError:
                return
            with self.cond:
                if data:
                    try:
                        m = Message(data)
                        if m.is_response:
                            self._on_response(m)
                        else:
                            self._on_request(m, source)
                    except (ValueError, IndexError, AttributeError) as e:
                        self.unexpected.append("unreadable: %s %r" % (e, data[:200]))
                self._retransmit()
                self.cond.notify_all()

    def _on_response(self, m):
        number, method = m.cseq
        if method == "REGISTER":
            self.stop_retransmit("REGISTER")
            if m.status >= 200:
                self.registered = m.status
            return
        call = self.calls.get(m.call_id)
        if call is None:
            return
        if call.role == "uac":
            call.on_response(m)
        elif method == "BYE":
            call.bye_final = m.status
            self.stop_retransmit(("BYE", call))

    def _on_request(self, m, source):
        call = self.calls.get(m.call_id)
        if m.method == "INVITE" and call is None:
            # A phone says at once that it took the call.
            call = UasCall(self, m, source)
            self.calls[m.call_id] = call
            self.taken.append(call)
            call.trying()
            return
        if call is None:
            self.unexpected.append(m.first)
            if m.method != "ACK":
                self.send(self.response(m, 481, "Call/Transaction Does Not Exist"), source)
            return
        if m.method == "INVITE":
            if call.role == "uas" and m.cseq[0] == call.invite.cseq[0]:
                if call.last:   # a retransmission: the last answer again
                    self.send(call.last, source)
            else:   # a re-INVITE: taken as it is
                self.send(self.response(m, 200, "OK", body=SDP % (self.port + 10000), dialog=True), source)
        elif m.method == "ACK":
            if call.role == "uas" and not call.acked:
                call.acked = True
                call.note("ACK received")
                self.stop_retransmit(("final", call))
        elif m.method == "CANCEL" and call.role == "uas":
            call.on_cancel(m, source)
        elif m.method == "BYE":
            self.send(self.response(m, 200, "OK"), source)
            if call.ended is None:
                call.note("BYE received")
                call.ended, call.ended_at = "bye received", time.monotonic()
        else:
            self.send(self.response(m, 200, "OK"), source)
