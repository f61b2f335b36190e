"""The web API's variable, system and settings commands against the running
daemon on the simulated board, through curl in its namespace: the variable
table as the controller sees it, the media processor's MDIO bus, the saved
configuration read back by the next daemon, the restart through a stand-in
init script, and "genComm" with its order, permissions, TLS files, SIP users
(registered with SIPp), eth2 and its DHCP relay."""

import errno
import json
import os
import shlex
import shutil
import stat
import subprocess
import time

from linegw_harness import KEEP_ETH0, ScratchTestCase
from sipp_calls import SippCalls
from web_client import WebGateway

USERS = "admin:adminpw:1:\nbob:bobpw:0:reads only\n"
DENIED = "access denied"
# An RSA key of 6144 bits (4.8 kB of PEM, two pages): made once, as making one
# takes seconds to minutes.
BIG_KEY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tls", "rsa6144_key.pem")
MISMATCH = "Ошибка загрузки SSL ключа: ключ не от сертификата платы"
ADDRESS = "10.0.0.1"
PHONE_ADDRESS = "10.0.0.2"   # not the gateway's own, so the proxy challenges the phone
# The stand-in init script: what it was given, its session and descriptors.
RECORDER = """import json, os, sys
fds = {}
for n in os.listdir("/proc/self/fd"):
    try:
        fds[n] = os.readlink("/proc/self/fd/" + n)
    except OSError:
        pass
with open("%s.tmp", "w") as f:
    json.dump({"args": sys.argv[1:], "quiet": os.environ.get("QUIET"), "sid": os.getsid(0), "pid": os.getpid(),
               "fds": fds}, f)
os.rename("%s.tmp", "%s")
"""


def read_file(path):
    with open(path) as f:
        return f.read()


def fill(path, pages_left):
    """Grows the file at path until its filesystem is full, then gives back
    pages_left pages."""
    with open(path, "ab", buffering=0) as f:
        try:
            while True:
                f.write(bytes(4096))
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
        f.truncate(f.tell() - 4096 * pages_left)


def openssl(*args, stdin=None):
    return subprocess.run(["openssl"] + list(args), input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=True).stdout.decode()


class CommandsTest(SippCalls, ScratchTestCase):
    def start(self, config=KEEP_ETH0, before=None, sim_before=None, wrapper=()):
        s = self.scratch()
        self.s = s
        w = WebGateway(s)
        s.write_config(config)
        w.users(USERS)
        if before:
            before(s)
        sim = s.start_sim()
        if sim_before:
            sim_before(sim)
        self.d = d = s.start("-d", env=w.env(), wrapper=wrapper)
        w.wait_up(d)
        self.admin, self.bob = w.cookies("admin", "adminpw"), w.cookies("bob", "bobpw")
        self.w = w
        return s, w, d

    def cmd(self, request, cookies=None):
        return self.w.api(request, cookies=cookies or self.admin)[1]

    def gen(self, cookies=None, **keys):
        return self.cmd(dict(keys, cmd="genComm"), cookies)

    def proxy_starts(self):
        return sum(m.startswith("Found ") and "interface(s) defined" in m for m in self.d.messages())

    def test_variables_mdio_saveall_and_restart(self):
        s, w, d = self.start()

        self.assertEqual(self.cmd({"cmd": "snmpget", "varlist": []}), {"cmd": "snmpget", "result": {}})
        self.assertEqual(self.cmd({"cmd": "snmpget", "varlist": [".3.0", 5]}),
                         {"cmd": "snmpget", "error": "all elements in 'varlist' must be string"})
        self.assertEqual(self.cmd({"cmd": "snmpget"})["error"], "no 'varlist' field")
        self.assertEqual(self.cmd({"cmd": "snmpset", "varlist": [".3.0"]})["error"], "'varlist' field must be hash")
        a = self.cmd({"cmd": "snmpget", "varlist": [".2.0", ".1.0", ".12.0", ".99.0", ".1.0"]}, self.bob)
        self.assertEqual(a["result"], {
            ".1.0": {"oid": ".1.0", "status": "OK", "value": 293},
            ".12.0": {"oid": ".12.0", "status": "Access denied"},
            ".2.0": {"oid": ".2.0", "status": "OK", "value": "ZR-40"},
            ".99.0": {"oid": ".99.0", "status": "Not found"}})
        self.assertEqual(list(a["result"]), [".1.0", ".12.0", ".2.0", ".99.0"])   # byte order of the IDs
        for flag, value in ((True, [90, 82, 45, 52, 48]), (1, "ZR-40"), ("yes", "ZR-40")):
            a = self.cmd({"cmd": "snmpget", "varlist": [".2.0"], "strings2data": flag})
            self.assertEqual(a["result"][".2.0"]["value"], value, flag)

        # writes: kinds, limits, and each ID its own status
        self.assertEqual(self.cmd({"cmd": "snmpset", "varlist": {".17.0": 1}}, self.bob)["error"], DENIED)
        a = self.cmd({"cmd": "snmpset", "varlist": {
            ".17.0": 2147483647, ".30.8.1.0": [65, 255], ".1.0": 1, ".99.0": [], ".12.0": "x",
            ".16.0": True, ".13.0": {"a": 1}, ".30.7.1.0": [300], ".30.6.1.0": [-1], ".22.0": [1, "a"],
            ".11.0": 5}})
        self.assertEqual(a["result"], {
            ".17.0": "OK", ".30.8.1.0": "OK", ".1.0": "Access denied", ".99.0": "Not found", ".12.0": "Wrong type",
            ".16.0": "Wrong type", ".13.0": "Wrong type", ".30.7.1.0": "Wrong type", ".30.6.1.0": "Wrong type",
            ".22.0": "Wrong type", ".11.0": "Wrong type"})
        a = self.cmd({"cmd": "snmpget", "varlist": [".17.0", ".30.8.1.0"], "strings2data": True})
        self.assertEqual((a["result"][".17.0"]["value"], a["result"][".30.8.1.0"]["value"]), (2147483647, [65, 255]))
        self.assertEqual(self.cmd({"cmd": "snmpset", "varlist": {".17.0": -2147483648, ".30.8.1.0": ""}})["result"],
                         {".17.0": "OK", ".30.8.1.0": "OK"})
        self.assertEqual(self.cmd({"cmd": "snmpget", "varlist": [".17.0"]})["result"][".17.0"]["value"], -2147483648)

        # a PHY register: five bits of phy and reg, a failure reads -1
        s.sim.request(cmd="set", phy=[1, 2, 0x1234])
        self.assertEqual(self.cmd({"cmd": "mdio_read", "phy": 33, "reg": 2}, self.bob), {"cmd": "mdio_read",
                                                                                          "value": 0x1234})
        self.assertEqual(self.cmd({"cmd": "mdio_read", "phy": "1", "reg": 2})["error"], "'phy' field must be integer")
        self.assertEqual(self.cmd({"cmd": "mdio_write", "phy": 1, "reg": 3, "value": 0x55}, self.bob)["error"], DENIED)
        self.assertEqual(self.cmd({"cmd": "mdio_write", "phy": 1, "reg": 4})["error"], "no 'value' field")
        self.assertEqual(self.cmd({"cmd": "mdio_write", "phy": 1, "reg": 35, "value": 0x55}), {"cmd": "mdio_write"})
        phy = s.sim.request(cmd="state")["state"]["device"]["phy"]
        self.assertEqual({k: v for k, v in phy.items() if k.startswith("1.")}, {"1.2": 0x1234, "1.3": 0x55})
        s.sim.request(cmd="set", mdio_status=1)
        self.assertEqual(self.cmd({"cmd": "mdio_read", "phy": 1, "reg": 2})["value"], -1)

        # saveall: refused while the file cannot be replaced, then written whole
        self.assertEqual(self.cmd({"cmd": "saveall"}, self.bob)["error"], DENIED)
        self.assertEqual(self.cmd({"cmd": "setName", "name": "hall"}), {"cmd": "setName"})
        self.assertEqual(self.gen(tz="UTC0"), {"cmd": "genComm"})
        os.mkdir(s.path("/etc/linegw.conf.tmp"))
        self.assertEqual(self.cmd({"cmd": "saveall"})["error"], "cannot save the configuration")
        with open(s.path("/etc/linegw.conf")) as f:
            self.assertEqual(json.load(f), KEEP_ETH0)
        os.rmdir(s.path("/etc/linegw.conf.tmp"))
        self.assertEqual(self.cmd({"cmd": "saveall"}), {"cmd": "saveall"})
        with open(s.path("/etc/linegw.conf")) as f:
            text = f.read()
        self.assertIn('\n    "stName":"hall"', text)
        self.assertEqual(json.loads(text)["globalconf"]["tz"], "UTC0")

        # the restart: the init script in a session of its own, nothing of
        # the daemon's open, QUIET set for it alone
        record = s.path("/restart.record")
        script = s.path("/stubs/linegw.sh")
        os.unlink(script)
        with open(script, "w") as f:
            f.write("#!/bin/sh\nexec /usr/bin/python3 -c %s \"$@\"\n" % shlex.quote(RECORDER % (record, record, record)))
        os.chmod(script, stat.S_IRWXU)
        self.assertEqual(self.cmd({"cmd": "restart"}, self.bob)["error"], DENIED)
        self.assertEqual(self.cmd({"cmd": "restart"}), {"cmd": "restart"})
        d.wait_file(record)
        with open(record) as f:
            r = json.load(f)
        self.assertEqual((r["args"], r["quiet"], r["sid"]), (["restart"], "1", r["pid"]))
        self.assertEqual(r["fds"], {"0": "/dev/null", "1": "/dev/null", "2": "/dev/null"})

        # the next daemon starts with what was saved
        d.terminate()
        self.assertEqual(d.wait(), 0)
        d = self.d = s.start("-d", env=w.env())
        w.wait_up(d)
        self.assertEqual(self.cmd({"cmd": "getName"})["name"], "hall")
        self.assertEqual(self.gen(getSettings=1)["tz"], "UTC0")

    def test_settings_command_order_permissions_and_tls_files(self):
        s, w, d = self.start()
        tmp = s.path("/tls")
        os.makedirs(tmp)
        key = openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256")
        sealed = openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", "pass:quintole", stdin=key.encode())
        other = openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", "pass:other", stdin=key.encode())
        with open(tmp + "/key.pem", "w") as f:
            f.write(key)
        cert = openssl("req", "-x509", "-key", tmp + "/key.pem", "-subj", "/CN=gateway/O=Hall", "-days", "2",
                       "-set_serial", "0x1f2e")
        stranger = openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256")
        self.assertEqual(self.proxy_starts(), 1)

        # reading keys for everyone, changing keys for the right to change
        self.assertEqual(self.gen(self.bob, certinfo=1), {"cmd": "genComm", "certinfo": "нет сертификата"})
        a = self.gen(self.bob, certinfo=1, get_ssh_keys=1, tz="x", revision=1)
        self.assertEqual(a, {"cmd": "genComm", "certinfo": "нет сертификата", "ssh_keys": "", "error": DENIED})
        for key_name in ("sslcert", "ssh_keys", "confFactory", "noServ", "addSipUser", "delSipUser", "seteth2"):
            self.assertEqual(self.gen(self.bob, **{key_name: 5})["error"], DENIED, key_name)
        a = self.gen(getSettings=1)
        self.assertEqual(a, {"cmd": "genComm", "dhcp": "no", "flags": 0})

        # an error ends the command: later keys are not carried out
        a = self.gen(revision=1, tz="UTC0", getSettings=1, sslcert="not a certificate")
        self.assertEqual(a, {"cmd": "genComm", "error": "Ошибка загрузки сертификата платы"})
        a = self.gen(revision=1, modules=1, getSettings=1, tz=5, flags="3", dhcp="")
        self.assertEqual(a, {"cmd": "genComm", "revision": 2059, "modules": [31, 31], "dhcp": "no", "flags": 0})
        self.assertEqual(self.gen(getSettings=1), {"cmd": "genComm", "dhcp": "", "flags": "3", "tz": ""})
        # the settings reached the main loop: "dhcp" other than "no" starts the client
        d.wait_until("no DHCP client", lambda: any(c.startswith("udhcpc") for c in s.stub_calls()))

        # a certificate with a broken key, or with a key of another pair: the
        # pair is refused whole, nothing stored, no restart
        a = self.gen(sslcert=cert, sslkey="-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")
        self.assertEqual(a, {"cmd": "genComm", "error": "Ошибка загрузки SSL ключа"})
        self.assertEqual(self.gen(sslcert=cert, sslkey=stranger), {"cmd": "genComm", "error": MISMATCH})
        self.assertFalse(os.path.exists(s.path("/tmp/ssl/sslcert")))
        self.assertFalse(os.path.exists(s.path("/tmp/ssl/sslkey")))
        self.assertEqual(self.gen(sslkey=other)["error"], "Ошибка загрузки SSL ключа")
        self.assertEqual(self.gen(cafile="junk")["error"], "Ошибка загрузки сертификатов CA")
        self.assertEqual(self.proxy_starts(), 1)
        # the certificate alone is stored (its key may follow)
        self.assertEqual(self.gen(sslcert=cert), {"cmd": "genComm"})
        d.wait_until("the proxy did not restart", lambda: self.proxy_starts() == 2)

        info = self.gen(certinfo=1)["certinfo"]
        self.assertEqual((info["subject"], info["issuer"], info["serial"]), ("/CN=gateway/O=Hall",
                                                                              "/CN=gateway/O=Hall", "1F2E"))
        self.assertRegex(info["notAfter"], r"^[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4} GMT$")
        self.assertEqual(set(info), {"subject", "issuer", "notBefore", "notAfter", "serial"})

        # a key sealed with the gateway's pass phrase: stored as given, the
        # proxy restarts once and serves TLS with it
        self.assertEqual(self.gen(sslkey=sealed, cafile=cert + cert), {"cmd": "genComm"})
        with open(s.path("/tmp/ssl/sslkey")) as f:
            self.assertEqual(f.read(), sealed)
        d.wait_until("the proxy did not restart", lambda: self.proxy_starts() == 3)
        d.wait_until("no TLS transport", lambda: s.listening("t", 5061))
        # a key of another pair against the stored certificate: refused, the
        # proxy keeps serving with the pair it has
        self.assertEqual(self.gen(sslkey=stranger), {"cmd": "genComm", "error": MISMATCH})
        with open(s.path("/tmp/ssl/sslkey")) as f:
            self.assertEqual(f.read(), sealed)
        self.assertEqual(self.proxy_starts(), 3)
        # the same certificate again still restarts it
        self.assertEqual(self.gen(sslcert=cert), {"cmd": "genComm"})
        d.wait_until("the proxy did not restart", lambda: self.proxy_starts() == 4)

        # SSH keys: a wrong kind answers under "sslcert"
        self.assertEqual(self.gen(ssh_keys=5), {"cmd": "genComm", "sslcert": "Incorrect data type"})
        self.assertEqual(self.gen(sslcert=5), {"cmd": "genComm"})
        self.assertEqual(self.gen(ssh_keys="ssh-ed25519 AAAA admin\n"), {"cmd": "genComm"})
        self.assertEqual(os.stat(s.path("/tmp/ssl/authorized_keys")).st_mode & 0o777, 0o644)
        self.assertEqual(self.gen(self.bob, get_ssh_keys=1)["ssh_keys"], "ssh-ed25519 AAAA admin\n")
        # pasted with CRLF line ends: the answer is still JSON a page can read
        self.assertEqual(self.gen(ssh_keys="ssh-ed25519 AAAA admin\r\n"), {"cmd": "genComm"})
        self.assertEqual(self.gen(get_ssh_keys=1)["ssh_keys"], "ssh-ed25519 AAAA admin\r\n")

        # a TLS file that cannot be written is an error, and nothing follows it
        os.mkdir(s.path("/tmp/ssl/cafile.tmp"))
        a = self.gen(cafile=cert, tz="late")
        self.assertEqual(a, {"cmd": "genComm", "error": "cannot write /tmp/ssl/cafile"})
        self.assertEqual(self.gen(getSettings=1)["tz"], "")
        self.assertEqual(self.proxy_starts(), 4)

        # saved and started again: the HTTPS server takes the sealed key too
        self.assertEqual(self.cmd({"cmd": "saveall"}), {"cmd": "saveall"})
        d.terminate()
        self.assertEqual(d.wait(), 0)
        d = self.d = s.start("-d", env=w.env())
        w.wait_up(d)
        d.wait_line("HTTPS IPv4 daemon started")
        self.assertEqual(w.curl("/api.php", "-d", 'json={"cmd":"getName"}', cookies=self.admin,
                                scheme="https").json(), {"cmd": "getName", "name": ""})

    def test_a_full_tls_directory_keeps_the_old_pair_and_says_so(self):
        # /tmp/ssl: a small filesystem in a mount namespace of the daemon's
        # own, holding the pair the daemon starts with
        def old_pair(s):
            s.make_tls_certificate()
            os.makedirs(s.path("/old-ssl"))
            for n in ("sslcert", "sslkey"):
                os.rename(s.path("/tmp/ssl/" + n), s.path("/old-ssl/" + n))

        wrapper = ("exec unshare --mount --propagation private sh -c '"
                   "mount -t tmpfs -o size=256k tmpfs \"$LINEGW_ROOT/tmp/ssl\" && "
                   "cp \"$LINEGW_ROOT\"/old-ssl/* \"$LINEGW_ROOT/tmp/ssl\" && exec \"$0\" \"$@\"' \"$0\" \"$@\"")
        s, w, d = self.start(before=old_pair, wrapper=wrapper)
        ssl = "/proc/%d/root%s" % (d.pid, s.path("/tmp/ssl"))   # as the daemon sees it
        # the TLS files differ from the configuration's (none): the proxy starts again
        d.wait_until("the proxy did not start again", lambda: self.proxy_starts() == 2)
        d.wait_until("no TLS transport", lambda: s.listening("t", 5061))
        old = {n: read_file(ssl + "/" + n) for n in ("sslcert", "sslkey")}
        # a new pair whose key (4.8 kB: two pages) does not fit in the one page left
        key = read_file(BIG_KEY)
        cert = openssl("req", "-x509", "-key", BIG_KEY, "-subj", "/CN=new", "-days", "1")
        fill(ssl + "/filler", 1)
        self.assertEqual(os.statvfs(ssl).f_bavail, 1)

        self.assertEqual(self.gen(sslcert=cert, sslkey=key),
                         {"cmd": "genComm", "error": "cannot write /tmp/ssl/sslkey"})
        self.assertEqual({n: read_file(ssl + "/" + n) for n in old}, old)
        self.assertEqual(sorted(os.listdir(ssl)), ["filler", "sslcert", "sslkey"])
        # SSH keys on a full disk: a failure, and said so
        fill(ssl + "/filler", 0)
        self.assertEqual(self.gen(ssh_keys="ssh-ed25519 AAAA admin\n"),
                         {"cmd": "genComm", "error": "cannot write /tmp/ssl/authorized_keys"})
        self.assertEqual(self.gen(get_ssh_keys=1)["ssh_keys"], "")
        self.assertEqual(self.proxy_starts(), 2)

        # room again: the pair replaces the old one whole and TLS serves with it
        os.unlink(ssl + "/filler")
        self.assertEqual(self.gen(sslcert=cert, sslkey=key, ssh_keys="ssh-ed25519 AAAA admin\n"), {"cmd": "genComm"})
        self.assertEqual({n: read_file(ssl + "/" + n) for n in old}, {"sslcert": cert, "sslkey": key})
        self.assertEqual(sorted(os.listdir(ssl)), ["authorized_keys", "sslcert", "sslkey"])
        d.wait_until("the proxy did not restart", lambda: self.proxy_starts() == 3)
        d.wait_until("no TLS transport", lambda: s.listening("t", 5061))
        self.assertFalse([m for m in d.messages() if "skipping secure transport" in m], d.messages())

    def test_sip_users_registrations_eth2_and_device_facts(self):
        if not shutil.which("sipp"):
            self.skipTest("sipp not installed")
        config = {"ipaddr": ADDRESS, "netmask": "255.255.255.0", "globalconf": {"dhcp": "no", "flags": 0},
                  "master": 0, "userlist": [], "channels": {"254": {"type": "FS01", "uri": "11@127.0.0.1"}},
                  "dvo": {"11@127.0.0.1": {"dnd": True, "fw": "300"}, "gone@127.0.0.1": {"dnd": True}}}

        def relay_file(s):
            os.makedirs(s.path("/etc/config"))
            with open(s.path("/etc/config/dhcp"), "w") as f:
                f.write("config dnsmasq\n\toption domainneeded\t1\n")
        s, w, d = self.start(config, before=relay_file, sim_before=lambda sim: sim.fpga(cmd="set", module1=9))
        d.wait_line(r"record-route enabled \(generated\): <sip:%s:5060;transport=udp" % ADDRESS.replace(".", r"\."))
        # The phone's address on the other end of eth0; the default route
        # keeps the gateway's own address the one its users are fed with.
        s.run("ip", "route", "add", "default", "dev", "eth0")
        s.run("ip", "addr", "add", PHONE_ADDRESS + "/24", "dev", "eth0p")

        self.assertEqual(self.gen(modules=1, revision=1), {"cmd": "genComm", "modules": [9, 31], "revision": 2059})
        self.assertEqual(self.gen(getDVO="11@127.0.0.1")["getDVO"], {"dnd": True, "fw": "300"})
        for subscriber in ("gone@127.0.0.1", "nobody"):
            self.assertEqual(self.gen(getDVO=subscriber)["getDVO"], {}, subscriber)
        self.assertEqual(self.gen(getDVO=5), {"cmd": "genComm"})

        # a user added twice is there twice, and the proxy lets it register
        self.assertEqual(self.gen(getUserList=1, getUserStatus=1), {"cmd": "genComm", "userList": [],
                                                                    "userStatus": []})
        user = {"n": "201", "p": "pw-201"}
        self.assertEqual(self.gen(addSipUser=user), {"cmd": "genComm"})
        # the list is read (key 9) before the user is added (key 11)
        self.assertEqual(self.gen(addSipUser=user, getUserList=1)["userList"], [user])
        self.assertEqual(self.gen(getUserList=1)["userList"], [user, user])
        self.assertEqual(self.gen(addSipUser="201"), {"cmd": "genComm", "error": "'addSipUser' is not hash"})
        self.register("201", "pw-201")
        status = self.gen(getUserStatus=1)["userStatus"]
        self.assertEqual(len(status), 1)
        self.assertEqual((status[0]["name"], [c["contact"] for c in status[0]["contacts"]]),
                         ("201", ["sip:201@%s:5201 / " % PHONE_ADDRESS]))
        self.assertTrue(3590 <= status[0]["contacts"][0]["expires"] <= 3600, status)

        # one deletion removes both, and the entries without a name
        self.gen(addSipUser={"p": "no name"})
        self.assertEqual(self.gen(delSipUser=201), {"cmd": "genComm", "error": "'delSipUser' is not string"})
        self.assertEqual(self.gen(addSipUser={"n": "202", "p": "pw-202"}, delSipUser="201"), {"cmd": "genComm"})
        self.assertEqual(self.gen(getUserList=1)["userList"], [{"n": "202", "p": "pw-202"}])
        p = self.sipp("register.xml", PHONE_ADDRESS, 5201, "-s", "201", "-au", "201", "-ap", "pw-201",
                      target=ADDRESS + ":5060")
        p.communicate(timeout=60)
        self.assertNotEqual(p.returncode, 0, "a deleted user still registers")
        self.register("202", "pw-202")

        # eth2 and its relay: applied when something changed, once
        def dnsmasq():
            return [c for c in s.stub_calls() if c.startswith("dnsmasq")]

        def eth2():
            return s.run("ip", "-4", "-o", "addr", "show", "eth2").split()[3:4]
        eth2_settings = {"ipaddr": "10.4.0.1", "netmask": "255.255.255.0", "server_addr": "10.4.0.9"}
        self.assertEqual(self.gen(self.bob, geteth2=1)["geteth2"], {"ipaddr": "", "netmask": ""})
        self.assertEqual(self.gen(seteth2=eth2_settings), {"cmd": "genComm"})
        d.wait_until("no relay", lambda: len(dnsmasq()) == 1)
        self.assertEqual(eth2(), ["10.4.0.1/24"])
        with open(s.path("/etc/config/dhcp")) as f:
            self.assertEqual(f.read(), "config dnsmasq\n\toption domainneeded\t1\n"
                             "config relay\n\toption server_addr\t10.4.0.9\n\toption local_addr\t10.4.0.1\n")
        self.assertEqual(self.gen(geteth2=1)["geteth2"], dict(eth2_settings))
        self.assertEqual(self.gen(seteth2=eth2_settings), {"cmd": "genComm"})
        self.assertEqual(self.gen(seteth2=dict(eth2_settings, netmask="255.255.0.0")), {"cmd": "genComm"})
        d.wait_until("the netmask", lambda: eth2() == ["10.4.0.1/16"])
        self.assertEqual(self.gen(seteth2={"ipaddr": "10.4.0.1", "netmask": "255.255.0.0"}), {"cmd": "genComm"})
        d.wait_until("the relay stays", lambda: len(dnsmasq()) == 2)
        with open(s.path("/etc/config/dhcp")) as f:
            self.assertEqual(f.read(), "config dnsmasq\n\toption domainneeded\t1\n")
        self.assertEqual(self.gen(geteth2=1)["geteth2"], {"ipaddr": "10.4.0.1", "netmask": "255.255.0.0"})
        for bad in ("10.4.0.2", {"ipaddr": "10.4.0.2\n\toption x"}, {"netmask": "255.255.255.0 "},
                    {"server_addr": "server"}):
            self.assertIn("error", self.gen(seteth2=bad), bad)
        self.assertEqual(self.gen(seteth2={"ipaddr": "10.4.0.2", "netmask": "x"})["error"],
                         "'seteth2' holds a text that is no IPv4 address")
        self.assertEqual(eth2(), ["10.4.0.1/16"])
        self.assertEqual(len(dnsmasq()), 2)

    def register(self, user, password):
        self.finished(self.sipp("register.xml", PHONE_ADDRESS, 5201, "-s", user, "-au", user, "-ap", password,
                                target=ADDRESS + ":5060"))
