"""What the proxy takes in and what it answers, met as a phone, a next hop
and an attacker on the LAN meet it: raw SIP over UDP and TCP to the gateway,
with a static route to a raw socket that stands for the next hop. Answers
go to the packet's source, never where the sender's Via says; every reader
of a message's framing (Content-Length, line ends, end of the head) agrees;
what can be answered is answered."""

import json
import re
import socket
import time
import unittest

import controller_peer as cp
from linegw_harness import ScratchTestCase, read_to_end
from sip_peer import datagram_of_call

PHONE = ("127.0.0.1", 5070)
FAR = ("127.0.0.1", 5081)
GATEWAY = ("127.0.0.1", 5060)
# Targets forked at once (0x8), the rest of the request chain skipped once a
# route matched (0x4).
FLAGS = 12


class ProxyIntakeTest(ScratchTestCase):
    def start_gateway(self, flags=FLAGS):
        """A board whose proxy routes 9... to the far socket, and the phone's
        and the far end's UDP sockets."""
        s = self.scratch()
        s.write_config({"globalconf": {"dhcp": "no", "flags": str(flags)}, "master": 0})
        sim = s.start_sim()
        d = s.start("-d")
        self.d = d
        d.wait_until("the proxy does not listen", lambda: s.listening("u", 5060))
        peer = cp.ControllerPeer(sim)
        self.assertIsNotNone(peer.request(cp.GET, 0, cp.get_body([".5.0"]), timeout=30),
                             "the management link does not answer")
        text = json.dumps([{"p": "^sip:9([0-9]+)@", "o": 1, "t": "sip:far$1@%s:%d" % FAR}], separators=(",", ":"))
        for ident, off in enumerate(range(0, len(text), 40), 1):
            command = {"cmd": "routes", "off": off, "data": text[off:off + 40]}
            got = peer.request(cp.SET, ident, cp.set_body([(".20.0", cp.string_value(json.dumps(command)))]),
                               timeout=10, retry=10)
            self.assertIsNotNone(got, command)
        self.phone = self.udp(s, PHONE)
        self.far = self.udp(s, FAR)
        return s, d

    def udp(self, s, address):
        sock = s.ns_socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.bind(address)
        return sock

    def receive(self, sock, call, timeout=5):
        """The first message on sock of that Call-ID (bytes)."""
        data = datagram_of_call(sock, call, timeout)
        if data is None:
            self.fail("nothing of call %s\n--- daemon\n%s" % (call, "\n".join(self.d.output()[-20:])))
        return data

    def final(self, sock, call, timeout=5):
        """The first answer but 100 on sock of that Call-ID."""
        while True:
            got = self.receive(sock, call, timeout)
            if not got.startswith(b"SIP/2.0 100 "):
                return got

    @staticmethod
    def answer(request, status, head="", body=b"", length=None):
        """An answer of the far end's to request (bytes), as bytes."""
        lines = [b"SIP/2.0 " + status.encode()]
        for line in re.split(rb"\r?\n", request.split(b"\r\n\r\n")[0])[1:]:
            if re.match(rb"(Via|From|Call-ID|CSeq)\s*:", line, re.I):
                lines.append(line)
            elif re.match(rb"To\s*:", line, re.I):
                lines.append(line + b";tag=far")
        lines += [h.encode() for h in head.split("\n") if h]
        lines.append(b"Content-Length: %s" % str(len(body) if length is None else length).encode())
        return b"\r\n".join(lines) + b"\r\n\r\n" + body

    def nothing(self, sock, wait=0.3):
        """What sock received within wait seconds (nothing, it is hoped)."""
        got = []
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            sock.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                got.append(sock.recv(65536))
            except socket.timeout:
                break
        return got

    @staticmethod
    def request(call, via=None, method="INVITE", uri="sip:9123@127.0.0.1", head="", body="", version="SIP/2.0",
                length=None, eol="\r\n"):
        """A request of the phone's, as text; via is the top Via's value."""
        via = via or "SIP/2.0/UDP %s:%d;branch=z9hG4bK-%s;rport" % (PHONE[0], PHONE[1], call)
        lines = ["%s %s %s" % (method, uri, version), "Via: " + via, "Max-Forwards: 70",
                 "From: <sip:phone@127.0.0.1>;tag=%s" % call, "To: <sip:9123@127.0.0.1>", "Call-ID: " + call,
                 "CSeq: 1 " + method, "Contact: <sip:phone@%s:%d>" % PHONE]
        lines += [h for h in head.split("\n") if h]
        lines.append("Content-Length: %s" % (len(body.encode()) if length is None else length))
        return eol.join(lines) + eol + eol + body

    def test_every_answer_goes_to_the_packets_source(self):
        """A request whose top Via carries a received= of the sender's own
        is answered at the packet's source (its port with rport, the sent-by
        port without), never at the address the sender wrote: else anyone
        reaching 5060 has the board send datagrams wherever they like."""
        s, d = self.start_gateway()
        trap = self.udp(s, ("127.0.0.9", 5070))
        trap_sent_by = self.udp(s, ("127.0.0.9", 5072))
        phone_sent_by = self.udp(s, ("127.0.0.1", 5072))
        bad_type = "Content-Type: application/sdp;x"
        cases = [
            # call, top Via, what else is in the request, where the answer goes, its status
            ("src-1", "SIP/2.0/UDP 127.0.0.1:5070;received=127.0.0.9;branch=z9hG4bK-src-1", bad_type,
             self.phone, 400),
            ("src-2", "SIP/2.0/UDP 127.0.0.1:5072;received=127.0.0.9;rport;branch=z9hG4bK-src-2", bad_type,
             self.phone, 400),
            ("src-3", "SIP/2.0/UDP 127.0.0.1:5072;branch=z9hG4bK-src-3;received=127.0.0.9", bad_type,
             phone_sent_by, 400),
            ("src-4", "SIP/2.0/UDP 127.0.0.1:5070;received=127.0.0.9;branch=z9hG4bK-src-4", "Max-Forwards: 0",
             self.phone, 483),
        ]
        for call, via, head, where, status in cases:
            with self.subTest(call=call):
                text = self.request(call, via=via, head=head)
                if head.startswith("Max-Forwards"):
                    text = text.replace("Max-Forwards: 70\r\n", "")
                self.phone.sendto(text.encode(), GATEWAY)
                answer = self.final(where, call)
                self.assertTrue(answer.startswith(b"SIP/2.0 %d " % status), answer)
                self.assertNotIn(b"127.0.0.9", answer)
                self.assertEqual(self.nothing(trap, 0.05) + self.nothing(trap_sent_by, 0.05), [])
        d.terminate()
        self.assertEqual(d.wait(), 0)

    def test_one_reading_of_a_messages_framing(self):
        """Content-Length is 1*DIGIT, leading zeros and all, and a body
        shorter than it makes no message: an answer so framed is dropped, a
        request refused with 400. The stream framer reads the head as the
        datagram's reader does, a folded Content-Length among it."""
        s, d = self.start_gateway()
        # the far end's 180 promises 10^9 bytes and carries 5: nothing of it
        # reaches the phone, only the 486 after it
        with self.subTest(part="answer"):
            self.phone.sendto(self.request("cl-answer").encode(), GATEWAY)
            invite = self.receive(self.far, "cl-answer")
            self.far.sendto(self.answer(invite, "180 Ringing", body=b"hello", length="1000000000"), GATEWAY)
            self.far.sendto(self.answer(invite, "486 Busy Here"), GATEWAY)
            answer = self.final(self.phone, "cl-answer")
            self.assertTrue(answer.startswith(b"SIP/2.0 486 "), answer)
        # a request whose body falls short is refused, however many digits say so
        for call, length in (("cl-short", "1000000000"), ("cl-short-zeros", "00000000006")):
            with self.subTest(part=call):
                self.phone.sendto(self.request(call, body="hello", length=length).encode(), GATEWAY)
                answer = self.final(self.phone, call)
                self.assertTrue(answer.startswith(b"SIP/2.0 400 "), answer)
                self.assertIn(b"Content-Length", answer.split(b"\r\n")[0])
        # leading zeros: the body is the 5 bytes they count, not the datagram's rest
        with self.subTest(part="zeros"):
            self.phone.sendto(self.request("cl-zeros", head="Content-Type: text/plain", body="hello",
                                           length="0000000005").encode() + b"TRAILING", GATEWAY)
            forwarded = self.receive(self.far, "cl-zeros")
            self.assertTrue(forwarded.endswith(b"\r\n\r\nhello"), forwarded)
            self.assertRegex(forwarded, rb"\r\nContent-Length: 0*5\r\n")
        # over TCP, a Content-Length folded onto a second line frames as it reads
        with self.subTest(part="folded"):
            tcp = s.ns_socket(socket.AF_INET, socket.SOCK_STREAM)
            self.addCleanup(tcp.close)
            tcp.connect(GATEWAY)
            text = self.request("cl-folded", via="SIP/2.0/TCP 127.0.0.1:5073;branch=z9hG4bK-cl-folded",
                                head="Content-Type: text/plain", body="hello")
            tcp.sendall(text.replace("Content-Length: 5", "Content-Length:\r\n 5").encode())
            forwarded = self.receive(self.far, "cl-folded")
            self.assertTrue(forwarded.endswith(b"\r\n\r\nhello"), forwarded)
        d.terminate()
        self.assertEqual(d.wait(), 0)

    def assertCrlf(self, message, body=b""):
        """Every line of message's head ends in CRLF; the body is as sent."""
        head, sep, rest = message.partition(b"\r\n\r\n")
        self.assertEqual(sep, b"\r\n\r\n", message)
        self.assertIsNone(re.search(rb"(?<!\r)\n|\r(?!\n)", head), message)
        self.assertEqual(rest, body, message)

    def test_lines_ended_by_lf_alone_leave_in_crlf(self):
        """A request or answer whose lines end in LF alone is taken, and
        every line of what the proxy passes on and answers ends in CRLF (not
        the peer's LFs beside the proxy's CRLFs, a head ending in LF CRLF);
        over TCP the head ends at its empty line however it is ended."""
        s, d = self.start_gateway()
        sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\n"
        text = self.request("lf-udp", head="Subject: one\n two\nContent-Type: application/sdp", body=sdp, eol="\n")
        self.phone.sendto(text.encode(), GATEWAY)
        self.assertCrlf(self.receive(self.phone, "lf-udp"))
        forwarded = self.receive(self.far, "lf-udp")
        self.assertTrue(forwarded.startswith(b"INVITE sip:far123@127.0.0.1:5081 SIP/2.0\r\n"), forwarded)
        self.assertIn(b"\r\nSubject: one\r\n two\r\n", forwarded)
        self.assertCrlf(forwarded, sdp.encode())
        answer = self.answer(forwarded, "486 Busy Here", "Subject: far\r\n end").replace(b"\r\n", b"\n")
        self.far.sendto(answer, GATEWAY)
        relayed = self.final(self.phone, "lf-udp")
        self.assertTrue(relayed.startswith(b"SIP/2.0 486 Busy Here\r\n"), relayed)
        self.assertIn(b"\r\nSubject: far\r\n end\r\n", relayed)
        self.assertCrlf(relayed)

        tcp = s.ns_socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(tcp.close)
        tcp.connect(GATEWAY)
        tcp.sendall(self.request("lf-tcp", via="SIP/2.0/TCP 127.0.0.1:5073;branch=z9hG4bK-lf-tcp",
                                 head="Content-Type: application/sdp", body=sdp, eol="\n").encode())
        self.assertCrlf(self.receive(self.far, "lf-tcp"), sdp.encode())
        d.terminate()
        self.assertEqual(d.wait(), 0)

    def test_what_can_be_answered_is_answered(self):
        """A request without a readable From tag gets 400 (its From repeated
        as it came); a TCP request without Content-Length gets 400 before
        its connection closes; an answer whose connection the caller closed
        comes on a new connection to the Via's sent-by, not to the closed
        connection's port."""
        s, d = self.start_gateway()
        for call, from_ in (("no-tag", "From: <sip:phone@127.0.0.1>;tag="),
                            ("bad-tag", "From: <sip:phone@127.0.0.1>;tag=a@b")):
            with self.subTest(part=call):
                text = re.sub(r"From: [^\r]*", from_, self.request(call))
                self.phone.sendto(text.encode(), GATEWAY)
                answer = self.final(self.phone, call)
                self.assertTrue(answer.startswith(b"SIP/2.0 400 "), answer)
                self.assertIn(b"\r\n" + from_.encode() + b"\r\n", answer)

        with self.subTest(part="tcp-no-length"):
            tcp = s.ns_socket(socket.AF_INET, socket.SOCK_STREAM)
            self.addCleanup(tcp.close)
            tcp.connect(GATEWAY)
            text = self.request("tcp-no-length", via="SIP/2.0/TCP 127.0.0.1:5073;branch=z9hG4bK-tnl;rport")
            tcp.sendall(re.sub(r"Content-Length: 0\r\n", "", text).encode())
            got = read_to_end(tcp, 5)
            self.assertTrue(got.startswith(b"SIP/2.0 400 "), got)
            self.assertIn(b"\r\nCall-ID: tcp-no-length\r\n", got)

        with self.subTest(part="new-connection"):
            listener = s.ns_socket(socket.AF_INET, socket.SOCK_STREAM)
            self.addCleanup(listener.close)
            listener.bind(("127.0.0.1", 5074))
            listener.listen(4)
            tcp = s.ns_socket(socket.AF_INET, socket.SOCK_STREAM)
            tcp.connect(GATEWAY)
            tcp.sendall(self.request("tcp-closed", via="SIP/2.0/TCP 127.0.0.1:5074;branch=z9hG4bK-tcl;rport")
                        .encode())
            invite = self.receive(self.far, "tcp-closed")
            tcp.close()
            time.sleep(0.2)
            self.far.sendto(self.answer(invite, "486 Busy Here"), GATEWAY)
            listener.settimeout(5)
            conn, _ = listener.accept()
            self.addCleanup(conn.close)
            conn.settimeout(5)
            got = conn.recv(65536)
            self.assertTrue(got.startswith(b"SIP/2.0 486 "), got)
            self.assertIn(b"\r\nCall-ID: tcp-closed\r\n", got)
        d.terminate()
        self.assertEqual(d.wait(), 0)

    def test_one_line_rules_of_what_comes_in_and_goes_on(self):
        """With rport the top Via gets received even when it names the
        sender's own address; a request without Max-Forwards leaves with 70;
        the ACK of a non-2xx carries Max-Forwards; a request of another SIP
        version gets 505; with the flag that moves our user agent's Contacts
        to the caller's host, another phone's Contact in the same INVITE
        leaves as it came, not printed anew."""
        s, d = self.start_gateway(flags=FLAGS | 0x1000)
        text = self.request("mf-none").replace("Max-Forwards: 70\r\n", "")
        self.phone.sendto(text.encode(), GATEWAY)
        via = b"\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-mf-none;rport=5070;received=127.0.0.1\r\n"
        trying = self.receive(self.phone, "mf-none")
        forwarded = self.receive(self.far, "mf-none")
        with self.subTest(part="received"):
            self.assertIn(via, trying)
            self.assertIn(via, forwarded)
        with self.subTest(part="max-forwards"):
            self.assertIn(b"\r\nMax-Forwards: 70\r\n", forwarded)
        with self.subTest(part="ack"):
            self.far.sendto(self.answer(forwarded, "486 Busy Here"), GATEWAY)
            ack = self.receive(self.far, "mf-none")
            self.assertTrue(ack.startswith(b"ACK sip:far123@127.0.0.1:5081 SIP/2.0\r\n"), ack)
            self.assertRegex(ack, rb"\r\nMax-Forwards: \d+\r\n")

        for call, version in (("version-3", "SIP/3.0"), ("version-2-1", "SIP/2.1")):
            with self.subTest(part=call):
                self.phone.sendto(self.request(call, version=version).encode(), GATEWAY)
                answer = self.final(self.phone, call)
                self.assertTrue(answer.startswith(b"SIP/2.0 505 "), answer)

        with self.subTest(part="contacts"):
            other = 'Contact:  "Other Phone"  <sip:other@10.0.0.5:5070> ;expires=60 ; q=0.50'
            text = self.request("contacts", head=other).replace(
                "Contact: <sip:phone@127.0.0.1:5070>", "Contact: <sip:ua@127.0.0.1:6060;transport=udp>")
            self.phone.sendto(text.encode(), GATEWAY)
            forwarded = self.receive(self.far, "contacts")
            self.assertIn(b"\r\n" + other.encode() + b"\r\n", forwarded)
            contacts = re.findall(rb"\r\nContact: ([^\r]*)", forwarded)
            self.assertEqual(len(contacts), 2, forwarded)
            self.assertRegex(contacts[0], rb"^<sip:ua@127\.0\.0\.1;transport=udp>$")
        d.terminate()
        self.assertEqual(d.wait(), 0)


if __name__ == "__main__":
    unittest.main()
