"""Whom the daemon's proxy takes on trust, and for what its credentials
hold. A REGISTER over UDP from the board's loopback needs no credentials;
one from a neighbour's IPv6 link-local address is challenged like any phone's,
and the neighbour is reached on its link. Credentials hold for the
Request-URI they were made for, however the phone writes it (sipsak, SIPp,
requests written by hand), and never for another number or host: those get
400. Answers leave from the board's address the phone wrote to."""

import hashlib
import os
import re
import shutil
import socket
import subprocess
import time
import unittest

from linegw_demo import PhoneNetwork
from linegw_harness import ScratchTestCase
from sipp_calls import SIPP_DIR
from web_client import WebGateway

ADDRESS = "10.0.0.1"
PHONE_ADDRESS = "10.0.0.2"   # not the board's own: challenged
SECOND_ADDRESS = "10.0.0.11"  # the board's second address on eth0
NEIGHBOUR = "fe80::2"        # a link-local neighbour on eth0's link
USERS = [("201", "pw-201"), ("202", "pw-202")]


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def credentials(header, user, password, nonce, method, uri, realm=ADDRESS):
    """The answer to a challenge as a phone computes it, for the uri given."""
    cnonce, nc = "0a4f113b", "00000001"
    ha1, ha2 = md5("%s:%s:%s" % (user, realm, password)), md5("%s:%s" % (method, uri))
    response = md5(":".join((ha1, nonce, nc, cnonce, "auth", ha2)))
    return ('%s: Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, nc=%s, cnonce="%s", '
            'response="%s", algorithm=MD5' % (header, user, realm, nonce, uri, nc, cnonce, response))


class Phone:
    """Requests written by hand over one UDP socket; answers matched by
    Call-ID and CSeq, a non-2xx answer to an INVITE acknowledged. An INVITE
    the proxy forwards to it is answered 486."""

    def __init__(self, sock, dest):
        self.sock, self.dest = sock, dest
        host, port = sock.getsockname()[:2]
        self.via = "%s:%d" % ("[%s]" % host if ":" in host else host, port)
        self.count = 0
        self.invited = 0

    def send(self, method, ruri, user, to=None, headers=(), call=None, cseq=1):
        """Sends a request from user (to the Request-URI's user for an
        INVITE, user's own URI else); returns what identifies its answer."""
        self.count += 1
        call = call or "%s-%d-%d@test" % (method.lower(), self.count, time.monotonic_ns())
        sent = {"method": method, "ruri": ruri, "user": user, "call": call, "cseq": cseq,
                "branch": "z9hG4bK-%d-%d" % (self.count, time.monotonic_ns()), "tag": "t%d" % self.count}
        lines = ["%s %s SIP/2.0" % (method, ruri), "Via: SIP/2.0/UDP %s;branch=%s;rport" % (self.via, sent["branch"]),
                 "Max-Forwards: 70", "From: <sip:%s@%s>;tag=%s" % (user, ADDRESS, sent["tag"]),
                 "To: <%s>" % (to or (ruri if method == "INVITE" else "sip:%s@%s" % (user, ADDRESS))),
                 "Call-ID: " + call,
                 "CSeq: %d %s" % (cseq, method), "Contact: <sip:%s@%s>" % (user, self.via)]
        if method == "REGISTER":
            lines.append("Expires: 600")
        self.sock.sendto("\r\n".join(lines + list(headers) + ["Content-Length: 0", "", ""]).encode(), self.dest)
        return sent

    def answer(self, sent, timeout=10):
        """The final answer to a request that send() made."""
        deadline = time.monotonic() + timeout
        while True:
            self.sock.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                text, source = self.sock.recvfrom(65536)
            except socket.timeout:
                raise AssertionError("no answer to %s %s" % (sent["method"], sent["ruri"]))
            text = text.decode(errors="replace")
            if text.startswith("INVITE "):
                self.invited += 1
                self.sock.sendto(self.reply(text, "486 Busy Here").encode(), source)
            if ("\r\nCall-ID: %s\r\n" % sent["call"]) not in text or not text.startswith("SIP/2.0 ") \
                    or text.startswith("SIP/2.0 1"):
                continue
            if sent["method"] == "INVITE":
                to = re.search(r"^To: (.*)\r$", text, re.M).group(1)
                self.sock.sendto(("ACK %s SIP/2.0\r\nVia: SIP/2.0/UDP %s;branch=%s;rport\r\nMax-Forwards: 70\r\n"
                                  "From: <sip:%s@%s>;tag=%s\r\nTo: %s\r\nCall-ID: %s\r\nCSeq: %d ACK\r\n"
                                  "Content-Length: 0\r\n\r\n"
                                  % (sent["ruri"], self.via, sent["branch"], sent["user"], ADDRESS, sent["tag"], to,
                                     sent["call"], sent["cseq"])).encode(), self.dest)
            return text

    @staticmethod
    def reply(request, status_line):
        keep = [l for l in request.split("\r\n") if re.match(r"(Via|From|Call-ID|CSeq|Record-Route):", l)]
        to = re.search(r"^To: (.*)\r$", request, re.M).group(1) + ";tag=callee"
        return "\r\n".join(["SIP/2.0 " + status_line] + keep + ["To: " + to, "Content-Length: 0", "", ""])

    def request(self, *args, **kwargs):
        return self.answer(self.send(*args, **kwargs))

    def busy(self, timeout=10):
        """Answers the next INVITE the proxy forwards with 486; returns it."""
        self.sock.settimeout(timeout)
        while True:
            text, source = self.sock.recvfrom(65536)
            text = text.decode(errors="replace")
            if text.startswith("INVITE "):
                self.invited += 1
                self.sock.sendto(self.reply(text, "486 Busy Here").encode(), source)
                return text


def status(text):
    return int(text.split(" ", 2)[1])


def nonce(text):
    return re.search(r'nonce="([^"]+)"', text).group(1)


class ProxyTrustTest(ScratchTestCase):
    def start(self, before=None):
        """The board at ADDRESS, its proxy serving USERS; with the web
        server, whose "getUserStatus" shows who registered."""
        s = self.s = self.scratch()
        self.w = WebGateway(s)
        self.w.users("admin:adminpw:1:\n")
        s.write_config({"channels": {}, "dvo": {}, "globalconf": {"dhcp": "no", "flags": 0}, "ipaddr": ADDRESS,
                        "netmask": "255.255.255.0", "master": 0, "userlist": [{"n": n, "p": p} for n, p in USERS]})
        if before:
            before(s)
        s.start_sim()
        s.run("ip", "addr", "flush", "dev", "eth0p")
        d = self.d = s.start("-d", env=self.w.env())
        d.wait_line("User directory updated")
        if ADDRESS not in s.run("ip", "-4", "addr", "show", "dev", "eth0"):
            s.run("ip", "addr", "add", ADDRESS + "/24", "dev", "eth0")
        d.wait_line(r"record-route enabled \(generated\): <sip:%s:5060;transport=udp" % ADDRESS.replace(".", r"\."))
        return s, d

    def registered(self):
        answer = self.w.api({"cmd": "genComm", "getUserStatus": 1}, cookies=self.w.cookies("admin", "adminpw"))[1]
        return {u["name"]: [c["contact"] for c in u["contacts"]] for u in answer["userStatus"]}

    def test_a_link_local_neighbour_is_challenged_and_reached_and_the_loopback_trusted(self):
        def ipv6(s):
            # The proxy on IPv6 UDP too; eth0's own link-local address there
            # before the daemon starts, so that it is no change of address.
            # Another link came up first: its link-local routes come before
            # eth0's, so a link-local address without its link goes there.
            with open(s.path("/etc/repro.config"), "a") as f:
                f.write("\nTransport4Interface = [::]:5060\nTransport4Type = UDP\n")
            for link in ("eth1", "eth0"):
                s.run("sysctl", "-qw", "net.ipv6.conf.%s.accept_dad=0" % link)
                s.run("ip", "link", "set", link, "up")
        s, d = self.start(before=ipv6)
        d.wait_until("nothing listens on IPv6 UDP 5060", lambda: "[::]:5060" in s.run("ss", "-Hlun", "sport = :5060"))
        board = re.search(r"inet6 (fe80::[0-9a-f:]+)/64",
                          s.run("ip", "-6", "-o", "addr", "show", "dev", "eth0")).group(1)
        # The neighbour on a host of its own, the loopback's phone beside the daemon.
        net = PhoneNetwork(s, PHONE_ADDRESS)
        self.addCleanup(net.close)
        s.run("ip", "netns", "exec", net.ns, "ip", "-6", "addr", "add", NEIGHBOUR + "/64", "dev", "eth0p", "nodad")
        link = int(s.run("ip", "netns", "exec", net.ns, "cat", "/sys/class/net/eth0p/ifindex"))

        def phone(address, dest, scope=0, ns=None):
            sock = s.ns_socket(socket.AF_INET6, socket.SOCK_DGRAM, ns=ns)
            self.addCleanup(sock.close)
            sock.bind((address, 0, 0, scope))
            return Phone(sock, dest)
        neighbour = phone(NEIGHBOUR, (board, 5060, 0, link), link, net.ns)
        loopback = phone("::1", ("::1", 5060, 0, 0))
        ruri = "sip:" + ADDRESS

        # The neighbour is challenged, on its link; the loopback's REGISTER
        # needs no credentials.
        challenge = neighbour.request("REGISTER", ruri, "201")
        self.assertEqual(status(challenge), 401, challenge)
        self.assertEqual(status(loopback.request("REGISTER", ruri, "202")), 200)
        self.assertEqual(list(self.registered()), ["202"])

        # The neighbour with credentials is taken.
        answer = neighbour.request("REGISTER", ruri, "201", headers=[
            credentials("Authorization", "201", "pw-201", nonce(challenge), "REGISTER", ruri)])
        self.assertEqual(status(answer), 200, answer)
        self.assertEqual(self.registered()["201"],
                         ["sip:201@[%s]:%d / " % (NEIGHBOUR, neighbour.sock.getsockname()[1])])

        # A call to 201 reaches it at its link-local Contact, which names no
        # link: the one it registered from. Its 486 comes back.
        call = loopback.send("INVITE", "sip:201@" + ADDRESS, "202")
        self.assertTrue(neighbour.busy().startswith("INVITE sip:201@[%s]:" % NEIGHBOUR))
        self.assertEqual(status(loopback.answer(call)), 486)

    def test_answers_leave_from_the_address_the_phone_wrote_to(self):
        if not shutil.which("sipsak"):
            self.skipTest("sipsak is not installed")
        # A board with a second address (as a LAN and a WAN one): sipsak, on
        # a host of its own, registers through the second and takes answers
        # from there only, not from the address the routes would pick.
        s, d = self.start()
        s.run("ip", "addr", "add", SECOND_ADDRESS + "/24", "dev", "eth0")
        net = PhoneNetwork(s, PHONE_ADDRESS)
        self.addCleanup(net.close)
        r = subprocess.run(["ip", "netns", "exec", net.ns, "sipsak", "-vv", "-H", PHONE_ADDRESS, "-U", "-C",
                            "sip:202@%s:5202" % PHONE_ADDRESS, "-s", "sip:202@" + ADDRESS, "-p", SECOND_ADDRESS,
                            "-u", "202", "-a", "pw-202", "-x", "600", "-l", "5098"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("registering user 202@... authorizing", r.stdout)
        self.assertIn("202", self.registered())

    def test_credentials_hold_for_their_request_uri_however_written_and_for_no_other(self):
        for tool in ("sipp", "sipsak"):
            if not shutil.which(tool):
                self.skipTest(tool + " is not installed")
        s, d = self.start()
        # The phones on a host of their own, as on the board's LAN.
        net = PhoneNetwork(s, PHONE_ADDRESS)
        self.addCleanup(net.close)
        sock = s.ns_socket(socket.AF_INET, socket.SOCK_DGRAM, ns=net.ns)
        self.addCleanup(sock.close)
        sock.bind((PHONE_ADDRESS, 5990))
        phone = Phone(sock, (ADDRESS, 5060))

        def sipsak(*args):
            r = subprocess.run(["ip", "netns", "exec", net.ns, "sipsak", "-vv", "-H", PHONE_ADDRESS] + list(args),
                               capture_output=True, text=True, timeout=60)
            return r.returncode, r.stdout + r.stderr

        # sipsak registers 201 where a SIPp phone answers, then calls it as
        # 202: challenged, answered, acknowledged and hung up.
        rc, out = sipsak("-U", "-C", "sip:201@%s:5201" % PHONE_ADDRESS, "-s", "sip:201@" + ADDRESS, "-u", "201",
                         "-a", "pw-201", "-x", "600", "-l", "5099")
        self.assertEqual(rc, 0, out)
        self.assertIn("registering user 201@... authorizing", out)
        sipp = subprocess.Popen(["ip", "netns", "exec", net.ns, "sipp", "-sf", os.path.join(SIPP_DIR, "phone.xml"),
                                 "-i", PHONE_ADDRESS, "-p", "5201", "-s", "201", "-m", "1", "-timeout", "30",
                                 "-timeout_error", "-nostdin"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)
        self.addCleanup(lambda: sipp.poll() is None and sipp.kill())
        time.sleep(0.3)
        message = s.path("/call.sip")
        call = "sipsak-call@" + PHONE_ADDRESS
        with open(message, "w") as f:
            f.write("INVITE sip:201@%s SIP/2.0\r\n"
                    "From: <sip:202@%s>;tag=sipsak\r\nTo: <sip:201@%s>\r\nCall-ID: %s\r\nCSeq: 1 INVITE\r\n"
                    "Contact: <sip:202@%s:5097>\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n"
                    % (ADDRESS, ADDRESS, ADDRESS, call, PHONE_ADDRESS))
        rc, out = sipsak("-f", message, "-s", "sip:201@" + ADDRESS, "-u", "202", "-a", "pw-202", "-l", "5097")
        self.assertEqual(rc, 0, out)
        self.assertIn("authorizing", out)
        tag = re.search(r"^SIP/2\.0 200 .*?^To: <sip:201@[^>]*>;tag=(\S+)$", out, re.M | re.S).group(1)
        with open(message, "w") as f:
            f.write("BYE sip:201@%s:5201 SIP/2.0\r\nRoute: <sip:%s:5060;transport=udp;lr>\r\n"
                    "From: <sip:202@%s>;tag=sipsak\r\n"
                    "To: <sip:201@%s>;tag=%s\r\nCall-ID: %s\r\nCSeq: 3 BYE\r\nMax-Forwards: 70\r\n"
                    "Content-Length: 0\r\n\r\n" % (PHONE_ADDRESS, ADDRESS, ADDRESS, ADDRESS, tag, call))
        rc, out = sipsak("-f", message, "-s", "sip:201@" + ADDRESS, "-l", "5097")
        self.assertEqual(rc, 0, out)
        self.assertEqual(sipp.wait(30), 0, sipp.stdout.read()[-2000:])

        # A REGISTER's credentials for the Request-URI however written; for
        # another host's URI, or a user's, refused.
        cases = [   # (Request-URI, digest uri, answer)
            ("sip:" + ADDRESS, "sip:" + ADDRESS, 200),
            ("sip:%s;transport=udp" % ADDRESS, "SIP:%s;TRANSPORT=UDP" % ADDRESS, 200),
            ("sip:%s;x=1;transport=udp" % ADDRESS, "sip:%s;transport=udp;y=2" % ADDRESS, 200),
            ("sip:" + ADDRESS, "sip:10.0.0.9", 400),
            ("sip:" + ADDRESS, "sip:201@" + ADDRESS, 400),
            # an escaped ';' is not the ';' itself
            ("sip:a%%3Bb@%s" % ADDRESS, "sip:a;b@" + ADDRESS, 400),
        ]
        for ruri, uri, expected in cases:
            challenge = phone.request("REGISTER", ruri, "202")
            self.assertEqual(status(challenge), 401, challenge)
            call = re.search(r"^Call-ID: (\S+)\r$", challenge, re.M).group(1)
            answer = phone.request("REGISTER", ruri, "202", call=call, cseq=2, headers=[
                credentials("Authorization", "202", "pw-202", nonce(challenge), "REGISTER", uri)])
            self.assertEqual(status(answer), expected, (ruri, uri, answer))

        # An INVITE's credentials for 202 (registered here above) call
        # neither 7202 nor 51202; written with an escape, they still call 202.
        challenge = phone.request("INVITE", "sip:202@" + ADDRESS, "201")
        self.assertEqual(status(challenge), 407, challenge)
        signed = credentials("Proxy-Authorization", "201", "pw-201", nonce(challenge), "INVITE",
                             "sip:%%3202@%s" % ADDRESS)
        for number in ("7202", "51202"):
            answer = phone.request("INVITE", "sip:%s@%s" % (number, ADDRESS), "201", headers=[signed])
            self.assertEqual(status(answer), 400, answer)
        self.assertEqual(phone.invited, 0)
        answer = phone.request("INVITE", "sip:202@" + ADDRESS, "201", headers=[signed])
        self.assertEqual((status(answer), phone.invited), (486, 1), answer)


if __name__ == "__main__":
    unittest.main()
