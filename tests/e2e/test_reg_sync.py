"""Registrations through the daemon's proxy survive a restart of the daemon,
kill -9 included: the registration-sync agent saved them (on a media
processor alert), loads them at start-up and hands them to the new proxy,
which then reaches each phone again. A kill during saves never leaves a
database file that does not load. A phone that left stays gone after a
restart, and after its de-registration was made while the sync links were
cut, as does the phone of a user removed; phones registered right after
start-up are reached at once after the proxy restarted for address changes. A database file cut short keeps its
whole records, and is kept aside before a save writes over it. Only the
phone's credentials remove its registration, unless the REGISTER comes from
the gateway's own address over UDP, which the proxy trusts as it trusts the
loopback."""

import json
import os
import re
import socket
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

from linegw_harness import ScratchTestCase
from test_proxy_trust import Phone, credentials, nonce, status
from web_client import WebGateway

SIPP_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sipp")
ADDRESS = "10.0.0.1"
PHONE_ADDRESS = "10.0.0.2"  # not the gateway's own, so the proxy challenges the phones
OTHER_ADDRESS = "10.0.0.3"
PHONES = [("201", "pw-201", 5201), ("202", "pw-202", 5202)]
DATABASE = "/lib/linegw/regDataBase.xml"


class RegSyncTest(ScratchTestCase):
    def sipp(self, s, scenario, *args, background=False, address=PHONE_ADDRESS):
        errors = s.path("/sipp-%s-%d.log" % (scenario, time.monotonic_ns()))
        cmd = ["ip", "netns", "exec", s.ns, "sipp", "-sf", os.path.join(SIPP_DIR, scenario), "-m", "1",
               "-timeout", "20", "-timeout_error", "-nostdin", "-i", address, "-trace_err", "-error_file", errors
               ] + list(args)
        if background:
            return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        text = open(errors).read()[-3000:] if os.path.exists(errors) else ""
        return r.returncode, r.stdout[-300:] + text

    def start(self, s, env=None):
        """A daemon whose proxy serves the phones' users at ADDRESS; the
        phones' address comes once the users are there (the daemon would
        otherwise take it for its own when it feeds them)."""
        s.run("ip", "addr", "flush", "dev", "eth0p")
        d = s.start("-d", env=env)
        d.wait_line("User directory updated")
        if ADDRESS not in s.run("ip", "-4", "addr", "show", "dev", "eth0"):
            s.run("ip", "addr", "add", ADDRESS + "/24", "dev", "eth0")
        d.wait_line(r"record-route enabled \(generated\): <sip:%s:5060;transport=udp" % ADDRESS.replace(".", r"\."))
        s.run("ip", "addr", "add", PHONE_ADDRESS + "/24", "dev", "eth0p")
        return d

    def configure(self, s):
        with open(s.path("/etc/linegw.conf"), "w") as f:
            json.dump({"channels": {}, "dvo": {}, "globalconf": {"flags": 0}, "ipaddr": ADDRESS,
                       "netmask": "255.255.255.0", "master": 0,
                       "userlist": [{"n": n, "p": p} for n, p, _ in PHONES]}, f)

    def register(self, s, d, scenario="register.xml", phones=PHONES):
        for user, password, port in phones:
            rc, out = self.sipp(s, scenario, "%s:5060" % ADDRESS, "-p", str(port), "-s", user,
                                "-au", user, "-ap", password)
            self.assertEqual(rc, 0, "%s of %s\n%s\n--- daemon\n%s" % (
                scenario, user, out, "\n".join(d.output()[-120:])))

    def wait_saved(self, s, d, aors, what):
        """Saves until the file holds exactly aors: what reaches the agent
        from the proxy reaches it over a socket, a moment later."""
        deadline = time.monotonic() + 10
        while True:
            self.save(s, d)
            if self.saved_aors(s) == aors:
                return
            self.assertLess(time.monotonic(), deadline, "%s: the file holds %s" % (what, self.saved_aors(s)))
            time.sleep(0.2)

    def register_by_hand(self, phone, user, password, expires):
        """A REGISTER of phone's Contact for user, answered 401 and sent
        again with credentials; asserts its 200."""
        ruri = "sip:" + ADDRESS
        challenge = None
        for _ in range(2):
            phone.count += 1
            sent = {"method": "REGISTER", "call": "reg-%s-%d" % (user, time.monotonic_ns())}
            lines = ["REGISTER %s SIP/2.0" % ruri,
                     "Via: SIP/2.0/UDP %s;branch=z9hG4bK-%d;rport" % (phone.via, time.monotonic_ns()),
                     "Max-Forwards: 70", "From: <sip:%s@%s>;tag=r%d" % (user, ADDRESS, phone.count),
                     "To: <sip:%s@%s>" % (user, ADDRESS), "Call-ID: " + sent["call"], "CSeq: 1 REGISTER",
                     "Contact: <sip:%s@%s>" % (user, phone.via), "Expires: %d" % expires]
            if challenge:
                lines.append(credentials("Authorization", user, password, nonce(challenge), "REGISTER", ruri))
            phone.sock.sendto("\r\n".join(lines + ["Content-Length: 0", "", ""]).encode(), phone.dest)
            answer = phone.answer(sent)
            if status(answer) != 401 or challenge:
                break
            challenge = answer
        self.assertEqual(status(answer), 200, answer)

    def call_each_phone(self, s, d, when, phones=PHONES):
        for user, _, port in phones:
            phone = self.sipp(s, "phone.xml", "-p", str(port), "-s", user, background=True)
            time.sleep(0.3)
            rc, out = self.sipp(s, "call.xml", "%s:5060" % ADDRESS, "-p", "5300", "-s", user)
            phone_out = phone.communicate(timeout=30)[0]
            self.assertEqual(rc, 0, "%s: call to %s failed\n%s\n--- phone\n%s\n--- daemon\n%s" % (
                when, user, out, phone_out[-1000:], "\n".join(d.output()[-120:])))
            self.assertEqual(phone.returncode, 0, "%s: phone %s\n%s" % (when, user, phone_out[-1000:]))

    def call_unavailable(self, s, d, user, when):
        rc, out = self.sipp(s, "call_unavailable.xml", "%s:5060" % ADDRESS, "-p", "5300", "-s", user)
        self.assertEqual(rc, 0, "%s: a call to %s\n%s\n--- daemon\n%s" % (when, user, out, "\n".join(d.output()[-80:])))

    def saved_aors(self, s):
        root = ET.parse(s.path(DATABASE)).getroot()
        self.assertEqual(root.tag, "regDataBase")
        return sorted(r.find("aor").text for r in root.findall("reginfo"))

    def save(self, s, d):
        before = len([m for m in d.messages() if "registration database saved to" in m])
        s.sim.request(cmd="inject", kind="alert")
        deadline = time.monotonic() + 10
        while len([m for m in d.messages() if "registration database saved to" in m]) == before:
            self.assertLess(time.monotonic(), deadline, "no save after the alert:\n" + "\n".join(d.output()[-30:]))
            time.sleep(0.05)

    def test_registrations_survive_restarts_and_kill(self):
        s = self.scratch()
        self.configure(s)
        s.start_sim()
        d = self.start(s)
        self.register(s, d)
        self.call_each_phone(s, d, "registered")
        self.wait_saved(s, d, ["sip:201@%s" % ADDRESS, "sip:202@%s" % ADDRESS], "registered")

        # An orderly restart, then kill -9: the saved registrations come back each time.
        d.terminate()
        self.assertEqual(d.wait(), 0)
        d = self.start(s)
        d.wait_line(r"2 object\(s\) loaded")
        self.call_each_phone(s, d, "after a restart")
        d.kill()
        d = self.start(s)
        d.wait_line(r"2 object\(s\) loaded")
        self.call_each_phone(s, d, "after kill -9")

        # Killed while saving over and over: the file always loads whole.
        for delay in (0.0, 0.01, 0.03):
            for _ in range(20):
                s.sim.request(cmd="inject", kind="alert")
            time.sleep(delay)
            d.kill()
            self.assertEqual(self.saved_aors(s), ["sip:201@%s" % ADDRESS, "sip:202@%s" % ADDRESS])
            d = self.start(s)
            d.wait_line(r"2 object\(s\) loaded")
        d.terminate()
        self.assertEqual(d.wait(), 0)

    def test_a_phone_that_left_stays_gone_after_a_restart(self):
        s = self.scratch()
        self.configure(s)
        s.start_sim()
        d = self.start(s)
        self.register(s, d)
        self.wait_saved(s, d, ["sip:201@%s" % ADDRESS, "sip:202@%s" % ADDRESS], "registered")
        # 201 de-registers: the next save leaves it out.
        self.register(s, d, "unregister.xml", PHONES[:1])
        self.wait_saved(s, d, ["sip:202@%s" % ADDRESS], "201 left")

        d.terminate()
        self.assertEqual(d.wait(), 0)
        d = self.start(s)
        d.wait_line(r"1 object\(s\) loaded")
        self.call_unavailable(s, d, "201", "after 201 left and a restart")
        self.call_each_phone(s, d, "after the restart", PHONES[1:])
        d.terminate()
        self.assertEqual(d.wait(), 0)

    def test_a_database_cut_short_keeps_its_whole_records_and_is_kept_aside(self):
        s = self.scratch()
        self.configure(s)
        os.makedirs(s.path("/lib/linegw"))
        record = ("<reginfo>\r\n  <aor>sip:%s@%s</aor>\r\n  <contactinfo>\r\n"
                  "    <contacturi>&lt;sip:%s@%s:%d&gt;</contacturi>\r\n    <expires>3000</expires>\r\n"
                  "    <lastupdate>10</lastupdate>\r\n  </contactinfo>\r\n</reginfo>\r\n")
        whole = "<regDataBase>\r\n<timestamp>%d</timestamp>\r\n" % time.time() + "".join(
            record % (user, ADDRESS, user, PHONE_ADDRESS, port) for user, _, port in PHONES) + "</regDataBase>\r\n"
        damaged = whole[:-3].encode()   # a flash that lost the last bytes
        with open(s.path(DATABASE), "wb") as f:
            f.write(damaged)
        s.start_sim()
        d = self.start(s)
        d.wait_line(r"exception caught: ")
        d.wait_line(r"2 object\(s\) loaded")
        self.save(s, d)
        self.assertEqual(self.saved_aors(s), ["sip:201@%s" % ADDRESS, "sip:202@%s" % ADDRESS])
        with open(s.path(DATABASE + ".unreadable"), "rb") as f:
            self.assertEqual(f.read(), damaged)
        self.assertIn("%s could not be read whole at start-up: kept as %s.unreadable" % (DATABASE, DATABASE),
                      d.messages())
        self.save(s, d)
        self.assertFalse(os.path.exists(s.path(DATABASE + ".unreadable.1")))

    def test_phones_removed_while_the_sync_links_are_cut_or_with_their_user_stay_removed(self):
        s = self.scratch()
        self.configure(s)
        w = WebGateway(s)
        w.users("admin:adminpw:1:\n")
        s.start_sim()
        d = self.start(s, env=w.env())
        phones = {}
        for user, password, _ in PHONES:
            sock = s.ns_socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(sock.close)
            sock.bind((PHONE_ADDRESS, 0))
            phones[user] = Phone(sock, (ADDRESS, 5060))
            self.register_by_hand(phones[user], user, password, 600)
        caller_sock = s.ns_socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(caller_sock.close)
        caller_sock.bind(("127.0.0.1", 0))   # the loopback: trusted
        caller = Phone(caller_sock, ("127.0.0.1", 5060))

        def call(user):
            """The caller's answer to a call to user, and whether the phone got the INVITE."""
            sent = caller.send("INVITE", "sip:%s@%s" % (user, ADDRESS), "299")
            try:
                phones[user].busy(timeout=0.5)
                reached = True
            except socket.timeout:
                reached = False
            return status(caller.answer(sent)), reached

        self.assertEqual(call("201"), (486, True))
        self.wait_saved(s, d, ["sip:201@%s" % ADDRESS, "sip:202@%s" % ADDRESS], "registered")

        # Both sync links cut inside the board: no connection to 9070 or 9071
        # can be made, and those there are closed.
        def links():
            return (len([m for m in d.messages() if m == "connected to repro"]),
                    len([m for m in d.messages() if m.startswith("registration sync: connected to")]))
        cut = [("10", "dport 9070"), ("11", "sport 9070"), ("12", "dport 9071"), ("13", "sport 9071")]
        for pref, port in cut:
            s.run("sh", "-c", "ip rule add pref %s ipproto tcp %s prohibit" % (pref, port))
        s.run("sh", "-c", "ip rule del pref 0 lookup local && ip rule add pref 100 lookup local")
        s.run("ss", "-K", "-tn", "( sport = :9070 or dport = :9070 or sport = :9071 or dport = :9071 )")
        before = links()
        self.register_by_hand(phones["201"], "201", "pw-201", 0)
        self.assertEqual(call("201"), (480, False))
        for pref, _ in cut:
            s.run("ip", "rule", "del", "pref", pref)
        d.wait_until("the sync links did not come back",
                     lambda: all(now > then for now, then in zip(links(), before)))

        # Back by themselves, the links bring no older copy of 201 back.
        self.wait_saved(s, d, ["sip:202@%s" % ADDRESS], "201 left while the links were cut")
        self.assertEqual(call("201"), (480, False))
        self.assertEqual(call("202"), (486, True))

        # A user removed: its phone goes with it, from the status, the calls
        # and the agent's saved records.
        admin = w.cookies("admin", "adminpw")
        self.assertEqual(w.api({"cmd": "genComm", "delSipUser": "202"}, cookies=admin)[1], {"cmd": "genComm"})
        status_of = w.api({"cmd": "genComm", "getUserStatus": 1}, cookies=admin)[1]["userStatus"]
        self.assertEqual([u["name"] for u in status_of if u["contacts"]], [])
        self.assertNotIn("202", [u["name"] for u in status_of])
        answer, reached = call("202")
        self.assertFalse(reached)
        self.assertIn(answer, (404, 480))
        self.wait_saved(s, d, [], "202's user removed")

    def test_without_credentials_a_registration_stays(self):
        s = self.scratch()
        self.configure(s)
        s.start_sim()
        d = self.start(s)
        phone = PHONES[:1]
        user, _, port = phone[0]

        def unauthenticated(address, transport):
            """201's contact removed without credentials: "refused" or "accepted"."""
            log = s.path("/unregister-%s-%s.log" % (address, transport))
            rc, out = self.sipp(s, "unregister_unauthenticated.xml", "%s:5060" % ADDRESS, "-t", transport,
                                "-p", "5301", "-s", user, "-key", "contact", "%s:%d" % (PHONE_ADDRESS, port),
                                "-trace_logs", "-log_file", log, address=address)
            self.assertEqual(rc, 0, "%s over %s\n%s\n--- daemon\n%s" % (
                address, transport, out, "\n".join(d.output()[-80:])))
            with open(log) as f:
                return f.read().strip()

        self.register(s, d, phones=phone)
        # From the phones' network, and from the gateway's own address over
        # TCP: its trust covers UDP only.
        for address, transport in ((PHONE_ADDRESS, "u1"), (ADDRESS, "t1")):
            self.assertEqual(unauthenticated(address, transport), "refused", "%s over %s" % (address, transport))
        self.call_each_phone(s, d, "after de-registrations without credentials", phone)

        self.register(s, d, "unregister.xml", phone)
        self.call_unavailable(s, d, user, "after 201 left with its credentials")

        # What comes from the gateway's own address over UDP can only come
        # from the board itself, which is trusted as the loopback is.
        self.register(s, d, phones=phone)
        self.assertEqual(unauthenticated(ADDRESS, "u1"), "accepted")
        self.call_unavailable(s, d, user, "after the gateway's own address removed 201")
        d.terminate()
        self.assertEqual(d.wait(), 0)

    def test_registrations_right_after_start_up_survive_proxy_restarts(self):
        """Phones register the moment the proxy listens; eth0's address changes
        and changes back, each change restarting the proxy, which the agent
        refills: the phones are called at once after the second restart."""
        s = self.scratch()
        self.configure(s)
        s.start_sim()
        d = self.start(s)
        self.register(s, d)
        for old, new in ((ADDRESS, OTHER_ADDRESS), (OTHER_ADDRESS, ADDRESS)):
            rx = re.compile(r"record-route enabled \(generated\): <sip:%s:5060;transport=udp" % re.escape(new))
            started = lambda: len([line for line in d.output() if rx.search(line)])
            before = started()
            s.run("ip", "addr", "del", old + "/24", "dev", "eth0")
            s.run("ip", "addr", "add", new + "/24", "dev", "eth0")
            d.wait_until("the proxy did not restart at %s" % new, lambda: started() > before)
        self.call_each_phone(s, d, "after two proxy restarts")
        self.assertFalse([m for m in d.messages() if "no initial registration sync" in m], d.messages())
        d.terminate()
        self.assertEqual(d.wait(), 0)


if __name__ == "__main__":
    unittest.main()
